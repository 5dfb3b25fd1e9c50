// The sign-in as the pages see it: tovali-headless runs the opener found on PATH, a fixture
// opener plays the browser, and the application prints the auth-callback event.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "headless_client.h"
#include "src/external_auth/request_line.h"

namespace tovali {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessClient;
using testing::json;
namespace fs = std::filesystem;

#ifdef __APPLE__
constexpr const char* kOpenerName = "open";
#else
constexpr const char* kOpenerName = "xdg-open";
#endif

// The opener stand-in: records its argument, then does what a browser would after sign-in:
// first a request with a wrong nonce, then the real callback, keeping each reply.
constexpr const char* kBrowserScript = R"(#!/bin/bash
dir=$(dirname "$0")
printf '%s\n' "$1" > "$dir/address.tmp" && mv "$dir/address.tmp" "$dir/address"
query=${1#*\?}
port=${query#port=}
port=${port%%&*}
nonce=${query#*&nonce=}
# Each request goes out in one write, as a browser sends it.
printf -v req 'GET /done?nonce=x%s&access=wrong HTTP/1.1\r\n\r\n' "$nonce"
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf '%s' "$req" >&3
cat <&3 > "$dir/rejected.tmp"; mv "$dir/rejected.tmp" "$dir/rejected"
exec 3<&-
printf -v req 'GET /done?nonce=%s&access=tok%%2Ba.b&refresh=r-1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' "$nonce"
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf '%s' "$req" >&3
cat <&3 > "$dir/confirmed.tmp"; mv "$dir/confirmed.tmp" "$dir/confirmed"
)";

class FixtureOpener {
 public:
  FixtureOpener() {
    char tmpl[] = "/tmp/tovali-auth-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const fs::path script = dir_ / kOpenerName;
    std::ofstream(script) << kBrowserScript;
    fs::permissions(script, fs::perms::owner_all);
    // The opener is looked up through PATH by the child, which inherits ours.
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
  }
  ~FixtureOpener() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A file the script moves into place when it is complete.
  std::optional<std::string> wait_file(const std::string& name, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!fs::exists(dir_ / name)) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);  // written by a process we cannot wait on
    }
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  fs::path dir_;
  std::string saved_path_;
};

TEST(HeadlessSignIn, TheOpenerOnPathPlaysTheBrowserAndTheEventIsPrinted) {
  FixtureOpener opener;
  HeadlessClient app;
  auto answer = app.call("begin_external_auth", {{"baseUrl", "https://sign-in.example/base"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_TRUE(answer.value.is_null());

  auto event = app.wait_event("auth-callback", 20s);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, (json{{"access", "tok+a.b"}, {"refresh", "r-1"}}));

  auto address = opener.wait_file("address", 10s);
  ASSERT_TRUE(address.has_value());
  EXPECT_TRUE(std::regex_match(
      *address, std::regex(R"(https://sign-in\.example/base/desktop-auth\?port=[0-9]+&nonce=[0-9a-f]+\n)")))
      << *address;
  EXPECT_EQ(opener.wait_file("rejected", 10s), external_auth::callback_reply(false));
  EXPECT_EQ(opener.wait_file("confirmed", 10s), external_auth::callback_reply(true));

  EXPECT_EQ(app.close_and_wait(), 0);
  EXPECT_EQ(app.events("auth-callback").size(), 0u) << "the event came exactly once";
  for (const std::string& line : app.other_lines()) EXPECT_EQ(line.find("tok"), std::string::npos) << line;
}

}  // namespace
}  // namespace tovali
