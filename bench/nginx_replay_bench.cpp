// End-to-end throughput of the nginx replay: a log of 1,000,000 "combined" lines that all
// carry the same time (so nothing waits for pacing) is replayed by build/kiv into a local
// nats-server. Reported, from the same run:
//   RE2 alone      lines/s of RE2 matching the format's pattern over the same lines (baseline)
//   source alone   lines/s of NginxLogReplay in-process, records taken by a draining thread
//   end to end     lines/s of the whole kiv process, from its start until a subscriber
//                  (nats_tools_bench count) has every record, and its peak resident set size
//   raw client     records/s of the NATS C client alone publishing the same records (made
//                  by NginxLogReplay in this process and encoded up front) to the same server
//                  with the same subscriber, from the first publish until the subscriber has
//                  them all
// and the ratios end-to-end / RE2 alone and end-to-end / raw client (target: a median >= 1.0).
// kiv and the raw client are run in RUNS alternated rounds; the best runs and the medians are
// printed, and their CPU time is compared as well: on a machine busy with other work it is the
// steadier figure.
//
// Usage: nginx_replay_bench [--lines=N] [--runs=RUNS] [--kiv=PATH] [--nats-server=PATH]

#include <fcntl.h>
#include <fmt/format.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/line_reader.h"
#include "config/config.h"
#include "processor/channels.h"
#include "processor/formats/log_format_matcher.h"
#include "processor/replay/nginx_log_replay.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kiv::processor::LogFormatMatcher;

constexpr const char* kFormat =
    R"x($remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent )x"
    R"x("$http_referer" "$http_user_agent")x";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// VmHWM of a running process, in KiB; 0 once it is gone.
long peakRssKiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void writeLog(const std::string& path, int lines) {
  const char* agents[] = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
      "Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
      "curl/8.4.0"};
  const char* paths[] = {"/", "/index.html", "/shop/cart?item=12345&qty=2",
                         "/static/js/app.4f3c2a.js", "/api/v1/products/987/reviews?page=3"};
  std::mt19937 rng(7);
  std::string out;
  std::ofstream file(path, std::ios::binary);
  for (int i = 0; i < lines; ++i) {
    out += fmt::format(R"x({}.{}.{}.{} - - [05/Nov/2019:11:40:08 +0100] "GET {} HTTP/1.1" {} {} )x"
                       R"x("https://www.example.com/" "{}")x"
                       "\n",
                       rng() % 223 + 1, rng() % 256, rng() % 256, rng() % 254 + 1, paths[rng() % 5],
                       rng() % 2 ? 200 : 304, rng() % 90000, agents[rng() % 3]);
    if (out.size() > (1 << 20)) {
      file << out;
      out.clear();
    }
  }
  file << out;
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  const int fd = ::open(path.c_str(), O_RDONLY);
  kiv::base::LineReader reader(fd, {.maxLine = 65535, .dropCR = true, .lastLineAtEnd = true});
  std::string_view line;
  while (reader.Next(line) == kiv::base::LineReader::Result::kLine) lines.emplace_back(line);
  ::close(fd);
  return lines;
}

double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Lines per second, and CPU time per line.
std::pair<double, double> re2Alone(const std::vector<std::string>& lines) {
  auto matcher = LogFormatMatcher::Build(kFormat, LogFormatMatcher::Engine::kRegex);
  kiv::processor::LogFormatEntry entry;
  std::size_t matched = 0;
  const auto start = Clock::now();
  const double cpu0 = threadCpuSeconds();
  for (const auto& l : lines) matched += matcher->Match(l, entry).has_value();
  const double cpu = threadCpuSeconds() - cpu0;
  const double s = seconds(Clock::now() - start);
  if (matched != lines.size()) std::fprintf(stderr, "RE2 matched only %zu lines\n", matched);
  const auto n = static_cast<double>(lines.size());
  return {n / s, cpu / n};
}

