/*
 * Runs the shell without a window system. Windows are plain records of the state set on them, and
 * the event loop serves newline-separated JSON requests from an input descriptor, answering on an
 * output stream. A detached reader thread parses lines and posts closures to a queue that run_loop
 * drains on the main thread. Fetch and command lines raise a pending count that their answer
 * lowers, and the loop returns the request_exit code or, once input has ended and every answer is
 * written, 0. Output lines take their own mutex so events and answers never interleave.
 */
#include "platform/shell/headless/headless.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "src/lib/base/base64.h"
#include "platform/shell/serve.h"

namespace tovali::shell {
namespace {

// A window that keeps the state the operations give it.
class HeadlessWindow final : public WindowBackend {
 public:
  // A minimum or maximum size applies only when the config gives both width and height, and the
  // starting size is clamped to them.
  explicit HeadlessWindow(const WindowConfig& c)
      : label_(c.label), title_(c.title), visible_(c.visible), decorated_(c.decorations),
        resizable_(c.resizable), on_top_(c.always_on_top) {
    size_ = {static_cast<uint32_t>(c.width), static_cast<uint32_t>(c.height)};
    if (c.min_width && c.min_height)
      min_ = PhysicalSize{static_cast<uint32_t>(*c.min_width), static_cast<uint32_t>(*c.min_height)};
    if (c.max_width && c.max_height)
      max_ = PhysicalSize{static_cast<uint32_t>(*c.max_width), static_cast<uint32_t>(*c.max_height)};
    size_ = clamp(size_);
  }
  const std::string& label() const override { return label_; }

  Result<bool> is_visible() override { return get(visible_); }
  Result<bool> is_minimized() override { return get(minimized_); }
  Result<bool> is_focused() override { return get(focused_); }
  Result<void> show() override { return set(visible_, true); }
  // Hiding or minimizing also drops focus, while showing or unminimizing leaves focus as it was.
  Result<void> hide() override {
    std::lock_guard l(mu_);
    visible_ = false;
    focused_ = false;
    return ok();
  }
  Result<void> minimize() override {
    std::lock_guard l(mu_);
    minimized_ = true;
    focused_ = false;
    return ok();
  }
  Result<void> unminimize() override { return set(minimized_, false); }
  Result<void> set_focus() override { return set(focused_, true); }
  Result<void> set_position(PhysicalPosition p) override {
    std::lock_guard l(mu_);
    pos_ = p;
    return ok();
  }
  // Outer and inner queries report the same stored position, and likewise the same size.
  Result<PhysicalPosition> outer_position() override { return get(pos_); }
  Result<PhysicalPosition> inner_position() override { return get(pos_); }
  Result<void> set_size(PhysicalSize s) override {
    std::lock_guard l(mu_);
    size_ = clamp(s);
    return ok();
  }
  Result<PhysicalSize> inner_size() override { return get(size_); }
  Result<PhysicalSize> outer_size() override { return get(size_); }
  Result<void> set_min_size(std::optional<PhysicalSize> s) override {
    std::lock_guard l(mu_);
    min_ = s;
    size_ = clamp(size_);
    return ok();
  }
  Result<void> set_max_size(std::optional<PhysicalSize> s) override {
    std::lock_guard l(mu_);
    max_ = s;
    size_ = clamp(size_);
    return ok();
  }
  Result<void> set_always_on_top(bool on) override { return set(on_top_, on); }
  Result<bool> is_always_on_top() override { return get(on_top_); }
  Result<void> set_resizable(bool on) override { return set(resizable_, on); }
  Result<bool> is_resizable() override { return get(resizable_); }
  Result<void> set_decorations(bool on) override { return set(decorated_, on); }
  Result<bool> is_decorated() override { return get(decorated_); }
  Result<void> set_ignore_cursor_events(bool on) override { return set(ignore_cursor_, on); }
  // The scale factor is always 1.0, so physical and logical units coincide.
  Result<double> scale_factor() override { return 1.0; }
  Result<std::string> title() override { return get(title_); }
  Result<void> center() override { return ok(); }
  Result<void> start_dragging() override { return ok(); }
  Result<void> set_zoom(double) override { return ok(); }

 private:
  // The minimum is applied first and the maximum second, so the maximum wins when they conflict.
  // Example: 100x50 with minimum 200x200 and maximum 150x300 becomes 200x200, then 150x200.
  PhysicalSize clamp(PhysicalSize s) const {
    if (min_) s = {std::max(s.width, min_->width), std::max(s.height, min_->height)};
    if (max_) s = {std::min(s.width, max_->width), std::min(s.height, max_->height)};
    return s;
  }
  // Returns a copy taken under the lock, never a reference to the field.
  template <class T>
  Result<T> get(const T& field) {
    std::lock_guard l(mu_);
    return field;
  }
  template <class T>
  Result<void> set(T& field, T value) {
    std::lock_guard l(mu_);
    field = value;
    return ok();
  }

  std::mutex mu_;
  std::string label_, title_;
  // visible_, decorated_, resizable_ and on_top_ are set from the config in the constructor.
  bool visible_, minimized_ = false, focused_ = false, decorated_, resizable_, on_top_, ignore_cursor_ = false;
  PhysicalPosition pos_{};
  PhysicalSize size_{};
  std::optional<PhysicalSize> min_, max_;
};

class HeadlessBackend final : public Backend {
 public:
  explicit HeadlessBackend(HeadlessStreams s) : streams_(s) {}

  void attach(App& app) override { app_ = &app; }

  std::shared_ptr<WindowBackend> create_window(const WindowConfig& config) override {
    return std::make_shared<HeadlessWindow>(config);
  }

