// The metrics registry: the page's text format, label escaping, per-file counters that keep
// their identity, and gauges read at render time.

#include "base/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kiv::base {
namespace {

// Fills the registry with distinct values, renders one page and looks for pieces of it. Each piece
// must appear unbroken, which fixes the order of lines within it but not the order of the pieces.
TEST(MetricsTest, PageInPrometheusTextFormat) {
  Metrics m;
  // This name becomes the source label of both the build line and the reject count.
  m.SetSource("nginx-log");
  m.Published.Add(3);
  m.SourceErrors.Add(2);
  m.Rejected.Add();
  m.PublishErrors.Add();
  m.PacketsDropped.Add(7);
  m.LostBufferFull.Add(4);
  m.LostPublishError.Add();
  m.DatagramsDropped.Add(11);
  m.LinesRead("/var/log/a.log").Add(5);
  m.LinesRead("/var/log/odd \"name\"\\\n.log").Add();
  m.LinesRead("/var/log/a.log").Add(1);  // the same counter again
  double depth = 4;
  // The callback captures depth by reference and runs in Render, so the page shows 9, not the 4 of
  // this moment. depth must therefore still exist at each Render.
  m.SetGauge("kiv_queue_records", "Records waiting to be published.", [&] { return depth; });
  depth = 9;
  const std::string page = m.Render("1.2.3");
  // The "unavailable" reason was never counted and is still expected, with 0.
  for (const char* want : {
           "# HELP kiv_records_published_total Records handed to the NATS client.\n"
           "# TYPE kiv_records_published_total counter\n"
           "kiv_records_published_total 3\n",
           "kiv_build_info{version=\"1.2.3\",source=\"nginx-log\"} 1\n",
           "kiv_errors_total{source=\"nginx-log\",kind=\"reject\"} 1\n",
           "kiv_errors_total{source=\"nats\",kind=\"publish\"} 1\n",
           "kiv_packets_dropped_total{by=\"kernel\"} 7\n",
           "# TYPE kiv_records_lost_total counter\n"
           "kiv_records_lost_total{reason=\"unavailable\"} 0\n"
           "kiv_records_lost_total{reason=\"buffer_full\"} 4\n"
           "kiv_records_lost_total{reason=\"publish_error\"} 1\n",
           "# TYPE kiv_datagrams_dropped_total counter\nkiv_datagrams_dropped_total 11\n",
           "kiv_lines_read_total{file=\"/var/log/a.log\"} 6\n",
           "kiv_lines_read_total{file=\"/var/log/odd \\\"name\\\"\\\\\\n.log\"} 1\n",
           "# TYPE kiv_queue_records gauge\nkiv_queue_records 9\n",
       }) {
    EXPECT_NE(page.find(want), std::string::npos) << want << "\n---\n" << page;
  }
}

TEST(MetricsTest, CountersAddUpAcrossThreads) {
  Metrics m;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m] {
      // All four threads may ask for this path at the same moment and must get the same counter;
      // the reference is then used without another lookup.
      Counter& lines = m.LinesRead("/shared.log");
      for (int i = 0; i < 10000; ++i) {
        m.Published.Add();
        lines.Add();
      }
    });
  }
  // Destroying a jthread joins it, so all additions are done before the totals are read: 4 threads
  // of 10000 each.
  threads.clear();
  EXPECT_EQ(m.Published.Value(), 40000u);
  EXPECT_EQ(m.LinesRead("/shared.log").Value(), 40000u);
}

}  // namespace
}  // namespace kiv::base
