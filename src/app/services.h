// What the application's modules use of the world, gathered where the application is assembled:
// the real libraries, threads and paths unless a test passes others.
#pragma once

#include "src/audio_mac/audio_capture.h"

namespace tovali {

struct AppServices {
  audio_mac::CaptureServices capture;
};

}  // namespace tovali
