#!/usr/bin/env python3
"""Clients of bench/php_slow_clients.sh, on loopback only.

hostile PORT TRICKLE IDLE SECONDS READY
    Keeps TRICKLE connections that send a request head one byte every 2 s, and IDLE kept-alive
    connections that made one post and then say nothing, for SECONDS; a connection the server
    closes is opened again, so the load stays. Writes READY once every connection is open.
posts PORT COUNT INTERVAL
    Makes COUNT posts of typical PHP server variables, each on a new connection, INTERVAL
    seconds apart; prints each status and latency, then the slowest and the median.
"""
import errno
import heapq
import resource
import selectors
import signal
import socket
import statistics
import sys
import time
import urllib.parse

VARS = ('{"REMOTE_ADDR":"203.0.113.7","REMOTE_PORT":"53412","SERVER_ADDR":"192.0.2.10",'
        '"SERVER_PORT":"443","REQUEST_TIME":1702650008,"REQUEST_URI":"/catalog/item?id=1234",'
        '"REQUEST_METHOD":"GET","SERVER_NAME":"shop.example","SERVER_PROTOCOL":"HTTP/1.1",'
        '"HTTP_USER_AGENT":"Mozilla/5.0 (X11; Linux x86_64)","HTTP_CONNECTION":"keep-alive",'
        '"HTTP_ACCEPT":"text/html","HTTP_ACCEPT_ENCODING":"gzip, deflate, br",'
        '"HTTP_ACCEPT_LANGUAGE":"de-DE,de;q=0.9","HTTP_COOKIE":"PHPSESSID=5f1c2a9b; cart=3",'
        '"HTTP_REFERER":"https://shop.example/catalog","HTTP_X_FORWARDED_FOR":"203.0.113.7"}')
BODY = ("log=" + urllib.parse.quote(VARS, safe="")).encode()
POST = (b"POST /php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        b"Content-Type: application/x-www-form-urlencoded\r\n"
        b"Content-Length: " + str(len(BODY)).encode() + b"\r\n\r\n" + BODY)
# What the slow ones trickle: a head that never ends within the server's time.
SLOW_HEAD = b"POST /php HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 4096
TRICKLE_EVERY = 2.0


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def connect(port):
    s = socket.socket()
    s.setblocking(False)
    err = s.connect_ex(("127.0.0.1", port))
    if err not in (0, errno.EINPROGRESS):
        s.close()
        return None
    return s


def hostile(port, trickle, idle, seconds, ready):
    raise_descriptor_limit()
    sel = selectors.DefaultSelector()
    conns = {}  # socket -> [kind, bytes sent]
    have = {"trickle": 0, "idle": 0}
    wanted = {"trickle": trickle, "idle": idle}
    due = []  # (time, sequence, socket): the next send of each connection, soonest first
    sequence = 0
    reopened = 0

    def schedule(s, when):
        nonlocal sequence
        sequence += 1
        heapq.heappush(due, (when, sequence, s))

    def open_one(kind):
        s = connect(port)
        if s is None:
            return False
        conns[s] = [kind, 0]
        have[kind] += 1
        sel.register(s, selectors.EVENT_READ)
        schedule(s, time.monotonic())
        return True

    def close_one(s):
        if s not in conns:
            return
        sel.unregister(s)
        have[conns.pop(s)[0]] -= 1
        s.close()

    def send_next(s, now):
        kind, sent = conns[s]
        try:
            if kind == "idle":
                s.send(POST)
            else:
                s.send(SLOW_HEAD[sent % len(SLOW_HEAD):][:1])
                schedule(s, now + TRICKLE_EVERY)
            conns[s][1] = sent + 1
        except BlockingIOError:
            schedule(s, now + 0.05)  # not connected yet
        except OSError:
            close_one(s)

    end = time.monotonic() + seconds
    stop = []
    # A stop from the script ends the run early, with the summary.
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    announced = False
    while time.monotonic() < end and not stop:
        for kind in wanted:
            while have[kind] < wanted[kind] and open_one(kind):
                reopened += 1 if announced else 0
        if not announced and len(conns) == trickle + idle:
            with open(ready, "w") as f:
                f.write("ready\n")
            announced = True
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, _, s = heapq.heappop(due)
            if s in conns:
                send_next(s, now)
        wait = min(0.05, max(0.0, due[0][0] - now)) if due else 0.05
        for key, _ in sel.select(timeout=wait):
            s = key.fileobj
            try:
                if not s.recv(65536):
                    close_one(s)
            except BlockingIOError:
                pass
            except OSError:
                close_one(s)
    for s in list(conns):
        close_one(s)
    print(f"hostile: {trickle} trickling, {idle} idle; {reopened} reopened after the server "
          f"closed them", file=sys.stderr)


def one_post(port):
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(POST)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                raise OSError("closed before the answer")
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
    return int(head.split()[1]), time.monotonic() - start


def posts(port, count, interval):
    latencies = []
    failed = 0
    for i in range(count):
        try:
            status, latency = one_post(port)
        except OSError as e:
            status, latency = str(e), float("nan")
        if status != 200:
            failed += 1
        else:
            latencies.append(latency)
        print(f"  post {i + 1}: {status} in {latency * 1000:.1f} ms")
        time.sleep(interval)
    if latencies:
        print(f"slowest {max(latencies) * 1000:.1f} ms, median "
              f"{statistics.median(latencies) * 1000:.1f} ms, {count - failed}/{count} answered 200")
    else:
        print(f"no post answered 200 (0/{count})")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    if len(sys.argv) == 7 and sys.argv[1] == "hostile":
        hostile(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]),
                sys.argv[6])
    elif len(sys.argv) == 5 and sys.argv[1] == "posts":
        sys.exit(posts(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
