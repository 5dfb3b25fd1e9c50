// An unbounded channel of sample blocks from Core Audio's I/O thread to the emit thread.
// Sending never blocks and takes no lock: a lock-free multi-producer queue, with a pipe as the
// receiver's wake-up so that it can wait with a time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "base/result.h"

namespace tovali::vpio_mic {

namespace detail {
struct BlockNode;
struct ChannelCore;
}  // namespace detail

// An owned buffer of float32 mono samples; one allocation holds the samples and the queue link.
class SampleBlock {
 public:
  SampleBlock() = default;
  static SampleBlock copy_of(std::span<const float> samples);
  SampleBlock(SampleBlock&& o) noexcept : node_(std::exchange(o.node_, nullptr)) {}
  SampleBlock& operator=(SampleBlock&& o) noexcept;
  SampleBlock(const SampleBlock&) = delete;
  SampleBlock& operator=(const SampleBlock&) = delete;
  ~SampleBlock();

  bool empty_handle() const { return node_ == nullptr; }
  std::span<const float> samples() const;

 private:
  friend struct detail::ChannelCore;
  friend class BlockSender;
  friend class BlockReceiver;
  explicit SampleBlock(detail::BlockNode* n) : node_(n) {}
  detail::BlockNode* release() { return std::exchange(node_, nullptr); }
  detail::BlockNode* node_ = nullptr;
};

enum class ReceiveStatus { block, timeout, disconnected };

// Anything the emit loop can wait on; the real channel's receiver and test scripts.
class BlockSource {
 public:
  virtual ~BlockSource() = default;
  // Waits at most `timeout`. Queued blocks come out before a disconnection is reported.
  virtual ReceiveStatus receive_for(std::chrono::milliseconds timeout, SampleBlock& out) = 0;
};

// The sending end. Copies are further producers; when the last one goes the channel disconnects.
class BlockSender {
 public:
  BlockSender() = default;
  BlockSender(const BlockSender& o);
  BlockSender(BlockSender&& o) noexcept : core_(std::move(o.core_)) {}
  BlockSender& operator=(BlockSender o) noexcept;
  ~BlockSender();

  // Never blocks. Without a receiver the block is dropped.
  void send(SampleBlock block) const;
  // Releases this end (a disconnection when it was the last one).
  void reset();
  bool valid() const { return core_ != nullptr; }

 private:
  friend Result<std::pair<BlockSender, class BlockReceiver>> make_block_channel();
  explicit BlockSender(std::shared_ptr<detail::ChannelCore> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::ChannelCore> core_;
};

// The one receiving end.
class BlockReceiver final : public BlockSource {
 public:
  BlockReceiver() = default;
  BlockReceiver(BlockReceiver&& o) noexcept : core_(std::move(o.core_)) {}
  BlockReceiver& operator=(BlockReceiver&& o) noexcept;
  BlockReceiver(const BlockReceiver&) = delete;
  BlockReceiver& operator=(const BlockReceiver&) = delete;
  ~BlockReceiver() override;

  ReceiveStatus receive_for(std::chrono::milliseconds timeout, SampleBlock& out) override;
  void reset();
  bool valid() const { return core_ != nullptr; }

 private:
  friend Result<std::pair<BlockSender, BlockReceiver>> make_block_channel();
  explicit BlockReceiver(std::shared_ptr<detail::ChannelCore> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::ChannelCore> core_;
};

// Fails only when the system has no file descriptors left for the wake-up pipe.
Result<std::pair<BlockSender, BlockReceiver>> make_block_channel();

}  // namespace tovali::vpio_mic
