/*
 * Records which thread runs the GTK main loop and queues callables onto that loop through GLib
 * idle sources; call_on_main in the header builds on both.
 */
#include "shell/webkit/main_loop.h"

#include <glib.h>

#include <atomic>

namespace tovali::shell::webkit {
namespace {
std::atomic<std::thread::id> g_main_thread{};
}

void set_main_thread() { g_main_thread.store(std::this_thread::get_id()); }
bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> f) {
  // Heap copy owned by the idle source: it runs once, and the destroy notify deletes it
  // afterwards.
  auto* job = new std::function<void()>(std::move(f));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tovali::shell::webkit
