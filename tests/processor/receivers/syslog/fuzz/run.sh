#!/usr/bin/env bash
# Fuzzes the syslog framing and header parsers with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer for a bounded time, starting from a seed corpus of RFC 5424, RFC 3164,
# octet-counted and broken messages. Exits non-zero on any crash, sanitizer report or broken
# invariant, leaving the input that caused it in the work folder.
#
#   tests/processor/receivers/syslog/fuzz/run.sh [seconds]      default 60; KIV_FUZZ_DIR keeps the corpus between runs
#
# Needs a clang with libFuzzer whose C++23 mode offers std::expected with the system's
# libstdc++ (clang 19 on Debian 12: packages clang-19 and libclang-rt-19-dev). Without one the
# run is skipped.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../../.." && pwd)
seconds=${1:-60}

work=${KIV_FUZZ_DIR:-}
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/kiv-syslog-fuzz.XXXXXX)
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
  echo "syslog fuzzing skipped: no clang with libFuzzer and std::expected (install clang-19 libclang-rt-19-dev)" >&2
  exit 0
fi

"$cxx" -std=c++2b -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" \
  "$here/syslog_fuzz.cpp" \
  "$root/src/processor/receivers/syslog/syslog_framing.cpp" \
  "$root/src/processor/receivers/syslog/syslog_header.cpp" \
  -o "$work/syslog_fuzz"

python3 - "$work/seeds" <<'PY'
import os, sys
out = sys.argv[1]
m5424 = b'<190>1 2019-11-05T11:40:08.123456+01:00 web01 nginx 42 ID [a@1 x="q\\"]"] text'
seeds = {
    "rfc5424": m5424,
    "nil": b"<14>1 - - - - - - \xef\xbb\xbfbom text\n",
    "rfc3164": b"<190>Nov  5 11:40:08 web01 nginx[12]: text\r\n\0\0",
    "rfc3339_3164": b"<13>2026-12-15T21:30:08.5Z host tag: text",
    "counted": str(len(m5424)).encode() + b" " + m5424 + b"3 abc\nline\n",
    "huge_count": b"99999999 x",
    "broken_sd": b'<14>1 - h a p m [id x="1 msg',
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
PY

"$work/syslog_fuzz" -max_total_time="$seconds" -max_len=70000 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$work/seeds" 2>"$work/fuzz.log" || {
  tail -n 60 "$work/fuzz.log" >&2
  echo "syslog fuzzing failed; inputs in $work/artifacts" >&2
  trap - EXIT
  exit 1
}
grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^#[0-9]+.*DONE' "$work/fuzz.log" >&2 || true
echo "syslog fuzzing: no crash in ${seconds}s" >&2
