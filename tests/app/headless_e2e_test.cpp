// The application as a peer sees it: tovali-headless driven over its JSON-lines protocol.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "headless_client.h"
#include "src/app/startup.h"

namespace tovali {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessClient;
using testing::json;

// Command names are matched exactly, so a name that differs from a known one only in letter case
// fails with a message containing "not found".
TEST(Headless, AnswersQuickCommandsAndRejectsUnknownNames) {
  HeadlessClient app;
  auto channel = app.call("get_app_channel");
  ASSERT_TRUE(channel.ok);
  EXPECT_EQ(channel.value, "stable");
  auto wrong = app.call("get_cursor_Position");
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.value.get<std::string>().find("not found"), std::string::npos);
  // An unknown name for open_privacy_settings is refused, and the message repeats the name that
  // was given.
  auto pane = app.call("open_privacy_settings", {{"name", "Microphone"}});
  EXPECT_FALSE(pane.ok);
  EXPECT_EQ(pane.value, "unknown permission: Microphone");
  EXPECT_EQ(app.call("plugin:app|version").value, "0.7.0");
  // Closing the app's input must end it with exit status 0.
  EXPECT_EQ(app.close_and_wait(), 0);
}

TEST(Headless, GeometryIsDecodedStrictlyAndTheMinimumSizeApplies) {
  HeadlessClient app;
  // Both values are refused. 10.5 is not whole, and 2147483648 is one more than 2147483647, the
  // largest signed 32-bit value. The message names the field in backticks.
  for (json x : {json(10.5), json(2147483648LL)}) {
    auto a = app.call("set_window_geometry", {{"x", x}, {"y", 7}, {"width", 900}, {"height", 400}});
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.value.get<std::string>().find("`x`"), std::string::npos);
  }
  // The refused calls left the window where it started: at the origin, 1000 by 480.
  EXPECT_EQ(app.call("plugin:window|outer_position").value, (json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(app.call("plugin:window|inner_size").value, (json{{"width", 1000}, {"height", 480}}));
  // A negative width is accepted, but the window comes out 800 wide. The minimum raises the width,
  // while the height of 300 is kept, so here the minimum only binds the width.
  ASSERT_TRUE(app.call("set_window_geometry", {{"x", 10}, {"y", 20}, {"width", -5}, {"height", 300}}).ok);
  EXPECT_EQ(app.call("plugin:window|outer_position").value, (json{{"x", 10}, {"y", 20}}));
  EXPECT_EQ(app.call("plugin:window|inner_size").value, (json{{"width", 800}, {"height", 300}}));
}

TEST(Headless, StandardDirectoriesFollowTheDesktopsSettings) {
  // mkdtemp rewrites the XXXXXX in place and creates the directory, so the name must sit in a
  // writable array.
  char dir[] = "/tmp/tovali-dirs-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The temporary directory serves as XDG_CONFIG_HOME, so the user-dirs.dirs written inside it is
  // the file the app reads the desktop folders from.
  const std::string config = dir, user_dirs = config + "/user-dirs.dirs";
  {
    std::ofstream f(user_dirs);
    // $HOME inside a value is expanded from HOME, giving /home/tester/Docs below. An absolute
    // value such as /srv/music is used as written.
    f << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_MUSIC_DIR=\"/srv/music\"\n";
  }
  // Empty XDG_CACHE_HOME and XDG_RUNTIME_DIR count as unset. The cache falls back to ~/.cache, and
  // the runtime lookup fails. The trailing slash of TMPDIR is not in the answer (/var/tmp).
  HeadlessClient app({"HOME=/home/tester", "XDG_CONFIG_HOME=" + config, "XDG_DATA_HOME=relative/share",
                      "XDG_CACHE_HOME=", "XDG_RUNTIME_DIR=", "TMPDIR=/var/tmp/"});
  const std::string app_dir = "/com.corvantide.tovali";
  // kind is the number sent as "directory". A null path leaves "path" out of the request. ok and
  // value are the expected outcome: a resolved path or an error text.
  struct Case {
    int kind;
    json path;
    bool ok;
    std::string value;
  } cases[] = {
      {3, nullptr, true, config},
      {13, nullptr, true, config + app_dir},
      {13, "settings/../state.json", true, config + app_dir + "/state.json"},
      {14, nullptr, true, "/home/tester/.local/share" + app_dir},  // a relative XDG_DATA_HOME is ignored
      {16, nullptr, true, "/home/tester/.cache" + app_dir},
      {17, nullptr, true, "/home/tester/.local/share" + app_dir + "/logs"},
      {6, nullptr, true, "/home/tester/Docs"},
      {1, nullptr, true, "/srv/music"},
      {12, nullptr, true, "/var/tmp"},
      {21, "", true, "/home/tester"},
      {10, nullptr, false, "no Video directory on this system"},
      {22, nullptr, false, "no Runtime directory on this system"},
  };
  // A given path is joined under the resolved directory with ".." folded away. For example,
  // settings/../state.json ends as <base>/state.json.
  for (const auto& c : cases) {
    json args = {{"directory", c.kind}};
    // Only a non-null path is added, so the case with an empty string still sends the "path" key,
    // unlike the null cases.
    if (!c.path.is_null()) args["path"] = c.path;
    auto a = app.call("plugin:path|resolve_directory", args);
    EXPECT_EQ(a.ok, c.ok) << args.dump() << ": " << a.value;
    EXPECT_EQ(a.value, c.value) << args.dump();
  }
  EXPECT_EQ(app.close_and_wait(), 0);
  // The file goes first because rmdir removes only an empty directory.
  std::remove(user_dirs.c_str());
  rmdir(dir);
}

TEST(Headless, GrantsDecideThePluginCommands) {
  HeadlessClient app;
  // The main window is granted set_always_on_top, but not show, dialog open or deep-link
  // get_current. Each refusal has the same "not allowed by ACL" form.
  EXPECT_TRUE(app.call("plugin:window|set_always_on_top", {{"value", true}}).ok);
  auto show = app.call("plugin:window|show");
  EXPECT_EQ(show.value, "Command plugin:window|show not allowed by ACL");
  EXPECT_EQ(app.call("plugin:dialog|open").value, "Command plugin:dialog|open not allowed by ACL");
  EXPECT_EQ(app.call("plugin:deep-link|get_current").value, "Command plugin:deep-link|get_current not allowed by ACL");
  // The third argument names the calling window. From "settings" the command granted to the main
  // window is refused, so grants depend on the caller.
  auto other = app.call("plugin:window|set_always_on_top", {{"value", true}}, "settings");
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.value, "Command plugin:window|set_always_on_top not allowed by ACL");
}

