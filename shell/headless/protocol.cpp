#include "shell/headless/protocol.h"

#include <cmath>

#include "base/json_parse.h"

namespace tovali::shell::headless {
namespace {

// An id is echoed in every answer, so it must come back as it was sent. A number beyond the
// double range reads as infinity (dumped as null), and an integer beyond 64 bits has already been
// rounded to a double.
bool echoes_exactly(const json& id) {
  if (id.is_number_float()) {
    double d = id.get<double>();
    return std::isfinite(d) && !(d == std::trunc(d) && std::fabs(d) >= 0x1p63);
  }
  if (id.is_array() || id.is_object()) {
    // The parse has bounded the depth, so this recursion is bounded too.
    for (const auto& e : id)
      if (!echoes_exactly(e)) return false;
  }
  return true;
}

const std::string kPrefix = "invalid protocol line: ";

}  // namespace

std::string line_too_long_text() { return kPrefix + "longer than " + std::to_string(kMaxLineBytes) + " bytes"; }

Line decode_line(std::string_view text) {
  if (text.find_first_not_of(" \t\r") == std::string_view::npos) return BlankLine{};
  auto parsed = parse_json(text);
  // Too deep is worth saying; any other unreadable line is simply not an object.
  if (!parsed && parsed.error() != "not valid JSON") return BadLine{nullptr, kPrefix + parsed.error()};
  if (!parsed || !parsed->is_object()) return BadLine{nullptr, kPrefix + "not a JSON object"};
  json& msg = *parsed;
  json id = nullptr;
  if (auto it = msg.find("id"); it != msg.end()) {
    if (!echoes_exactly(*it)) return BadLine{nullptr, kPrefix + "`id` cannot be echoed back exactly"};
    id = std::move(*it);
  }
  if (auto it = msg.find("open_urls"); it != msg.end()) {
    OpenUrlsLine out;
    if (it->is_array())
      for (auto& u : *it)
        if (u.is_string()) out.urls.push_back(std::move(u.get_ref<std::string&>()));
    return out;
  }
  if (auto it = msg.find("fetch"); it != msg.end() && it->is_string())
    return FetchLine{std::move(id), std::move(it->get_ref<std::string&>())};
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return BadLine{std::move(id), kPrefix + "no \"cmd\""};
  CallLine call;
  call.id = std::move(id);
  call.cmd = std::move(cmd->get_ref<std::string&>());
  if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) call.args = std::move(*a);
  if (auto w = msg.find("window"); w != msg.end() && w->is_string())
    call.window = std::move(w->get_ref<std::string&>());
  return call;
}

}  // namespace tovali::shell::headless
