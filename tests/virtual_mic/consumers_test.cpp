// The active microphone consumers on simulated systems, the Core Audio readers and the display names.
#include "src/virtual_mic/consumers.h"

#include <gtest/gtest.h>

#include <CoreFoundation/CoreFoundation.h>

#include <string>
#include <vector>

#include "tovali_sim/fault.h"
#include "tovali_sim/sim.h"

namespace tovali::virtual_mic {
namespace {

// Builds a simulated device with one input channel; its name and UID are what the expected entries
// carry as deviceName and deviceId.
sim::Device input(std::string name, std::string uid) {
  sim::Device d;
  d.name = std::move(name);
  d.uid = std::move(uid);
  d.input_channels = 1;
  return d;
}

// Builds a simulated process. With running=false it is passed over even while devices are listed
// for it, and a nullopt bundle makes the bundle identifier unreadable rather than empty.
sim::Process recorder(pid_t pid, std::optional<std::string> bundle, std::vector<std::string> devices,
                      bool running = true) {
  sim::Process p;
  p.pid = pid;
  p.bundle_id = std::move(bundle);
  p.running_input = running;
  p.input_devices = std::move(devices);
  return p;
}

// Three inputs: the built-in microphone, the virtual microphone and a USB microphone.
sim::Scenario system_with(std::vector<sim::Process> processes, long major = 15, long minor = 1) {
  sim::Scenario sc;
  sc.os_major = major;
  sc.os_minor = minor;
  sc.devices = {input("MacBook Pro Microphone", "BuiltInMicrophoneDevice"),
                input("Tovali Virtual Mic", "TovaliVirtualMic_UID"), input("USB Microphone", "USB-1")};
  sc.processes = std::move(processes);
  return sc;
}

// Loads the scenario into the simulator and runs the real search. The whole answer comes back as
// one string, so a test compares it in a single step: JSON text on success, or the error text
// behind "error: ".
std::string walk(const sim::Scenario& sc) {
  sim::load(sc);
  auto r = find_active_microphone_consumers();
  if (!r) return "error: " + r.error();
  return ordered_json(*r).dump();
}

// Builds one consumer object with its keys in the order that JsonKeysInOrder checks, so that
// expected arrays can be joined from these strings with commas.
std::string entry(const std::string& app_id, const std::string& app_name, const std::string& device_id,
                  const std::string& device_name, bool tovali) {
  return ordered_json{{"appId", app_id},
                      {"appName", app_name},
                      {"deviceId", device_id},
                      {"deviceName", device_name},
                      {"isTovaliVirtualMic", tovali}}
      .dump();
}

// Each test owns a fault::Scope member. The destructor clears simulator property overrides, so the
// ones Readers sets do not reach later tests.
class Consumers : public ::testing::Test {
 protected:
  tovali::fault::Scope faults;
  ~Consumers() override { sim::clear_overrides(); }
};

// The serialised key order is part of the expected text, so every string comparison in this file
// depends on it.
TEST_F(Consumers, JsonKeysInOrder) {
  ActiveMicrophoneConsumer c{"us.zoom.xos", "Zoom", "TovaliVirtualMic_UID", "Tovali Virtual Mic", true};
  EXPECT_EQ(ordered_json(c).dump(),
            "{\"appId\":\"us.zoom.xos\",\"appName\":\"Zoom\",\"deviceId\":\"TovaliVirtualMic_UID\","
            "\"deviceName\":\"Tovali Virtual Mic\",\"isTovaliVirtualMic\":true}");
}

// Three processes go in. The own pid is left out although it is running on the built-in
// microphone. The Music process is left out because its running flag is false. Only Zoom remains,
// marked as the virtual microphone through its device.
TEST_F(Consumers, OwnProcessAndIdleProcessesAreSkipped) {
  EXPECT_EQ(walk(system_with({recorder(sim::kOwnPid, "com.corvantide.tovali", {"BuiltInMicrophoneDevice"}),
                              recorder(70001, "com.apple.Music", {"USB-1"}, /*running=*/false),
                              recorder(70002, "us.zoom.xos", {"TovaliVirtualMic_UID"})})),
            "[" + entry("us.zoom.xos", "Zoom", "TovaliVirtualMic_UID", "Tovali Virtual Mic", true) + "]");
}

// An empty process list is an empty array, not an error.
TEST_F(Consumers, NothingRecording) { EXPECT_EQ(walk(system_with({})), "[]"); }

// The marking does not depend on case and looks at the name or the UID. In the first case only the
// name has the word, and in the second only the UID has it. The appName "Rec" is the last
// component of the bundle identifier.
TEST_F(Consumers, VirtualMicrophoneMarking) {
  struct Case {
    const char* what;
    std::string name, uid;
    bool expect;
  } cases[] = {
      {"name in capitals", "TOVALI MIC", "plain-uid", true},
      {"UID in mixed case, name without the word", "Loopback", "com.ToVaLi.cable", true},
      {"neither", "MacBook Pro Microphone", "BuiltInMicrophoneDevice", false},
  };
  for (auto& c : cases) {
    auto sc = system_with({recorder(70010, "com.example.Rec", {c.uid})});
    // Replaces the three default inputs, so the case's device is the only one.
    sc.devices = {input(c.name, c.uid)};
    EXPECT_EQ(walk(sc), "[" + entry("com.example.Rec", "Rec", c.uid, c.name, c.expect) + "]") << c.what;
  }
}

// Two processes of one application on one device give one entry; one application on two devices two.
TEST_F(Consumers, OneEntryPerApplicationAndDevice) {
  // Chrome pids 70010 and 70011 share the built-in microphone and give a single entry. Pid 70011
  // also records from USB-1, which gives Chrome a second entry. Zoom on the same built-in
  // microphone is a separate application and gets its own entry. The entries are expected in this
  // order.
  EXPECT_EQ(
      walk(system_with({recorder(70010, "com.google.Chrome", {"BuiltInMicrophoneDevice"}),
                        recorder(70011, "com.google.Chrome", {"BuiltInMicrophoneDevice", "USB-1"}),
                        recorder(70012, "us.zoom.xos", {"BuiltInMicrophoneDevice"})})),
      "[" + entry("com.google.Chrome", "Google Chrome", "BuiltInMicrophoneDevice", "MacBook Pro Microphone", false) +
          "," + entry("com.google.Chrome", "Google Chrome", "USB-1", "USB Microphone", false) + "," +
          entry("us.zoom.xos", "Zoom", "BuiltInMicrophoneDevice", "MacBook Pro Microphone", false) + "]");
}

// Without a readable bundle identifier, both appId and appName become "pid:" followed by the pid.
// app_display_name leaves text without a dot unchanged.
TEST_F(Consumers, ProcessWithoutBundleIdentifier) {
  EXPECT_EQ(walk(system_with({recorder(70100, std::nullopt, {"USB-1"})})),
            "[" + entry("pid:70100", "pid:70100", "USB-1", "USB Microphone", false) + "]");
  // An empty identifier that reads without error stays empty.
  EXPECT_EQ(walk(system_with({recorder(70101, std::string(), {"USB-1"})})),
            "[" + entry("", "", "USB-1", "USB Microphone", false) + "]");
}

// A name of 1023 bytes is reported whole. The second name is 1022 'b' plus the two-byte é, 1024
// bytes in all. Like the 1024-byte name in Readers, it fails to read, and the entry falls back to
// "Audio device " followed by the device's object ID.
TEST_F(Consumers, LongDeviceNameFallsBack) {
  auto sc = system_with({recorder(70010, "us.zoom.xos", {"long-1", "long-2"})});
  sc.devices = {input(std::string(1023, 'a'), "long-1"), input(std::string(1022, 'b') + "\xC3\xA9", "long-2")};
  sim::load(sc);
  // The object ID is looked up from the loaded scenario, because the fallback name embeds it.
  const auto id2 = sim::device_id("long-2");
  auto r = find_active_microphone_consumers();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].device_name, std::string(1023, 'a'));
  EXPECT_EQ((*r)[1].device_name, "Audio device " + std::to_string(id2));
}

