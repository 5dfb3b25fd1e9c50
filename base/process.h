// Starting child processes: the program, its arguments, its standard streams and a clean signal state.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tovali {

// A descriptor with one owner, closed when the owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up to the caller.
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// What one standard stream of a child is.
struct ChildStream {
  enum class Kind {
    kInherit,     // this process's stream
    kNull,        // /dev/null
    kPipe,        // a new pipe; the parent's end is handed back
    kClosed,      // not open
    kDescriptor,  // a descriptor of this process, duplicated onto the stream
  };
  Kind kind = Kind::kInherit;
  int fd = -1;  // kDescriptor only; the caller keeps it

  static ChildStream inherit() { return {}; }
  static ChildStream null() { return {Kind::kNull}; }
  static ChildStream pipe() { return {Kind::kPipe}; }
  static ChildStream closed() { return {Kind::kClosed}; }
  static ChildStream descriptor(int fd) { return {Kind::kDescriptor, fd}; }
};

struct SpawnRequest {
  std::string program = {};            // a path; with search_path, a bare name is looked up in PATH
  std::vector<std::string> args = {};  // after the program name
  ChildStream in = {}, out = {}, err = {};
  bool search_path = false;
  bool new_session = false;  // the child leads a session of its own (it outlives this process)
  // "K=V" entries: the child's whole environment. None: this process's.
  std::optional<std::vector<std::string>> environment = std::nullopt;
};

// A started child and the parent's ends of the pipes that were asked for. The caller waits for the
// child (or hands it to someone who does), so that it never lingers as a zombie.
struct SpawnedChild {
  pid_t pid = -1;
  UniqueFd in, out, err;
};

// Starts the program. The child gets the default disposition of every signal and an empty signal
// mask; descriptors of this process reach it only when they are not close-on-exec (every descriptor
// made here is). A program that cannot be started, an argument or entry with a NUL byte, or a
// pipe that cannot be made is an error value with the system's reason (io_error_text), and nothing
// is left started or open.
Result<SpawnedChild> spawn_process(const SpawnRequest& request);

}  // namespace tovali
