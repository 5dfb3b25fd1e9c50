// libFuzzer target: the Info.plist reader of the audio-server stand-in, fed arbitrary documents.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "simulated_mac/audio_server/info_plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = tovali::audio_server::parse_plist(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r.ok()) (void)r->find_string("CFBundleExecutable");
  return 0;
}
