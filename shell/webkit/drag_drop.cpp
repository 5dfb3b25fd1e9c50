#include "shell/webkit/drag_drop.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

namespace tovali::shell::webkit {
namespace {

constexpr const char* kDragSignals[] = {"drag-motion", "drag-leave", "drag-drop", "drag-data-received"};

// One drag at a time over one view; main thread only.
class DropTarget {
 public:
  DropTarget(GtkWidget* view, DragEventSink sink) : view_(view), sink_(std::move(sink)) {
    gtk_target_list_add_uri_targets(uri_targets_, 0);
  }
  DropTarget(const DropTarget&) = delete;
  DropTarget& operator=(const DropTarget&) = delete;
  ~DropTarget() {
    reset();
    gtk_target_list_unref(uri_targets_);
  }

  void motion(GdkDragContext* context, int x, int y, guint time) {
    if (context != context_) {
      if (context_ && entered_) sink_(kDragLeaveEvent, nullptr);
      reset();
      context_ = GDK_DRAG_CONTEXT(g_object_ref(context));
    }
    cancel_leave();  // back over the view before the leave was reported
    position_ = physical(x, y);
    gdk_drag_status(context, accepted_action(context), time);
    if (!asked_) {
      asked_ = true;
      if (!request_uris(time)) enter({});
    } else if (entered_) {
      sink_(kDragOverEvent, json{{"position", position_}});
    }
  }

  void leave(GdkDragContext* context) {
    if (context != context_ || leave_source_) return;
    // GTK sends a leave just before every drop: whether the drag left is known on the next turn.
    leave_source_ = g_idle_add(
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<DropTarget*>(data);
          self->leave_source_ = 0;
          if (self->dropped_) return G_SOURCE_REMOVE;
          if (self->entered_) self->sink_(kDragLeaveEvent, nullptr);
          self->reset();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void drop(GdkDragContext* context, int x, int y, guint time) {
    cancel_leave();
    if (context != context_) {
      reset();
      context_ = GDK_DRAG_CONTEXT(g_object_ref(context));
    }
    if (dropped_) return;
    dropped_ = true;
    position_ = physical(x, y);
    if (request_uris(time)) return;
    if (!entered_) enter({});
    finish({}, time);
  }

  void received(GdkDragContext* context, GtkSelectionData* data, guint time) {
    // An answer to a drag that has ended, or to the enter's request once the drop asked again.
    if (context != context_ || (entered_ && !dropped_)) return;
    std::vector<std::string> paths;
    int length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
    if (bytes && length > 0)
      paths = dropped_paths(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));
    if (!entered_) enter(paths);
    if (dropped_) finish(paths, time);
  }

 private:
  json physical(int x, int y) const {
    int scale = std::max(1, gtk_widget_get_scale_factor(view_));
    return json{{"x", x * scale}, {"y", y * scale}};
  }

  // A move would let the source delete what it gave: copies and links only.
  static GdkDragAction accepted_action(GdkDragContext* context) {
    GdkDragAction offered = gdk_drag_context_get_actions(context);
    for (GdkDragAction a : {GDK_ACTION_COPY, GDK_ACTION_LINK, GDK_ACTION_PRIVATE})
      if (offered & a) return a;
    return GdkDragAction(0);
  }

  // Asks the source for its uri-list; false when it offers none.
  bool request_uris(guint time) {
    GdkAtom target = gtk_drag_dest_find_target(view_, context_, uri_targets_);
    if (target == GDK_NONE) return false;
    gtk_drag_get_data(view_, context_, target, time);
    return true;
  }

  void enter(const std::vector<std::string>& paths) {
    entered_ = true;
    sink_(kDragEnterEvent, json{{"paths", paths}, {"position", position_}});
  }

  void finish(const std::vector<std::string>& paths, guint time) {
    GdkDragContext* context = GDK_DRAG_CONTEXT(g_object_ref(context_));
    json payload{{"paths", paths}, {"position", position_}};
    reset();
    sink_(kDragDropEvent, payload);
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    g_object_unref(context);
  }

  void cancel_leave() {
    if (leave_source_) g_source_remove(leave_source_);
    leave_source_ = 0;
  }

  void reset() {
    cancel_leave();
    if (context_) g_object_unref(context_);
    context_ = nullptr;
    asked_ = entered_ = dropped_ = false;
  }

  GtkWidget* view_;
  DragEventSink sink_;
  GtkTargetList* uri_targets_ = gtk_target_list_new(nullptr, 0);
  GdkDragContext* context_ = nullptr;  // the drag over the view, or none
  bool asked_ = false, entered_ = false, dropped_ = false;
  json position_;
  guint leave_source_ = 0;
};

}  // namespace

void handle_drops(WebKitWebView* web_view, DragEventSink sink) {
  GtkWidget* view = GTK_WIDGET(web_view);
  // WebKit connected its own drop handling when the view was built, ahead of anything of ours: it
  // is blocked rather than outrun, and the class handlers are stopped in each emission below.
  for (const char* name : kDragSignals) {
    guint id = g_signal_lookup(name, GTK_TYPE_WIDGET);
    while (gulong handler = g_signal_handler_find(view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED),
                                                  id, 0, nullptr, nullptr, nullptr))
      g_signal_handler_block(view, handler);
  }
  auto* target = new DropTarget(view, std::move(sink));
  g_object_set_data_full(G_OBJECT(view), "tovali-drop-target", target,
                         [](gpointer data) { delete static_cast<DropTarget*>(data); });
  g_signal_connect(
      view, "drag-motion",
      G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) -> gboolean {
        static_cast<DropTarget*>(data)->motion(context, x, y, time);
        return TRUE;
      }),
      target);
  g_signal_connect(view, "drag-leave", G_CALLBACK(+[](GtkWidget* w, GdkDragContext* context, guint, gpointer data) {
                     g_signal_stop_emission_by_name(w, "drag-leave");
                     static_cast<DropTarget*>(data)->leave(context);
                   }),
                   target);
  g_signal_connect(
      view, "drag-drop",
      G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) -> gboolean {
        static_cast<DropTarget*>(data)->drop(context, x, y, time);
        return TRUE;
      }),
      target);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* w, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                  guint time, gpointer self) {
                     g_signal_stop_emission_by_name(w, "drag-data-received");
                     static_cast<DropTarget*>(self)->received(context, data, time);
                   }),
                   target);
}

}  // namespace tovali::shell::webkit
