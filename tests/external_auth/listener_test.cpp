// The listener over real loopback sockets: replies, the event, time-outs, limits, closing.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/io_error.h"
#include "base/system_opener.h"
#include "socket_helpers.h"
#include "src/external_auth/callback_listener.h"
#include "src/external_auth/external_auth.h"
#include "src/external_auth/request_line.h"
#include "tests/support/address_space.h"

namespace tovali::external_auth {
namespace {

using namespace std::chrono_literals;
using testing::connect_loopback;
using testing::receive_all;
using testing::Received;
using testing::round_trip;
using testing::send_all;

// Expected reply bytes for an accepted and for a rejected callback. Responses are compared against
// them byte for byte.
const std::string kOk = callback_reply(true);
const std::string kBad = callback_reply(false);

// Collects emitted callbacks under a mutex, since the listener thread adds while the test thread
// reads. seen returns a copy, so callers never hold the lock.
class Recorder {
 public:
  void add(const AuthCallback& cb) {
    std::lock_guard l(mu_);
    seen_.push_back(cb);
  }
  std::vector<AuthCallback> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<AuthCallback> seen_;
};

// Builds a complete request: the callback line, a Host header and the blank line that ends the
// head. access defaults to A.
std::string callback_line(const std::string& nonce, const std::string& access = "A") {
  return "GET /done?nonce=" + nonce + "&access=" + access + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// One listener on its own joinable thread; a test that stops early still ends it.
class RunningListener {
 public:
  // Opens a loopback listener, and stops through fatal if that fails. It then serves the listener
  // on a thread, which returns after the first accepted callback, as the joins in the tests show.
  explicit RunningListener(std::string nonce = "3d9f2a61c0be7e15") : nonce_(std::move(nonce)) {
    Result<LoopbackListener> l = open_loopback_listener();
    if (!l) fatal("listener: " + l.error());
    port_ = l->port;
    // Captures the descriptor by value and this for nonce_ and recorder_. Both outlive the thread,
    // because the destructor joins it first.
    thread_ = std::thread([fd = l->fd, this] {
      auth_callback_listener(fd, nonce_, [this](const AuthCallback& cb) { recorder_.add(cb); });
    });
  }
  // While no callback has been accepted, the listener is still waiting. A valid callback with
  // access "end" makes it return; without it, join would block forever.
  ~RunningListener() {
    if (recorder_.seen().empty()) (void)round_trip(port_, callback_line(nonce_, "end"));
    join();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  const std::string& nonce() const { return nonce_; }
  std::vector<AuthCallback> seen() { return recorder_.seen(); }

 private:
  std::string nonce_;
  uint16_t port_ = 0;
  Recorder recorder_;
  std::thread thread_;
};

// After one valid callback the reply is the success page and the connection closes. The event
// carries both access and refresh, and the port is shut, so a new connect gets ECONNREFUSED.
TEST(Listener, ValidCallbackIsConfirmedEmittedOnceAndThePortCloses) {
  RunningListener l;
  Received r = round_trip(l.port(), "GET /done?nonce=" + l.nonce() + "&access=A&refresh=R HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, kOk);
  l.join();  // the thread ends by itself
  EXPECT_EQ(l.seen(), (std::vector<AuthCallback>{{"A", "R"}}));
  EXPECT_EQ(connect_loopback(l.port()), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

// The access value is percent-decoded, so %2B becomes '+'. A missing refresh arrives as empty
// text, and the request needs no headers.
TEST(Listener, WithoutRefreshTheEventCarriesEmptyText) {
  RunningListener l;
  EXPECT_EQ(round_trip(l.port(), "GET /done?nonce=" + l.nonce() + "&access=A%2Bb HTTP/1.1\r\n").bytes, kOk);
  l.join();
  EXPECT_EQ(l.seen(), (std::vector<AuthCallback>{{"A+b", ""}}));
}

// Each wrong request gets the rejection page and a close, emits nothing and leaves the listener
// waiting. The correct request afterwards therefore still succeeds. The nonce must match byte for
// byte, including case.
TEST(Listener, RejectedRequestsChangeNothingAndACorrectOneStillSucceeds) {
  RunningListener l;
  const std::string n = l.nonce();
  std::string upper = n;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string rejected[] = {
      "GET /done?nonce=" + n + "&access=&refresh=R HTTP/1.1\r\n",   // empty access
      "GET /done?nonce=" + n + "&refresh=R HTTP/1.1\r\n",           // no access
      "GET /done?nonce=0" + n + "&access=A HTTP/1.1\r\n",           // wrong nonce
      "GET /done?nonce=" + upper + "&access=A HTTP/1.1\r\n",        // upper-case nonce
      "GET /done?nonce=bad&nonce=" + n + "&access=A HTTP/1.1\r\n",  // the first pair counts
      "GET /?nonce=" + n + "?access=A HTTP/1.1\r\n",                // a second "?" ends the query
      "GET /?nonce=" + n + "&acc%65ss=A HTTP/1.1\r\n",              // names are not decoded
      "GET /?access=A HTTP/1.1\r\n",                                // no nonce
      "garbage\r\n",
  };
  for (const std::string& line : rejected) {
    Received r = round_trip(l.port(), line);
    EXPECT_EQ(r.bytes, kBad) << line;
    EXPECT_TRUE(r.closed) << line;
  }
  EXPECT_TRUE(l.seen().empty());
  EXPECT_EQ(round_trip(l.port(), callback_line(n)).bytes, kOk);
  l.join();
  EXPECT_EQ(l.seen(), (std::vector<AuthCallback>{{"A", ""}}));
}

// Tabs are accepted where the request line has blanks, both after the method and before the
// version.
TEST(Listener, TabsSeparateTokensLikeBlanks) {
  RunningListener l;
  EXPECT_EQ(round_trip(l.port(), "GET\t/?nonce=" + l.nonce() + "&access=A\tHTTP/1.1\r\n").bytes, kOk);
  l.join();
  EXPECT_EQ(l.seen().size(), 1u);
}

// A peer that half-closes without sending anything still reads the rejection page.
TEST(Listener, APeerThatSendsNothingAndClosesGetsTheRejectionPage) {
  RunningListener l;
  {
    int fd = connect_loopback(l.port());
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_WR);
    Received r = receive_all(fd);
    EXPECT_EQ(r.bytes, kBad);
    ::close(fd);
  }
  // Gone entirely before the reply: writing fails, which must neither stop nor kill the listener.
  for (int i = 0; i < 3; ++i) {
    // These peers are gone before the reply is written. The final round trip shows that the
    // listener survived three failed writes.
    int fd = connect_loopback(l.port());
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_EQ(round_trip(l.port(), callback_line(l.nonce())).bytes, kOk);
  l.join();
  EXPECT_EQ(l.seen().size(), 1u);
}

// A connection that sends nothing is closed after about two seconds, with no bytes. The 1900ms
// lower bound leaves room for timer slack, and the 9s bound only guards against waiting forever.
// Afterwards a valid callback is still served.
TEST(Listener, ASilentPeerIsClosedAfterTwoSecondsWithoutAReply) {
  RunningListener l;
  int fd = connect_loopback(l.port());
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  Received r = receive_all(fd);
  auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "");
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 9s);
  EXPECT_EQ(round_trip(l.port(), callback_line(l.nonce())).bytes, kOk);
}

// Sends one byte every 200 ms, far inside the receive time-out, until the listener closes the
// connection or `max_bytes` have gone out; answers what it received and how many bytes it sent.
struct Trickled {
  Received received;
  int sent = 0;
};
// Before each byte, a non-blocking recv checks the connection. 0 bytes means the listener closed
// it, and EAGAIN or EWOULDBLOCK means it is still open. Any other error also counts as closed.
// Reply bytes are kept.
Trickled trickle(int fd, std::string_view bytes) {
  Trickled t;
  for (char c : bytes) {
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) t.received.bytes.append(buf, static_cast<size_t>(n));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      t.received.closed = true;
      return t;
    }
    // A failed send also means the peer is gone, so it too ends the trickle as closed.
    if (!send_all(fd, std::string_view(&c, 1))) {
      t.received.closed = true;
      return t;
    }
    ++t.sent;
    std::this_thread::sleep_for(200ms);
  }
  return t;
}

TEST(Listener, AClientThatTricklesItsLineIsCutOffAndTheCallbackBehindItGetsThrough) {
  RunningListener l;
  // A minute's worth of bytes without a newline: only the deadline can end this connection.
  const std::string endless = "GET /?nonce=" + l.nonce() + "&access=" + std::string(300, 'a');
  // With the 16-character default nonce the line is 12 + 16 + 8 + 300 = 336 bytes. At 200ms a byte
  // that is about 67 seconds, so the listener's deadline must cut it off long before its end.
  int slow = connect_loopback(l.port());
  ASSERT_GE(slow, 0);
  // The trickle runs on its own thread, so the test can queue a second connection meanwhile.
  auto hostile = std::async(std::launch::async, [&] { return trickle(slow, endless); });

  // Queued behind the slow one, so served only once the listener lets go of it.
  int valid = connect_loopback(l.port());
  ASSERT_GE(valid, 0);
  timeval patient{};
  patient.tv_sec = 120;  // a bound against hanging, not a measure of speed
  // SO_RCVTIMEO bounds receive_all on this connection at 120 seconds. A listener that never lets
  // go then fails the test instead of hanging it.
  ASSERT_EQ(::setsockopt(valid, SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof patient), 0);
  ASSERT_TRUE(send_all(valid, callback_line(l.nonce())));
  Received r = receive_all(valid);
  ::close(valid);
  EXPECT_EQ(r.bytes, kOk);

  Trickled t = hostile.get();
  ::close(slow);
  // The slow client reads a close and no reply, and fewer bytes went out than the line holds.
  EXPECT_TRUE(t.received.closed);
  EXPECT_EQ(t.received.bytes, "");
  EXPECT_LT(t.sent, static_cast<int>(endless.size())) << "the slow client was never cut off";
  l.join();
  EXPECT_EQ(l.seen(), (std::vector<AuthCallback>{{"A", ""}}));
}

// Bytes 0xFF and 0xFE cannot occur in UTF-8. The line is dropped with a close, no reply and no
// event, and a later valid callback is still served.
TEST(Listener, ALineThatIsNotUtf8IsClosedWithoutAReply) {
  RunningListener l;
  Received r = round_trip(l.port(), "GET /?nonce=" + l.nonce() + "&access=\xFF\xFE HTTP/1.1\r\n");
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "");
  EXPECT_TRUE(l.seen().empty());
  EXPECT_EQ(round_trip(l.port(), callback_line(l.nonce())).bytes, kOk);
}

// kMaxRequestLine counts the newline. A line of limit + 1 bytes is closed without a reply, and 4 ×
// limit bytes without a newline are cut off the same way. A line of exactly the limit is served,
// with its token intact.
TEST(Listener, LongTokensFitButAnOverLongLineIsRefused) {
  RunningListener l;
  const std::string head = "GET /?nonce=" + l.nonce() + "&access=";
  const std::string tail = " HTTP/1.1\r\n";

  // One byte over the limit, newline included: closed without a reply.
  std::string over = head + std::string(kMaxRequestLine + 1 - head.size() - tail.size(), 'a') + tail;
  // Guards the arithmetic above, which would otherwise test the wrong length if head or tail
  // changed.
  ASSERT_EQ(over.size(), kMaxRequestLine + 1);
  Received r = round_trip(l.port(), over);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "");

