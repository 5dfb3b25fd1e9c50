// One running instance per user: a second launch hands its URLs to the first and ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/thread.h"

namespace tovali::shell::webkit {

// $XDG_RUNTIME_DIR, else a private directory /tmp/<name>-<uid> (created 0700, owner checked).
Result<std::string> instance_dir(const std::string& name);

class SingleInstance {
 public:
  using UrlHandler = std::function<void(std::vector<std::string> urls)>;

  // Takes the instance lock "<dir>/<name>.lock"; the holder is the primary and listens on
  // "<dir>/<name>.sock". Anyone else is a secondary.
  static Result<std::unique_ptr<SingleInstance>> claim(const std::string& dir, const std::string& name);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool primary() const { return listen_fd_ >= 0; }

  // Secondary: hands `urls` to the primary and waits for its acknowledgement.
  // Retries for `patience` while the primary is still starting.
  Result<void> forward(const std::vector<std::string>& urls,
                       std::chrono::milliseconds patience = std::chrono::seconds(10)) const;

  // Starts the accept thread; start_thread unless a test needs the start to fail.
  using ThreadStarter = tovali::ThreadStarter;

  // Primary: accepts hand-overs on a thread of its own; `on_urls` runs on that thread. When that
  // thread cannot start, the socket closes (so no later launch waits on it) and the lock stays:
  // the instance goes on alone.
  Result<void> serve(UrlHandler on_urls, const ThreadStarter& start = start_thread);

  // Primary: gives the instance up (before a restart launches the successor).
  void release();

 private:
  SingleInstance() = default;
  void accept_loop();
  // Closes and removes the listening socket and the wake-up pipe.
  void close_listener();

  std::string socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  UrlHandler on_urls_;
  std::thread thread_;
};

}  // namespace tovali::shell::webkit