// Lines per second, and the CPU time per line of the replay's own thread.
std::pair<double, double> sourceAlone(const std::string& path, std::size_t lines) {
  kiv::processor::Channels channels;
  std::size_t records = 0;
  std::jthread drain([&] {
    while (auto batch = channels.ReqChan.Receive()) records += batch->Count();
  });
  std::jthread errors([&] {
    while (channels.ErrorChan.Receive()) {
    }
  });
  std::jthread infos([&] {
    while (channels.InfoChan.Receive()) {
    }
  });
  kiv::processor::NginxLogReplay replay(path, kFormat);
  const auto start = Clock::now();
  const double cpu0 = threadCpuSeconds();
  auto status = replay.Process(kiv::config::Config{}, channels);
  const double cpu = threadCpuSeconds() - cpu0;
  channels.ReqChan.Close();
  drain.join();
  const double s = seconds(Clock::now() - start);
  channels.ErrorChan.Close();
  channels.InfoChan.Close();
  if (!status || records != lines) {
    std::fprintf(stderr, "source alone: %zu records of %zu lines\n", records, lines);
  }
  return {static_cast<double>(lines) / s, cpu / static_cast<double>(lines)};
}

// The records the replay makes of the log, encoded as the replay encodes them, back to back.
struct Encoded {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> ends;
};

Encoded encodeRecords(const std::string& path) {
  kiv::processor::Channels channels;
  Encoded out;
  std::jthread drain([&] {
    while (auto batch = channels.ReqChan.Receive()) {
      const kiv::data::EncodedRecords& records = batch->Records();
      for (std::size_t i = 0; i < records.Count(); ++i) {
        const auto message = records.Message(i);
        out.bytes.insert(out.bytes.end(), message.begin(), message.end());
        out.ends.push_back(out.bytes.size());
      }
    }
  });
  std::jthread others([&] {
    while (channels.ErrorChan.Receive()) {
    }
  });
  std::jthread infos([&] {
    while (channels.InfoChan.Receive()) {
    }
  });
  kiv::processor::NginxLogReplay replay(path, kFormat);
  (void)replay.Process(kiv::config::Config{}, channels);
  channels.ReqChan.Close();
  drain.join();
  channels.ErrorChan.Close();
  channels.InfoChan.Close();
  return out;
}

double processCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--" + name + "=")) return a.substr(name.size() + 3);
  }
  return fallback;
}

std::string findNatsServer() {
  for (const char* p :
       {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"}) {
    if (fs::exists(p)) return p;
  }
  return "nats-server";
}

// Starts a subscriber that waits for n messages and returns once it is ready.
pid_t startCounter(const std::string& tools, int port, int n, const fs::path& out) {
  const pid_t pid =
      spawn({tools, "count", fmt::format("nats://127.0.0.1:{}", port), "bench", std::to_string(n)},
            out.string());
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::ifstream in(out);
    std::string word;
    if ((in >> word) && word == "ready") return pid;
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "the subscriber did not start\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The raw client: publishes every encoded record, flushes. Seconds from the first publish until
// the subscriber has them all, and the CPU seconds of the publishing.
std::pair<double, double> rawClient(const Encoded& records, const std::string& tools, int port,
                                    const fs::path& dir) {
  natsConnection* conn = nullptr;
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, fmt::format("nats://127.0.0.1:{}", port).c_str());
  natsOptions_SetReconnectBufSize(opts, 8 * 1024 * 1024);
  if (natsConnection_Connect(&conn, opts) != NATS_OK) {
    std::fprintf(stderr, "raw client: cannot connect\n");
    std::exit(1);
  }
  natsOptions_Destroy(opts);
  const pid_t counter =
      startCounter(tools, port, static_cast<int>(records.ends.size()), dir / "count-raw.out");
  const auto start = Clock::now();
  const double cpu0 = processCpuSeconds();
  std::size_t begin = 0;
  for (const std::size_t end : records.ends) {
    natsConnection_Publish(conn, "bench", records.bytes.data() + begin,
                           static_cast<int>(end - begin));
    begin = end;
  }
  natsConnection_FlushTimeout(conn, 60000);
  const double cpu = processCpuSeconds() - cpu0;
  ::waitpid(counter, nullptr, 0);
  const double s = seconds(Clock::now() - start);
  natsConnection_Destroy(conn);
  return {s, cpu};
}

}  // namespace

