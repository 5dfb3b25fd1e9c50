/*
 * App passes each event to in-process listeners and then to the backend's pages, routes
 * invocations to plugins or an invoke handler, and keeps the windows made at start-up. Builder
 * gathers plugins, a setup step and an invoke handler, and build moves them into a new App along
 * with the context, a backend and a blocking pool of up to 512 threads. run hands control to the
 * backend's loop, which calls on_ready to create the configured windows and run the asset and
 * setup steps.
 */
#include "shell/app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tovali::shell {

std::string not_supported(std::string_view command) {
  return "not supported: " + std::string(command) + " has no use in this shell";
}

App::~App() = default;

// Payloads carry outside text (URLs from the command line, callback queries): invalid UTF-8 is
// read lossily, each bad sequence becoming U+FFFD, rather than ending the process.
void App::emit(std::string_view event, const json& payload) {
  emit_json(event, payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Handlers are copied under the lock and called without it, so a handler may listen or unlisten;
// the shared_ptr keeps a removed handler alive while it runs. The pages receive the event even
// when no listener matches.
void App::emit_json(std::string_view event, std::string payload_json) {
  std::vector<std::shared_ptr<EventHandler>> handlers;
  {
    std::lock_guard lock(listeners_mu_);
    auto [b, e] = listeners_.equal_range(event);
    for (auto it = b; it != e; ++it) handlers.push_back(it->second.second);
  }
  if (!handlers.empty()) {
    Event ev{std::string(event), payload_json};
    for (auto& h : handlers) (*h)(ev);
  }
  backend_->emit_to_pages(event, payload_json);
}

// The ID comes from an atomic counter, so it is unique without holding the listener lock.
ListenerId App::listen(std::string event, EventHandler handler) {
  ListenerId id = next_listener_.fetch_add(1);
  std::lock_guard lock(listeners_mu_);
  listeners_.emplace(std::move(event), std::make_pair(id, std::make_shared<EventHandler>(std::move(handler))));
  return id;
}

// Removes the first entry with this ID; an unknown ID does nothing.
void App::unlisten(ListenerId id) {
  std::lock_guard lock(listeners_mu_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it)
    if (it->second.first == id) {
      listeners_.erase(it);
      return;
    }
}

std::optional<Window> App::find_window(std::string_view label) const {
  std::lock_guard lock(windows_mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

// A window the backend fails to create is skipped. An error from the setup step is passed to
// fatal.
void App::on_ready() {
  for (const auto& wc : context_.config.windows) {
    auto impl = backend_->create_window(wc);
    if (!impl) continue;
    std::lock_guard lock(windows_mu_);
    windows_.emplace(wc.label, Window(std::move(impl)));
  }
  if (context_.assets) context_.assets->setup(*this);
  if (setup_) {
    auto r = setup_(*this);
    if (!r) fatal("error while running the set-up step", r.error());
  }
}

// _exit skips destructors and atexit handlers, so both streams are flushed by hand first.
void App::run() {
  int code = run_for_test();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

int App::run_for_test() {
  return backend_->run_loop([this] { on_ready(); });
}

// Commands with the plugin prefix pass the grant check before any lookup. Example:
// "plugin:fs|read" gives plugin "fs" and command "read", and "plugin:fs" with no bar gives an
// empty command. Registered plugins are tried before the core ones, and the first with a matching
// name answers. Other commands go to the invoke handler.
void App::dispatch(Invocation inv) {
  std::string_view cmd = inv.cmd;
  constexpr std::string_view kPrefix = "plugin:";
  if (cmd.substr(0, kPrefix.size()) == kPrefix) {
    if (!context_.grants.allows(cmd, inv.window_label, inv.local_page)) {
      inv.responder.reject(acl_rejection(cmd));
      return;
    }
    std::string_view rest = cmd.substr(kPrefix.size());
    size_t bar = rest.find('|');
    std::string_view plugin = rest.substr(0, bar);
    std::string_view command = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    std::string full(cmd);
    for (auto& p : plugins_)
      if (p->name() == plugin) {
        if (!p->handle(*this, command, inv)) inv.responder.reject(not_supported(full));
        return;
      }
    if (!dispatch_core_plugin(plugin, command, inv)) inv.responder.reject(not_supported(full));
    return;
  }
  if (invoke_handler_ && invoke_handler_(*this, inv)) return;
  inv.responder.reject("command " + inv.cmd + " not found");
}

Builder& Builder::plugin(std::unique_ptr<Plugin> p) {
  plugins_.push_back(std::move(p));
  return *this;
}
Builder& Builder::setup(SetupStep step) {
  setup_ = std::move(step);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

// A context with neither windows nor a product name is refused. A null backend is replaced by
// create_backend. The backend is attached before plugins initialize, so they can reach it.
Result<std::unique_ptr<App>> Builder::build(AppContext context, std::unique_ptr<Backend> backend) {
  if (context.config.windows.empty() && context.config.product_name.empty())
    return err("the application context has no configuration");
  std::unique_ptr<App> app(new App());
  app->context_ = std::move(context);
  app->backend_ = backend ? std::move(backend) : create_backend();
  if (!app->backend_) return err("no shell backend");
  app->plugins_ = std::move(plugins_);
  app->states_ = std::move(states_);
  app->setup_ = std::move(setup_);
  app->invoke_handler_ = std::move(invoke_handler_);
  app->pool_ = std::make_unique<runtime::BlockingPool>(512);
  char exe[4096];
  // readlink does not add a terminator, so only n bytes are used. On failure, the executable path
  // and resource directory stay empty; a path with no slash leaves the resource directory empty.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    app->executable_path_.assign(exe, static_cast<size_t>(n));
    auto slash = app->executable_path_.rfind('/');
    app->resource_dir_ = app->executable_path_.substr(0, slash == std::string::npos ? 0 : slash);
  }
  app->backend_->attach(*app);
  for (auto& p : app->plugins_) p->initialize(*app);
  return app;
}

}  // namespace tovali::shell
