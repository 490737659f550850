#pragma once
// The text of kiv-sub --top: one screen of at most 24 lines of at most 80 columns, the same
// for the terminal view and the plain summary written when standard output is no terminal.
//
//   records/s  now 12  1-min avg 9.5  peak 40  last minute 570  seen 1204  undecodable 0
//   "requests" at nats://127.0.0.1:4222, 12:00:01, q quits
//   hosts             count share client addresses  count share methods  count share
//   ...10 rows                    ...                           ...
//   URL paths                    count share user agents                  count share
//   ...10 rows
//
// Values are shown as printable ASCII (other bytes as "?"), cut to their column; an empty
// value as "-".

#include <cstdint>
#include <string>
#include <vector>

#include "traffic_window.h"

namespace kiv::sub {

struct TopLine {
  std::string text;
  bool heading = false;  // a title line, shown emphasised on a terminal
};

struct TopContext {
  std::string subject;
  std::string url;
  std::string clock;  // local time of the summary, "12:00:01"
  std::uint64_t undecodable = 0;
  bool interactive = false;  // the terminal view, which says how to quit
};

inline constexpr int kTopWidth = 80;
inline constexpr int kTopRows = 10;

std::vector<TopLine> RenderTop(const TrafficWindow::Summary& summary, const TopContext& context);

}  // namespace kiv::sub
