# Sourced by the end-to-end bench scripts: a scratch folder, the processes to end with it, free
# loopback ports, and a local nats-server with a kiv configuration that publishes to it.
#   after sourcing: $work (removed at exit), pids+=(PID) to have a process ended at exit,
#   free_port, wait_port PORT, start_nats (sets $nats, writes $work/dro-kiv.yaml, subject bench)
work=$(mktemp -d /tmp/kiv-bench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { until (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; do sleep 0.05; done; }
start_nats() {
  nats=$(free_port)
  nats-server -a 127.0.0.1 -p "$nats" >/dev/null 2>&1 &
  pids+=($!)
  wait_port "$nats"
  printf 'nats-url: nats://127.0.0.1:%s\nnats-ca: ""\nnats-queue: bench\nquiet: true\n' "$nats" \
    >"$work/dro-kiv.yaml"
}
