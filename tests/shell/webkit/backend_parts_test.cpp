// The parts of the WebKitGTK backend that need no display.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "base/base64.h"
#include "shell/webkit/accelerator.h"
#include "shell/webkit/desktop_entry.h"
#include "shell/webkit/ipc_bridge.h"
#include "shell/webkit/message_box.h"
#include "shell/webkit/minisign.h"
#include "shell/webkit/page_origin.h"
#include "shell/webkit/single_instance.h"
#include "shell/webkit/updater.h"

namespace tovali::shell::webkit {
namespace {

// The key must equal the expected one and cmd must be a string. args may be missing or null. A
// missing args comes back as an empty object.
TEST(IpcBridge, MessagesWithoutTheKeyOrACommandAreRefused) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"key":"k1","cmd":"get_app_channel","args":{"a":1}})", true},
      {R"({"key":"k1","cmd":"x","args":null})", true},
      {R"({"key":"k1","cmd":"x"})", true},
      {R"({"key":"k2","cmd":"x"})", false},
      {R"({"cmd":"x"})", false},
      {R"({"key":"k1"})", false},
      {R"({"key":"k1","cmd":5})", false},
      {R"(["key","k1"])", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_page_message(c.text, "k1").ok(), c.ok) << c.text;
  auto m = parse_page_message(R"({"key":"k1","cmd":"c","args":{"a":1}})", "k1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd, "c");
  EXPECT_EQ(m->args, json({{"a", 1}}));
  EXPECT_EQ(parse_page_message(R"({"key":"k1","cmd":"c"})", "k1")->args, json::object());
}

// nested(2) gives "[[1]]". Depth counts brackets, and inner is placed at the center.
std::string nested(size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// The limit is 512 levels and the message object is the first. args of 511 brackets is accepted,
// 512 is refused. Text whose key is not "k1" exactly ("k10"), or whose key does not come first, is
// kNotABridgeMessage whatever else is wrong with it. In the surrogate rows, an escaped backslash
// makes "ud800" plain text, and only the first lone half is named.
TEST(IpcBridge, DeepOrMalformedMessagesAreRefusedWithAClearError) {
  const std::string deep = "invalid IPC message: JSON nested deeper than 512 levels";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      // The message object is one level: args may hold 511 more.
      {R"({"key":"k1","cmd":"c","args":)" + nested(511) + "}", ""},
      {R"({"key":"k1","cmd":"c","args":)" + nested(512) + "}", deep},
      {R"({"key":"k1","cmd":"c","args":)" + nested(100000) + "}", deep},
      {R"({"key":)" + nested(100000) + R"(,"cmd":"c"})", deep},
      {R"({"key":"k1","cmd":"c","args":{"a":)" + nested(50000, "{}") + "}}", deep},
      // Unbalanced, so never valid JSON, and still never walked.
      {std::string(200000, '['), deep},
      {std::string(200000, '{'), deep},
      // Brackets inside strings are text, not nesting.
      {R"({"key":"k1","cmd":"c","args":{"s":")" + std::string(100000, '[') + R"("}})", ""},
      // Text that begins with the key is the bridge's: what is wrong with it is named.
      {"{\"key\":\"k1\",\"cmd\":\"c\",\"args\":{\"s\":\"\xff\xfe\"}}", "invalid IPC message: not valid UTF-8 text"},
      {std::string(R"({"key":"k1","cmd":"c"})") + '\0' + "junk", "invalid IPC message: not valid JSON: a NUL byte"},
      {R"({"key":"k1","cmd":"c","args":{"s":"\ud800"}})",
       R"(invalid IPC message: not valid JSON: a lone surrogate \ud800 in a string)"},
      {R"({"key":"k1","cmd":"c","args":{"s":"a\uDC00\ud83d\ude00"}})",
       R"(invalid IPC message: not valid JSON: a lone surrogate \uDC00 in a string)"},
      {R"({"key":"k1","cmd":"c","args":{"s":"\\ud800 \ud83d\ude00 \ud83d\u0041"}})",
       R"(invalid IPC message: not valid JSON: a lone surrogate \ud83d in a string)"},
      {R"({"key":"k1","cmd":"c","args":{"s":"\ud83d\ude00"}})", ""},
      {R"({"key":"k1","cmd":"c","args":[1e999]})", "invalid IPC message: a number beyond the range of a double"},
      {R"({"key":"k1","cmd":"c",)", "invalid IPC message: not valid JSON"},
      // Without the key (or with another) the bridge did not send it, whatever is wrong with it.
      {"{\"key\":\"k2\",\"cmd\":\"c\",\"args\":{\"s\":\"\\ud800\"}}", kNotABridgeMessage},
      {"{\"key\":\"k10\",\"cmd\":\"c\",\"args\":{\"s\":\"\\ud800\"}}", kNotABridgeMessage},
      {"{\"cmd\":\"c\",\"args\":{\"s\":\"\\ud800\"},\"key\":\"k1\"}", kNotABridgeMessage},
      {"", kNotABridgeMessage},
      {R"({"key":"k1","cmd":null})", "invalid IPC message: no command name"},
  };
  for (const auto& c : cases) {
    auto m = parse_page_message(c.text, "k1");
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.text.substr(0, 80) << ": " << m.error();
    } else {
      ASSERT_FALSE(m) << c.text.substr(0, 80);
      EXPECT_EQ(m.error(), c.error) << c.text.substr(0, 80);
    }
  }
}

