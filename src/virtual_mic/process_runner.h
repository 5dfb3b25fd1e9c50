// Child processes of the system tools: spawn, poll, wait, kill and collect their output.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovali::proc {

enum class Input { kEmpty, kInherit };
enum class Sink { kCapture, kDiscard };

struct Streams {
  Input in = Input::kEmpty;
  Sink out = Sink::kCapture;
  Sink err = Sink::kCapture;
};

// What a finished child left: its exit code (-1 when a signal ended it) and the captured streams.
struct Finished {
  int exit_code = -1;
  std::string out, err;
};

// One started program. The owner reaps it: a child still running when its Child is destroyed is
// killed and waited for, so none is left behind as a zombie.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Without blocking: the exit code once the program has ended, none while it runs.
  Result<std::optional<int>> try_wait();
  // Blocks until the program ends; an interrupted wait is retried.
  Result<int> wait();
  // SIGKILL, then waits for the end.
  Result<int> kill_and_wait();

  // Reads a captured stream until end of file. Call after the exit when the other stream is
  // discarded; with both captured use collect(), which cannot block on a full pipe.
  Result<std::string> read_stdout();
  Result<std::string> read_stderr();

  // Reads both captured streams side by side until they close, then waits for the exit.
  Result<Finished> collect();

 private:
  friend Result<Child> spawn(const std::string&, const std::vector<std::string>&, Streams);
  void release();

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool reaped_ = true;
  int exit_code_ = -1;
};

// Starts `program` (an absolute path; no search) with `args` after the program name. A failure to
// start answers the system error's text.
Result<Child> spawn(const std::string& program, const std::vector<std::string>& args, Streams streams = {});

// spawn + collect.
Result<Finished> run(const std::string& program, const std::vector<std::string>& args, Streams streams = {});

}  // namespace tovali::proc
