// The five plug-ins the application registers, each in its default construction.
#include <glib.h>

#include <algorithm>

#include "base/json_parse.h"
#include "shell/app.h"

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
      int code = 0;
      if (auto it = inv.args.find("code"); it != inv.args.end() && it->is_number_integer()) {
        // An exit code that does not fit is refused rather than wrapped into another one.
        auto fits = i32_arg(inv, "code");
        if (!fits) {
          inv.responder.reject(fits.error());
          return true;
        }
        code = *fits;
      }
      inv.responder.resolve(nullptr);
      app.exit(code);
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

class GlobalShortcut final : public Plugin {
 public:
  std::string_view name() const override { return "global-shortcut"; }
  bool handle(App& app, std::string_view command, Invocation& inv) override {
    auto& r = inv.responder;
    auto shortcuts = [&]() -> std::vector<std::string> {
      std::vector<std::string> out;
      if (auto it = inv.args.find("shortcuts"); it != inv.args.end() && it->is_array())
        for (auto& s : *it)
          if (s.is_string()) out.push_back(s.get<std::string>());
      if (auto it = inv.args.find("shortcut"); it != inv.args.end() && it->is_string())
        out.push_back(it->get<std::string>());
      return out;
    };
    if (command == "register" || command == "unregister") {
      for (const auto& s : shortcuts()) {
        std::lock_guard lock(mu_);
        auto res = command == "register" ? app.backend().register_shortcut(s) : app.backend().unregister_shortcut(s);
        if (!res) {
          r.reject(res.error());
          return true;
        }
        if (command == "register") registered_.push_back(s);
        else std::erase(registered_, s);
      }
      r.resolve(nullptr);
      return true;
    }
    if (command == "is_registered") {
      auto list = shortcuts();
      std::lock_guard lock(mu_);
      r.resolve(!list.empty() && std::find(registered_.begin(), registered_.end(), list[0]) != registered_.end());
      return true;
    }
    if (command == "unregister_all") {
      std::lock_guard lock(mu_);
      for (const auto& s : registered_) (void)app.backend().unregister_shortcut(s);
      registered_.clear();
      r.resolve(nullptr);
      return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> registered_;
};

}  // namespace

std::unique_ptr<Plugin> dialog() { return std::make_unique<Dialog>(); }
std::unique_ptr<Plugin> updater() { return std::make_unique<Updater>(); }
std::unique_ptr<Plugin> process() { return std::make_unique<Process>(); }
std::unique_ptr<Plugin> deep_link() { return std::make_unique<DeepLinkPlugin>(); }
std::unique_ptr<Plugin> global_shortcut() { return std::make_unique<GlobalShortcut>(); }

}  // namespace plugins
}  // namespace tovali::shell
