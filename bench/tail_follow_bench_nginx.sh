#!/usr/bin/env bash
# Rotation under load, for real: nginx answers wrk's requests (each with its own URL) and writes
# its access log; kiv follows the log and publishes to a local nats-server, where kiv-sub takes
# every record. Meanwhile the log is rotated twice as logrotate does it without copytruncate:
# rename, then `kill -USR1` so that nginx reopens its log. Compares the URLs nginx logged (in
# every file) with the URLs received: lines lost and lines received twice, for change
# notifications and for polling.
# Usage: bench/tail_follow_bench_nginx.sh [BUILD_DIR] [SECONDS]
#   BUILD_DIR holds kiv and kiv-sub; needs nginx, wrk and nats-server.
# Needs ./scripts/install-deps --bench for its baseline and load tools.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
secs=${2:-12}
work=$(mktemp -d /tmp/kiv-rotate.XXXXXX)
chmod 755 "$work"  # nginx workers reopen the log as an unprivileged user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill -QUIT "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
nats_port=$(free_port)
web_port=$(free_port)
nats-server -a 127.0.0.1 -p "$nats_port" >"$work/nats.log" 2>&1 &
pids+=($!)
sleep 0.5
url=nats://127.0.0.1:$nats_port

# Every request its own URL: /r/<thread>/<n>.
cat >"$work/unique.lua" <<'LUA'
local threads = 0
function setup(thread) threads = threads + 1; thread:set("id", threads) end
local n = 0
function request() n = n + 1; return wrk.format("GET", "/r/" .. id .. "/" .. n) end
LUA

# Lines of `count` records stop arriving: wait until the file stops growing for 2 s.
settle() {
  local last=-1 now
  while :; do
    now=$(wc -l <"$1")
    [ "$now" = "$last" ] && return
    last=$now
    sleep 2
  done
}

run() {  # $1: "notify" or "poll"
  local mode=$1 d=$work/$1
  mkdir -p "$d/tmp"
  : >"$d/access.log"
  cat >"$d/nginx.conf" <<EOF
worker_processes 2;
pid $work/nginx.pid;
error_log $d/error.log;
events { worker_connections 1024; }
http {
  client_body_temp_path $d/tmp/body;
  proxy_temp_path $d/tmp/proxy;
  fastcgi_temp_path $d/tmp/fastcgi;
  uwsgi_temp_path $d/tmp/uwsgi;
  scgi_temp_path $d/tmp/scgi;
  access_log $d/access.log combined;
  server { listen 127.0.0.1:$web_port; location / { return 200 "ok\n"; } }
}
EOF
  nginx -c "$d/nginx.conf" -p "$d" -g 'daemon on;'
  "$build/kiv-sub" --nats-url="$url" --nats-ca= --nats-queue="rot-$mode" >"$d/sub.jsonl" &
  local sub=$!
  pids+=($sub)
  printf 'nats-url: %s\nnats-ca: ""\nnats-queue: rot-%s\nquiet: true\n' "$url" "$mode" >"$d/dro-kiv.yaml"
  local poll=()
  [ "$mode" = poll ] && poll=(--tail-poll)
  (cd "$d" && exec "$build/kiv" --apache-log="$d/access.log" --live=false "${poll[@]}") >"$d/kiv.out" 2>&1 &
  local kiv=$!
  pids+=($kiv)
  # kiv follows from the end of the log, a moment after it started: probe until it reads.
  for _ in $(seq 100); do
    curl -s "http://127.0.0.1:$web_port/probe" >/dev/null
    sleep 0.2
    [ -s "$d/sub.jsonl" ] && break
  done

  wrk -t2 -c16 -d"${secs}s" -s "$work/unique.lua" "http://127.0.0.1:$web_port/" >"$d/wrk.out" &
  local load=$!
  sleep $((secs / 4))
  mv "$d/access.log" "$d/access.log.1"
  kill -USR1 "$(cat "$work/nginx.pid")"
  sleep $((secs / 4))
  mv "$d/access.log" "$d/access.log.2"
  kill -USR1 "$(cat "$work/nginx.pid")"
  wait "$load"
  settle "$d/sub.jsonl"
  kill -QUIT "$(cat "$work/nginx.pid")"
  while [ -f "$work/nginx.pid" ]; do sleep 0.1; done
  kill -TERM "$kiv" "$sub"
  wait "$kiv" "$sub" 2>/dev/null || true

  python3 - "$d" "$mode" <<'PY'
import collections, json, pathlib, re, sys
d = pathlib.Path(sys.argv[1])
logged = []
for f in sorted(d.glob("access.log*")):
    logged += re.findall(r'"GET (/r/\S+) HTTP', f.read_text())
got = collections.Counter()
for line in (d / "sub.jsonl").read_text().splitlines():
    u = json.loads(line)["Url"]
    if u.startswith("/r/"):
        got[u] += 1
want = set(logged)
lost = len(want - set(got))
twice = sum(c - 1 for c in got.values() if c > 1)
print(f"{sys.argv[2]:6}: nginx logged {len(logged)} lines in {len(list(d.glob('access.log*')))} files, "
      f"received {sum(got.values())}, lost {lost} ({100.0 * lost / max(1, len(want)):.3f} %), "
      f"received twice {twice}")
PY
}

run notify
run poll
