// The five plug-ins the application registers, each in its default construction.
#include <glib.h>

#include <iterator>
#include <list>
#include <set>
#include <unordered_map>

#include "base/json_parse.h"
#include "shell/app.h"
#include "shell/args.h"
#include "shell/shortcut.h"

namespace tovali::shell {

bool is_absolute_url(std::string_view text) {
  // GUri takes a C string, and its strict mode still lets blanks and control characters through,
  // which no URL holds literally.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) return false;
  return g_uri_is_valid(std::string(text).c_str(), G_URI_FLAGS_NONE, nullptr);
}

bool parse_open_url_payload(std::string_view payload, std::vector<std::string>& urls) {
  auto v = parse_json(payload);
  if (!v || !v->is_array()) return false;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string() || !is_absolute_url(e.get_ref<const std::string&>())) return false;
    out.push_back(e.get<std::string>());
  }
  urls = std::move(out);
  return true;
}

ListenerId DeepLink::on_open_url(App& app, OpenUrlHandler handler) {
  return app.listen("deep-link://new-url", [handler = std::move(handler)](const Event& ev) {
    std::vector<std::string> urls;
    if (parse_open_url_payload(ev.payload, urls)) handler(urls);
  });
}

void DeepLink::system_open_urls(App& app, const std::vector<std::string>& urls) {
  app.emit("deep-link://new-url", json(urls));
}

void Backend::updater_command(App& app, std::string_view command, Invocation& inv) {
  (void)app;
  inv.responder.reject(not_supported("plugin:updater|" + std::string(command)));
}

namespace plugins {
namespace {

class Dialog final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  bool handle(App& app, std::string_view command, Invocation& inv) override {
    if (command != "message") return false;
    app.backend().message_box(inv.args, std::move(inv.responder));
    return true;
  }
};

class Updater final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  bool handle(App& app, std::string_view command, Invocation& inv) override {
    app.backend().updater_command(app, command, inv);
    return true;
  }
};

class Process final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  bool handle(App& app, std::string_view command, Invocation& inv) override {
    if (command == "exit") {
      // Without a code the process ends with 0; any other value than a 32-bit integer is refused
      // rather than read as some code.
      auto code = optional_int32_arg(inv, "code");
      if (!code) {
        inv.responder.reject(code.error());
        return true;
      }
      inv.responder.resolve(nullptr);
      app.exit(code->value_or(0));
      return true;
    }
    if (command == "restart") {
      auto r = app.backend().restart();
      if (r) inv.responder.resolve(nullptr);
      else inv.responder.reject(r.error());
      return true;
    }
    return false;
  }
};

class DeepLinkPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }
  bool handle(App&, std::string_view, Invocation&) override { return false; }
};

// The shortcuts registered through the plug-in, in the order they were registered, by their text
// and by the keys it names. Looking a text up, adding or removing one costs the same however many
// there are.
class ShortcutRegistry {
 public:
  bool contains(const std::string& shortcut) const { return index_.contains(shortcut); }
  bool holds_keys(const Shortcut& keys) const { return keys_.contains(keys); }
  void add(const std::string& shortcut, const Shortcut& keys) {
    auto [it, added] = index_.try_emplace(shortcut);
    if (!added) return;
    order_.push_back(&it->first);  // a key's place in the map outlives rehashing
    it->second = {std::prev(order_.end()), keys};
    keys_.insert(keys);
  }
  void remove(const std::string& shortcut) {
    auto it = index_.find(shortcut);
    if (it == index_.end()) return;
    order_.erase(it->second.place);
    keys_.erase(it->second.keys);
    index_.erase(it);
  }
  const std::list<const std::string*>& in_order() const { return order_; }
  void clear() {
    order_.clear();
    index_.clear();
    keys_.clear();
  }

 private:
  struct Entry {
    std::list<const std::string*>::iterator place;
    Shortcut keys;
  };
  std::list<const std::string*> order_;
  std::unordered_map<std::string, Entry> index_;
  std::set<Shortcut> keys_;
};

// The shortcut texts a call names: every one of `shortcuts`, then `shortcut`. Either may be left
// out, not both; `required` is the key a call with neither is refused for. Nothing is decoded in
// part: one element that is not a string refuses the whole call.
Result<std::vector<std::string>> shortcut_texts(const Invocation& inv, const char* required) {
  bool list_given = inv.args.contains("shortcuts") && !inv.args.at("shortcuts").is_null();
  std::vector<std::string> out;
  if (list_given) {
    auto list = strings_arg(inv, "shortcuts");
    if (!list) return err(list.error());
    out = std::move(*list);
  }
  auto one = optional_string_arg(inv, "shortcut");
  if (!one) return err(one.error());
  if (*one) out.push_back(std::move(**one));
  if (!list_given && !*one) return err(invalid_arg_text(inv.cmd, required, "missing required key"));
  return out;
}

// The plug-in keeps which shortcuts are registered, the same in every shell; the backend only
// grabs and releases their keys. A list is taken in order up to the first shortcut refused: those
// before it stay registered, those after it are not tried.
class GlobalShortcut final : public Plugin {
 public:
  std::string_view name() const override { return "global-shortcut"; }
  bool handle(App& app, std::string_view command, Invocation& inv) override {
    auto& r = inv.responder;
    if (command == "register" || command == "unregister" || command == "is_registered") {
      auto shortcuts = shortcut_texts(inv, command == "is_registered" ? "shortcut" : "shortcuts");
      if (!shortcuts) {
        r.reject(shortcuts.error());
        return true;
      }
      std::lock_guard lock(mu_);
      if (command == "is_registered") {
        r.resolve(!shortcuts->empty() && registered_.contains(shortcuts->front()));
        return true;
      }
      for (const auto& s : *shortcuts) {
        bool known = registered_.contains(s);
        if (command == "unregister") {
          if (!known) continue;  // nothing to release
          auto released = app.backend().unregister_shortcut(s);
          if (!released) {
            r.reject(released.error());
            return true;
          }
          registered_.remove(s);
          continue;
        }
        if (known) {
          r.reject("shortcut " + s + " is already registered");
          return true;
        }
        auto keys = parse_shortcut(s);
        if (!keys) {
          r.reject(keys.error());
          return true;
        }
        // Another spelling of the same keys ("Ctrl+K", "Control+K") is the same shortcut.
        if (registered_.holds_keys(*keys)) {
          r.reject("shortcut " + s + " is already registered");
          return true;
        }
        auto grabbed = app.backend().register_shortcut(s, *keys);
        if (!grabbed) {
          r.reject(grabbed.error());
          return true;
        }
        registered_.add(s, *keys);
      }
      r.resolve(nullptr);
      return true;
    }
    if (command == "unregister_all") {
      std::lock_guard lock(mu_);
      for (const std::string* s : registered_.in_order()) (void)app.backend().unregister_shortcut(*s);
      registered_.clear();
      r.resolve(nullptr);
      return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  ShortcutRegistry registered_;
};

}  // namespace

std::unique_ptr<Plugin> dialog() { return std::make_unique<Dialog>(); }
std::unique_ptr<Plugin> updater() { return std::make_unique<Updater>(); }
std::unique_ptr<Plugin> process() { return std::make_unique<Process>(); }
std::unique_ptr<Plugin> deep_link() { return std::make_unique<DeepLinkPlugin>(); }
std::unique_ptr<Plugin> global_shortcut() { return std::make_unique<GlobalShortcut>(); }

}  // namespace plugins
}  // namespace tovali::shell
