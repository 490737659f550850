#!/usr/bin/env bash
# What following many logs at once costs (tail-every-match): FILES nginx logs under one pattern,
# followed by kiv with --nginx-log="<dir>/*.log" --tail-every-match into a local nats-server,
# measured in three phases:
#   idle     nothing written for IDLE seconds: kiv's CPU share of one core;
#   active   one line appended to every file per second for SECONDS seconds (spread over the
#            second, the writer holding every log open as a server does); a subscriber counts
#            the records: kiv's CPU per line;
#   poll     the idle phase again with --tail-poll: the cost of one status look per file every
#            250 ms.
# Each phase prints kiv's threads, open descriptors and RSS (VmRSS, VmHWM at the end).
# The shell's descriptor limit is raised to fit the files (within the hard limit).
# Usage: bench/every_match.sh [BUILD_DIR] [FILES] [SECONDS] [IDLE]   (BUILD_DIR with -DKIV_BENCH=ON)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-bench}" && pwd)
kiv_bin=${KIV_BIN:-$build/kiv}
files=${2:-1000}
secs=${3:-20}
idle=${4:-20}
tools=$build/bench/nats_tools_bench
format='$remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent "$http_referer" "$http_user_agent"'
source "$root/bench/local_nats.sh"

# kiv and the writer each hold a descriptor per log.
ulimit -n $((files + 1024))
mkdir -p "$work/logs"
python3 - "$work/logs" "$files" <<'PY'
import sys
for k in range(int(sys.argv[2])):
    open(f"{sys.argv[1]}/site{k:05d}.log", "w").write(
        '10.0.0.1 - - [05/Nov/2019:11:40:08 +0100] "GET /before HTTP/1.1" 200 1 "-" "curl/8.4.0"\n')
PY

start_nats
url=nats://127.0.0.1:$nats

kiv=
start_kiv() {
  (cd "$work" && exec "$kiv_bin" --nginx-log="$work/logs/*.log" --nginx-format="$format" \
     --live=false --tail-every-match "$@" >"$work/kiv.out" 2>&1) &
  kiv=$!
  pids+=($kiv)
  # Every file open: the first pass is over.
  until [[ $(ls "/proc/$kiv/fd" | wc -l) -ge $files ]]; do sleep 0.2; done
  sleep 2
}
stop_kiv() { kill "$kiv"; wait "$kiv" 2>/dev/null || true; }

ticks() { awk '{print $14 + $15}' "/proc/$kiv/stat"; }
shape() {
  printf 'threads %s, descriptors %s, RSS %s MiB (peak %s MiB)\n' \
    "$(awk '/^Threads/ {print $2}' "/proc/$kiv/status")" "$(ls "/proc/$kiv/fd" | wc -l)" \
    "$(awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$kiv/status")" \
    "$(awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$kiv/status")"
}
# The CPU share of one core over $1 idle seconds.
idle_share() {
  local c0 c1
  c0=$(ticks)
  sleep "$1"
  c1=$(ticks)
  python3 -c "print(f'{($c1 - $c0) / $(getconf CLK_TCK) / $1 * 100:.2f} % of one core')"
}

echo "== $files files"
start_kiv
echo "idle ${idle} s: $(idle_share "$idle")   $(shape)"

lines=$((files * secs))
"$tools" count "$url" bench "$lines" >"$work/count.out" &
counter=$!
until grep -q ready "$work/count.out" 2>/dev/null; do sleep 0.05; done
c0=$(ticks)
t0=$(date +%s.%N)
python3 - "$work/logs" "$files" "$secs" <<'PY'
import os, sys, time
folder, files, secs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
fds = [os.open(f"{folder}/site{k:05d}.log", os.O_WRONLY | os.O_APPEND) for k in range(files)]
begin = time.monotonic()
for s in range(secs):
    for k, fd in enumerate(fds):
        os.write(fd, f'10.0.{k // 256 % 256}.{k % 256} - - [05/Nov/2019:11:40:08 +0100] '
                     f'"GET /site/{k}/{s} HTTP/1.1" 200 512 "-" "curl/8.4.0"\n'.encode())
        # Spread over the second, as the requests of many sites come.
        if k % 100 == 99:
            pause = begin + s + (k + 1) / files - time.monotonic()
            if pause > 0:
                time.sleep(pause)
PY
wait "$counter"
t1=$(date +%s.%N)
c1=$(ticks)
echo "active: $(tail -1 "$work/count.out")   $(shape)"
python3 -c "
cpu = ($c1 - $c0) / $(getconf CLK_TCK); wall = $t1 - $t0
print(f'kiv CPU {cpu:.2f} s over {wall:.1f} s = {cpu / wall * 100:.1f} % of one core, '
      f'{cpu / $lines * 1e6:.1f} us per line')"
stop_kiv

start_kiv --tail-poll
echo "idle with tail-poll ${idle} s: $(idle_share "$idle")   $(shape)"
stop_kiv
