// The headless shell's protocol lines, and the shell itself in this process over pipes: dropped calls,
// over-long lines, a reader that cannot start, and the window state it answers from.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/json_parse.h"
#include "shell/headless/headless.h"
#include "shell/headless/protocol.h"
#include "src/app/app_context.h"
#include "tests/shell/headless/run_headless.h"
#include "tests/support/json_nesting.h"

namespace tovali {
namespace {

using testing::nested;
using testing::run_headless;

TEST(HeadlessLine, DecodesCallsAndRefusesWhatCannotBeTakenOrEchoed) {
  using namespace shell::headless;
  // Every row below that expects this text is a number, or holds one, that the decoder can read
  // but the refusal says cannot be sent back exactly: 1e308, 18446744073709551616 (one past
  // UINT64_MAX) and an array containing 1e300.
  const std::string no_echo = "invalid protocol line: `id` cannot be echoed back exactly";
  // The rows with nested(kMaxJsonDepth - 1) and nested(kMaxJsonDepth) under `args` pin the bound:
  // one level more turns an accepted call into this refusal; the 100000-deep rows expect the same
  // text, whether the depth is under `args` or under `id`.
  const std::string too_deep = "invalid protocol line: JSON nested deeper than 512 levels";
  // Any number in the line triggers this, not only `id`: the row whose `args` hold 1e999 is
  // refused with a null id even though its id is 1, while 1e-400 underflows to 0.0 and is
  // accepted.
  const std::string overflow = "invalid protocol line: a number beyond the range of a double";
  struct Case {
    std::string line;
    std::string bad;  // empty: a call with `id`
    // For a bad row this is the id the BadLine must carry: 7 when the object parsed but had no
    // string `cmd`, null when the line itself was refused.
    json id;
  } cases[] = {
      {R"({"id":1,"cmd":"x"})", "", 1},
      {R"({"id":"a","cmd":"x"})", "", "a"},
      {R"({"id":1.5,"cmd":"x"})", "", 1.5},
      {R"({"id":-9223372036854775808,"cmd":"x"})", "", INT64_MIN},
      {R"({"id":18446744073709551615,"cmd":"x"})", "", UINT64_MAX},
      {R"({"id":[1,{"k":2}],"cmd":"x"})", "", json::array({1, {{"k", 2}}})},
      {R"({"cmd":"x"})", "", nullptr},
      {R"({"id":1e400,"cmd":"x"})", overflow, nullptr},
      {R"({"id":-1e400,"cmd":"x"})", overflow, nullptr},
      {R"({"id":1,"cmd":"x","args":{"x":1e300,"y":1e999}})", overflow, nullptr},
      {R"({"id":1e308,"cmd":"x"})", no_echo, nullptr},
      {R"({"id":1e-400,"cmd":"x"})", "", 0.0},
      {R"({"id":18446744073709551616,"cmd":"x"})", no_echo, nullptr},
      {R"({"id":[1,1e300],"cmd":"x"})", no_echo, nullptr},
      {R"({"id":7})", "invalid protocol line: no \"cmd\"", 7},
      {R"({"id":7,"cmd":5})", "invalid protocol line: no \"cmd\"", 7},
      {"[1,2]", "invalid protocol line: not a JSON object", nullptr},
      {"{\"id\":1,", "invalid protocol line: not a JSON object", nullptr},
      {"{\"id\":1,\"cmd\":\"x\",\"args\":" + nested(kMaxJsonDepth - 1) + "}", "", 1},
      {"{\"id\":1,\"cmd\":\"x\",\"args\":" + nested(kMaxJsonDepth) + "}", too_deep, nullptr},
      {"{\"id\":1,\"cmd\":\"x\",\"args\":" + nested(100000) + "}", too_deep, nullptr},
      {"{\"id\":" + nested(100000) + ",\"cmd\":\"x\"}", too_deep, nullptr},
  };
  for (const auto& c : cases) {
    Line line = decode_line(c.line);
    // Only the first 60 characters go into failure messages, so the 100000-deep rows do not flood
    // the output.
    std::string shown = c.line.substr(0, 60);
    if (c.bad.empty()) {
      auto* call = std::get_if<CallLine>(&line);
      ASSERT_NE(call, nullptr) << shown;
      EXPECT_EQ(call->cmd, "x");
      EXPECT_EQ(call->id, c.id) << shown;
      // Equal values can still differ in number kind, so the dumped text is compared too, to show
      // the id goes back in the form it was sent (1.5 stays 1.5, INT64_MIN stays an integer).
      EXPECT_EQ(call->id.dump(), c.id.dump()) << "echoed as sent: " << shown;
    } else {
      auto* bad = std::get_if<BadLine>(&line);
      ASSERT_NE(bad, nullptr) << shown;
      EXPECT_EQ(bad->text, c.bad) << shown;
      // A refused line still carries a readable id so that its error answer can be matched to the
      // call.
      EXPECT_EQ(bad->id, c.id) << shown;
    }
  }
  // A line of only spaces, tabs and a carriage return is a BlankLine, not a refusal.
  EXPECT_TRUE(std::holds_alternative<BlankLine>(decode_line(" \t\r")));
  // Entries that are not strings are dropped with order kept; "b" stays although it has no scheme,
  // so absoluteness is not checked at this step.
  auto open = decode_line(R"({"open_urls":["tovali://a",1,"b"]})");
  ASSERT_TRUE(std::holds_alternative<OpenUrlsLine>(open));
  EXPECT_EQ(std::get<OpenUrlsLine>(open).urls, (std::vector<std::string>{"tovali://a", "b"}));
  auto fetch = decode_line(R"({"id":3,"fetch":"/index.html"})");
  ASSERT_TRUE(std::holds_alternative<FetchLine>(fetch));
  EXPECT_EQ(std::get<FetchLine>(fetch).url, "/index.html");
  // `args` and `window` are taken from the line as given.
  auto call = decode_line(R"({"id":4,"cmd":"c","args":{"k":[1]},"window":"other"})");
  ASSERT_TRUE(std::holds_alternative<CallLine>(call));
  EXPECT_EQ(std::get<CallLine>(call).args, (json{{"k", json::array({1})}}));
  EXPECT_EQ(std::get<CallLine>(call).window, "other");
}

// The headless shell in this process, over pipes, with a handler of the test's own.
TEST(HeadlessShell, ACallDroppedUnansweredIsRejectedAndEndOfInputStillExits) {
  // Threads that each take over one invocation and drop it; they are joined after the run.
  std::vector<std::thread> droppers;
  // Guards `droppers`, which the handler fills and the test thread later walks.
  std::mutex mu;
  // Two calls; the handler answers neither, so each must be rejected by the shell itself.
  auto lines = run_headless(
      "{\"id\":1,\"cmd\":\"drop_now\"}\n{\"id\":2,\"cmd\":\"drop_later\"}\n", [&](shell::App&, shell::Invocation& inv) {
        // drop_now is left where it is and dropped when the shell lets go of it; drop_later is
        // moved out to a thread and dropped there.
        if (inv.cmd == "drop_later") {
          // Held by another thread, then dropped there: the loop must wait for it.
          std::lock_guard l(mu);
          droppers.emplace_back([held = std::move(inv)]() mutable { shell::Invocation gone = std::move(held); });
        }
        return true;  // handled, never answered
      });
  // run_headless has already returned, so both invocations are gone; joining only releases the
  // threads.
  for (auto& t : droppers) t.join();
  ASSERT_EQ(lines.size(), 2u);
  // The dropping thread may finish before or after the loop drops id 1, so lines are sorted by id
  // before comparing.
  std::sort(lines.begin(), lines.end(), [](const json& a, const json& b) { return a["id"] < b["id"]; });
  for (int i = 0; i < 2; ++i) EXPECT_EQ(lines[i], (json{{"id", i + 1}, {"err", shell::kDroppedUnanswered}}));
}

TEST(HeadlessShell, ALineOverTheCapIsRefusedUnreadAndTheNextIsAnswered) {
  // The prefix plus kMaxLineBytes zeros puts this line over the cap before its array is even
  // closed.
  std::string huge = "{\"id\":1,\"cmd\":\"echo\",\"args\":[" + std::string(shell::headless::kMaxLineBytes, '0');
  // The second copy has no newline, so the cap must also hold for a final unterminated line.
  std::string input = huge + "]}\n{\"id\":2,\"cmd\":\"echo\"}\n" + huge;  // the last one without newline
  int handled = 0;
  auto lines = run_headless(input, [&](shell::App&, shell::Invocation& inv) {
    ++handled;
    inv.responder.resolve(inv.cmd);
    return true;
  });
  // Only id 2 reaches the handler; both long lines are refused before decoding.
  EXPECT_EQ(handled, 1);
  // Refused unread, so the id is null even though the line begins with "id":1.
  const json too_long = {{"id", nullptr}, {"err", "invalid protocol line: longer than 1048576 bytes"}};
  EXPECT_EQ(lines, (std::vector<json>{too_long, {{"id", 2}, {"ok", "echo"}}, too_long}));
}

TEST(HeadlessShell, AnInputReaderThatCannotStartEndsTheLoopWithAClearLine) {
  // The read end goes to the backend; the write end stays open so input never ends.
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  FILE* out = std::tmpfile();
  FILE* errors = std::tmpfile();
  int ready = 0;
  // Stands in for starting the reader thread and always fails, so the loop must end without
  // reading.
  auto refuse = [](std::string_view, std::function<void()>) -> Result<std::thread> {
    return err("Resource temporarily unavailable (os error 11)");
  };
  auto built = shell::Builder::default_builder()
                   .setup([&](shell::App&) -> Result<void> {
                     // Counts set-up runs: set-up still runs once even though the reader never
                     // starts.
                     ++ready;
                     return ok();
                   })
                   .build(build_app_context(), shell::create_headless_backend({in[0], out, errors}, refuse));
  ASSERT_TRUE(built.ok());
  // The writer never closes: a loop that waited for input would hang here.
  const std::string line = "{\"id\":1,\"cmd\":\"echo\"}\n";
  EXPECT_EQ(write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // run_for_test returns 1 here, against 0 when end of input ends the loop.
  EXPECT_EQ((*built)->run_for_test(), 1);
  EXPECT_EQ(ready, 1);
  // Replacing `built` destroys the shell before the pipe ends are closed under it.
  built = err("released");
  close(in[0]);
  close(in[1]);
  // Reads a temp file from its start, then closes it.
  auto text = [](FILE* f) {
    std::rewind(f);
    std::string s;
    for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
    std::fclose(f);
    return s;
  };
  EXPECT_EQ(text(out), "") << "no line was read, so none is answered";
  // The start failure goes to the error stream with the reader's own message appended, as one
  // line.
  EXPECT_EQ(text(errors), "cannot start the input reader: Resource temporarily unavailable (os error 11)\n");
}

// One call of a page and the answer it must get.
struct Expected {
  // The command sent; `args` is its argument object.
  std::string cmd;
  json args;
  // Whether the answer has an `ok` key; if it does, `value` is the `ok` value, otherwise the `err`
  // text.
  bool ok;
  json value;
};

// Runs the calls in order through the headless shell; each answer is checked against its row.
void expect_answers(const std::vector<Expected>& rows) {
  // Each call's id is its row index, so answers can be matched back in any order.
  std::string input;
  for (size_t i = 0; i < rows.size(); ++i)
    input += json{{"id", i}, {"cmd", rows[i].cmd}, {"args", rows[i].args}}.dump() + "\n";
  // The handler declines every call, so all answers come from the shell's own commands.
  auto lines = run_headless(input, [](shell::App&, shell::Invocation&) { return false; });
  ASSERT_EQ(lines.size(), rows.size());
  for (const auto& line : lines) {
    // at() throws on an id that no row sent.
    const auto& row = rows.at(line["id"].get<size_t>());
    std::string shown = row.cmd + " " + row.args.dump();
    EXPECT_EQ(line.contains("ok"), row.ok) << shown << ": " << line.dump();
    EXPECT_EQ(line.contains("ok") ? line["ok"] : line["err"], row.value) << shown;
  }
}

// Empty when getcwd fails; the expected value for plugin:path|resolve is built from it.
std::string current_dir() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? buf : "";
}

// readlink does not terminate the buffer, so `n` gives the length; on failure n is -1, `exe` is
// empty, rfind gives npos and substr(0, npos) returns the empty string.
std::string executable_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return exe.substr(0, exe.rfind('/'));
}

TEST(HeadlessShell, AnswersTheGrantedQueriesFromItsWindowState) {
  // The one monitor the shell reports: 1920 by 1080 at the origin, its work area the whole screen.
  const json monitor = {
      {"name", "headless"},
      {"position", {{"x", 0}, {"y", 0}}},
      {"size", {{"width", 1920}, {"height", 1080}}},
      {"workArea", {{"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1920}, {"height", 1080}}}}},
      {"scaleFactor", 1.0}};
  const json none = json::object();
  auto point = [](double x, double y) { return json{{"x", x}, {"y", y}}; };
  // Wraps a value as the `value` argument the setters take.
  auto value = [](json v) { return json{{"value", std::move(v)}}; };
  // The refusal text for whole plug-ins this shell has no use for.
  auto unsupported = [](const std::string& cmd) { return "not supported: " + cmd + " has no use in this shell"; };
  // Rows run in order on one window, so each setter's effect shows in the rows after it. Points
  // fall on the monitor half-open: 1919.5 is inside, 1920 and -0.5 are not. The toggle rows show
  // maximising changes only while both maximizable and resizable hold: with either off the window
  // stays maximised. After set_size to 900 by 400, a window at 1900, -390 still overlaps the
  // monitor, one at x 1920 does not.
  expect_answers({
      {"plugin:window|available_monitors", none, true, json::array({monitor})},
      {"plugin:window|primary_monitor", none, true, monitor},
      {"plugin:window|current_monitor", none, true, monitor},
      {"plugin:window|monitor_from_point", point(1919.5, 1079), true, monitor},
      {"plugin:window|monitor_from_point", point(1920, 0), true, nullptr},
      {"plugin:window|monitor_from_point", point(-0.5, 10), true, nullptr},
      {"plugin:window|cursor_position", none, true, {{"x", 0}, {"y", 0}}},
      {"plugin:window|theme", none, true, nullptr},
      {"plugin:window|is_fullscreen", none, true, false},
      {"plugin:window|is_enabled", none, true, true},
      {"plugin:window|is_closable", none, true, true},
      {"plugin:window|is_minimizable", none, true, true},
      {"plugin:window|set_minimizable", value(false), true, nullptr},
      {"plugin:window|is_minimizable", none, true, false},
      // Maximised only where it may be: maximizable and resizable.
      {"plugin:window|is_maximizable", none, true, true},
      {"plugin:window|is_maximized", none, true, false},
      {"plugin:window|internal_toggle_maximize", none, true, nullptr},
      {"plugin:window|is_maximized", none, true, true},
      {"plugin:window|set_maximizable", value(false), true, nullptr},
      {"plugin:window|is_maximizable", none, true, false},
      {"plugin:window|internal_toggle_maximize", none, true, nullptr},
      {"plugin:window|is_maximized", none, true, true},
      {"plugin:window|set_maximizable", value(true), true, nullptr},
      {"plugin:window|set_resizable", value(false), true, nullptr},
      {"plugin:window|internal_toggle_maximize", none, true, nullptr},
      {"plugin:window|is_maximized", none, true, true},
      {"plugin:window|set_resizable", value(true), true, nullptr},
      {"plugin:window|internal_toggle_maximize", none, true, nullptr},
      {"plugin:window|is_maximized", none, true, false},
      {"plugin:window|start_resize_dragging", value("SouthEast"), false,
       "start_resize_dragging: the window is not shown"},
      // The web view fills the window.
      {"plugin:webview|webview_position", none, true, {{"x", 0}, {"y", 0}}},
      {"plugin:webview|webview_size", none, true, {{"width", 1000}, {"height", 480}}},
      {"plugin:window|set_size", value({{"Physical", {{"width", 900}, {"height", 400}}}}), true, nullptr},
      {"plugin:webview|webview_size", none, true, {{"width", 900}, {"height", 400}}},
      {"plugin:window|set_position", value({{"Physical", {{"x", 1900}, {"y", -390}}}}), true, nullptr},
      {"plugin:window|current_monitor", none, true, monitor},
      {"plugin:window|set_position", value({{"Physical", {{"x", 1920}, {"y", 0}}}}), true, nullptr},
      {"plugin:window|current_monitor", none, true, nullptr},
      {"plugin:webview|get_all_webviews", none, true, json::array({{{"label", "main"}, {"windowLabel", "main"}}})},
      {"plugin:webview|internal_toggle_devtools", none, false, "not supported: internal_toggle_devtools"},
      {"plugin:app|bundle_type", none, true, nullptr},
      {"plugin:app|shell_version", none, true, TOVALI_PROJECT_VERSION},
      {"plugin:app|supports_multiple_windows", none, true, false},
      {"plugin:app|remove_listener", {{"event", "back"}, {"id", 1}}, true, nullptr},
      {"plugin:path|basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, true, "b"},
      {"plugin:path|basename", {{"path", "/a/b.txt/"}, {"ext", nullptr}}, true, "b.txt"},
      {"plugin:path|dirname", {{"path", "/a/b/"}}, true, "/a"},
      {"plugin:path|extname", {{"path", "a.tar.gz"}}, true, "gz"},
      {"plugin:path|extname", {{"path", "/x/.bashrc"}}, false, "the path has no extension"},
      {"plugin:path|extname", {{"path", "index."}}, false, "the path has no extension"},
      {"plugin:path|is_absolute", {{"path", "a/b"}}, true, false},
      {"plugin:path|join", {{"paths", {"a", "", "..", "b/"}}}, true, "b/"},
      {"plugin:path|join", {{"paths", json::array()}}, true, "."},
      {"plugin:path|normalize", {{"path", "a//b/../c/"}}, true, "a/c/"},
      {"plugin:path|resolve", {{"paths", {"x", "../y"}}}, true, current_dir() + "/y"},
      {"plugin:path|resolve", {{"paths", {"/a", "/.."}}}, true, "/"},
      {"plugin:path|resolve_directory", {{"directory", 11}}, true, executable_dir()},
      {"plugin:path|resolve_directory",
       {{"directory", 11}, {"path", "web/../i.html"}},
       true,
       executable_dir() + "/i.html"},
      // No menu bar, status icon or image handles here.
      {"plugin:menu|new", none, false, unsupported("plugin:menu|new")},
      {"plugin:tray|new", none, false, unsupported("plugin:tray|new")},
      {"plugin:image|from_bytes", none, false, unsupported("plugin:image|from_bytes")},
      {"plugin:resources|close", none, false, unsupported("plugin:resources|close")},
  });
}

// Two registrations of the same event and handler must still get two different unsigned ids.
TEST(HeadlessShell, RegisteredAppListenersGetDistinctIds) {
  std::string input;
  for (int i = 0; i < 2; ++i)
    input +=
        json{{"id", i}, {"cmd", "plugin:app|register_listener"}, {"args", {{"event", "back"}, {"handler", 7}}}}.dump() +
        "\n";
  auto lines = run_headless(input, [](shell::App&, shell::Invocation&) { return false; });
  ASSERT_EQ(lines.size(), 2u);
  // The id must be an unsigned integer, the kind remove_listener accepts (it refuses -1).
  ASSERT_TRUE(lines[0]["ok"].is_number_unsigned()) << lines[0];
  ASSERT_TRUE(lines[1]["ok"].is_number_unsigned()) << lines[1];
  EXPECT_NE(lines[0]["ok"], lines[1]["ok"]);
}

TEST(HeadlessShell, RefusesBadArgumentsNamingTheKeyAndChangesNothing) {
  // The refusal text that names the offending key and the command.
  auto refused = [](const std::string& cmd, const std::string& key, const std::string& what) {
    return "invalid args `" + key + "` for command `" + cmd + "`: " + what;
  };
  const std::string point = "plugin:window|monitor_from_point", drag = "plugin:window|start_resize_dragging";
  const std::string directions = "expected one of East, North, NorthEast, NorthWest, South, SouthEast, SouthWest, West";
  const std::string listen = "plugin:app|register_listener", unlisten = "plugin:app|remove_listener";
  const std::string base = "plugin:path|basename", join = "plugin:path|join", dir = "plugin:path|resolve_directory";
  // Directory kinds run from 1 to 23; rows check 0, 24, -3, the float 3.0, the string "3",
  // UINT64_MAX and 4294967299, which is 2^32 + 3 and so shows the value is not cut to 32 bits.
  const std::string kind = "expected a directory kind from 1 to 23";
  const json none = json::object();
  // The is_maximizable and is_minimizable rows after the refused setters still answer true,
  // showing a refused call changes nothing.
  expect_answers({
      {point, none, false, refused(point, "x", "missing required key")},
      {point, {{"x", 1}}, false, refused(point, "y", "missing required key")},
      {point, {{"x", "1"}, {"y", 0}}, false, refused(point, "x", "expected a finite number")},
      {point, {{"x", 0}, {"y", nullptr}}, false, refused(point, "y", "expected a finite number")},
      {drag, none, false, refused(drag, "value", "missing required key")},
      {drag, {{"value", "east"}}, false, refused(drag, "value", directions)},
      {drag, {{"value", 1}}, false, refused(drag, "value", directions)},
      {"plugin:window|set_maximizable", {{"value", "no"}}, false, "invalid args `value`: expected a boolean"},
      {"plugin:window|set_minimizable", none, false, "invalid args `value`: expected a boolean"},
      {"plugin:window|is_maximizable", none, true, true},
      {"plugin:window|is_minimizable", none, true, true},
      {listen, {{"handler", 1}}, false, refused(listen, "event", "missing required key")},
      {listen, {{"event", 5}}, false, refused(listen, "event", "expected a string")},
      {unlisten, {{"event", "back"}, {"id", -1}}, false, refused(unlisten, "id", "expected a listener id")},
      {base, none, false, refused(base, "path", "missing required key")},
      {base, {{"path", 5}}, false, refused(base, "path", "expected a string")},
      {base, {{"path", "a"}, {"ext", 1}}, false, refused(base, "ext", "expected a string")},
      {"plugin:path|is_absolute",
       {{"path", json::array()}},
       false,
       refused("plugin:path|is_absolute", "path", "expected a string")},
      {join, none, false, refused(join, "paths", "missing required key")},
      {join, {{"paths", "a"}}, false, refused(join, "paths", "expected an array of strings")},
      {join, {{"paths", {"a", 1}}}, false, refused(join, "paths", "expected an array of strings")},
      {"plugin:path|resolve",
       {{"paths", {nullptr}}},
       false,
       refused("plugin:path|resolve", "paths", "expected an array of strings")},
      {dir, none, false, refused(dir, "directory", "missing required key")},
      {dir, {{"directory", 0}}, false, refused(dir, "directory", kind)},
      {dir, {{"directory", 24}}, false, refused(dir, "directory", kind)},
      {dir, {{"directory", -3}}, false, refused(dir, "directory", kind)},
      {dir, {{"directory", 3.0}}, false, refused(dir, "directory", kind)},
      {dir, {{"directory", "3"}}, false, refused(dir, "directory", kind)},
      {dir, {{"directory", 18446744073709551615ULL}}, false, refused(dir, "directory", kind)},
      {dir, {{"directory", 4294967299ULL}}, false, refused(dir, "directory", kind)},
      {dir, {{"directory", 11}, {"path", 5}}, false, refused(dir, "path", "expected a string")},
  });
}

}  // namespace
}  // namespace tovali
