// The headless shell answers as the real window does: dragging a hidden window is refused, and
// global shortcuts are registered once each, over its protocol lines with hostile sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/headless/headless.h"
#include "tests/shell/headless/run_headless.h"

namespace tovali {
namespace {

struct Call {
  std::string cmd;
  json args = json::object();
};

// The application's configuration and grants with the global-shortcut plug-in. "test_show" and
// "test_hide" show and hide the calling window. Answers come back in the order of the calls.
std::vector<json> answers(const std::vector<Call>& calls) {
  std::string input;
  for (size_t i = 0; i < calls.size(); ++i)
    input += json{{"id", i}, {"cmd", calls[i].cmd}, {"args", calls[i].args}}.dump() + "\n";
  auto window_op = [](shell::App& app, shell::Invocation& inv) {
    if (inv.cmd != "test_show" && inv.cmd != "test_hide") return false;
    auto w = app.find_window(inv.window_label);
    auto done = !w ? Result<void>(err("no window")) : inv.cmd == "test_show" ? (*w)->show() : (*w)->hide();
    if (done) inv.responder.resolve(nullptr);
    else inv.responder.reject(done.error());
    return true;
  };
  auto lines = testing::run_headless(input, window_op, shell::plugins::global_shortcut());
  EXPECT_EQ(lines.size(), calls.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i]["id"], i) << "answered out of order";
  return lines;
}

json answered(json v = nullptr) { return {{"ok", std::move(v)}}; }
json refusal(std::string text) { return {{"err", std::move(text)}}; }

void expect_answers(const std::vector<std::pair<Call, json>>& rows) {
  std::vector<Call> calls;
  for (const auto& [c, _] : rows) calls.push_back(c);
  auto lines = answers(calls);
  ASSERT_EQ(lines.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    json got = lines[i];
    got.erase("id");
    EXPECT_EQ(got, rows[i].second) << i << ": " << rows[i].first.cmd << " " << rows[i].first.args.dump().substr(0, 80);
  }
}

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

// Lines as large as the protocol takes: one name of a million bytes, one list of 100,000 names.
TEST(HeadlessShortcuts, HugeNamesAndListsAreTakenWhole) {
  const std::string reg = "plugin:global-shortcut|register", unreg = "plugin:global-shortcut|unregister";
  const std::string is = "plugin:global-shortcut|is_registered";
  const std::string huge(1'000'000, 'k');
  json many = json::array();
  for (int i = 0; i < 100'000; ++i) many.push_back("F" + std::to_string(i));
  expect_answers({
      {{reg, {{"shortcut", huge}}}, answered()},
      {{reg, {{"shortcut", huge}}}, refusal("shortcut " + huge + " is already registered")},
      {{is, {{"shortcut", huge}}}, answered(true)},
      {{is, {{"shortcut", huge.substr(1)}}}, answered(false)},
      {{reg, {{"shortcuts", many}}}, answered()},
      {{reg, {{"shortcuts", many}}}, refusal("shortcut F0 is already registered")},
      {{is, {{"shortcut", "F99999"}}}, answered(true)},
      {{unreg, {{"shortcuts", many}}}, answered()},
      {{is, {{"shortcut", "F99999"}}}, answered(false)},
      {{is, {{"shortcut", huge}}}, answered(true)},
  });
}

}  // namespace
}  // namespace tovali