TEST(Headless, RevealShowsTheWindowAfterOneAndAHalfSecondsWithoutFocus) {
  // The clock starts before the child is spawned, so the 1400 ms floor below is measured from
  // launch. That is 100 ms under the 1.5 s reveal delay.
  auto start = std::chrono::steady_clock::now();
  HeadlessClient app;
  EXPECT_EQ(app.call("plugin:window|is_visible").value, false);
  // The window is minimised first, to show that the reveal makes it visible yet leaves it
  // minimised and unfocused.
  ASSERT_TRUE(app.call("plugin:window|minimize").ok);
  bool visible = false;
  // Polls every 50 ms, for at most 10 s from the start.
  while (!visible && std::chrono::steady_clock::now() - start < 10s) {
    visible = app.call("plugin:window|is_visible").value == true;
    if (!visible) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(visible);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
  EXPECT_EQ(app.call("plugin:window|is_focused").value, false);
  EXPECT_EQ(app.call("plugin:window|is_minimized").value, true) << "the reveal does not un-minimise";
}

TEST(Headless, OpenUrlEventsBringTheWindowForward) {
  HeadlessClient app;
  ASSERT_TRUE(app.call("plugin:window|minimize").ok);
  // An open_urls line, sent instead of a command, delivers URLs to the app. Its only element is
  // not a URL.
  app.send({{"open_urls", json::array({"not a url"})}});
  // A page can emit the same event; a non-URL element does nothing either way.
  ASSERT_TRUE(app.call("plugin:event|emit", {{"event", "deep-link://new-url"}, {"payload", json::array({5})}}).ok);
  // Neither the non-URL element nor the page's emit with a numeric payload brought the window
  // forward.
  EXPECT_EQ(app.call("plugin:window|is_minimized").value, true);
  EXPECT_EQ(app.call("plugin:window|is_focused").value, false);
  // The open_urls list still reaches the page as a deep-link event, unchanged.
  auto ev = app.wait_event("deep-link://new-url", 5s);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(*ev, json::array({"not a url"}));

  // An empty list does count: the window is unminimised, shown and focused.
  app.send({{"open_urls", json::array()}});
  ASSERT_TRUE(app.wait_event("deep-link://new-url", 5s).has_value());
  EXPECT_EQ(app.call("plugin:window|is_minimized").value, false);
  EXPECT_EQ(app.call("plugin:window|is_visible").value, true);
  EXPECT_EQ(app.call("plugin:window|is_focused").value, true);
}

TEST(Headless, BadProtocolLinesGetAnErrorAndTheAppGoesOn) {
  HeadlessClient app;
  // A top-level array and an object without "cmd" are both bad lines. The call after them must
  // still be answered.
  app.send(json::array({1, 2}));
  app.send({{"id", 99}});
  EXPECT_EQ(app.call("get_app_channel").value, "stable");
}

// Makes depth opening brackets followed by depth closing ones; for example, nested(2) is "[[]]".
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Headless, ALineNestedTooDeepIsRefusedAndTheNextIsAnswered) {
  HeadlessClient app;
  // 100000 levels is far past the 512 limit. The four lines put the deep value in different
  // places: inside the args of an unknown command, as args itself, as id, and as an event payload.
  const std::string deep = nested(100000);
  const std::string lines[] = {
      R"({"id":1,"cmd":"no_such_command","args":{"a":)" + deep + "}}\n",
      R"({"id":1,"cmd":"get_app_channel","args":)" + deep + "}\n",
      R"({"id":)" + deep +
          R"(,"cmd":"get_app_channel"})"
          "\n",
      R"({"id":1,"cmd":"plugin:event|emit","args":{"event":"e","payload":)" + deep + "}}\n",
  };
  for (const auto& line : lines) {
    app.send_raw(line);
    // The id of the line is never read, so the refusal comes back with a null id. wait_unaddressed
    // waits for such an answer.
    auto refused = app.wait_unaddressed(10s);
    ASSERT_TRUE(refused.has_value()) << line.substr(0, 50);
    EXPECT_EQ(*refused, (json{{"id", nullptr}, {"err", "invalid protocol line: JSON nested deeper than 512 levels"}}));
    EXPECT_EQ(app.call("get_app_channel").value, "stable");
  }
  // A page's payload of ordinary depth still goes out as sent.
  json payload = json::parse(nested(400));
  ASSERT_TRUE(app.call("plugin:event|emit", {{"event", "e"}, {"payload", payload}}).ok);
  auto event = app.wait_event("e", 10s);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, payload);
  EXPECT_EQ(app.close_and_wait(), 0);
}

