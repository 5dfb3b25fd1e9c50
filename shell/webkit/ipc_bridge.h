// The pages' IPC object and the messages it exchanges with the web-view backend.
//
// Pages of the application find exactly one object of the shell: window.__TOVALI_IPC__
//   invoke(cmd, args?)     -> Promise: resolves with the command's JSON value,
//                                      rejects with the command's error text (a string).
//   listen(event, handler) -> Promise<unlisten()>: handler({event, payload}) runs for every
//                                      emission of `event` from the native side.
// It exists only in the application's own pages (top frame); other origins get nothing.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tovali::shell::webkit {

inline constexpr const char* kIpcObjectName = "__TOVALI_IPC__";
// The WebKit script message handler the bridge posts to.
inline constexpr const char* kMessageHandlerName = "tovaliIpc";

// A fresh per-start secret: messages that do not carry it are not the bridge's.
std::string make_ipc_key();

// The user script injected at document start into the application's pages.
std::string bridge_script(std::string_view ipc_key);

struct PageMessage {
  std::string cmd;
  json args = json::object();
};
// Parses the text the bridge posts: {"key":..., "cmd":..., "args":{...}}. Text that is not JSON,
// not an object or without the key is kNotABridgeMessage; a bridge message that cannot be used
// (nested too deep, not valid JSON though it begins with the key, no command name) is an
// "invalid IPC message: ..." error naming what is wrong.
inline constexpr const char* kNotABridgeMessage = "not a bridge message";
Result<PageMessage> parse_page_message(std::string_view text, std::string_view ipc_key);

// The answer text for a resolved value (JSON; invalid UTF-8 replaced) or a rejection.
std::string answer_text(const json& value);
std::string error_text(const json& value);

// One script that delivers every queued event, in order; each payload (JSON text) goes as a
// string that the page parses.
std::string event_script(const std::vector<std::pair<std::string, std::string>>& events);

}  // namespace tovali::shell::webkit
