// The real window's own parts on a virtual display, in this process: dragging is refused while the
// window is hidden (with no GTK complaint), and a key stays grabbed while any shortcut uses it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "desktop_session.h"
#include "shell/shortcut.h"
#include "shell/webkit/global_shortcuts.h"
#include "shell/webkit/main_loop.h"
#include "shell/webkit/webkit_window.h"

namespace tovali::e2e {
namespace {

// One virtual display, one GTK initialisation and one set of log handlers are shared by the whole
// suite.
class RealWindowParts : public ::testing::Test {
 protected:
  // The variables from app_environment are set before gtk_init_check, so GTK opens the virtual
  // display and uses the private home. If the display did not start, the early return leaves
  // gtk_ready_ false.
  static void SetUpTestSuite() {
    home_ = make_app_home("tovali-window-parts").dir;
    display_ = new VirtualDisplay();
    if (!display_->ok()) return;
    for (const std::string& entry : app_environment(display_->name(), home_)) {
      // Each entry is split at its first '=', so a value that holds '=' stays whole.
      size_t eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    shell::webkit::set_main_thread();
    gtk_ready_ = gtk_init_check(nullptr, nullptr);
    // Criticals and warnings from these three domains go to complaints_, which lets a test check
    // that GTK stayed silent.
    for (const char* domain : {"Gtk", "Gdk", "GLib-GObject"})
      g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                        &RealWindowParts::note_complaint, nullptr);
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
    std::filesystem::remove_all(home_);
  }
  // If the suite set-up failed, each test fails here with the reason. Clearing complaints_ means a
  // test sees only the messages it caused itself.
  void SetUp() override {
    ASSERT_TRUE(display_ && display_->ok()) << "Xvfb did not start";
    ASSERT_TRUE(gtk_ready_) << "GTK could not open the display";
    complaints_.clear();
  }

  // A null domain or message is stored as an empty string.
  static void note_complaint(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer) {
    complaints_.push_back(std::string(domain ? domain : "") + ": " + (message ? message : ""));
  }

  static inline std::string home_;
  static inline VirtualDisplay* display_ = nullptr;
  static inline bool gtk_ready_ = false;
  static inline std::vector<std::string> complaints_;
};

// Turns a Result<void> into "ok" or its error text, so a failed EXPECT_EQ prints the actual
// answer.
std::string answer_of(const Result<void>& r) { return r ? "ok" : r.error(); }

TEST_F(RealWindowParts, DraggingAHiddenWindowIsRefused) {
  shell::WindowConfig config;
  config.title = "Tovali drag";
  // The window starts hidden, so the first drags meet the refusal.
  config.visible = false;
  auto window = std::make_shared<shell::webkit::WebKitWindow>(config, WEBKIT_WEB_VIEW(webkit_web_view_new()));
  const std::string hidden = "the window is not shown";
  EXPECT_EQ(answer_of(window->start_dragging()), "start_dragging: " + hidden);
  EXPECT_EQ(answer_of(window->start_resize_dragging(shell::ResizeDirection::kSouthEast)),
            "start_resize_dragging: " + hidden);
  ASSERT_TRUE(window->show().ok());
  EXPECT_EQ(answer_of(window->start_dragging()), "ok");
  ASSERT_TRUE(window->hide().ok());
  EXPECT_EQ(answer_of(window->start_dragging()), "start_dragging: " + hidden);
  EXPECT_EQ(complaints_, std::vector<std::string>{});
  EXPECT_TRUE(window->close().ok());
}

// A parse failure counts as a test failure, and an empty Shortcut comes back in its place.
shell::Shortcut keys_of(const std::string& text) {
  auto keys = shell::parse_shortcut(text);
  EXPECT_TRUE(keys) << keys.error();
  return keys ? *keys : shell::Shortcut{};
}

// "equal" and "plus" share a key: it stays grabbed until neither uses it.
TEST_F(RealWindowParts, AKeyStaysGrabbedWhileAnyShortcutUsesIt) {
  ::Display* probe = display_->x();
  // A keycode of 0 means this keymap has no key for the keysym.
  const unsigned key = XKeysymToKeycode(probe, XStringToKeysym("equal"));
  ASSERT_NE(key, 0u);
  ASSERT_EQ(XKeysymToKeycode(probe, XStringToKeysym("plus")), key) << "this keymap has plus on a key of its own";
  shell::webkit::GlobalShortcuts keys;
  auto none = [](const std::string&) {};
  // Registers s under its own text, with a callback that does nothing.
  auto add = [&](const std::string& s) { return answer_of(keys.add(s, keys_of(s), none)); };
  EXPECT_EQ(add("Ctrl+equal"), "ok");
  EXPECT_EQ(add("Ctrl+plus"), "ok");
  EXPECT_EQ(add("Ctrl+plus"), "shortcut Ctrl+plus is already registered");
  // A grab from the probe's own connection fails while the window holds the key, so grab_key
  // returning false shows the key is held.
  EXPECT_FALSE(grab_key(probe, key, ControlMask)) << "held by the window";
  EXPECT_EQ(answer_of(keys.remove("Ctrl+plus")), "ok");
  EXPECT_FALSE(grab_key(probe, key, ControlMask)) << "still held for Ctrl+equal";
  EXPECT_EQ(answer_of(keys.remove("Ctrl+plus")), "ok") << "removed twice releases nothing";
  EXPECT_FALSE(grab_key(probe, key, ControlMask));
  EXPECT_EQ(answer_of(keys.remove("Ctrl+equal")), "ok");
  // This grab succeeds and the probe keeps it, so the next add meets a key held by another client.
  ASSERT_TRUE(grab_key(probe, key, ControlMask)) << "released with its last user";
  // Now another client holds it.
  EXPECT_EQ(add("Ctrl+plus"), "shortcut Ctrl+plus is taken by another application");
  ungrab_key(probe, key, ControlMask);
  EXPECT_EQ(add("Ctrl+plus"), "ok") << "a refused grab left nothing behind";
  EXPECT_FALSE(grab_key(probe, key, ControlMask));
  // Other modifiers are another grab of the same key.
  EXPECT_EQ(add("Ctrl+Alt+equal"), "ok");
  EXPECT_EQ(answer_of(keys.remove("Ctrl+plus")), "ok");
  EXPECT_TRUE(grab_key(probe, key, ControlMask));
  ungrab_key(probe, key, ControlMask);
  EXPECT_FALSE(grab_key(probe, key, ControlMask | Mod1Mask));
  // A key the parser does not name has no keysym here.
  EXPECT_EQ(answer_of(keys.add("Ctrl+Nope", {shell::kShortcutControl, "Nope"}, none)),
            "shortcut Ctrl+Nope: this keyboard has no such key");
  EXPECT_EQ(complaints_, std::vector<std::string>{});
}

}  // namespace
}  // namespace tovali::e2e
