// Follower throughput: a writer appends 1,000,000 numbered lines to a followed file as fast as
// it can (1000 lines per write); measured is how fast they all arrive in a LineQueue of TailFiles,
// read by one consumer as a tailing source would, and whether any line was lost, duplicated or
// reordered. Both change-detection kinds: notifications (0) and polling every 250 ms (1).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "config/config.h"
#include "processor/channels.h"
#include "processor/follow/tail_files.h"

namespace {

using namespace std::chrono_literals;
using kiv::processor::Channels;
using kiv::processor::LineQueue;
using kiv::processor::NextLineOfBlock;
using kiv::processor::TailFiles;

// A single write may take only part of the text, so the loop continues from the first unwritten
// byte. An error or a zero-byte write aborts the whole run, so no measurement rests on a
// half-written line.
void appendAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

void BM_Follow(benchmark::State& state) {
  const bool poll = state.range(0) != 0;
  constexpr long kLines = 1'000'000;
  constexpr long kPerWrite = 1000;
  long lost = 0, duplicated = 0, missing = 0;
  for (auto _ : state) {
    // A writable array, because mkdtemp replaces the X's in place.
    char dirName[] = "/tmp/kiv-tail-bench.XXXXXX";
    if (!::mkdtemp(dirName)) std::abort();
    const std::string path = std::string(dirName) + "/access.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

    kiv::config::Config config;
    config.TailPoll = poll;
    Channels channels;
    std::jthread infos([&](std::stop_token st) {
      while (channels.InfoChan.Receive(st)) {
      }
    });
    LineQueue queue(1);
    TailFiles tail;
    tail.Start({path}, config, channels, queue);
    auto& lines = queue.Blocks();
    // The follower reads from where the file ended when it started: probe until it delivers.
    for (;;) {
      // Several probes may be written before the first one is delivered, so leftover ones can
      // still reach the consumer below, which skips lines without the "line " prefix.
      appendAll(fd, "probe\n");
      std::optional<kiv::processor::LineBlock> got;
      if (lines.ReceiveUntil(std::chrono::steady_clock::now() + 500ms, got) ==
          kiv::base::RecvStatus::kValue) {
        break;
      }
    }

    std::atomic<long> received{0};
    // Alone in changing lost and duplicated while it runs; they are plain longs, and are read only
    // after the join.
    std::jthread consumer([&](std::stop_token st) {
      long next = 0;
      while (next < kLines && !st.stop_requested()) {
        const auto block = lines.Receive(st);
        if (!block) break;
        std::size_t at = 0;
        std::string_view line;
        while (NextLineOfBlock(block->lines, at, line)) {
          if (!line.starts_with("line ")) continue;
          // The space written after the number stops strtol, so the view needs no terminating
          // zero.
          const long seq = std::strtol(line.data() + 5, nullptr, 10);
          if (seq == next) {
            ++next;
          } else if (seq > next) {
            // With 5 expected and 8 arriving, 5, 6 and 7 count as lost and 9 is expected next.
            // Should 6 still arrive later, it counts as duplicated, so a reordering shows up in
            // both counters.
            lost += seq - next;
            next = seq + 1;
          } else {
            ++duplicated;
          }
        }
        // Relaxed order is enough, since the join comes before the final load.
        received.store(next, std::memory_order_relaxed);
      }
    });

    const auto start = std::chrono::steady_clock::now();
    std::string block;
    for (long i = 0; i < kLines; i += kPerWrite) {
      block.clear();
      for (long k = i; k < i + kPerWrite; ++k) {
        block += "line " + std::to_string(k) + " GET /catalog/item?id=" + std::to_string(k) +
                 " HTTP/1.1 200 5120\n";
      }
      appendAll(fd, block);
    }
    const auto written = std::chrono::steady_clock::now();
    consumer.join();
    const auto end = std::chrono::steady_clock::now();
    if (received.load() < kLines) missing += kLines - received.load();

    // Covers the first append up to the consumer's end; setup, probing and cleanup stay out of the
    // reported time.
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    // Overwritten in every iteration, so the last one's rate is reported, whereas lost, duplicated
    // and missing add up over all iterations. The rate includes building the text, not just
    // writing it.
    state.counters["writer_lines_per_s"] =
        kLines / std::chrono::duration<double>(written - start).count();
    tail.Stop();
    channels.InfoChan.Close();
    ::close(fd);
    std::filesystem::remove_all(dirName);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["duplicated"] = static_cast<double>(duplicated);
  state.counters["missing_at_end"] = static_cast<double>(missing);
}
BENCHMARK(BM_Follow)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