  // A line that never ends is cut off at the limit too.
  {
    int fd = connect_loopback(l.port());
    ASSERT_GE(fd, 0);
    (void)send_all(fd, std::string(4 * kMaxRequestLine, 'x'));
    Received endless = receive_all(fd);
    ::close(fd);
    EXPECT_TRUE(endless.closed);
    EXPECT_EQ(endless.bytes, "");
  }
  EXPECT_TRUE(l.seen().empty());

  // Exactly at the limit: served, with the whole token.
  const std::string token(kMaxRequestLine - head.size() - tail.size(), 't');
  EXPECT_EQ(round_trip(l.port(), head + token + tail).bytes, kOk);
  l.join();
  ASSERT_EQ(l.seen().size(), 1u);
  EXPECT_EQ(l.seen()[0].access, token);
}

// Runs listener threads on joinable threads and records what the browser was asked to open.
class SignInHarness {
 public:
  // Sends every started sign-in a valid callback with access "end" so that its listener returns,
  // then joins. Listeners that have already ended refuse the connection, and that result is
  // ignored.
  ~SignInHarness() {
    // Ends any listener a failed test left waiting, then joins.
    for (const auto& s : started_) (void)round_trip(s.port, callback_line(s.nonce, "end"));
    for (auto& t : threads_) t.join();
  }
  // Services that record instead of acting. emit goes to the recorder, and open only stores the
  // address under the mutex. start_thread runs the body on a joinable thread that the harness
  // owns.
  SignInServices services() {
    SignInServices s;
    s.emit = [this](const AuthCallback& cb) { recorder.add(cb); };
    s.open = [this](std::string_view address) {
      std::lock_guard l(mu_);
      opened_.emplace_back(address);
    };
    s.start_thread = [this](std::string_view, std::function<void()> body) -> Result<void> {
      threads_.emplace_back(std::move(body));
      return ok();
    };
    return s;
  }
  // Records each successful start so that the destructor can end its listener.
  Result<SignInStarted> begin(const std::string& base) {
    Result<SignInStarted> r = begin_sign_in(base, services());
    if (r) started_.push_back(*r);
    return r;
  }
  std::vector<std::string> opened() {
    std::lock_guard l(mu_);
    return opened_;
  }
  Recorder recorder;

