/*
 * Runs the headless application as a child process and talks to it in newline-delimited JSON.
 * HeadlessClient pipes the child's standard input and output and inherits its standard error. A
 * reader thread splits the output into lines and sorts each under one mutex into events, answers
 * keyed by integer id, lines whose id is null, or other lines, waking every waiter on one
 * condition variable. call and fetch send a request with a fresh id and block until that id's
 * answer arrives. run_headless is a one-shot variant that pipes all three streams, feeds fixed
 * input and collects everything until the child exits or a deadline passes.
 */
#include "headless_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "base/process.h"
#include "tests/support/proc_view.h"

extern char** environ;

namespace tovali::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Starts `exe` with `env` entries "K=V" before the inherited environment, whose entries of the same
// name they replace, and standard input, output and error as `in`, `out` and `err` say.
Result<SpawnedChild> spawn_child(std::string exe, const std::vector<std::string>& env, ChildStream in, ChildStream out,
                                 ChildStream err) {
  // The explicit entries go first, then each inherited entry whose name none of them replaces.
  std::vector<std::string> envs = env;
  auto overridden = [&](const char* entry) {
    for (const auto& e : env) {
      auto eq = e.find('=');
      // Compares through the '=' so "PATH=/x" replaces "PATH=..." but not "PATHX=..."; an entry
      // without '=' replaces nothing.
      if (eq != std::string::npos && std::strncmp(entry, e.c_str(), eq + 1) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!overridden(*e)) envs.emplace_back(*e);
  return spawn_process({.program = std::move(exe), .in = in, .out = out, .err = err, .environment = std::move(envs)});
}

}  // namespace

// Throws when the spawn fails; the reader thread starts only after both descriptors are stored.
HeadlessClient::HeadlessClient(std::vector<std::string> env, std::string exe) {
  Result<SpawnedChild> child =
      spawn_child(std::move(exe), env, ChildStream::pipe(), ChildStream::pipe(), ChildStream::inherit());
  if (!child) throw std::runtime_error("spawn failed: " + child.error());
  pid_ = child->pid;
  in_fd_ = child->in.release();
  out_fd_ = child->out.release();
  reader_ = std::thread([this] { reader_loop(); });
}

HeadlessClient::~HeadlessClient() {
  // Unpausing first lets the reader drain output, so the child is not blocked writing while we
  // wait for it.
  pause_output(false);
  // Closing the child's input is its end-of-input signal; the reader then waits up to five seconds
  // to see the output close before the child is killed.
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
  bool exited;
  {
    std::unique_lock lock(mu_);
    exited = cv_.wait_for(lock, std::chrono::seconds(5), [this] { return closed_; });
  }
  if (!exited) kill(pid_, SIGKILL);
  if (reader_.joinable()) reader_.join();
  // close_and_wait has already reaped the child when exit_code_ is set, so it is not waited for
  // twice.
  if (!exit_code_) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  close(out_fd_);
}

void HeadlessClient::send(const json& line) { send_raw(line.dump() + "\n"); }

void HeadlessClient::send_raw(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(in_fd_, p, left);
    // A write of zero or an error throws, leaving any unwritten remainder unsent.
    if (n <= 0) throw std::runtime_error("write to tovali-headless failed");
    p += n;
    left -= static_cast<size_t>(n);
  }
}

Answer HeadlessClient::call(const std::string& cmd, const json& args, const std::string& window,
                            std::chrono::milliseconds timeout) {
  long id = next_id_++;
  send(json{{"id", id}, {"cmd", cmd}, {"args", args}, {"window", window}});
  json line = wait_answer(id, timeout);
  Answer a;
  // An answer without "ok" counts as an error, and its value is "err" or null when that is absent
  // too.
  a.ok = line.contains("ok");
  a.value = a.ok ? line["ok"] : line.value("err", json());
  return a;
}

json HeadlessClient::fetch(const std::string& url, std::chrono::milliseconds timeout) {
  long id = next_id_++;
  send(json{{"id", id}, {"fetch", url}});
  return wait_answer(id, timeout);
}

json HeadlessClient::wait_answer(long id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Throws both on timeout and when the output closed before this id arrived; the answer is then
  // removed, so each id can be taken only once.
  if (!cv_.wait_for(lock, timeout, [&] { return answers_.count(id) || closed_; }) || !answers_.count(id))
    throw std::runtime_error("no answer for id " + std::to_string(id));
  json line = answers_[id];
  answers_.erase(id);
  return line;
}

std::optional<json> HeadlessClient::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<json> found;
  // Rechecked on every wake-up; the first matching event is taken and removed, and the result
  // stays empty on timeout or closed output.
  cv_.wait_for(lock, timeout, [&] {
    for (auto it = events_.begin(); it != events_.end(); ++it)
      if ((*it)["event"] == name) {
        found = (*it)["payload"];
        events_.erase(it);
        return true;
      }
    return closed_;
  });
  return found;
}

// Unlike wait_event, this leaves the matching events queued.
std::vector<json> HeadlessClient::events(const std::string& name) {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  for (auto& e : events_)
    if (e["event"] == name) out.push_back(e["payload"]);
  return out;
}

