// The channel between the I/O thread and the emit thread: order, time-outs, disconnection.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "src/vpio_mic/block_channel.h"

namespace tovali::vpio_mic {
namespace {

using namespace std::chrono_literals;

// Channel creation can fail; the helper records that as a test failure before it unwraps.
std::pair<BlockSender, BlockReceiver> channel() {
  auto c = make_block_channel();
  EXPECT_TRUE(c.ok());
  return std::move(*c);
}

std::vector<float> samples_of(const SampleBlock& b) { return {b.samples().begin(), b.samples().end()}; }

TEST(BlockChannel, QueuedBlocksComeOutInOrderBeforeTheDisconnection) {
  auto [tx, rx] = channel();
  tx.send(SampleBlock::copy_of(std::vector<float>{1, 2}));
  // An empty block is still a block and is delivered like any other.
  tx.send(SampleBlock::copy_of(std::vector<float>{}));
  tx.send(SampleBlock::copy_of(std::vector<float>{3}));
  // Dropping the only sender disconnects the channel, but blocks already queued are delivered
  // first.
  tx.reset();
  SampleBlock b;
  ASSERT_EQ(rx.receive_for(1s, b), ReceiveStatus::block);
  EXPECT_EQ(samples_of(b), (std::vector<float>{1, 2}));
  ASSERT_EQ(rx.receive_for(1s, b), ReceiveStatus::block);
  EXPECT_TRUE(b.samples().empty());
  ASSERT_EQ(rx.receive_for(1s, b), ReceiveStatus::block);
  EXPECT_EQ(samples_of(b), (std::vector<float>{3}));
  EXPECT_EQ(rx.receive_for(1s, b), ReceiveStatus::disconnected);
  // Disconnection persists, so every later receive reports it again.
  EXPECT_EQ(rx.receive_for(1s, b), ReceiveStatus::disconnected);
}

TEST(BlockChannel, WaitEndsWithATimeOutWhileASenderLives) {
  auto [tx, rx] = channel();
  SampleBlock b;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.receive_for(30ms, b), ReceiveStatus::timeout);
  // The timeout waits at least the whole duration, not returning early.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  // A zero wait polls and returns a timeout at once while a sender is alive.
  EXPECT_EQ(rx.receive_for(0ms, b), ReceiveStatus::timeout);
}

TEST(BlockChannel, WaitingReceiverWakesForABlockAndForTheDisconnection) {
  auto [tx, rx] = channel();
  // The sender moves into the thread, so its reset there is the disconnection the receiver waits
  // for.
  std::thread producer([tx = std::move(tx)]() mutable {
    tx.send(SampleBlock::copy_of(std::vector<float>{7}));
    tx.reset();
  });
  SampleBlock b;
  // A generous time-out: the answer comes long before it.
  ASSERT_EQ(rx.receive_for(60s, b), ReceiveStatus::block);
  EXPECT_EQ(samples_of(b), (std::vector<float>{7}));
  EXPECT_EQ(rx.receive_for(60s, b), ReceiveStatus::disconnected);
  producer.join();
}

TEST(BlockChannel, CopiesOfTheSenderAreMoreProducersAndTheLastOneDisconnects) {
  auto [tx, rx] = channel();
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    // Each copy of the sender is a producer; the channel disconnects only after the original is
    // reset and both thread copies are destroyed.
    producers.emplace_back([p, tx = BlockSender(tx)] {
      for (int i = 0; i < kPerProducer; ++i) tx.send(SampleBlock::copy_of(std::vector<float>{float(p), float(i)}));
    });
  }
  tx.reset();
  int next[2] = {0, 0};
  SampleBlock b;
  for (;;) {
    auto st = rx.receive_for(60s, b);
    if (st == ReceiveStatus::disconnected) break;
    ASSERT_EQ(st, ReceiveStatus::block);
    auto s = samples_of(b);
    ASSERT_EQ(s.size(), 2u);
    int p = static_cast<int>(s[0]);
    // Blocks from the two producers may interleave, but each producer's own blocks arrive in the
    // order sent.
    EXPECT_EQ(static_cast<int>(s[1]), next[p]) << "producer " << p << " out of order";
    ++next[p];
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(next[0], kPerProducer);
  EXPECT_EQ(next[1], kPerProducer);
}

TEST(BlockChannel, BlocksSentWithoutAReceiverAreDroppedAndFreed) {
  auto [tx, rx] = channel();
  tx.send(SampleBlock::copy_of(std::vector<float>{1}));  // still queued when the receiver goes
  // With the receiver gone, queued and later blocks are dropped; send itself neither fails nor
  // blocks.
  rx.reset();
  tx.send(SampleBlock::copy_of(std::vector<float>(4096, 0.5f)));
  // The sanitizer builds catch a leaked or doubly freed block here.
}

TEST(BlockChannel, AReleasedReceiverReportsTheDisconnection) {
  // A default-constructed receiver has no channel and reports disconnected instead of waiting.
  BlockReceiver rx;
  SampleBlock b;
  EXPECT_EQ(rx.receive_for(10ms, b), ReceiveStatus::disconnected);
}

}  // namespace
}  // namespace tovali::vpio_mic
