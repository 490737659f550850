// Lines per second of the log-format scanner and of RE2 matching the same pattern, on the same
// generated nginx "combined" lines; the ratio scanner/RE2 is printed at the end.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "processor/formats/log_format_matcher.h"

namespace {

using kiv::processor::LogFormatEntry;
using kiv::processor::LogFormatMatcher;

// The two literals join into one format; the space that ends the first separates $body_bytes_sent
// from the quoted referer.
constexpr const char* kCombined =
    R"x($remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent )x"
    R"x("$http_referer" "$http_user_agent")x";

const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = [] {
    const char* agents[] = {
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/120.0.0.0 Safari/537.36",
        "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, "
        "like Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
        "curl/8.4.0", "Googlebot/2.1 (+http://www.google.com/bot.html)"};
    const char* paths[] = {"/", "/index.html", "/shop/cart?item=12345&qty=2",
                           "/static/js/app.4f3c2a.js", "/api/v1/products/987/reviews?page=3"};
    // Fixed seed, so one build makes the same lines in each run. The moduli below must match the
    // arrays: 5 paths, 4 agents.
    std::mt19937 rng(7);
    std::vector<std::string> out;
    for (int i = 0; i < 4096; ++i) {
      out.push_back(fmt::format(
          R"x({}.{}.{}.{} - - [05/Nov/2019:11:{:02}:{:02} +0100] "GET {} HTTP/1.1" {} {} )x"
          R"x("https://www.example.com/" "{}")x",
          rng() % 223 + 1, rng() % 256, rng() % 256, rng() % 254 + 1, rng() % 60, rng() % 60,
          paths[rng() % 5], rng() % 2 ? 200 : 304, rng() % 90000, agents[rng() % 4]));
    }
    return out;
  }();
  return all;
}

// Times one engine over the shared lines. Both benchmarks go through here, so they differ only in
// the engine given to Build. Matcher and lines are ready before the loop starts, which keeps their
// making out of the time.
void matchLines(benchmark::State& state, LogFormatMatcher::Engine engine) {
  auto matcher = LogFormatMatcher::Build(kCombined, engine);
  if (!matcher) {
    state.SkipWithError(matcher.error().text.c_str());
    return;
  }
  const auto& all = lines();
  LogFormatEntry entry;
  std::size_t i = 0;
  for (auto _ : state) {
    auto status = matcher->Match(all[i], entry);
    benchmark::DoNotOptimize(status);
    // Wraps round by comparing instead of dividing: iteration 4096 reads all[0] again.
    if (++i == all.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Scanner(benchmark::State& state) { matchLines(state, LogFormatMatcher::Engine::kFastest); }
void BM_RE2(benchmark::State& state) { matchLines(state, LogFormatMatcher::Engine::kRegex); }
// main looks the rates up by these registered names; renaming a function here without changing
// main makes the ratio line disappear.
BENCHMARK(BM_Scanner);
BENCHMARK(BM_RE2);

// Keeps the lines per second of every benchmark so that the ratio can be printed.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  // Prints the usual table through the base class, then keeps each run's rate under its name; a
  // repeated name overwrites the earlier rate.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Both must be present: a filter on the command line can leave one out, and operator[] would
  // then add a 0 to the division. Rates of 3,000,000 and 1,000,000 lines/s print 3.00x.
  if (reporter.rates.count("BM_Scanner") && reporter.rates.count("BM_RE2")) {
    std::printf("scanner %.0f lines/s, RE2 %.0f lines/s, ratio %.2fx\n",
                reporter.rates["BM_Scanner"], reporter.rates["BM_RE2"],
                reporter.rates["BM_Scanner"] / reporter.rates["BM_RE2"]);
  }
  benchmark::Shutdown();
  return 0;
}
