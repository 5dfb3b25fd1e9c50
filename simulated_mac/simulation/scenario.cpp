/*
 * Builds the scenarios the simulated system runs from: a fixed default one in code, or one parsed
 * from JSON text. The parser walks the JSON through Reader, whose typed helpers leave a field at
 * its struct default when its key is missing and keep only the first error as a dotted path such
 * as "scenario.devices[2].uid". Range checks run once their fields are read, and any error makes
 * the whole parse fail. load_scenario_file reads only a regular file of at most 16 MiB, then hands
 * its text to parse_scenario.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <CoreAudio/AudioHardwareBase.h>

#include "base/io_error.h"
#include "base/json.h"
#include "tovali_sim/sim.h"

namespace tovali::sim {

// Four devices, five processes, one display and five applications, returned as a fresh value on
// each call. Only the first microphone is the default input and only the speakers are the default
// output.
Scenario default_scenario() {
  Scenario sc;
  sc.os_major = 15;
  sc.os_minor = 1;
  sc.os_patch = 0;

  Device mic;
  mic.name = "MacBook Pro Microphone";
  mic.uid = "BuiltInMicrophoneDevice";
  mic.model_uid = "Digital Mic";
  mic.input_channels = 1;
  mic.nominal_rate = 48000;
  // A 440 Hz sine at amplitude 0.1, so capture from the default input is never silent.
  mic.input = Signal::sine(440, 0.1);
  mic.default_input = true;

  Device speakers;
  speakers.name = "MacBook Pro Speakers";
  speakers.uid = "BuiltInSpeakerDevice";
  speakers.model_uid = "Speaker";
  speakers.output_channels = 2;
  speakers.default_output = true;

  Device usb;
  usb.name = "USB Microphone";
  usb.uid = "AppleUSBAudioEngine:Generic:USB Microphone:2110000:1";
  usb.manufacturer = "Generic";
  usb.model_uid = "USB Microphone:0d8c:0014";
  usb.transport = kAudioDeviceTransportTypeUSB;
  usb.input_channels = 1;
  // Runs at 44100 while the other devices keep the 48000 default.
  usb.nominal_rate = 44100;
  usb.input = Signal::sine(220, 0.1);

  Device vmic;
  vmic.name = "Tovali Virtual Mic";
  vmic.uid = "TovaliVirtualMic_UID";
  vmic.manufacturer = "Corvantide Inc.";
  vmic.model_uid = "com.corvantide.tovali.audio.model";
  vmic.transport = kAudioDeviceTransportTypeVirtual;
  // Its input is left at Signal's default, so it captures silence.
  vmic.input_channels = 1;

  sc.devices = {mic, speakers, usb, vmic};

  Process self;
  self.pid = kOwnPid;
  self.bundle_id = "com.corvantide.tovali";
  self.running_output = true;
  Process web_content;
  web_content.pid = 70001;
  // build() turns kOwnPid into getpid() and records it as this process's responsible pid.
  web_content.responsible = kOwnPid;
  web_content.bundle_id = "com.apple.WebKit.WebContent";
  web_content.running_output = true;
  Process zoom;
  zoom.pid = 70010;
  zoom.bundle_id = "us.zoom.xos";
  zoom.running_input = true;
  // Refers to the device by uid, so it must match a uid in sc.devices.
  zoom.input_devices = {vmic.uid};
  Process chrome;
  chrome.pid = 70020;
  chrome.bundle_id = "com.google.Chrome.helper";
  chrome.running_input = true;
  chrome.input_devices = {mic.uid};
  Process music;
  music.pid = 70030;
  music.bundle_id = "com.apple.Music";
  music.running_output = true;
  // The only process with an audible output; the own process and the one above play silence.
  music.output = Signal::sine(330, 0.2);
  // The order here is the order of process object ids that build() hands out.
  sc.processes = {self, web_content, zoom, chrome, music};

  sc.displays = {Display{1, 1728, 1117}};
  sc.applications = {
      Application{kOwnPid, std::string("com.corvantide.tovali"), "Tovali"},
      Application{70010, std::string("us.zoom.xos"), "zoom.us"},
      Application{70020, std::string("com.google.Chrome"), "Google Chrome"},
      Application{70030, std::string("com.apple.Music"), "Music"},
      Application{70040, std::nullopt, "helper-tool"},
  };
  return sc;
}

namespace {

// Small typed readers: every wrong type is an error naming the field.
struct Reader {
  // The first failure only; empty while everything read so far was valid.
  std::string error;

  // Returns false so that checks can be written as "ok || fail(...)".
  bool fail(const std::string& where, const char* what) {
    if (error.empty()) error = where + ": " + what;
    return false;
  }
  bool object(const json& j, const std::string& where) { return j.is_object() || fail(where, "expected an object"); }
  // Floating types take any JSON number. Integer types need an integer JSON value that fits T. For
  // example, a uint32_t field given -1, 2.5 or 4294967296 fails with "expected a whole number in
  // range".
  template <class T>
  void number(const json& j, const char* key, T& out, const std::string& where) {
    if (!j.contains(key)) return;
    const auto& v = j[key];
    if (!v.is_number()) {
      fail(where + "." + key, "expected a number");
      return;
    }
    if constexpr (std::is_floating_point_v<T>) {
      out = v.get<double>();
    } else {
      // Catches negatives for unsigned targets before the range test.
      if (!v.is_number_integer() || (v.get<double>() < 0 && std::is_unsigned_v<T>)) {
        fail(where + "." + key, "expected a whole number in range");
        return;
      }
      // Widens both signed and unsigned JSON integers to long double so that T's limits compare
      // without wraparound. A pid_t given 3000000000 is rejected here.
      auto wide = v.is_number_unsigned() ? static_cast<long double>(v.get<uint64_t>()) : v.get<int64_t>();
      if (wide < static_cast<long double>(std::numeric_limits<T>::min()) ||
          wide > static_cast<long double>(std::numeric_limits<T>::max())) {
        fail(where + "." + key, "expected a whole number in range");
        return;
      }
      out = static_cast<T>(wide);
    }
  }
  void boolean(const json& j, const char* key, bool& out, const std::string& where) {
    if (!j.contains(key)) return;
    if (!j[key].is_boolean()) {
      fail(where + "." + key, "expected true or false");
      return;
    }
    out = j[key].get<bool>();
  }
  void text(const json& j, const char* key, std::string& out, const std::string& where) {
    if (!j.contains(key)) return;
    if (!j[key].is_string()) {
      fail(where + "." + key, "expected a string");
      return;
    }
    out = j[key].get<std::string>();
  }
  void optional_text(const json& j, const char* key, std::optional<std::string>& out, const std::string& where) {
    if (!j.contains(key)) return;
    if (j[key].is_null()) {
      out.reset();
      return;
    }
    std::string s;
    text(j, key, s, where);
    out = s;
  }
  // Accepts "self" for kOwnPid or a non-negative number. Negatives are refused because -1 stands
  // for the own process.
  void pid(const json& j, const char* key, pid_t& out, const std::string& where) {
    if (!j.contains(key)) return;
    if (j[key].is_string() && j[key].get<std::string>() == "self") {
      out = kOwnPid;
      return;
    }
    number(j, key, out, where);
    // Skipped when number() already failed, so the first error stays the one reported.
    if (error.empty() && out < 0) fail(where + "." + key, "expected a process id or \"self\"");
  }
  // A four-character string is packed with TOVALI_FOURCC; anything else must be a plain number.
  void four_cc(const json& j, const char* key, uint32_t& out, const std::string& where) {
    if (!j.contains(key)) return;
    if (j[key].is_string()) {
      auto s = j[key].get<std::string>();
      if (s.size() != 4) {
        fail(where + "." + key, "expected four characters");
        return;
      }
      out = TOVALI_FOURCC(s[0], s[1], s[2], s[3]);
      return;
    }
    number(j, key, out, where);
  }
  // Each kind starts from its factory defaults and then takes the fields present. {"kind":"sine"}
  // alone gives 440 Hz at 0.1, and a missing "kind" means silence.
  void signal(const json& j, const char* key, Signal& out, const std::string& where) {
    if (!j.contains(key)) return;
    const auto& s = j[key];
    std::string w = where + "." + key;
    if (!object(s, w)) return;
    std::string kind = "silence";
    text(s, "kind", kind, w);
    if (kind == "silence") {
      out = Signal::silence();
    } else if (kind == "constant") {
      out = Signal::constant(0);
      number(s, "value", out.value, w);
      number(s, "channel_step", out.channel_step, w);
    } else if (kind == "ramp") {
      out = Signal::ramp(0, 0);
      number(s, "start", out.value, w);
      number(s, "step", out.step, w);
      number(s, "period", out.period, w);
      number(s, "channel_step", out.channel_step, w);
    } else if (kind == "sine") {
      out = Signal::sine(440, 0.1);
      number(s, "frequency", out.frequency, w);
      number(s, "amplitude", out.amplitude, w);
    } else {
      fail(w + ".kind", "expected silence, constant, ramp or sine");
    }
  }
  // Each entry must be an object. The walk stops at the first entry that sets an error, with its
  // index in the path.
  template <class F>
  void list(const json& j, const char* key, const std::string& where, F each) {
    if (!j.contains(key)) return;
    if (!j[key].is_array()) {
      fail(where + "." + key, "expected an array");
      return;
    }
    size_t i = 0;
    for (const auto& item : j[key]) {
      std::string w = where + "." + key + "[" + std::to_string(i++) + "]";
      if (!object(item, w)) return;
      each(item, w);
      if (!error.empty()) return;
    }
  }
};

}  // namespace

// Starts from a default-constructed Scenario, not default_scenario(), so a file without "devices"
// has no devices at all.
Result<Scenario> parse_scenario(const std::string& json_text) {
  // Parses without exceptions; bad JSON comes back as a discarded value.
  json j = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return err("scenario: not valid JSON");
  Reader r;
  Scenario sc;
  if (!r.object(j, "scenario")) return err(r.error);
  const std::string top = "scenario";
  if (j.contains("os_version")) {
    if (!j["os_version"].is_string()) return err("scenario.os_version: expected a string such as \"15.1.0\"");
    std::string v = j["os_version"].get<std::string>();
    long parts[3] = {0, 0, 0};
    int n = 0;
    std::stringstream ss(v);
    std::string part;
    while (std::getline(ss, part, '.')) {
      if (n >= 3 || part.empty() || part.size() > 6 || part.find_first_not_of("0123456789") != std::string::npos)
        return err("scenario.os_version: expected a string such as \"15.1.0\"");
      parts[n++] = std::stol(part);
    }
    if (n == 0) return err("scenario.os_version: expected a string such as \"15.1.0\"");
    sc.os_major = parts[0];
    sc.os_minor = parts[1];
    sc.os_patch = parts[2];
  }
  r.boolean(j, "realtime", sc.realtime, top);
  r.boolean(j, "screen_capture_permitted", sc.screen_capture_permitted, top);
  r.boolean(j, "tap_non_interleaved", sc.tap_non_interleaved, top);
  r.number(j, "screen_capture_buffers", sc.screen_capture_buffers, top);
  r.number(j, "screen_capture_frames", sc.screen_capture_frames, top);
  r.signal(j, "system_output", sc.system_output, top);
  // Each device is appended even after an error; the whole result is dropped at the end in that
  // case.
  r.list(j, "devices", top, [&](const json& d, const std::string& w) {
    Device dev;
    r.text(d, "name", dev.name, w);
    r.text(d, "uid", dev.uid, w);
    r.text(d, "manufacturer", dev.manufacturer, w);
    r.text(d, "model_uid", dev.model_uid, w);
    r.four_cc(d, "transport", dev.transport, w);
    r.number(d, "input_channels", dev.input_channels, w);
    r.number(d, "output_channels", dev.output_channels, w);
    r.number(d, "nominal_rate", dev.nominal_rate, w);
    r.number(d, "buffer_frames", dev.buffer_frames, w);
    r.signal(d, "input", dev.input, w);
    r.boolean(d, "default_input", dev.default_input, w);
    r.boolean(d, "default_output", dev.default_output, w);
    // Each check runs only if nothing failed yet, so an earlier type error is not overwritten.
    if (r.error.empty() && dev.uid.empty()) r.fail(w + ".uid", "expected a non-empty string");
    // The negated form also rejects NaN.
    if (r.error.empty() && !(dev.nominal_rate > 0 && dev.nominal_rate <= 768000))
      r.fail(w + ".nominal_rate", "expected a rate above 0 and up to 768000");
    if (r.error.empty() && (dev.buffer_frames == 0 || dev.buffer_frames > 16384))
      r.fail(w + ".buffer_frames", "expected 1 to 16384");
    if (r.error.empty() && (dev.input_channels > 64 || dev.output_channels > 64))
      r.fail(w, "expected at most 64 channels");
    sc.devices.push_back(dev);
  });
  r.list(j, "processes", top, [&](const json& p, const std::string& w) {
    Process proc;
    r.pid(p, "pid", proc.pid, w);
    r.pid(p, "responsible", proc.responsible, w);
    r.optional_text(p, "bundle_id", proc.bundle_id, w);
    r.boolean(p, "running_input", proc.running_input, w);
    r.boolean(p, "running_output", proc.running_output, w);
    r.signal(p, "output", proc.output, w);
    // Reads UIDs up to the first non-string entry, which fails the parse.
    if (p.contains("input_devices")) {
      if (!p["input_devices"].is_array()) {
        r.fail(w + ".input_devices", "expected an array of device UIDs");
      } else {
        for (const auto& uid : p["input_devices"]) {
          if (!uid.is_string()) {
            r.fail(w + ".input_devices", "expected an array of device UIDs");
            break;
          }
          proc.input_devices.push_back(uid.get<std::string>());
        }
      }
    }
    sc.processes.push_back(proc);
  });
  r.list(j, "displays", top, [&](const json& d, const std::string& w) {
    Display disp;
    r.number(d, "id", disp.id, w);
    r.number(d, "width", disp.width, w);
    r.number(d, "height", disp.height, w);
    sc.displays.push_back(disp);
  });
  r.list(j, "applications", top, [&](const json& a, const std::string& w) {
    Application app;
    r.pid(a, "pid", app.pid, w);
    r.optional_text(a, "bundle_id", app.bundle_id, w);
    r.text(a, "name", app.name, w);
    sc.applications.push_back(app);
  });
  // Checked after every list so that a list error, if any, is the one reported.
  if (r.error.empty() && (sc.screen_capture_buffers < 1 || sc.screen_capture_buffers > 3))
    r.fail("scenario.screen_capture_buffers", "expected 1, 2 or 3");
  if (r.error.empty() && (sc.screen_capture_frames < 1 || sc.screen_capture_frames > 16384))
    r.fail("scenario.screen_capture_frames", "expected 1 to 16384");
  if (!r.error.empty()) return err(r.error);
  return sc;
}

Result<Scenario> load_scenario_file(const std::string& path) {
  // Without blocking, and only a regular file of sane size: a FIFO or a device would hold up the
  // program's start for ever.
  constexpr off_t kMaxScenarioBytes = 16 << 20;
  // O_NONBLOCK keeps the open itself from waiting on a FIFO with no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return err("cannot read " + path + ": " + io_error_text(errno));
  std::string text;
  std::string problem;
  struct stat st {};
  // fstat on the open descriptor, so the type and size checks apply to the very file that is read.
  if (::fstat(fd, &st) != 0) {
    problem = io_error_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (st.st_size > kMaxScenarioBytes) {
    problem = "larger than 16 MiB";
  } else {
    // Reads in 64 KiB chunks.
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A read interrupted by a signal is retried.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) problem = io_error_text(errno);
      // Zero is end of file; a negative count has just recorded its reason.
      if (n <= 0) break;
      text.append(buf, size_t(n));
      // Checked again while reading, since the file can grow after fstat.
      if (text.size() > size_t(kMaxScenarioBytes)) {
        problem = "larger than 16 MiB";
        break;
      }
    }
  }
  ::close(fd);
  if (!problem.empty()) return err("cannot read " + path + ": " + problem);
  return parse_scenario(text);
}

}  // namespace tovali::sim
