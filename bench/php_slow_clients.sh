#!/usr/bin/env bash
# Slow and idle clients against kiv's PHP endpoint, on loopback: kiv serves the endpoint and
# publishes to a local nats-server; for each number of hostile connections (half of them
# trickling a request head one byte every 2 s, half kept alive and idle after one post, each
# opened again when kiv closes it), 20 normal posts are made on new connections, 0.5 s apart,
# and the slowest and the median are printed. The target: with 2,000 hostile connections every
# post is answered 200 and the slowest in under 100 ms.
# Usage: bench/php_slow_clients.sh [BUILD_DIR] [HOSTILE_COUNTS] [POSTS]
#   BUILD_DIR with build/kiv (default build-bench); HOSTILE_COUNTS a list such as "0 1000 2000"
#   (the default); POSTS per count (default 20). Each count takes about POSTS / 2 + 10 s.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-bench}" && pwd)
counts=${2:-0 1000 2000}
posts=${3:-20}
clients="$root/bench/php_slow_clients.py"
work=$(mktemp -d /tmp/kiv-php-slow.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Waits at most 10 s for something to listen on port $1.
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

nats_port=$(free_port)
nats-server -a 127.0.0.1 -p "$nats_port" >/dev/null 2>&1 &
pids+=($!)
wait_port "$nats_port"
printf 'nats-url: nats://127.0.0.1:%s\nnats-ca: ""\nnats-queue: bench\nquiet: true\n' "$nats_port" \
  >"$work/dro-kiv.yaml"

kiv_port=$(free_port)
(cd "$work" && exec "$build/kiv" --php-log-capture="127.0.0.1:$kiv_port" >/dev/null 2>"$work/kiv.err") &
pids+=($!)
wait_port "$kiv_port"

interval=0.5
for count in $counts; do
  trickle=$((count / 2))
  idle=$((count - trickle))
  # Long enough for the posts, after the connections are open; bounded whatever happens.
  seconds=$(python3 -c "print(int($posts * $interval) + 15)")
  rm -f "$work/ready"
  timeout $((seconds + 10)) python3 "$clients" hostile "$kiv_port" "$trickle" "$idle" "$seconds" \
    "$work/ready" &
  hostile_pid=$!
  pids+=($hostile_pid)
  for _ in $(seq 300); do [[ -e "$work/ready" ]] && break; sleep 0.1; done
  [[ -e "$work/ready" ]] || echo "not every hostile connection could be opened" >&2
  echo "$count hostile connections ($trickle trickling a head, $idle idle kept alive):"
  timeout $((seconds + 60)) python3 "$clients" posts "$kiv_port" "$posts" "$interval" || true
  kill "$hostile_pid" 2>/dev/null || true
  wait "$hostile_pid" 2>/dev/null || true
done
