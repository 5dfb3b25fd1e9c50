// The global-shortcut plug-in's registry: what a page may register, what it is refused, and what the
// backend is asked to grab and release, on a backend that records every request.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "shell/app.h"

namespace tovali {
namespace {

// Grabs and releases nothing, only notes each request; refuses those it was told to.
class KeysBackend final : public shell::Backend {
 public:
  // No windows are created and page events go nowhere. run_loop calls on_ready at once, so
  // run_for_test returns after setup, and run_on_main runs work inline on the calling thread.
  std::shared_ptr<shell::WindowBackend> create_window(const shell::WindowConfig&) override { return nullptr; }
  void emit_to_pages(std::string_view, const std::string&) override {}
  int run_loop(const std::function<void()>& on_ready) override {
    on_ready();
    return 0;
  }
  void request_exit(int) override {}
  void run_on_main(std::function<void()> f) override { f(); }

  // The text and parsed keys are recorded before the refusal check, so refused grabs still appear
  // in grabs and keys.
  Result<void> register_shortcut(const std::string& s, const shell::Shortcut& k) override {
    grabs.push_back(s);
    keys.push_back(k);
    if (refuse_grab.contains(s)) return err("shortcut " + s + " is taken by another application");
    return ok();
  }
  // Every release attempt is recorded, refused or not.
  Result<void> unregister_shortcut(const std::string& s) override {
    releases.push_back(s);
    if (refuse_release.contains(s)) return err("shortcut " + s + " cannot be released");
    return ok();
  }

  std::vector<std::string> grabs, releases;
  std::vector<shell::Shortcut> keys;  // what each grab names
  // Texts the test wants refused, matched against the exact text passed in.
  std::set<std::string> refuse_grab, refuse_release;
};

// What a responder reported; operator== and PrintTo let EXPECT_EQ compare and print it.
struct Answer {
  bool ok = false;
  json value;
  bool operator==(const Answer&) const = default;
};
void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok " : "err ") << a.value.dump(); }

class GlobalShortcutPlugin : public ::testing::Test {
 protected:
  // Grants the four plug-in commands to the local "main" window, builds an app with only the
  // global-shortcut plug-in over KeysBackend, and runs it.
  void SetUp() override {
    shell::AppContext context;
    context.config.product_name = "Tovali";
    std::vector<std::pair<std::string, std::vector<shell::GrantEntry>>> grants;
    for (const char* c : {"is_registered", "register", "unregister", "unregister_all"})
      grants.push_back({std::string("plugin:global-shortcut|") + c,
                        {shell::GrantEntry{.local = true, .windows = {"main"}, .webviews = {}}}});
    context.grants = shell::Grants(std::move(grants));
    auto backend = std::make_unique<KeysBackend>();
    backend_ = backend.get();
    auto built = shell::Builder::default_builder()
                     .plugin(shell::plugins::global_shortcut())
                     .build(std::move(context), std::move(backend));
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = std::move(*built);
    ASSERT_EQ(app_->run_for_test(), 0);
  }

  // Dispatches and blocks until the responder fires. The responder holds the promise by reference,
  // which stays valid because get() waits for the answer here.
  Answer call(const std::string& command, const json& args = json::object()) {
    std::promise<Answer> answered;
    shell::Invocation inv;
    inv.cmd = "plugin:global-shortcut|" + command;
    inv.args = args;
    inv.responder = shell::Responder([&](bool ok, const json& v) { answered.set_value({ok, v}); });
    app_->dispatch(std::move(inv));
    return answered.get_future().get();
  }
  // A failed query counts as not registered and also fails the test.
  bool registered(const std::string& s) {
    auto a = call("is_registered", {{"shortcut", s}});
    EXPECT_TRUE(a.ok) << a.value;
    return a.ok && a.value == true;
  }

