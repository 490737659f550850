/*
 * Lets eight threads write numbered lines through one LineWriter, then reads the file back to
 * check that no line was torn or lost and that each thread's lines kept their order. The order
 * between threads is left open.
 */
#include "processor/receivers/php/line_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace kiv::processor {
namespace {

TEST(PhpLineWriterTest, LinesFromManyThreadsArriveWholeAndInOrder) {
  testing::TempDir dir;
  const std::string path = dir.File("log");
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  {
    LineWriter writer(file);
    // Declared after writer, so the threads are joined before the writer they refer to goes.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kLines; ++i) {
          writer.Write("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                       std::string(static_cast<std::size_t>(i % 97), 'x') + "\n");
        }
      });
    }
  }
  // Everything is written by the time the writers have returned, without closing the file.
  std::istringstream in(testing::ReadFile(path));
  std::fclose(file);
  std::vector<int> next(kThreads, 0);
  int total = 0;
  for (std::string line; std::getline(in, line); ++total) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]++) << line;
    EXPECT_EQ(line.size() - line.find_last_of(' ') - 1, static_cast<std::size_t>(i % 97)) << line;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
}  // namespace kiv::processor