 private:
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::vector<SignInStarted> started_;
  std::vector<std::thread> threads_;
};

// The address is the base, then "/desktop-auth", then the port and a lower-case hex nonce. The
// base's trailing slash is kept, which gives the double slash. Exactly that address is opened,
// once.
TEST(BeginSignIn, OpensTheAddressWithPortAndNonceAndServesTheCallback) {
  SignInHarness h;
  auto s = h.begin("https://example.test/app/");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_NE(s->port, 0);
  EXPECT_EQ(s->nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s->address,
            "https://example.test/app//desktop-auth?port=" + std::to_string(s->port) + "&nonce=" + s->nonce);
  EXPECT_EQ(h.opened(), std::vector<std::string>{s->address});
  EXPECT_EQ(round_trip(s->port, "GET /done?nonce=" + s->nonce + "&access=A&refresh=R HTTP/1.1\r\n").bytes, kOk);
  EXPECT_EQ(h.recorder.seen(), (std::vector<AuthCallback>{{"A", "R"}}));
}

// Each sign-in has its own listener. The first nonce sent to the second port is rejected without
// ending that listener, and both then succeed with their own nonces.
TEST(BeginSignIn, TwoSignInsHaveTheirOwnPortsAndNoncesAndSucceedAlone) {
  SignInHarness h;
  auto first = h.begin("http://a"), second = h.begin("http://a");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->port, second->port);
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_EQ(h.opened().size(), 2u);

