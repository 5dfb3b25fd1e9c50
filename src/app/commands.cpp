/*
 * Maps IPC command names to handler functions and runs them against the App. Each handler decodes
 * its arguments from the Invocation, looks up the plug-in state it needs and answers through the
 * invocation's responder. Quick calls run inline; device, capture, install and diagnose work goes
 * through pooled, which moves the Invocation onto the blocking pool and supplies a separate answer
 * for a task the pool drops. Result values are turned into resolve or reject by answer.
 */
#include "src/app/commands.h"

#include <memory>

#include "shell/args.h"
#include "src/app/system_commands.h"
#include "src/app/window_commands.h"
#include "src/audio_mac/audio_capture.h"
#include "src/external_auth/external_auth.h"
#include "src/virtual_mic/consumers.h"
#include "src/virtual_mic/driver_install.h"
#include "src/virtual_mic/virtual_mic.h"
#include "src/vpio_mic/vpio_mic.h"

namespace tovali {
namespace {

using shell::App;
using shell::int32_arg;
using shell::invalid_arg_text;
using shell::Invocation;
using shell::optional_string_arg;
using shell::Responder;
using shell::string_arg;

// Rejects the call when the App manages no T; a caller seeing null must return, since the call is
// already answered.
template <class T>
std::shared_ptr<T> state_of(App& app, Invocation& inv) {
  auto s = app.state<T>();
  if (!s) inv.responder.reject(invalid_arg_text(inv.cmd, "state", "state not managed"));
  return s;
}

// A failed result rejects with its error text; a value is converted to json and resolved.
template <class T>
void answer(Responder& r, Result<T>&& result) {
  if (!result) {
    r.reject(result.error());
    return;
  }
  r.resolve(json(std::move(result).value()));
}
// Result<void> resolves with null on success.
void answer(Responder& r, Result<void>&& result) {
  if (result) r.resolve(nullptr);
  else r.reject(result.error());
}

// Decoding, the body and the answer run on the blocking pool. A task dropped without running
// answers through `on_cancel` with the runtime's description of the failure.
using CancelAnswer = void (*)(Responder&, const std::string& failure);
void pooled(App& app, Invocation& inv, CancelAnswer on_cancel, void (*task)(App&, Invocation&)) {
  // inv is moved from here, so the caller must not use it afterwards; the shared copy keeps the
  // invocation alive for both the task and the cancel callback.
  auto shared = std::make_shared<Invocation>(std::move(inv));
  App* a = &app;
  app.blocking_pool().submit([a, shared, task] { task(*a, *shared); },
                             [shared, on_cancel](std::string failure) { on_cancel(shared->responder, failure); });
}

// Prefix must be a character array with static storage to serve as a template argument, giving one
// cancel function per prefix; kJoin with failure "boom" rejects "join error: boom".
template <const char* Prefix>
void reject_with_prefix(Responder& r, const std::string& failure) {
  r.reject(std::string(Prefix) + failure);
}
constexpr char kDeviceEnum[] = "device enumeration task failed: ";
constexpr char kAudioStart[] = "audio start join error: ";
constexpr char kAudioStop[] = "audio stop join error: ";
// The vpio commands use this empty prefix and reject with the bare failure text.
constexpr char kNone[] = "";
constexpr char kInstall[] = "install task failed: ";
constexpr char kUninstall[] = "uninstall task failed: ";
constexpr char kDiagnose[] = "diagnose task failed: ";
constexpr char kJoin[] = "join error: ";

// Usable only inside a void function with a variable named inv in scope: on failure it rejects
// with the argument error and returns.
#define TRY_ARG(var, expr)             \
  auto var = (expr);                   \
  if (!var) {                          \
    inv.responder.reject(var.error()); \
    return;                            \
  }

void cmd_get_cursor_position(App&, Invocation& inv) {
  auto r = get_cursor_position();
  if (!r) inv.responder.reject(r.error());
  else inv.responder.resolve(json::array({(*r)[0], (*r)[1]}));
}

void cmd_set_window_geometry(App& app, Invocation& inv) {
  auto window = app.find_window(inv.window_label);
  // Only a window's own webview may change its geometry; any other caller is rejected before
  // arguments are decoded.
  if (!window) {
    inv.responder.reject("the calling webview is not a window's own webview");
    return;
  }
  TRY_ARG(x, int32_arg(inv, "x"));
  TRY_ARG(y, int32_arg(inv, "y"));
  TRY_ARG(width, int32_arg(inv, "width"));
  TRY_ARG(height, int32_arg(inv, "height"));
  // All four arguments must decode before the window is touched; the first bad one rejects the
  // call.
  answer(inv.responder, set_window_geometry(window->backend(), *x, *y, *width, *height));
}

void cmd_get_app_channel(App& app, Invocation& inv) { inv.responder.resolve(get_app_channel(app)); }

void cmd_begin_external_auth(App& app, Invocation& inv) {
  TRY_ARG(base, string_arg(inv, "baseUrl"));
  answer(inv.responder, external_auth::begin_external_auth(app, *base));
}

void cmd_open_external_url(App&, Invocation& inv) {
  TRY_ARG(url, string_arg(inv, "url"));
  open_external_url(*url);
  inv.responder.resolve(nullptr);
}

void cmd_list_audio_devices(App& app, Invocation& inv) {
  pooled(app, inv, reject_with_prefix<kDeviceEnum>, [](App& app, Invocation& inv) {
    auto state = state_of<audio_mac::AudioCaptureState>(app, inv);
    if (!state) return;
    answer(inv.responder, audio_mac::list_audio_devices(*state));
  });
}

void cmd_start_audio_capture(App& app, Invocation& inv) {
  pooled(app, inv, reject_with_prefix<kAudioStart>, [](App& app, Invocation& inv) {
    // State is looked up before arguments, so a missing state is reported even when arguments are
    // also bad.
    auto state = state_of<audio_mac::AudioCaptureState>(app, inv);
    if (!state) return;
    TRY_ARG(mode, string_arg(inv, "mode"));
    TRY_ARG(device, optional_string_arg(inv, "deviceId"));
    TRY_ARG(source, optional_string_arg(inv, "source"));
    answer(inv.responder, audio_mac::start_audio_capture(app, *state, *mode, *device, *source));
  });
}

void cmd_stop_audio_capture(App& app, Invocation& inv) {
  pooled(app, inv, reject_with_prefix<kAudioStop>, [](App& app, Invocation& inv) {
    auto state = state_of<audio_mac::AudioCaptureState>(app, inv);
    if (!state) return;
    TRY_ARG(source, optional_string_arg(inv, "source"));
    answer(inv.responder, audio_mac::stop_audio_capture(*state, *source));
  });
}

void cmd_vpio_mic_start(App& app, Invocation& inv) {
  pooled(app, inv, reject_with_prefix<kNone>, [](App& app, Invocation& inv) {
    auto state = state_of<vpio_mic::VpioMicState>(app, inv);
    if (!state) return;
    TRY_ARG(label, optional_string_arg(inv, "deviceLabel"));
    answer(inv.responder, vpio_mic::vpio_mic_start(app, *state, *label));
  });
}

void cmd_vpio_mic_stop(App& app, Invocation& inv) {
  pooled(app, inv, reject_with_prefix<kNone>, [](App& app, Invocation& inv) {
    auto state = state_of<vpio_mic::VpioMicState>(app, inv);
    if (!state) return;
    answer(inv.responder, vpio_mic::vpio_mic_stop(*state));
  });
}

// Start, stop and write of the virtual microphone run inline, not on the pool.
void cmd_virtual_mic_start(App& app, Invocation& inv) {
  auto state = state_of<virtual_mic::VirtualMicState>(app, inv);
  if (!state) return;
  answer(inv.responder, virtual_mic::virtual_mic_start(*state));
}

void cmd_virtual_mic_stop(App& app, Invocation& inv) {
  auto state = state_of<virtual_mic::VirtualMicState>(app, inv);
  if (!state) return;
  virtual_mic::virtual_mic_stop(*state);
  // virtual_mic_stop gives no result to check, so the call resolves null once it returns.
  inv.responder.resolve(nullptr);
}

void cmd_virtual_mic_write(App& app, Invocation& inv) {
  // Here the argument is decoded first, so a bad samplesB64 is reported ahead of a missing state.
  TRY_ARG(samples, string_arg(inv, "samplesB64"));
  auto state = state_of<virtual_mic::VirtualMicState>(app, inv);
  if (!state) return;
  answer(inv.responder, virtual_mic::virtual_mic_write(*samples, *state));
}

void cmd_virtual_mic_is_installed(App& app, Invocation& inv) {
  auto state = state_of<virtual_mic::VirtualMicState>(app, inv);
  if (!state) return;
  inv.responder.resolve(virtual_mic::virtual_mic_is_installed(state->install));
}

void cmd_virtual_mic_is_loaded(App& app, Invocation& inv) {
  // A dropped task resolves false instead of rejecting, so the page receives the same answer as
  // for a driver that is not loaded.
  pooled(
      app, inv, [](Responder& r, const std::string&) { r.resolve(false); },
      [](App& app, Invocation& inv) {
        auto state = state_of<virtual_mic::VirtualMicState>(app, inv);
        if (!state) return;
        inv.responder.resolve(virtual_mic::virtual_mic_is_loaded(state->install));
      });
}

void cmd_virtual_mic_install(App& app, Invocation& inv) {
  pooled(app, inv, reject_with_prefix<kInstall>, [](App& app, Invocation& inv) {
    auto state = state_of<virtual_mic::VirtualMicState>(app, inv);
    if (!state) return;
    answer(inv.responder, virtual_mic::virtual_mic_install(app, state->install));
  });
}

void cmd_virtual_mic_uninstall(App& app, Invocation& inv) {
  pooled(app, inv, reject_with_prefix<kUninstall>, [](App& app, Invocation& inv) {
    auto state = state_of<virtual_mic::VirtualMicState>(app, inv);
    if (!state) return;
    answer(inv.responder, virtual_mic::virtual_mic_uninstall(state->install));
  });
}

void cmd_virtual_mic_diagnose(App& app, Invocation& inv) {
  pooled(app, inv, reject_with_prefix<kDiagnose>, [](App& app, Invocation& inv) {
    auto state = state_of<virtual_mic::VirtualMicState>(app, inv);
    if (!state) return;
    answer(inv.responder, virtual_mic::virtual_mic_diagnose(state->install));
  });
}

// Needs no state and runs inline.
void cmd_virtual_mic_consumer_pos(App&, Invocation& inv) {
  inv.responder.resolve(virtual_mic::virtual_mic_consumer_pos());
}

void cmd_active_microphone_consumers(App& app, Invocation& inv) {
  // Needs no App state but still runs on the pool.
  pooled(app, inv, reject_with_prefix<kJoin>,
         [](App&, Invocation& inv) { answer(inv.responder, virtual_mic::active_microphone_consumers()); });
}

void cmd_macos_screen_capture_status(App&, Invocation& inv) { inv.responder.resolve(macos_screen_capture_status()); }
void cmd_macos_request_screen_capture(App&, Invocation& inv) { inv.responder.resolve(macos_request_screen_capture()); }

void cmd_open_privacy_settings(App&, Invocation& inv) {
  TRY_ARG(name, string_arg(inv, "name"));
  answer(inv.responder, open_privacy_settings(*name));
}

// One table row; run must answer the invocation it receives.
struct Command {
  std::string_view name;
  void (*run)(App&, Invocation&);
};

// command_names reports this order; names must be unique because invoke_handler stops at the first
// match.
constexpr Command kCommands[] = {
    {"get_cursor_position", cmd_get_cursor_position},
    {"set_window_geometry", cmd_set_window_geometry},
    {"get_app_channel", cmd_get_app_channel},
    {"begin_external_auth", cmd_begin_external_auth},
    {"open_external_url", cmd_open_external_url},
    {"list_audio_devices", cmd_list_audio_devices},
    {"start_audio_capture", cmd_start_audio_capture},
    {"stop_audio_capture", cmd_stop_audio_capture},
    {"vpio_mic_start", cmd_vpio_mic_start},
    {"vpio_mic_stop", cmd_vpio_mic_stop},
    {"virtual_mic_start", cmd_virtual_mic_start},
    {"virtual_mic_stop", cmd_virtual_mic_stop},
    {"virtual_mic_write", cmd_virtual_mic_write},
    {"virtual_mic_is_installed", cmd_virtual_mic_is_installed},
    {"virtual_mic_is_loaded", cmd_virtual_mic_is_loaded},
    {"virtual_mic_install", cmd_virtual_mic_install},
    {"virtual_mic_uninstall", cmd_virtual_mic_uninstall},
    {"virtual_mic_diagnose", cmd_virtual_mic_diagnose},
    {"virtual_mic_consumer_pos", cmd_virtual_mic_consumer_pos},
    {"active_microphone_consumers", cmd_active_microphone_consumers},
    {"macos_screen_capture_status", cmd_macos_screen_capture_status},
    {"macos_request_screen_capture", cmd_macos_request_screen_capture},
    {"open_privacy_settings", cmd_open_privacy_settings},
};
// Keeps the row count in step with the 23 commands stated for invoke_handler.
static_assert(std::size(kCommands) == 23);

}  // namespace

// Linear search over the table; for an unknown name inv is left untouched and unanswered.
bool invoke_handler(App& app, Invocation& inv) {
  for (const auto& c : kCommands)
    if (c.name == inv.cmd) {
      c.run(app, inv);
      return true;
    }
  return false;
}

// The views point at string literals in the table, so they stay valid for the program's life.
std::vector<std::string_view> command_names() {
  std::vector<std::string_view> out;
  for (const auto& c : kCommands) out.push_back(c.name);
  return out;
}

}  // namespace tovali
