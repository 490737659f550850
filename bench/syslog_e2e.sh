#!/usr/bin/env bash
# End to end: 1,000,000 octet-counted RFC 5424 messages carrying built-in-format access-log
# lines, sent over one TCP connection into kiv (syslog receiver publishing to a local
# nats-server, a subscriber counting the records), and in the same run the same stream into
# rsyslog (imtcp, each message text written to a file). Each round times both, from the
# connection standing until the last record reached the subscriber (kiv) or the last text is in
# the file (rsyslog, whose file is then checked to hold every text sent exactly once). Both get
# the same second to settle once listening. Prints messages per second of both, their ratio,
# the CPU seconds each process spent and the ratio of those, then kiv's memory with 1,000 idle
# TCP connections open.
# Usage: bench/syslog_e2e.sh [BUILD_DIR] [MESSAGES] [ROUNDS]
#   (BUILD_DIR with kiv and bench/nats_count_bench, the subscriber)
# Needs ./scripts/install-deps --bench for its baseline and load tools.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-bench}" && pwd)
messages=${2:-1000000}
rounds=${3:-1}
counter_tool=$build/bench/nats_count_bench
work=$(mktemp -d /tmp/kiv-syslog-bench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
ulimit -n 8192

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_listening() {  # $1 port
  for _ in $(seq 200); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1)).close()" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2; return 1
}
# Sends the whole stream over one connection, then closes it. The clock starts once the stream
# is loaded and the connection stands: $work/start holds that time.
send_stream() {  # $1 port
  python3 - "$1" "$work/stream" "$work/start" <<'PY'
import socket, sys, time
data = open(sys.argv[2], "rb").read()
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
open(sys.argv[3], "w").write(repr(time.time()))
s.sendall(data)
s.close()
PY
}

# The texts, one per message, as one function that makes the stream and checks rsyslog's file.
cat >"$work/texts.py" <<'PY'
def text(i):
    return (f'10.{i>>16&255}.{i>>8&255}.{i&255} shop.example [05/Nov/2019:11:40:08 +0100] '
            f'"GET /catalog/item?id={i}&page={i%50} HTTP/1.1" 200 {512+i%1000} "Example ISP" 64500 '
            f'"https://shop.example/" "Mozilla/5.0 (X11; Linux x86_64)" XMLHttpRequest "gzip, br" '
            f'"de-DE,de;q=0.9" "text/html" "sid={i}; theme=dark"')
PY
# The stream, and the size of the texts rsyslog is to write (one line each).
PYTHONPATH=$work python3 - "$work/stream" "$work/expected" "$messages" <<'PY'
import sys
from texts import text
n = int(sys.argv[3])
out = bytearray()
text_bytes = 0
for i in range(n):
    line = text(i)
    msg = f'<190>1 2019-11-05T11:40:08.{i%1000:03d}+01:00 web01 nginx - - - {line}'.encode()
    out += str(len(msg)).encode() + b" " + msg
    text_bytes += len(line) + 1
open(sys.argv[1], "wb").write(out)
open(sys.argv[2], "w").write(f"{text_bytes}\n")
PY
read -r expected_bytes <"$work/expected"

nats_port=$(free_port)
nats-server -a 127.0.0.1 -p "$nats_port" >/dev/null 2>&1 &
nats_pid=$!
pids+=($nats_pid)
url=nats://127.0.0.1:$nats_port
printf 'nats-url: %s\nnats-ca: ""\nnats-queue: bench\nquiet: true\n' "$url" >"$work/dro-kiv.yaml"

cpu() { awk '{printf "%.2f", ($14 + $15) / 100}' "/proc/$1/stat"; }  # user+system s of a pid
elapsed() { echo "$1 - $(cat "$work/start")" | bc -l; }

# kiv: from the first byte sent until the subscriber has every record. Sets kiv_rate and
# kiv_cpu.
run_kiv() {
  local port nats_before counter kiv_pid end
  port=$(free_port)
  (cd "$work" && exec "$build/kiv" --syslog-listen=127.0.0.1:"$port" >"$work/kiv.out" 2>&1) &
  kiv_pid=$!
  pids+=($kiv_pid)
  wait_listening "$port"
  sleep 1  # both servers get the same time to settle after they listen
  nats_before=$(cpu "$nats_pid")
  /usr/bin/time -f '%U %S' -o "$work/count.cpu" "$counter_tool" "$nats_port" bench "$messages" \
    >"$work/count.out" &
  counter=$!
  until grep -q ready "$work/count.out" 2>/dev/null; do sleep 0.05; done
  send_stream "$port"
  wait "$counter"
  end=$(date +%s.%N)
  kiv_rate=$(echo "$messages/$(elapsed "$end")" | bc -l)
  kiv_cpu=$(cpu "$kiv_pid")
  printf 'kiv:     %.0f messages/s (%.2f s; %s); CPU s: kiv %s, nats-server %.2f, subscriber %s\n' \
    "$kiv_rate" "$(elapsed "$end")" "$(tail -1 "$work/count.out")" "$kiv_cpu" \
    "$(echo "$(cpu "$nats_pid") - $nats_before" | bc -l)" \
    "$(awk '{print $1 + $2}' "$work/count.cpu")"
  kill "$kiv_pid"
  wait "$kiv_pid" 2>/dev/null || true
}