TEST(Headless, NumbersThatCannotBeRepresentedAreRefused) {
  HeadlessClient app;
  // 1e400 is beyond the largest double, about 1.8e308, so the line is refused before any command
  // runs.
  app.send_raw(R"({"id":1e400,"cmd":"get_app_channel"})"
               "\n");
  auto refused = app.wait_unaddressed(10s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["err"], "invalid protocol line: a number beyond the range of a double");
  // This is 2^64, one more than the largest unsigned 64-bit value. It could only be held
  // inexactly, so echoing it back as the id would change it.
  app.send_raw(R"({"id":18446744073709551616,"cmd":"get_app_channel"})"
               "\n");
  refused = app.wait_unaddressed(10s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["err"], "invalid protocol line: `id` cannot be echoed back exactly");

  // 1e300 is a finite double but not a 32-bit integer. The refusal leaves the position at the
  // origin.
  auto moved = app.call("plugin:window|set_position", {{"value", {{"Physical", {{"x", 1e300}, {"y", 0}}}}}});
  EXPECT_FALSE(moved.ok);
  EXPECT_EQ(moved.value, "invalid args `x` for command `plugin:window|set_position`: expected a 32-bit integer");
  EXPECT_EQ(app.call("plugin:window|outer_position").value, (json{{"x", 0}, {"y", 0}}));
  // 4294967296 is 2^32, one more than the largest unsigned 32-bit value. The size stays 1000 by
  // 480.
  auto min =
      app.call("plugin:window|set_min_size", {{"value", {{"Physical", {{"width", 100}, {"height", 4294967296LL}}}}}});
  EXPECT_FALSE(min.ok);
  EXPECT_EQ(min.value,
            "invalid args `height` for command `plugin:window|set_min_size`: expected an unsigned 32-bit integer");
  EXPECT_EQ(app.call("plugin:window|inner_size").value, (json{{"width", 1000}, {"height", 480}}));
  EXPECT_EQ(app.close_and_wait(), 0);
}

