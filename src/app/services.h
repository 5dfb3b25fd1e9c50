// What the application's modules use of the world, gathered where the application is assembled:
// the real libraries, threads and paths unless a test passes others.
#pragma once

#include "src/audio_mac/audio_capture.h"
#include "src/virtual_mic/driver_install.h"
#include "src/virtual_mic/virtual_mic.h"
#include "src/vpio_mic/vpio_mic.h"

namespace tovali {

struct AppServices {
  audio_mac::CaptureServices capture;
  vpio_mic::VpioServices vpio;
  virtual_mic::InstallServices install;
  virtual_mic::RingServices ring;
};

}  // namespace tovali
