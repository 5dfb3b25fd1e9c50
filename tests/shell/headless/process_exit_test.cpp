// The process plug-in's exit through tovali-headless: the code it is given is the process's exit
// status, and a code that is not a 32-bit integer is refused naming it while the process goes on.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/support/headless_client.h"

namespace tovali {
namespace {

using testing::HeadlessClient;
using testing::json;

const std::string kExit = "plugin:process|exit";
const std::string kRefused = "invalid args `code` for command `plugin:process|exit`: expected a 32-bit integer";

TEST(ProcessExit, ACodeThatIsNotA32BitIntegerIsRefusedAndTheProcessAnswersTheNextCall) {
  HeadlessClient app;
  const json codes[] = {json(1.5),
                        json("7"),
                        json(nullptr),
                        json::array(),
                        json(true),
                        json::parse("1e21"),
                        json::parse("7.0"),
                        json::object(),
                        json(int64_t{2147483648}),
                        json(int64_t{-2147483649}),
                        json(UINT64_MAX)};
  for (const json& code : codes) {
    auto refused = app.call(kExit, {{"code", code}});
    EXPECT_FALSE(refused.ok) << code;
    EXPECT_EQ(refused.value, kRefused) << code;
    auto next = app.call("plugin:app|version");
    EXPECT_TRUE(next.ok) << "after " << code << ": " << next.value;
  }
  EXPECT_EQ(app.close_and_wait(), 0);
}

// The call after the exit is never answered: the process ended on the exit, not at the end of input.
TEST(ProcessExit, TheCodeGivenIsTheExitStatusAndWithoutOneItIsZero) {
  const struct {
    json args;
    int status;
  } cases[] = {
      {json::object(), 0}, {{{"code", 7}}, 7}, {{{"code", 0}}, 0}, {{{"code", 255}}, 255}, {{{"other", "x"}}, 0},
  };
  for (const auto& c : cases) {
    std::string input = json{{"id", 1}, {"cmd", kExit}, {"args", c.args}}.dump() + "\n" +
                        json{{"id", 2}, {"cmd", "plugin:app|version"}}.dump() + "\n";
    auto run = testing::run_headless({}, input, std::chrono::minutes(2));
    ASSERT_TRUE(run.exited) << c.args;
    ASSERT_TRUE(WIFEXITED(run.status)) << c.args << ": " << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), c.status) << c.args;
    std::vector<json> answers;
    for (size_t at = 0, nl; (nl = run.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      json line = json::parse(run.out.substr(at, nl - at), nullptr, false);
      if (line.is_object() && line.contains("id")) answers.push_back(line);
    }
    EXPECT_EQ(answers, (std::vector<json>{{{"id", 1}, {"ok", nullptr}}})) << c.args << ": " << run.out;
  }
}

}  // namespace
}  // namespace tovali