  std::unique_ptr<shell::App> app_;
  KeysBackend* backend_ = nullptr;
};

// Success with a null value.
const Answer kOk{true, nullptr};

Answer refused(const std::string& command, const std::string& key, const std::string& what) {
  return {false, "invalid args `" + key + "` for command `plugin:global-shortcut|" + command + "`: " + what};
}

// Every bad argument is refused before any backend call. When neither key yields a value, the
// refusal names "shortcuts" as missing, and null counts as missing there. A "shortcut" of the
// wrong type is refused even next to a valid list, and one bad list element refuses the whole
// list.
TEST_F(GlobalShortcutPlugin, RefusesBadArgumentsNamingTheKeyAndRegistersNothing) {
  const std::string strings = "expected an array of strings", string = "expected a string";
  const std::string missing = "missing required key";
  const struct {
    std::string command;
    json args;
    Answer answer;
  } cases[] = {
      {"register", json::object(), refused("register", "shortcuts", missing)},
      {"register", {{"shortcuts", nullptr}, {"shortcut", nullptr}}, refused("register", "shortcuts", missing)},
      {"register", {{"shortcuts", "Ctrl+A"}}, refused("register", "shortcuts", strings)},
      {"register", {{"shortcuts", {{"k", "Ctrl+A"}}}}, refused("register", "shortcuts", strings)},
      // One bad element refuses the whole list: the good ones before it are not registered.
      {"register", {{"shortcuts", {"Ctrl+A", 1}}}, refused("register", "shortcuts", strings)},
      {"register", {{"shortcuts", {"Ctrl+A", nullptr}}}, refused("register", "shortcuts", strings)},
      {"register", {{"shortcuts", {"Ctrl+A", json::array({"Ctrl+B"})}}}, refused("register", "shortcuts", strings)},
      {"register", {{"shortcuts", {"Ctrl+A", true}}}, refused("register", "shortcuts", strings)},
      {"register", {{"shortcut", 5}}, refused("register", "shortcut", string)},
      {"register", {{"shortcuts", {"Ctrl+A"}}, {"shortcut", false}}, refused("register", "shortcut", string)},
      {"unregister", json::object(), refused("unregister", "shortcuts", missing)},
      {"unregister", {{"shortcuts", json::object()}}, refused("unregister", "shortcuts", strings)},
      {"unregister", {{"shortcut", 1.5}}, refused("unregister", "shortcut", string)},
      {"is_registered", json::object(), refused("is_registered", "shortcut", missing)},
      {"is_registered", {{"shortcut", json::array({"Ctrl+A"})}}, refused("is_registered", "shortcut", string)},
      {"is_registered", {{"shortcuts", {"Ctrl+A", 2}}}, refused("is_registered", "shortcuts", strings)},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
  // Not even the good elements before a bad one reached the backend.
  EXPECT_TRUE(backend_->grabs.empty());
  EXPECT_TRUE(backend_->releases.empty());
  EXPECT_FALSE(registered("Ctrl+A"));
  // Empty lists name no shortcut: nothing to do, and none is registered.
  EXPECT_EQ(call("register", {{"shortcuts", json::array()}}), kOk);
  EXPECT_EQ(call("is_registered", {{"shortcuts", json::array()}}), (Answer{true, false}));
}

// The texts are parsed here, before any backend is asked: every shell refuses the same ones.
TEST_F(GlobalShortcutPlugin, AnInvalidTextIsRefusedBeforeTheBackendIsAsked) {
  // Built with an explicit length so the zero byte stays inside the text.
  const std::string nul("a\0b", 3);
  // Each invalid text is refused with the text echoed back: empty, an embedded zero byte, a
  // multi-byte character, a trailing "+", modifiers with no key, and F25.
  for (const std::string& s : {std::string(), nul, std::string("\xE2\x80\xA8"), std::string("Ctrl+"),
                               std::string("Ctrl+Shift"), std::string("F25")})
    EXPECT_EQ(call("register", {{"shortcut", s}}), (Answer{false, "invalid shortcut: " + s})) << s;
  EXPECT_EQ(call("register", {{"shortcut", "Ctrl+K+L"}}),
            (Answer{false, "invalid shortcut: Ctrl+K+L (the key must come last)"}));
  // A list stops at the first invalid text: those before it stay registered.
  EXPECT_EQ(call("register", {{"shortcuts", {"Ctrl+A", "Ctrl+Nope", "Ctrl+B"}}}),
            (Answer{false, "invalid shortcut: Ctrl+Nope"}));
  // The parsed keys for "Ctrl+A" pair the control modifier with key "A".
  EXPECT_EQ(backend_->grabs, (std::vector<std::string>{"Ctrl+A"}));
  EXPECT_EQ(backend_->keys, (std::vector<shell::Shortcut>{{shell::kShortcutControl, "A"}}));
  EXPECT_TRUE(registered("Ctrl+A"));
  for (const std::string& s : {std::string(), nul, std::string("Ctrl+Nope"), std::string("Ctrl+B")})
    EXPECT_FALSE(registered(s)) << s;
  // Unregistering a text never registered is no error, however it is written.
  EXPECT_EQ(call("unregister", {{"shortcuts", {"", nul, "Ctrl+"}}}), kOk);
  EXPECT_TRUE(backend_->releases.empty());
}

// Another spelling of registered keys is the same shortcut; each text is still looked up as written.
TEST_F(GlobalShortcutPlugin, AnotherSpellingOfRegisteredKeysIsRefused) {
  const auto dup = [](const std::string& s) { return Answer{false, "shortcut " + s + " is already registered"}; };
  EXPECT_EQ(call("register", {{"shortcut", "Ctrl+Shift+K"}}), kOk);
  for (const std::string s : {"Control+Shift+K", "shift+commandorcontrol+k", "Ctrl + Shift + KeyK"})
    EXPECT_EQ(call("register", {{"shortcut", s}}), dup(s)) << s;
  EXPECT_FALSE(registered("Control+Shift+K"));
  EXPECT_EQ(call("register", {{"shortcut", "Ctrl+Alt+K"}}), kOk) << "other modifiers are other keys";
  // Both succeed, so "equal" and "plus" parse to different keys.
  EXPECT_EQ(call("register", {{"shortcuts", {"Ctrl+equal", "Ctrl+plus"}}}), kOk) << "two key names";
  EXPECT_EQ(call("unregister", {{"shortcut", "Control+Shift+K"}}), kOk) << "a spelling never registered";
  EXPECT_TRUE(registered("Ctrl+Shift+K"));
  EXPECT_EQ(call("unregister", {{"shortcut", "Ctrl+Shift+K"}}), kOk);
  EXPECT_EQ(call("register", {{"shortcut", "Control+Shift+K"}}), kOk) << "free again once unregistered";
  EXPECT_EQ(call("register", {{"shortcut", "Ctrl+Shift+K"}}), dup("Ctrl+Shift+K"));
  // Refused duplicates never reached the backend; only the one real unregister was released.
  EXPECT_EQ(backend_->grabs,
            (std::vector<std::string>{"Ctrl+Shift+K", "Ctrl+Alt+K", "Ctrl+equal", "Ctrl+plus", "Control+Shift+K"}));
  EXPECT_EQ(backend_->releases, (std::vector<std::string>{"Ctrl+Shift+K"}));
  // A refused grab frees the keys for the next spelling.
  backend_->refuse_grab = {"Alt+F1"};
  EXPECT_EQ(call("register", {{"shortcut", "Alt+F1"}}),
            (Answer{false, "shortcut Alt+F1 is taken by another application"}));
  EXPECT_EQ(call("register", {{"shortcut", "alt+f1"}}), kOk);
  // And so does unregistering them all.
  EXPECT_EQ(call("unregister_all"), kOk);
  EXPECT_EQ(call("register", {{"shortcut", "ctrl+shift+k"}}), kOk);
}

// List entries are tried in order and the first refusal stops the list. A name repeated inside one
// list duplicates its own earlier entry, and a backend refusal stops the list the same way.
TEST_F(GlobalShortcutPlugin, ADuplicateIsRefusedAndAListStopsAtTheFirstRefusal) {
  const auto dup = [](const std::string& s) { return Answer{false, "shortcut " + s + " is already registered"}; };
  EXPECT_EQ(call("register", {{"shortcut", "Ctrl+A"}}), kOk);
  EXPECT_EQ(call("register", {{"shortcut", "Ctrl+A"}}), dup("Ctrl+A"));
  EXPECT_EQ(call("register", {{"shortcuts", {"Ctrl+A"}}}), dup("Ctrl+A"));
  // Those before the refused one stay registered; those after it are not tried.
  EXPECT_EQ(call("register", {{"shortcuts", {"Ctrl+B", "Ctrl+A", "Ctrl+C"}}}), dup("Ctrl+A"));
  EXPECT_EQ(call("register", {{"shortcuts", {"Ctrl+D", "Ctrl+D", "Ctrl+E"}}}), dup("Ctrl+D"));
  backend_->refuse_grab = {"Ctrl+X"};
  EXPECT_EQ(call("register", {{"shortcuts", {"Ctrl+F", "Ctrl+X", "Ctrl+G"}}}),
            (Answer{false, "shortcut Ctrl+X is taken by another application"}));
  // `shortcuts` first, then `shortcut`.
  EXPECT_EQ(call("register", {{"shortcut", "Ctrl+A"}, {"shortcuts", {"Ctrl+H"}}}), dup("Ctrl+A"));
  EXPECT_EQ(backend_->grabs, (std::vector<std::string>{"Ctrl+A", "Ctrl+B", "Ctrl+D", "Ctrl+F", "Ctrl+X", "Ctrl+H"}))
      << "a duplicate never reaches the backend";
  for (const char* s : {"Ctrl+A", "Ctrl+B", "Ctrl+D", "Ctrl+F", "Ctrl+H"}) EXPECT_TRUE(registered(s)) << s;
  // Lookups use the exact text, so "ctrl+a" and a trailing space are not registered even though
  // they name registered keys.
  for (const char* s : {"Ctrl+C", "Ctrl+E", "Ctrl+X", "Ctrl+G", "ctrl+a", "Ctrl+A "}) EXPECT_FALSE(registered(s)) << s;
  EXPECT_TRUE(backend_->releases.empty());
}

// Unregister skips names never registered without error. A release the backend refuses stops the
// list, so A is released while C and D stay registered.
TEST_F(GlobalShortcutPlugin, UnregisterReleasesOnlyWhatIsRegisteredAndUnregisterAllGoesInOrder) {
  EXPECT_EQ(call("register", {{"shortcuts", {"A", "B", "C", "D"}}}), kOk);
  EXPECT_EQ(call("unregister", {{"shortcuts", {"B", "Z"}}}), kOk) << "one never registered is no error";
  EXPECT_EQ(backend_->releases, (std::vector<std::string>{"B"}));
  EXPECT_FALSE(registered("B"));
  EXPECT_EQ(call("register", {{"shortcut", "B"}}), kOk) << "free again once unregistered";
  // A release the backend refuses leaves the shortcut registered.
  backend_->refuse_release = {"C"};
  EXPECT_EQ(call("unregister", {{"shortcuts", {"A", "C", "D"}}}), (Answer{false, "shortcut C cannot be released"}));
  EXPECT_FALSE(registered("A"));
  EXPECT_TRUE(registered("C"));
  EXPECT_TRUE(registered("D"));
  // Cleared so only unregister_all's releases are compared.
  backend_->releases.clear();
  EXPECT_EQ(call("unregister_all"), kOk);
  // B comes last because it was registered again after C and D.
  EXPECT_EQ(backend_->releases, (std::vector<std::string>{"C", "D", "B"})) << "in the order they were registered";
  for (const char* s : {"A", "B", "C", "D"}) EXPECT_FALSE(registered(s)) << s;
  backend_->releases.clear();
  // Nothing is left to release.
  EXPECT_EQ(call("unregister_all"), kOk);
  EXPECT_TRUE(backend_->releases.empty());
}

// Every shortcut there is: each modifier set with each key, in one spelling.
std::vector<std::string> every_shortcut() {
  std::vector<std::string> keys;
  for (char c = 'A'; c <= 'Z'; ++c) keys.push_back(std::string(1, c));
  for (char c = '0'; c <= '9'; ++c) keys.push_back(std::string(1, c));
  for (int i = 1; i <= 24; ++i) keys.push_back("F" + std::to_string(i));
  for (const char* k : {"Space", "Enter",  "Tab",      "Escape", "Backspace", "Delete",    "Insert", "Home",
                        "End",   "PageUp", "PageDown", "Up",     "Down",      "Left",      "Right",  "Plus",
                        "Minus", "Comma",  "Period",   "Slash",  "Backquote", "Semicolon", "Equal",  "Quote"})
    keys.push_back(k);
  std::vector<std::string> out;
  for (int mods = 0; mods < 16; ++mods) {
    std::string prefix;
    if (mods & 1) prefix += "Shift+";
    if (mods & 2) prefix += "Ctrl+";
    if (mods & 4) prefix += "Alt+";
    if (mods & 8) prefix += "Super+";
    for (const auto& k : keys) out.push_back(prefix + k);
  }
  return out;
}

// Each call looks its shortcut up by its text and its keys, so releasing them all costs what
// registering them did.
TEST_F(GlobalShortcutPlugin, EveryShortcutIsRegisteredAndUnregisteredOneByOne) {
  const auto all = every_shortcut();
  ASSERT_EQ(all.size(), 16u * 84u);
  for (const auto& s : all) ASSERT_EQ(call("register", {{"shortcut", s}}), kOk) << s;
  // This names the same keys as "Shift+Ctrl+Alt+Super+Q", registered with mods 15.
  EXPECT_EQ(call("register", {{"shortcut", "super+alt+ctrl+shift+keyq"}}),
            (Answer{false, "shortcut super+alt+ctrl+shift+keyq is already registered"}));
  for (const auto& s : all) ASSERT_EQ(call("unregister", {{"shortcut", s}}), kOk) << s;
  EXPECT_EQ(backend_->grabs, all);
  EXPECT_EQ(backend_->releases, all);
  // The middle text of the list.
  EXPECT_FALSE(registered(all[all.size() / 2]));
  EXPECT_EQ(call("unregister_all"), kOk);
  // No release was added, so the loop had already freed every shortcut.
  EXPECT_EQ(backend_->releases.size(), all.size()) << "nothing was left to release";

  // The same in one call each way: the whole list registered, then 100,000 names unregistered,
  // the list in reverse first and then texts never registered.
  json list(all), reversed = json::array();
  // The reversed copy ends with all.front().
  for (auto it = all.rbegin(); it != all.rend(); ++it) reversed.push_back(*it);
  while (reversed.size() < 100'000) reversed.push_back("Ctrl+" + std::to_string(reversed.size()));
  EXPECT_EQ(call("register", {{"shortcuts", list}}), kOk);
  // The second registration stops at the first element, which is all[0].
  EXPECT_EQ(call("register", {{"shortcuts", list}}), (Answer{false, "shortcut " + all[0] + " is already registered"}));
  EXPECT_EQ(call("unregister", {{"shortcuts", reversed}}), kOk);
  // The list call released each of the 1344 once more, in reverse order.
  EXPECT_EQ(backend_->releases.size(), 2 * all.size());
  EXPECT_EQ(backend_->releases.back(), all.front());
  EXPECT_FALSE(registered(all[0]));
}

}  // namespace
}  // namespace tovali
