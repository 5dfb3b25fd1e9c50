#include "headless_client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace tovali::testing {

HeadlessClient::HeadlessClient(std::vector<std::string> env, std::string exe) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Extra entries replace inherited ones of the same name.
  std::vector<std::string> envs = env;
  auto overridden = [&](const char* entry) {
    for (const auto& e : env) {
      auto eq = e.find('=');
      if (eq != std::string::npos && std::strncmp(entry, e.c_str(), eq + 1) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!overridden(*e)) envs.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {exe.data(), nullptr};
  int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + strerror(rc));
  in_fd_ = in[1];
  out_fd_ = out[0];
  reader_ = std::thread([this] { reader_loop(); });
}

HeadlessClient::~HeadlessClient() {
  pause_output(false);
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
  bool exited;
  {
    std::unique_lock lock(mu_);
    exited = cv_.wait_for(lock, std::chrono::seconds(5), [this] { return closed_; });
  }
  if (!exited) kill(pid_, SIGKILL);
  if (reader_.joinable()) reader_.join();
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
  if (!cv_.wait_for(lock, timeout, [&] { return answers_.count(id) || closed_; }) || !answers_.count(id))
    throw std::runtime_error("no answer for id " + std::to_string(id));
  json line = answers_[id];
  answers_.erase(id);
  return line;
}

std::optional<json> HeadlessClient::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<json> found;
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

void HeadlessClient::pause_output(bool paused) {
  std::lock_guard lock(mu_);
  paused_ = paused;
  cv_.notify_all();
}

size_t HeadlessClient::unread_input_bytes() const {
  int n = 0;
  if (ioctl(in_fd_, FIONREAD, &n) != 0) return 0;
  return static_cast<size_t>(n);
}

size_t HeadlessClient::input_capacity() const {
  int n = fcntl(in_fd_, F_GETPIPE_SZ);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

long HeadlessClient::peak_rss_kib() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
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
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return *exit_code_;
    }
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
      cv_.wait(lock, [this] { return !paused_; });
    }
    ssize_t n = read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = buffer.substr(start, nl - start);
      json j = json::parse(line, nullptr, false);
      std::lock_guard lock(mu_);
      if (j.is_object() && j.contains("event")) events_.push_back(std::move(j));
      else if (j.is_object() && j.contains("id") && j["id"].is_number_integer()) answers_[j["id"].get<long>()] = j;
      else if (j.is_object() && j.contains("id") && j["id"].is_null()) unaddressed_.push_back(std::move(j));
      else other_.push_back(line);
      cv_.notify_all();
    }
    buffer.erase(0, start);
  }
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace tovali::testing
