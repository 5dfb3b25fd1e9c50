/*
 * Runs the shell without a display: each window is a record of state behind its own mutex, and the
 * backend drives the App from line-delimited JSON read on a file descriptor, writing answers and
 * events as JSON lines to an output stream. A reader thread splits input into lines and queues one
 * closure per line. run_loop, on the thread that calls it, pops those closures and runs them one
 * at a time with the lock released. A call line's Responder writes the answer and lowers the count
 * of open calls. The reader blocks while the queue is full or too many calls are open, and the
 * loop ends on request_exit or once input has ended with every call answered.
 */
#include "shell/headless/headless.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "base/base64.h"
#include "shell/headless/protocol.h"
#include "shell/serve.h"

namespace tovali::shell {
namespace {

// A window that keeps the state the operations give it.
class HeadlessWindow final : public WindowBackend {
 public:
  // Copies the configured state. A minimum or maximum is kept only when both its width and height
  // are given, and the starting size is then clamped: a 300x200 request with a 400x300 minimum
  // starts at 400x300.
  explicit HeadlessWindow(const WindowConfig& c)
      : label_(c.label),
        title_(c.title),
        visible_(c.visible),
        decorated_(c.decorations),
        resizable_(c.resizable),
        on_top_(c.always_on_top),
        maximizable_(c.maximizable),
        minimizable_(c.minimizable),
        closable_(c.closable),
        maximized_(c.maximized) {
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
  // Hiding also drops focus, so is_focused stays false until set_focus, even after show.
  Result<void> hide() override {
    std::lock_guard l(mu_);
    visible_ = false;
    focused_ = false;
    return ok();
  }
  // Minimizing drops focus but leaves visible_ as it is; unminimize restores neither.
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
  Result<PhysicalPosition> outer_position() override { return get(pos_); }
  // Inner and outer values read the same stored position and size, as no frame is modelled between
  // them.
  Result<PhysicalPosition> inner_position() override { return get(pos_); }
  Result<void> set_size(PhysicalSize s) override {
    std::lock_guard l(mu_);
    size_ = clamp(s);
    return ok();
  }
  Result<PhysicalSize> inner_size() override { return get(size_); }
  Result<PhysicalSize> outer_size() override { return get(size_); }
  // A new bound reclamps the current size at once; nullopt removes the bound without resizing the
  // window.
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
  Result<double> scale_factor() override { return 1.0; }
  Result<std::string> title() override { return get(title_); }
  Result<void> center() override { return ok(); }
  // No pointer holds the window here, so nothing moves; a hidden one is refused as the real window
  // refuses it.
  Result<void> start_dragging() override {
    std::lock_guard l(mu_);
    if (!visible_) return err("start_dragging: the window is not shown");
    return ok();
  }
  Result<void> set_zoom(double) override { return ok(); }

  // Picks the monitor sharing the largest area with the window. A 400x300 window at (1800, 0)
  // overlaps the 1920x1080 display by 120x300 = 36000 and gets it. One at (2000, 0) overlaps by 0
  // and gets none.
  Result<std::optional<Monitor>> current_monitor() override {
    std::lock_guard l(mu_);
    // The one holding most of the window; none when the window is off every monitor.
    std::optional<Monitor> best;
    int64_t best_area = 0;
    for (const auto& m : monitors_) {
      int64_t area = overlap(pos_.x, size_.width, m.position.x, m.size.width) *
                     overlap(pos_.y, size_.height, m.position.y, m.size.height);
      // The comparison is strictly greater, so zero overlap never counts and a tie keeps the
      // earlier monitor.
      if (area > best_area) {
        best = m;
        best_area = area;
      }
    }
    return best;
  }
  Result<std::optional<Monitor>> primary_monitor() override {
    std::lock_guard l(mu_);
    if (monitors_.empty()) return std::optional<Monitor>();
    return std::optional<Monitor>(monitors_.front());
  }
  Result<std::vector<Monitor>> available_monitors() override { return get(monitors_); }
  // Edges are half-open: (0, 0) lies on the display, (1920, 0) does not.
  Result<std::optional<Monitor>> monitor_from_point(double x, double y) override {
    std::lock_guard l(mu_);
    for (const auto& m : monitors_) {
      double left = m.position.x, top = m.position.y;
      if (x >= left && x < left + m.size.width && y >= top && y < top + m.size.height) return std::optional<Monitor>(m);
    }
    return std::optional<Monitor>();
  }
  Result<PhysicalPosition> cursor_position() override { return get(cursor_); }
  Result<std::optional<Theme>> theme() override { return std::optional<Theme>(); }
  Result<void> set_maximizable(bool on) override { return set(maximizable_, on); }
  Result<bool> is_maximizable() override { return get(maximizable_); }
  Result<void> set_minimizable(bool on) override { return set(minimizable_, on); }
  Result<bool> is_minimizable() override { return get(minimizable_); }
  Result<bool> is_closable() override { return get(closable_); }
  Result<bool> is_maximized() override { return get(maximized_); }
  // Unless the window is both maximizable and resizable, the call changes nothing yet still
  // reports success.
  Result<void> toggle_maximize() override {
    std::lock_guard l(mu_);
    if (maximizable_ && resizable_) maximized_ = !maximized_;
    return ok();
  }
  // Nothing to drag: no pointer holds the window. Refused and allowed as the real window does.
  Result<void> start_resize_dragging(ResizeDirection) override {
    std::lock_guard l(mu_);
    // A window that cannot be resized accepts the call even while hidden; only a resizable hidden
    // one is refused.
    if (!resizable_) return ok();
    if (!visible_) return err("start_resize_dragging: the window is not shown");
    return ok();
  }
  Result<PhysicalPosition> webview_position() override { return PhysicalPosition{}; }
  Result<PhysicalSize> webview_size() override { return get(size_); }

 private:
  // How much of [a, a + a_len) lies in [b, b + b_len).
  static int64_t overlap(int64_t a, int64_t a_len, int64_t b, int64_t b_len) {
    // For a = 1800, a_len = 400 against b = 0, b_len = 1920 this is min(2200, 1920) - max(1800, 0)
    // = 120. Disjoint ranges give a negative difference, which becomes 0.
    return std::max<int64_t>(0, std::min(a + a_len, b + b_len) - std::max(a, b));
  }

  // The minimum is applied before the maximum, so when they conflict the maximum wins: min 800 and
  // max 600 give 600.
  PhysicalSize clamp(PhysicalSize s) const {
    if (min_) s = {std::max(s.width, min_->width), std::max(s.height, min_->height)};
    if (max_) s = {std::min(s.width, max_->width), std::min(s.height, max_->height)};
    return s;
  }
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
  bool visible_, minimized_ = false, focused_ = false, decorated_, resizable_, on_top_, ignore_cursor_ = false;
  bool maximizable_, minimizable_, closable_, maximized_;
  // One virtual display with nothing on it taking room.
  std::vector<Monitor> monitors_{{.name = "headless",
                                  .position = {0, 0},
                                  .size = {1920, 1080},
                                  .scale_factor = 1.0,
                                  .work_area_position = {0, 0},
                                  .work_area_size = {1920, 1080}}};
  PhysicalPosition cursor_{};  // no pointer ever moves here
  PhysicalPosition pos_{};
  PhysicalSize size_{};
  std::optional<PhysicalSize> min_, max_;
};

// Merges several lambdas into one callable, so std::visit picks the one taking each Line
// alternative. The guide below deduces its template arguments from the lambdas.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend(HeadlessStreams s, ReaderStarter start_reader)
      : streams_(s), start_reader_(std::move(start_reader)) {}
  ~HeadlessBackend() override {
    // Work left queued when the loop ended goes before the locks and streams it would use.
    std::deque<std::function<void()>> left;
    {
      std::lock_guard lock(mu_);
      // The swap happens under mu_, but `left` dies only at the end of this body, after the guard
      // has released mu_. This matters because a Responder dropped inside it writes output and
      // calls done_pending, which takes mu_ again.
      left.swap(queue_);
    }
  }

