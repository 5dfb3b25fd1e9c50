/*
 * Grabs keys on the X11 root window so shortcuts fire while other windows have focus, and routes
 * their presses to triggers. add turns a parsed shortcut into a keycode and modifier mask, grabs
 * each distinct key once, and installs a GDK event filter on first use. remove ungrabs a key only
 * when the last shortcut on it goes. grabs_ maps each registered text to its key and trigger,
 * users_ maps each key to its texts, and filter looks each key press up in users_.
 */
#include "shell/webkit/global_shortcuts.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "shell/webkit/accelerator.h"

namespace tovali::shell::webkit {
namespace {

// Lock keys must not hide a shortcut: grab every combination of Caps Lock and Num Lock.
constexpr unsigned kIgnoredMasks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// Set by on_x_error during a grab. A failed XGrabKey arrives as an X error, so the handler records
// its code for add to read after XSync.
int g_grab_error = 0;
int on_x_error(Display*, XErrorEvent* e) {
  g_grab_error = e->error_code;
  return 0;
}

Display* x_display() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display) ? GDK_DISPLAY_XDISPLAY(display) : nullptr;
}

}  // namespace

// The texts are copied first because remove erases from grabs_, which would invalidate a loop over
// it.
GlobalShortcuts::~GlobalShortcuts() {
  std::vector<std::string> keys;
  for (auto& [k, _] : grabs_) keys.push_back(k);
  for (auto& k : keys) (void)remove(k);
}

Result<void> GlobalShortcuts::add(const std::string& shortcut, const Shortcut& keys, Trigger on_press) {
  Display* x = x_display();
  if (!x) return err("global shortcuts are not available: this display server does not let applications grab keys");
  if (grabs_.contains(shortcut)) return err("shortcut " + shortcut + " is already registered");
  Accelerator acc = x11_accelerator(keys);
  KeySym sym = acc.keysym.empty() ? NoSymbol : XStringToKeysym(acc.keysym.c_str());
  KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(x, sym);
  if (code == 0) return err("shortcut " + shortcut + ": this keyboard has no such key");
  Key key{code, acc.modifiers};
  // operator[] creates an empty list for a new key; an empty list is what triggers the grab below.
  auto& users = users_[key];
  if (users.empty()) {
    Window root = DefaultRootWindow(x);
    // The first XSync drains earlier requests so their errors are not blamed on this grab. The
    // second makes the server answer the grabs before the old handler returns.
    XSync(x, False);
    g_grab_error = 0;
    auto old = XSetErrorHandler(on_x_error);
    for (unsigned m : kIgnoredMasks) XGrabKey(x, code, acc.modifiers | m, root, False, GrabModeAsync, GrabModeAsync);
    XSync(x, False);
    XSetErrorHandler(old);
    // Any error on any lock variant ungrabs all four and drops the entry operator[] made, so a key
    // is never left half grabbed.
    if (g_grab_error != 0) {
      for (unsigned m : kIgnoredMasks) XUngrabKey(x, code, acc.modifiers | m, root);
      XSync(x, False);
      users_.erase(key);
      return err("shortcut " + shortcut + " is taken by another application");
    }
  }
  if (!filter_installed_) {
    // A null window makes GDK pass every X event to filter, including key presses on the root
    // window.
    gdk_window_add_filter(nullptr, reinterpret_cast<GdkFilterFunc>(&GlobalShortcuts::filter), this);
    filter_installed_ = true;
  }
  users.push_back(shortcut);
  grabs_[shortcut] = Grab{key, std::move(on_press)};
  return ok();
}

Result<void> GlobalShortcuts::remove(const std::string& shortcut) {
  auto it = grabs_.find(shortcut);
  if (it == grabs_.end()) return ok();
  Key key = it->second.key;
  grabs_.erase(it);
  auto users = users_.find(key);
  if (users == users_.end()) return ok();
  std::erase(users->second, shortcut);
  if (!users->second.empty()) return ok();  // another shortcut still uses the key
  users_.erase(users);
  if (Display* x = x_display()) {
    for (unsigned m : kIgnoredMasks) XUngrabKey(x, key.first, key.second | m, DefaultRootWindow(x));
    XSync(x, False);
  }
  return ok();
}

int GlobalShortcuts::filter(void* xevent, void*, void* data) {
  auto* self = static_cast<GlobalShortcuts*>(data);
  auto* ev = static_cast<XEvent*>(xevent);
  if (ev->type != KeyPress) return GDK_FILTER_CONTINUE;
  // Caps Lock and Num Lock bits are masked off to match the grab. Shift+Ctrl with Caps Lock, state
  // 0b111, looks up 0b101.
  unsigned mods = ev->xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
  auto users = self->users_.find({ev->xkey.keycode, mods});
  if (users == self->users_.end()) return GDK_FILTER_CONTINUE;
  // Every shortcut on the key fires; a trigger may add or remove shortcuts, so they are copied first.
  std::vector<std::pair<std::string, Trigger>> fired;
  for (const auto& text : users->second) fired.emplace_back(text, self->grabs_.at(text).on_press);
  for (auto& [text, trigger] : fired) trigger(text);
  return GDK_FILTER_REMOVE;
}

}  // namespace tovali::shell::webkit