int main(int argc, char** argv) {
  const int n = std::stoi(option(argc, argv, "lines", "1000000"));
  const int runs = std::stoi(option(argc, argv, "runs", "3"));
  const std::string tools =
      (fs::canonical("/proc/self/exe").parent_path() / "nats_tools_bench").string();
  // Absolute: kiv is started from the work folder, where a relative path would not lead.
  const std::string kiv = fs::absolute(
      option(argc, argv, "kiv",
             (fs::canonical("/proc/self/exe").parent_path().parent_path() / "kiv").string()));
  const std::string natsServer = option(argc, argv, "nats-server", findNatsServer());

  const fs::path dir = fs::temp_directory_path() / fmt::format("kiv-nginx-bench-{}", ::getpid());
  fs::create_directories(dir);
  const std::string log = (dir / "access.log").string();
  writeLog(log, n);
  std::printf("%d lines, %.1f MB\n", n, static_cast<double>(fs::file_size(log)) / 1e6);
  const int port = freePort();
  const pid_t nats = spawn({natsServer, "-a", "127.0.0.1", "-p", std::to_string(port)},
                           (dir / "nats.out").string());
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!accepts(port) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ofstream(dir / "dro-kiv.json") << fmt::format(
      R"({{"nats-url": "nats://127.0.0.1:{}", "nats-ca": "", "nats-queue": "bench"}})", port);
  fs::current_path(dir);
  // Rounds alternate kiv and the raw client, so that each round's ratio compares neighbours in
  // time; the best runs and the medians are printed.
  const Encoded records = encodeRecords(log);
  std::vector<double> e2es, raws;
  double kivCpu = 0, rawCpu = 0;
  long maxRss = 0;
  for (int run = 0; run < runs; ++run) {
    const pid_t counter = startCounter(tools, port, n, dir / "count-kiv.out");
    const auto start = Clock::now();
    const pid_t child =
        spawn({kiv, "--nginx-replay=" + log, std::string("--nginx-format=") + kFormat, "--quiet"},
              (dir / "kiv.out").string());
    int status = 0;
    rusage usage{};
    // kiv's own peak: its rusage would count what this process held when it started kiv.
    while (::wait4(child, &status, WNOHANG, &usage) == 0) {
      maxRss = std::max(maxRss, peakRssKiB(child));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("kiv failed (status %d); see %s\n", status, (dir / "kiv.out").c_str());
      // The subscriber would wait for records that never come, and the server would outlive
      // the benchmark.
      for (const pid_t p : {counter, nats}) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
      return 1;
    }
    ::waitpid(counter, nullptr, 0);
    e2es.push_back(static_cast<double>(n) / seconds(Clock::now() - start));
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    kivCpu = run == 0 ? cpu : std::min(kivCpu, cpu);

    const auto [s, rcpu] = rawClient(records, tools, port, dir);
    raws.push_back(static_cast<double>(records.ends.size()) / s);
    rawCpu = run == 0 ? rcpu : std::min(rawCpu, rcpu);
  }
  const double e2e = *std::max_element(e2es.begin(), e2es.end());
  const double raw = *std::max_element(raws.begin(), raws.end());
  std::vector<double> ratios;
  for (std::size_t i = 0; i < e2es.size(); ++i) ratios.push_back(e2es[i] / raws[i]);
  ::kill(nats, SIGTERM);
  ::waitpid(nats, nullptr, 0);

  // In this process only now, after the end-to-end rounds, so that the machine is as quiet.
  const auto [re2, re2Cpu] = re2Alone(readLines(log));
  std::printf("RE2 alone:    %10.0f lines/s, %.0f ns CPU per line\n", re2, re2Cpu * 1e9);
  const auto [source, cpuPerLine] = sourceAlone(log, static_cast<std::size_t>(n));
  std::printf(
      "source alone: %10.0f lines/s  (%.2fx RE2 alone), %.0f ns CPU per line in the replay "
      "thread\n",
      source, source / re2, cpuPerLine * 1e9);

  std::printf(
      "end to end:   %10.0f lines/s  (%.2fx RE2 alone), %.0f ns CPU per line over all of kiv's "
      "threads, peak RSS %ld KiB\n",
      e2e, e2e / re2, kivCpu / n * 1e9, maxRss);
  std::printf("raw client:   %10.0f records/s, %.0f ns CPU per record (publishing only)\n", raw,
              rawCpu / static_cast<double>(records.ends.size()) * 1e9);
  std::printf("best of %d runs each; end to end / raw client: %.2f; CPU raw / kiv: %.2f\n", runs,
              e2e / raw, rawCpu / kivCpu);
  std::string perRound;
  for (const double r : ratios) perRound += fmt::format(" {:.2f}", r);
  std::printf(
      "medians of %d rounds: end to end %.0f lines/s, raw client %.0f records/s; "
      "ratio per round%s, median %.2f (target >= 1.0)\n",
      runs, median(e2es), median(raws), perRound.c_str(), median(ratios));
  fs::remove_all(dir);
  return 0;
}
