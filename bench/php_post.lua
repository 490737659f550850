-- wrk script of bench/php_endpoint.sh: every request posts one typical set of PHP server
-- variables as the form field "log".
local vars = '{"HTTP_HOST":"shop.example","HTTP_CONNECTION":"keep-alive",' ..
  '"HTTP_USER_AGENT":"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/119.0 Safari/537.36",' ..
  '"HTTP_ACCEPT":"text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",' ..
  '"HTTP_ACCEPT_ENCODING":"gzip, deflate, br","HTTP_ACCEPT_LANGUAGE":"de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7",' ..
  '"HTTP_COOKIE":"PHPSESSID=5f1c2a9b8e7d6c5b4a3f2e1d0c9b8a7f; cart=3; theme=dark; consent=1",' ..
  '"HTTP_REFERER":"https://shop.example/catalog/shoes?page=2","HTTP_X_FORWARDED_FOR":"203.0.113.7",' ..
  '"PATH":"/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin","SERVER_SIGNATURE":"",' ..
  '"SERVER_SOFTWARE":"Apache/2.4.57 (Debian)","SERVER_NAME":"shop.example","SERVER_ADDR":"192.0.2.10",' ..
  '"SERVER_PORT":"443","REMOTE_ADDR":"203.0.113.7","DOCUMENT_ROOT":"/var/www/shop",' ..
  '"REQUEST_SCHEME":"https","CONTEXT_PREFIX":"","CONTEXT_DOCUMENT_ROOT":"/var/www/shop",' ..
  '"SERVER_ADMIN":"webmaster@shop.example","SCRIPT_FILENAME":"/var/www/shop/index.php",' ..
  '"REMOTE_PORT":"53412","GATEWAY_INTERFACE":"CGI/1.1","SERVER_PROTOCOL":"HTTP/1.1",' ..
  '"REQUEST_METHOD":"GET","QUERY_STRING":"id=1234&color=blue",' ..
  '"REQUEST_URI":"/catalog/item?id=1234&color=blue","SCRIPT_NAME":"/index.php","PHP_SELF":"/index.php",' ..
  '"REQUEST_TIME_FLOAT":1702650008.123456,"REQUEST_TIME":1702650008}'

local function escape(s)
  return (s:gsub("[^%w%-_%.~]", function(c) return string.format("%%%02X", string.byte(c)) end))
end

wrk.method = "POST"
wrk.body = "log=" .. escape(vars)
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
