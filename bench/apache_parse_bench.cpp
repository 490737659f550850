// Reading Apache combined-format lines: RE2 running the line pattern (the baseline) against
// kiv's matcher of the same pattern, the whole parse of a line, and the parse plus the record
// built from it. The lines come from the file named by APACHE_BENCH_LOG (as bench/apache_replay.sh
// passes it), or are made here: 100,000 combined lines that all carry the same time.

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "processor/formats/access_log_parser.h"
#include "processor/formats/apache_line_matcher.h"
#include "processor/formats/apache_log_request.h"

namespace {

using namespace kiv::processor;

std::vector<std::string> makeLines() {
  std::vector<std::string> lines;
  if (const char* path = std::getenv("APACHE_BENCH_LOG")) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    return lines;
  }
  for (int i = 0; i < 100000; ++i) {
    lines.push_back(
        "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
        std::to_string(i & 255) +
        " - - [05/Nov/2019:11:40:08 +0100] \"GET /catalog/item?id=" + std::to_string(i) +
        "&ref=bench HTTP/1.1\" 200 5120 \"https://shop.example/start\" "
        "\"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/118.0 Safari/537.36\"");
  }
  return lines;
}

const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = makeLines();
  return all;
}

template <typename Fn>
void eachLine(benchmark::State& state, Fn fn) {
  const auto& all = lines();
  std::size_t i = 0;
  for (auto _ : state) {
    fn(all[i]);
    if (++i == all.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RE2Pattern(benchmark::State& state) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 re(std::string(kApacheLinePattern), options);
  re2::StringPiece g[6];
  eachLine(state, [&](const std::string& line) {
    benchmark::DoNotOptimize(RE2::PartialMatch(line, re, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5]));
  });
}
BENCHMARK(BM_RE2Pattern);

void BM_MatchApacheLine(benchmark::State& state) {
  eachLine(state, [](const std::string& line) { benchmark::DoNotOptimize(MatchApacheLine(line)); });
}
BENCHMARK(BM_MatchApacheLine);

void BM_ParseLine(benchmark::State& state) {
  const AccessLogParser parser(AccessLogParser::Format::kApache);
  eachLine(state, [&](const std::string& line) { benchmark::DoNotOptimize(parser.Parse(line)); });
}
BENCHMARK(BM_ParseLine);

void BM_ParseAndBuildRequest(benchmark::State& state) {
  std::optional<AccessLogParser> parser;
  eachLine(state, [&](const std::string& line) {
    auto entry = ParseAccessLogLine(parser, line);
    const std::string host = entry->Host;
    kiv::data::Request r;
    FillApacheRequest(r, std::move(*entry), host, "", *entry->Time);
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_ParseAndBuildRequest);

}  // namespace

BENCHMARK_MAIN();
