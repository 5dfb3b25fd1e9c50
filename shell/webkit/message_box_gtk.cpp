#include <gtk/gtk.h>

#include "shell/webkit/message_box.h"

namespace tovali::shell::webkit {

void show_message_box(GtkWindow* parent, const MessageBoxRequest& request, std::function<void(bool)> done) {
  GtkMessageType type = request.kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                        : request.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                               : GTK_MESSAGE_INFO;
  // Text is shown as given: never parsed as markup.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                             request.message.c_str());
  if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  if (request.cancel) gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  auto* callback = new std::function<void(bool)>(std::move(done));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* cb = static_cast<std::function<void(bool)>*>(data);
        auto f = std::move(*cb);
        *cb = nullptr;
        gtk_widget_destroy(GTK_WIDGET(d));
        if (f) f(response == GTK_RESPONSE_OK);
      }),
      callback,
      +[](gpointer data, GClosure*) {
        auto* cb = static_cast<std::function<void(bool)>*>(data);
        if (*cb) (*cb)(false);  // destroyed without an answer
        delete cb;
      },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

}  // namespace tovali::shell::webkit
