/*
 * Turns a window summary into a fixed screen of text: rates, the subject line, and two rows of
 * tables with the most frequent values. RenderTop writes the two top lines and hands each set of
 * columns to appendTables, which builds a row by joining one cell per column. Cells are padded to
 * their column's width, so tables side by side stay aligned.
 */
#include "top_view.h"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

namespace kiv::sub {
namespace {

// The width covers the whole table, numbers included, so it must exceed kNumbersWidth: the 20 of
// "methods" leaves 7 for the name.
struct Column {
  const char* title;
  TrafficWindow::Field field;
  int width;
};

// Two rows of tables that together fill 80 columns, one blank between neighbours.
constexpr Column kUpper[] = {{"hosts", TrafficWindow::kHost, 29},
                             {"client addresses", TrafficWindow::kSource, 29},
                             {"methods", TrafficWindow::kMethod, 20}};
constexpr Column kLower[] = {{"URL paths", TrafficWindow::kPath, 40},
                             {"user agents", TrafficWindow::kUserAgent, 39}};

// Count and share take the last 13 columns of a table: " 123456  100%".
constexpr int kNumbersWidth = 13;

std::string printable(std::string_view value, std::size_t width) {
  if (value.empty()) value = "-";
  std::string out;
  for (const char c : value.substr(0, width)) {
    out += c >= 0x20 && c < 0x7f ? c : '?';
  }
  return out;
}

// Counts that do not fit six columns are shown in thousands or millions.
std::string shortCount(std::uint64_t n) {
  if (n < 1'000'000) return fmt::format("{}", n);
  // Division truncates: 1234567 gives "1234k", and 99999999 gives "99999k", still six columns.
  if (n < 100'000'000) return fmt::format("{}k", n / 1000);
  return fmt::format("{}M", n / 1'000'000);
}

std::string cell(const Column& column, std::size_t row, const TrafficWindow::Summary& s) {
  const std::size_t nameWidth = static_cast<std::size_t>(column.width - kNumbersWidth);
  if (row == 0) {
    return fmt::format("{:<{}} {:>6} {:>5}", column.title, nameWidth, "count", "share");
  }
  const auto& top = s.top[column.field];
  // A blank cell of full width keeps the next table in place when this one has fewer values.
  if (row - 1 >= top.size()) return std::string(static_cast<std::size_t>(column.width), ' ');
  const TrafficWindow::Entry& e = top[row - 1];
  const double share =
      s.lastMinute == 0 ? 0
                        : 100.0 * static_cast<double>(e.count) / static_cast<double>(s.lastMinute);
  return fmt::format("{:<{}} {:>6} {:>4}%", printable(e.value, nameWidth), nameWidth,
                     shortCount(e.count), static_cast<int>(std::lround(share)));
}

template <std::size_t N>
void appendTables(const Column (&columns)[N], const TrafficWindow::Summary& s,
                  std::vector<TopLine>& lines) {
  // Row 0 is the title, so each call adds kTopRows + 1 lines however few values there are; two
  // calls and the two top lines make 24.
  for (std::size_t row = 0; row <= kTopRows; ++row) {
    std::string text;
    for (std::size_t c = 0; c < N; ++c) {
      if (c > 0) text += ' ';
      text += cell(columns[c], row, s);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    lines.push_back({std::move(text), row == 0});
  }
}

}  // namespace

std::vector<TopLine> RenderTop(const TrafficWindow::Summary& s, const TopContext& context) {
  std::vector<TopLine> lines;
  std::string rates =
      fmt::format("records/s  now {}  1-min avg {:.1f}  peak {}  last minute {}  seen {}", s.now,
                  s.average, s.peak, s.lastMinute, s.seen);
  if (context.undecodable > 0) rates += fmt::format("  undecodable {}", context.undecodable);
  lines.push_back({rates.substr(0, kTopWidth), true});
  std::string where = fmt::format("\"{}\" at {}, {}", context.subject, context.url, context.clock);
  if (context.interactive) where += ", q quits";
  // A long subject or URL pushes out the quit hint first, then the clock.
  lines.push_back({printable(where, kTopWidth), false});
  appendTables(kUpper, s, lines);
  appendTables(kLower, s, lines);
  return lines;
}

}  // namespace kiv::sub
