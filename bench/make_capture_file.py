#!/usr/bin/env python3
"""Writes a deterministic capture file for the capture benchmarks.

The traffic is a web server at 192.0.2.80:80 and its clients: for every request, the client's
request head (300 to 800 bytes, sent to port 80), the server's acknowledgement and the server's
response head with the start of its body. Every frame is Ethernet, IPv4 and TCP with timestamp
options, as on a real wire.

Usage: make_capture_file.py FILE [PACKETS]   (PACKETS defaults to 1,000,000)
Prints the number of request heads written, which is what a replay should publish.
"""
import random
import struct
import sys

SERVER = bytes([192, 0, 2, 80])
SERVER_MAC = bytes([0x02, 0, 0, 0, 0, 0x80])
CLIENT_MAC = bytes([0x02, 0, 0, 0, 0, 0x01])

PATHS = ["/", "/shop/item", "/shop/cart", "/api/v2/products", "/static/app.js", "/search",
         "/account/orders", "/images/banner.png", "/checkout/payment", "/blog/2024/05/post"]
HOSTS = ["shop.example", "www.shop.example", "api.shop.example", "static.shop.example"]
AGENTS = [
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.4 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Mobile/15E148",
    "curl/8.5.0",
]
LANGUAGES = ["de-CH,de;q=0.9,en;q=0.8", "en-US,en;q=0.9", "fr-CH,fr;q=0.9", "it-CH"]


def request_head(rng):
    path = rng.choice(PATHS)
    if rng.random() < 0.7:
        path += "?id=%d&ref=%s" % (rng.randrange(1, 10**6), rng.choice(["home", "mail", "ad"]))
    lines = [
        "%s %s HTTP/1.1" % ("GET" if rng.random() < 0.85 else "POST", path),
        "Host: " + rng.choice(HOSTS),
        "User-Agent: " + rng.choice(AGENTS),
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
        "Accept-Language: " + rng.choice(LANGUAGES),
        "Accept-Encoding: gzip, deflate, br",
        "Connection: keep-alive",
    ]
    if rng.random() < 0.5:
        lines.append("Referer: https://%s%s" % (rng.choice(HOSTS), rng.choice(PATHS)))
    if rng.random() < 0.3:
        lines.append("X-Forwarded-For: 203.0.113.%d, 10.0.0.%d" % (rng.randrange(256),
                                                                 rng.randrange(256)))
    head = "\r\n".join(lines) + "\r\n"
    # A cookie fills the head to its drawn length of 300 to 800 bytes.
    target = rng.randrange(300, 801)
    room = target - len(head) - len("Cookie: s=\r\n\r\n")
    if room > 0:
        head += "Cookie: s=" + format(rng.getrandbits(4 * room), "0%dx" % room) + "\r\n"
    return (head + "\r\n").encode()


def response_head(rng):
    body = rng.randrange(0, 1000)
    head = ("HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Content-Length: %d\r\nCache-Control: no-cache\r\n\r\n" % (body + 5000))
    return head.encode() + b"x" * body


def frame(src, dst, sport, dport, seq, ack, flags, payload, smac, dmac):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 8 << 4, flags, 65535, 0, 0)
    tcp += b"\x01\x01\x08\x0a" + struct.pack("!II", seq & 0xFFFFFFFF, ack)  # NOP NOP timestamps
    total = 20 + len(tcp) + len(payload)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 0, 0x4000, 64, 6, 0, src, dst)
    return dmac + smac + b"\x08\x00" + ip + tcp + payload


def main():
    path = sys.argv[1]
    packets = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    rng = random.Random(20240601)
    t_us = 1_717_200_000 * 1_000_000
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        written = 0
        requests = 0
        while written < packets:
            client = bytes([198, 51, 100, rng.randrange(1, 255)]) if rng.random() < 0.5 else \
                bytes([203, 0, 113, rng.randrange(1, 255)])
            cport = rng.randrange(32768, 61000)
            cseq = rng.randrange(1, 2**32)
            sseq = rng.randrange(1, 2**32)
            request = request_head(rng)
            response = response_head(rng)
            frames = [
                frame(client, SERVER, cport, 80, cseq, sseq, 0x18, request, CLIENT_MAC, SERVER_MAC),
                frame(SERVER, client, 80, cport, sseq, (cseq + len(request)) & 0xFFFFFFFF, 0x10,
                      b"", SERVER_MAC, CLIENT_MAC),
                frame(SERVER, client, 80, cport, sseq, (cseq + len(request)) & 0xFFFFFFFF, 0x18,
                      response, SERVER_MAC, CLIENT_MAC),
            ]
            requests += 1
            for f in frames:
                if written == packets:
                    break
                t_us += rng.randrange(5, 60)
                out.write(struct.pack("<IIII", t_us // 1_000_000, t_us % 1_000_000, len(f), len(f)))
                out.write(f)
                written += 1
    print(requests)


if __name__ == "__main__":
    main()
