#!/usr/bin/env bash
# UDP bursts: logger (one sender, as fast as it goes) sends N RFC 5424 messages carrying
# built-in-format access-log lines, once to kiv (syslog receiver publishing to a local
# nats-server) and once, in the same run, to rsyslog's imudp (each text written to a file).
# Prints, per burst size, what each kept, and what kiv counted as dropped by the kernel
# (kiv_datagrams_dropped_total): kept + dropped is what was sent when every loss is counted.
# Usage: bench/syslog_udp_burst.sh [BUILD_DIR] [MESSAGES...]   (default: 5000 50000)
# Needs ./scripts/install-deps --bench for rsyslog.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-bench}" && pwd)
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(5000 50000)
work=$(mktemp -d /tmp/kiv-udp-burst.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Waits until the value of command $1 stays the same for a second.
settle() {
  local last=-1 now
  while now=$(eval "$1") && [ "$now" != "$last" ]; do last=$now; sleep 1; done
  echo "$now"
}
metric() { curl -s "http://127.0.0.1:$mport/metrics" | awk -v m="$1" '$1 == m {print $2}'; }

nport=$(free_port)
/usr/sbin/nats-server -a 127.0.0.1 -p "$nport" >"$work/nats.log" 2>&1 &
pids+=($!)
kport=$(free_port)
mport=$(free_port)
rport=$(free_port)
echo "{\"nats-url\": \"nats://127.0.0.1:$nport\", \"nats-ca\": \"\", \"nats-queue\": \"b\"}" \
  >"$work/dro-kiv.json"
sleep 0.5
(cd "$work" && exec "$build/kiv" --syslog-listen="127.0.0.1:$kport" --quiet \
  --metrics-listen="127.0.0.1:$mport" >"$work/kiv.log" 2>"$work/kiv.err") &
pids+=($!)
mkdir -p "$work/rsyslog"
cat >"$work/rsyslog.conf" <<CONF
global(workDirectory="$work/rsyslog")
module(load="imudp")
input(type="imudp" address="127.0.0.1" port="$rport")
template(name="text" type="string" string="%msg%\n")
*.* action(type="omfile" file="$work/rsyslog.out" template="text")
CONF
rsyslogd -n -f "$work/rsyslog.conf" -i "$work/rsyslog.pid" >"$work/rsyslog.log" 2>&1 &
pids+=($!)
sleep 1

kept_before=0 dropped_before=0
for n in "${sizes[@]}"; do
  python3 - "$n" >"$work/lines" <<'PY'
import sys
for i in range(int(sys.argv[1])):
    print(f'10.{i>>16&255}.{i>>8&255}.{i&255} shop.example [05/Nov/2019:11:40:08 +0100] '
          f'"GET /catalog/item?id={i} HTTP/1.1" 200 512 "Example ISP" 64500 "https://shop.example/" '
          f'"Mozilla/5.0 (X11; Linux x86_64)" XMLHttpRequest "gzip, br" "de-DE" "text/html" "sid={i}"')
PY
  : >"$work/rsyslog.out"
  logger --rfc5424 -d -n 127.0.0.1 -P "$kport" -t nginx -f "$work/lines"
  kept=$(settle "metric kiv_records_published_total")
  dropped=$(metric kiv_datagrams_dropped_total)
  logger --rfc5424 -d -n 127.0.0.1 -P "$rport" -t nginx -f "$work/lines"
  rkept=$(settle "wc -l <$work/rsyslog.out")
  echo "burst of $n: kiv kept $((kept - kept_before)), counted $((dropped - dropped_before))" \
    "dropped; rsyslog imudp kept $rkept"
  kept_before=$kept dropped_before=$dropped
done
grep -c "datagrams dropped on" "$work/kiv.log" | sed 's/^/kiv drop entries: /' || true
