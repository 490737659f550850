#!/usr/bin/env bash
# End to end: wrk posts a typical set of PHP server variables to kiv's PHP endpoint from 64
# connections for 10 s while kiv publishes every record to a local nats-server; then, in the
# same run, the same HTTP server serving a handler that only answers 200. Prints posts per
# second and p99 latency of both and the ratio of the rates; also the endpoint alone, its records
# dropped instead of published. The bare handler runs on the endpoint's own server setup (loop,
# time-outs, keep-alive, backlog) and gets the same posts. With ROUNDS above 1 the three are
# measured in turn that many times, so that load from elsewhere on the machine hits them alike;
# each round prints its ratios. The server's CPU time per post is printed too, as it is less
# disturbed by other load than the rates.
# Usage: bench/php_endpoint.sh [BUILD_DIR] [SECONDS] [CONNECTIONS] [ROUNDS]
#   (BUILD_DIR with build/kiv and bench/php_bare_server_bench, configured with -DKIV_BENCH=ON)
# Needs ./scripts/install-deps --bench for its baseline and load tools.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-bench}" && pwd)
seconds=${2:-10}
connections=${3:-64}
rounds=${4:-1}
work=$(mktemp -d /tmp/kiv-php-bench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { until (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do sleep 0.05; done; }

nats_port=$(free_port)
nats-server -a 127.0.0.1 -p "$nats_port" >/dev/null 2>&1 &
pids+=($!)
wait_port "$nats_port"
printf 'nats-url: nats://127.0.0.1:%s\nnats-ca: ""\nnats-queue: bench\nquiet: true\n' "$nats_port" \
  >"$work/dro-kiv.yaml"

# CPU time (user + system, in clock ticks) that process $1 has used so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

run_wrk() {  # $1 label, $2 port, $3 server pid
  local before
  before=$(cpu_ticks "$3")
  wrk -t2 -c"$connections" -d"${seconds}s" --latency -s "$root/bench/php_post.lua" \
    "http://127.0.0.1:$2/php" >"$work/$1.wrk"
  local rate p99 non2xx requests cpu
  cpu=$(($(cpu_ticks "$3") - before))
  rate=$(awk '/^Requests\/sec:/ {print $2}' "$work/$1.wrk")
  p99=$(awk '$1 == "99%" {print $2}' "$work/$1.wrk")
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$work/$1.wrk")
  requests=$(awk '/requests in/ {print $1}' "$work/$1.wrk")
  # Server CPU per post: less disturbed by other load on the machine than the rate.
  cpu_us=$(awk -v t="$cpu" -v n="$requests" -v hz="$(getconf CLK_TCK)" \
    'BEGIN {printf "%.1f", t / hz * 1e6 / n}')
  echo "$1: ${rate} posts/s, p99 ${p99}, server CPU ${cpu_us} us/post${non2xx:+, non-2xx: $non2xx}"
  echo "$rate" >"$work/$1.rate"
  echo "$cpu_us" >"$work/$1.cpu"
}

kiv_port=$(free_port)
(cd "$work" && exec "$build/kiv" --php-log-capture="127.0.0.1:$kiv_port" >/dev/null 2>"$work/kiv.err") &
kiv_pid=$!
pids+=($kiv_pid)
# The endpoint alone, records dropped: how much of the difference is publishing.
only_port=$(free_port)
"$build/bench/php_endpoint_only_bench" "$only_port" >/dev/null &
only_pid=$!
pids+=($only_pid)
bare_port=$(free_port)
"$build/bench/php_bare_server_bench" "$bare_port" &
bare_pid=$!
pids+=($bare_pid)
wait_port "$kiv_port"
wait_port "$only_port"
wait_port "$bare_port"

for round in $(seq "$rounds"); do
  run_wrk kiv "$kiv_port" "$kiv_pid"
  run_wrk endpoint-only "$only_port" "$only_pid"
  run_wrk bare "$bare_port" "$bare_pid"
  python3 - "$work" <<'PY'
import pathlib, sys
w = pathlib.Path(sys.argv[1])
rate = lambda n: float((w / f"{n}.rate").read_text())
cpu = lambda n: float((w / f"{n}.cpu").read_text())
print(f"kiv / bare handler: {rate('kiv') / rate('bare'):.2f}   "
      f"endpoint without publishing / bare handler: {rate('endpoint-only') / rate('bare'):.2f}   "
      f"server CPU per post, bare / kiv: {cpu('bare') / cpu('kiv'):.2f}")
PY
done
