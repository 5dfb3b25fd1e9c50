// A flood of overlapping device lists, microphone starts and stops sent at once to tovali-headless,
// with the real PortAudio over the test's own unpaced ALSA device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/audio_mac/alsa_fixture.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct FloodRun {
  std::vector<json> answers;  // the answer lines, in output order
  size_t events = 0;          // event lines, counted and dropped (the device delivers unpaced)
  std::string err_tail;       // the last part of standard error
  bool exited = false;        // on its own, before the guard
  int status = 0;
  Clock::duration took{};
};

// Runs tovali-headless with `input` written to it on its own thread, until it exits or `guard` passes.
FloodRun run_headless(const std::vector<std::string>& env, std::string input, Clock::duration guard) {
  FloodRun run;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return run;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> envs = env;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = TOVALI_HEADLESS_EXE;
  char* argv[] = {exe.data(), nullptr};
  const auto began = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    ADD_FAILURE() << "spawn failed: " << strerror(rc);
    return run;
  }
  std::thread writer([fd = in[1], input = std::move(input)] {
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
  auto take_lines = [&](const char* data, size_t size) {
    partial.append(data, size);
    size_t begin = 0;
    for (size_t nl; (nl = partial.find('\n', begin)) != std::string::npos; begin = nl + 1) {
      const std::string_view line(partial.data() + begin, nl - begin);
      if (line.starts_with("{\"event\"")) {
        ++run.events;
        continue;
      }
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("id")) run.answers.push_back(std::move(j));
    }
    partial.erase(0, begin);
  };
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  const auto deadline = began + guard;
  std::vector<char> buf(1 << 20);
  while (open_fds > 0 && Clock::now() < deadline) {
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf.data(), buf.size());
      if (n > 0 && i == 0) {
        take_lines(buf.data(), size_t(n));
      } else if (n > 0) {
        run.err_tail.append(buf.data(), size_t(n));
        if (run.err_tail.size() > 8192) run.err_tail.erase(0, run.err_tail.size() - 4096);
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  pid_t done = 0;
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
  writer.join();
  return run;
}

// Groups of five lines: a list, a start of the default or the named device, a list, a stop, a list.
std::string flood(long groups) {
  std::string input;
  long id = 0;
  auto line = [&](const char* cmd, json args) {
    input += json{{"id", ++id}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
  };
  for (long g = 0; g < groups; ++g) {
    line("list_audio_devices", json::object());
    line("start_audio_capture", {{"mode", "mic"},
                                 {"deviceId", g % 2 ? json(tovali::audio_mac::testing::kToneDevice) : json(nullptr)},
                                 {"source", "mic"}});
    line("list_audio_devices", json::object());
    line("stop_audio_capture", {{"source", nullptr}});
    line("list_audio_devices", json::object());
  }
  return input;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(PortAudioFlood, AFloodOfListsMicStartsAndStopsIsAnsweredAndEndOfInputExits) {
  tovali::audio_mac::testing::AlsaFixture alsa;
  ASSERT_TRUE(alsa.ok());
  const std::vector<std::string> env = alsa.env();

  // The list with nothing else going on.
  const FloodRun alone = run_headless(env, json{{"id", 1}, {"cmd", "list_audio_devices"}, {"args", json::object()}}.dump() + "\n",
                                      std::chrono::minutes(10));
  ASSERT_TRUE(alone.exited && alone.answers.size() == 1) << alone.err_tail;
  const json quiet = alone.answers[0].value("ok", json());
  ASSERT_TRUE(quiet.is_array()) << alone.answers[0];
  ASSERT_NE(quiet.dump().find(tovali::audio_mac::testing::kToneDevice), std::string::npos) << quiet;

  // The same mix, small: this machine's pace right now, which bounds the flood.
  constexpr long kSmall = 60, kGroups = 600;
  const FloodRun small = run_headless(env, flood(kSmall), std::chrono::minutes(10));
  ASSERT_TRUE(small.exited) << small.err_tail;
  ASSERT_EQ(small.answers.size(), size_t(5 * kSmall)) << small.err_tail;

  // Ten times the flood's share of the small run's time: a flood that stalls (streams piling up,
  // stops held behind their closes) stays far beyond it, and a busy machine slows both runs.
  const auto guard = small.took * (10 * kGroups / kSmall);
  const FloodRun run = run_headless(env, flood(kGroups), guard);
  ASSERT_TRUE(run.exited) << "still running after " << seconds(run.took) << " s (a small run took "
                          << seconds(small.took) << " s); answers so far: " << run.answers.size() << "\n"
                          << run.err_tail;
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n" << run.err_tail;
  ASSERT_EQ(run.answers.size(), size_t(5 * kGroups)) << run.err_tail;
  std::vector<bool> seen(5 * kGroups + 1);
  for (const auto& a : run.answers) {
    const long id = a.at("id").get<long>();
    ASSERT_TRUE(id >= 1 && id <= 5 * kGroups && !seen[size_t(id)]) << a.dump();
    seen[size_t(id)] = true;
    ASSERT_TRUE(a.contains("ok")) << a.dump();
    // Ids 1, 3 and 5 of each group of five are lists; starts and stops answer null.
    const long at = (id - 1) % 5;
    if (at == 1 || at == 3)
      EXPECT_TRUE(a["ok"].is_null()) << a.dump();
    else
      EXPECT_EQ(a["ok"], quiet) << "id " << id;
  }
}

}  // namespace
