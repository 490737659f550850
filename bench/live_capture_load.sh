#!/usr/bin/env bash
# Live capture under load, as most operators run it: kiv captures on lo with its default filter
# "tcp" (both directions: requests, responses, acknowledgements, and kiv's own NATS traffic)
# while wrk drives a local nginx at its top rate for SECONDS seconds. In the same run, tcpdump
# captures the same load with the same filter to /dev/null: the pace libpcap itself keeps.
# Prints the requests nginx logged, the records kiv published, kiv's and tcpdump's kernel drops
# and packet rates, and kiv's CPU per captured packet. wrk's requests carry a User-Agent so that
# each is at least 50 bytes, the smallest payload kiv takes for a request.
# Usage: bench/live_capture_load.sh [BUILD_DIR] [SECONDS] [CONNECTIONS]   (as root)
#        KIV_BIN=PATH measures that kiv instead of BUILD_DIR/kiv; KIV_ARGS adds options to it;
#        DATA_ONLY=1 gives kiv the filter recommended for busy servers (the clients' data
#        segments to nginx's port) instead of its default.
# Needs ./scripts/install-deps --bench (nginx, wrk, tcpdump).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
kiv_bin=${KIV_BIN:-$build/kiv}
secs=${2:-10}
conns=${3:-50}
source "$root/bench/local_nats.sh"

start_nats

web=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$web;
    access_log $work/nginx/access.log;
    location / { return 200 "ok"; }
  }
}
CONF
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
wait_port "$web"
cat >"$work/ua.lua" <<'LUA'
wrk.headers["User-Agent"] = "kiv-bench/1.0 (live capture load)"
LUA

# Runs wrk for the set time; prints the number of requests nginx logged during it.
load() {
  : >"$work/nginx/access.log"
  kill -USR1 "$(cat "$work/nginx/nginx.pid")"  # reopen the emptied log
  sleep 0.2
  wrk -t2 -c"$conns" -d"${secs}s" -s "$work/ua.lua" "http://127.0.0.1:$web/" >"$work/wrk.out"
  sleep 0.5
  wc -l <"$work/nginx/access.log"
}

echo "== tcpdump -i lo tcp -w /dev/null"
tcpdump -i lo -n -w /dev/null tcp 2>"$work/tcpdump.err" &
td=$!
sleep 1
logged=$(load)
kill -INT "$td"
wait "$td" 2>/dev/null || true
captured=$(awk '/packets captured/ {print $1}' "$work/tcpdump.err")
tdrop=$(awk '/dropped by kernel/ {print $1}' "$work/tcpdump.err")
echo "requests logged by nginx: $logged"
echo "tcpdump: $captured packets captured ($((captured / secs)) packets/s), $tdrop dropped by the kernel"

echo "== kiv --interface=lo, filter $([ "${DATA_ONLY:-0}" = 1 ] && echo "data segments only" || echo "tcp (the default)")"
metrics=$(free_port)
filter=tcp
[ "${DATA_ONLY:-0}" = 1 ] && filter="tcp dst port $web and (tcp[tcpflags] & tcp-push != 0)"
(cd "$work" && exec "$kiv_bin" --interface=lo --filter="$filter" \
  --metrics-listen="127.0.0.1:$metrics" ${KIV_ARGS:-} \
  >"$work/kiv.out" 2>&1) &
kiv=$!
pids+=($kiv)
wait_port "$metrics"
sleep 1
metric() { curl -s "http://127.0.0.1:$metrics/metrics" | awk -v m="$1" '$1 == m {print $2}'; }
tick=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$kiv/stat"; }
published0=$(metric kiv_records_published_total)
packets0=$(metric kiv_packets_captured_total)
cpu0=$(cpu)
logged=$(load)
sleep 3  # the capture hands over what its read time-out held back
published=$(($(metric kiv_records_published_total) - published0))
packets=$(($(metric kiv_packets_captured_total) - packets0))
cpu1=$(cpu)
kdrop=$(metric 'kiv_packets_dropped_total{by="kernel"}')
entries=$(grep -c 'level=error' "$work/kiv.out" || true)
echo "requests logged by nginx: $logged"
echo "kiv: $published published ($(echo "scale=1; 100 * $published / $logged" | bc -l) %)," \
  "$packets packets captured ($((packets / secs)) packets/s), $kdrop dropped by the kernel"
echo "kiv: $entries error entries, $(echo "scale=0; ($cpu1 - $cpu0) * 1000000000 / $tick / $packets" | bc -l) ns of CPU per captured packet"