// Each key is 32 characters and differs between calls. The script carries the key and both names.
TEST(IpcBridge, KeysAreFreshAndTheScriptCarriesOneObject) {
  auto a = make_ipc_key(), b = make_ipc_key();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  auto script = bridge_script(a);
  EXPECT_NE(script.find(a), std::string::npos);
  EXPECT_NE(script.find(kIpcObjectName), std::string::npos);
  EXPECT_NE(script.find(kMessageHandlerName), std::string::npos);
}

// One __deliver call takes the events in the order given. Names are JSON strings in double quotes
// and payloads single-quoted literals. An empty payload is delivered as 'null', and invalid UTF-8
// in a name becomes U+FFFD.
TEST(IpcBridge, EventsOfOneTurnGoInOneScriptInOrder) {
  auto s = event_script({{"a", "{\"x\":1}"}, {"b\"q", "[1,2]"}, {"c", ""}});
  EXPECT_EQ(
      s,
      R"JS(window.__TOVALI_IPC__&&window.__TOVALI_IPC__.__deliver([["a",'{"x":1}'],["b\"q",'[1,2]'],["c",'null']]))JS");
  // An event name with invalid UTF-8 is replaced, never thrown.
  EXPECT_EQ(event_script({{"n\xff", "1"}}),
            "window.__TOVALI_IPC__&&window.__TOVALI_IPC__.__deliver([[\"n\xEF\xBF\xBD\",'1']])");
}

