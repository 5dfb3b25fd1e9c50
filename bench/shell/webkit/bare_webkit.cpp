// The reference: a bare WebKitGTK program that loads a page from a file and answers its messages
// at once ("call" → "\"stable\""); "report:<json>" lines go to standard output. On "start-chunks"
// the thread "bare-player" plays the capture's schedule (48 kHz stereo in 512-frame cycles, a ramp
// of frame numbers) and each cycle reaches the page as one chunk by script evaluation, with the same
// payload bytes the application's audio-chunk event carries for one cycle of the tap.
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/thread.h"

namespace {

constexpr int kRate = 48000, kChannels = 2, kCycleFrames = 512;

WebKitWebView* g_view = nullptr;
std::atomic<bool> g_stop{false};
std::thread g_player;

std::string chunk_script(const std::vector<float>& samples) {
  std::vector<uint8_t> bytes(samples.size() * 4);
  std::memcpy(bytes.data(), samples.data(), bytes.size());  // little-endian host
  return "window.__benchChunk&&window.__benchChunk({\"samples_b64\":\"" + tovali::base64::encode(bytes) +
         "\",\"sample_rate\":48000,\"channels\":2,\"source\":\"loopback\"})";
}

// One chunk per cycle, as the tap's I/O procedure emits one per input buffer.
void play() {
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  std::vector<float> cycle(size_t(kCycleFrames) * kChannels);
  uint64_t frame = 0;
  while (!g_stop.load()) {
    next.tv_nsec += 1'000'000'000LL * kCycleFrames / kRate;
    while (next.tv_nsec >= 1'000'000'000L) next.tv_nsec -= 1'000'000'000L, ++next.tv_sec;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
    }
    for (int i = 0; i < kCycleFrames; ++i, ++frame)
      for (int c = 0; c < kChannels; ++c) cycle[size_t(i) * kChannels + c] = static_cast<float>(frame);
    auto* script = new std::string(chunk_script(cycle));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* s = static_cast<std::string*>(data);
          webkit_web_view_evaluate_javascript(g_view, s->data(), static_cast<gssize>(s->size()), nullptr, nullptr,
                                              nullptr, nullptr, nullptr);
          return G_SOURCE_REMOVE;
        },
        script, [](gpointer data) { delete static_cast<std::string*>(data); });
  }
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  if (std::strncmp(text, "report:", 7) == 0) {
    std::printf("%s\n", text + 7);
    std::fflush(stdout);
  } else if (std::strcmp(text, "start-chunks") == 0 && !g_player.joinable()) {
    if (auto started = tovali::start_thread("bare-player", play)) g_player = std::move(*started);
  } else if (std::strcmp(text, "stop-chunks") == 0 && g_player.joinable()) {
    g_stop.store(true);
    g_player.join();
  }
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "\"stable\"");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  g_free(text);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message), nullptr);
  g_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 480);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(g_view, argv[1]);
  gtk_main();
}
