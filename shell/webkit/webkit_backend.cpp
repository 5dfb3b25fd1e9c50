/*
 * Runs the application on GTK 3 and WebKitGTK. attach stores the App and builds the updater.
 * run_loop then starts GTK, settles single-instance ownership and the deep-link start URLs, calls
 * on_ready and enters gtk_main. Each window gets a web view whose user content manager injects the
 * bridge script into pages of the application's origin and routes their script messages to
 * on_message. on_message checks the page and the IPC key, then dispatches an Invocation whose
 * Responder hands the answer back to the page through PageReply on the main loop. Pages of the
 * private scheme are served by on_scheme_request, which decodes assets on the blocking pool.
 * windows_ and the queued events each have their own mutex because other threads emit events and
 * answer calls, while GTK and WebKit work is moved onto the main loop with post_to_main or
 * run_on_main.
 */
#include "shell/webkit/webkit_backend.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/utf8.h"
#include "base/whole_file.h"
#include "shell/serve.h"
#include "shell/webkit/desktop_entry.h"
#include "shell/webkit/drag_drop.h"
#include "shell/webkit/global_shortcuts.h"
#include "shell/webkit/ipc_bridge.h"
#include "shell/webkit/main_loop.h"
#include "shell/webkit/message_box.h"
#include "shell/webkit/page_origin.h"
#include "shell/webkit/single_instance.h"
#include "shell/webkit/updater.h"
#include "shell/webkit/webkit_window.h"

namespace tovali::shell {
namespace {

using namespace webkit;

// The process's own arguments, read back because the entry point passes none on.
Result<std::vector<std::string>> process_arguments() {
  Result<std::string> read = read_whole_file("/proc/self/cmdline");
  if (!read) return std::move(read).take_error();
  const std::string& all = *read;
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  return args;
}

// Reads plugins["deep-link"].desktop.schemes from the configuration. A missing plug-in section,
// "desktop" object or "schemes" key gives an empty list, and entries that are not strings are
// skipped.
std::vector<std::string> deep_link_schemes(const AppConfig& config) {
  std::vector<std::string> out;
  auto it = config.plugins.find("deep-link");
  if (it == config.plugins.end()) return out;
  const auto& section = *it;
  if (!section.contains("desktop") || !section["desktop"].contains("schemes")) return out;
  for (const auto& s : section["desktop"]["schemes"])
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

bool has_scheme(const std::string& url, const std::vector<std::string>& schemes) {
  if (!is_absolute_url(url)) return false;
  std::string scheme = url.substr(0, url.find(':'));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& s : schemes)
    if (scheme == s) return true;
  return false;
}

// A page's reply handle. The Responder answers it exactly once (a dropped call included); this
// holder only keeps the WebKit objects alive and lets them go on the main loop.
class PageReply {
 public:
  // Both objects get a reference of their own so that they outlive the signal handler that
  // received them; the destructor gives the references back.
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;
  ~PageReply() {
    // The raw pointers are copied into the closure because this object is already gone when a
    // posted release runs. The last owner of the holder is usually the Responder, which may be
    // dropped on a worker thread.
    auto release = [reply = reply_, context = context_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (on_main_thread()) release();
    else post_to_main(release);
  }
  // Main thread. Both go as values: an error message is a C string, which would end the text at
  // its first NUL. The bridge tells a rejection ({rejected: text}) from a value's JSON text.
  void send(bool ok, const std::string& text) const {
    // The string is built from the exact byte count, so a NUL inside the text survives.
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    JSCValue* string = jsc_value_new_string_from_bytes(context_, bytes);
    g_bytes_unref(bytes);
    if (ok) {
      webkit_script_message_reply_return_value(reply_, string);
    } else {
      // A rejection travels as a plain object holding the text under "rejected", and the value as
      // a bare string, so the page can tell the two apart without parsing.
      JSCValue* rejection = jsc_value_new_object(context_, nullptr, nullptr);
      jsc_value_object_set_property(rejection, "rejected", string);
      webkit_script_message_reply_return_value(reply_, rejection);
      g_object_unref(rejection);
    }
    g_object_unref(string);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Backend for one process. app_ is set by attach and must be set before run_loop or create_window
// use it.
class WebKitBackend final : public Backend {
 public:
  void attach(App& app) override {
    app_ = &app;
    // This key is built into every window's bridge script, and on_message refuses any message that
    // does not carry it.
    ipc_key_ = make_ipc_key();
    updater_ = std::make_unique<Updater>(app.config(), app.package_info().version.to_string(), https_fetcher());
  }

  std::shared_ptr<WindowBackend> create_window(const WindowConfig& config) override {
    // Every window shares one web context, which is created on first use together with the private
    // scheme.
    WebKitWebContext* context = web_context();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge goes only into the application's own pages.
    std::string pattern = std::string(kAppOrigin) + "/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script(ipc_key_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Registering the handler with reply is what makes WebKit emit
    // "script-message-with-reply-received::" with this name, which is connected further down.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandlerName, nullptr);

    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    // The view keeps the manager it was built with, so this local reference can go. The pointer
    // stays usable for the signal connection while the view lives.
    g_object_unref(content);
    if (config.transparent) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    }
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // Developer extras are off, scripts may use the clipboard, and swipe gestures do not navigate
    // back or forward.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    auto window = std::make_shared<WebKitWindow>(config, view);
    // One heap entry is the user data of the message, destroy and script-dialog handlers. It holds
    // a strong reference to the window, so the window object lives as long as the entry does.
    auto* entry = new WindowEntry{this, window};
    g_signal_connect_data(content, ("script-message-with-reply-received::" + std::string(kMessageHandlerName)).c_str(),
                          G_CALLBACK(&WebKitBackend::on_message), entry, nullptr, GConnectFlags(0));
    g_signal_connect(window->gtk_window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* e = static_cast<WindowEntry*>(data);
                       // Marking the window first makes its later on_main calls fail with "is
                       // closed" rather than touch a destroyed widget. Removing it from windows_
                       // may then end the application.
                       e->window->mark_destroyed();
                       e->backend->forget_window(e->window.get());
                     }),
                     entry);
    take_alerts(view, entry);
    // Dropped files reach the application as events through App::emit.
    if (config.drag_drop)
      handle_drops(view, [app = app_](std::string_view event, const json& payload) { app->emit(event, payload); });
    {
      std::lock_guard lock(windows_mu_);
      windows_.push_back(window);
    }
    // A relative URL from the configuration is resolved against the application origin by app_url.
    std::string url = is_absolute_url(config.url) ? config.url : app_url(config.url);
    webkit_web_view_load_uri(view, url.c_str());
    if (config.visible) (void)window->show();
    return window;
  }