// Each payload is a script string literal holding exactly its JSON text.
TEST(IpcBridge, PayloadTextsAreQuotedForTheScript) {
  // The payload is carried as text, never parsed. Only single quotes, backslashes, and raw CR and
  // LF are escaped, so the JSON's own escapes gain a backslash.
  struct Case {
    std::string payload, literal;
  } cases[] = {
      {R"({"samples_b64":"AAAA+/8=","sample_rate":48000})", R"('{"samples_b64":"AAAA+/8=","sample_rate":48000}')"},
      {R"({"__proto__":{"polluted":1}})", R"('{"__proto__":{"polluted":1}}')"},
      {R"(["it's","a\"b","c\\d","\u0000"])", R"('["it\'s","a\\"b","c\\\\d","\\u0000"]')"},
      {"[\"</script>\"]", "'[\"</script>\"]'"},
      // Raw line breaks may only come from a hand-made text; tabs, U+2028 and U+2029 need no escape.
      {"[1,\n2,\r3,\t4]", "'[1,\\n2,\\r3,\t4]'"},
      {"\"''\\\\\n\n\"", "'\"\\'\\'\\\\\\\\\\n\\n\"'"},
      {"[\"\u2028\u2029\"]", "'[\"\u2028\u2029\"]'"},
  };
  const std::string head = "window.__TOVALI_IPC__&&window.__TOVALI_IPC__.__deliver([[\"e\",";
  for (const auto& c : cases) EXPECT_EQ(event_script({{"e", c.payload}}), head + c.literal + "]])") << c.payload;
}

// Answers are dumped as JSON with bad UTF-8 replaced. An error that is a string is given as its
// bare content, and any other value is dumped.
TEST(IpcBridge, AnswersAreJsonAndErrorsPlainText) {
  EXPECT_EQ(answer_text(json("stable")), "\"stable\"");
  EXPECT_EQ(answer_text(json(nullptr)), "null");
  EXPECT_EQ(answer_text(json(std::string("\xff"))), "\"\xEF\xBF\xBD\"");  // replaced, never thrown
  EXPECT_EQ(error_text(json("Command x not allowed by ACL")), "Command x not allowed by ACL");
  EXPECT_EQ(error_text(json({{"a", 1}})), "{\"a\":1}");
}

// Scheme and host are compared without case. The host must be exactly localhost, with no user
// part. The second argument adds one more origin, matched with its port. app_path_of keeps the
// path and query, drops the fragment, answers "/" for no path and "" for other schemes.
TEST(PageOrigin, OnlyThePrivateSchemeIsTheApplication) {
  struct Case {
    const char* url;
    bool app;
  } cases[] = {
      {"tovali-app://localhost/index.html", true},
      {"TOVALI-APP://LOCALHOST/r?x=1", true},
      {"tovali-app://localhost", true},
      {"tovali-app://evil/index.html", false},
      {"tovali-app://localhost.evil/index.html", false},
      {"tovali-app://user@localhost/", false},
      {"http://localhost:3000/", false},
      {"https://example.com/", false},
      {"data:text/html,<p>", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_page(c.url), c.app) << c.url;
  EXPECT_TRUE(is_app_page("http://localhost:3000/x", "http://localhost:3000"));
  EXPECT_FALSE(is_app_page("http://localhost:3001/x", "http://localhost:3000"));
  EXPECT_EQ(app_url("index.html"), "tovali-app://localhost/index.html");
  EXPECT_EQ(app_path_of("tovali-app://localhost/r?x=1#frag"), "/r?x=1");
  EXPECT_EQ(app_path_of("tovali-app://localhost"), "/");
  EXPECT_EQ(app_path_of("https://localhost/r"), "");
}

// Shell modifiers become X11 mask bits and canonical keys become keysym names: letters in lower
// case, PageUp as Prior, PageDown as Next, Backquote as grave.
TEST(Accelerator, TheShellsShortcutsBecomeX11ModifiersAndKeysyms) {
  struct Case {
    const char* text;
    uint32_t mods;
    const char* keysym;
  } cases[] = {
      {"CommandOrControl+Shift+K", kModControl | kModShift, "k"},
      {"Alt+F4", kModAlt, "F4"},
      {"super+space", kModSuper, "space"},
      {"Ctrl+KeyA", kModControl, "a"},
      {"Shift+Digit1", kModShift, "1"},
      {"Control+Shift++", kModControl | kModShift, "plus"},
      {"F12", 0, "F12"},
      {"CmdOrCtrl+ArrowUp", kModControl, "Up"},
      {"Return", 0, "Return"},
      {"PageUp", 0, "Prior"},
      {"PageDown", 0, "Next"},
      {"Backspace", 0, "BackSpace"},
      {"Backquote", 0, "grave"},
      {"Quote", 0, "apostrophe"},
      {"Ctrl+equal", kModControl, "equal"},
  };
  for (const auto& c : cases) {
    auto keys = parse_shortcut(c.text);
    ASSERT_TRUE(keys) << c.text << ": " << keys.error();
    EXPECT_EQ(x11_accelerator(*keys), (Accelerator{c.mods, c.keysym})) << c.text;
  }
}

// Every name the parser accepts has a keysym. Names it never gives back, such as lower-case "k" or
// "space", map to an empty keysym, while the modifiers are still mapped.
TEST(Accelerator, EveryKeyTheShellNamesHasAKeysymAndNoOtherDoes) {
  std::vector<std::string> names = {"Space",  "Enter", "Tab",       "Escape",    "Backspace", "Delete",
                                    "Insert", "Home",  "End",       "PageUp",    "PageDown",  "Up",
                                    "Down",   "Left",  "Right",     "Plus",      "Minus",     "Comma",
                                    "Period", "Slash", "Backquote", "Semicolon", "Equal",     "Quote"};
  for (char c = 'a'; c <= 'z'; ++c) names.push_back(std::string(1, c));
  for (char c = '0'; c <= '9'; ++c) names.push_back(std::string(1, c));
  for (int i = 1; i <= 24; ++i) names.push_back("F" + std::to_string(i));
  for (const auto& name : names) {
    auto keys = parse_shortcut(name);
    ASSERT_TRUE(keys) << name;
    EXPECT_NE(x11_accelerator(*keys).keysym, "") << name;
  }
  for (const char* other : {"", "Nope", "k", "Fx", "F1x", "space", "AB"})
    EXPECT_EQ(x11_accelerator(Shortcut{kShortcutAlt, other}), (Accelerator{kModAlt, ""})) << other;
}

// message is required and must be a string. The default is one OK button with no cancel. YesNo
// labels the ok button Yes and adds a cancel, and OkCancelCustom takes both labels. An unknown
// kind or buttons, or a title that is not a string, is refused.
TEST(MessageBox, ArgumentsBecomeABox) {
  auto plain = parse_message_box({{"message", "Hi"}});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->cancel);
  EXPECT_EQ(plain->ok_label, "OK");
  auto confirm = parse_message_box({{"message", "Sure?"}, {"title", "T"}, {"kind", "warning"}, {"buttons", "YesNo"}});
  ASSERT_TRUE(confirm);
  EXPECT_TRUE(confirm->cancel);
  EXPECT_EQ(confirm->ok_label, "Yes");
  EXPECT_EQ(confirm->kind, MessageKind::warning);
  auto custom = parse_message_box({{"message", "m"}, {"buttons", {{"OkCancelCustom", {"Go", "Stop"}}}}});
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->cancel_label, "Stop");
  for (const json& bad : {json::object(), json({{"message", 3}}), json({{"message", "m"}, {"kind", "loud"}}),
                          json({{"message", "m"}, {"buttons", "Maybe"}}), json({{"message", "m"}, {"title", 1}})})
    EXPECT_FALSE(parse_message_box(bad)) << bad;
}

