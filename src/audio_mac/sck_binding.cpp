#include "src/audio_mac/sck_binding.h"

namespace tovali::audio_mac::sck {

std::string describe(const StreamError& error) {
  return "SCStreamError { code: " + std::to_string(error.code) + ", message: \"" + error.message + "\" }";
}

}  // namespace tovali::audio_mac::sck
