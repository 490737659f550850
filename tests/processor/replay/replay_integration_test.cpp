// The WebSphere Commerce and shop log replays through the real program and a real
// nats-server: compressed logs, pacing, options, bad lines and damage, and a clean stop with
// every record delivered.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "gzip_text.h"
#include "kiv_run.h"
#include "nats_server.h"
#include "subscriber.h"
#include "temp_dir.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

// The time goes in as a JSON string, since the log reader refuses a number there. Both arguments
// are pasted in unescaped, so they must hold no quote or backslash. A Query of "-" adds nothing to
// the path in the resulting Url.
std::string wcsLine(const std::string& time, const std::string& path) {
  return R"({"time":")" + time + R"(","SourceIP":"192.0.2.1","VirtualHost":"10.1.1.1:443",)" +
         R"("X-Forwarded-For":"198.51.100.7, 203.0.113.9","Method":"GET","Path":")" + path +
         R"(","Query":"-","Protocol":"HTTP/1.1","UserAgent":"ua"})";
}

// The result has no line end; callers add it, so that they can also write unreadable lines
// between. The vhost may carry a port, which the record's Host drops.
std::string shopLine(const std::string& vhost, const std::string& time, const std::string& url) {
  return vhost + "***192.0.2.1 - - [" + time + "] \"GET " + url +
         " HTTP/1.1\" 200 - \"-\" \"ua\" \"Traffic IN:1 OUT:2\" \"ReqTime:0 sec\" \"Pid:7\" "
         "\"Client: 192.0.2.1\"";
}

TEST(ReplayIntegrationTest, WebsphereCommerceCompressedAndPaced) {
  NatsServer server;
  Subscriber sub(server.Url(), "wcs");
  TempDir dir;
  // Two gzip members in one file must read as one log. The bad line sits between the two good
  // ones, so the second record also shows that reading went on after it.
  const std::string log =
      dir.Write("wcs.log.gz", GzipText(wcsLine("1572950408", "/first") + "\nnot json\n") +
                                  GzipText(wcsLine("1572950410", "/second") + "\n"));
  // This source paces by the logged times and ignores the one-hour sleep; if the option took
  // effect, the wait for the second record would run out after 10 s. With quiet off, the
  // information line about the pause reaches stdout, where it is looked for below.
  Subprocess kiv(KivSpec(
      dir, server, "wcs",
      {"--webspherecommerce-replay=" + log, "--live=false", "--use-x-forwarded", "--sleep=1h"},
      {{"quiet", "false"}}, {}));
  ASSERT_EQ(sub.WaitFor(1, 10s), 1u);
  const auto first = std::chrono::steady_clock::now();
  ASSERT_EQ(sub.WaitFor(2, 10s), 2u);
  const auto gap = std::chrono::steady_clock::now() - first;
  ASSERT_EQ(kiv.Wait(10s), 0) << kiv.Stdout() << kiv.Stderr();
  // The logged times 1572950408 and 1572950410 are 2 s apart. The lower bound leaves room for
  // noticing the first arrival late, the upper one for a slow machine.
  EXPECT_GE(gap, 1500ms);
  EXPECT_LT(gap, 6s);
  const auto r = sub.Records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Url, "/first");
  EXPECT_EQ(r[1].Url, "/second");
  // The first address of the forwarded list becomes the source, while XForwardedFor keeps the
  // whole list.
  EXPECT_EQ(r[0].Source, "198.51.100.7");
  EXPECT_EQ(r[0].IpSrc, "198.51.100.7");
  EXPECT_EQ(r[0].XForwardedFor, "198.51.100.7, 203.0.113.9");
  EXPECT_EQ(r[0].Host, "10.1.1.1");
  // The difference is exact because CreatedAt, in nanoseconds, follows the logged times and not
  // the moment of sending.
  EXPECT_EQ(r[1].CreatedAt - r[0].CreatedAt, 2'000'000'000);
  EXPECT_NE(kiv.Stdout().find("level=error"), std::string::npos) << kiv.Stdout();
  // 1572950410 is 10:40:10 UTC, so the date in the information line is the same in local zones
  // from UTC-10 to UTC+13.
  EXPECT_NE(kiv.Stdout().find("2019-11-05"), std::string::npos) << kiv.Stdout();
  // The text "not json" starts like the literal null and fails at its second letter, which is the
  // character named here.
  EXPECT_NE(kiv.Stdout().find("invalid character 'o' in literal null"), std::string::npos)
      << kiv.Stdout();
}

