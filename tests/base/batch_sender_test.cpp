#include "base/batch_sender.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/channel.h"

namespace kiv::base {
namespace {

// Strings too long for the short-string buffer: each has a buffer of its own.
std::string Long(char c) { return std::string(40, c); }

TEST(BatchSenderTest, SendsFullBatchesAndFlushesTheRestInOrder) {
  Channel<std::string> ch(16);
  BatchSender<std::string> sender(ch, 2);
  for (char c : {'a', 'b', 'c'}) {
    sender.Add() = Long(c);
    ASSERT_TRUE(sender.SendIfFull({}));
  }
  EXPECT_EQ(ch.Size(), 2u);  // the third waits in the batch
  EXPECT_EQ(sender.Pending(), 1u);
  ASSERT_TRUE(sender.Flush({}));
  std::vector<std::string> got;
  ASSERT_TRUE(ch.ReceiveBatch(got));
  EXPECT_EQ(got, (std::vector<std::string>{Long('a'), Long('b'), Long('c')}));
}

// What the receiver gives back, the next batch is built over: the values come cleared, their
// buffers kept, and values left over or dropped are never sent.
TEST(BatchSenderTest, NextBatchReusesTheValuesGivenBack) {
  Channel<std::string> ch(16);
  BatchSender<std::string> sender(ch, 8);
  for (char c : {'a', 'b', 'c'}) sender.Add() = Long(c);
  ASSERT_TRUE(sender.Flush({}));
  std::vector<std::string> got;
  ASSERT_TRUE(ch.ReceiveBatch(got));
  std::set<const char*> buffers;
  for (const auto& s : got) buffers.insert(s.data());
  ch.GiveBack(got);
  EXPECT_TRUE(got.empty());

  // A second batch given back while the channel keeps one is dropped.
  std::vector<std::string> extra{Long('x')};
  ch.GiveBack(extra);
  EXPECT_TRUE(extra.empty());

  std::string& first = sender.Add();
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(buffers.contains(first.data()));
  first = "d";
  sender.Add() = "dropped";
  sender.DropLast();
  std::string& second = sender.Add();
  EXPECT_TRUE(second.empty());  // the dropped value, cleared again
  second.assign(40, 'e');  // written into the buffer it has
  EXPECT_TRUE(buffers.contains(second.data()));
  ASSERT_TRUE(sender.Flush({}));
  ASSERT_TRUE(ch.ReceiveBatch(got));
  EXPECT_EQ(got, (std::vector<std::string>{"d", Long('e')}));

  // Nothing was left to reuse: the next value is new.
  got.clear();
  EXPECT_TRUE(sender.Add().empty());
}

}  // namespace
}  // namespace kiv::base
