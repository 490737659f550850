#!/usr/bin/env bash
# End to end: a 1,000,000-line request list replayed with sleep 0 into a local nats-server while
# a subscriber counts; then, in the same run, the raw NATS C client publishing the same encoded
# payloads. Prints records per second of both, their ratio and kiv's peak RSS.
# Usage: bench/replay_e2e.sh [BUILD_DIR] [LINES]   (BUILD_DIR built with -DKIV_BENCH=ON, Release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
lines=${2:-1000000}
tools=$build/bench/nats_tools_bench
work=$(mktemp -d /tmp/kiv-bench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

python3 - "$work/list.txt" "$lines" <<'PY'
import sys
n = int(sys.argv[2])
with open(sys.argv[1], "w") as f:
    for i in range(n):
        f.write(f"10.{i>>16&255}.{i>>8&255}.{i&255} /catalog/item?id={i}&ref=bench&page={i%50}\n")
PY
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
nats-server -a 127.0.0.1 -p "$port" >/dev/null 2>&1 &
pids+=($!)
sleep 0.5
url=nats://127.0.0.1:$port
printf 'nats-url: %s\nnats-ca: ""\nnats-queue: bench\nquiet: true\n' "$url" >"$work/dro-kiv.yaml"

run_counted() {  # $1 label, rest: command
  local label=$1; shift
  "$tools" count "$url" bench "$lines" >"$work/count.out" &
  local counter=$!
  until grep -q ready "$work/count.out" 2>/dev/null; do sleep 0.05; done
  local start end
  start=$(date +%s.%N)
  "$@"
  wait "$counter"
  end=$(date +%s.%N)
  python3 -c "print(f'$label: {$lines/($end-$start):,.0f} records/s ({$end-$start:.2f} s, subscriber: $(tail -1 "$work/count.out"))')"
  echo "$lines/($end-$start)" | bc -l >"$work/$label.rate"
}

(cd "$work" && run_counted kiv /usr/bin/time -f "%M" -o "$work/rss" "$build/kiv" --requests="$work/list.txt")
run_counted raw "$tools" publish "$url" bench "$work/list.txt"
python3 - "$work" <<'PY'
import sys, pathlib
w = pathlib.Path(sys.argv[1])
kiv = float((w / "kiv.rate").read_text()); raw = float((w / "raw.rate").read_text())
rss = int((w / "rss").read_text().split()[-1])
print(f"kiv / raw client: {kiv/raw:.2f}   kiv peak RSS: {rss/1024:.1f} MiB")
PY
