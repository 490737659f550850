#!/usr/bin/env bash
# What a followed log loses across restarts, crashes, rotation while kiv is down and a long NATS
# outage. A writer appends Apache "combined" lines, each with its own number in the URL, to a log
# at RATE lines/s for SECONDS seconds while kiv follows it with --apache-log, --state-dir and
# --nats-jetstream into a local nats-server whose stream BENCH stores the subject. In the middle
# of the run one of these happens:
#   restart   kiv is stopped with SIGTERM at 10 s and started again 5 s later
#   kill      the same with kill -9
#   rotate    kiv is stopped at 10 s, the log is renamed (access.log.1) and a new one started at
#             12 s, kiv is started again at 15 s
#   outage    nats-server is stopped at 10 s and started again OUTAGE seconds later (same store)
#   datenamed nothing happens to kiv, but the writer starts a new file every 2 s, as servers that
#             name their logs by date do (kiv follows access-*.log; POLL=1: with --tail-poll)
# Afterwards every message of the stream is read back: prints lines written, records in the
# stream, distinct lines among them, duplicates and lost lines, and kiv's peak RSS (for the
# outage: the most records kiv held, from its metrics page, too).
# Usage: bench/follow_restarts.sh [BUILD_DIR] [SCENARIO...]   (default: all five)
#   env: SECONDS_=30 RATE=1000 OUTAGE=120 STATE_DIR=1 (0: without --state-dir) POLL=0
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
shift || true
scenarios=("${@:-restart kill rotate outage datenamed}")
read -r -a scenarios <<<"${scenarios[*]}"
kiv_bin=${KIV_BIN:-$build/kiv}
rate=${RATE:-1000}
outage=${OUTAGE:-120}
source "$root/bench/local_nats.sh"
server=$(command -v nats-server || echo /usr/sbin/nats-server)

cat >"$work/js.py" <<'PY'
# The JetStream API over the plain protocol: create the stream, or read every message back and
# count the lines by their number.
import re, socket, sys, json
port, what = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port))
f = s.makefile("rb")
f.readline()
s.sendall(b'CONNECT {"verbose":false,"headers":true,"no_responders":true}\r\nSUB _r 1\r\n')
def request(subject, body):
    body = body.encode()
    s.sendall(b"PUB %s _r %d\r\n%s\r\n" % (subject.encode(), len(body), body))
def message():
    while True:
        line = f.readline()
        if line.startswith(b"PING"):
            s.sendall(b"PONG\r\n")
        elif line.startswith(b"MSG") or line.startswith(b"HMSG"):
            parts = line.split()
            total = int(parts[-1])
            data = f.read(total + 2)[:total]
            head = int(parts[-2]) if line.startswith(b"HMSG") else 0
            return data[:head], data[head:]
if what == "create":
    request("$JS.API.STREAM.CREATE.BENCH",
            json.dumps({"name": "BENCH", "subjects": ["bench"], "storage": "file"}))
    print(message()[1].decode()[:80])
else:
    written = int(sys.argv[3])
    request("$JS.API.CONSUMER.CREATE.BENCH", json.dumps(
        {"stream_name": "BENCH", "config": {"ack_policy": "none", "deliver_policy": "all"}}))
    name = json.loads(message()[1])["name"]
    seen, stored = {}, 0
    while True:
        request(f"$JS.API.CONSUMER.MSG.NEXT.BENCH.{name}",
                json.dumps({"batch": 10000, "no_wait": True}))
        got = 0
        while True:
            head, body = message()
            if head.startswith(b"NATS/1.0 404") or head.startswith(b"NATS/1.0 408"):
                break
            m = re.search(rb"/line\?n=(\d+)", body)
            if m:
                n = int(m.group(1))
                seen[n] = seen.get(n, 0) + 1
            stored += 1
            got += 1
            if got == 10000:
                break
        if got < 10000:
            break
    dups = sum(c - 1 for c in seen.values())
    lost = sum(1 for n in range(written) if n not in seen)
    print(f"written {written:,}  in the stream {stored:,}  distinct {len(seen):,}  "
          f"duplicates {dups:,}  lost {lost:,}")
PY