TEST(ReplayIntegrationTest, ShopLogOptionsAndSleep) {
  NatsServer server;
  Subscriber sub(server.Url(), "shop");
  TempDir dir;
  // The lines are logged 30 s apart. Pacing by those times would outlast the 10 s allowed for the
  // run, so ending in time already shows that the sleep option replaces it.
  const std::string log = dir.Write(
      "shop.log", shopLine("10.1.1.1", "05/Nov/2019:14:05:09 +0100", "/a") + "\n" +
                      "an unreadable line\n" +
                      shopLine("www.shop.example:443", "05/Nov/2019:14:05:39 +0100", "/b") + "\n");
  Subprocess kiv(KivSpec(dir, server, "shop",
                         {"--velmora-replay=" + log, "--live=false", "--use-vhost-as-source",
                          "--sleep=200ms", "--quiet"}));
  ASSERT_EQ(kiv.Wait(10s), 0) << kiv.Stdout() << kiv.Stderr();
  ASSERT_EQ(sub.WaitFor(2, 10s), 2u);
  const auto r = sub.Records();
  EXPECT_EQ(r[0].Url, "/a");
  // A virtual host that is an address serves as the source; the name in the second line does not,
  // so that record keeps its client address.
  EXPECT_EQ(r[0].Source, "10.1.1.1");
  EXPECT_EQ(r[0].Host, "10.1.1.1");
  EXPECT_EQ(r[1].Url, "/b");
  EXPECT_EQ(r[1].Source, "192.0.2.1");
  EXPECT_EQ(r[1].Host, "www.shop.example");
  // With sleep the records carry the time of sending, not their logged distance of 30 s.
  EXPECT_LT(r[1].CreatedAt - r[0].CreatedAt, 5'000'000'000);
  // Quiet leaves out information lines but not errors, so the unreadable line must still be
  // reported.
  EXPECT_NE(kiv.Stdout().find("no match"), std::string::npos) << kiv.Stdout();
}

// Damage in a compressed shop log: every record before it is delivered, the failure is logged,
// and kiv stops cleanly.
TEST(ReplayIntegrationTest, ShopLogTruncatedGzip) {
  // All lines carry one logged time, so nothing waits, and the number in the path makes a lost or
  // reordered record visible.
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    text +=
        shopLine("www.shop.example", "05/Nov/2019:14:05:09 +0100", "/p" + std::to_string(i)) + "\n";
  }
  const std::string compressed = GzipText(text);
  NatsServer server;
  Subscriber sub(server.Url(), "cut");
  TempDir dir;
  const std::string log = dir.Write("shop.log.gz", compressed.substr(0, compressed.size() / 2));
  const auto result = testing::Run(
      KivSpec(dir, server, "cut", {"--velmora-replay=" + log, "--live=false", "--quiet"}));
  // Damage in the log is not a failure of the program: it ends with status 0 and only logs the
  // error.
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("unexpected EOF"), std::string::npos) << result.out;
  // Every whole line that decompresses before the damage becomes a record.
  const std::string readable = GunzipPrefix(compressed.substr(0, compressed.size() / 2));
  // Counting line ends leaves out the piece of a line cut off by the damage, which must not become
  // a record.
  const auto lines = static_cast<std::size_t>(std::count(readable.begin(), readable.end(), '\n'));
  // These bounds check the test data itself: enough lines survive the cut to matter, and some are
  // really lost.
  ASSERT_GT(lines, 1000u);
  ASSERT_LT(lines, 20000u);
  EXPECT_EQ(sub.WaitFor(lines, 10s), lines);
  const auto r = sub.Records();
  for (std::size_t i = 0; i < r.size(); ++i) ASSERT_EQ(r[i].Url, "/p" + std::to_string(i));
}

TEST(ReplayIntegrationTest, GzNameOnAPlainFileEndsAtOnce) {
  NatsServer server;
  TempDir dir;
  const std::string log = dir.Write("wcs.log.gz", wcsLine("1572950408", "/a") + "\n");
  // One file serves both options although its layout suits only the first, because the missing
  // gzip header ends reading before a line is looked at.
  for (const std::string option : {"--webspherecommerce-replay=", "--velmora-replay="}) {
    SCOPED_TRACE(option);
    const auto result =
        testing::Run(KivSpec(dir, server, "none", {option + log, "--live=false", "--quiet"}));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("gzip: invalid header"), std::string::npos) << result.out;
  }
}

}  // namespace
}  // namespace kiv::testing
