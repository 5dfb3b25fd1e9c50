/*
 * Carries sample blocks from any number of producer threads to one receiver. A SampleBlock owns a
 * BlockNode whose floats sit right after it. send hands that node to ChannelCore's lock-free queue
 * and writes a byte to a pipe; receive_for pops nodes back into SampleBlocks and waits on the pipe
 * with poll between tries. Both ends share the core through a shared_ptr, so the core and any
 * still-queued nodes go when the last end goes, and the sender count and receiver flag tell each
 * side the other has left.
 */
#include "src/vpio_mic/block_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "base/io_error.h"

namespace tovali::vpio_mic {
namespace detail {

// Header of one allocation: the samples follow the node directly, so samples() points just past
// it.
struct BlockNode {
  std::atomic<BlockNode*> next{nullptr};
  size_t count = 0;
  float* samples() { return reinterpret_cast<float*>(this + 1); }
};
// Keeps the float array that follows the header aligned.
static_assert(sizeof(BlockNode) % alignof(float) == 0);

namespace {

BlockNode* new_node(size_t count) {
  void* mem = ::operator new(sizeof(BlockNode) + count * sizeof(float));
  auto* n = new (mem) BlockNode;
  n->count = count;
  return n;
}

void free_node(BlockNode* n) {
  n->~BlockNode();
  ::operator delete(n);
}

}  // namespace

// An intrusive multi-producer single-consumer queue (a stub node, producers swap the head, the
// consumer walks from the tail), plus the counts that tell when a side is gone.
struct ChannelCore {
  BlockNode stub;
  std::atomic<BlockNode*> head{&stub};
  BlockNode* tail = &stub;  // the receiver's alone
  // Starts at 1 for the sender make_block_channel hands out; only copies add to it, moves keep the
  // count.
  std::atomic<size_t> senders{1};
  std::atomic<bool> disconnected{false};
  std::atomic<bool> receiver_alive{true};
  int read_fd = -1, write_fd = -1;

  // Runs when the last end releases the core; nodes still queued are freed here, while the stub is
  // a member and pop never hands it out.
  ~ChannelCore() {
    while (BlockNode* n = pop()) free_node(n);
    if (read_fd >= 0) ::close(read_fd);
    if (write_fd >= 0) ::close(write_fd);
  }

  void push(BlockNode* n) {
    n->next.store(nullptr, std::memory_order_relaxed);
    // Between this exchange and the store below, prev has no link yet, so pop sees the queue end
    // early.
    BlockNode* prev = head.exchange(n, std::memory_order_acq_rel);
    prev->next.store(n, std::memory_order_release);
  }

  // Null when empty, or when a producer is between its two steps of push (it wakes us after).
  BlockNode* pop() {
    BlockNode* t = tail;
    BlockNode* next = t->next.load(std::memory_order_acquire);
    if (t == &stub) {
      if (!next) return nullptr;
      tail = next;
      t = next;
      next = next->next.load(std::memory_order_acquire);
    }
    if (next) {
      tail = next;
      return t;
    }
    // t is the last linked node; if head has moved past it, a producer is mid-push and its wake-up
    // will come later.
    if (t != head.load(std::memory_order_acquire)) return nullptr;
    // Putting the stub back behind t gives t a successor, so t can be handed out while the queue
    // still holds a node.
    push(&stub);
    next = t->next.load(std::memory_order_acquire);
    if (next) {
      tail = next;
      return t;
    }
    return nullptr;
  }

  // The pipe is non-blocking, so a producer never waits here.
  void wake() const {
    const char token = 1;
    // A full pipe already holds enough wake-ups.
    [[maybe_unused]] ssize_t r = ::write(write_fd, &token, 1);
  }

