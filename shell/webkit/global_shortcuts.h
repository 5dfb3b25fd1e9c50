// System-wide shortcuts through X11 key grabs on the root window. Main thread only. Which shortcuts
// are registered is the plug-in's to keep; this grabs their keys. Two key names can sit on one key
// ("Ctrl+equal" and "Ctrl+plus"): the key stays grabbed while any shortcut added here uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "shell/shortcut.h"

namespace tovali::shell::webkit {

class GlobalShortcuts {
 public:
  using Trigger = std::function<void(const std::string& shortcut)>;
  ~GlobalShortcuts();
  // `shortcut` is the text as registered, `keys` what it names.
  Result<void> add(const std::string& shortcut, const Shortcut& keys, Trigger on_press);
  Result<void> remove(const std::string& shortcut);

 private:
  using Key = std::pair<unsigned, uint32_t>;  // the keycode and the X11 modifiers
  struct Grab {
    Key key;
    Trigger on_press;
  };
  static int filter(void* xevent, void* event, void* self);
  bool filter_installed_ = false;
  std::map<std::string, Grab> grabs_;              // by the text as registered
  std::map<Key, std::vector<std::string>> users_;  // each grabbed key's shortcuts, in the order added
};

}  // namespace tovali::shell::webkit
