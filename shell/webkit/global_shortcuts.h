// System-wide shortcuts through X11 key grabs on the root window. Main thread only.
#pragma once

#include <functional>
#include <map>
#include <string>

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
  std::map<std::string, Grab> grabs_;  // by the text as registered
};

}  // namespace tovali::shell::webkit
