#!/usr/bin/env bash
# What following a busy web server's log costs: a writer appends nginx "combined" lines to a log
# at a fixed rate (default 10 MB/s, one write per millisecond) for SECONDS seconds while kiv
# follows it with --nginx-log into a local nats-server and a subscriber counts the records.
# kiv's CPU time (user + system, all threads) is read from /proc/PID/stat before the first
# write and after the subscriber has every record; printed as a share of one core over that
# window, with kiv's peak RSS (VmHWM). Target: at most 2.5 % of one core.
# With --state-dir the same is measured twice in one run, kiv without and then with state-dir
# (checkpoints of the followed log kept in a fresh folder), each on a log of its own, so that
# the two figures are comparable.
# Usage: bench/follow_cpu.sh [--state-dir] [BUILD_DIR] [SECONDS] [MB_PER_S] [WRITES_PER_S]
#        (BUILD_DIR built with -DKIV_BENCH=ON)
set -euo pipefail
compare_state_dir=false
if [[ ${1:-} == --state-dir ]]; then
  compare_state_dir=true
  shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-bench}" && pwd)
kiv_bin=${KIV_BIN:-$build/kiv}  # another kiv to measure against the same tools
secs=${2:-20}
mbps=${3:-10}
writes=${4:-1000}
tools=$build/bench/nats_tools_bench
format='$remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent "$http_referer" "$http_user_agent"'
work=$(mktemp -d /tmp/kiv-bench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# The lines, made up front so that the writer only writes.
python3 - "$work/lines" "$secs" "$mbps" <<'PY'
import random, sys
path, secs, mbps = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
agents = ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
          "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
          "curl/8.4.0"]
paths = ["/", "/index.html", "/shop/cart?item=12345&qty=2", "/static/js/app.4f3c2a.js", "/api/v1/products/987/reviews?page=3"]
rng = random.Random(7)
total = int(secs * mbps * 1e6)
size = 0
with open(path, "w") as f:
    while size < total:
        line = (f'{rng.randint(1,223)}.{rng.randint(0,255)}.{rng.randint(0,255)}.{rng.randint(1,254)} - - '
                f'[05/Nov/2019:11:40:08 +0100] "GET {rng.choice(paths)} HTTP/1.1" {rng.choice([200,304])} '
                f'{rng.randint(0,90000)} "https://www.example.com/" "{rng.choice(agents)}"\n')
        f.write(line)
        size += len(line)
PY
lines=$(wc -l <"$work/lines")

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
nats-server -a 127.0.0.1 -p "$port" >/dev/null 2>&1 &
pids+=($!)
until (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; do sleep 0.05; done
url=nats://127.0.0.1:$port
printf 'nats-url: %s\nnats-ca: ""\nnats-queue: bench\nquiet: true\n' "$url" >"$work/dro-kiv.yaml"

# One measurement: kiv follows a new log in $work/$1 with the further options $2...; prints the
# figures under the heading $1.
measure() {
  local name=$1
  shift
  local dir=$work/$name
  mkdir -p "$dir"
  cp "$work/dro-kiv.yaml" "$dir/"
  : >"$dir/access.log"

  "$tools" count "$url" bench "$lines" >"$dir/count.out" &
  local counter=$!
  until grep -q ready "$dir/count.out" 2>/dev/null; do sleep 0.05; done
  (cd "$dir" && exec "$kiv_bin" --nginx-log="$dir/access.log" --nginx-format="$format" \
     --live=false "$@" >"$dir/kiv.out" 2>&1) &
  local kiv=$!
  pids+=($kiv)
  sleep 1  # start-up and the follower's first look at the (empty) file

  cpu() { awk '{print $14, $15}' "/proc/$kiv/stat"; }  # user, system (ticks)
  local tick cpu0 cpu1 start end hwm
  tick=$(getconf CLK_TCK)
  cpu0=$(cpu)
  start=$(date +%s.%N)
  python3 - "$work/lines" "$dir/access.log" "$secs" "$writes" <<'PY'
import os, sys, time
data = open(sys.argv[1], "rb").read()
secs, writes = float(sys.argv[3]), int(sys.argv[4])
fd = os.open(sys.argv[2], os.O_WRONLY | os.O_APPEND)
n = int(secs * writes)
chunk = len(data) / n
begin = time.monotonic()
done = 0
for i in range(1, n + 1):
    # Whole lines only, as a web server writes them.
    end = data.rfind(b"\n", 0, int(i * chunk)) + 1 if i < n else len(data)
    if end > done:
        os.write(fd, data[done:end])
        done = end
    pause = begin + i / writes - time.monotonic()
    if pause > 0:
        time.sleep(pause)
os.close(fd)
PY
  wait "$counter"
  end=$(date +%s.%N)
  cpu1=$(cpu)
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$kiv/status")
  kill "$kiv" 2>/dev/null || true
  wait "$kiv" 2>/dev/null || true
  echo "== $name"
  echo "subscriber: $(tail -1 "$dir/count.out")"
  python3 - "$cpu0" "$cpu1" "$tick" "$start" "$end" "$hwm" "$lines" "$secs" "$mbps" <<'PY'
import sys
(u0, s0), (u1, s1) = ([float(x) for x in a.split()] for a in sys.argv[1:3])
c0, c1, tick = u0 + s0, u1 + s1, float(sys.argv[3])
start, end, hwm, lines = float(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
wall = end - start
share = (c1 - c0) / tick / wall
print(f"followed {lines:,} lines ({sys.argv[9]} MB/s for {sys.argv[8]} s) in {wall:.2f} s")
# Where it went: user time is kiv's own work per line; system time is mostly reading the log,
# writing to the server's socket and waking threads.
print(f"kiv user {(u1 - u0) / tick:.2f} s, system {(s1 - s0) / tick:.2f} s: "
      f"{(c1 - c0) / tick / lines * 1e9:,.0f} ns of CPU per line")
print(f"kiv CPU: {(c1 - c0) / tick:.2f} s = {share * 100:.1f} % of one core (target <= 2.5 %)   "
      f"peak RSS {hwm / 1024:.1f} MiB")
PY
}

if $compare_state_dir; then
  measure "without-state-dir"
  measure "with-state-dir" --state-dir="$work/with-state-dir/state"
else
  measure "follow"
fi