TEST(DesktopEntry, RegistersTheSchemesAndQuotesTheExecutable) {
  // In Exec, $ and " are backslash-escaped and % is doubled inside quotes, followed by %u for the
  // URL. Each scheme gets one x-scheme-handler entry in MimeType.
  auto text = desktop_entry_text("Tovali", "/opt/my $app/to\"vali%", {"tovali"});
  EXPECT_NE(text.find("Exec=\"/opt/my \\$app/to\\\"vali%%\" %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("MimeType=x-scheme-handler/tovali;\n"), std::string::npos);
  // mkdtemp rewrites the template in place, so it must be a writable array. The applications
  // folder does not exist yet, and the write still succeeds.
  char tmpl[] = "/tmp/tovali-desktop-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto path = write_desktop_entry(dir + "/applications", "com.example.app", text);
  ASSERT_TRUE(path) << path.error();
  std::ifstream in(*path);
  std::string back((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(back, text);
  std::filesystem::remove_all(dir);
}

// An entry with other text is replaced; one that cannot be read (a directory in its place) can
// neither be compared nor replaced, and says so.
TEST(DesktopEntry, AnEntryThatDiffersIsReplacedAndOneThatCannotBeReadIsRefused) {
  char tmpl[] = "/tmp/tovali-desktop-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string apps = dir + "/applications";
  std::filesystem::create_directories(apps);
  std::ofstream(apps + "/com.example.app.desktop") << "[Desktop Entry]\nName=Old\n";
  auto path = write_desktop_entry(apps, "com.example.app", "new\n");
  ASSERT_TRUE(path) << path.error();
  std::ifstream in(*path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "new\n");

  // A directory at the entry's path, <identifier>.desktop, makes the write fail with the system's
  // error text.
  std::filesystem::create_directories(apps + "/com.example.other.desktop/inner");
  auto refused = write_desktop_entry(apps, "com.example.other", "new\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot write " + apps + "/com.example.other.desktop: Is a directory");
  std::filesystem::remove_all(dir);
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Each test gets a new temporary folder, removed in TearDown.
  void SetUp() override {
    char tmpl[] = "/tmp/tovali-si-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Records every hand-over the primary receives.
  SingleInstance::UrlHandler record_handovers() {
    return [this](std::vector<std::string> urls) {
      // The handler runs on the primary's serving thread, so got_ is only touched under mu_ and
      // the waiter is woken after each push.
      std::lock_guard lock(mu_);
      got_.push_back(std::move(urls));
      cv_.notify_all();
    };
  }
  // The hand-overs once `count` have arrived; fails the test if they do not within `guard`.
  std::vector<std::vector<std::string>> wait_for_handovers(size_t count, std::chrono::seconds guard) {
    std::unique_lock lock(mu_);
    // The predicate checks for exactly count. A late extra hand-over would still fail the size
    // checks.
    EXPECT_TRUE(cv_.wait_for(lock, guard, [&] { return got_.size() == count; })) << got_.size() << " arrived";
    return got_;
  }

  std::string dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> got_;
};

// Two claims on the same folder and name: the first is primary, the second forwards. An empty list
// is still delivered, and hand-overs arrive in order.
TEST_F(SingleInstanceTest, ASecondLaunchHandsItsUrlsToTheFirst) {
  auto first = SingleInstance::claim(dir_, "app");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE((*first)->primary());
  ASSERT_TRUE((*first)->serve(record_handovers()));
  auto second = SingleInstance::claim(dir_, "app");
  ASSERT_TRUE(second);
  EXPECT_FALSE((*second)->primary());
  ASSERT_TRUE((*second)->forward({"tovali://a", "tovali://b"}));
  ASSERT_TRUE((*second)->forward({}));
  auto got = wait_for_handovers(2, std::chrono::seconds(10));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::vector<std::string>{"tovali://a", "tovali://b"}));
  EXPECT_TRUE(got[1].empty());
}

// Raw bytes to the primary's socket, as another local process could send them; its answer.
std::string send_raw(const std::string& socket_path, const std::string& bytes) {
  // Sends on the primary's socket in the folder, then shuts down the write side to mark the end of
  // the message. It reads until the primary closes. If connect fails, the answer is empty.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[64];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST_F(SingleInstanceTest, MalformedHandOversAreRefusedAndTheInstanceKeepsServing) {
  auto first = SingleInstance::claim(dir_, "app");
  ASSERT_TRUE(first && (*first)->primary());
  ASSERT_TRUE((*first)->serve(record_handovers()));
  // Each of these is closed with no reply, and serving goes on.
  const std::string bad[] = {nested(100000, "\"tovali://x\""), std::string(300000, '['), "{\"a\":1}",
                             "[\"tovali://\xff\xfe\"]", "not json"};
  for (const auto& b : bad) EXPECT_EQ(send_raw(dir_ + "/app.sock", b), "") << b.substr(0, 40);
  // A list of lists is not a list of URLs: only its strings count, as for any array.
  EXPECT_EQ(send_raw(dir_ + "/app.sock", nested(3, "\"tovali://deep\"")), "ok\n");
  // The nested list was answered "ok" but handed over with no URLs, since only its top-level
  // strings count. The next forward is the second hand-over.
  auto second = SingleInstance::claim(dir_, "app");
  ASSERT_TRUE(second && !(*second)->primary());
  ASSERT_TRUE((*second)->forward({"tovali://after"}));
  auto got = wait_for_handovers(2, std::chrono::seconds(30));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].empty());
  EXPECT_EQ(got[1], std::vector<std::string>{"tovali://after"});
}

TEST_F(SingleInstanceTest, AReleasedInstanceLetsTheNextBecomePrimary) {
  auto first = SingleInstance::claim(dir_, "app");
  ASSERT_TRUE(first && (*first)->primary());
  (*first)->release();
  auto next = SingleInstance::claim(dir_, "app");
  ASSERT_TRUE(next);
  EXPECT_TRUE((*next)->primary());
}

TEST_F(SingleInstanceTest, ForwardingWithoutAPrimaryFailsClearly) {
  auto first = SingleInstance::claim(dir_, "app");
  ASSERT_TRUE(first && (*first)->primary());  // holds the lock but never serves
  auto second = SingleInstance::claim(dir_, "app");
  ASSERT_TRUE(second && !(*second)->primary());
  (*first)->release();  // gone: nobody listens
  // The lock holder never served and has released, so forwarding fails within the 200 ms limit.
  auto r = (*second)->forward({"tovali://x"}, std::chrono::milliseconds(200));
  EXPECT_FALSE(r);
}

// A minisign key pair and signatures made here with OpenSSL, in minisign's formats.
class Minisign {
 public:
  // An Ed25519 key made with OpenSSL. The key id is the same fixed eight bytes in every instance,
  // so two signers differ only in their keys.
  Minisign() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
    for (int i = 0; i < 8; ++i) id_[i] = static_cast<uint8_t>(0x10 + i);
  }
  ~Minisign() { EVP_PKEY_free(key_); }
  // The "Ed" tag, the id and the 32-byte public key are base64 text under a comment line. That
  // whole text is base64-encoded again, the form minisign_verify takes.
  std::string public_key_b64() const {
    uint8_t pk[32];
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(key_, pk, &len);
    std::vector<uint8_t> raw = {'E', 'd'};
    raw.insert(raw.end(), id_, id_ + 8);
    raw.insert(raw.end(), pk, pk + 32);
    return base64::encode("untrusted comment: minisign public key\n" + base64::encode(raw) + "\n");
  }
  // The "ED" tag: the BLAKE2b-512 digest of the data is signed, not the data. The global signature
  // covers the 64 signature bytes followed by the trusted comment.
  std::string sign_b64(std::span<const uint8_t> data, const std::string& comment = "timestamp:1") const {
    uint8_t digest[64];
    unsigned dlen = 0;
    EVP_Digest(data.data(), data.size(), digest, &dlen, EVP_blake2b512(), nullptr);
    auto sig = raw_sign(std::span<const uint8_t>(digest, 64));
    std::vector<uint8_t> line = {'E', 'D'};
    line.insert(line.end(), id_, id_ + 8);
    line.insert(line.end(), sig.begin(), sig.end());
    std::vector<uint8_t> global_msg(sig.begin(), sig.end());
    global_msg.insert(global_msg.end(), comment.begin(), comment.end());
    auto global = raw_sign(global_msg);
    return base64::encode("untrusted comment: signature\n" + base64::encode(line) + "\ntrusted comment: " + comment +
                          "\n" + base64::encode(global) + "\n");
  }

 private:
  // Ed25519 signs in one call, so no digest is named.
  std::vector<uint8_t> raw_sign(std::span<const uint8_t> msg) const {
    std::vector<uint8_t> sig(64);
    size_t len = 64;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  EVP_PKEY* key_ = nullptr;
  uint8_t id_[8];
};

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// other has the same key id but another key, so only the configured key verifies. Replacing the 11
// characters of "timestamp:1" breaks the global signature while the data signature still matches.
TEST(MinisignVerify, AcceptsOnlyTheSignedBytesUnderTheConfiguredKey) {
  Minisign signer, other;
  auto data = bytes("package contents");
  auto sig = signer.sign_b64(data);
  EXPECT_TRUE(minisign_verify(signer.public_key_b64(), sig, data));
  EXPECT_FALSE(minisign_verify(signer.public_key_b64(), sig, bytes("package contentz")));
  EXPECT_FALSE(minisign_verify(other.public_key_b64(), sig, data));
  EXPECT_FALSE(minisign_verify(signer.public_key_b64(), "garbage", data));
  // An altered trusted comment breaks the global signature.
  auto text = base64::decode(sig);
  std::string s(text->begin(), text->end());
  s.replace(s.find("timestamp:1"), 11, "timestamp:2");
  EXPECT_FALSE(minisign_verify(signer.public_key_b64(), base64::encode(s), data));
}

class UpdaterTest : public ::testing::Test {
 protected:
  // An updater setup with one endpoint and the signer's public key.
  AppConfig config(const std::string& endpoint) {
    AppConfig c;
    c.plugins["updater"] = ordered_json{{"endpoints", {endpoint}}, {"pubkey", signer_.public_key_b64()}};
    return c;
  }
  // Records every URL asked for and answers from files_, or fails with "404 <url>". Tests can then
  // check what was fetched.
  Fetcher fake() {
    return [this](const std::string& url) -> Result<std::vector<uint8_t>> {
      fetched_.push_back(url);
      auto it = files_.find(url);
      if (it == files_.end()) return err("404 " + url);
      return it->second;
    };
  }
  Minisign signer_;
  std::map<std::string, std::vector<uint8_t>> files_;
  std::vector<std::string> fetched_;
};

TEST_F(UpdaterTest, RefusesAnEndpointThatIsNotHttps) {
  // {{target}} is replaced (here with linux) before the scheme is checked, and nothing is fetched.
  Updater u(config("http://example.com/{{target}}/latest.json"), "0.7.0", fake());
  auto r = u.check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update endpoint must use HTTPS: http://example.com/linux/latest.json");
  EXPECT_TRUE(fetched_.empty());
}

// The manifest's platforms are keyed "<target>-<arch>". check answers the version, the current one
// and an rid. download by rid fetches the package and verifies it against the signature in the
// manifest.
TEST_F(UpdaterTest, ChecksThenDownloadsOnlyAVerifiedPackage) {
  std::string manifest_url = "https://u.example/updates/" + update_target() + "/latest.json";
  std::string key = update_target() + "-" + update_arch();
  auto package = bytes("new build");
  files_["https://u.example/pkg.tar.gz"] = package;
  files_["https://u.example/bad.tar.gz"] = bytes("tampered build");
  json manifest = {
      {"version", "0.8.0"},
      {"notes", "n"},
      {"pub_date", "2024-01-01T00:00:00Z"},
      {"platforms", {{key, {{"url", "https://u.example/pkg.tar.gz"}, {"signature", signer_.sign_b64(package)}}}}}};
  std::string text = manifest.dump();
  files_[manifest_url] = bytes(text);
  Updater u(config("https://u.example/updates/{{target}}/latest.json"), "0.7.0", fake());
  auto r = u.check();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["version"], "0.8.0");
  EXPECT_EQ((*r)["currentVersion"], "0.7.0");
  EXPECT_TRUE(u.download((*r)["rid"].get<uint64_t>()));

  // The signature is for the original bytes, so the tampered package is refused.
  manifest["platforms"][key]["url"] = "https://u.example/bad.tar.gz";
  files_[manifest_url] = bytes(manifest.dump());
  auto again = u.check();
  ASSERT_TRUE(again);
  auto refused = u.download((*again)["rid"].get<uint64_t>());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("the update package was refused")) << refused.error();

  // A package URL over plain http is refused, as is an rid no check gave.
  manifest["platforms"][key]["url"] = "http://u.example/pkg.tar.gz";
  files_[manifest_url] = bytes(manifest.dump());
  auto plain = u.check();
  ASSERT_TRUE(plain);
  EXPECT_FALSE(u.download((*plain)["rid"].get<uint64_t>()));
  EXPECT_FALSE(u.download(999));
}

TEST_F(UpdaterTest, AManifestNestedTooDeepIsRefusedClearly) {
  files_["https://u.example/latest.json"] = bytes(R"({"version":"0.8.0","notes":)" + nested(100000) + "}");
  Updater u(config("https://u.example/latest.json"), "0.7.0", fake());
  auto r = u.check();
  ASSERT_FALSE(r);
  // The depth error is wrapped twice, naming the manifest URL.
  EXPECT_EQ(r.error(),
            "could not fetch the update manifest: invalid update manifest from https://u.example/latest.json: "
            "JSON nested deeper than 512 levels");
}

TEST_F(UpdaterTest, NoNewerVersionAnswersNull) {
  // The version equals the current one, so check answers null rather than an update.
  files_["https://u.example/latest.json"] = bytes(R"({"version":"0.7.0","url":"https://x","signature":"s"})");
  Updater u(config("https://u.example/latest.json"), "0.7.0", fake());
  auto r = u.check();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
}

}  // namespace
}  // namespace tovali::shell::webkit