  // Not owned. It must be set before any line is handled, because handle_line dereferences it.
  void attach(App& app) override { app_ = &app; }

  std::shared_ptr<WindowBackend> create_window(const WindowConfig& config) override {
    return std::make_shared<HeadlessWindow>(config);
  }

  void emit_to_pages(std::string_view event, const std::string& payload_json) override {
    std::string line = "{\"event\":";
    line += json(std::string(event)).dump(-1, ' ', false, json::error_handler_t::replace);
    line += ",\"payload\":";
    // payload_json is spliced in unchanged, so it must already be JSON text without a newline for
    // the output to stay one object per line.
    line += payload_json;
    line += "}\n";
    write_line(line);
  }

  int run_loop(const std::function<void()>& on_ready) override {
    // The id is taken before on_ready, so run_on_main from on_ready runs at once. The reader
    // starts only afterwards, so no line is handled before the App is ready.
    main_thread_ = std::this_thread::get_id();
    on_ready();
    Result<std::thread> reader = start_reader_("headless-input", [this] { read_input(); });
    if (!reader) {
      // Nothing would ever read a line or see the end of input.
      std::fprintf(streams_.err, "cannot start the input reader: %s\n", reader.error().c_str());
      std::fflush(streams_.err);
      return 1;
    }
    reader_ = std::move(*reader);
    std::unique_lock lock(mu_);
    for (;;) {
      // Wakes for queued work, for an exit request, or for the end of input once no call is open.
      // When calls are still open after input ends, done_pending supplies the wake-up.
      cv_.wait(lock, [this] { return !queue_.empty() || exit_code_ || (eof_ && pending_ == 0); });
      // An exit request wins over queued work; closures still queued are destroyed by the
      // destructor.
      if (exit_code_) {
        // The reader may still be blocked in read(); the process exits around it.
        reader_.detach();
        return *exit_code_;
      }
      // With no exit requested and nothing queued, the predicate can only have held through eof_
      // with pending_ at zero.
      if (queue_.empty()) {  // end of input, every answer written
        lock.unlock();
        reader_.join();  // past its last line already
        return 0;
      }
      auto f = std::move(queue_.front());
      queue_.pop_front();
      // The lock is dropped while the job runs, so the job can post, answer or request exit, all
      // of which take mu_.
      lock.unlock();
      f();
      // Destroys the closure and its captures before mu_ is retaken. A Responder dropped
      // unanswered calls done_pending, which would otherwise deadlock on this thread.
      f = nullptr;
      lock.lock();
    }
  }

