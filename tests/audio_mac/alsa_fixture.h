// An ALSA configuration of the test's own: a "file" capture device whose input is a tone the
// test writes, over a mono null device, made the default. PortAudio sees only these devices.
#pragma once

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tovali::audio_mac::testing {

inline constexpr char kToneDevice[] = "tovali_test_tone";

// Two seconds of a 440 Hz tone at 48 kHz, as the device's input.
inline std::vector<float> test_tone() {
  std::vector<float> tone(96000);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 48000.0));
  return tone;
}

// Writes the tone and the configuration into a fresh directory; removed on destruction.
class AlsaFixture {
 public:
  AlsaFixture() {
    char tmpl[] = "/tmp/tovali-pa-XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
    if (dir_.empty()) return;
    const auto tone = test_tone();
    std::ofstream(dir_ / "tone.f32", std::ios::binary)
        .write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size() * 4));
    std::ofstream(dir_ / "asound.conf") << "pcm.tovali_test_null { type null }\n"
                                           "pcm.tovali_test_mono {\n"
                                           "  type multi\n"
                                           "  slaves.a.pcm \"tovali_test_null\"\n"
                                           "  slaves.a.channels 1\n"
                                           "  bindings.0.slave a\n"
                                           "  bindings.0.channel 0\n"
                                           "}\n"
                                           "pcm."
                                        << kToneDevice
                                        << " {\n"
                                           "  type file\n"
                                           "  slave.pcm \"tovali_test_mono\"\n"
                                           "  file \"/dev/null\"\n"
                                           "  infile \""
                                        << (dir_ / "tone.f32").string()
                                        << "\"\n"
                                           "  format \"raw\"\n"
                                           "}\n"
                                           "pcm.default { type plug; slave.pcm \""
                                        << kToneDevice << "\" }\n";
  }
  ~AlsaFixture() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  AlsaFixture(const AlsaFixture&) = delete;
  AlsaFixture& operator=(const AlsaFixture&) = delete;

  bool ok() const { return !dir_.empty(); }
  std::filesystem::path config_path() const { return dir_ / "asound.conf"; }
  // The environment entries that point ALSA at this configuration and keep JACK from starting.
  std::vector<std::string> env() const {
    return {"ALSA_CONFIG_PATH=" + config_path().string(), "JACK_NO_START_SERVER=1"};
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace tovali::audio_mac::testing
