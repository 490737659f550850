#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (tests/**/fuzz/corpus/<target>/).

The seeds are committed; run this again only to change them. Each seed is a small, mostly
well-formed input, so that the fuzzer starts from the shapes a parser really sees and mutates
from there: whole requests and lines, cut ones, and a few foreign ones.
"""
import os
import shutil
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
corpora = {}


def corpus(folder, target):
    seeds = {}
    corpora[(folder, target)] = seeds
    return seeds


# --- AJP13 -----------------------------------------------------------------------------------
def ajp_s(text):
    b = text.encode()
    return struct.pack(">H", len(b)) + b + b"\0"


NULL = b"\xff\xff"


def ajp_packet(data):
    return b"\x12\x34" + struct.pack(">H", len(data)) + data


def ajp_forward(method, texts, port, ssl, headers, tail=b""):
    data = bytes([2, method]) + b"".join(NULL if t is None else ajp_s(t) for t in texts)
    data += struct.pack(">HBH", port, ssl, len(headers))
    for name, value in headers:
        data += (struct.pack(">H", name) if isinstance(name, int) else ajp_s(name)) + ajp_s(value)
    return data + tail


AJP_FULL = ajp_forward(
    2, ["HTTP/1.1", "/index.jsp", "203.0.113.5", "client.example", "www.example.com"], 80, 0,
    [(0xA00E, "Mozilla/5.0"), (0xA00B, "www.example.com"), (0xA009, "a=1"),
     ("X-Forwarded-For", "203.0.113.9, 10.0.0.1"), ("X-Forwarded-Host", "shop"),
     (0xA00F, "skipped"), ("Cookie", "b=2")],
    b"\x05" + ajp_s("q=1") + b"\xff")

ajp = corpus("tests/ajp13/fuzz", "ajp13")
ajp["full"] = ajp_packet(AJP_FULL)
ajp["nulls"] = ajp_packet(ajp_forward(4, [None, None, None, None, None], 443, 1, []))
ajp["ipv6"] = ajp_packet(ajp_forward(3, ["HTTP/1.0", "/", "2001:db8::5", "", "srv"], 8009, 1,
                                     [(0xA001, "*/*"), ("X-Real-IP", "192.0.2.1")]))
ajp["two_packets"] = ajp_packet(AJP_FULL) + ajp_packet(
    ajp_forward(2, ["HTTP/1.1", "/b", "::1", "", ""], 80, 0, []))
ajp["body_chunk"] = ajp_packet(struct.pack(">H", 60) + b"b" * 60)
ajp["container_reply"] = b"AB\x00\x02\x04\x00"
ajp["cut"] = ajp_packet(AJP_FULL)[:40]
ajp["short_declared"] = b"\x12\x34\x00\xc8" + b"\x02" * 100
ajp["no_data"] = ajp_packet(b"")

# --- HTTP heads ------------------------------------------------------------------------------
GET = (b"GET /shop/cart?item=12&q=a%20b HTTP/1.1\r\nHost: www.example.com\r\n"
       b"User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: text/html\r\n"
       b"Accept-Encoding: gzip, deflate\r\nAccept-Language: de-DE,de;q=0.9\r\n"
       b"Referer: http://www.example.com/\r\nCookie: s=1; t=2\r\nConnection: keep-alive\r\n"
       b"X-Forwarded-For: 203.0.113.9, 10.0.0.1\r\nX-Real-IP: 198.51.100.7\r\n"
       b"X-Requested-With: XMLHttpRequest\r\n\r\n")
heads = corpus("tests/processor/capture/fuzz", "request_head")
heads["get"] = GET
heads["absolute"] = (b"GET http://user:secret@Example.COM:8080/a/b%2Fc?x=1#f HTTP/1.1\r\n"
                     b"Host: other\r\n\r\n")
heads["connect"] = b"CONNECT www.example.com:443 HTTP/1.1\r\nHost: www.example.com:443\r\n\r\n"
heads["options_star"] = b"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n"
heads["ipv6_host"] = b"GET http://[fe80::1%25eth0]:80/x HTTP/1.0\r\n\r\n"
heads["folded"] = (b"POST /form HTTP/1.1\r\nHost: h\r\nX-Long: a\r\n  b\r\n"
                   b"Content-Length: 3\r\n\r\nabc")
heads["chunked"] = (b"POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                    b"Content-Length: 4\r\n\r\n")
heads["true_client_ip"] = (b"GET / HTTP/1.1\r\nHost: h\r\nTrue-Client-IP: 192.0.2.4\r\n"
                           b"X-Forwarded-For: 10.1.1.1\r\n\r\n")
heads["lf_only"] = b"GET /a HTTP/1.1\nHost: h\n\n"
heads["opaque"] = b"GET mailto:a@b HTTP/1.1\r\n\r\n"
heads["cut"] = GET[:30]
heads["response"] = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
heads["bad_escape"] = b"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n"


# --- Frames ----------------------------------------------------------------------------------
def checksum_free_ipv4(src, dst, proto, body, frag=0):
    return (bytes([0x45, 0]) + struct.pack(">HHHBBH", 20 + len(body), 1, frag, 64, proto, 0)
            + bytes(src) + bytes(dst) + body)


def ipv6(src, dst, nxt, body):
    return (bytes([0x60, 0, 0, 0]) + struct.pack(">HBB", len(body), nxt, 64) + bytes(src)
            + bytes(dst) + body)


def tcp(sport, dport, seq, payload, options=b""):
    offset = (20 + len(options)) // 4
    return (struct.pack(">HHIIBBHHH", sport, dport, seq, 0, offset << 4, 0x18, 65535, 0, 0)
            + options + payload)


def ether(ethertype, body, tags=()):
    head = b"\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb"
    for tpid in tags:
        head += struct.pack(">HH", tpid, 5)
    return head + struct.pack(">H", ethertype) + body


V4A, V4B = [192, 0, 2, 1], [198, 51, 100, 2]
V6A = [0x20, 0x01, 0x0d, 0xb8] + [0] * 11 + [1]
V6B = [0x20, 0x01, 0x0d, 0xb8] + [0] * 11 + [2]
SHORT_GET = b"GET /index.html HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: curl/8\r\n\r\n"
seg = tcp(40000, 80, 7, SHORT_GET)
ip4 = checksum_free_ipv4(V4A, V4B, 6, seg)
ip6 = ipv6(V6A, V6B, 6, seg)
LINK = {"en10mb": 0, "sll": 1, "sll2": 2, "null": 3, "loop": 4, "raw": 5, "raw101": 6,
        "ipv4": 7, "ipv6": 8}
HTTP, AJP, XFF = 0, 1, 2
frames = corpus("tests/processor/capture/fuzz", "packet_decoder")


def frame(link, settings, data):
    return bytes([LINK[link], settings]) + data


frames["ether_ipv4"] = frame("en10mb", HTTP, ether(0x0800, ip4))
frames["ether_ipv6_xff"] = frame("en10mb", XFF, ether(0x86DD, ipv6(
    V6A, V6B, 6, tcp(1, 80, 9, GET))))
frames["ether_qinq"] = frame("en10mb", HTTP, ether(0x0800, ip4, tags=(0x88A8, 0x8100)))
frames["ether_options"] = frame("en10mb", HTTP, ether(0x0800, checksum_free_ipv4(
    V4A, V4B, 6, tcp(40000, 80, 7, SHORT_GET, options=b"\x01" * 12))))
frames["sll"] = frame("sll", HTTP, struct.pack(">HHH8sH", 0, 1, 6, b"\x00" * 8, 0x0800) + ip4)
frames["sll2"] = frame("sll2", HTTP, struct.pack(">HHIHBB8s", 0x86DD, 0, 1, 1, 0, 6, b"\0" * 8)
                       + ip6)
frames["null_le"] = frame("null", HTTP, struct.pack("<I", 2) + ip4)
frames["null_be_v6"] = frame("null", HTTP, struct.pack(">I", 30) + ip6)
frames["loop"] = frame("loop", HTTP, struct.pack(">I", 2) + ip4)
frames["raw"] = frame("raw", HTTP, ip4)
frames["raw101_v6"] = frame("raw101", HTTP, ip6)
frames["ipv4_ajp13"] = frame("ipv4", AJP, checksum_free_ipv4(V4A, V4B, 6, tcp(
    38000, 8009, 3, ajp_packet(AJP_FULL))))
frames["ipv6_ext"] = frame("ipv6", HTTP, ipv6(V6A, V6B, 0, bytes([60, 0]) + b"\x01\x04" + b"\0" * 4
                                              + bytes([6, 0]) + b"\x01\x04" + b"\0" * 4 + seg))
frames["ipv6_fragment_header"] = frame("ipv6", HTTP, ipv6(V6A, V6B, 44, bytes([6, 0, 0, 0])
                                                          + b"\0\0\0\1" + seg))
frames["ipv6_auth"] = frame("ipv6", HTTP, ipv6(V6A, V6B, 51, bytes([6, 1, 0, 0]) + b"\0" * 8
                                               + seg))
frames["ip_in_ip"] = frame("raw", HTTP, checksum_free_ipv4(V4A, V4B, 4, ip4))
frames["v6_in_v4"] = frame("raw", HTTP, checksum_free_ipv4(V4A, V4B, 41, ip6))
frames["fragment"] = frame("raw", HTTP, checksum_free_ipv4(V4A, V4B, 6, seg, frag=0x2000))
frames["truncated"] = frame("en10mb", HTTP, ether(0x0800, ip4)[:40])
frames["udp"] = frame("raw", HTTP, checksum_free_ipv4(V4A, V4B, 17, b"\0" * 30))

# --- CSV -------------------------------------------------------------------------------------
csv = corpus("tests/base/fuzz", "csv_reader")
csv["plain"] = b"\x00\x07" + b"192.0.2.1,/index.html\n198.51.100.2,/a?b=c\n"
csv["quoted"] = b"\x00\x03" + b'"a, b","say ""hi"""\r\n"multi\nline",x\n'
csv["semicolon"] = b"\x01\x01" + b"1;2;3\n4;5;6\n\n7;8;9"
csv["bare_quote"] = b"\x00\x05" + b'a,b"c\nd,e\n'
csv["extraneous"] = b"\x00\x02" + b'"a"b,c\nd,e\n'
csv["wrong_count"] = b"\x02\x09" + b"a\tb\nc\n"
csv["open_quote"] = b"\x00\x04" + b'a,"unterminated\n'
csv["cr"] = b"\x00\x01" + b"a,b\r"

