#!/usr/bin/env bash
# End to end: a 1,000,000-line Apache combined log whose lines all carry the same time (so
# nothing waits for pacing) replayed by kiv into a local nats-server while a subscriber counts;
# then, in the same run, RE2 alone matching the same lines with the Apache line pattern, and
# kiv's own parse of them. Prints lines per second of each and the ratio end to end / RE2.
# Usage: bench/apache_replay.sh [BUILD_DIR] [LINES]   (BUILD_DIR built with -DKIV_BENCH=ON, Release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
lines=${2:-1000000}
tools=$build/bench/nats_tools_bench
parse=$build/bench/apache_parse_bench
work=$(mktemp -d /tmp/kiv-bench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

python3 - "$work/access.log" "$lines" <<'PY'
import sys
n = int(sys.argv[2])
with open(sys.argv[1], "w") as f:
    for i in range(n):
        f.write(f'10.{i>>16&255}.{i>>8&255}.{i&255} - - [05/Nov/2019:11:40:08 +0100] '
                f'"GET /catalog/item?id={i}&ref=bench HTTP/1.1" 200 {5000 + i % 997} '
                f'"https://shop.example/start" "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 '
                f'(KHTML, like Gecko) Chrome/118.0 Safari/537.36"\n')
PY
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
nats-server -a 127.0.0.1 -p "$port" >/dev/null 2>&1 &
pids+=($!)
until (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; do sleep 0.05; done
url=nats://127.0.0.1:$port
printf 'nats-url: %s\nnats-ca: ""\nnats-queue: bench\nquiet: true\n' "$url" >"$work/dro-kiv.yaml"

"$tools" count "$url" bench "$lines" >"$work/count.out" &
counter=$!
until grep -q ready "$work/count.out" 2>/dev/null; do sleep 0.05; done
start=$(date +%s.%N)
(cd "$work" && "$build/kiv" --apache-replay="$work/access.log" --live=false)
wait "$counter"
end=$(date +%s.%N)
echo "subscriber: $(tail -1 "$work/count.out")"

APACHE_BENCH_LOG=$work/access.log "$parse" --benchmark_filter='BM_RE2Pattern|BM_MatchApacheLine|BM_ParseLine$' \
  --benchmark_format=json --benchmark_min_time=2 >"$work/parse.json" 2>/dev/null
python3 - "$work/parse.json" "$lines" "$start" "$end" <<'PY'
import json, sys
rates = {b["name"]: b["items_per_second"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
n, start, end = int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
e2e = n / (end - start)
print(f"kiv end to end (read, parse, publish, received): {e2e:,.0f} lines/s ({end - start:.2f} s)")
print(f"RE2 alone, Apache line pattern:                  {rates['BM_RE2Pattern']:,.0f} lines/s")
print(f"kiv's matcher of the pattern alone:              {rates['BM_MatchApacheLine']:,.0f} lines/s")
print(f"kiv's whole parse of a line alone:               {rates['BM_ParseLine']:,.0f} lines/s")
print(f"end to end / RE2 alone: {e2e / rates['BM_RE2Pattern']:.2f}")
PY
