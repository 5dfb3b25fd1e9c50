// The shell's own pieces: deep-link payloads, the responder, the builder.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "shell/app.h"
#include "tests/support/json_nesting.h"

namespace tovali {
namespace {

using testing::nested;

// Accepted only as a JSON array, with whitespace around it allowed, whose every element is a
// string naming an absolute URL. One element that fails refuses the whole payload.
TEST(DeepLinkPayload, OnlyArraysOfAbsoluteUrlsReachTheHandler) {
  const std::pair<std::string, bool> cases[] = {
      {"[]", true},
      {" [\"tovali://auth?x=1\"] ", true},
      {"[\"https://example.com\", \"mailto:a@b\"]", true},
      {"[\"not a url\"]", false},
      {"[\"tovali://ok\", 5]", false},
      {"[\"relative/path\"]", false},
      {"\"tovali://x\"", false},
      {"{}", false},
      {"[", false},
  };
  for (const auto& [payload, accepted] : cases) {
    std::vector<std::string> urls;
    EXPECT_EQ(shell::parse_open_url_payload(payload, urls), accepted) << payload;
  }
}

// Refused elements include a scheme-relative "//host", a "%" not followed by hex, a raw space, and
// any element that is not a string. A 100,000-deep array is refused with false.
TEST(DeepLinkPayload, ElementsMustParseAsAbsoluteUrls) {
  const std::pair<std::string, bool> cases[] = {
      {"[]", true},
      {"\t[ ]\n", true},
      {"[\"tovali://open\"]", true},
      {"[\"http://[::1]/\"]", true},
      {"[\"http://[::1\"]", false},
      {"[\"\"]", false},
      {"[\"open/relative\"]", false},
      {"[\"//host/path\"]", false},
      {"[\"tovali://open/%zz\"]", false},
      {"[\"tovali://open/a b\"]", false},
      {"[null]", false},
      {"[1]", false},
      {"[[\"tovali://open\"]]", false},
      {"[{}]", false},
      {"[\"tovali://open\", true]", false},
      {"null", false},
      {"", false},
      {nested(100000), false},
  };
  for (const auto& [payload, accepted] : cases) {
    std::vector<std::string> urls;
    EXPECT_EQ(shell::parse_open_url_payload(payload, urls), accepted) << payload.substr(0, 40);
  }
  std::string with_nul = std::string("[\"tovali://open\u0000x\"]");
  std::vector<std::string> urls;
  EXPECT_FALSE(shell::parse_open_url_payload(with_nul, urls));
}

// The first answer wins and the later reject is dropped. A responder dropped unanswered rejects
// with kDroppedUnanswered. A moved-from one counts as answered and sends nothing. Assigning over
// an unanswered one rejects its call at once, and the new sink takes the next answer.
TEST(Responder, AnswersExactlyOnceAndRejectsWhenDroppedUnanswered) {
  std::vector<std::pair<bool, json>> got;
  auto sink = [&got](bool ok, const json& v) { got.emplace_back(ok, v); };
  {
    shell::Responder r(sink);
    r.resolve(1);
    r.reject("late");
    EXPECT_TRUE(r.answered());
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::pair<bool, json>{true, 1}));

  got.clear();
  { shell::Responder dropped(sink); }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::pair<bool, json>{false, shell::kDroppedUnanswered}));

  got.clear();
  {
    shell::Responder first(sink);
    shell::Responder moved(std::move(first));
    EXPECT_TRUE(first.answered()) << "a moved-from responder holds nothing to answer";
  }
  EXPECT_EQ(got.size(), 1u) << "only the one that holds the call answers";

  got.clear();
  {
    std::vector<int> second_got;
    shell::Responder target(sink);
    target = shell::Responder([&second_got](bool, const json&) { second_got.push_back(2); });
    ASSERT_EQ(got.size(), 1u) << "the call overwritten unanswered is rejected at once";
    EXPECT_EQ(got[0].second, shell::kDroppedUnanswered);
    target.resolve(nullptr);
    EXPECT_EQ(second_got.size(), 1u);
  }
  EXPECT_EQ(got.size(), 1u);
}

// State is kept per type, so a second shared_ptr<int> ends the process with "state already
// managed".
TEST(Builder, ManagingOneTypeTwiceIsFatal) {
  EXPECT_DEATH(
      {
        auto b = shell::Builder::default_builder();
        b.manage(std::make_shared<int>(1)).manage(std::make_shared<int>(2));
      },
      "state already managed");
}

}  // namespace
}  // namespace tovali