  // Callable from any thread; a later code replaces an earlier one the loop has not yet acted on.
  void request_exit(int code) override {
    std::lock_guard lock(mu_);
    exit_code_ = code;
    cv_.notify_all();
  }

  // Before run_loop records the main thread, no thread matches the stored id, so every function is
  // queued.
  void run_on_main(std::function<void()> f) override {
    if (std::this_thread::get_id() == main_thread_) {
      f();
      return;
    }
    post(std::move(f));
  }

  // Each message box resolves with null at once, and shortcut registration succeeds without doing
  // anything.
  void message_box(const json&, Responder r) override { r.resolve(nullptr); }
  Result<void> register_shortcut(const std::string&, const Shortcut&) override { return ok(); }
  Result<void> unregister_shortcut(const std::string&) override { return ok(); }

 private:
  // Input waits for the main loop in a bounded queue: while it is full, or while too many calls
  // are unanswered, the reader stops reading and the pipe holds a fast writer back.
  static constexpr size_t kMaxQueuedLines = 256;
  static constexpr size_t kMaxQueuedBytes = size_t{4} << 20;
  static constexpr size_t kMaxUnanswered = 1024;

  // Unlike queue_line, posting ignores the limits above and never blocks.
  void post(std::function<void()> f) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(f));
    cv_.notify_one();
  }

  // out_mu_ keeps lines from different threads whole, and each line is flushed as soon as it is
  // written.
  void write_line(const std::string& line) {
    std::lock_guard lock(out_mu_);
    std::fwrite(line.data(), 1, line.size(), streams_.out);
    std::fflush(streams_.out);
  }

