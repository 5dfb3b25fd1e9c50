/*
 * Starts a browser sign-in. begin_sign_in opens the loopback listener, draws a nonce and builds
 * the address carrying the port and nonce. It then hands the socket to a listener thread and only
 * after that opens the address. begin_external_auth supplies the real emitter, opener and thread
 * starter, where the emitter sends "auth-callback" through the app.
 */
#include "src/external_auth/external_auth.h"

#include <unistd.h>

#include "base/system_opener.h"
#include "base/thread.h"
#include "src/external_auth/nonce.h"

namespace tovali::external_auth {

json auth_callback_json(const AuthCallback& cb) { return json{{"access", cb.access}, {"refresh", cb.refresh}}; }

Result<void> start_listener_thread(std::string_view name, std::function<void()> body) {
  Result<void> started = tovali::start_detached_thread(name, std::move(body));
  if (!started) return err("could not start the sign-in listener: " + started.error());
  return ok();
}

Result<SignInStarted> begin_sign_in(const std::string& base_url, const SignInServices& services) {
  Result<LoopbackListener> listener = open_loopback_listener();
  if (!listener) return std::move(listener).take_error();
  // Until the thread starts, nothing else owns this descriptor, so each failure below must close
  // it here.
  const int fd = listener->fd;

  Result<std::string> nonce = make_nonce();
  if (!nonce) {
    ::close(fd);
    return std::move(nonce).take_error();
  }

  SignInStarted started;
  started.port = listener->port;
  started.nonce = *nonce;
  // With port 50123 and nonce "9f3a" this is base + "/desktop-auth?port=50123&nonce=9f3a"; the
  // nonce is hex, so it needs no escaping.
  started.address = base_url + "/desktop-auth?port=" + std::to_string(started.port) + "&nonce=" + started.nonce;

  // The thread owns the socket from here on; it is already listening, so a quick browser waits
  // in the backlog. Started before the browser opens, so that a failure leaves nothing waiting.
  Result<void> thread = services.start_thread(
      "", [fd, nonce = *nonce, emit = services.emit] { auth_callback_listener(fd, nonce, emit); });
  if (!thread) {
    ::close(fd);
    return std::move(thread).take_error();
  }
  services.open(started.address);
  return started;
}

Result<void> begin_external_auth(shell::App& app, const std::string& base_url) {
  SignInServices services;
  // The lambda keeps a reference to app, so app must outlive the listener thread that calls it.
  services.emit = [&app](const AuthCallback& cb) { app.emit("auth-callback", auth_callback_json(cb)); };
  services.open = [](std::string_view address) { open_with_system(address); };
  services.start_thread = start_listener_thread;
  Result<SignInStarted> started = begin_sign_in(base_url, services);
  if (!started) return std::move(started).take_error();
  return ok();
}

}  // namespace tovali::external_auth
