#!/usr/bin/env bash
# Fuzzes the AJP13 parser (and the capture's AJP13 extraction step) with libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer for a bounded time, starting from a seed
# corpus of well-formed, cut and foreign packets. Exits non-zero on any crash, sanitizer report
# or broken invariant, leaving the input that caused it in the work folder.
#
#   tests/ajp13/fuzz/run.sh [seconds]      default 60; KIV_FUZZ_DIR keeps the corpus between runs
#
# Needs a clang with libFuzzer whose C++23 mode offers std::expected with the system's
# libstdc++ (clang 19 on Debian 12: packages clang-19 and libclang-rt-19-dev). Without one the
# run is skipped.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
seconds=${1:-60}

work=${KIV_FUZZ_DIR:-}
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/kiv-ajp13-fuzz.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/corpus" "$work/seeds" "$work/artifacts"

cxx=""
for candidate in clang++-19 clang++-20 clang++-18 clang++; do
  command -v "$candidate" >/dev/null || continue
  printf '#include <expected>\nstd::expected<int, int> e{1};\nextern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$work/probe.cpp"
  if "$candidate" -std=c++2b -fsanitize=fuzzer "$work/probe.cpp" -o "$work/probe" 2>/dev/null; then
    cxx=$candidate
    break
  fi
done
if [ -z "$cxx" ]; then
  echo "ajp13 fuzzing skipped: no clang with libFuzzer and std::expected (install clang-19 libclang-rt-19-dev)" >&2
  exit 0
fi

"$cxx" -std=c++2b -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" \
  "$here/parse_fuzz.cpp" \
  "$root"/src/ajp13/*.cpp \
  "$root/src/ip/address.cpp" \
  "$root/src/processor/capture/process_ajp13.cpp" \
  -lfmt -o "$work/parse_fuzz"

# Seeds: forward requests with coded, named and unknown headers, null texts, attributes, two
# packets in one segment, a body chunk, a container reply, and cut-off packets.
python3 - "$work/seeds" <<'PY'
import os, struct, sys

out = sys.argv[1]

def s(text):
    b = text.encode()
    return struct.pack(">H", len(b)) + b + b"\0"

NULL = b"\xff\xff"

def packet(data):
    return b"\x12\x34" + struct.pack(">H", len(data)) + data

def forward(method, texts, port, ssl, headers, tail=b""):
    data = bytes([2, method]) + b"".join(NULL if t is None else s(t) for t in texts)
    data += struct.pack(">HBH", port, ssl, len(headers))
    for name, value in headers:
        data += (struct.pack(">H", name) if isinstance(name, int) else s(name)) + s(value)
    return data + tail

full = forward(2, ["HTTP/1.1", "/index.jsp", "203.0.113.5", "client.example", "www.example.com"],
               80, 0, [(0xA00E, "Mozilla/5.0"), (0xA00B, "www.example.com"), (0xA009, "a=1"),
                       ("X-Forwarded-For", "203.0.113.9, 10.0.0.1"), ("X-Forwarded-Host", "shop"),
                       (0xA00F, "skipped"), ("Cookie", "b=2")],
               b"\x05" + s("q=1") + b"\xff")
seeds = {
    "full": packet(full),
    "nulls": packet(forward(4, [None, None, None, None, None], 443, 1, [])),
    "ipv6": packet(forward(3, ["HTTP/1.0", "/", "2001:db8::5", "", "srv"], 8009, 1,
                           [(0xA001, "*/*"), ("X-Real-IP", "192.0.2.1")])),
    "two_packets": packet(full) + packet(forward(2, ["HTTP/1.1", "/b", "::1", "", ""], 80, 0, [])),
    "body_chunk": packet(struct.pack(">H", 60) + b"b" * 60),
    "container_reply": b"AB\x00\x02\x04\x00",
    "cut": packet(full)[:40],
    "short_declared": b"\x12\x34\x00\xc8" + b"\x02" * 100,
    "no_data": packet(b""),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
PY

"$work/parse_fuzz" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$work/seeds" 2>"$work/fuzz.log" || {
  tail -n 60 "$work/fuzz.log" >&2
  echo "ajp13 fuzzing failed; inputs in $work/artifacts" >&2
  trap - EXIT
  exit 1
}
grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^#[0-9]+.*DONE' "$work/fuzz.log" >&2 || true
echo "ajp13 fuzzing: no crash in ${seconds}s" >&2
