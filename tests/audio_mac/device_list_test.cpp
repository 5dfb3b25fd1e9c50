// The input device list: left-out names, defaults by name, unreadable names and configurations.
#include <gtest/gtest.h>

#include "src/audio_mac/device_list.h"
#include "tests/support/fake_audio_input.h"

namespace tovali::audio_mac {
namespace {

using testing::FakeAudioInput;
using testing::FakeDevice;

// Names are kept in list order, so each comparison also checks that order is preserved.
std::vector<std::string> names_of(const std::vector<MacAudioDeviceInfo>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.name);
  return out;
}

// Names beginning with "VPAUAggregateAudioDevice" are dropped, and so is the exact name "Tovali
// Tap Aggregate". A name that only contains the first string, differs in case, is shorter, or adds
// a suffix to the second stays. Every listed entry has its name as id and reports "capture".
TEST(DeviceList, LeavesOutOnlyTheOwnAggregateDevices) {
  const std::pair<std::string, bool> cases[] = {
      {"VPAUAggregateAudioDevice", false},   {"VPAUAggregateAudioDevice-0x6000", false},
      {"My VPAUAggregateAudioDevice", true}, {"VPAUAggregateAudioDevic", true},
      {"Tovali Tap Aggregate", false},       {"Tovali Tap Aggregate 2", true},
      {"tovali tap aggregate", true},        {"Tovali Virtual Mic", true},
      {"MacBook Pro Microphone", true},
  };
  FakeAudioInput fake;
  for (const auto& [name, listed] : cases) fake.devices.push_back(FakeDevice::mic(name));
  auto list = list_input_devices(fake);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> expected;
  for (const auto& [name, listed] : cases)
    if (listed) expected.push_back(name);
  EXPECT_EQ(names_of(*list), expected);
  for (const auto& d : *list) {
    EXPECT_EQ(d.id, d.name);
    EXPECT_EQ(d.device_type, "capture");
  }
}

// The default is picked by index but marked by name, so every entry sharing that name is flagged.
// Because id equals name, the two "USB" entries cannot be told apart by id.
TEST(DeviceList, DefaultIsMatchedByNameSoDuplicatesAreBothDefault) {
  FakeAudioInput fake;
  fake.devices = {FakeDevice::mic("USB"), FakeDevice::mic("Built-in"), FakeDevice::mic("USB")};
  fake.default_index = 0;
  auto list = list_input_devices(fake);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_TRUE((*list)[0].is_default);
  EXPECT_FALSE((*list)[1].is_default);
  EXPECT_TRUE((*list)[2].is_default);
  EXPECT_EQ((*list)[0].id, (*list)[2].id);
}

// A device whose name cannot be read is still listed, with an empty name. Devices without input,
// with unreadable formats, or with no configurations are dropped. When the default's name is
// unreadable, no entry is default, not even the nameless one.
TEST(DeviceList, UnreadableNamesAndConfigurations) {
  FakeAudioInput fake;
  FakeDevice nameless;
  nameless.name = std::nullopt;
  FakeDevice output_only = FakeDevice::mic("Speakers");
  output_only.has_input = false;
  FakeDevice broken = FakeDevice::mic("Broken");
  broken.supported_error = "cannot read formats";
  FakeDevice empty = FakeDevice::mic("Empty");
  empty.no_supported_configs = true;
  fake.devices = {nameless, output_only, broken, empty, FakeDevice::mic("Mic")};
  fake.default_index = 0;  // its name cannot be read: no entry is the default
  auto list = list_input_devices(fake);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(names_of(*list), (std::vector<std::string>{"", "Mic"}));
  for (const auto& d : *list) EXPECT_FALSE(d.is_default);
}

// Filtering may remove every entry, the default's included; the result is still ok and serialises
// as an empty array.
TEST(DeviceList, OnlyLeftOutDevicesOrNoneGiveAnEmptyArray) {
  FakeAudioInput fake;
  fake.devices = {FakeDevice::mic("VPAUAggregateAudioDevice-1"), FakeDevice::mic("Tovali Tap Aggregate")};
  fake.default_index = 1;
  auto list = list_input_devices(fake);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(ordered_json(*list).dump(), "[]");
}

// The backend's message is kept whole after a fixed prefix.
TEST(DeviceList, EnumerationFailureIsPrefixed) {
  FakeAudioInput fake;
  fake.enumerate_error = "host API unavailable";
  auto list = list_input_devices(fake);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "Failed to enumerate input devices: host API unavailable");
}

// ordered_json keeps declaration order rather than sorting keys.
TEST(DeviceList, EntriesSerialiseInFieldOrder) {
  MacAudioDeviceInfo d{"Mic", "Mic", "capture", true};
  EXPECT_EQ(ordered_json(d).dump(), R"({"id":"Mic","name":"Mic","device_type":"capture","is_default":true})");
}

}  // namespace
}  // namespace tovali::audio_mac
