#include "shell/webkit/global_shortcuts.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace tovali::shell::webkit {
namespace {

// Lock keys must not hide a shortcut: grab every combination of Caps Lock and Num Lock.
constexpr unsigned kIgnoredMasks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

int g_grab_error = 0;
int on_x_error(Display*, XErrorEvent* e) {
  g_grab_error = e->error_code;
  return 0;
}

}  // namespace

GlobalShortcuts::~GlobalShortcuts() {
  std::vector<std::string> keys;
  for (auto& [k, _] : grabs_) keys.push_back(k);
  for (auto& k : keys) (void)remove(k);
}

Result<void> GlobalShortcuts::add(const std::string& shortcut, Trigger on_press) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display))
    return err("global shortcuts are not available: this display server does not let applications grab keys");
  auto acc = parse_accelerator(shortcut);
  if (!acc) return std::move(acc).take_error();
  // Another spelling of the same keys ("Ctrl+K", "Control+K") is the same shortcut.
  if (held_.contains({acc->modifiers, acc->keysym})) return err("shortcut " + shortcut + " is already registered");
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  KeySym sym = XStringToKeysym(acc->keysym.c_str());
  KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(x, sym);
  if (code == 0) return err("shortcut " + shortcut + ": this keyboard has no such key");
  Window root = DefaultRootWindow(x);
  XSync(x, False);
  g_grab_error = 0;
  auto old = XSetErrorHandler(on_x_error);
  for (unsigned m : kIgnoredMasks) XGrabKey(x, code, acc->modifiers | m, root, False, GrabModeAsync, GrabModeAsync);
  XSync(x, False);
  XSetErrorHandler(old);
  if (g_grab_error != 0) {
    for (unsigned m : kIgnoredMasks) XUngrabKey(x, code, acc->modifiers | m, root);
    XSync(x, False);
    return err("shortcut " + shortcut + " is taken by another application");
  }
  if (!filter_installed_) {
    gdk_window_add_filter(nullptr, reinterpret_cast<GdkFilterFunc>(&GlobalShortcuts::filter), this);
    filter_installed_ = true;
  }
  held_.insert({acc->modifiers, acc->keysym});
  grabs_[shortcut] = Grab{*acc, code, shortcut, std::move(on_press)};
  return ok();
}

Result<void> GlobalShortcuts::remove(const std::string& shortcut) {
  auto it = grabs_.find(shortcut);
  if (it == grabs_.end()) return ok();
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) {
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    for (unsigned m : kIgnoredMasks)
      XUngrabKey(x, it->second.keycode, it->second.acc.modifiers | m, DefaultRootWindow(x));
    XSync(x, False);
  }
  held_.erase({it->second.acc.modifiers, it->second.acc.keysym});
  grabs_.erase(it);
  return ok();
}

int GlobalShortcuts::filter(void* xevent, void*, void* data) {
  auto* self = static_cast<GlobalShortcuts*>(data);
  auto* ev = static_cast<XEvent*>(xevent);
  if (ev->type != KeyPress) return GDK_FILTER_CONTINUE;
  unsigned mods = ev->xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
  for (auto& [_, g] : self->grabs_)
    if (g.keycode == ev->xkey.keycode && g.acc.modifiers == mods) {
      auto trigger = g.on_press;
      auto text = g.text;
      trigger(text);
      return GDK_FILTER_REMOVE;
    }
  return GDK_FILTER_CONTINUE;
}

}  // namespace tovali::shell::webkit
