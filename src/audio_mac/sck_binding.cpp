/*
 * Renders a stop error as its code followed by its message.
 */
#include "src/audio_mac/sck_binding.h"

namespace tovali::audio_mac::sck {

std::string describe(const StreamError& error) {
  return "SCStreamError " + std::to_string(error.code) + ": " + error.message;
}

}  // namespace tovali::audio_mac::sck