// What the input path may hold at once: the line being read (at most 1 MiB) and its read chunk,
// the queued lines (at most 4 MiB), one line parsed into values (at most 16 bytes per value, one
// value per two bytes of text: 8 MiB for the longest line) and the answers on their way out:
// about 14 MiB, which 32 MiB covers twice over. The sanitizers add shadow memory and redzones around
// every allocation (ASan's quarantine is capped for the child below).
long input_allowance_kib() {
  // 32768 KiB; under ASan this becomes 131072, and under TSan 262144.
  long kib = 32 * 1024;
#if defined(__SANITIZE_ADDRESS__)
  kib *= 4;
#elif defined(__SANITIZE_THREAD__)
  kib *= 8;
#endif
  return kib;
}

// Keeps any ASAN_OPTIONS the parent has and appends quarantine_size_mb=16. For example, "a=1"
// becomes "a=1:quarantine_size_mb=16". The result is extra environment for the child.
std::vector<std::string> bounded_quarantine() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "quarantine_size_mb=16"};
}

TEST(Headless, AFloodOfLinesIsReadNoFasterThanItIsServed) {
  HeadlessClient app(bounded_quarantine());
  ASSERT_EQ(app.call("get_app_channel").value, "stable");
  // The baseline is taken after one answered call, so start-up memory is not counted as growth.
  long baseline = app.peak_rss_kib();
  ASSERT_GT(baseline, 0);
  // A reader that stops reading its answers: the shell can answer only as fast as they are read,
  // so it must stop reading input too, leaving the flood in the pipe.
  app.pause_output(true);
  // 100 MB: well beyond the bound, so a reader that took it all in would be seen. Under a
  // sanitizer the bound is wider than that can show, and a fifth of it proves the same hold-back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr long kLines = 2000;
#else
  constexpr long kLines = 10000;
#endif
  std::atomic<bool> all_written{false};
  std::thread writer([&] {
    const std::string pad(10 * 1024, 'A');  // the size of a real virtual_mic_write
    std::string batch;
    for (long i = 0; i < kLines; ++i) {
      batch += json{{"id", 1000 + i}, {"cmd", "get_app_channel"}, {"args", {{"pad", pad}}}}.dump() + "\n";
      // Lines are gathered until a batch passes 1 MiB (1 << 20 bytes), and the last partial batch
      // is sent with the final line.
      if (batch.size() > (1 << 20) || i == kLines - 1) {
        app.send_raw(batch);
        batch.clear();
      }
    }
    // Lets the poll loop below stop early once the whole flood has been written.
    all_written = true;
  });
  // Either the pipe stays full (the shell holds the writer back) or the whole flood went in.
  for (int full_polls = 0; full_polls < 20 && !all_written;) {
    // Twenty polls in a row with the pipe full, about 200 ms, count as a steady hold-back. Any
    // poll that finds room resets the count to zero.
    full_polls = app.unread_input_bytes() >= app.input_capacity() ? full_polls + 1 : 0;
    std::this_thread::sleep_for(10ms);
  }
  // The peak is read while output is still paused, when the most input could have built up.
  long peak = app.peak_rss_kib();
  // Resuming output lets the app drain its answers and then its input, so the writer can finish
  // and be joined.
  app.pause_output(false);
  writer.join();
  // This call is answered only after every flood line queued ahead of it, hence the 120 s wait.
  EXPECT_EQ(app.call("get_app_channel", json::object(), "main", 120s).value, "stable") << "every line is served";
  peak = std::max(peak, app.peak_rss_kib());
  RecordProperty("peak_growth_kib", std::to_string(peak - baseline));
  EXPECT_LT(peak - baseline, input_allowance_kib()) << "peak " << peak << " KiB, baseline " << baseline << " KiB";
  EXPECT_EQ(app.close_and_wait(), 0);
}