  EXPECT_EQ(round_trip(second->port, callback_line(first->nonce, "first")).bytes, kBad);
  EXPECT_EQ(round_trip(first->port, callback_line(first->nonce, "first")).bytes, kOk);
  EXPECT_EQ(h.recorder.seen(), (std::vector<AuthCallback>{{"first", ""}}));
  // The second still waits for its own callback.
  EXPECT_EQ(round_trip(second->port, callback_line(second->nonce, "second")).bytes, kOk);
  EXPECT_EQ(h.recorder.seen(), (std::vector<AuthCallback>{{"first", ""}, {"second", ""}}));
}

// Counts the entries in /proc/self/fd, so it works only where /proc exists. The iterator's own
// descriptor is counted alike on every call, so comparisons between calls still hold.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// When start_thread fails, its error text is returned unchanged. The listening socket is closed
// again, as the unchanged descriptor count shows, and no address is opened.
TEST(BeginSignIn, AThreadThatCannotStartClosesTheSocketAndOpensNothing) {
  SignInHarness h;
  SignInServices s = h.services();
  s.start_thread = [](std::string_view, std::function<void()>) -> Result<void> { return err("no thread for you"); };
  const size_t before = open_descriptors();
  auto r = begin_sign_in("http://a", s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no thread for you");
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(h.opened().empty());
}

TEST(BeginSignIn, NoFreeDescriptorRejectsWithTheIoErrorText) {
  SignInHarness h;
  bool started = false;
  SignInServices s = h.services();
  s.start_thread = [&started](std::string_view, std::function<void()>) -> Result<void> {
    started = true;
    return ok();
  };
  // Lowering the soft descriptor limit to 0 makes opening the listening socket fail with EMFILE.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto r = begin_sign_in("http://a", s);
  // The limit is restored before any assertion. A failing ASSERT returns at once and would leave
  // the process without descriptors for the tests that follow.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(r.ok());
  // Neither start_thread nor open is reached once the socket cannot be opened.
  EXPECT_EQ(r.error(), io_error_text(EMFILE));
  EXPECT_FALSE(started);
  EXPECT_TRUE(h.opened().empty());
}

#ifndef TOVALI_SANITIZED
// Runs in a child process. With the address space squeezed to 64 MiB, begin_sign_in is called
// until a listener thread cannot start. The child exits 0 only if that refusal came after at least
// one success and a detached spawn still works. Exit codes 2, 3 and 4 mark the other outcomes.
TEST(BeginSignIn, WhenNoListenerThreadCanStartTheCommandSaysSoAndTheProcessGoesOn) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        SignInServices s;
        s.emit = [](const AuthCallback&) {};
        s.open = [](std::string_view address) { (void)spawn_detached("true", address); };
        s.start_thread = start_listener_thread;
        // Room for a few listener stacks, then none.
        if (!tovali::testing::squeeze_address_space(64 << 20)) std::_Exit(2);
        for (int i = 0; i < 1000; ++i) {
          Result<SignInStarted> r = begin_sign_in("http://a", s);
          if (r.ok()) continue;
          std::fprintf(stderr, "refused after %d: %s\n", i, r.error().c_str());
          // Still serving: the browser can be asked to open a page all the same.
          std::_Exit(spawn_detached("true", "x").ok() ? 0 : 3);
        }
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(0),
      "refused after [1-9][0-9]*: could not start the sign-in listener: Resource temporarily unavailable \\(os error "
      "11\\)");
}
#endif

// start_listener_thread runs the body without the caller joining it. The flag is shared, so it
// stays valid whenever the thread finishes, and the wait is capped at 10 s.
TEST(StartListenerThread, RunsTheBody) {
  struct Flag {
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
  };
  auto flag = std::make_shared<Flag>();  // the detached thread may outlive this test
  ASSERT_TRUE(start_listener_thread("", [flag] {
                std::lock_guard l(flag->mu);
                flag->ran = true;
                flag->cv.notify_all();
              }).ok());
  std::unique_lock l(flag->mu);
  EXPECT_TRUE(flag->cv.wait_for(l, 10s, [&] { return flag->ran; }));
}

}  // namespace
}  // namespace tovali::external_auth