  // May be called from any thread. Each event is queued under events_mu_, and only the first emit
  // since the last flush posts flush_events. Example: three emits from a worker before the loop
  // turns cause one post and one script that carries all three.
  void emit_to_pages(std::string_view event, const std::string& payload_json) override {
    bool schedule = false;
    {
      std::lock_guard lock(events_mu_);
      events_.emplace_back(std::string(event), payload_json);
      schedule = !flush_scheduled_;
      flush_scheduled_ = true;
    }
    // One script per turn of the loop carries every event queued meanwhile.
    if (schedule) post_to_main([this] { flush_events(); });
  }

  int run_loop(const std::function<void()>& on_ready) override {
    // Marks the calling thread as the main one before anything can post to it or ask
    // on_main_thread.
    set_main_thread();
    // gtk_init_check fails when no display can be opened; the run then ends with exit code 1
    // before any window exists.
    if (!gtk_init_check(nullptr, nullptr)) {
      std::fprintf(stderr, "cannot open the display: set DISPLAY to an X server\n");
      return 1;
    }
    auto schemes = deep_link_schemes(app_->config());
    std::vector<std::string> start_urls;
    auto read_args = process_arguments();
    if (!read_args) std::fprintf(stderr, "deep links: %s\n", read_args.error().c_str());
    const std::vector<std::string> args = read_args ? std::move(*read_args) : std::vector<std::string>();
    // Arguments are bytes: read lossily, as a URL handed over by a second launch is.
    for (size_t i = 1; i < args.size(); ++i)
      if (std::string url = utf8_lossy(args[i]); has_scheme(url, schemes)) start_urls.push_back(std::move(url));

    // The identifier keys the single instance, with the product name standing in when the
    // identifier is empty.
    const std::string& id = app_->config().identifier.empty() ? app_->config().product_name : app_->config().identifier;
    if (auto dir = instance_dir(id)) {
      // A failure to claim or to find the directory is only reported, and the process then goes on
      // as if it were alone. A secondary instance hands its start URLs to the primary and returns
      // 0 (or 1 if forwarding fails) before any window or desktop entry is made.
      auto claimed = SingleInstance::claim(*dir, id);
      if (!claimed) {
        std::fprintf(stderr, "single instance: %s\n", claimed.error().c_str());
      } else if (!(*claimed)->primary()) {
        auto r = (*claimed)->forward(start_urls);
        if (!r) {
          std::fprintf(stderr, "%s\n", r.error().c_str());
          return 1;
        }
        return 0;
      } else {
        instance_ = std::move(*claimed);
        // URLs from later launches arrive on the single-instance server's thread and are posted to
        // the main loop; an empty list opens nothing.
        auto served = instance_->serve([this](std::vector<std::string> urls) {
          post_to_main([this, urls = std::move(urls)] {
            if (!urls.empty()) DeepLink::system_open_urls(*app_, urls);
          });
        });
        if (!served) std::fprintf(stderr, "single instance: %s\n", served.error().c_str());
      }
    } else {
      std::fprintf(stderr, "single instance: %s\n", dir.error().c_str());
    }
    // Only a primary or unclaimed instance gets here, so a secondary launch never rewrites the
    // desktop entry.
    register_schemes(schemes);

    on_ready();
    // Start URLs are delivered only after on_ready has returned.
    if (!start_urls.empty()) DeepLink::system_open_urls(*app_, start_urls);
    // An exit requested during on_ready skips the loop entirely. The quit that request_exit posted
    // checks gtk_main_level, so it does nothing outside the loop.
    if (!exit_requested_.load()) gtk_main();
    return exit_code_.load();
  }

