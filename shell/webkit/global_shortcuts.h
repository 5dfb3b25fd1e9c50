// System-wide shortcuts through X11 key grabs on the root window. Main thread only. Which shortcuts
// are registered is the plug-in's to keep; this only refuses a second grab of the same keys.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/result.h"
#include "shell/webkit/accelerator.h"

namespace tovali::shell::webkit {

class GlobalShortcuts {
 public:
  using Trigger = std::function<void(const std::string& shortcut)>;
  ~GlobalShortcuts();
  Result<void> add(const std::string& shortcut, Trigger on_press);
  Result<void> remove(const std::string& shortcut);

 private:
  struct Grab {
    Accelerator acc;
    unsigned keycode = 0;
    std::string text;
    Trigger on_press;
  };
  static int filter(void* xevent, void* event, void* self);
  bool filter_installed_ = false;
  std::map<std::string, Grab> grabs_;                // by the text as registered
  std::set<std::pair<uint32_t, std::string>> held_;  // the modifiers and key of every grab
};

}  // namespace tovali::shell::webkit