  // payload_json is inserted as it stands, so it must already be valid JSON, giving for example
  // {"event":"name","payload":{...}}.
  void emit_to_pages(std::string_view event, const std::string& payload_json) override {
    std::string line = "{\"event\":";
    line += json(std::string(event)).dump();
    line += ",\"payload\":";
    line += payload_json;
    line += "}\n";
    write_line(line);
  }

  // The thread ID is recorded before on_ready so run_on_main calls made from it run inline. The
  // reader starts only after on_ready returns.
  int run_loop(const std::function<void()>& on_ready) override {
    main_thread_ = std::this_thread::get_id();
    on_ready();
    // The reader may still be blocked in read() when the loop ends; the process exits around it.
    std::thread([this] { read_input(); }).detach();
    std::unique_lock lock(mu_);
    for (;;) {
      // A requested exit takes precedence over queued work, and any closures still queued are
      // dropped.
      cv_.wait(lock, [this] { return !queue_.empty() || exit_code_ || (eof_ && pending_ == 0); });
      if (exit_code_) return *exit_code_;
      if (queue_.empty()) return 0;  // end of input, every answer written
      auto f = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      f();
      lock.lock();
    }
  }

  void request_exit(int code) override {
    std::lock_guard lock(mu_);
    exit_code_ = code;
    cv_.notify_all();
  }

  // Called before run_loop, the default thread ID matches no thread, so the work is queued.
  void run_on_main(std::function<void()> f) override {
    if (std::this_thread::get_id() == main_thread_) {
      f();
      return;
    }
    post(std::move(f));
  }

  // Every message box resolves at once with null.
  void message_box(const json&, Responder r) override { r.resolve(nullptr); }
  Result<void> register_shortcut(const std::string&) override { return ok(); }
  Result<void> unregister_shortcut(const std::string&) override { return ok(); }

 private:
  void post(std::function<void()> f) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(f));
    cv_.notify_one();
  }

  // Each line is flushed so the reading side gets answers as soon as they are written.
  void write_line(const std::string& line) {
    std::lock_guard lock(out_mu_);
    std::fwrite(line.data(), 1, line.size(), streams_.out);
    std::fflush(streams_.out);
  }

  // Invalid UTF-8 in strings becomes U+FFFD instead of making dump throw.
  void write_json(const json& j) { write_line(j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"); }

  // Splits input on newlines and carries any partial line into the next read. Example: a read of
  // "a\nb" handles "a" and keeps "b". The loop retries on EINTR and stops on end of file or error,
  // and a final line with no newline is still handled.
  void read_input() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(streams_.in_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1)
        handle_line(std::string_view(buffer).substr(start, nl - start));
      buffer.erase(0, start);
    }
    if (!buffer.empty()) handle_line(buffer);
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  // Checks run in order: blank lines are skipped, non-objects get an error with a null id, then
  // open_urls, fetch and cmd, and the first key that matches handles the line. A missing id is
  // echoed as null.
  void handle_line(std::string_view line) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    json msg = json::parse(line, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) {
      write_json({{"id", nullptr}, {"err", "invalid protocol line: not a JSON object"}});
      return;
    }
    json id = msg.contains("id") ? msg["id"] : json(nullptr);
    // Entries that are not strings are skipped; this line produces no answer and no pending count.
    if (auto it = msg.find("open_urls"); it != msg.end()) {
      std::vector<std::string> urls;
      if (it->is_array())
        for (auto& u : *it)
          if (u.is_string()) urls.push_back(u.get<std::string>());
      post([this, urls] { DeepLink::system_open_urls(*app_, urls); });
      return;
    }
    if (auto it = msg.find("fetch"); it != msg.end() && it->is_string()) {
      std::string url = it->get<std::string>();
      // The count is raised before posting, so end of input cannot end the loop before the answer
      // is written.
      add_pending();
      post([this, id, url] {
        ServedAsset a = serve_asset(app_->context().assets.get(), url);
        write_json({{"id", id}, {"status", a.status}, {"mime", a.mime}, {"body_b64", base64::encode(a.body)}});
        done_pending();
      });
      return;
    }
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) {
      write_json({{"id", id}, {"err", "invalid protocol line: no \"cmd\""}});
      return;
    }
    Invocation inv;
    inv.cmd = cmd->get<std::string>();
    // A missing or null args field leaves the Invocation's default args in place.
    if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) inv.args = *a;
    if (auto w = msg.find("window"); w != msg.end() && w->is_string()) inv.window_label = w->get<std::string>();
    add_pending();
    // The responder writes either an ok or an err line carrying the same id, then lowers the
    // pending count.
    inv.responder = Responder([this, id](bool ok, const json& value) {
      write_json(ok ? json{{"id", id}, {"ok", value}} : json{{"id", id}, {"err", value}});
      done_pending();
    });
    // std::function needs a copyable closure, and copying the shared_ptr keeps one Invocation that
    // dispatch then takes by move.
    auto shared = std::make_shared<Invocation>(std::move(inv));
    post([this, shared] { app_->dispatch(std::move(*shared)); });
  }

  void add_pending() {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  void done_pending() {
    std::lock_guard lock(mu_);
    --pending_;
    cv_.notify_all();
  }

  HeadlessStreams streams_;
  App* app_ = nullptr;
  std::thread::id main_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool eof_ = false;
  // The number of fetch and command answers not yet written.
  size_t pending_ = 0;
  std::optional<int> exit_code_;
  std::mutex out_mu_;
};

}  // namespace

std::unique_ptr<Backend> create_headless_backend(HeadlessStreams streams) {
  return std::make_unique<HeadlessBackend>(streams);
}

}  // namespace tovali::shell
