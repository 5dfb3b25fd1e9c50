// The browser sign-in: a one-shot loopback listener for the callback.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/thread.h"
#include "shell/app.h"
#include "src/external_auth/auth_callback.h"
#include "src/external_auth/callback_listener.h"

namespace tovali::external_auth {

// The payload of "auth-callback": {"access": ..., "refresh": ...}.
json auth_callback_json(const AuthCallback& cb);

// Starts the listener's detached thread through base's starter; a refusal reads "could not start the
// sign-in listener: <reason>".
Result<void> start_listener_thread(std::string_view name, std::function<void()> body);

// What a sign-in uses of the world; begin_external_auth passes the real ones.
struct SignInServices {
  AuthCallbackSink emit;
  std::function<void(std::string_view address)> open;
  DetachedThreadStarter start_thread;
};

struct SignInStarted {
  uint16_t port = 0;
  std::string nonce;
  std::string address;  // base + "/desktop-auth?port=" + port + "&nonce=" + nonce
};

// Opens the listener, starts its thread, then asks the browser to open the sign-in address.
Result<SignInStarted> begin_sign_in(const std::string& base_url, const SignInServices& services);

// The command: emits "auth-callback" through `app` once the browser calls back.
Result<void> begin_external_auth(shell::App& app, const std::string& base_url);

}  // namespace tovali::external_auth
