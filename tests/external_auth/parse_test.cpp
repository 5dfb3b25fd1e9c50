// The callback's parsing without sockets: value decoding, query pairs, the target, the replies.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "src/external_auth/external_auth.h"
#include "src/external_auth/nonce.h"
#include "src/external_auth/query_param.h"
#include "src/external_auth/request_line.h"

namespace tovali::external_auth {
namespace {

// kReplacement is the byte sequence the decoder is expected to emit for input that is not valid
// UTF-8; each row below says how many copies must appear.
const std::string kReplacement = "\xEF\xBF\xBD";

// Each row pairs a raw query value with what decode_query_value must return. "+" becomes a space,
// and "%" plus two hex digits in either case becomes that byte. A "%" without two hex digits after
// it is kept as written, so "%%41" keeps the first "%" and decodes "%41" to "A". A trailing "%4"
// and "%" alone also stay, "%00" yields a real zero byte, and an empty value stays empty.
TEST(DecodeQueryValue, Table) {
  struct Case {
    std::string raw, decoded;
  } cases[] = {
      {"a%2Bb+c", "a+b c"},
      {"%zz", "%zz"},
      {"token%4", "token%4"},
      {"%", "%"},
      {"%4g", "%4g"},
      {"%%41", "%A"},
      {"%C3%A9", "\xC3\xA9"},
      {"%c3%a9", "\xC3\xA9"},
      {"%FF", kReplacement},
      {"x%E2%82y", "x" + kReplacement + "y"},  // a cut-off sequence is one replacement
      {"%ED%A0%80", kReplacement + kReplacement + kReplacement},
      {"%00", std::string(1, '\0')},
      {"++", "  "},
      {"%2B%2b", "++"},
      {"", ""},
  };
  // The raw text is streamed on failure so the failing row can be found in the table.
  for (const auto& c : cases) EXPECT_EQ(decode_query_value(c.raw), c.decoded) << c.raw;
}

// Rows give a request target, a name, and the expected value, or nullopt when the name is absent.
// The query starts after the first "?" and ends at the next one. Pairs split on "&", with empty
// pieces skipped, and the first "=" separates name from value. A name with no "=" yields an empty
// value and the first match wins. Names are compared case-sensitively and still encoded; only the
// value is decoded.
TEST(QueryParam, Table) {
  struct Case {
    std::string target, key;
    std::optional<std::string> value;
  } cases[] = {
      {"/done?nonce=N&access=A&refresh=R", "access", "A"},
      {"/done?nonce=N&access=A&refresh=R", "refresh", "R"},
      {"/done?nonce=N&access=A", "refresh", std::nullopt},
      {"/done", "nonce", std::nullopt},
      {"", "nonce", std::nullopt},
      {"/?nonce=N?access=A", "nonce", "N"},
      {"/?nonce=N?access=A", "access", std::nullopt},  // the second "?" ends the query
      {"/?nonce=X&nonce=N", "nonce", "X"},
      {"/?acc%65ss=A", "access", std::nullopt},  // names are compared before decoding
      {"/?acc%65ss=A", "acc%65ss", "A"},
      {"/?access", "access", ""},
      {"/?access=", "access", ""},
      {"/?a==b", "a", "=b"},
      {"/?&&b=1&", "b", "1"},
      {"/?=v", "", "v"},
      {"?x=1", "x", "1"},
      {"/?Access=A", "access", std::nullopt},
      {"/?access=a%2Bb+c", "access", "a+b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_param(c.target, c.key), c.value) << c.target << " / " << c.key;
}

// request_target returns the second whitespace-separated token. Leading whitespace is skipped, and
// tab, vertical tab, form feed, CR, LF and multi-byte spaces all separate tokens. A line with
// fewer than two tokens, including an empty one, gives an empty target.
TEST(RequestTarget, SecondTokenOfUnicodeWhiteSpace) {
  struct Case {
    std::string line, target;
  } cases[] = {
      {"GET /t?x=1 HTTP/1.1\r\n", "/t?x=1"},
      {"GET\t/t\tHTTP/1.1\r\n", "/t"},
      {"  \t GET  \t /t   HTTP/1.1", "/t"},
      {"GET /t", "/t"},
      {"GET\r\n", ""},
      {"GET", ""},
      {"", ""},
      {"\r\n", ""},
      {"GET\xC2\xA0/t\xE3\x80\x80HTTP/1.1", "/t"},  // no-break space, ideographic space
      {"GET\x0B/t\x0CX", "/t"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_target(c.line), c.target) << c.line;
}

// check_callback yields an AuthCallback only when the decoded nonce equals the expected one byte
// for byte and the access value is non-empty. A missing refresh becomes an empty string. An
// upper-case nonce, a wrong first duplicate, a second "?" that cuts off access, an encoded name or
// a target that is not the second token all give nullopt.
TEST(CheckCallback, ValidOnlyWithTheExactNonceAndAnAccessToken) {
  // Rows splice this text in so only the surrounding parts vary. "%31" decodes to "1", which
  // restores this nonce's first character.
  const std::string nonce = "17c3a9e0f5b2d481";
  struct Case {
    std::string line;
    std::optional<AuthCallback> callback;
  } cases[] = {
      {"GET /done?nonce=" + nonce + "&access=A&refresh=R HTTP/1.1\r\n", AuthCallback{"A", "R"}},
      {"GET /done?nonce=" + nonce + "&access=A HTTP/1.1\r\n", AuthCallback{"A", ""}},
      {"GET /?access=a%2Bb+c&nonce=" + nonce + "&refresh=%C3%A9 HTTP/1.1", AuthCallback{"a+b c", "\xC3\xA9"}},
      {"GET /?nonce=%31" + nonce.substr(1) + "&access=A HTTP/1.1", AuthCallback{"A", ""}},  // decoded, then compared
      {"GET\t/?nonce=" + nonce + "&access=A\tHTTP/1.1", AuthCallback{"A", ""}},
      {"GET /done?nonce=" + nonce + "&access=&refresh=R HTTP/1.1\r\n", std::nullopt},
      {"GET /done?nonce=" + nonce + "&refresh=R HTTP/1.1\r\n", std::nullopt},
      {"GET /done?nonce=17c3a9e0f5b2d480&access=A HTTP/1.1\r\n", std::nullopt},
      {"GET /done?nonce=17C3A9E0F5B2D481&access=A HTTP/1.1\r\n", std::nullopt},
      {"GET /done?nonce=x&nonce=" + nonce + "&access=A HTTP/1.1\r\n", std::nullopt},
      {"GET /?nonce=" + nonce + "?access=A HTTP/1.1\r\n", std::nullopt},
      {"GET /?nonce=" + nonce + "&acc%65ss=A HTTP/1.1\r\n", std::nullopt},
      {"GET /?access=A HTTP/1.1\r\n", std::nullopt},
      {"/?nonce=" + nonce + "&access=A", std::nullopt},  // the query must be the second token
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_callback(c.line, nonce), c.callback) << c.line;
}

// callback_reply builds a whole HTTP/1.1 response: 200 with the confirmation page or 400 with the
// rejection page. Each Content-Length matches the body size asserted just before, and Connection:
// close ends the headers.
TEST(CallbackReply, ExactBytes) {
  EXPECT_EQ(kConfirmationBody.size(), 260u);
  EXPECT_EQ(kRejectionBody.size(), 153u);
  EXPECT_EQ(callback_reply(true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 260\r\n"
            "Connection: close\r\n\r\n" +
                std::string(kConfirmationBody));
  EXPECT_EQ(callback_reply(false),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 153\r\n"
            "Connection: close\r\n\r\n"
            "<!doctype html><html><meta charset=\"utf-8\"><body style=\"font-family:sans-serif;text-align:center;"
            "padding-top:96px\"><h2>Invalid request</h2></body></html>");
  // The confirmation page must contain this exact heading element.
  EXPECT_NE(kConfirmationBody.find("<h2>\xEB\xA1\x9C\xEA\xB7\xB8\xEC\x9D\xB8 \xEC\x99\x84\xEB\xA3\x8C</h2>"),
            std::string_view::npos);
}

// RequestLineBuffer gathers bytes across appends until the first "\n", keeping that newline and
// dropping the rest of the chunk. Once complete, later appends change nothing and keep returning
// kComplete.
TEST(RequestLineBuffer, CollectsUpToTheFirstNewlineAcrossReceives) {
  RequestLineBuffer line;
  EXPECT_EQ(line.append("GET /a"), RequestLineBuffer::State::kNeedMore);
  EXPECT_EQ(line.append("?b HTTP/1.1\r"), RequestLineBuffer::State::kNeedMore);
  EXPECT_EQ(line.append("\nHost: x\r\n\r\n"), RequestLineBuffer::State::kComplete);
  EXPECT_EQ(line.line(), "GET /a?b HTTP/1.1\r\n");
  EXPECT_EQ(line.append("more"), RequestLineBuffer::State::kComplete);
  EXPECT_EQ(line.line(), "GET /a?b HTTP/1.1\r\n");
}

// end_of_stream turns whatever arrived, even nothing, into a complete line.
TEST(RequestLineBuffer, EndOfStreamCompletesWhatArrived) {
  RequestLineBuffer empty;
  EXPECT_EQ(empty.end_of_stream(), RequestLineBuffer::State::kComplete);
  EXPECT_EQ(empty.line(), "");
  RequestLineBuffer partial;
  (void)partial.append("GET /x");
  EXPECT_EQ(partial.end_of_stream(), RequestLineBuffer::State::kComplete);
  EXPECT_EQ(partial.line(), "GET /x");
}

// The limit counts bytes including the newline. With a limit of 8, "1234567\n" fits, but nine
// bytes give kTooLong whether or not one is a newline, and kTooLong persists through
// end_of_stream. Exactly eight bytes with no newline still report kNeedMore.
TEST(RequestLineBuffer, LimitCountsTheNewline) {
  RequestLineBuffer exact(8);
  EXPECT_EQ(exact.append("1234"), RequestLineBuffer::State::kNeedMore);
  EXPECT_EQ(exact.append("567\nzzzz"), RequestLineBuffer::State::kComplete);
  EXPECT_EQ(exact.line(), "1234567\n");

  RequestLineBuffer over(8);
  EXPECT_EQ(over.append("1234"), RequestLineBuffer::State::kNeedMore);
  EXPECT_EQ(over.append("5678\n"), RequestLineBuffer::State::kTooLong);
  EXPECT_EQ(over.end_of_stream(), RequestLineBuffer::State::kTooLong);

  RequestLineBuffer no_newline(8);
  EXPECT_EQ(no_newline.append("12345678"), RequestLineBuffer::State::kNeedMore);
  EXPECT_EQ(no_newline.append("9"), RequestLineBuffer::State::kTooLong);
  // The default line limit must be at least 16 KiB.
  EXPECT_GE(kMaxRequestLine, 16u * 1024);
}

// nonce_text writes a 64-bit value in lower-case hex without leading zeros. 0 gives "0", the
// maximum gives sixteen "f"s, and 0x0123456789abcdef loses its leading zero to 15 digits.
TEST(Nonce, LowerCaseHexWithoutLeadingZeros) {
  EXPECT_EQ(nonce_text(0), "0");
  EXPECT_EQ(nonce_text(0xabcULL), "abc");
  EXPECT_EQ(nonce_text(0x0123456789abcdefULL), "123456789abcdef");
  EXPECT_EQ(nonce_text(~0ULL), "ffffffffffffffff");
  // make_nonce can fail; two calls must both succeed, differ, and follow the same text format.
  auto a = make_nonce(), b = make_nonce();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  for (const std::string& n : {*a, *b}) {
    EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), std::string::npos) << n;
    EXPECT_LE(n.size(), 16u);
    EXPECT_TRUE(n == "0" || n[0] != '0') << n;
  }
}

// auth_callback_json writes access before refresh and turns an empty refresh into "" rather than
// null.
TEST(AuthCallbackJson, AccessThenRefreshAndNeverNull) {
  EXPECT_EQ(auth_callback_json({"A", "R"}).dump(), R"({"access":"A","refresh":"R"})");
  EXPECT_EQ(auth_callback_json({"A", ""}).dump(), R"({"access":"A","refresh":""})");
}

}  // namespace
}  // namespace tovali::external_auth
