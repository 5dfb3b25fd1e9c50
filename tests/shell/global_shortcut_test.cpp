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
  std::shared_ptr<shell::WindowBackend> create_window(const shell::WindowConfig&) override { return nullptr; }
  void emit_to_pages(std::string_view, const std::string&) override {}
  int run_loop(const std::function<void()>& on_ready) override {
    on_ready();
    return 0;
  }
  void request_exit(int) override {}
  void run_on_main(std::function<void()> f) override { f(); }

  Result<void> register_shortcut(const std::string& s) override {
    grabs.push_back(s);
    if (refuse_grab.contains(s)) return err("shortcut " + s + " is taken by another application");
    return ok();
  }
  Result<void> unregister_shortcut(const std::string& s) override {
    releases.push_back(s);
    if (refuse_release.contains(s)) return err("shortcut " + s + " cannot be released");
    return ok();
  }

  std::vector<std::string> grabs, releases;
  std::set<std::string> refuse_grab, refuse_release;
};

struct Answer {
  bool ok = false;
  json value;
  bool operator==(const Answer&) const = default;
};
void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok " : "err ") << a.value.dump(); }

class GlobalShortcutPlugin : public ::testing::Test {
 protected:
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

  Answer call(const std::string& command, const json& args = json::object()) {
    std::promise<Answer> answered;
    shell::Invocation inv;
    inv.cmd = "plugin:global-shortcut|" + command;
    inv.args = args;
    inv.responder = shell::Responder([&](bool ok, const json& v) { answered.set_value({ok, v}); });
    app_->dispatch(std::move(inv));
    return answered.get_future().get();
  }
  bool registered(const std::string& s) {
    auto a = call("is_registered", {{"shortcut", s}});
    EXPECT_TRUE(a.ok) << a.value;
    return a.ok && a.value == true;
  }

  std::unique_ptr<shell::App> app_;
  KeysBackend* backend_ = nullptr;
};

const Answer kOk{true, nullptr};

Answer refused(const std::string& command, const std::string& key, const std::string& what) {
  return {false, "invalid args `" + key + "` for command `plugin:global-shortcut|" + command + "`: " + what};
}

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
  EXPECT_TRUE(backend_->grabs.empty());
  EXPECT_TRUE(backend_->releases.empty());
  EXPECT_FALSE(registered("Ctrl+A"));
  // Empty lists name no shortcut: nothing to do, and none is registered.
  EXPECT_EQ(call("register", {{"shortcuts", json::array()}}), kOk);
  EXPECT_EQ(call("is_registered", {{"shortcuts", json::array()}}), (Answer{true, false}));
}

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
  for (const char* s : {"Ctrl+C", "Ctrl+E", "Ctrl+X", "Ctrl+G", "ctrl+a", "Ctrl+A "}) EXPECT_FALSE(registered(s)) << s;
  EXPECT_TRUE(backend_->releases.empty());
}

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
  backend_->releases.clear();
  EXPECT_EQ(call("unregister_all"), kOk);
  EXPECT_EQ(backend_->releases, (std::vector<std::string>{"C", "D", "B"})) << "in the order they were registered";
  for (const char* s : {"A", "B", "C", "D"}) EXPECT_FALSE(registered(s)) << s;
  backend_->releases.clear();
  EXPECT_EQ(call("unregister_all"), kOk);
  EXPECT_TRUE(backend_->releases.empty());
}

// Each call looks its shortcut up by its text, so releasing them all costs what registering them did.
TEST_F(GlobalShortcutPlugin, ManyAreRegisteredAndUnregisteredOneByOne) {
  constexpr int kMany = 100'000;
  auto name = [](int i) { return "Ctrl+Shift+F" + std::to_string(i); };
  for (int i = 0; i < kMany; ++i) ASSERT_EQ(call("register", {{"shortcut", name(i)}}), kOk) << i;
  EXPECT_EQ(call("register", {{"shortcut", name(kMany / 2)}}).ok, false);
  for (int i = 0; i < kMany; ++i) ASSERT_EQ(call("unregister", {{"shortcut", name(i)}}), kOk) << i;
  EXPECT_EQ(backend_->grabs.size(), static_cast<size_t>(kMany));
  ASSERT_EQ(backend_->releases.size(), static_cast<size_t>(kMany));
  EXPECT_EQ(backend_->releases.front(), name(0));
  EXPECT_EQ(backend_->releases.back(), name(kMany - 1));
  EXPECT_FALSE(registered(name(kMany / 2)));
  EXPECT_EQ(call("unregister_all"), kOk);
  EXPECT_EQ(backend_->releases.size(), static_cast<size_t>(kMany)) << "nothing was left to release";

  // The same in one call each way: a whole list registered, then unregistered in reverse.
  json all = json::array(), reversed = json::array();
  for (int i = 0; i < kMany; ++i) all.push_back(name(i));
  for (int i = kMany - 1; i >= 0; --i) reversed.push_back(name(i));
  EXPECT_EQ(call("register", {{"shortcuts", all}}), kOk);
  EXPECT_EQ(call("unregister", {{"shortcuts", reversed}}), kOk);
  EXPECT_EQ(backend_->releases.size(), static_cast<size_t>(2 * kMany));
  EXPECT_FALSE(registered(name(0)));
}

}  // namespace
}  // namespace tovali
