#!/usr/bin/env bash
# End to end: a 1,000,000-line request list replayed with sleep 0 into a local nats-server while
# a subscriber counts; then, in the same run, the raw NATS C client publishing the same encoded
# payloads. kiv is timed from its start (start-up and stop included) until the subscriber has
# every record; the raw client from its first publish (its loading and encoding of the records
# up front not included) until the same. Each is run RUNS times, alternated.
# Prints records per second of both (best and median), their ratio (target: a median >= 0.95)
# and kiv's peak RSS.
# Usage: bench/replay_e2e.sh [BUILD_DIR] [LINES] [RUNS]   (BUILD_DIR built with -DKIV_BENCH=ON)
#        KIV_BIN=PATH measures that kiv instead of BUILD_DIR/kiv.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-bench}" && pwd)
kiv_bin=${KIV_BIN:-$build/kiv}  # another kiv to measure against the same tools
lines=${2:-1000000}
runs=${3:-3}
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
until (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; do sleep 0.05; done
url=nats://127.0.0.1:$port
printf 'nats-url: %s\nnats-ca: ""\nnats-queue: bench\nquiet: true\n' "$url" >"$work/dro-kiv.yaml"

run_counted() {  # $1 label, rest: command; appends the records/s of this run to $work/$label.rates
  local label=$1; shift
  "$tools" count "$url" bench "$lines" >"$work/count.out" &
  local counter=$!
  until grep -q ready "$work/count.out" 2>/dev/null; do
    kill -0 "$counter" 2>/dev/null || { echo "the subscriber did not start" >&2; exit 1; }
    sleep 0.05
  done
  local start end
  start=$(date +%s.%N)
  "$@" >"$work/$label.out"
  wait "$counter"
  end=$(date +%s.%N)
  # The raw client says when its first publish went out and the CPU time its publishing took.
  if grep -q '^start ' "$work/$label.out"; then start=$(awk '/^start / {print $2}' "$work/$label.out"); fi
  if grep -q '^cpu ' "$work/$label.out"; then awk '/^cpu / {print $2}' "$work/$label.out" >>"$work/$label.cpus"; fi
  python3 -c "print(f'$label: {$lines/($end-$start):,.0f} records/s ({$end-$start:.2f} s, subscriber: $(tail -1 "$work/count.out"))')"
  echo "$lines/($end-$start)" | bc -l >>"$work/$label.rates"
}

for _ in $(seq "$runs"); do
  (cd "$work" && run_counted kiv /usr/bin/time -f "%M %U %S" -o "$work/rss" "$kiv_bin" --requests="$work/list.txt")
  awk '{print $2 + $3}' "$work/rss" >>"$work/kiv.cpus"
  run_counted raw "$tools" publish "$url" bench "$work/list.txt"
done
python3 - "$work" "$runs" <<'PY'
import sys, pathlib, statistics
w = pathlib.Path(sys.argv[1])
kivs = [float(x) for x in (w / "kiv.rates").read_text().split()]
raws = [float(x) for x in (w / "raw.rates").read_text().split()]
kiv, raw = max(kivs), max(raws)
rss = int((w / "rss").read_text().split()[0])
kcpu = min(float(x) for x in (w / "kiv.cpus").read_text().split())
rcpu = min(float(x) for x in (w / "raw.cpus").read_text().split())
print(f"best of {sys.argv[2]} runs each: kiv {kiv:,.0f} records/s, raw client {raw:,.0f} records/s")
print(f"kiv / raw client: {kiv/raw:.2f}   kiv peak RSS: {rss/1024:.1f} MiB")
# Each round runs kiv and then the raw client: the ratio of a round compares neighbours in time.
rounds = [k / r for k, r in zip(kivs, raws)]
print(f"medians of {len(kivs)} rounds: kiv {statistics.median(kivs):,.0f} records/s, raw client "
      f"{statistics.median(raws):,.0f} records/s; ratio per round "
      f"{' '.join(f'{x:.2f}' for x in rounds)}, median {statistics.median(rounds):.2f} "
      "(target >= 0.95)")
# On a machine busy with other work the wall-clock ratio mostly measures the scheduler; the CPU
# time each needs for the same records is the steadier comparison.
print(f"CPU: kiv {kcpu:.2f} s (whole process), raw client {rcpu:.2f} s (publishing); "
      f"raw / kiv: {rcpu/kcpu:.2f}")
PY
