// Choosing the input device: label, default input, first usable, never the product's own devices.
#include <gtest/gtest.h>

#include "src/vpio_mic/device_choice.h"
#include "tests/vpio_mic/vpio_fixture.h"

namespace tovali::vpio_mic {
namespace {

using testing::input_device;

// Each test starts from the default simulated scenario with no injected faults, and fails if the
// live CF object count at the end differs from the count taken after the last scenario load.
class DeviceChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    fault::clear();
    load(sim::default_scenario());
  }
  void TearDown() override {
    fault::clear();
    EXPECT_EQ(TovaliCFLiveObjectCount(), cf_at_start_) << "CF objects leaked";
  }
  // Realtime is forced off so simulated I/O never runs by itself, and the CF baseline is retaken
  // after sim::load so objects the load creates are not counted as leaks.
  void load(sim::Scenario sc) {
    sc.realtime = false;
    sim::load(sc);
    cf_at_start_ = TovaliCFLiveObjectCount();
  }
  // Enumerates the system devices, keeps the input devices with readable names and picks one for
  // the label; an enumeration error is returned unchanged and no choice is made.
  Result<AudioObjectID> choose(std::optional<std::string> label) {
    auto ids = system_device_ids();
    if (!ids.ok()) return std::move(ids).take_error();
    return choose_input_device(input_devices_with_names(*ids), label);
  }
  static AudioObjectID id(const char* uid) { return sim::device_id(uid); }
  long cf_at_start_ = 0;
};

// A label matches only when the whole trimmed, lowercased label equals the whole trimmed,
// lowercased name: "  usb MICROPHONE \t" picks the USB device, while "USB" and "USB Microphone 2"
// fall back to the built-in default input, as do labels naming the product's own device and empty,
// blank or absent labels.
TEST_F(DeviceChoice, LabelsMatchTrimmedAndCaseInsensitiveOnTheWholeName) {
  const AudioObjectID builtin = id("BuiltInMicrophoneDevice");
  const AudioObjectID usb = id("AppleUSBAudioEngine:Generic:USB Microphone:2110000:1");
  struct Case {
    std::optional<std::string> label;
    AudioObjectID want;
  };
  for (const Case& c :
       {Case{"  usb MICROPHONE \t", usb}, Case{"USB Microphone", usb}, Case{"USB", builtin},
        Case{"USB Microphone 2", builtin}, Case{"Tovali Virtual Mic", builtin}, Case{"  TOVALI virtual MIC ", builtin},
        Case{"", builtin}, Case{" \t ", builtin}, Case{std::nullopt, builtin}}) {
    SCOPED_TRACE(c.label.value_or("<none>"));
    auto r = choose(c.label);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.want);
  }
}

// The name has a leading space and a trailing non-ASCII blank, so the plain label matches only if
// names are trimmed the same way as labels.
TEST_F(DeviceChoice, ADeviceNameWithBlanksMatchesItsTrimmedLabel) {
  sim::Scenario sc = sim::default_scenario();
  sc.devices.push_back(input_device(" Studio Mic\xC2\xA0", "studio"));
  load(sc);
  auto r = choose("studio mic");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, id("studio"));
}

// The default input and the upper-case aggregate carry the product word and the speakers have no
// input, so the first usable device in list order, the headset, wins over the later desk mic.
TEST_F(DeviceChoice, ADefaultInputWithTheProductWordIsPassedOver) {
  sim::Scenario sc;
  auto vmic = input_device("Tovali Virtual Mic", "vmic");
  vmic.default_input = true;
  auto speakers = input_device("Speakers", "spk");
  speakers.input_channels = 0;
  speakers.output_channels = 2;
  sc.devices = {vmic, input_device("TOVALI Tap Aggregate", "agg"), speakers, input_device("Headset", "headset"),
                input_device("Desk Mic", "desk")};
  load(sc);
  auto r = choose(std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, id("headset"));
}