# rsyslog: from the first byte sent until the file holds every message text, checked after.
# Sets rs_rate and rs_cpu.
run_rsyslog() {
  local port rs_pid end
  port=$(free_port)
  rm -rf "$work/rsyslog" "$work/rsyslog.out"
  mkdir -p "$work/rsyslog"
  cat >"$work/rsyslog.conf" <<CONF
global(workDirectory="$work/rsyslog")
module(load="imtcp")
template(name="text" type="string" string="%msg%\n")
ruleset(name="bench") { action(type="omfile" file="$work/rsyslog.out" template="text") }
input(type="imtcp" address="127.0.0.1" port="$port" ruleset="bench")
CONF
  rsyslogd -n -f "$work/rsyslog.conf" -i "$work/rsyslog.pid" >"$work/rsyslog.log" 2>&1 &
  rs_pid=$!
  pids+=($rs_pid)
  wait_listening "$port"
  sleep 1  # rsyslog takes its first messages slowly right after it listens
  send_stream "$port"
  # One process polls the size, so that the waiting costs the machine next to nothing.
  python3 - "$work/rsyslog.out" "$expected_bytes" <<'PY'
import os, sys, time
while True:
    try:
        if os.stat(sys.argv[1]).st_size >= int(sys.argv[2]):
            break
    except FileNotFoundError:
        pass
    time.sleep(0.01)
PY
  end=$(date +%s.%N)
  rs_rate=$(echo "$messages/$(elapsed "$end")" | bc -l)
  rs_cpu=$(cpu "$rs_pid")
  printf 'rsyslog: %.0f messages/s (%.2f s); CPU s: rsyslogd %s\n' "$rs_rate" \
    "$(elapsed "$end")" "$rs_cpu"
  kill "$rs_pid"
  wait "$rs_pid" 2>/dev/null || true
  # Every text exactly once; rsyslog's input threads may change the order under load.
  PYTHONPATH=$work python3 - "$work/rsyslog.out" "$messages" <<'PY'
import re, sys
from texts import text
n = int(sys.argv[2])
seen = bytearray(n)
late = 0
with open(sys.argv[1]) as f:
    for pos, line in enumerate(f):
        i = int(re.search(r"id=(\d+)&", line).group(1))
        if i >= n or seen[i] or line != text(i) + "\n":
            sys.exit(f"rsyslog wrote a text that was not sent, or twice: {line!r}")
        seen[i] = 1
        late += i != pos
if not all(seen):
    sys.exit(f"rsyslog wrote {sum(seen)} of the {n} texts")
if late:
    print(f"rsyslog: every text written, {late} out of order")
PY
}

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# On a shared machine the wall time follows the load of others; the CPU each spent per message
# does much less, so its ratio is printed too.
ratios=()
cpu_ratios=()
for round in $(seq "$rounds"); do
  run_kiv
  run_rsyslog
  ratio=$(printf '%.2f' "$(echo "$kiv_rate/$rs_rate" | bc -l)")
  cpu_ratio=$(printf '%.2f' "$(echo "$rs_cpu/$kiv_cpu" | bc -l)")
  ratios+=("$ratio")
  cpu_ratios+=("$cpu_ratio")
  printf 'round %d: kiv / rsyslog: %s; rsyslogd CPU / kiv CPU: %s\n' \
    "$round" "$ratio" "$cpu_ratio"
done
printf 'kiv / rsyslog over %d rounds: %s (median %s; target: at least 3)\n' "$rounds" "${ratios[*]}" \
  "$(median "${ratios[@]}")"
printf 'rsyslogd CPU / kiv CPU over %d rounds: %s (median %s)\n' "$rounds" "${cpu_ratios[*]}" \
  "$(median "${cpu_ratios[@]}")"

# Memory: kiv listening, then with 1,000 idle TCP connections.
kiv_port=$(free_port)
(cd "$work" && exec "$build/kiv" --syslog-listen=127.0.0.1:"$kiv_port" >"$work/kiv2.out" 2>&1) &
kiv_pid=$!
pids+=($kiv_pid)
wait_listening "$kiv_port"
rss() { awk -v k="$1:" '$1==k {print $2}' "/proc/$kiv_pid/status"; }
before=$(rss VmRSS)
python3 - "$kiv_port" "$work/idle.ready" <<'PY' &
import socket, sys, time, pathlib
conns = [socket.create_connection(("127.0.0.1", int(sys.argv[1]))) for _ in range(1000)]
pathlib.Path(sys.argv[2]).write_text("ready")
time.sleep(30)
PY
idle=$!
pids+=($idle)
until [ -e "$work/idle.ready" ]; do sleep 0.05; done
sleep 1  # lets kiv accept the last of them
threads=$(ls "/proc/$kiv_pid/task" | wc -l)
printf 'kiv RSS: %d KiB listening, %d KiB with 1,000 idle connections (peak %d KiB, %d threads)\n' \
  "$before" "$(rss VmRSS)" "$(rss VmHWM)" "$threads"
