#include "shell/webkit/ipc_bridge.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <optional>

#include "base/json_parse.h"
#include "base/utf8.h"

namespace tovali::shell::webkit {
namespace {

// Kept small: it runs before every page of the application.
constexpr std::string_view kBridgeTemplate = R"JS((function () {
  "use strict";
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, "__TOVALI_IPC__")) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.tovaliIpc;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  // Taken before the page's own scripts run, which could replace it.
  var parse = JSON.parse;
  var key = "@KEY@";
  var listeners = new Map();
  var nextId = 1;
  function errorText(e) {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  }
  function invoke(cmd, args) {
    var text;
    try {
      text = JSON.stringify({ key: key, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject("invalid args: " + errorText(e));
    }
    // A value comes as its JSON text; a command's rejection as { rejected: its error text }.
    return post(text).then(function (answer) {
      if (typeof answer === "string") return parse(answer);
      throw answer.rejected;
    }, function (e) { throw errorText(e); });
  }
  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listen: the handler is not a function");
    var name = String(event);
    var id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(function unlisten() {
      var set = listeners.get(name);
      if (set) set.delete(id);
    });
  }
  // Each payload comes as its JSON text: read as a script's object literal, a "__proto__" key
  // would set the object's prototype instead of being a property.
  function deliver(batch) {
    for (var i = 0; i < batch.length; i++) {
      var set = listeners.get(batch[i][0]);
      if (!set || set.size === 0) continue;
      var payload;
      try { payload = parse(batch[i][1]); } catch (e) { console.error(e); continue; }
      var ev = { event: batch[i][0], payload: payload };
      set.forEach(function (h) {
        try { h(ev); } catch (e) { console.error(e); }
      });
    }
  }
  Object.defineProperty(window, "__TOVALI_IPC__", {
    value: Object.freeze({ invoke: invoke, listen: listen, __deliver: deliver }),
    writable: false, enumerable: false, configurable: false
  });
})();
)JS";

// What makes `text`, which the JSON reader refused, not valid JSON. The bridge writes its messages
// with JSON.stringify, which escapes a lone UTF-16 surrogate of a page's string ("\ud800") where
// JSON wants a pair: that is the fault a page can cause.
std::string json_fault(std::string_view text) {
  if (!is_valid_utf8(text)) return "not valid UTF-8 text";
  if (text.find('\0') != std::string_view::npos) return "not valid JSON: a NUL byte";
  auto hex_at = [&](size_t i) -> std::optional<unsigned> {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
    unsigned v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
      auto d = static_cast<unsigned char>(text[k]);
      if (!std::isxdigit(d)) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(std::isdigit(d) ? d - '0' : std::tolower(d) - 'a' + 10);
    }
    return v;
  };
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') in_string = !in_string;
    if (!in_string || text[i] != '\\') continue;
    auto unit = hex_at(i);
    if (unit && *unit >= 0xD800 && *unit <= 0xDFFF) {
      auto low = *unit < 0xDC00 ? hex_at(i + 6) : std::nullopt;
      if (!low || *low < 0xDC00 || *low > 0xDFFF)
        return "not valid JSON: a lone surrogate " + std::string(text.substr(i, 6)) + " in a string";
      i += 6;  // the pair's second half
    }
    i += 1;  // the escaped character
  }
  return "not valid JSON";
}

}  // namespace

std::string make_ipc_key() {
  unsigned char bytes[16] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("no random bytes for the IPC key");
    }
    got += static_cast<size_t>(n);
  }
  std::string key;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    key += hex;
  }
  return key;
}

std::string bridge_script(std::string_view ipc_key) {
  std::string script(kBridgeTemplate);
  auto at = script.find("@KEY@");
  script.replace(at, 5, ipc_key);  // the key is hex: nothing to escape
  return script;
}

Result<PageMessage> parse_page_message(std::string_view text, std::string_view ipc_key) {
  // Refused before a value is built: copying or dumping one recurses once per level.
  if (json_nesting_depth(text) > kMaxJsonDepth)
    return err("invalid IPC message: JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  auto parsed = parse_json(text);
  if (!parsed) {
    // Only the bridge knows the key, and it writes it first: a text that begins so is the bridge's
    // message, and what is wrong with it is worth saying.
    const std::string head = R"({"key":")" + std::string(ipc_key) + '"';
    if (!text.starts_with(head)) return err(kNotABridgeMessage);
    return err("invalid IPC message: " + (parsed.error() == "not valid JSON" ? json_fault(text) : parsed.error()));
  }
  if (!parsed->is_object()) return err(kNotABridgeMessage);
  json& msg = *parsed;
  auto key = msg.find("key");
  if (key == msg.end() || !key->is_string() || key->get_ref<const std::string&>() != ipc_key)
    return err(kNotABridgeMessage);
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return err("invalid IPC message: no command name");
  PageMessage out;
  out.cmd = cmd->get<std::string>();
  if (auto args = msg.find("args"); args != msg.end() && !args->is_null()) out.args = std::move(*args);
  return out;
}

std::string answer_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string error_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// `text` as a script string literal in single quotes. Only the quote, the backslash, CR and LF
// must be escaped there (U+2028 and U+2029 need not). JSON text has no such quote outside its
// strings and Base64 none at all, so an audio chunk's payload costs four quick searches and a copy.
void append_quoted(std::string& out, std::string_view text) {
  constexpr std::array<char, 4> kEscaped = {'\'', '\\', '\n', '\r'};
  std::array<size_t, 4> next;
  for (size_t k = 0; k < kEscaped.size(); ++k) next[k] = text.find(kEscaped[k]);
  out += '\'';
  size_t run = 0;
  for (;;) {
    size_t k = static_cast<size_t>(std::min_element(next.begin(), next.end()) - next.begin());
    size_t at = next[k];
    if (at == std::string_view::npos) break;
    out.append(text, run, at - run);
    out += '\\';
    out += kEscaped[k] == '\n' ? 'n' : kEscaped[k] == '\r' ? 'r' : kEscaped[k];
    run = at + 1;
    next[k] = text.find(kEscaped[k], run);
  }
  out.append(text, run);
  out += '\'';
}

}  // namespace

std::string event_script(const std::vector<std::pair<std::string, std::string>>& events) {
  size_t size = 96;
  for (const auto& [name, payload] : events) size += name.size() + payload.size() + 8;
  std::string s;
  s.reserve(size);
  // Each payload goes as its JSON text, which the page parses: an object literal would read a
  // "__proto__" key as the object's prototype. The texts stay outside any function body: the
  // script engine reads a function's body when it reads the script and again when it first calls
  // it, and an audio chunk's Base64 is most of the script.
  s += "window.__TOVALI_IPC__&&window.__TOVALI_IPC__.__deliver([";
  bool first = true;
  for (const auto& [name, payload] : events) {
    if (!first) s += ',';
    first = false;
    s += '[';
    s += json(name).dump(-1, ' ', false, json::error_handler_t::replace);
    s += ',';
    append_quoted(s, payload.empty() ? std::string_view("null") : std::string_view(payload));
    s += ']';
  }
  s += "])";
  return s;
}

}  // namespace tovali::shell::webkit
