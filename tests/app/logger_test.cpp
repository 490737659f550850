/*
 * Pins down the exact text of the logger's two line formats and which levels reach the output. Two
 * tests call the static formatters with fixed times, offsets and messages, so neither a clock nor
 * a stream is involved. The last one writes through two loggers into one memory stream and
 * searches the collected text.
 */
#include "app/logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kiv::app {
namespace {

TEST(LoggerTest, TextLineShapes) {
  // 2019-11-05T10:40:08Z
  const std::time_t t = 1572950408;
  struct Case {
    const char* name;
    // Seconds east of UTC: 3600 prints as +01:00, 0 as Z, and -5 * 3600 - 1800 = -19800 as -05:30.
    long offset;
    Level level;
    std::string msg;
    std::string want;
  } cases[] = {
      {"bare message", 3600, Level::kInfo, "ready",
       "time=\"2019-11-05T11:40:08+01:00\" level=info msg=ready\n"},
      {"quoted with blank", 0, Level::kError, "2 requests per second",
       "time=\"2019-11-05T10:40:08Z\" level=error msg=\"2 requests per second\"\n"},
      {"line break shows as \\n", -5 * 3600 - 1800, Level::kWarning, "[1.2.3.4] /a\n",
       "time=\"2019-11-05T05:10:08-05:30\" level=warning msg=\"[1.2.3.4] /a\\n\"\n"},
      {"empty message leaves msg out", 0, Level::kFatal, "",
       "time=\"2019-11-05T10:40:08Z\" level=fatal\n"},
      {"all bare characters", 0, Level::kDebug, "a-b.c/d@e^f_g+h9",
       "time=\"2019-11-05T10:40:08Z\" level=debug msg=a-b.c/d@e^f_g+h9\n"},
      {"quotes and backslashes escaped", 0, Level::kInfo, "say \"hi\" \\ now",
       "time=\"2019-11-05T10:40:08Z\" level=info msg=\"say \\\"hi\\\" \\\\ now\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Logger::TextLine(t, c.offset, c.level, c.msg), c.want) << c.name;
  }
}

TEST(LoggerTest, TerminalLineShapes) {
  // The trailing newline is dropped and the message padded to 44 columns, hello as 5 + 39 and x as
  // 1 + 43; one blank and a newline follow.
  EXPECT_EQ(Logger::TerminalLine(12, Level::kInfo, "hello\n"),
            "\x1b[36mINFO\x1b[0m[0012] hello" + std::string(39, ' ') + " \n");
  EXPECT_EQ(Logger::TerminalLine(0, Level::kError, "x"),
            "\x1b[31mERRO\x1b[0m[0000] x" + std::string(43, ' ') + " \n");
  EXPECT_EQ(Logger::TerminalLine(3, Level::kWarning, "w"),
            "\x1b[33mWARN\x1b[0m[0003] w" + std::string(43, ' ') + " \n");
  EXPECT_EQ(Logger::TerminalLine(0, Level::kDebug, "d"),
            "\x1b[37mDEBU\x1b[0m[0000] d" + std::string(43, ' ') + " \n");
  // 50 characters exceed the 44 columns: nothing is cut and only the closing blank is added.
  const std::string longer(50, 'm');
  EXPECT_EQ(Logger::TerminalLine(0, Level::kFatal, longer),
            "\x1b[31mFATA\x1b[0m[0000] " + longer + " \n");
}

TEST(LoggerTest, ThresholdDropsLowerLevels) {
  char* buf = nullptr;
  size_t len = 0;
  // buf and len hold the final text only once the stream is closed, so the string is built after
  // fclose. The buffer then belongs to the caller, who must free it.
  std::FILE* out = open_memstream(&buf, &len);
  {
    Logger info(out, false, Level::kInfo);
    info.Info("shown");
    info.Debug("hidden debug");
    info.Trace("hidden trace");
    Logger debug(out, false, Level::kDebug);
    debug.Debug("debug shown");
    debug.Trace("trace never");
  }
  std::fclose(out);
  const std::string text(buf, len);
  free(buf);
  EXPECT_NE(text.find("msg=shown"), std::string::npos);
  EXPECT_NE(text.find("msg=\"debug shown\""), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_EQ(text.find("never"), std::string::npos);
}

}  // namespace
}  // namespace kiv::app