// The choice must accept the default input's id even though it is missing from the named
// candidates.
TEST_F(DeviceChoice, ADefaultInputWhoseNameCannotBeReadIsUsed) {
  const AudioObjectID builtin = id("BuiltInMicrophoneDevice");
  sim::override_property(builtin, kAudioObjectPropertyName, sim::Value::null_string());
  // Without a readable name it is no candidate, yet it is the default input.
  auto ids = system_device_ids();
  ASSERT_TRUE(ids.ok());
  for (const auto& c : input_devices_with_names(*ids)) EXPECT_NE(c.id, builtin);
  auto r = choose(std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, builtin);
}

// With the own devices filtered out nothing is left, so even a label naming one of them yields the
// fixed error text.
TEST_F(DeviceChoice, OnlyOwnDevicesGiveNoUsableInputDevice) {
  sim::Scenario sc;
  auto vmic = input_device("Tovali Virtual Mic", "vmic");
  vmic.default_input = true;
  sc.devices = {vmic, input_device("Tovali Tap Aggregate", "agg")};
  load(sc);
  auto r = choose("Tovali Virtual Mic");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no usable input device");
}

// Status -50 on the default-input read makes the choice fall back to list order. The fault stays
// injected across the later load, whose scenario marks no default input, and the first listed
// device wins there too.
TEST_F(DeviceChoice, AnUnreadableDefaultInputFallsToTheFirstUsableCandidate) {
  fault::inject(fault::key("AudioObjectGetPropertyData", kAudioHardwarePropertyDefaultInputDevice), -50);
  auto r = choose(std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, id("BuiltInMicrophoneDevice"));  // first in the list with input streams
  sim::Scenario sc;
  sc.devices = {input_device("Other", "other"), input_device("Second", "second")};  // no default input at all
  load(sc);
  r = choose(std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, id("other"));
}

// Candidates keep enumeration order; the output-only device is dropped, a 255-byte name is kept
// and a 256-byte one makes device_name answer nullopt. Non-ASCII bytes pass unchanged, and ids 0
// and 999999 give an empty list, not an error.
TEST_F(DeviceChoice, CandidatesKeepListOrderAndNeedInputStreamsAndANameUnder256Bytes) {
  sim::Scenario sc;
  auto out_only = input_device("Speakers", "spk");
  out_only.input_channels = 0;
  out_only.output_channels = 2;
  sc.devices = {input_device("B", "b"), out_only, input_device(std::string(255, 'n'), "long255"),
                input_device(std::string(256, 'n'), "long256"), input_device("A \xC3\xA9", "a")};
  load(sc);
  auto ids = system_device_ids();
  ASSERT_TRUE(ids.ok());
  std::vector<DeviceCandidate> want{{id("b"), "B"}, {id("long255"), std::string(255, 'n')}, {id("a"), "A \xC3\xA9"}};
  EXPECT_EQ(input_devices_with_names(*ids), want);
  EXPECT_EQ(device_name(id("long256")), std::nullopt);
  EXPECT_EQ(input_devices_with_names({0, 999999}), std::vector<DeviceCandidate>{});
}

// The status appears as a signed decimal for either failing call: first the size query, then,
// after clearing, the data query.
TEST_F(DeviceChoice, EnumerationFailuresNameTheStatus) {
  fault::inject(fault::key("AudioObjectGetPropertyDataSize", kAudioHardwarePropertyDevices), -66);
  auto r = system_device_ids();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "device enumeration failed: -66");
  fault::clear();
  fault::inject(fault::key("AudioObjectGetPropertyData", kAudioHardwarePropertyDevices), 2003332927);
  r = system_device_ids();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "device enumeration failed: 2003332927");
}

// The product word counts anywhere in the name and in any letter case; "Tova li" shows it must be
// contiguous.
TEST(OwnDevices, TheProductWordInAnyCase) {
  EXPECT_TRUE(is_own_virtual_device("Tovali Virtual Mic"));
  EXPECT_TRUE(is_own_virtual_device("my TOVALI tap"));
  EXPECT_FALSE(is_own_virtual_device("Tova li"));
  EXPECT_FALSE(is_own_virtual_device(""));
}

}  // namespace
}  // namespace tovali::vpio_mic
