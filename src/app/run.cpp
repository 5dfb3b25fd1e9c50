/*
 * Assembles the application: run() makes the builder with its plug-ins, setup hook, three managed
 * audio states and command handler, builds the context on an 8 MiB thread, then hands the built
 * app the main thread. Setup delays showing the main window on a detached thread and brings that
 * window forward on each deep link.
 */
#include "src/app/run.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/thread.h"
#include "src/app/app_context.h"
#include "src/app/commands.h"
#include "src/audio_mac/audio_capture.h"
#include "src/virtual_mic/virtual_mic.h"
#include "src/vpio_mic/vpio_mic.h"

namespace tovali {

shell::Builder assemble_builder(AppServices services) {
  auto builder = shell::Builder::default_builder();
  builder.plugin(shell::plugins::dialog())
      .plugin(shell::plugins::updater())
      .plugin(shell::plugins::process())
      .plugin(shell::plugins::deep_link())
      .plugin(shell::plugins::global_shortcut())
      .setup(setup)
      .manage(std::make_shared<audio_mac::AudioCaptureState>(std::move(services.capture)))
      .manage(std::make_shared<vpio_mic::VpioMicState>(std::move(services.vpio)))
      .manage(std::make_shared<virtual_mic::VirtualMicState>(std::move(services.install), std::move(services.ring)))
      .invoke_handler(invoke_handler);
  return builder;
}

shell::AppContext build_context_on_large_stack() {
  shell::AppContext context;
  // `context` is written by reference and returned afterwards, so the build must be complete when
  // run_on_thread answers.
  Result<void> built = run_on_thread({.name = "build-context", .stack_size = kContextThreadStack},
                                     [&context] { context = build_app_context(); });
  if (!built) fatal("unable to create thread with 8MiB stack", built.error());
  return context;
}

void run() {
  auto builder = assemble_builder();
  auto context = build_context_on_large_stack();
  auto app = builder.build(std::move(context));
  if (!app) fatal("error while running the application", app.error());
  (*app)->run();
}

Result<void> setup(shell::App& app) {
  if (auto window = app.find_window(kMainWindowLabel)) {
    // The window handle is copied into the thread, and setup returns without waiting for the
    // delay.
    auto started = start_detached_thread("reveal", [w = *window] { main_window_reveal(w); });
    if (!started) fatal("could not start the reveal thread", started.error());
  }
  app.deep_link().on_open_url(app,
                              [&app](const std::vector<std::string>& urls) { deep_link_open_listener(app, urls); });
  return ok();
}

void main_window_reveal(shell::Window window) {
  // This is 1.5 s. An interrupted nanosleep leaves the rest in `remaining`, so the loop sleeps
  // only that; any other error ends the wait early.
  timespec remaining{1, 500'000'000};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
  auto visible = window->is_visible();
  // Also shows the window when its visibility cannot be read.
  if (!visible || !*visible) (void)window->show();
}

// The URLs are unused, and each step's error is ignored.
void deep_link_open_listener(shell::App& app, const std::vector<std::string>&) {
  auto window = app.find_window(kMainWindowLabel);
  if (!window) return;
  (void)(*window)->unminimize();
  (void)(*window)->show();
  (void)(*window)->set_focus();
}

}  // namespace tovali
