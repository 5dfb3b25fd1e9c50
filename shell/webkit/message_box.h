// The dialog plug-in's message box ("message"): alerts and yes/no confirmations.
#pragma once

typedef struct _GtkWindow GtkWindow;

#include <functional>
#include <string>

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

// Main thread. Shows a box that does not block the loop; `done(true)` for the affirmative button.
void show_message_box(GtkWindow* parent, const MessageBoxRequest& request, std::function<void(bool)> done);

}  // namespace tovali::shell::webkit
