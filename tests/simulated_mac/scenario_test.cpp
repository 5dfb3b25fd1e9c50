/*
 * Covers how scenario documents become a simulated machine. A JSON file is read from disk and its
 * fields are converted: a version string is split into numbers, a four-character transport becomes
 * a code, "self" becomes the program's own pid, and an input signal is built. The result is then
 * loaded into the simulation. Malformed documents must fail with an exact message naming the field
 * path. File loading refuses anything that is not a regular file, or is over 16 MiB, and does not
 * block on a FIFO. Finally the default scenario's shape is checked.
 */
#include <CoreAudio/AudioHardware.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <fstream>

#include "sim_fixture.h"

namespace {

using namespace tovali;
using Scenarios = tovali::testing::SimTest;

TEST_F(Scenarios, ParsesAFile) {
  // The transport "usb " is four characters including the trailing space, which is what the USB
  // transport code is compared against. "self" in pid and responsible resolves to kOwnPid, and a
  // null bundle_id parses to an empty value.
  const char* text = R"({
    "os_version": "14.3.1",
    "devices": [{"name": "Desk Mic", "uid": "desk", "input_channels": 1, "nominal_rate": 44100,
                 "transport": "usb ", "default_input": true, "input": {"kind": "ramp", "start": 0, "step": 0.5}}],
    "processes": [{"pid": "self", "bundle_id": "com.corvantide.tovali"},
                  {"pid": 501, "responsible": "self", "bundle_id": null, "running_input": true, "input_devices": ["desk"]}],
    "displays": [{"id": 7}],
    "applications": [{"pid": 501, "name": "helper"}],
    "screen_capture_buffers": 1
  })";
  // The pid in the name keeps test processes running at the same time from sharing a file.
  std::string path = "/tmp/tovali_sim_scenario_" + std::to_string(getpid()) + ".json";
  {
    // The inner block closes the stream, flushing the text, before the loader opens the file.
    std::ofstream out(path);
    out << text;
  }
  auto sc = sim::load_scenario_file(path);
  // The file is removed before any assertion can return early, so a failure does not leave it
  // behind.
  std::remove(path.c_str());
  ASSERT_TRUE(sc.ok()) << sc.error();
  EXPECT_EQ(sc->os_major, 14);
  EXPECT_EQ(sc->os_patch, 1);
  ASSERT_EQ(sc->devices.size(), 1u);
  EXPECT_EQ(sc->devices[0].transport, uint32_t(kAudioDeviceTransportTypeUSB));
  // The ramp starts at 0 and steps by 0.5, so 1.5 is three steps, matching the 3 passed first.
  EXPECT_EQ(sc->devices[0].input.sample(3, 0, 44100), 1.5f);
  ASSERT_EQ(sc->processes.size(), 2u);
  EXPECT_EQ(sc->processes[0].pid, sim::kOwnPid);
  EXPECT_EQ(sc->processes[1].responsible, sim::kOwnPid);
  EXPECT_FALSE(sc->processes[1].bundle_id);
  // Loading the parsed scenario makes the named process and device resolvable: the own pid gets a
  // process object and the UID "desk" gets a nonzero device id.
  sim::load(*sc);
  EXPECT_EQ(sim::process_object(sim::kOwnPid) != 0, true);
  EXPECT_NE(sim::device_id("desk"), 0u);
}

// Each case has exactly one defect, and the error must match in full, including the dotted and
// indexed path to the field. "usb" fails where "usb " passed because it has only three characters.
TEST_F(Scenarios, RejectsBadInputWithTheField) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"not json", "scenario: not valid JSON"},
      {"[]", "scenario: expected an object"},
      {R"({"os_version": "15.x"})", "scenario.os_version: expected a string such as \"15.1.0\""},
      {R"({"devices": [{"name": "x"}]})", "scenario.devices[0].uid: expected a non-empty string"},
      {R"({"devices": [{"uid": "x", "nominal_rate": 0}]})",
       "scenario.devices[0].nominal_rate: expected a rate above 0 and up to 768000"},
      {R"({"devices": [{"uid": "x", "input_channels": -1}]})",
       "scenario.devices[0].input_channels: expected a whole number in range"},
      {R"({"devices": [{"uid": "x", "transport": "usb"}]})", "scenario.devices[0].transport: expected four characters"},
      {R"({"processes": [{"pid": "me"}]})", "scenario.processes[0].pid: expected a number"},
      {R"({"processes": [{"pid": 1, "input_devices": [3]}]})",
       "scenario.processes[0].input_devices: expected an array of device UIDs"},
      {R"({"system_output": {"kind": "noise"}})",
       "scenario.system_output.kind: expected silence, constant, ramp or sine"},
      {R"({"screen_capture_buffers": 4})", "scenario.screen_capture_buffers: expected 1, 2 or 3"},
      {R"({"realtime": 1})", "scenario.realtime: expected true or false"},
  };
  for (const auto& c : cases) {
    auto r = sim::parse_scenario(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // A missing file is an error rather than an empty scenario.
  EXPECT_FALSE(sim::load_scenario_file("/nonexistent/scenario.json").ok());
}

// Opening a FIFO for reading blocks until a writer appears, so this test finishes only if the file
// type is checked before any read. A directory must be refused the same way.
TEST_F(Scenarios, OnlyARegularFileIsReadAndNothingBlocks) {
  const std::string fifo = "/tmp/tovali_sim_fifo_" + std::to_string(getpid());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = "/tmp/tovali_sim_big_" + std::to_string(getpid()) + ".json";
  { std::ofstream out(big); }
  // Truncating an empty file to 16 MiB plus one byte makes a file one byte over the limit without
  // writing its contents.
  ASSERT_EQ(truncate(big.c_str(), (16 << 20) + 1), 0);
  struct Case {
    std::string path, error;
  } cases[] = {
      {fifo, "cannot read " + fifo + ": not a regular file"},
      {"/tmp", "cannot read /tmp: not a regular file"},
      {big, "cannot read " + big + ": larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    auto r = sim::load_scenario_file(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
  std::remove(fifo.c_str());
  std::remove(big.c_str());
}

// The default machine runs OS major 15, has exactly one device marked as default input and has one
// display.
TEST_F(Scenarios, DefaultScenarioMatchesTheDocumentedMac) {
  auto sc = sim::default_scenario();
  EXPECT_EQ(sc.os_major, 15);
  int defaults = 0;
  for (auto& d : sc.devices) defaults += d.default_input;
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(sc.displays.size(), 1u);
}

}  // namespace