// The version gate compares major and minor numbers. 13.6 and 14.1 give an empty list, not an
// error, while 14.2 gives a non-empty one.
TEST_F(Consumers, BeforeMacOS142NothingIsListed) {
  auto procs = {recorder(70010, "us.zoom.xos", {"TovaliVirtualMic_UID"})};
  EXPECT_EQ(walk(system_with(procs, 14, 1)), "[]");
  EXPECT_EQ(walk(system_with(procs, 13, 6)), "[]");
  EXPECT_NE(walk(system_with(procs, 14, 2)), "[]");
}

// A failed size query and a failed read of the process list each fail the whole search. The
// selector is printed in hex and the OSStatus in decimal, so the injected 0x77686f3f appears as
// 2003332927.
TEST_F(Consumers, ProcessListErrorsAreTheAnswer) {
  auto sc = system_with({recorder(70010, "us.zoom.xos", {"USB-1"})});
  fault::inject(fault::key("AudioObjectGetPropertyDataSize", kAudioHardwarePropertyProcessObjectList), -50);
  EXPECT_EQ(walk(sc), "error: CoreAudio list 0x70727323 size failed: OSStatus -50");
  // Clearing first leaves the read fault as the only one, so the size query succeeds this time.
  fault::clear();
  fault::inject(fault::key("AudioObjectGetPropertyData", kAudioHardwarePropertyProcessObjectList), 0x77686f3f);
  EXPECT_EQ(walk(sc), "error: CoreAudio list 0x70727323 read failed: OSStatus 2003332927");
}

