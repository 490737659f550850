#!/usr/bin/env bash
# End to end: a 1,000,000-line shop log and a 1,000,000-line WebSphere Commerce log, both
# gzip-compressed and all lines at one logged time, replayed by kiv into a local nats-server
# while a subscriber counts. In the same run the baselines read the same files:
#   shop log:  zcat FILE | shop_pattern_bench   (RE2 matching the shop's line pattern only)
#   WCS log:   zcat FILE | jq -c .              (JSON parsing and printing only)
# Prints lines per second of each and the ratios kiv / baseline.
# Usage: bench/log_replays.sh [BUILD_DIR] [LINES]   (BUILD_DIR configured with -DKIV_BENCH=ON)
# Needs ./scripts/install-deps --bench for its baseline and load tools.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-bench}" && pwd)
lines=${2:-1000000}
tools=$build/bench/nats_tools_bench
matcher=$build/bench/shop_pattern_bench
work=$(mktemp -d /tmp/kiv-bench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

python3 - "$work" "$lines" <<'PY'
import gzip, json, sys
work, n = sys.argv[1], int(sys.argv[2])
agents = ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/119.0 Safari/537.36",
          "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148"]
with gzip.open(f"{work}/shop.log.gz", "wt", compresslevel=6) as f:
    for i in range(n):
        ip = f"10.{i>>16&255}.{i>>8&255}.{i&255}"
        f.write(f'www.shop.example:443***{ip} - - [05/Nov/2019:11:40:08 +0100] '
                f'"GET /catalog/item?id={i}&page={i%50} HTTP/1.1" 200 {i%9000+100} '
                f'"https://www.shop.example/catalog?page={i%50}" "{agents[i%2]}" '
                f'"Traffic IN:{300+i%700} OUT:{2000+i%9000}" "ReqTime:{i%10} sec" "Pid:{4000+i%300}" '
                f'"Client: {ip}"\n')
with gzip.open(f"{work}/wcs.log.gz", "wt", compresslevel=6) as f:
    for i in range(n):
        ip = f"10.{i>>16&255}.{i>>8&255}.{i&255}"
        f.write(json.dumps({"time": "1572950408", "timestamp": 1572950408, "SourceIP": ip,
                            "X-Forwarded-For": "-", "True-Client-IP": ip, "Protocol": "HTTP/1.1",
                            "VirtualHost": "www.shop.example", "WebServerPort": 443, "Method": "GET",
                            "Path": "/webapp/wcs/stores/servlet/ProductDisplay",
                            "Query": f"?productId={i}&storeId=10151", "StatusCode": 200,
                            "SizeInBytes": i % 9000 + 100, "elapsedTime": i % 500,
                            "Referer": "https://www.shop.example/", "AppServer": f"app{i%4}",
                            "JSESSIONID": f"0000{i:08x}:1a2b3c", "UserAgent": agents[i % 2]},
                           separators=(",", ":")) + "\n")
PY
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
nats-server -a 127.0.0.1 -p "$port" >/dev/null 2>&1 &
pids+=($!)
sleep 0.5
url=nats://127.0.0.1:$port
printf 'nats-url: %s\nnats-ca: ""\nnats-queue: bench\nquiet: true\n' "$url" >"$work/dro-kiv.yaml"

rate() { python3 -c "print($lines/($2-$1))"; }

kiv_rate() {  # $1 option; prints lines/s end to end (until the subscriber has every record)
  "$tools" count "$url" bench "$lines" >"$work/count.out" &
  local counter=$!
  until grep -q ready "$work/count.out" 2>/dev/null; do sleep 0.05; done
  local start end
  start=$(date +%s.%N)
  (cd "$work" && "$build/kiv" "$1")
  wait "$counter"
  end=$(date +%s.%N)
  rate "$start" "$end"
}

pipe_rate() {  # the command line of a pipeline; prints lines/s
  local start end
  start=$(date +%s.%N)
  bash -c "$1" >/dev/null
  end=$(date +%s.%N)
  rate "$start" "$end"
}

shop_kiv=$(kiv_rate "--velmora-replay=$work/shop.log.gz")
shop_base=$(pipe_rate "zcat '$work/shop.log.gz' | '$matcher'")
wcs_kiv=$(kiv_rate "--webspherecommerce-replay=$work/wcs.log.gz")
wcs_base=$(pipe_rate "zcat '$work/wcs.log.gz' | jq -c . ")
python3 - "$shop_kiv" "$shop_base" "$wcs_kiv" "$wcs_base" <<'PY'
import sys
sk, sb, wk, wb = map(float, sys.argv[1:])
print(f"shop log: kiv {sk:,.0f} lines/s, zcat | RE2 matcher {sb:,.0f} lines/s, ratio {sk/sb:.2f} (target 2)")
print(f"WCS log:  kiv {wk:,.0f} lines/s, zcat | jq -c . {wb:,.0f} lines/s, ratio {wk/wb:.2f} (target 3)")
PY
