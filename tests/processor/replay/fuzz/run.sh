#!/usr/bin/env bash
# Fuzzes the WebSphere Commerce line decoder and the shop line matcher (against RE2) with
# libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer for a bounded time, starting
# from seed lines of both layouts. Exits non-zero on any crash, sanitizer report or broken
# invariant, leaving the input that caused it in the work folder.
#
#   tests/processor/replay/fuzz/run.sh [seconds]   default 60; KIV_FUZZ_DIR keeps the corpus
#
# Needs a clang with libFuzzer whose C++23 mode offers std::expected with the system's
# libstdc++ (clang 19 on Debian 12: clang-19 and libclang-rt-19-dev); without one it is skipped.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
seconds=${1:-60}

work=${KIV_FUZZ_DIR:-}
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/kiv-replay-fuzz.XXXXXX)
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
  echo "replay fuzzing skipped: no clang with libFuzzer and std::expected (install clang-19 libclang-rt-19-dev)" >&2
  exit 0
fi

"$cxx" -std=c++2b -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" \
  "$here/replay_lines_fuzz.cpp" \
  "$root/src/processor/replay/websphere_commerce_log_item.cpp" \
  "$root/src/processor/replay/json_scanner.cpp" \
  "$root/src/processor/replay/velmora24_line_matcher.cpp" \
  "$root/src/processor/replay/velmora24_log_item.cpp" \
  "$root/src/base/access_log_time.cpp" \
  "$root/src/base/white_space.cpp" \
  "$root/src/base/format.cpp" \
  -lre2 -lfmt -o "$work/replay_lines_fuzz"

printf '%s' '{"time":"1572950408","SourceIP":"192.0.2.1","Path":"/a","Query":"?b=1","StatusCode":200,"x":{"y":[1,-2.5e3,true,null]}}' >"$work/seeds/wcs"
printf '%s' '{"TIME":"1","UserAgent":"caf\u00e9 \ud83d\ude00","Path":"/a\"\\"}' >"$work/seeds/wcs_escapes"
printf '%s' 'www.shop.example:443***192.0.2.1 - - [05/Nov/2019:14:05:09 +0100] "GET /a?b=1 HTTP/1.1" 200 512 "https://r.example/" "Mozilla/5.0 (X11)" "Traffic IN:310 OUT:2048" "ReqTime:0 sec" "Pid:4711" "Client: 192.0.2.1" tail' >"$work/seeds/shop"
printf '%s' 'a***b c - d [05/Nov/2019:24:05:09 +01:00] "G  /  H" 2 - "" "\"" "Traffic  IN:1 OUT:2" "ReqTime:10 sec" "Pid:1" "Client:"' >"$work/seeds/shop_odd"

"$work/replay_lines_fuzz" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$work/seeds" 2>"$work/fuzz.log" || {
  tail -n 60 "$work/fuzz.log" >&2
  echo "replay fuzzing failed; inputs in $work/artifacts" >&2
  trap - EXIT
  exit 1
}
grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^#[0-9]+.*DONE' "$work/fuzz.log" >&2 || true
echo "replay fuzzing: no crash in ${seconds}s" >&2
