/*
 * Finds the input device for the voice-processing microphone through Core Audio's property calls.
 * system_device_ids lists the devices, input_devices_with_names keeps those with input streams and
 * a readable name, and choose_input_device picks one: a label match, then the system default, then
 * the first candidate. Each step passes over the product's own devices, whose names contain
 * "tovali" in any case.
 */
#include "src/vpio_mic/device_choice.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cstring>

#include "base/utf8.h"
#include "src/vpio_mic/text_rules.h"

namespace tovali::vpio_mic {
namespace {

AudioObjectPropertyAddress global_address(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

std::string enumeration_error(OSStatus status) { return "device enumeration failed: " + std::to_string(status); }

}  // namespace

OSStatus get_object_property(AudioObjectID object, AudioObjectPropertySelector selector, UInt32& size, void* data) {
  const auto address = global_address(selector);
  return AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, data);
}

std::optional<std::string> device_name(AudioObjectID device) {
  CFStringRef name = nullptr;
  UInt32 size = sizeof name;
  // The name comes back as a CFString reference that the caller must release.
  if (get_object_property(device, kAudioObjectPropertyName, size, &name) != 0 || name == nullptr) return std::nullopt;
  char buf[256] = {};
  // Fails when the UTF-8 text and its NUL do not fit the 256 bytes, which yields none.
  const Boolean converted = CFStringGetCString(name, buf, sizeof buf, kCFStringEncodingUTF8);
  CFRelease(name);
  if (!converted) return std::nullopt;
  return utf8_lossy(std::string_view(buf, ::strnlen(buf, sizeof buf)));
}

bool is_own_virtual_device(std::string_view name) {
  return unicode_lowercase(name).find("tovali") != std::string::npos;
}

Result<std::vector<AudioObjectID>> system_device_ids() {
  const auto address = global_address(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  if (OSStatus st = AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size); st != 0)
    return err(enumeration_error(st));
  // The size is in bytes; for example 40 bytes gives 10 ids of 4 bytes.
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID), 0);
  if (OSStatus st = get_object_property(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, size, ids.data());
      st != 0)
    return err(enumeration_error(st));
  return ids;
}

std::vector<DeviceCandidate> input_devices_with_names(const std::vector<AudioObjectID>& ids) {
  std::vector<DeviceCandidate> out;
  const AudioObjectPropertyAddress streams{kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput,
                                           kAudioObjectPropertyElementMain};
  for (AudioObjectID id : ids) {
    UInt32 size = 0;
    // No input-scope stream list, or an empty one, means an output-only device.
    if (AudioObjectGetPropertyDataSize(id, &streams, 0, nullptr, &size) != 0 || size == 0) continue;
    if (auto name = device_name(id)) out.push_back({id, std::move(*name)});
  }
  return out;
}

std::optional<AudioObjectID> match_label(const std::vector<DeviceCandidate>& candidates,
                                         const std::optional<std::string>& label) {
  if (!label) return std::nullopt;
  const std::string wanted = fold_label(*label);
  if (wanted.empty()) return std::nullopt;
  for (const auto& c : candidates) {
    // Both sides are folded the same way, so " Built-in Mic " matches "built-in mic".
    if (!is_own_virtual_device(c.name) && fold_label(c.name) == wanted) return c.id;
  }
  return std::nullopt;
}

Result<AudioObjectID> choose_input_device(const std::vector<DeviceCandidate>& candidates,
                                          const std::optional<std::string>& label) {
  if (auto by_label = match_label(candidates, label)) return *by_label;

  AudioObjectID default_input = 0;
  UInt32 size = sizeof default_input;
  if (get_object_property(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, size, &default_input) ==
          0 &&
      default_input != 0) {
    const auto name = device_name(default_input);
    // A default whose name cannot be read is still taken; only a readable own name sends the
    // search on.
    if (!(name && is_own_virtual_device(*name))) return default_input;
  }

  // Reached when the label missed and the default is absent or one of the own devices.
  for (const auto& c : candidates) {
    if (!is_own_virtual_device(c.name)) return c.id;
  }
  return err("no usable input device");
}

}  // namespace tovali::vpio_mic
