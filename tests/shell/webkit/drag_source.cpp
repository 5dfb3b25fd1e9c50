// A drag source for the end-to-end tests: an undecorated square window at a given place that, when
// dragged, offers one URI the way file managers and browsers do (text/uri-list, _NETSCAPE_URL and
// plain text). It writes its progress to standard output, one word a line: ready, begin, data,
// delete, failed, end.
//
//   drag_source X Y SIZE (--file PATH | --link URL)
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string uri;

void say(const char* word) {
  std::printf("%s\n", word);
  std::fflush(stdout);
}

enum Target : guint { kUriList, kNetscapeUrl, kText };

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 6 || (std::strcmp(argv[4], "--file") != 0 && std::strcmp(argv[4], "--link") != 0)) {
    std::fprintf(stderr, "usage: drag_source X Y SIZE (--file PATH | --link URL)\n");
    return 2;
  }
  if (std::strcmp(argv[4], "--file") == 0) {
    gchar* u = g_filename_to_uri(argv[5], nullptr, nullptr);
    if (!u) {
      std::fprintf(stderr, "drag_source: not an absolute path: %s\n", argv[5]);
      return 2;
    }
    uri = u;
    g_free(u);
  } else {
    uri = argv[5];
  }
  int size = std::atoi(argv[3]);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), size, size);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);

  GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, kUriList},
                              {const_cast<gchar*>("_NETSCAPE_URL"), 0, kNetscapeUrl},
                              {const_cast<gchar*>("text/plain;charset=utf-8"), 0, kText},
                              {const_cast<gchar*>("text/plain"), 0, kText}};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, targets, G_N_ELEMENTS(targets),
                      GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
  g_signal_connect(area, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext*) { say("begin"); }), nullptr);
  g_signal_connect(
      area, "drag-data-get", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint) {
        std::string text = info == kUriList ? uri + "\r\n" : info == kNetscapeUrl ? uri + "\ndropped" : uri;
        gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                               reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
        say("data");
      }),
      nullptr);
  g_signal_connect(area, "drag-data-delete", G_CALLBACK(+[](GtkWidget*, GdkDragContext*) { say("delete"); }), nullptr);
  g_signal_connect(area, "drag-failed", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult) -> gboolean {
                     say("failed");
                     return TRUE;  // no animation back to the source
                   }),
                   nullptr);
  g_signal_connect(area, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*) { say("end"); }), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     say("ready");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