TEST(Headless, AnOverLongLineIsRefusedWithoutBeingHeld) {
  HeadlessClient app(bounded_quarantine());
  ASSERT_EQ(app.call("get_app_channel").value, "stable");
  long baseline = app.peak_rss_kib();
  std::string huge = R"({"id":1,"cmd":"get_app_channel","args":{"a":[)";
  // 25 << 20 is 26214400 repetitions of "0,", about 50 MiB, or fifty times the 1048576-byte limit.
  for (size_t i = 0; i < 25u << 20; ++i) huge += "0,";
  huge += "0]}}\n";
  app.send_raw(huge);
  // The app must read past all 50 MiB before it can refuse the line, hence the long wait.
  auto refused = app.wait_unaddressed(60s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, (json{{"id", nullptr}, {"err", "invalid protocol line: longer than 1048576 bytes"}}));
  EXPECT_EQ(app.call("get_app_channel").value, "stable");
  long peak = app.peak_rss_kib();
  RecordProperty("peak_growth_kib", std::to_string(peak - baseline));
  EXPECT_LT(peak - baseline, input_allowance_kib()) << "peak " << peak << " KiB, baseline " << baseline << " KiB";
  EXPECT_EQ(app.close_and_wait(), 0);
}

// The start-up reopens closed standard descriptors and ignores SIGPIPE.
TEST(ProcessStartup, RunsWithClosedStandardStreams) {
  // With all three standard descriptors closed, POSIX hands the lowest free numbers, 0 to 2, to
  // the first files the child opens, unless start-up fills them first.
  Result<SpawnedChild> child = spawn_process({.program = TOVALI_HEADLESS_EXE,
                                              .in = ChildStream::closed(),
                                              .out = ChildStream::closed(),
                                              .err = ChildStream::closed()});
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t pid = child->pid;
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // If a signal ended the child, the failure names the signal number.
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "end of (closed) input ends the app normally";
}

TEST(ProcessStartup, WritesToAClosedPeerFailInsteadOfKilling) {
  // Runs in the test process itself, so its SIGPIPE setting applies to the write below.
  process_startup();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // With the peer closed, the write would raise SIGPIPE and kill the process. With the signal
  // ignored, write returns -1 and sets errno to EPIPE.
  close(sv[1]);
  errno = 0;
  EXPECT_EQ(write(sv[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(sv[0]);
}

TEST(ProcessStartup, AnExceptionEscapingAnyThreadAbortsWithItsMessage) {
  // EXPECT_DEATH runs the block in a child process and matches the child's stderr against the
  // exception's message.
  EXPECT_DEATH(
      {
        process_startup();
        std::thread([] { throw std::runtime_error("capture thread gave up"); }).join();
      },
      "capture thread gave up");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Each frame holds a 4 KiB volatile buffer that is written and then read. noinline and volatile
// keep the compiler from folding or removing the frames, so the stack runs out after a bounded
// number of calls.
[[gnu::noinline]] int recurse(int depth) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  return recurse(depth + 1) + pad[0];
}
TEST(ProcessStartup, MainThreadStackOverflowIsReported) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        process_startup();
        recurse(0);
      },
      "fatal: the main thread overflowed its stack");
}
#endif

}  // namespace
}  // namespace tovali
