#include <gtk/gtk.h>

#include "shell/webkit/message_box.h"

namespace tovali::shell::webkit {

void show_message_box(GtkWindow* parent, const MessageBoxRequest& request, std::function<void(bool)> done) {
  GtkMessageType type = request.kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                        : request.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                               : GTK_MESSAGE_INFO;
  // Text is shown as given: never parsed as markup. Pages send any text, so what is shown is
  // bounded and valid UTF-8.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                             box_text(request.message, kBoxMessageBytes).c_str());
  // A word longer than the box is broken rather than widening the box past the screen.
  GList* parts =
      gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
  for (GList* p = parts; p; p = p->next)
    if (GTK_IS_LABEL(p->data)) gtk_label_set_line_wrap_mode(GTK_LABEL(p->data), PANGO_WRAP_WORD_CHAR);
  g_list_free(parts);
  if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), box_text(request.title, kBoxLabelBytes).c_str());
  if (request.cancel)
    gtk_dialog_add_button(GTK_DIALOG(dialog), box_text(request.cancel_label, kBoxLabelBytes).c_str(),
                          GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), box_text(request.ok_label, kBoxLabelBytes).c_str(), GTK_RESPONSE_OK);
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