// Reads about one process or device: skipped, no devices, or the fallback value.
TEST_F(Consumers, FailedReadsAboutOneProcessOrDevice) {
  // Each case fails one read about Zoom's process or the virtual microphone device. The Slack
  // entry must come through unchanged every time.
  auto sc = system_with({recorder(70010, "us.zoom.xos", {"TovaliVirtualMic_UID"}),
                         recorder(70020, "com.tinyspeck.slackmacgap", {"USB-1"})});
  sim::load(sc);
  const auto zoom = sim::process_object(70010), vmic = sim::device_id("TovaliVirtualMic_UID");
  const std::string slack = entry("com.tinyspeck.slackmacgap", "Slack", "USB-1", "USB Microphone", false);
  // Failing the running flag, the pid or the device list drops Zoom entirely. A failed bundle
  // identifier gives the pid fallback, and a failed name gives "Audio device <id>". A failed UID
  // gives the object ID as text. The marking stays true because the read that still works contains
  // the word.
  struct Case {
    const char* what;
    AudioObjectPropertySelector selector;
    AudioObjectID object;
    std::string expect;
  } cases[] = {
      {"running flag", kAudioProcessPropertyIsRunningInput, zoom, "[" + slack + "]"},
      {"process id", kAudioProcessPropertyPID, zoom, "[" + slack + "]"},
      {"device list", kAudioProcessPropertyDevices, zoom, "[" + slack + "]"},
      {"bundle identifier", kAudioProcessPropertyBundleID, zoom,
       "[" + entry("pid:70010", "pid:70010", "TovaliVirtualMic_UID", "Tovali Virtual Mic", true) + "," + slack + "]"},
      {"device name", kAudioObjectPropertyName, vmic,
       "[" + entry("us.zoom.xos", "Zoom", "TovaliVirtualMic_UID", "Audio device " + std::to_string(vmic), true) + "," +
           slack + "]"},
      {"device UID", kAudioDevicePropertyDeviceUID, vmic,
       "[" + entry("us.zoom.xos", "Zoom", std::to_string(vmic), "Tovali Virtual Mic", true) + "," + slack + "]"},
  };
  for (auto& c : cases) {
    // Cleared before each injection, so exactly one read fails per case.
    fault::clear();
    fault::inject(fault::key("AudioObjectGetPropertyData", c.selector, c.object), -50);
    EXPECT_EQ(walk(sc), c.expect) << c.what;
  }
}

// This scenario covers the paths that allocate strings: a process with two devices, a process
// without a bundle identifier, and a 2000-byte device name that falls back. After the search,
// TovaliCFLiveObjectCount must be back where it started.
TEST_F(Consumers, NoLeakedStrings) {
  auto sc = system_with({recorder(70010, "us.zoom.xos", {"TovaliVirtualMic_UID", "USB-1"}),
                         recorder(70020, std::nullopt, {"BuiltInMicrophoneDevice"})});
  sc.devices.push_back(input(std::string(2000, 'x'), "huge"));
  sc.processes.push_back(recorder(70030, "com.hnc.Discord", {"huge"}));
  sim::load(sc);
  const long before = TovaliCFLiveObjectCount();
  auto r = find_active_microphone_consumers();
  ASSERT_TRUE(r) << r.error();
  // Four entries: Zoom on two devices, pid 70020, and Discord on the oversized device.
  EXPECT_EQ(r->size(), 4u);
  EXPECT_EQ(TovaliCFLiveObjectCount(), before);
}

