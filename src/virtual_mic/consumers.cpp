/*
 * Lists which other processes are recording, and from which input devices, using Core Audio
 * process objects. read_core_audio_list, read_core_audio_string and read_core_audio_u32 wrap
 * property reads into Result values whose errors name the selector in hex. app_display_name turns
 * a bundle id into a display name. find_active_microphone_consumers joins these into one entry per
 * distinct pair of app and device.
 */
#include "src/virtual_mic/consumers.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <utility>

namespace tovali::virtual_mic {
namespace {

std::string hex(AudioObjectPropertySelector selector) {
  char buf[16];
  // Prints the selector in hex, so 255 becomes "0xff".
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(selector));
  return buf;
}

std::string status_text(OSStatus status) { return "OSStatus " + std::to_string(static_cast<int32_t>(status)); }

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  return AudioObjectPropertyAddress{selector, scope, kAudioObjectPropertyElementMain};
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

Result<std::vector<AudioObjectID>> read_core_audio_list(AudioObjectID object, AudioObjectPropertySelector selector,
                                                        AudioObjectPropertyScope scope) {
  auto addr = address(selector, scope);
  UInt32 size = 0;
  OSStatus st = AudioObjectGetPropertyDataSize(object, &addr, 0, nullptr, &size);
  if (st != 0) return err("CoreAudio list " + hex(selector) + " size failed: " + status_text(st));
  // A size smaller than one ID, zero included, gives an empty list rather than an error.
  if (size < sizeof(AudioObjectID)) return std::vector<AudioObjectID>();
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  UInt32 io_size = static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
  st = AudioObjectGetPropertyData(object, &addr, 0, nullptr, &io_size, ids.data());
  if (st != 0) return err("CoreAudio list " + hex(selector) + " read failed: " + status_text(st));
  // The read may return fewer bytes than were sized, so the list is trimmed to what was actually
  // written.
  ids.resize(std::min<size_t>(ids.size(), io_size / sizeof(AudioObjectID)));
  return ids;
}

Result<std::string> read_core_audio_string(AudioObjectID object, AudioObjectPropertySelector selector) {
  auto addr = address(selector, kAudioObjectPropertyScopeGlobal);
  CFStringRef value = nullptr;
  UInt32 size = sizeof value;
  OSStatus st = AudioObjectGetPropertyData(object, &addr, 0, nullptr, &size, &value);
  // A success that yields no string is also treated as an error; its text then carries status 0.
  if (st != 0 || value == nullptr) {
    if (value) CFRelease(value);
    return err("CoreAudio string " + hex(selector) + " failed: " + status_text(st));
  }
  // A value longer than 1023 UTF-8 bytes fails to convert and is reported as not valid UTF-8.
  char buf[1024] = {};
  bool converted = CFStringGetCString(value, buf, sizeof buf, kCFStringEncodingUTF8);
  CFRelease(value);
  if (!converted) return err("CoreAudio string " + hex(selector) + " is not valid UTF-8");
  return std::string(buf);
}

Result<uint32_t> read_core_audio_u32(AudioObjectID object, AudioObjectPropertySelector selector) {
  auto addr = address(selector, kAudioObjectPropertyScopeGlobal);
  uint32_t value = 0;
  UInt32 size = sizeof value;
  OSStatus st = AudioObjectGetPropertyData(object, &addr, 0, nullptr, &size, &value);
  if (st != 0) return err("CoreAudio property " + hex(selector) + " failed: " + status_text(st));
  return value;
}

std::string app_display_name(std::string_view app_id) {
  // Matching uses the lower-cased id, while the fallback below keeps the original case.
  const std::string id = ascii_lower(app_id);
  struct Rule {
    const char* prefix;  // or nullptr
    const char* part1;   // "contains" tests, or nullptr
    const char* part2;
    const char* name;
  };
  static constexpr Rule kRules[] = {
      {"com.google.chrome", nullptr, nullptr, "Google Chrome"},
      {"com.microsoft.edgemac", nullptr, nullptr, "Microsoft Edge"},
      {"org.mozilla.firefox", nullptr, nullptr, "Mozilla Firefox"},
      {"com.brave.browser", nullptr, nullptr, "Brave"},
      {"company.thebrowser.browser", nullptr, nullptr, "Arc"},
      {"com.operasoftware.opera", nullptr, nullptr, "Opera"},
      {"com.apple.safari", nullptr, nullptr, "Safari"},
      {"com.microsoft.teams", "msteams", nullptr, "Microsoft Teams"},
      {"us.zoom.xos", nullptr, nullptr, "Zoom"},
      {nullptr, "webex", "ciscocollabhost", "Webex"},
      {"com.tinyspeck.slackmacgap", nullptr, nullptr, "Slack"},
      {nullptr, "discord", nullptr, "Discord"},
  };
  // Rules are tried in table order and the first match wins; an entry matches on its prefix or on
  // either of its substrings.
  for (const auto& r : kRules) {
    if ((r.prefix && starts_with(id, r.prefix)) || (r.part1 && contains(id, r.part1)) ||
        (r.part2 && contains(id, r.part2)))
      return r.name;
  }
  // When no rule matches, the name is the text after the last ".": "org.example.player" gives
  // "player", while "pid:4321", having no dot, stays whole.
  auto dot = app_id.rfind('.');
  return std::string(dot == std::string_view::npos ? app_id : app_id.substr(dot + 1));
}

// Keys are written in this fixed order, which is why ordered_json is used.
void to_json(ordered_json& j, const ActiveMicrophoneConsumer& c) {
  j = ordered_json{{"appId", c.app_id},
                   {"appName", c.app_name},
                   {"deviceId", c.device_id},
                   {"deviceName", c.device_name},
                   {"isTovaliVirtualMic", c.is_tovali_virtual_mic}};
}

Result<std::vector<ActiveMicrophoneConsumer>> find_active_microphone_consumers() {
  std::vector<ActiveMicrophoneConsumer> found;
  // On systems older than 14.2 the answer is an empty list, not an error.
  if (!NSProcessInfo::processInfo()->isOperatingSystemAtLeastVersion({14, 2, 0})) return found;

  auto processes = read_core_audio_list(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList,
                                        kAudioObjectPropertyScopeGlobal);
  if (!processes) return std::move(processes).take_error();

  const auto own_pid = static_cast<uint32_t>(::getpid());
  std::set<std::pair<std::string, std::string>> seen;
  // A process whose running-input, PID or device read fails is skipped rather than failing the
  // whole call.
  for (AudioObjectID process : *processes) {
    auto running = read_core_audio_u32(process, kAudioProcessPropertyIsRunningInput);
    if (!running || *running == 0) continue;
    auto pid = read_core_audio_u32(process, kAudioProcessPropertyPID);
    // This process itself is left out by its PID.
    if (!pid || *pid == own_pid) continue;
    auto bundle = read_core_audio_string(process, kAudioProcessPropertyBundleID);
    // Without a bundle id the key becomes "pid:<pid>", for example "pid:4321".
    std::string app_id = bundle ? *bundle : "pid:" + std::to_string(static_cast<int32_t>(*pid));
    auto devices = read_core_audio_list(process, kAudioProcessPropertyDevices, kAudioObjectPropertyScopeInput);
    if (!devices) continue;
    for (AudioObjectID device : *devices) {
      auto name = read_core_audio_string(device, kAudioObjectPropertyName);
      auto uid = read_core_audio_string(device, kAudioDevicePropertyDeviceUID);
      ActiveMicrophoneConsumer c;
      // A device whose name or UID cannot be read falls back to its numeric object ID, as in
      // "Audio device 73" and "73".
      c.device_name = name ? *name : "Audio device " + std::to_string(device);
      c.device_id = uid ? *uid : std::to_string(device);
      // The set keeps one entry per app id and device id, so a second process with the same bundle
      // id on the same device adds nothing.
      if (!seen.emplace(app_id, c.device_id).second) continue;
      // The device is flagged when either its name or its UID contains the marker, in any letter
      // case.
      c.is_tovali_virtual_mic =
          contains(ascii_lower(c.device_name), "tovali") || contains(ascii_lower(c.device_id), "tovali");
      c.app_id = app_id;
      c.app_name = app_display_name(app_id);
      found.push_back(std::move(c));
    }
  }
  return found;
}

// Forwards to find_active_microphone_consumers unchanged.
Result<std::vector<ActiveMicrophoneConsumer>> active_microphone_consumers() {
  return find_active_microphone_consumers();
}

}  // namespace tovali::virtual_mic
