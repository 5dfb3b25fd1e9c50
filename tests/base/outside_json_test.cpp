// Outside JSON input: the nesting limit, checked before parsing, and the texts of what is refused.
#include <gtest/gtest.h>

#include <string>

#include "base/json_parse.h"
#include "tests/support/json_nesting.h"

namespace tovali {
namespace {

using testing::nested;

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

}  // namespace
}  // namespace tovali
