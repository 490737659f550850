// The baseline of bench/php_endpoint.sh: the same HTTP framework with the same pool, time-outs
// and keep-alive settings as the PHP endpoint, serving POST /php with a handler that only
// answers 200. Usage: php_bare_server_bench PORT (serves until killed).

#include <httplib.h>

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: php_bare_server_bench PORT\n";
    return 2;
  }
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_keep_alive_timeout(5);
  server.set_keep_alive_max_count(100);
  server.set_tcp_nodelay(true);
  server.Post("/php", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  return server.listen("127.0.0.1", std::atoi(argv[1])) ? 0 : 1;
}
