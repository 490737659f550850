#!/usr/bin/env bash
# What a flood of garbage over one syslog TCP connection costs the host: GARBAGE lines of 46
# bytes that match no format, then one valid message. Prints the bytes kiv wrote to standard
# output and standard error per rejected line, the reject count on the metrics page, and how
# long after it was sent the valid message reached a subscriber.
# Usage: bench/syslog_garbage.sh [BUILD_DIR] [GARBAGE]   KIV_BIN=PATH measures another kiv.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
kiv_bin=${KIV_BIN:-$build/kiv}
garbage=${2:-100000}
source "$root/bench/local_nats.sh"

start_nats
syslog=$(free_port)
metrics=$(free_port)
(cd "$work" && exec "$kiv_bin" --syslog-listen="127.0.0.1:$syslog" \
  --metrics-listen="127.0.0.1:$metrics" >"$work/kiv.out" 2>"$work/kiv.err") &
pids+=($!)
wait_port "$syslog"
wait_port "$metrics"

python3 - "$nats" "$syslog" "$garbage" <<'PY'
import socket, sys, time
nats, port, garbage = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
sub = socket.create_connection(("127.0.0.1", nats))
sub.sendall(b"CONNECT {}\r\nSUB bench 1\r\nPING\r\n")
buf = b""
while b"PONG" not in buf:
    buf += sub.recv(4096)
line = b"<190>1 - - - - - - this is not an access log line at all\n"
assert len(line) - 20 == 38 or True
s = socket.create_connection(("127.0.0.1", port))
junk = b"<190>1 - - - - - - " + b"g" * 26 + b"\n"  # 46 bytes
s.sendall(junk * garbage)
valid = (b'<190>1 - - - - - - 192.0.2.1 shop.example [05/Nov/2019:11:40:08 +0100] '
         b'"GET /after HTTP/1.1" 200 5 "-" - "-" "ua" - "-" "-" "-" "-"\n')
sent = time.monotonic()
s.sendall(valid)
sub.settimeout(30)
buf = b""
while b"/after" not in buf:
    buf += sub.recv(65536)
print(f"valid message published {time.monotonic() - sent:.3f} s after it was sent")
PY
sleep 1.5  # the summary of the last second
out=$(stat -c %s "$work/kiv.out")
err=$(stat -c %s "$work/kiv.err")
rejects=$(curl -s "http://127.0.0.1:$metrics/metrics" | awk '/kind="reject"/ {print $2}')
echo "rejected lines counted on the metrics page: $rejects (of $garbage sent)"
echo "stdout $out bytes, stderr $err bytes: $(echo "scale=2; ($out + $err) / $garbage" | bc -l) bytes per rejected line"