# --- Log lines ---------------------------------------------------------------------------------
COMBINED = (b'192.0.2.1 - frank [05/Nov/2019:11:40:08 +0100] "GET /index.html?a=1 HTTP/1.1" 200 '
            b'512 "http://ref.example/" "Mozilla/5.0 (X11)"')
COMMON = b'192.0.2.1 - - [05/Nov/2019:11:40:08 +0100] "GET / HTTP/1.0" 200 5'
VHOST = b"www.example.com:80 " + COMBINED
LTSV = (b"host:192.0.2.1\tident:-\tuser:-\ttime:[05/Nov/2019:11:40:08 +0100]\t"
        b"req:GET /x HTTP/1.1\tstatus:200\tsize:12\treferer:-\tua:curl/8\treqtime:0.002\t"
        b"forwardedfor:203.0.113.9")
apache = corpus("tests/processor/formats/fuzz", "apache_line")
apache["combined"] = COMBINED
apache["common"] = COMMON
apache["vhost"] = VHOST
apache["vhost_list"] = b"a.example, b.example " + COMMON
apache["user_blank"] = b'192.0.2.1 - John Doe [05/Nov/2019:11:40:08 +0100] "GET / HTTP/1.1" 200 1'
apache["two_times"] = (b"1.2.3.4 - [05/Nov/2019:11:40:08 +0100] [05/Nov/2019:11:40:09 -0000] "
                       b"x")
