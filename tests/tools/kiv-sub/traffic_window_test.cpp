/*
 * Checks how TrafficWindow counts records by second and how RenderTop turns its summary into lines
 * of text. Each test adds records under seconds it picks itself, so no clock is read, then calls
 * Summarize with an equal or later second and compares exact results.
 */
#include "traffic_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "top_view.h"

namespace kiv::sub {
namespace {

using Entry = TrafficWindow::Entry;

data::Request record(std::string host, std::string url, std::string source,
                     std::string method = "GET") {
  data::Request r;
  r.Host = std::move(host);
  r.Url = std::move(url);
  r.Source = std::move(source);
  r.Method = std::move(method);
  r.UserAgent = "curl/8";
  return r;
}

TEST(TrafficWindow, CountsTheLastMinuteBySecond) {
  const std::int64_t t0 = 1000;
  TrafficWindow w(t0);
  for (int i = 0; i < 3; ++i) w.Add(record("a.example", "/x?i=1", "192.0.2.1"), t0);
  w.Add(record("b.example", "/y", "192.0.2.2", "POST"), t0 + 1);
  for (int i = 0; i < 5; ++i) w.Add(record("b.example", "/x", "192.0.2.2"), t0 + 30);

  // The current rate is that of the last finished second, t0 + 30 with its five records, not of
  // the second still running. The average divides by the seconds covered so far, both ends
  // included: t0 to t0 + 31 makes 32.
  auto s = w.Summarize(t0 + 31);
  EXPECT_EQ(s.now, 5u);
  EXPECT_EQ(s.peak, 5u);
  EXPECT_EQ(s.lastMinute, 9u);
  EXPECT_EQ(s.seen, 9u);
  EXPECT_DOUBLE_EQ(s.average, 9.0 / 32);
  // Paths are counted without their query, so three "/x?i=1" and five "/x" add up to eight.
  EXPECT_EQ(s.top[TrafficWindow::kPath], (std::vector<Entry>{{"/x", 8}, {"/y", 1}}));
  EXPECT_EQ(s.top[TrafficWindow::kHost], (std::vector<Entry>{{"b.example", 6}, {"a.example", 3}}));
  EXPECT_EQ(s.top[TrafficWindow::kMethod], (std::vector<Entry>{{"GET", 8}, {"POST", 1}}));

  // A minute after the first second, its records have left the window; the peak stays.
  s = w.Summarize(t0 + 60);
  EXPECT_EQ(s.now, 0u);
  EXPECT_EQ(s.lastMinute, 6u);
  EXPECT_DOUBLE_EQ(s.average, 6.0 / 60);
  EXPECT_EQ(s.top[TrafficWindow::kHost], (std::vector<Entry>{{"b.example", 6}}));
  EXPECT_EQ(s.peak, 5u);

  s = w.Summarize(t0 + 200);
  EXPECT_EQ(s.lastMinute, 0u);
  EXPECT_TRUE(s.top[TrafficWindow::kSource].empty());
  EXPECT_EQ(s.seen, 9u);
}

TEST(TrafficWindow, KeepsTheTopNMostFirstTiesByValue) {
  TrafficWindow w(0);
  for (int i = 0; i < 15; ++i) {
    // Path i gets i % 3 + 1 records, so /p2, /p5, /p8, /p11 and /p14 tie at three. Ties sort as
    // text, which puts "/p11" before "/p2" and leaves "/p8" out of the top four.
    for (int n = 0; n <= i % 3; ++n) w.Add(record("h", "/p" + std::to_string(i), "s"), 1);
  }
  const auto s = w.Summarize(1, 4);
  EXPECT_EQ(s.top[TrafficWindow::kPath],
            (std::vector<Entry>{{"/p11", 3}, {"/p14", 3}, {"/p2", 3}, {"/p5", 3}}));
}

TEST(RenderTop, FitsEightyByTwentyFour) {
  TrafficWindow w(0);
  data::Request long_ = record(std::string(200, 'h'), "/" + std::string(300, 'p'), "2001:db8::1");
  long_.UserAgent = "Mozilla/5.0 \x01\xff" + std::string(200, 'u');
  for (int i = 0; i < 30; ++i) {
    w.Add(i % 2 ? long_ : record("h" + std::to_string(i), "/", "192.0.2.1", ""), 1);
  }
  const auto lines = RenderTop(w.Summarize(2), {"requests", "nats://127.0.0.1:4222", "12:00:00"});
  EXPECT_LE(lines.size(), 24u);
  for (const TopLine& line : lines) {
    EXPECT_LE(line.text.size(), 80u) << line.text;
    for (const char c : line.text) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << line.text;
  }
  // All 30 records fall in second 1, and the window covers seconds 0 to 2, hence 30 / 3 = 10.0.
  EXPECT_EQ(lines[0].text, "records/s  now 30  1-min avg 10.0  peak 30  last minute 30  seen 30");
  // An empty method shows as "-".
  EXPECT_NE(lines[3].text.find("-           15   50%"), std::string::npos) << lines[3].text;
}

}  // namespace
}  // namespace kiv::sub
