/*
 * Parses an XML property list into a PlistValue tree with a single-pass recursive reader over a
 * string_view. Reader::document checks the <plist> wrapper around exactly one value. value picks a
 * case by element name, recurses for arrays and dictionaries, and calls text_until_close for
 * character data. Every helper shares the cursor pos_, which only moves forward, and each failure
 * reports it as a byte offset. Integers and reals keep their literal text and are never converted
 * to numbers.
 */
#include "simulated_mac/audio_server/info_plist.h"

#include <cstring>

namespace tovali::audio_server {
namespace {

// value rejects a depth above this, so the top value (depth 0) and 64 nested levels below it are
// accepted, which bounds the recursion on deeply nested input.
constexpr int kMaxDepth = 64;

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  Result<PlistValue> document() {
    skip_misc();
    // Attributes of <plist>, such as a version, are skipped unread by skip_past.
    if (!starts("<plist")) return fail("no <plist> element");
    if (auto r = skip_past(">"); !r.ok()) return std::move(r).take_error();
    auto value = this->value(0);
    if (!value.ok()) return value;
    skip_misc();
    if (!consume("</plist>")) return fail("expected </plist>");
    skip_misc();
    // Only whitespace, comments and declarations may follow the closing tag; any other text is an
    // error.
    if (pos_ != s_.size()) return fail("text after </plist>");
    return value;
  }

 private:
  Error fail(const std::string& what) const { return err(what + " at offset " + std::to_string(pos_)); }

  bool starts(std::string_view t) const { return s_.substr(pos_, t.size()) == t; }
  bool consume(std::string_view t) {
    if (!starts(t)) return false;
    pos_ += t.size();
    return true;
  }
  // On failure pos_ is left unchanged.
  Result<void> skip_past(std::string_view t) {
    auto at = s_.find(t, pos_);
    if (at == std::string_view::npos) return fail("unterminated markup");
    pos_ = at + t.size();
    return ok();
  }
  void skip_space() {
    while (pos_ < s_.size() && std::strchr(" \t\r\n", s_[pos_]) != nullptr) ++pos_;
  }
  // Whitespace, the XML declaration, the document type and comments.
  void skip_misc() {
    for (;;) {
      skip_space();
      if (starts("<?")) {
        // An unterminated construct ends the skipping with pos_ still on it, so the caller's next
        // check reports the error there.
        if (!skip_past("?>").ok()) return;
      } else if (starts("<!--")) {
        if (!skip_past("-->").ok()) return;
      } else if (starts("<!")) {
        if (!skip_past(">").ok()) return;
      } else {
        return;
      }
    }
  }

  // "<name>" or "<name/>": the name, and whether the element is empty.
  Result<std::pair<std::string, bool>> open_tag() {
    skip_misc();
    if (!consume("<")) return fail("expected an element");
    size_t end = s_.find('>', pos_);
    if (end == std::string_view::npos) return fail("unterminated tag");
    std::string_view inner = s_.substr(pos_, end - pos_);
    pos_ = end + 1;
    // Example: "<dict/>" gives inner "dict/", so empty is true and the name becomes "dict"; spaces
    // before '>' are trimmed next.
    bool empty = !inner.empty() && inner.back() == '/';
    if (empty) inner.remove_suffix(1);
    while (!inner.empty() && inner.back() == ' ') inner.remove_suffix(1);
    // Any remaining whitespace means attributes, which are rejected, as is a '<' before the '>'.
    if (inner.empty() || inner.find_first_of(" \t\r\n<") != std::string_view::npos) return fail("bad tag");
    return std::pair{std::string(inner), empty};
  }

  // Character data up to "</name>", with the five predefined entities decoded.
  Result<std::string> text_until_close(const std::string& name) {
    const std::string close = "</" + name + ">";
    auto end = s_.find(close, pos_);
    if (end == std::string_view::npos) return fail("missing " + close);
    std::string_view raw = s_.substr(pos_, end - pos_);
    // Comments, CDATA and nested elements inside text are refused rather than interpreted.
    if (raw.find('<') != std::string_view::npos) return fail("markup inside <" + name + ">");
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        out += raw[i];
        continue;
      }
      static constexpr std::pair<std::string_view, char> kEntities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool known = false;
      for (auto [entity, c] : kEntities)
        if (raw.substr(i, entity.size()) == entity) {
          out += c;
          // Example: at "&lt;" i moves 3 further, and the loop's ++i then lands on the character
          // after ';'.
          i += entity.size() - 1;
          known = true;
          break;
        }
      // Numeric references such as &#38; and a bare '&' are not in the table and fail.
      if (!known) return fail("unknown entity");
    }
    pos_ = end + close.size();
    return out;
  }

  Result<PlistValue> value(int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    auto tag = open_tag();
    if (!tag.ok()) return std::move(tag).take_error();
    auto [name, empty] = *tag;
    PlistValue v;
    if (name == "true" || name == "false") {
      v.kind = PlistValue::Kind::Boolean;
      v.boolean = name == "true";
      // <true/> is empty; otherwise the close tag must follow at once, with no whitespace.
      if (!empty && !consume("</" + name + ">")) return fail("expected </" + name + ">");
      return v;
    }
    if (name == "string" || name == "integer" || name == "real" || name == "key") {
      if (name == "key") return fail("a key outside a dictionary");
      v.kind = name == "string"    ? PlistValue::Kind::String
               : name == "integer" ? PlistValue::Kind::Integer
                                   : PlistValue::Kind::Real;
      if (empty) return v;
      auto text = text_until_close(name);
      if (!text.ok()) return std::move(text).take_error();
      v.text = std::move(*text);
      return v;
    }
    if (name == "array") {
      v.kind = PlistValue::Kind::Array;
      if (empty) return v;
      for (;;) {
        skip_misc();
        if (consume("</array>")) return v;
        auto item = value(depth + 1);
        if (!item.ok()) return item;
        v.array.push_back(std::move(*item));
      }
    }
    if (name == "dict") {
      v.kind = PlistValue::Kind::Dict;
      if (empty) return v;
      for (;;) {
        skip_misc();
        if (consume("</dict>")) return v;
        auto key_tag = open_tag();
        if (!key_tag.ok()) return std::move(key_tag).take_error();
        if (key_tag->first != "key") return fail("expected <key>");
        std::string key;
        // <key/> yields the empty string as key.
        if (!key_tag->second) {
          auto text = text_until_close("key");
          if (!text.ok()) return std::move(text).take_error();
          key = std::move(*text);
        }
        auto item = value(depth + 1);
        if (!item.ok()) return item;
        // Checked after the value is parsed. std::map keeps keys sorted, so document order is
        // lost.
        if (v.dict.count(key)) return fail("duplicate key \"" + key + "\"");
        v.dict.emplace(std::move(key), std::move(*item));
      }
    }
    return fail("unsupported element <" + name + ">");
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

const PlistValue* PlistValue::find(const std::string& key) const {
  if (kind != Kind::Dict) return nullptr;
  auto it = dict.find(key);
  return it == dict.end() ? nullptr : &it->second;
}

const std::string* PlistValue::find_string(const std::string& key) const {
  const PlistValue* v = find(key);
  // An entry that is present but not a string, such as an <integer>, also gives null.
  return v != nullptr && v->kind == Kind::String ? &v->text : nullptr;
}

// The Reader only views xml during the call; the returned tree owns copies of all its text.
Result<PlistValue> parse_plist(std::string_view xml) { return Reader(xml).document(); }

}  // namespace tovali::audio_server
