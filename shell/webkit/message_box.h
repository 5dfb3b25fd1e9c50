// The dialog plug-in's message box ("message"): alerts and yes/no confirmations.
#pragma once

typedef struct _GtkWindow GtkWindow;

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tovali::shell::webkit {

enum class MessageKind { info, warning, error };

struct MessageBoxRequest {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
  bool cancel = false;  // two buttons: a confirmation
  std::string ok_label = "OK";
  std::string cancel_label = "Cancel";
};

// {"message", "title"?, "kind"? ("info"|"warning"|"error"), "buttons"? ("Ok"|"OkCancel"|"YesNo"|
//  {"OkCustom": l}|{"OkCancelCustom": [ok, cancel]}), "okButtonLabel"?, "cancelButtonLabel"?}
Result<MessageBoxRequest> parse_message_box(const json& args);

// What a box shows of outside text: valid UTF-8 (each invalid sequence replaced by U+FFFD), at
// most `max_bytes` (3 or more) bytes, cut between characters and ended with an ellipsis when longer.
std::string box_text(std::string_view text, size_t max_bytes);
inline constexpr size_t kBoxMessageBytes = 1024;  // wrapped, it leaves a box well within a small screen
inline constexpr size_t kBoxLabelBytes = 256;     // titles and buttons

// Main thread. Shows a box that does not block the loop; `done(true)` for the affirmative button.
void show_message_box(GtkWindow* parent, const MessageBoxRequest& request, std::function<void(bool)> done);

}  // namespace tovali::shell::webkit
