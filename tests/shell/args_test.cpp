// Decoding a call's arguments: each decoder against a missing key, null, other types, values out
// of range and the good cases; every refusal names the key and the command.
#include "shell/args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tovali::shell {
namespace {

// Every refusal in these tests must quote this command name.
constexpr const char* kCmd = "plugin:test|run";

// The exact refusal text expected for key "k" under kCmd, ending with `what`.
std::string refused(const std::string& what) { return "invalid args `k` for command `plugin:test|run`: " + what; }

template <class T>
struct Case {
  // The whole argument object handed to the decoder.
  json args;
  std::string what;  // empty: decoded to `value`
  T value = T();
};

// Runs decode with key "k" on each case; SCOPED_TRACE tags any failure with the case's JSON.
template <class T>
void expect_decodes(Result<T> (*decode)(const Invocation&, const char*), const std::vector<Case<T>>& cases) {
  for (const Case<T>& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Invocation inv;
    inv.cmd = kCmd;
    inv.args = c.args;
    Result<T> got = decode(inv, "k");
    if (c.what.empty()) {
      // An ASSERT returns from expect_decodes, so a failing case skips the rest and *got is never
      // read from an error.
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.value);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), refused(c.what));
    }
  }
}

// Neither object has "k", so both must be treated as absent.
const json kMissing = json::object();
const json kOther = {{"other", "x"}};  // only another key
// Wraps a value under the key "k".
json k(json value) { return json{{"k", std::move(value)}}; }

TEST(InvalidArgText, NamesTheKeyTheCommandAndWhatWasWrong) {
  EXPECT_EQ(invalid_arg_text("set_window_geometry", "width", "expected a 32-bit integer"),
            "invalid args `width` for command `set_window_geometry`: expected a 32-bit integer");
}

// string_arg needs the key and a JSON string. Null counts as the wrong type, not as missing, and
// empty or multi-byte text passes through unchanged.
TEST(StringArg, AStringAndNothingElse) {
  const std::string missing = "missing required key", wrong = "expected a string";
  expect_decodes<std::string>(string_arg, {
                                              {kMissing, missing},
                                              {kOther, missing},
                                              {k(nullptr), wrong},
                                              {k(5), wrong},
                                              {k(true), wrong},
                                              {k(json::array({"a"})), wrong},
                                              {k(json::object()), wrong},
                                              {k(""), "", ""},
                                              {k("mic"), "", "mic"},
                                              {k("\xC3\xA9 x"), "", "\xC3\xA9 x"},
                                          });
}

// Absent and null both give none here; an empty string is still a value.
TEST(OptionalStringArg, MissingOrNullIsNoneAndAnythingElseButAStringIsRefused) {
  const std::string wrong = "expected a string";
  using Text = std::optional<std::string>;
  expect_decodes<Text>(optional_string_arg, {
                                                {kMissing, "", std::nullopt},
                                                {k(nullptr), "", std::nullopt},
                                                {k(""), "", Text("")},  // empty is a value, not none
                                                {k("USB"), "", Text("USB")},
                                                {k(1), wrong, std::nullopt},
                                                {k(false), wrong, std::nullopt},
                                                {k(json::array()), wrong, std::nullopt},
                                                {k(json::object()), wrong, std::nullopt},
                                            });
}

// One non-string element refuses the whole array, including null and nested arrays; an empty array
// gives an empty vector.
TEST(StringsArg, AnArrayWhoseEveryElementIsAString) {
  const std::string missing = "missing required key", wrong = "expected an array of strings";
  using Texts = std::vector<std::string>;
  expect_decodes<Texts>(strings_arg, {
                                         {kMissing, missing},
                                         {k(nullptr), wrong},
                                         {k("a"), wrong},
                                         {k(json::object()), wrong},
                                         {k(json::array({"a", 1})), wrong},
                                         {k(json::array({nullptr})), wrong},
                                         {k(json::array({json::array({"a"})})), wrong},
                                         {k(json::array()), "", Texts{}},
                                         {k(json::array({"a", "", "b"})), "", Texts{"a", "", "b"}},
                                     });
}

// int32_arg accepts only JSON integers, stored signed or unsigned, from INT32_MIN to INT32_MAX.
// Floats are refused even when whole, as 1.0 and "1e3" parse as floats. 2147483648 is INT32_MAX +
// 1 and -2147483649 is INT32_MIN - 1, so both fall outside.
TEST(I32Arg, AWholeNumberWithinTheSigned32BitRange) {
  const std::string missing = "missing required key", wrong = "expected a 32-bit integer";
  expect_decodes<int32_t>(int32_arg, {
                                         {kMissing, missing},
                                         {k(nullptr), wrong},
                                         {k("1"), wrong},
                                         {k(true), wrong},
                                         {k(json::array({1})), wrong},
                                         {k(1.0), wrong},  // written with a fraction
                                         {k(json::parse("1e3")), wrong},
                                         {k(0.5), wrong},
                                         {k(int64_t{2147483648}), wrong},
                                         {k(uint64_t{2147483648}), wrong},
                                         {k(int64_t{-2147483649}), wrong},
                                         {k(UINT64_MAX), wrong},
                                         {k(INT64_MIN), wrong},
                                         {k(0), "", 0},
                                         {k(-1), "", -1},
                                         {k(uint64_t{7}), "", 7},
                                         {k(INT32_MAX), "", INT32_MAX},
                                         {k(uint64_t{INT32_MAX}), "", INT32_MAX},
                                         {k(INT32_MIN), "", INT32_MIN},
                                     });
}

// Unlike optional_string_arg, null is refused here and only an absent key gives none; "1e21"
// parses as a float and is refused.
TEST(OptionalI32Arg, MissingIsNoneAndNullIsRefusedLikeAnyOtherValue) {
  const std::string wrong = "expected a 32-bit integer";
  using Code = std::optional<int32_t>;
  expect_decodes<Code>(optional_int32_arg, {
                                               {kMissing, "", std::nullopt},
                                               {kOther, "", std::nullopt},
                                               {k(nullptr), wrong, std::nullopt},
                                               {k("7"), wrong, std::nullopt},
                                               {k(1.5), wrong, std::nullopt},
                                               {k(json::parse("1e21")), wrong, std::nullopt},
                                               {k(int64_t{2147483648}), wrong, std::nullopt},
                                               {k(0), "", Code(0)},
                                               {k(INT32_MIN), "", Code(INT32_MIN)},
                                           });
}

// finite_arg converts any JSON number, integer or float, to double and refuses infinities and NaN.
// UINT64_MAX and the expected literal both round to the same double, 2^64, so the comparison
// holds.
TEST(FiniteArg, AnyJsonNumberThatIsFiniteAsADouble) {
  const std::string missing = "missing required key", wrong = "expected a finite number";
  expect_decodes<double>(finite_arg, {
                                         {kMissing, missing},
                                         {k(nullptr), wrong},
                                         {k("1"), wrong},
                                         {k(false), wrong},
                                         {k(json::array({1.0})), wrong},
                                         {k(std::numeric_limits<double>::infinity()), wrong},
                                         {k(-std::numeric_limits<double>::infinity()), wrong},
                                         {k(std::nan("")), wrong},
                                         {k(0), "", 0.0},
                                         {k(-3), "", -3.0},
                                         {k(1.5), "", 1.5},
                                         {k(-1e308), "", -1e308},
                                         {k(UINT64_MAX), "", 18446744073709551615.0},
                                     });
}

}  // namespace
}  // namespace tovali::shell
