#include "shell/webkit/ipc_bridge.h"

#include <sys/random.h>

#include <cstdio>

#include "base/json_parse.h"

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
    return post(text).then(function (answer) { return JSON.parse(answer); },
                           function (e) { throw errorText(e); });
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
  function deliver(batch) {
    for (var i = 0; i < batch.length; i++) {
      var set = listeners.get(batch[i][0]);
      if (!set) continue;
      var ev = { event: batch[i][0], payload: batch[i][1] };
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
  // The JSON reader stops at a NUL byte; what follows one must not go unread.
  if (text.find('\0') != std::string_view::npos) return err(kNotABridgeMessage);
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return err(kNotABridgeMessage);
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

std::string event_script(const std::vector<std::pair<std::string, std::string>>& events) {
  size_t size = 96;
  for (const auto& [name, payload] : events) size += name.size() + payload.size() + 8;
  std::string s;
  s.reserve(size);
  // The payloads stay outside any function body: the script engine reads a function's body when
  // it reads the script and again when it first calls it, and an audio chunk's Base64 is most of
  // the script.
  s += "window.__TOVALI_IPC__&&window.__TOVALI_IPC__.__deliver([";
  bool first = true;
  for (const auto& [name, payload] : events) {
    if (!first) s += ',';
    first = false;
    s += '[';
    s += json(name).dump(-1, ' ', false, json::error_handler_t::replace);
    s += ',';
    s += payload.empty() ? std::string_view("null") : std::string_view(payload);
    s += ']';
  }
  s += "])";
  return s;
}

}  // namespace tovali::shell::webkit
