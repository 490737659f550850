#!/usr/bin/env bash
# End to end: a capture file of 1,000,000 packets (request heads of 300-800 bytes to port 80,
# the server's acknowledgements and responses) replayed by kiv with --pcap-replay and the filter
# "tcp dst port 80" into a local nats-server while a subscriber counts the records. In the same
# run, on the same file: tcpdump reading it with the same filter (libpcap's read limit) and
# tshark extracting the same request fields. kiv and tcpdump take turns, RUNS rounds of one run
# each, so that a change in the machine's load meets both alike; tshark, many times slower, runs
# once. The best runs, the ratio of each round and the medians are printed. Prints packets/s and
# records/s of each and kiv's ratios to both.
# Usage: bench/capture_replay.sh [BUILD_DIR] [PACKETS] [RUNS]   (BUILD_DIR built with
#        -DKIV_BENCH=ON, Release; the capture file is made by bench/make_capture_file.py)
#        KIV_BIN=PATH measures that kiv instead of BUILD_DIR/kiv.
# Needs ./scripts/install-deps --bench for its baseline and load tools.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-bench}" && pwd)
kiv_bin=${KIV_BIN:-$build/kiv}  # another kiv to measure against the same tools
packets=${2:-1000000}
runs=${3:-3}
tools=$build/bench/nats_tools_bench
filter="tcp dst port 80"
work=$(mktemp -d /tmp/kiv-bench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

file=$work/traffic.pcap
requests=$(python3 "$root/bench/make_capture_file.py" "$file" "$packets")
echo "capture file: $packets packets, $requests request heads, $(du -m "$file" | cut -f1) MiB"
cat "$file" >/dev/null  # every reader below starts from the page cache

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
nats-server -a 127.0.0.1 -p "$port" >/dev/null 2>&1 &
pids+=($!)
until (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; do sleep 0.05; done
url=nats://127.0.0.1:$port
printf 'nats-url: %s\nnats-ca: ""\nnats-queue: bench\nquiet: true\n' "$url" >"$work/dro-kiv.yaml"

seconds() {  # runs the command, prints its wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

# kiv: from start until the subscriber has every record.
kiv_run() {
  "$tools" count "$url" bench "$requests" >"$work/count.out" &
  local counter=$!
  until grep -q ready "$work/count.out" 2>/dev/null; do sleep 0.05; done
  local start end
  start=$(date +%s.%N)
  (cd "$work" && /usr/bin/time -f "%M %U %S" -o "$work/rss" "$kiv_bin" --pcap-replay="$file" \
     --filter="$filter" >"$work/kiv.out")
  awk '{print $2 + $3}' "$work/rss" >>"$work/kiv.cpus"
  wait "$counter"
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
tcpdump_run() {
  seconds /usr/bin/time -f "%U %S" -o "$work/tcpdump.time" tcpdump -r "$file" -w /dev/null \
    "$filter" 2>/dev/null
  awk '{print $1 + $2}' "$work/tcpdump.time" >>"$work/tcpdump.cpus"
}
tshark_run() {
  seconds sh -c "tshark -r '$file' -Y http.request -T fields -e http.request.uri \
    -e http.host -e http.user_agent 2>/dev/null | wc -l >'$work/tshark.count'"
}

for _ in $(seq "$runs"); do
  kiv_run >>"$work/kiv_run.times"
  tcpdump_run >>"$work/tcpdump_run.times"
done
kiv_s=$(sort -g "$work/kiv_run.times" | head -1)
errors=$(grep -c "level=error" "$work/kiv.out" || true)
tcpdump_s=$(sort -g "$work/tcpdump_run.times" | head -1)
tshark_s=$(tshark_run)

python3 - "$packets" "$requests" "$kiv_s" "$tcpdump_s" "$tshark_s" "$(cat "$work/tshark.count")" \
  "$(tail -1 "$work/count.out")" "$(cut -d' ' -f1 "$work/rss")" "$errors" "$runs" \
  "$(sort -g "$work/kiv.cpus" | head -1)" "$(sort -g "$work/tcpdump.cpus" | head -1)" "$work" <<'PY'
import sys
packets, requests = int(sys.argv[1]), int(sys.argv[2])
kiv, tcpdump, tshark = (float(x) for x in sys.argv[3:6])
tshark_rows, counted, rss, errors = sys.argv[6], sys.argv[7], int(sys.argv[8]), sys.argv[9]
row = "{:<8} {:>6.2f} s {:>12,.0f} packets/s {:>12,.0f} records/s"
print(row.format("kiv", kiv, packets / kiv, requests / kiv),
      f"  (subscriber: {counted}; error lines: {errors}; peak RSS {rss / 1024:.1f} MiB)")
print(row.format("tcpdump", tcpdump, packets / tcpdump, requests / tcpdump), "  (read and filter only)")
print(row.format("tshark", tshark, packets / tshark, requests / tshark), f"  ({tshark_rows} rows)")
print(f"best of {sys.argv[10]} runs each (tshark: one run)")
print(f"kiv / tshark: {tshark / kiv:.1f}x (target >= 20)   "
      f"kiv / tcpdump: {tcpdump / kiv:.2f}")
# On a machine busy with other work the wall-clock ratio mostly measures the scheduler; the CPU
# time each needs for the same file is the steadier comparison.
kcpu, tcpu = float(sys.argv[11]), float(sys.argv[12])
print(f"CPU: kiv {kcpu:.2f} s, tcpdump {tcpu:.2f} s; tcpdump / kiv: {tcpu / kcpu:.2f}")
import pathlib, statistics
times = {name: [float(x) for x in pathlib.Path(sys.argv[13], f"{name}_run.times").read_text().split()]
         for name in ("kiv", "tcpdump")}
k, t = statistics.median(times["kiv"]), statistics.median(times["tcpdump"])
rounds = [tt / kk for kk, tt in zip(times["kiv"], times["tcpdump"])]
print(f"medians of {len(times['kiv'])} runs: kiv {k:.2f} s, tcpdump {t:.2f} s; kiv / tcpdump: {t / k:.2f}")
print("kiv / tcpdump per round:", " ".join(f"{r:.2f}" for r in rounds),
      f"median {statistics.median(rounds):.2f} (target >= 0.5)")
PY
