/*
 * Turns the arguments of the `message` command into a MessageBoxRequest and bounds outside text
 * for display. parse_message_box checks each field in turn and returns the first error it meets.
 * box_text walks the text one UTF-8 step at a time, swapping invalid sequences for U+FFFD and
 * cutting with an ellipsis when the byte limit is passed.
 */
#include "shell/webkit/message_box.h"

#include "base/utf8.h"

namespace tovali::shell::webkit {
namespace {

// An absent or null key yields `fallback`; any other non-string value is an error naming the key.
Result<std::string> optional_text(const json& args, const char* key, std::string fallback) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fallback;
  if (!it->is_string()) return err(std::string("invalid args `") + key + "` for command `message`: expected a string");
  return it->get<std::string>();
}

}  // namespace

std::string box_text(std::string_view text, size_t max_bytes) {
  constexpr std::string_view kEllipsis = "\u2026";
  constexpr std::string_view kReplacement = "\uFFFD";
  std::string out;
  // Worked case: max_bytes 5 and "abcdefg". After "ab", keep is 2 because 2+3 fits. From "c" on,
  // keep stays 2. Adding "f" would reach 6, so the result is "ab" plus the 3-byte ellipsis, 5
  // bytes.
  size_t keep = 0;  // where a text that does not fit is cut, leaving room for the ellipsis
  for (size_t i = 0; i < text.size();) {
    Utf8Step step = utf8_step(text, i);
    // An invalid sequence adds the 3-byte replacement while `i` still advances by the step's
    // length.
    std::string_view piece = step.valid ? text.substr(i, step.length) : kReplacement;
    if (out.size() + piece.size() > max_bytes) {
      out.resize(keep);
      out += kEllipsis;
      return out;
    }
    out += piece;
    i += step.length;
    if (out.size() + kEllipsis.size() <= max_bytes) keep = out.size();
  }
  return out;
}

Result<MessageBoxRequest> parse_message_box(const json& args) {
  if (!args.is_object()) return err("invalid args for command `message`: expected an object");
  MessageBoxRequest request;
  auto msg = args.find("message");
  if (msg == args.end() || !msg->is_string())
    return err("invalid args `message` for command `message`: expected a string");
  request.message = msg->get<std::string>();
  auto title = optional_text(args, "title", "");
  if (!title) return std::move(title).take_error();
  request.title = *title;
  auto kind = optional_text(args, "kind", "info");
  if (!kind) return std::move(kind).take_error();
  if (*kind == "info") request.kind = MessageKind::info;
  else if (*kind == "warning") request.kind = MessageKind::warning;
  else if (*kind == "error") request.kind = MessageKind::error;
  else return err("invalid args `kind` for command `message`: unknown kind " + *kind);

  // A missing or null `buttons` keeps one OK button; each string or object form below sets
  // `cancel` and the labels.
  if (auto b = args.find("buttons"); b != args.end() && !b->is_null()) {
    if (b->is_string()) {
      const auto& s = b->get_ref<const std::string&>();
      if (s == "Ok") {
      } else if (s == "OkCancel") {
        request.cancel = true;
      } else if (s == "YesNo") {
        request.cancel = true;
        request.ok_label = "Yes";
        request.cancel_label = "No";
      } else {
        return err("invalid args `buttons` for command `message`: unknown buttons " + s);
      }
    } else if (b->is_object() && b->contains("OkCustom") && (*b)["OkCustom"].is_string()) {
      request.ok_label = (*b)["OkCustom"].get<std::string>();
    } else if (b->is_object() && b->contains("OkCancelCustom") && (*b)["OkCancelCustom"].is_array() &&
               (*b)["OkCancelCustom"].size() == 2 && (*b)["OkCancelCustom"][0].is_string() &&
               (*b)["OkCancelCustom"][1].is_string()) {
      request.cancel = true;
      request.ok_label = (*b)["OkCancelCustom"][0].get<std::string>();
      request.cancel_label = (*b)["OkCancelCustom"][1].get<std::string>();
    } else {
      return err("invalid args `buttons` for command `message`: expected a button set");
    }
  }
  // Explicit labels override those chosen by `buttons`: "YesNo" with okButtonLabel "Sure" shows
  // Sure and No.
  auto ok_label = optional_text(args, "okButtonLabel", request.ok_label);
  if (!ok_label) return std::move(ok_label).take_error();
  request.ok_label = *ok_label;
  auto cancel_label = optional_text(args, "cancelButtonLabel", request.cancel_label);
  if (!cancel_label) return std::move(cancel_label).take_error();
  // A string cancelButtonLabel alone makes the box a confirmation, even with buttons "Ok".
  if (args.contains("cancelButtonLabel") && args["cancelButtonLabel"].is_string()) request.cancel = true;
  request.cancel_label = *cancel_label;
  return request;
}

}  // namespace tovali::shell::webkit