  void drain_wakeups() const {
    char buf[64];
    // Empties the non-blocking pipe; read returns -1 once no byte is left.
    while (::read(read_fd, buf, sizeof buf) > 0) {
    }
  }
};

}  // namespace detail

using detail::BlockNode;

SampleBlock SampleBlock::copy_of(std::span<const float> samples) {
  BlockNode* n = detail::new_node(samples.size());
  if (!samples.empty()) std::memcpy(n->samples(), samples.data(), samples.size_bytes());
  return SampleBlock(n);
}

SampleBlock& SampleBlock::operator=(SampleBlock&& o) noexcept {
  if (this != &o) {
    if (node_) detail::free_node(node_);
    node_ = std::exchange(o.node_, nullptr);
  }
  return *this;
}

SampleBlock::~SampleBlock() {
  if (node_) detail::free_node(node_);
}

std::span<const float> SampleBlock::samples() const {
  if (!node_) return {};
  return {node_->samples(), node_->count};
}

BlockSender::BlockSender(const BlockSender& o) : core_(o.core_) {
  if (core_) core_->senders.fetch_add(1, std::memory_order_relaxed);
}

BlockSender& BlockSender::operator=(BlockSender o) noexcept {
  reset();
  core_ = std::move(o.core_);
  return *this;
}

BlockSender::~BlockSender() { reset(); }

void BlockSender::reset() {
  if (!core_) return;
  // fetch_sub returns the old count, so 1 means this was the last sender.
  if (core_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    core_->disconnected.store(true, std::memory_order_release);
    core_->wake();
  }
  core_.reset();
}

void BlockSender::send(SampleBlock block) const {
  if (!core_ || block.empty_handle()) return;
  if (!core_->receiver_alive.load(std::memory_order_acquire)) return;  // dropped with `block`
  core_->push(block.release());
  core_->wake();
}

BlockReceiver& BlockReceiver::operator=(BlockReceiver&& o) noexcept {
  if (this != &o) {
    reset();
    core_ = std::move(o.core_);
  }
  return *this;
}

BlockReceiver::~BlockReceiver() { reset(); }

void BlockReceiver::reset() {
  if (!core_) return;
  // From here on send drops blocks; any pushed meanwhile are freed with the core.
  core_->receiver_alive.store(false, std::memory_order_release);
  core_.reset();
}

ReceiveStatus BlockReceiver::receive_for(std::chrono::milliseconds timeout, SampleBlock& out) {
  using clock = std::chrono::steady_clock;
  if (!core_) return ReceiveStatus::disconnected;
  const auto deadline = clock::now() + timeout;
  for (;;) {
    if (BlockNode* n = core_->pop()) {
      out = SampleBlock(n);
      return ReceiveStatus::block;
    }
    if (core_->disconnected.load(std::memory_order_acquire)) {
      // Every push happened before the last sender went.
      if (BlockNode* n = core_->pop()) {
        out = SampleBlock(n);
        return ReceiveStatus::block;
      }
      return ReceiveStatus::disconnected;
    }
    const auto now = clock::now();
    if (now >= deadline) return ReceiveStatus::timeout;
    // Rounded up so that 0.4 ms left waits 1 ms rather than a zero-time poll that would spin.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{core_->read_fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(wait));
    // Wake-up bytes are discarded; the queue itself is checked again on the next pass.
    if (r > 0) core_->drain_wakeups();
    else if (r < 0 && errno != EINTR) fatal("vpio channel poll failed: " + io_error_text(errno));
  }
}

Result<std::pair<BlockSender, BlockReceiver>> make_block_channel() {
  int fds[2];
  if (::pipe(fds) != 0) return err("channel creation failed: " + io_error_text(errno));
  // Close-on-exec, and non-blocking so wake never stalls a producer on a full pipe and
  // drain_wakeups stops when it is empty.
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  auto core = std::make_shared<detail::ChannelCore>();
  core->read_fd = fds[0];
  core->write_fd = fds[1];
  return std::pair<BlockSender, BlockReceiver>(BlockSender(core), BlockReceiver(core));
}

}  // namespace tovali::vpio_mic
