// The failure report of a post answered 500: a hostile post's request line and headers are
// quoted cut to 1 KiB each with their full length, and a credential is never written.

#include "processor/receivers/php/request_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace kiv::processor {
namespace {

TEST(PhpRequestLogTest, FailureReportCutsThePostersTexts) {
  const std::string target = "/php?" + std::string(100 * 1024, 'q');
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Basic c2VjcmV0"},
      {"X-Junk", std::string(100 * 1024, 'j')},
  };
  const std::string report = FailureReport(std::chrono::system_clock::now(), "missing REMOTE_ADDR",
                                           "POST " + target + " HTTP/1.1", headers);
  EXPECT_LT(report.size(), 3 * 1024u);
  EXPECT_NE(report.find("POST /php?" + std::string(1014, 'q') + "\u2026 (102419 bytes)\n"),
            std::string::npos);
  EXPECT_NE(report.find("X-Junk: " + std::string(1024, 'j') + "\u2026 (102400 bytes)\n"),
            std::string::npos);
  EXPECT_NE(report.find("Authorization: *\n"), std::string::npos);
  EXPECT_EQ(report.find("c2VjcmV0"), std::string::npos);
  EXPECT_NE(report.find("\nmissing REMOTE_ADDR\n"), std::string::npos);
}

}  // namespace
}  // namespace kiv::processor
