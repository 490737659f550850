#!/usr/bin/env bash
# End to end: a request list (default 200,000 lines) replayed with sleep 0 into a local
# nats-server with JetStream on, three ways in the same run: core NATS on a subject no stream
# takes, core NATS on the stream's subject, and --nats-jetstream on the stream's subject. Each is
# timed from kiv's start until the records are where they go: for core NATS on the plain subject
# until kiv has ended (its stop flushes everything to the server), for the stream until it holds
# every record. Each is run RUNS times and its best run counts. Prints records per second and
# the JetStream ratios against both core runs.
# Usage: bench/jetstream_e2e.sh [BUILD_DIR] [LINES] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
kiv_bin=${KIV_BIN:-$build/kiv}
lines=${2:-200000}
runs=${3:-3}
work=$(mktemp -d /tmp/kiv-jsbench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
server=$(command -v nats-server || echo /usr/sbin/nats-server)

python3 - "$work/list.txt" "$lines" <<'PY'
import sys
n = int(sys.argv[2])
with open(sys.argv[1], "w") as f:
    for i in range(n):
        f.write(f"10.{i>>16&255}.{i>>8&255}.{i&255} /catalog/item?id={i}&ref=bench&page={i%50}\n")
PY
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$server" -a 127.0.0.1 -p "$port" -js -sd "$work/js" >/dev/null 2>&1 &
pids+=($!)
until (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; do sleep 0.05; done
url=nats://127.0.0.1:$port

# One JetStream API request over the plain protocol; prints the answer.
cat >"$work/jsapi.py" <<'PY'
import socket, sys
port, subject, body = int(sys.argv[1]), sys.argv[2], sys.argv[3].encode()
s = socket.create_connection(("127.0.0.1", port))
f = s.makefile("rb")
f.readline()  # INFO
s.sendall(b'CONNECT {"verbose":false,"headers":true,"no_responders":true}\r\nSUB _bench.reply 1\r\n')
s.sendall(b"PUB %s _bench.reply %d\r\n%s\r\nPING\r\n" % (subject.encode(), len(body), body))
while True:
    line = f.readline()
    if line.startswith(b"PING"):
        s.sendall(b"PONG\r\n")
    elif line.startswith(b"MSG"):
        n = int(line.split()[-1])
        print(f.read(n + 2)[:n].decode())
        break
    elif line.startswith(b"HMSG"):
        print("no answer")
        break
PY
jsapi() { python3 "$work/jsapi.py" "$port" "$@"; }
jsapi '$JS.API.STREAM.CREATE.BENCH' '{"name":"BENCH","subjects":["bench.js"],"storage":"file"}' >/dev/null
stored() { jsapi '$JS.API.STREAM.INFO.BENCH' '' | python3 -c 'import json,sys; print(json.load(sys.stdin)["state"]["messages"])'; }

run() {  # $1 label, $2 subject, rest: extra kiv arguments
  local label=$1 subject=$2; shift 2
  jsapi '$JS.API.STREAM.PURGE.BENCH' '' >/dev/null
  printf 'nats-url: %s\nnats-ca: ""\nnats-queue: %s\nquiet: true\n' "$url" "$subject" >"$work/dro-kiv.yaml"
  local start end
  start=$(date +%s.%N)
  (cd "$work" && "$kiv_bin" --requests="$work/list.txt" "$@" >"$work/$label.out")
  if [ "$subject" = bench.js ]; then
    until [ "$(stored)" -ge "$lines" ]; do sleep 0.01; done
  fi
  end=$(date +%s.%N)
  python3 -c "print(f'$label: {$lines/($end-$start):,.0f} records/s ({$end-$start:.2f} s)')"
  echo "$lines/($end-$start)" | bc -l >>"$work/$label.rates"
}

for _ in $(seq "$runs"); do
  run core bench.plain
  run core-stream bench.js
  run jetstream bench.js --nats-jetstream
done
best() { sort -g "$work/$1.rates" | tail -1; }
python3 - "$(best core)" "$(best core-stream)" "$(best jetstream)" <<'PY'
import sys
core, core_stream, js = map(float, sys.argv[1:])
print(f"best: core {core:,.0f}/s, core into the stream {core_stream:,.0f}/s, jetstream {js:,.0f}/s")
print(f"jetstream / core = {js/core:.2f}, jetstream / core into the stream = {js/core_stream:.2f}")
PY