writer() {  # $1 log, $2 seconds, $3 rotate at (0: never; "dated": a new file every 2 s)
  # writes "$work/written" at the end
  python3 - "$1" "$2" "$rate" "$3" "$work/written" <<'PY'
import os, sys, time
path, secs, rate, rotate_at, out = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
dated = rotate_at == "dated"
rotate_at = 0 if dated else float(rotate_at)
name = lambda n: path.replace("access.log", f"access-{n // (2 * rate):04d}.log") if dated else path
f = open(name(0), "a")
begin, n = time.monotonic(), 0
while n < secs * rate:
    if rotate_at and n == int(rotate_at * rate):
        f.close()
        os.rename(path, path + ".1")
        f = open(path, "a")
    if dated and n and n % (2 * rate) == 0:
        f.close()
        f = open(name(n), "a")
    f.write(f'10.0.{n >> 8 & 255}.{n & 255} - - [05/Nov/2019:11:40:08 +0100] '
            f'"GET /line?n={n} HTTP/1.1" 200 512 "-" "bench"\n')
    f.flush()
    n += 1
    pause = begin + n / rate - time.monotonic()
    if pause > 0:
        time.sleep(pause)
f.close()
open(out, "w").write(str(n))
PY
}

start_kiv() {
  local state=() log=$work/access.log
  [ "${STATE_DIR:-1}" = 1 ] && state=(--state-dir="$work/state")
  [ "${POLL:-0}" = 1 ] && state+=(--tail-poll)
  [ "$scenario" = datenamed ] && log="$work/access-*.log"
  mkdir -p "$work/state"
  (cd "$work" && exec "$kiv_bin" --apache-log="$log" --live=false --nats-jetstream \
     --metrics-listen="127.0.0.1:$metrics" "${state[@]}" >>"$work/kiv.out" 2>&1) &
  kiv=$!
}
peak_rss() { awk '/VmHWM/ {print $2}' "/proc/$kiv/status" 2>/dev/null || echo 0; }

run() {
  local scenario=$1 secs=${SECONDS_:-30} rotate=0
  [ "$scenario" = outage ] && secs=$((outage + 30))
  [ "$scenario" = rotate ] && rotate=12
  [ "$scenario" = datenamed ] && rotate=dated
  rm -rf "$work/js" "$work/state" "$work"/access* "$work/kiv.out"
  nats=$(free_port)
  metrics=$(free_port)
  "$server" -a 127.0.0.1 -p "$nats" -js -sd "$work/js" >/dev/null 2>&1 &
  local server_pid=$!
  wait_port "$nats"
  python3 "$work/js.py" "$nats" create >/dev/null
  printf 'nats-url: nats://127.0.0.1:%s\nnats-ca: ""\nnats-queue: bench\nquiet: true\n' "$nats" \
    >"$work/dro-kiv.yaml"
  [ "$scenario" = datenamed ] || : >"$work/access.log"
  start_kiv
  sleep 1
  writer "$work/access.log" "$secs" "$rotate" &
  local writer_pid=$! rss=0 held=0
  sleep 10
  case $scenario in
    restart | rotate) kill -TERM "$kiv"; wait "$kiv" || true; sleep 5; start_kiv ;;
    kill) kill -9 "$kiv"; wait "$kiv" || true; sleep 5; start_kiv ;;
    outage)
      kill "$server_pid"; wait "$server_pid" || true
      local until=$((SECONDS + outage))
      while [ $SECONDS -lt $until ]; do
        local h
        h=$(curl -s "127.0.0.1:$metrics/metrics" | awk '/^kiv_records_held / {print int($2)}')
        [ -n "$h" ] && [ "$h" -gt "$held" ] && held=$h
        sleep 1
      done
      "$server" -a 127.0.0.1 -p "$nats" -js -sd "$work/js" >/dev/null 2>&1 &
      server_pid=$!
      wait_port "$nats"
      ;;
  esac
  wait "$writer_pid"
  sleep 5  # the last lines published and acknowledged
  rss=$(peak_rss)
  kill -TERM "$kiv"; wait "$kiv" || true
  echo "$scenario (state-dir ${STATE_DIR:-1}, poll ${POLL:-0}): $(python3 "$work/js.py" "$nats" read "$(cat "$work/written")")" \
    "  kiv peak RSS $((rss / 1024)) MiB$([ "$scenario" = outage ] && echo ", most records held $held")"
  kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true
}

for s in "${scenarios[@]}"; do run "$s"; done
