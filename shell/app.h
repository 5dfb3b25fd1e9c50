// The desktop web-view application shell: builder, running application, events, states, plug-ins.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "shell/context.h"
#include "shell/invocation.h"
#include "shell/runtime/runtime.h"
#include "shell/shortcut.h"
#include "shell/window.h"

namespace tovali::shell {

class App;

struct Event {
  std::string name;
  std::string payload;  // JSON text
};
using EventHandler = std::function<void(const Event&)>;
using ListenerId = uint64_t;

// A plug-in serves the commands "plugin:<name>|<command>" that passed the grants.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual void initialize(App& app) { (void)app; }
  // False: the plug-in has no such command.
  virtual bool handle(App& app, std::string_view command, Invocation& inv) = 0;
};

// What differs between the headless driver and a real web view.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual void attach(App& app) { (void)app; }
  // Main thread, when the loop is ready.
  virtual std::shared_ptr<WindowBackend> create_window(const WindowConfig& config) = 0;
  // Any thread: delivers an event to every page listener.
  virtual void emit_to_pages(std::string_view event, const std::string& payload_json) = 0;
  // Main thread: runs the loop, calls on_ready once, returns the exit code.
  virtual int run_loop(const std::function<void()>& on_ready) = 0;
  // Any thread: ends the loop with `code`.
  virtual void request_exit(int code) = 0;
  // Runs `f` on the main loop (at once when already on it).
  virtual void run_on_main(std::function<void()> f) = 0;

  // Plug-in services; a backend that has none answers a clear error.
  virtual void message_box(const json& /*args*/, Responder r) { r.reject("not supported: message box"); }
  // Grab and release the keys of a global shortcut; the plug-in keeps which are registered, parses
  // each text and asks to grab only keys no registered one names, to release only one it has.
  virtual Result<void> register_shortcut(const std::string& accelerator, const Shortcut& keys) {
    (void)keys;
    return err("not supported: global shortcut " + accelerator);
  }
  virtual Result<void> unregister_shortcut(const std::string& accelerator) {
    return err("not supported: global shortcut " + accelerator);
  }
  virtual void updater_command(App& app, std::string_view command, Invocation& inv);
  virtual Result<void> restart() { return err("not supported: restart"); }
};

// Chosen at link time: each executable links exactly one backend library.
std::unique_ptr<Backend> create_backend();

// The deep-link plug-in's per-application state.
class DeepLink {
 public:
  using OpenUrlHandler = std::function<void(const std::vector<std::string>& urls)>;
  // Calls `handler` for every "deep-link://new-url" whose payload is an array of absolute URLs.
  ListenerId on_open_url(App& app, OpenUrlHandler handler);
  // The system asks the running application to open `urls`.
  static void system_open_urls(App& app, const std::vector<std::string>& urls);
};
// Whether `payload` is a JSON array of strings that parse as absolute URLs; fills `urls`.
bool parse_open_url_payload(std::string_view payload, std::vector<std::string>& urls);
bool is_absolute_url(std::string_view text);

using InvokeHandler = std::function<bool(App& app, Invocation& inv)>;
using SetupStep = std::function<Result<void>(App& app)>;

class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  const AppContext& context() const { return context_; }
  const AppConfig& config() const { return context_.config; }
  const PackageInfo& package_info() const { return context_.package; }

  // Events go to every native listener and to every page.
  void emit(std::string_view event, const json& payload);
  // The same with a payload already serialised as JSON text.
  void emit_json(std::string_view event, std::string payload_json);
  ListenerId listen(std::string event, EventHandler handler);
  void unlisten(ListenerId id);

  std::optional<Window> find_window(std::string_view label) const;

  template <class T>
  std::shared_ptr<T> state() const {
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  DeepLink& deep_link() { return deep_link_; }
  runtime::BlockingPool& blocking_pool() { return *pool_; }
  Backend& backend() { return *backend_; }

  // Where the bundle's resources and the executable live.
  const std::string& resource_dir() const { return resource_dir_; }
  const std::string& executable_path() const { return executable_path_; }

  // Entry for every page call: grants, plug-ins, then the application's handler.
  void dispatch(Invocation inv);

  // Runs the loop; ends the process with the loop's exit code.
  [[noreturn]] void run();
  // For tests: runs the loop and returns its exit code.
  int run_for_test();
  void exit(int code) { backend_->request_exit(code); }

 private:
  friend class Builder;
  App() = default;
  void on_ready();
  bool dispatch_core_plugin(std::string_view plugin, std::string_view command, Invocation& inv);

  AppContext context_;
  std::unique_ptr<Backend> backend_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  SetupStep setup_;
  InvokeHandler invoke_handler_;
  std::unique_ptr<runtime::BlockingPool> pool_;
  DeepLink deep_link_;
  std::string resource_dir_, executable_path_;

  mutable std::mutex windows_mu_;
  std::map<std::string, Window, std::less<>> windows_;

  std::mutex listeners_mu_;
  std::multimap<std::string, std::pair<ListenerId, std::shared_ptr<EventHandler>>, std::less<>> listeners_;
  std::atomic<ListenerId> next_listener_{1};
};

class Builder {
 public:
  // No menu set; the shell's default application menu enabled.
  static Builder default_builder() { return Builder(); }

  Builder& plugin(std::unique_ptr<Plugin> p);
  Builder& setup(SetupStep step);
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    auto key = std::type_index(typeid(T));
    if (states_.count(key)) fatal(std::string("state already managed for type ") + typeid(T).name());
    states_[key] = std::move(state);
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler);
  // Without a backend, the one linked into the executable.
  Result<std::unique_ptr<App>> build(AppContext context, std::unique_ptr<Backend> backend = nullptr);

 private:
  Builder() = default;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  SetupStep setup_;
  InvokeHandler invoke_handler_;
};

// The shell's plug-ins, each in its default construction.
namespace plugins {
std::unique_ptr<Plugin> dialog();
std::unique_ptr<Plugin> updater();
std::unique_ptr<Plugin> process();
std::unique_ptr<Plugin> deep_link();
std::unique_ptr<Plugin> global_shortcut();
}  // namespace plugins

// The text a granted command answers when this shell has no use for it.
std::string not_supported(std::string_view command);

}  // namespace tovali::shell