apache["latin1"] = b"h\xe9 - - [05/Nov/2019:11:40:08 +0100] \xff"
apache["tabs"] = b"1.2.3.4\t-\t-\t[05/Nov/2019:11:40:08 +0100]\tx"

access = corpus("tests/processor/formats/fuzz", "access_log")
access["combined"] = COMBINED + b"\n" + COMMON + b"\n"
access["vhost"] = VHOST + b"\ngarbage\n" + COMBINED
access["ltsv"] = LTSV + b"\n" + LTSV.replace(b"time:", b"tim:") + b"\n"
access["bad_date"] = COMBINED.replace(b"05/Nov", b"31/Feb") + b"\n" + COMBINED
access["garbage_first"] = b"garbage\n" + LTSV
access["no_size"] = COMMON.replace(b" 5", b" -") + b"\n"

NGINX_FORMAT = (b'$remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent '
                b'"$http_referer" "$http_user_agent" "$http_x_forwarded_for"')
NGINX_LINE = (b'192.0.2.1 - - [05/Nov/2019:11:40:08 +0100] "GET /a b HTTP/1.1" 200 12 '
              b'"http://r/" "UA/1 (x)" "203.0.113.9, 10.0.0.1"')
fmt = corpus("tests/processor/formats/fuzz", "log_format")
fmt["combined"] = NGINX_FORMAT + b"\n" + NGINX_LINE
fmt["mismatch"] = NGINX_FORMAT + b"\n" + COMMON
fmt["twice"] = b"$a $b $a\nx y z"
fmt["adjacent"] = b"$a$b-$c\nxy-z"
fmt["regex_chars"] = b"($a) [$b] {$c} .*+? $d|\n(1) [2] {3} .*+? 4|"
fmt["trailing_blank"] = b"$remote_addr  \n1.2.3.4"
fmt["request_only"] = b"$request\nPOST  /x y   HTTP/2.0"
fmt["no_variable"] = b"plain text\nplain text"
fmt["dollar_end"] = b"a $\na $"
fmt["braces"] = b"${host}x$uri\nexample/x"
fmt["bytes"] = b"$a \xff $b\n\xc3 \xff \xe9"

