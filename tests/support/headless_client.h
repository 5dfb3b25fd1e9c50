// Drives a tovali-headless process from a test: one JSON object per line in, answers and events out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovali::testing {

using json = nlohmann::json;

struct Answer {
  bool ok = false;
  json value;  // "ok" or "err"
};

class HeadlessClient {
 public:
  // Starts `exe` (default: the built tovali-headless) with extra environment entries "K=V".
  explicit HeadlessClient(std::vector<std::string> env = {}, std::string exe = TOVALI_HEADLESS_EXE);
  ~HeadlessClient();
  HeadlessClient(const HeadlessClient&) = delete;
  HeadlessClient& operator=(const HeadlessClient&) = delete;

  // Sends a call and waits for its answer (fails the test on time-out).
  Answer call(const std::string& cmd, const json& args = json::object(), const std::string& window = "main",
              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends any protocol line (a JSON object) as it is.
  void send(const json& line);
  // Sends bytes as they are (no newline added): malformed or huge lines.
  void send_raw(const std::string& bytes);
  // Sends a fetch line and waits for its answer line.
  json fetch(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits for the next event named `name` not yet taken.
  std::optional<json> wait_event(const std::string& name, std::chrono::milliseconds timeout);
  // All events named `name` received so far (not taken).
  std::vector<json> events(const std::string& name);
  // Waits for the next answer whose id is null (a line the application could not take a call from).
  std::optional<json> wait_unaddressed(std::chrono::milliseconds timeout);
  // While paused, the child's output is left in its pipe, so it blocks once the pipe is full.
  void pause_output(bool paused);
  // Bytes written to the child's input and not read yet, and what its pipe can hold.
  size_t unread_input_bytes() const;
  size_t input_capacity() const;
  // The child's peak resident set (VmHWM) in KiB, or -1 when it cannot be read.
  long peak_rss_kib() const;
  // Output lines that are not protocol lines.
  std::vector<std::string> other_lines();

  // Closes standard input and waits for the exit code.
  int close_and_wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }

 private:
  void reader_loop();
  json wait_answer(long id, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1;
  long next_id_ = 1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<long, json> answers_;
  std::deque<json> events_;
  std::deque<json> unaddressed_;
  std::vector<std::string> other_;
  bool closed_ = false;
  bool paused_ = false;
  std::optional<int> exit_code_;
};

// A tovali-headless run to its end: all of its input, then end of input.
struct HeadlessRun {
  std::string out;                             // standard output, unless a line callback took it
  std::string err;                             // standard error, or its last part when only a tail is kept
  bool exited = false;                         // on its own, before the guard
  int status = 0;                              // as waitpid gives it
  std::chrono::steady_clock::duration took{};  // from the start to the exit
};

// Runs tovali-headless with extra environment entries "K=V" (they replace inherited ones of the same
// name) and `input` written on its own thread, until it exits or `guard` passes. With `on_line`, each
// whole output line goes to it instead of into `out`, so a flood need not be stored. With
// `err_tail` > 0, only about the last `err_tail` bytes of standard error are kept.
HeadlessRun run_headless(const std::vector<std::string>& env, std::string input,
                         std::chrono::steady_clock::duration guard,
                         const std::function<void(std::string_view)>& on_line = {}, size_t err_tail = 0);

}  // namespace tovali::testing