std::optional<json> HeadlessClient::wait_unaddressed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !unaddressed_.empty() || closed_; });
  if (unaddressed_.empty()) return std::nullopt;
  json j = std::move(unaddressed_.front());
  unaddressed_.pop_front();
  return j;
}

// While paused the reader stops reading, so the child's output fills the pipe and the child blocks
// writing.
void HeadlessClient::pause_output(bool paused) {
  std::lock_guard lock(mu_);
  paused_ = paused;
  cv_.notify_all();
}

size_t HeadlessClient::unread_input_bytes() const {
  int n = 0;
  // Bytes written to the child's input that it has not read yet; 0 when the query fails.
  if (ioctl(in_fd_, FIONREAD, &n) != 0) return 0;
  return static_cast<size_t>(n);
}

size_t HeadlessClient::input_capacity() const {
  // The pipe buffer size of the child's input; 0 when it cannot be read.
  int n = fcntl(in_fd_, F_GETPIPE_SZ);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

long HeadlessClient::peak_rss_kib() const {
  std::optional<std::string> status = proc_text(pid_, "status");
  if (!status) return -1;
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

std::vector<std::string> HeadlessClient::other_lines() {
  std::lock_guard lock(mu_);
  return other_;
}

int HeadlessClient::close_and_wait(std::chrono::milliseconds timeout) {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child killed by a signal is reported as 128 plus the signal number, as shells do.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return *exit_code_;
    }
    // Past the deadline the child is killed and reaped, and -1 is returned and kept as the exit
    // code.
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      exit_code_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void HeadlessClient::reader_loop() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // The pause is checked before every read, so a paused reader only finishes the chunk it
      // already took.
      cv_.wait(lock, [this] { return !paused_; });
    }
    ssize_t n = read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends the loop; closed_ is then set so every waiter wakes.
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = buffer.substr(start, nl - start);
      // Parsing without exceptions yields a non-object for bad text, so such a line lands in
      // other_.
      json j = json::parse(line, nullptr, false);
      std::lock_guard lock(mu_);
      if (j.is_object() && j.contains("event")) events_.push_back(std::move(j));
      else if (j.is_object() && j.contains("id") && j["id"].is_number_integer()) answers_[j["id"].get<long>()] = j;
      else if (j.is_object() && j.contains("id") && j["id"].is_null()) unaddressed_.push_back(std::move(j));
      else other_.push_back(line);
      cv_.notify_all();
    }
    // Only complete lines are consumed; a trailing partial line stays for the next read.
    buffer.erase(0, start);
  }
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

HeadlessRun run_headless(const std::vector<std::string>& env, std::string input, Clock::duration guard,
                         const std::function<void(std::string_view)>& on_line, size_t err_tail) {
  HeadlessRun run;
  const auto began = Clock::now();
  Result<SpawnedChild> child =
      spawn_child(TOVALI_HEADLESS_EXE, env, ChildStream::pipe(), ChildStream::pipe(), ChildStream::pipe());
  if (!child) {
    ADD_FAILURE() << "spawn failed: " << child.error();
    return run;
  }
  const pid_t pid = child->pid;
  // Written on its own thread: the application may hold the writer back, or die first.
  std::thread writer([fd = child->in.release(), input = std::move(input)] {
    // Sets the process-wide disposition, so a write into a child that already died fails with
    // EPIPE instead of killing the test.
    signal(SIGPIPE, SIG_IGN);
    size_t at = 0;
    while (at < input.size()) {
      ssize_t n = write(fd, input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += size_t(n);
    }
    close(fd);
  });
  std::string partial;
  // Without on_line all output is kept in run.out; with it, complete lines go to the callback and
  // are not kept, and a last line without a newline is never delivered.
  auto take_output = [&](const char* data, size_t size) {
    if (!on_line) {
      run.out.append(data, size);
      return;
    }
    partial.append(data, size);
    size_t begin = 0;
    for (size_t nl; (nl = partial.find('\n', begin)) != std::string::npos; begin = nl + 1)
      on_line(std::string_view(partial.data() + begin, nl - begin));
    partial.erase(0, begin);
  };
  pollfd fds[2] = {{child->out.release(), POLLIN, 0}, {child->err.release(), POLLIN, 0}};
  int open_fds = 2;
  const auto deadline = began + guard;
  std::vector<char> buf(1 << 20);
  while (open_fds > 0 && Clock::now() < deadline) {
    // The 100 ms poll timeout lets the loop recheck the deadline while the child is silent.
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf.data(), buf.size());
      if (n > 0 && i == 0) {
        take_output(buf.data(), size_t(n));
      } else if (n > 0) {
        run.err.append(buf.data(), size_t(n));
        // Trims only past twice err_tail, back to the last err_tail bytes: with err_tail 1000 and
        // 2001 bytes kept, the oldest 1001 are dropped.
        if (err_tail > 0 && run.err.size() > 2 * err_tail) run.err.erase(0, run.err.size() - err_tail);
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  pid_t done = 0;
  // After both streams close, the child still has until the same deadline to exit before it is
  // killed.
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  run.exited = done == pid;
  run.took = Clock::now() - began;
  if (!run.exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  run.status = status;
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  // By now the child has exited or been killed, so a writer still blocked gets EPIPE and closes
  // its descriptor before the join.
  writer.join();
  return run;
}

}  // namespace tovali::testing