regexp = corpus("tests/processor/formats/fuzz", "regexp_log")
regexp["usual"] = (b"\x00" + NGINX_LINE[:-1].replace(b' "203', b' host=h xff="203') + b'"')
regexp["usual_plain"] = b"\x00" + COMBINED
regexp["own_pattern"] = (b"\x01" + rb"^(\S+) (\S+) (\S+) (\S+) (\S+)$" + b"\n"
                         + b",remote_addr,time_local,method,url,protocol_version\n"
                         + b"192.0.2.1 2019-11-05T11:40:08Z GET /x 1.1\n"
                         + b"2006-01-02T15:04:05Z07:00")
regexp["own_layout"] = (b"\x01" + rb"(?P<t>[^|]+)\|(\d+)" + b"\n,time_local,n\n"
                        + b"Tue, 05 Nov 2019 11:40:08.123 +0100|42\n"
                        + b"Mon, 02 Jan 2006 15:04:05.000 -0700")
regexp["few_names"] = b"\x01(a)(b)(c)\nx\nabc\n"
regexp["bad_pattern"] = b"\x01(unclosed\nx\nline\n"

# --- Records, configuration, globs -------------------------------------------------------------
def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field(number, wire, value):
    key = varint(number << 3 | wire)
    if wire == 2:
        return key + varint(len(value)) + value
    return key + varint(value)


records = corpus("tests/data/fuzz", "unmarshal")
records["full"] = (field(100, 2, b"/index.html") + field(300, 2, b"192.0.2.1")
                   + field(500, 0, 40000) + field(600, 0, 80) + field(700, 0, 2**32 - 1)
                   + field(800, 0, 1572950408000000000) + field(1100, 2, b"GET")
                   + field(2400, 2, b"1.1 proxy"))
records["unknown_fields"] = (field(1, 0, 5) + field(7, 2, b"x") + varint(3 << 3 | 1)
                             + b"\0" * 8 + varint(4 << 3 | 5) + b"\0" * 4 + field(100, 2, b"/a"))
records["negative_time"] = field(800, 0, 2**64 - 1)
records["cut_length"] = field(100, 2, b"/abcdef")[:-3]
records["long_varint"] = varint(100 << 3) + b"\xff" * 11
records["group"] = varint(9 << 3 | 3) + varint(9 << 3 | 4)
records["wrong_wire"] = varint(100 << 3 | 0) + varint(7)

props = corpus("tests/config/fuzz", "properties")
props["options"] = (b"# properties hold text only\nlive = false\npromiscuous: true\n"
                    b"snapshot-length 100\n! other comment\nsleep = 1.5s\n"
                    b"nginx-format = $remote_addr [$time_local] \"$request\"\n")
props["escapes"] = (b"key\\ with\\ blanks = a\\tb\\u00b5s\\\n    continued\nempty\n"
                    b"trailing = x\\\n")
props["bad_escape"] = b"a = 1\nb = \\u12G4\n"
props["crlf"] = b"a=1\r\nb:2\r\n  \\\r\n"

hcl = corpus("tests/config/fuzz", "hcl")
hcl["options"] = (b'live = false\npromiscuous = "true"\nsnapshot-length = 100\n'
                  b'"NATS-QUEUE" = "q"\nsleep = "1.5s" # a comment\n/* a block\n comment */\n'
                  b'nginx-format = "$remote_addr [$time_local] \\"$request\\""\n// another\n')
hcl["nested"] = (b'list = [1, 2.5, "x", true, [3]]\nblock {\n  a = 1\n  inner { b = "c" }\n}\n'
                 b'"quoted key" = -7, other = 0x10\n')
hcl["unterminated"] = b'a = "open\nb = [1, 2\n/* never closed'
hcl["escapes"] = b'a = "tab\\t quote\\" u\\u00e9 \\U0001F600"\n'

glob = corpus("tests/base/fuzz", "glob")
glob["star"] = b"*.log\naccess.log"
glob["question"] = b"access.log.?\naccess.log.1"
glob["class"] = b"[a-c]*\\[b\\].log\na[b].log"
glob["negated"] = b"[^a]*\n.hidden"
glob["dirs"] = b"sub/*/*.log\nsub/deep/y.log"
glob["escape_end"] = b"access\\\naccess"
glob["bad_class"] = b"[\n["
glob["utf8"] = b"caf?.log\ncaf\xc3\xa9.log"
glob["plain"] = b"access.log\naccess.log"


def main():
    for (folder, target), seeds in corpora.items():
        out = os.path.join(ROOT, folder, "corpus", target)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        for name, data in seeds.items():
            with open(os.path.join(out, name), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