// Calls the three readers directly on the loaded simulator, away from the search.
TEST_F(Consumers, Readers) {
  auto sc = system_with({recorder(70010, "us.zoom.xos", {"USB-1"})});
  sc.devices.push_back(input(std::string(1024, 'n'), "huge"));
  sim::load(sc);
  const auto zoom = sim::process_object(70010), usb = sim::device_id("USB-1"), huge = sim::device_id("huge");

  auto pid = read_core_audio_u32(zoom, kAudioProcessPropertyPID);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(*pid, 70010u);
  auto name = read_core_audio_string(usb, kAudioObjectPropertyName);
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, "USB Microphone");
  auto devices = read_core_audio_list(zoom, kAudioProcessPropertyDevices, kAudioObjectPropertyScopeInput);
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_EQ(*devices, std::vector<AudioObjectID>{usb});

  // A name of 1024 bytes is refused with the "not valid UTF-8" error instead of being returned cut
  // short.
  auto too_long = read_core_audio_string(huge, kAudioObjectPropertyName);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "CoreAudio string 0x6c6e616d is not valid UTF-8");

  // A property that reads without error but yields a null string is still an error, reported with
  // OSStatus 0.
  sim::override_property(usb, kAudioDevicePropertyDeviceUID, sim::Value::null_string());
  auto null = read_core_audio_string(usb, kAudioDevicePropertyDeviceUID);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error(), "CoreAudio string 0x75696420 failed: OSStatus 0");

  // A failed read names the selector in hex and passes the OSStatus through.
  fault::inject(fault::key("AudioObjectGetPropertyData", kAudioProcessPropertyPID), -50);
  auto failed = read_core_audio_u32(zoom, kAudioProcessPropertyPID);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "CoreAudio property 0x70706964 failed: OSStatus -50");

  // A size under one entry reads nothing.
  sim::override_property(zoom, kAudioProcessPropertyDevices, sim::Value::raw({1, 2, 3}));
  // Three raw bytes are fewer than one four-byte AudioObjectID, so the list reads as empty rather
  // than failing.
  auto short_list = read_core_audio_list(zoom, kAudioProcessPropertyDevices, kAudioObjectPropertyScopeInput);
  ASSERT_TRUE(short_list) << short_list.error();
  EXPECT_TRUE(short_list->empty());
}

// Known applications match regardless of case, as the Safari case in capitals shows, and their
// helper identifiers map to the same name. Without a rule, the last dot-separated component is
// kept as written. The final case shows that an identifier in the table only matches where the
// table places it, not anywhere in the text.
TEST(AppDisplayName, Rules) {
  struct Case {
    const char* id;
    const char* name;
  } cases[] = {
      {"com.google.Chrome", "Google Chrome"},
      {"com.google.Chrome.helper", "Google Chrome"},
      {"com.microsoft.edgemac", "Microsoft Edge"},
      {"org.mozilla.firefox", "Mozilla Firefox"},
      {"com.brave.Browser", "Brave"},
      {"company.thebrowser.Browser", "Arc"},
      {"com.operasoftware.Opera", "Opera"},
      {"com.apple.Safari", "Safari"},
      {"COM.APPLE.SAFARI.WebContent", "Safari"},
      {"com.microsoft.teams2", "Microsoft Teams"},
      {"com.example.MSTeams.helper", "Microsoft Teams"},
      {"us.zoom.xos", "Zoom"},
      {"com.cisco.webexmeetingsapp", "Webex"},
      {"Cisco-Systems.CiscoCollabHost", "Webex"},
      {"com.tinyspeck.slackmacgap", "Slack"},
      {"com.hnc.Discord", "Discord"},
      // No rule: the last component with its case kept, the whole text without a dot, empty after a final dot.
      {"com.example.MyRecorder", "MyRecorder"},
      {"Recorder", "Recorder"},
      {"com.example.", ""},
      {"pid:4242", "pid:4242"},
      {"", ""},
      // Prefixes only where the table says so.
      {"org.example.com.google.chrome", "chrome"},
  };
  // Each failure is reported with the identifier that produced it.
  for (auto& c : cases) EXPECT_EQ(app_display_name(c.id), c.name) << c.id;
}

}  // namespace
}  // namespace tovali::virtual_mic
