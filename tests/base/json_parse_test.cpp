// Outside JSON input: the nesting limit (measured before anything is built), NUL bytes, numbers
// beyond a double's range, other invalid text and their refusal texts, and what a good parse keeps.
#include "base/json_parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/json_nesting.h"

namespace tovali {
namespace {

using testing::nested;

std::string nested_objects(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  return text + std::string(depth, '}');
}

TEST(OutsideJson, NestingBeyondTheLimitIsRefusedBeforeParsing) {
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth)).ok());
  auto deep = parse_json(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "JSON nested deeper than 512 levels");
  auto very_deep = parse_json("{\"a\":" + nested(100000) + "}");
  ASSERT_FALSE(very_deep.ok());
  EXPECT_EQ(very_deep.error(), "JSON nested deeper than 512 levels");
  // Brackets inside strings, escaped quotes included, are text, not nesting.
  std::string brackets = "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]";
  auto text = parse_json(brackets);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(json_nesting_depth(brackets), 1u);
  EXPECT_EQ(parse_json("[1,").error(), "not valid JSON");
  EXPECT_EQ(parse_json("[1e400]").error(), "a number beyond the range of a double");
  EXPECT_EQ(parse_json("[1]", 0).error(), "JSON nested deeper than 0 levels");
  // Whatever follows a NUL byte would otherwise go unread.
  EXPECT_EQ(parse_json(std::string("{\"a\":1}\0junk", 12)).error(), "not valid JSON");
  EXPECT_EQ(parse_json(std::string("[\"a\0\"]", 6)).error(), "not valid JSON");
}

TEST(JsonNestingDepth, CountsArraysAndObjectsButNotBracketsInStrings) {
  struct Case {
    std::string text;
    size_t depth;
  } cases[] = {
      {"", 0},
      {"1", 0},
      {"\"[[{\"", 0},
      {"[]", 1},
      {"{}", 1},
      {"[[],[[]],{}]", 3},
      {"{\"a\":[{\"b\":[]}]}", 4},
      {"[\"\\\"[[\"]", 1},     // an escaped quote does not end the string
      {"[\"\\\\\",[[]]]", 3},  // an escaped backslash does not escape the quote after it
      {"]]][", 1},             // stray closing brackets do not go below the top
      {nested(512), 512},
      {nested_objects(600), 600},
  };
  for (const Case& c : cases) EXPECT_EQ(json_nesting_depth(c.text), c.depth) << c.text.substr(0, 40);
}

TEST(ParseJson, NestingUpToTheLimitIsTakenAndDeeperIsRefusedWhateverFollows) {
  const std::string too_deep = "JSON nested deeper than 512 levels";
  struct Case {
    std::string text;
    size_t max_depth;
    std::string error;  // empty: parsed
  } cases[] = {
      {nested_objects(kMaxJsonDepth), kMaxJsonDepth, ""},
      {nested_objects(kMaxJsonDepth + 1), kMaxJsonDepth, too_deep},
      {"[" + nested(kMaxJsonDepth - 1, "{}") + "]", kMaxJsonDepth, too_deep},  // an object counts as a level
      {std::string(100000, '['), kMaxJsonDepth, too_deep},  // not valid JSON either: depth is looked at first
      {"1", 0, ""},
      {"[[1]]", 2, ""},
      {"[[1]]", 1, "JSON nested deeper than 1 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " at most " + std::to_string(c.max_depth));
    Result<json> parsed = parse_json(c.text, c.max_depth);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.ok()) << parsed.error();
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST(ParseJson, NumbersBeyondADoublesRangeAreRefusedAndTheRestKeepTheirKind) {
  const std::string beyond = "a number beyond the range of a double";
  struct Case {
    std::string text;
    std::string error;  // empty: parsed to `value`
    json value;
  } cases[] = {
      {"1e309", beyond, nullptr},
      {"-1e309", beyond, nullptr},
      {"{\"a\":[0,1e999]}", beyond, nullptr},
      {"1" + std::string(400, '0'), beyond, nullptr},  // an integer too long for any kind
      {"1.7976931348623157e308", "", 1.7976931348623157e308},
      {"-1.7976931348623157e308", "", -1.7976931348623157e308},
      {"1e-400", "", 0.0},  // too small is zero, not refused
      {"18446744073709551615", "", UINT64_MAX},
      {"-9223372036854775808", "", INT64_MIN},
      {"18446744073709551616", "", 18446744073709551616.0},  // past 64 bits: a double
      {"-9223372036854775809", "", -9223372036854775809.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    Result<json> parsed = parse_json(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->type(), c.value.type());
    EXPECT_EQ(*parsed, c.value);
  }
}

TEST(ParseJson, NulBytesAndOtherInvalidTextAreNotValidJson) {
  const std::string cases[] = {
      std::string("\0[1]", 4),
      std::string("[1]\0", 4),
      "",
      " \n",
      "[1]x",
      "[1] [2]",
      "{'a':1}",
      "{\"a\"}",
      "nul",
      "[\"a\nb\"]",     // a raw control character in a string
      "[\"\xFF\"]",     // a string that is not UTF-8
      "[\"\\ud800\"]",  // a lone surrogate escape
      "[NaN]",
      "[Infinity]",
  };
  for (const std::string& text : cases) {
    Result<json> parsed = parse_json(text);
    ASSERT_FALSE(parsed.ok()) << ::testing::PrintToString(text);
    EXPECT_EQ(parsed.error(), "not valid JSON") << ::testing::PrintToString(text);
  }
}

TEST(ParseJson, AGoodParseKeepsKeyOrderEscapesAndSurroundingBlanks) {
  Result<json> parsed = parse_json(" \t\r\n{\"b\":1,\"a\":[true,null,\"\\u0000\\u00e9\\ud83d\\ude00\"]} \n");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->dump(), "{\"b\":1,\"a\":[true,null,\"\\u0000\xC3\xA9\xF0\x9F\x98\x80\"]}");
  // An escaped NUL is a character of the string, not the end of the text.
  EXPECT_EQ((*parsed)["a"][2].get<std::string>(), std::string("\0\xC3\xA9\xF0\x9F\x98\x80", 7));
}

}  // namespace
}  // namespace tovali