  // Callable from any thread: the code and the flag are atomics read by run_loop, and the quit
  // itself is posted to the main loop.
  void request_exit(int code) override {
    exit_code_.store(code);
    exit_requested_.store(true);
    post_to_main([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  // Runs the function in place on the main thread and posts it from any other thread.
  void run_on_main(std::function<void()> f) override {
    if (on_main_thread()) f();
    else post_to_main(std::move(f));
  }

  void message_box(const json& args, Responder r) override {
    // Bad arguments are rejected at once on the calling thread. Only a valid request reaches the
    // main loop.
    auto request = parse_message_box(args);
    if (!request) {
      r.reject(request.error());
      return;
    }
    // The Responder lives in a shared_ptr so that the posted closure and the box's callback share
    // one Responder.
    auto holder = std::make_shared<Responder>(std::move(r));
    run_on_main([this, request = *request, holder] {
      GtkWindow* parent = nullptr;
      {
        std::lock_guard lock(windows_mu_);
        // The first window still listed becomes the parent, or none when all are closed.
        if (!windows_.empty()) parent = windows_.front()->gtk_window();
      }
      show_message_box(parent, request, [holder](bool confirmed) { holder->resolve(confirmed); });
    });
  }

  Result<void> register_shortcut(const std::string& accelerator, const Shortcut& keys) override {
    return call_on_main<void>([this, accelerator, keys]() -> Result<void> {
      return shortcuts_.add(accelerator, keys, [this](const std::string& s) {
        app_->emit("global-shortcut://triggered", json{{"shortcut", s}, {"state", "Pressed"}});
      });
    });
  }
  Result<void> unregister_shortcut(const std::string& accelerator) override {
    return call_on_main<void>([this, accelerator]() -> Result<void> { return shortcuts_.remove(accelerator); });
  }

  void updater_command(App& app, std::string_view command, Invocation& inv) override {
    (void)app;
    updater_->command(command, inv, app.blocking_pool());
  }

  Result<void> restart() override {
    // The arguments are read again so that the successor gets this process's arguments without its
    // program path.
    auto read_args = process_arguments();
    if (!read_args) return err("restart: " + read_args.error());
    const std::vector<std::string>& args = *read_args;
    const std::string& exe = app_->executable_path();
    if (exe.empty()) return err("restart: the executable path is unknown");
    // The successor must become the primary instance.
    if (instance_) instance_->release();
    // The offset is 0 on an empty list so that begin() + 1 never runs past end().
    SpawnRequest request{.program = exe, .args = {args.begin() + (args.empty() ? 0 : 1), args.end()}};
    request.new_session = true;
    auto child = spawn_process(request);
    if (!child) return err("restart: cannot start " + exe + ": " + child.error());
    // The exit is requested only after the spawn succeeded; a failed spawn leaves this process
    // running.
    request_exit(0);
    return ok();
  }

 private:
  struct WindowEntry {
    WebKitBackend* backend;
    std::shared_ptr<WebKitWindow> window;
  };

  // ---- alert() ----
  // The application's pages get a native message box behind alert(), shown by "message" through
  // the grants, and do not wait for it. Other pages keep WebKit's own dialog.
  static constexpr int kMaxStandingAlerts = 8;

  void take_alerts(WebKitWebView* view, WindowEntry* entry) {
    // Returning FALSE leaves non-alert dialogs and alerts from other pages to WebKit's own dialog.
    g_signal_connect(view, "script-dialog",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
                       if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
                       const char* uri = webkit_web_view_get_uri(v);
                       if (!uri || !is_app_page(uri)) return FALSE;
                       auto* e = static_cast<WindowEntry*>(data);
                       const char* message = webkit_script_dialog_get_message(dialog);
                       e->backend->alert(e->window->label(), message ? message : "");
                       // Handled: WebKit draws nothing, and alert() returns when this does.
                       return TRUE;
                     }),
                     entry);
  }

  // Main thread.
  void alert(const std::string& window_label, std::string_view message) {
    // A page alerting in a loop must not bury the desktop in boxes: beyond a few standing at once,
    // alerts are not shown until one closes.
    if (standing_alerts_ >= kMaxStandingAlerts) {
      // The notice is printed once for each run of held-back alerts, because alerts_held_back_ is
      // cleared only when a box closes.
      if (!alerts_held_back_)
        std::fprintf(stderr, "alert: %d message boxes stand already; further alerts are not shown\n",
                     kMaxStandingAlerts);
      alerts_held_back_ = true;
      return;
    }
    // The count rises before dispatch and falls only in the Responder, on the main loop, so it
    // counts boxes that are open or still on their way.
    ++standing_alerts_;
    Invocation inv;
    inv.cmd = "plugin:dialog|message";
    // Cut to what the box shows before it is copied on.
    inv.args = json{{"message", box_text(message, kBoxMessageBytes)}};
    inv.window_label = window_label;
    inv.local_page = true;
    inv.responder = Responder([this](bool ok, const json& value) {
      if (!ok) std::fprintf(stderr, "alert: %s\n", error_text(value).c_str());
      // Answered when the box closes, or at once when it could not be shown; either on the loop.
      run_on_main([this] {
        --standing_alerts_;
        alerts_held_back_ = false;
      });
    });
    app_->dispatch(std::move(inv));
  }

  // Created lazily, and only once, with kAppScheme routed to on_scheme_request. Registering the
  // scheme as secure and CORS-enabled lets its pages count as a secure context and make
  // cross-origin requests to it.
  WebKitWebContext* web_context() {
    if (context_) return context_;
    context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context_, kAppScheme, &WebKitBackend::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
    return context_;
  }

  void register_schemes(const std::vector<std::string>& schemes) {
    // Nothing is written without deep-link schemes, an applications directory or a known
    // executable path, and a failed write is only reported.
    if (schemes.empty()) return;
    std::string dir = applications_dir();
    if (dir.empty() || app_->executable_path().empty()) return;
    std::string text = desktop_entry_text(app_->config().product_name, app_->executable_path(), schemes);
    auto r = write_desktop_entry(dir, app_->config().identifier, text);
    if (!r) std::fprintf(stderr, "deep links: %s\n", r.error().c_str());
  }

  // Removes the window by raw pointer, then requests exit outside the lock; request_exit only
  // posts and does not take windows_mu_.
  void forget_window(WebKitWindow* w) {
    bool last = false;
    {
      std::lock_guard lock(windows_mu_);
      std::erase_if(windows_, [w](const auto& p) { return p.get() == w; });
      last = windows_.empty();
    }
    // Closing the last window ends the application.
    if (last) request_exit(0);
  }

  void flush_events() {
    std::vector<std::pair<std::string, std::string>> batch;
    {
      std::lock_guard lock(events_mu_);
      // Swapping the queue out and clearing the flag under one lock means an emit that arrives
      // while this script runs schedules a new flush instead of being lost.
      batch.swap(events_);
      flush_scheduled_ = false;
    }
    if (batch.empty()) return;
    std::string script = event_script(batch);
    std::vector<std::shared_ptr<WebKitWindow>> windows;
    {
      std::lock_guard lock(windows_mu_);
      // A copy of the list lets scripts run without holding windows_mu_ and keeps each window
      // alive during the loop.
      windows = windows_;
    }
    for (const auto& w : windows) {
      const char* uri = webkit_web_view_get_uri(w->view());
      // Destroyed windows and pages outside the application are skipped, so events reach only
      // pages that carry the bridge.
      if (w->destroyed() || !uri || !is_app_page(uri)) continue;
      webkit_web_view_evaluate_javascript(w->view(), script.data(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    WebKitBackend* self = entry->backend;
    const char* uri = webkit_web_view_get_uri(entry->window->view());
    // A page that navigated away from the application still has the handler, so its origin is
    // checked on every message.
    if (!uri || !is_app_page(uri)) {
      std::string origin = uri ? origin_of(uri) : std::string();
      std::fprintf(stderr, "ipc: refused a message from a page outside the application (%s)\n",
                   origin.empty() ? "no origin" : origin.c_str());
      webkit_script_message_reply_return_error_message(reply, "IPC is not available to this page");
      return TRUE;
    }
    std::string text;
    // A value that is not a string leaves the text empty, and parse_page_message then decides what
    // to answer.
    if (jsc_value_is_string(value)) {
      // As bytes: the C string would end the text at a NUL.
      if (GBytes* bytes = jsc_value_to_string_as_bytes(value)) {
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        text.assign(data ? data : "", data ? size : 0);
        g_bytes_unref(bytes);
      }
    }
    // parse_page_message receives the window's IPC key along with the message text.
    auto msg = parse_page_message(text, self->ipc_key_);
    if (!msg) {
      // Without the key it came from a frame that has no bridge (another origin inside the page).
      if (msg.error() == kNotABridgeMessage)
        std::fprintf(stderr, "ipc: refused a message that the bridge did not send\n");
      webkit_script_message_reply_return_error_message(reply, msg.error().c_str());
      return TRUE;
    }
    // The shared PageReply outlives this handler and is released when the last Responder copy
    // goes.
    auto page = std::make_shared<PageReply>(reply, jsc_value_get_context(value));
    Invocation inv;
    inv.cmd = std::move(msg->cmd);
    inv.args = std::move(msg->args);
    inv.window_label = entry->window->label();
    inv.local_page = true;
    inv.responder = Responder([page](bool ok, const json& v) {
      // The text is built here, on the answering thread; only the reply itself needs the loop.
      auto send = [page, ok, text = ok ? answer_text(v) : error_text(v)] { page->send(ok, text); };
      if (on_main_thread()) send();
      else post_to_main(std::move(send));
    });
    self->app_->dispatch(std::move(inv));
    // TRUE tells WebKit the message is handled; the reply is given later through PageReply.
    return TRUE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<WebKitBackend*>(data);
    std::string path = app_path_of(webkit_uri_scheme_request_get_uri(request));
    // A URL that maps to no application path fails at once with NOT_FOUND.
    if (path.empty()) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not an address of the application");
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    // Decoding happens off the main loop; the answer goes back on it.
    g_object_ref(request);
    // The assets handle is captured by value so the task holds its own.
    auto assets = self->app_->context().assets;
    self->app_->blocking_pool().submit(
        [request, assets, path] {
          // The ServedAsset is kept in a shared_ptr so the posted closure can be copied and still
          // hand finish_request a reference it may move from.
          auto served = std::make_shared<ServedAsset>(serve_asset(assets.get(), path));
          post_to_main([request, served] { finish_request(request, *served); });
        },
        [request](std::string) {
          post_to_main([request] {
            GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the application is ending");
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            g_object_unref(request);
          });
        });
  }

  static void finish_request(WebKitURISchemeRequest* request, ServedAsset& a) {
    // The body moves into a heap vector that the GBytes owns, so the data is not copied. The free
    // function deletes the vector when the last reference to the bytes goes.
    auto* body = new std::vector<uint8_t>(std::move(a.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(a.status), nullptr);
    // An asset without a MIME type goes out as text/plain.
    std::string mime = a.mime.empty() ? "text/plain" : a.mime;
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    // Gives back the reference taken in on_scheme_request; the stream and response refs above are
    // this function's own.
    g_object_unref(request);
  }

  App* app_ = nullptr;
  std::string ipc_key_;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<SingleInstance> instance_;
  std::unique_ptr<Updater> updater_;
  GlobalShortcuts shortcuts_;
  // Touched only on the main thread: alert and the closure posted by its Responder.
  int standing_alerts_ = 0;  // main thread
  bool alerts_held_back_ = false;
  // Atomics because request_exit can run on any thread while run_loop reads them.
  std::atomic<int> exit_code_{0};
  std::atomic<bool> exit_requested_{false};

  std::mutex windows_mu_;
  std::vector<std::shared_ptr<WebKitWindow>> windows_;

  std::mutex events_mu_;
  std::vector<std::pair<std::string, std::string>> events_;
  bool flush_scheduled_ = false;
};

}  // namespace

// Each call makes a fresh backend that still needs attach before use.
std::unique_ptr<Backend> create_webkit_backend() { return std::make_unique<WebKitBackend>(); }

}  // namespace tovali::shell
