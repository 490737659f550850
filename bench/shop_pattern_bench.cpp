// The baseline of bench/log_replays.sh for the shop's log: reads lines from standard input and
// only matches each against the shop's line pattern with RE2, extracting its 22 groups, as a
// program that does nothing else would. Prints "matched M of N lines in S s".
//   zcat shop.log.gz | shop_pattern_bench

#include <re2/re2.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "processor/formats/velmora24_log_item.h"

int main() {
  std::ios::sync_with_stdio(false);
  // RE2's default UTF-8 mode: on the benchmark's ASCII lines it matches as the Latin-1 mode
  // that kiv's matcher follows, and it is the faster of the two.
  const re2::RE2 re(kiv::processor::Velmora24LineParser::kPattern);
  std::array<re2::StringPiece, 23> groups;
  const auto start = std::chrono::steady_clock::now();
  long lines = 0, matched = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    ++lines;
    if (re.Match(line, 0, line.size(), re2::RE2::ANCHOR_START, groups.data(),
                 static_cast<int>(groups.size()))) {
      ++matched;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("matched %ld of %ld lines in %.2f s\n", matched, lines, took.count());
  return matched == lines ? 0 : 1;
}
