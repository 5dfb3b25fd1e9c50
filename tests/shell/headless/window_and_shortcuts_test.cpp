// The headless shell answers as the real window does: dragging a hidden window is refused, and
// global shortcuts are registered once each, over its protocol lines with hostile sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/headless/headless.h"
#include "tests/shell/headless/run_headless.h"

namespace tovali {
namespace {

// One protocol request: a command name and its arguments, which default to an empty object, so
// every line sent carries an args member.
struct Call {
  std::string cmd;
  json args = json::object();
};

// The application's configuration and grants with the global-shortcut plug-in. "test_show" and
// "test_hide" show and hide the calling window. Answers come back in the order of the calls.
std::vector<json> answers(const std::vector<Call>& calls) {
  // All calls are joined into one input text, one newline-ended JSON line each, and the id of each
  // line is its index in calls. Answer i can then be matched to call i.
  std::string input;
  for (size_t i = 0; i < calls.size(); ++i)
    input += json{{"id", i}, {"cmd", calls[i].cmd}, {"args", calls[i].args}}.dump() + "\n";
  // The extra command handler for the run. It takes only test_show and test_hide and returns true
  // once it has answered. For every other command it returns false, so the command goes on to the
  // window and shortcut handling.
  auto window_op = [](shell::App& app, shell::Invocation& inv) {
    if (inv.cmd != "test_show" && inv.cmd != "test_hide") return false;
    auto w = app.find_window(inv.window_label);
    // A missing window becomes an error Result, so one reject path answers it. Otherwise the
    // window that sent the call is shown or hidden.
    auto done = !w ? Result<void>(err("no window")) : inv.cmd == "test_show" ? (*w)->show() : (*w)->hide();
    // Each handled call is answered once: resolved with null on success, or rejected with the
    // error text.
    if (done) inv.responder.resolve(nullptr);
    else inv.responder.reject(done.error());
    return true;
  };
  // The whole input is given at once, together with the handler and the global-shortcut plug-in.
  // The answer lines come back parsed as JSON.
  auto lines = testing::run_headless(input, window_op, shell::plugins::global_shortcut());
  // A wrong count or an id out of sequence is only recorded as a failure, and the lines are still
  // returned, so callers can also report the answers that did come back.
  EXPECT_EQ(lines.size(), calls.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i]["id"], i) << "answered out of order";
  return lines;
}

// The two answer shapes the tables expect: an "ok" member holding the value (null by default), or
// an "err" member holding the refusal text.
json answered(json v = nullptr) { return {{"ok", std::move(v)}}; }
json refusal(std::string text) { return {{"err", std::move(text)}}; }

// Runs every call of the table in one headless run. Each answer is then compared with its row
// after its id is removed, since answers() has already checked the ids.
void expect_answers(const std::vector<std::pair<Call, json>>& rows) {
  std::vector<Call> calls;
  for (const auto& [c, _] : rows) calls.push_back(c);
  auto lines = answers(calls);
  // ASSERT ends the test before lines is indexed past its end when fewer answers came back.
  ASSERT_EQ(lines.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    json got = lines[i];
    got.erase("id");
    // The arguments are cut to 80 characters in the message because some rows carry names of a
    // million bytes.
    EXPECT_EQ(got, rows[i].second) << i << ": " << rows[i].first.cmd << " " << rows[i].first.args.dump().substr(0, 80);
  }
}

// The same refusal text comes both before the first show and after the hide, so visibility must be
// followed both ways, not just set once.
TEST(HeadlessWindow, StartDraggingIsRefusedWhileTheWindowIsHidden) {
  const std::string drag = "plugin:window|start_dragging", visible = "plugin:window|is_visible";
  const json hidden = refusal("start_dragging: the window is not shown");
  expect_answers({
      {{visible}, answered(false)},
      {{drag}, hidden},
      {{"test_show"}, answered()},
      {{drag}, answered()},
      {{"plugin:window|minimize"}, answered()},
      {{drag}, answered()},  // minimised is still shown, as the window has it
      {{"test_hide"}, answered()},
      {{drag}, hidden},
      {{visible}, answered(false)},
  });
}

// While the window is hidden, the resize drag is refused only while the size can change. With
// set_resizable false it answers ok. Once resizable is true again, it is refused until test_show.
TEST(HeadlessWindow, ResizeDraggingIsRefusedWhileHiddenUnlessTheSizeIsFixed) {
  const std::string drag = "plugin:window|start_resize_dragging", resizable = "plugin:window|set_resizable";
  const json edge = {{"value", "SouthEast"}};
  const json hidden = refusal("start_resize_dragging: the window is not shown");
  expect_answers({
      {{drag, edge}, hidden},
      {{resizable, {{"value", false}}}, answered()},
      {{drag, edge}, answered()},  // a fixed size starts nothing, shown or not
      {{resizable, {{"value", true}}}, answered()},
      {{"test_show"}, answered()},
      {{drag, edge}, answered()},
      {{"test_hide"}, answered()},
      {{drag, edge}, hidden},
  });
}

// Three rules are shown here. A list that reaches an already-registered key is refused, but the
// names before it stay registered, so Alt+1 is registered and Alt+2 is not. A non-string element
// fails the argument check before anything is registered, so Alt+3 stays free. unregister_all also
// clears Alt+1.
TEST(HeadlessShortcuts, ADuplicateIsRefusedWithTheWindowsText) {
  const std::string reg = "plugin:global-shortcut|register", unreg = "plugin:global-shortcut|unregister";
  const std::string is = "plugin:global-shortcut|is_registered";
  auto one = [](const std::string& s) { return json{{"shortcut", s}}; };
  auto dup = [](const std::string& s) { return refusal("shortcut " + s + " is already registered"); };
  const std::string keys = "CommandOrControl+Shift+K";
  expect_answers({
      {{reg, one(keys)}, answered()},
      {{reg, one(keys)}, dup(keys)},
      {{reg, {{"shortcuts", {"Alt+1", keys, "Alt+2"}}}}, dup(keys)},
      {{is, one("Alt+1")}, answered(true)},
      {{is, one("Alt+2")}, answered(false)},
      {{reg, {{"shortcuts", {"Alt+3", 3}}}},
       refusal("invalid args `shortcuts` for command `" + reg + "`: expected an array of strings")},
      {{is, one("Alt+3")}, answered(false)},
      {{unreg, one(keys)}, answered()},
      {{reg, one(keys)}, answered()},
      {{"plugin:global-shortcut|unregister_all"}, answered()},
      {{is, one(keys)}, answered(false)},
      {{is, one("Alt+1")}, answered(false)},
  });
}

// The texts the real window refuses are refused here with its words, and never registered.
TEST(HeadlessShortcuts, AnInvalidTextIsRefusedWithTheWindowsText) {
  const std::string reg = "plugin:global-shortcut|register", is = "plugin:global-shortcut|is_registered";
  auto one = [](const std::string& s) { return json{{"shortcut", s}}; };
  auto invalid = [](const std::string& s) { return refusal("invalid shortcut: " + s); };
  // The length argument keeps the NUL byte as the middle one of three. Built from the literal
  // alone, the string would stop at the NUL.
  const std::string nul("a\0b", 3), separator = "\xE2\x80\xA8";  // U+2028
  // The list stops at the empty text: Alt+1 before it is registered and Alt+2 after it is not. The
  // last two rows show that register compares the parsed keys, so "alt + digit1" counts as Alt+1.
  // is_registered, however, answers false for that spelling.
  expect_answers({
      {{reg, one("")}, invalid("")},
      {{reg, one(nul)}, invalid(nul)},
      {{reg, one(separator)}, invalid(separator)},
      {{reg, one("Ctrl+Shift")}, invalid("Ctrl+Shift")},
      {{reg, one("Ctrl+K+")}, invalid("Ctrl+K+")},
      {{reg, one("K+Ctrl")}, refusal("invalid shortcut: K+Ctrl (the key must come last)")},
      {{reg, {{"shortcuts", {"Alt+1", "", "Alt+2"}}}}, invalid("")},
      {{is, one("")}, answered(false)},
      {{is, one(nul)}, answered(false)},
      {{is, one(separator)}, answered(false)},
      {{is, one("Alt+1")}, answered(true)},
      {{is, one("Alt+2")}, answered(false)},
      // Another spelling of registered keys is the same shortcut, as in the window.
      {{reg, one("alt + digit1")}, refusal("shortcut alt + digit1 is already registered")},
      {{is, one("alt + digit1")}, answered(false)},
  });
}

// Lines as large as the protocol takes: one name of a million bytes, one list of 100,000 names.
TEST(HeadlessShortcuts, HugeNamesAndListsAreTakenWhole) {
  const std::string reg = "plugin:global-shortcut|register", unreg = "plugin:global-shortcut|unregister";
  const std::string is = "plugin:global-shortcut|is_registered";
  std::string huge;
  while (huge.size() < 1'000'000) huge += "Ctrl+";
  huge += "K";
  const std::string huge_key(1'000'000, 'k');
  // Every modifier set with every letter and function key, then texts no shortcut has.
  json many = json::array();
  // 8 modifier sets times 26 letters plus 24 function keys gives 400 valid texts. None of them
  // uses Ctrl, so registering them never meets the huge Ctrl+K.
  for (const char* mods :
       {"", "Shift+", "Alt+", "Super+", "Shift+Alt+", "Shift+Super+", "Alt+Super+", "Shift+Alt+Super+"}) {
    for (char c = 'A'; c <= 'Z'; ++c) many.push_back(mods + std::string(1, c));
    for (int i = 1; i <= 24; ++i) many.push_back(mods + ("F" + std::to_string(i)));
  }
  const size_t valid = many.size();
  json unknown = many;
  while (unknown.size() < 100'000) unknown.push_back("F" + std::to_string(unknown.size()));
  // Registering unknown is refused at its first entry, A, before any invalid text is reached.
  // Unregistering the same list still answers ok and frees all 400 valid keys. After that, many
  // registers again while huge stays registered throughout.
  expect_answers({
      {{reg, {{"shortcut", huge}}}, answered()},
      {{reg, {{"shortcut", huge}}}, refusal("shortcut " + huge + " is already registered")},
      {{reg, {{"shortcut", "Ctrl+K"}}}, refusal("shortcut Ctrl+K is already registered")},
      {{is, {{"shortcut", huge}}}, answered(true)},
      {{is, {{"shortcut", huge.substr(1)}}}, answered(false)},
      {{reg, {{"shortcut", huge_key}}}, refusal("invalid shortcut: " + huge_key)},
      {{reg, {{"shortcuts", many}}}, answered()},
      {{reg, {{"shortcuts", many}}}, refusal("shortcut A is already registered")},
      {{is, {{"shortcut", many[valid - 1]}}}, answered(true)},
      {{reg, {{"shortcuts", unknown}}}, refusal("shortcut A is already registered")},
      {{unreg, {{"shortcuts", unknown}}}, answered()},
      {{is, {{"shortcut", many[valid - 1]}}}, answered(false)},
      {{reg, {{"shortcuts", many}}}, answered()},
      {{is, {{"shortcut", huge}}}, answered(true)},
  });
}

}  // namespace
}  // namespace tovali
