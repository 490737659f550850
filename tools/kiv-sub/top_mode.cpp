#include "top_mode.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "data/request.h"
#include "top_screen.h"
#include "top_view.h"
#include "traffic_window.h"

namespace kiv::sub {
namespace {

using Clock = std::chrono::steady_clock;

// Short enough for q and the once-a-second refresh to be timely when nothing arrives.
constexpr std::int64_t kPollMillis = 100;
// How often the keyboard is looked at while messages keep coming: not once per message.
constexpr std::chrono::milliseconds kKeysInterval{100};

std::int64_t secondOf(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string clockText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

// Without the rows that tables leave empty, so that the one empty line ends a summary.
void writePlain(const std::vector<TopLine>& lines) {
  std::string text;
  for (const TopLine& line : lines) {
    if (!line.text.empty()) text += line.text + '\n';
  }
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int RunTop(const SubOptions& opts, NatsSubscription& subscription,
           const std::atomic<bool>& interrupted) {
  std::unique_ptr<TopScreen> screen = TopScreen::Open();
  TrafficWindow window(secondOf(Clock::now()));
  TopContext context{opts.natsQueue, opts.natsUrl, "", 0, screen != nullptr};
  const auto show = [&] {
    context.clock = clockText();
    const std::vector<TopLine> lines = RenderTop(window.Summarize(secondOf(Clock::now())), context);
    if (screen) {
      screen->Show(lines);
    } else {
      writePlain(lines);
    }
  };

  show();
  auto nextShow = Clock::now() + std::chrono::seconds(1);
  auto nextKeys = Clock::now();
  std::uint64_t received = 0;
  data::Request record;
  while (!interrupted.load() && (opts.count == 0 || received < opts.count)) {
    auto next = subscription.Receive(kPollMillis);
    if (!next) {
      screen.reset();
      std::fprintf(stderr, "kiv-sub: %s\n", next.error().Text().c_str());
      return 1;
    }
    const auto now = Clock::now();
    if (next->outcome == NatsSubscription::Outcome::kMessage) {
      ++received;
      record.Reset();
      if (record.Unmarshal(NatsSubscription::Payload(next->msg))) {
        window.Add(record, secondOf(now));
      } else {
        ++context.undecodable;
      }
    }
    if (screen && now >= nextKeys) {
      if (screen->QuitTyped()) break;
      nextKeys = now + kKeysInterval;
    }
    if (now >= nextShow) {
      show();
      nextShow += std::chrono::seconds(1);
      if (nextShow <= now) nextShow = now + std::chrono::seconds(1);
    }
  }
  // The last state stays readable on a pipe; a terminal gets its own screen back.
  if (!screen) show();
  return 0;
}

}  // namespace kiv::sub
