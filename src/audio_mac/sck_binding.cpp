#include "src/audio_mac/sck_binding.h"

#include <mutex>

namespace tovali::audio_mac::sck {
namespace {

std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Binding>& installed() {
  static std::shared_ptr<Binding> b;
  return b;
}

}  // namespace

std::string describe(const StreamError& error) {
  return "SCStreamError { code: " + std::to_string(error.code) + ", message: \"" + error.message + "\" }";
}

std::shared_ptr<Binding> binding() {
  std::lock_guard l(mu());
  if (!installed()) installed() = framework_binding();
  return installed();
}

void set_binding(std::shared_ptr<Binding> b) {
  std::lock_guard l(mu());
  installed() = std::move(b);
}

}  // namespace tovali::audio_mac::sck