  void write_json(const json& j) { write_line(j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"); }

  // Reader thread: splits raw input into lines across 64 KiB reads, keeping a partial line from
  // one read to the next.
  void read_input() {
    std::string line;       // at most kMaxLineBytes
    bool too_long = false;  // the line is over the cap: drop the rest of it up to its newline
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(streams_.in_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // End of input and a read error both end reading and are treated alike.
      if (n <= 0) break;
      std::string_view data(chunk, static_cast<size_t>(n));
      for (;;) {
        size_t nl = data.find('\n');
        std::string_view part = data.substr(0, nl);
        // With the 1 MiB cap, a line of 1048576 bytes is kept and one of 1048577 is flagged. The
        // bytes held so far are released and the rest, up to its newline, is skipped.
        if (!too_long && line.size() + part.size() > headless::kMaxLineBytes) {
          too_long = true;
          // Swapping with an empty string frees the capacity, which clear would keep.
          std::string().swap(line);
        }
        if (!too_long) line.append(part);
        if (nl == std::string_view::npos) break;
        data.remove_prefix(nl + 1);
        queue_line(line, too_long);
      }
    }
    // A last line with no newline is still handed over; the empty text after a final newline is
    // not.
    if (too_long || !line.empty()) queue_line(line, too_long);
    std::lock_guard lock(mu_);
    // Set only after the last line is queued, so the loop cannot end before handling it.
    eof_ = true;
    cv_.notify_all();
  }

  // Reader thread: hands one line to the main loop, waiting for room first.
  void queue_line(std::string& line, bool& too_long) {
    size_t bytes = line.size();
    {
      std::unique_lock lock(mu_);
      room_cv_.wait(lock, [&] {
        // Waits for a free line slot, for the bytes to fit under kMaxQueuedBytes (any line fits an
        // empty queue), and for fewer than kMaxUnanswered open calls.
        return queued_lines_ < kMaxQueuedLines && (queued_bytes_ == 0 || queued_bytes_ + bytes <= kMaxQueuedBytes) &&
               pending_ < kMaxUnanswered;
      });
      // These counts are released when the loop starts the closure, not when its call is answered;
      // pending_ limits open calls separately.
      ++queued_lines_;
      queued_bytes_ += bytes;
      queue_.push_back([this, text = std::move(line), bytes, over = too_long] {
        {
          std::lock_guard lock(mu_);
          --queued_lines_;
          queued_bytes_ -= bytes;
          room_cv_.notify_one();
        }
        // An over-long line was never parsed, so its id is unknown and null is sent instead.
        if (over) write_json({{"id", nullptr}, {"err", headless::line_too_long_text()}});
        else handle_line(text);
      });
      cv_.notify_one();
    }
    // `line` was moved from, so it is cleared to a known empty state for the next line.
    line.clear();
    too_long = false;
  }

  // Main loop.
  void handle_line(std::string_view text) {
    // Main loop. Blank lines and open_urls lines get no answer.
    headless::Line line = headless::decode_line(text);
    std::visit(
        Overloaded{
            [](headless::BlankLine&) {},
            [this](headless::BadLine& bad) {
              write_json({{"id", bad.id}, {"err", bad.text}});
            },
            [this](headless::OpenUrlsLine& open) { DeepLink::system_open_urls(*app_, open.urls); },
            [this](headless::FetchLine& fetch) {
              // The status and MIME type go out as served, and the body in Base64 so binary assets
              // fit in a JSON line.
              ServedAsset a = serve_asset(app_->context().assets.get(), fetch.url);
              write_json(
                  {{"id", fetch.id}, {"status", a.status}, {"mime", a.mime}, {"body_b64", base64::encode(a.body)}});
            },
            [this](headless::CallLine& call) {
              Invocation inv;
              inv.cmd = std::move(call.cmd);
              inv.args = std::move(call.args);
              inv.window_label = std::move(call.window);
              // Counted before dispatch, so pending_ already includes the call when an answer
              // given during dispatch lowers it.
              add_pending();
              // A Responder answers once, including on drop, so each call lowers pending_ exactly
              // once. The answer echoes the line's id, which is null when none was sent.
              inv.responder = Responder([this, id = std::move(call.id)](bool ok, const json& value) {
                write_json(ok ? json{{"id", id}, {"ok", value}} : json{{"id", id}, {"err", value}});
                done_pending();
              });
              app_->dispatch(std::move(inv));
            },
        },
        line);
  }

  void add_pending() {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  void done_pending() {
    std::lock_guard lock(mu_);
    --pending_;
    // Wakes the loop, which may be waiting for the last answer after input ended, and the reader,
    // which may be blocked on kMaxUnanswered.
    cv_.notify_all();
    room_cv_.notify_one();
  }

  HeadlessStreams streams_;
  const ReaderStarter start_reader_;
  App* app_ = nullptr;
  std::thread::id main_thread_;
  // Guards queue_, the queued counts, eof_, pending_ and exit_code_; out_mu_ only orders output.
  std::mutex mu_;
  std::condition_variable cv_;       // the main loop: work queued, exit, end of input
  std::condition_variable room_cv_;  // the reader: room in the input queue
  std::deque<std::function<void()>> queue_;
  size_t queued_lines_ = 0, queued_bytes_ = 0;
  bool eof_ = false;
  size_t pending_ = 0;
  std::optional<int> exit_code_;
  std::mutex out_mu_;
  std::thread reader_;
};

}  // namespace

std::unique_ptr<Backend> create_headless_backend(HeadlessStreams streams, ReaderStarter start_reader) {
  return std::make_unique<HeadlessBackend>(streams, std::move(start_reader));
}

}  // namespace tovali::shell
