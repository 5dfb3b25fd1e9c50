// The audio-server stand-in: the Info.plist reader, loading a bundle, listing and recording its device.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/io_error.h"
#include "plugin_fixture.h"
#include "private_shm.h"
#include "simulated_mac/audio_server/info_plist.h"
#include "simulated_mac/audio_server/plugin_host.h"

namespace tovali::audio_server {
namespace {

namespace fs = std::filesystem;

// Reads the Info.plist of the built bundle, not a written copy. The factory UUID listed under the
// AudioServerPlugIn type is used as the key into CFPlugInFactories, and that key must lead to the
// exported factory function's name.
TEST(InfoPlist, ReadsTheBuiltBundlesDescription) {
  std::ifstream in(std::string(TOVALI_DRIVER_BUNDLE) + "/Contents/Info.plist");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto p = parse_plist(text);
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_NE(p->find_string("CFBundleExecutable"), nullptr);
  EXPECT_EQ(*p->find_string("CFBundleExecutable"), "TovaliAudio");
  const PlistValue* types = p->find("CFPlugInTypes");
  ASSERT_NE(types, nullptr);
  const PlistValue* factories = types->find("443ABAB8-E7B3-491A-B985-BEB9187030DB");
  ASSERT_NE(factories, nullptr);
  ASSERT_EQ(factories->array.size(), 1u);
  const PlistValue* all = p->find("CFPlugInFactories");
  ASSERT_NE(all, nullptr);
  ASSERT_NE(all->find_string(factories->array[0].text), nullptr);
  EXPECT_EQ(*all->find_string(factories->array[0].text), "TovaliAudio_Create");
}

// Entities are decoded in keys as well as in values. An integer keeps its text and is not
// converted. An empty `<string/>` is the empty string. find_string returns null for a value of
// another kind as well as for a missing key.
TEST(InfoPlist, ValuesEntitiesAndEmptyElements) {
  auto p = parse_plist(R"(<?xml version="1.0"?><!-- c --><plist version="1.0"><dict>
      <key>a &amp; b</key><string>&lt;x&gt; &quot;q&quot; &apos;</string>
      <key>n</key><integer>42</integer><key>t</key><true/><key>f</key><false/>
      <key>e</key><string/><key>arr</key><array><real>1.5</real><dict/></array></dict></plist>)");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(*p->find_string("a & b"), "<x> \"q\" '");
  EXPECT_EQ(p->find("n")->kind, PlistValue::Kind::Integer);
  EXPECT_EQ(p->find("n")->text, "42");
  EXPECT_TRUE(p->find("t")->boolean);
  EXPECT_FALSE(p->find("f")->boolean);
  EXPECT_EQ(*p->find_string("e"), "");
  EXPECT_EQ(p->find("arr")->array.size(), 2u);
  EXPECT_EQ(p->find_string("n"), nullptr) << "not a string";
  EXPECT_EQ(p->find("missing"), nullptr);
}

TEST(InfoPlist, MalformedDocumentsAreErrors) {
  // Each document breaks one rule: empty input, no plist root, a key with no value, a value with
  // no key, a mismatched close, an unknown entity, an unsupported date element, a duplicate key,
  // text after the root, a key outside a dict, an unclosed element, an element inside a string,
  // and a truncated tag.
  for (const char* bad :
       {"", "<dict></dict>", "<plist><dict><key>a</key></dict></plist>",
        "<plist><dict><string>a</string></dict></plist>", "<plist><string>a</plist>",
        "<plist><string>&bogus;</string></plist>", "<plist><date>x</date></plist>",
        "<plist><dict><key>a</key><true/><key>a</key><true/></dict></plist>", "<plist><true/></plist>trailing",
        "<plist><key>k</key></plist>", "<plist><array>", "<plist><string>a<b/></string></plist>", "<plist><"}) {
    auto p = parse_plist(bad);
    EXPECT_FALSE(p.ok()) << bad;
  }
  // 200 nested arrays must be refused with a "too deep" error rather than parsed by unbounded
  // recursion.
  std::string deep = "<plist>";
  for (int i = 0; i < 200; ++i) deep += "<array>";
  for (int i = 0; i < 200; ++i) deep += "</array>";
  deep += "</plist>";
  auto p = parse_plist(deep);
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().find("too deep"), std::string::npos);
}

// A copy of the built bundle whose Info.plist a test rewrites.
class BundleCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps concurrent runs apart, and the ".driver" suffix gives a
    // bundle-shaped directory. Only the executable is copied; each test writes its own Info.plist
    // with plist().
    dir_ = fs::path(::testing::TempDir()) / ("TovaliAudio_" + std::to_string(::getpid()) + ".driver");
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "Contents/MacOS");
    fs::copy_file(std::string(TOVALI_DRIVER_BUNDLE) + "/Contents/MacOS/TovaliAudio",
                  dir_ / "Contents/MacOS/TovaliAudio");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The factory UUID is written in upper case as the CFPlugInFactories key and in lower case in
  // the types array. A successful load therefore shows that factory UUIDs are matched without
  // regard to case.
  void plist(const std::string& exe, const std::string& type, const std::string& function) {
    std::ofstream(dir_ / "Contents/Info.plist")
        << "<plist><dict><key>CFBundleExecutable</key><string>" << exe
        << "</string><key>CFPlugInFactories</key><dict><key>1111AAAA-0000-0000-0000-000000000000</key><string>"
        << function << "</string></dict><key>CFPlugInTypes</key><dict><key>" << type
        << "</key><array><string>1111aaaa-0000-0000-0000-000000000000</string></array></dict></dict></plist>";
  }
  fs::path dir_;
};

TEST_F(BundleCopy, LoadsThroughTheNamedFactoryAndFindsTheTypeInAnyCase) {
  // The type key is given in lower case, while the built bundle uses upper case, so the type
  // lookup is case-insensitive too.
  plist("TovaliAudio", "443abab8-e7b3-491a-b985-beb9187030db", "TovaliAudio_Create");
  auto p = load_plugin(dir_.string(), host_interface());
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->factory_name, "TovaliAudio_Create");
}

TEST_F(BundleCopy, RefusesBundlesItCannotUse) {
  struct Case {
    const char* exe;
    const char* type;
    const char* function;
    const char* error;
  };
  // Each case breaks one link in the chain: an unknown type, a factory name the executable does
  // not export, an executable that is not there, and a name with a path part. The last one is
  // refused even though it would resolve to the real file.
  for (Case c :
       {Case{"TovaliAudio", "00000000-0000-0000-0000-000000000000", "TovaliAudio_Create",
             "no factory for the AudioServerPlugIn type"},
        Case{"TovaliAudio", "443ABAB8-E7B3-491A-B985-BEB9187030DB", "NoSuchFunction",
             "the executable has no function NoSuchFunction"},
        Case{"Missing", "443ABAB8-E7B3-491A-B985-BEB9187030DB", "TovaliAudio_Create", "cannot load the executable"},
        Case{"../MacOS/TovaliAudio", "443ABAB8-E7B3-491A-B985-BEB9187030DB", "TovaliAudio_Create",
             "no usable CFBundleExecutable"}}) {
    plist(c.exe, c.type, c.function);
    auto p = load_plugin(dir_.string(), host_interface());
    ASSERT_FALSE(p.ok()) << c.error;
    EXPECT_NE(p.error().find(c.error), std::string::npos) << p.error();
  }
  // With no Info.plist, the error is the whole-file reader's "cannot read" message, passed
  // through.
  fs::remove(dir_ / "Contents/Info.plist");
  auto p = load_plugin(dir_.string(), host_interface());
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().find("cannot read"), std::string::npos) << p.error();
  // Opens, but fails on the read.
  fs::create_directory(dir_ / "Contents/Info.plist");
  auto unreadable = load_plugin(dir_.string(), host_interface());
  ASSERT_FALSE(unreadable.ok());
  // The message is exactly read_whole_file's format, with EISDIR as the system's error.
  EXPECT_EQ(unreadable.error(),
            "cannot read " + (dir_ / "Contents/Info.plist").string() + ": " + io_error_text(EISDIR));
}

TEST(AudioServer, ListsTheDeviceAndRecordsItsInput) {
  // Skips the test unless /dev/shm is private, because the ring object below has a fixed name.
  TOVALI_REQUIRE_PRIVATE_SHM();
  auto p = load_plugin(TOVALI_DRIVER_BUNDLE, host_interface());
  ASSERT_TRUE(p.ok()) << p.error();
  auto devices = list_devices(*p);
  ASSERT_TRUE(devices.ok()) << devices.error();
  ASSERT_EQ(devices->size(), 1u);
  const DeviceInfo& d = (*devices)[0];
  // The device is object 3 and its only stream is object 4. Direction 1 marks the stream as input,
  // and the stream is mono.
  EXPECT_EQ(d.id, 3u);
  EXPECT_EQ(d.name, "Tovali Virtual Mic");
  EXPECT_EQ(d.uid, "TovaliVirtualMic_UID");
  EXPECT_EQ(d.sample_rate, 48000.0);
  ASSERT_EQ(d.input_streams.size(), 1u);
  EXPECT_TRUE(d.output_streams.empty());
  EXPECT_EQ(d.input_streams[0].id, 4u);
  EXPECT_EQ(d.input_streams[0].direction, 1u);
  EXPECT_EQ(d.input_streams[0].format.mChannelsPerFrame, 1u);

  // The ring exists with 1000 published samples before record starts, so the plug-in attaches on
  // its first cycle.
  testing::RawRing ring;
  ring.produce(0, 1000);
  RecordOptions o;
  o.device = 3;
  o.stream = 4;
  o.buffer_frames = 256;
  o.seconds = 0.01;  // 480 frames: two cycles, cut to the duration
  o.real_time = false;
  bool started = false;
  o.started = [&] { started = true; };
  auto rec = record(*p, o);
  ASSERT_TRUE(rec.ok()) << rec.error();
  EXPECT_TRUE(started);
  ASSERT_EQ(rec->size(), 480u);
  EXPECT_EQ((*rec)[0], testing::RawRing::value_of(0));
  EXPECT_EQ((*rec)[479], testing::RawRing::value_of(479));
  // The ring's read index advances by whole cycles, 2 × 256 = 512, although only 480 frames are
  // kept.
  EXPECT_EQ(ring.header()->read_index, 512u);

  // Object 4 is the stream, not a device, so StartIO refuses it and record reports the failure.
  o.device = 4;
  auto refused = record(*p, o);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("StartIO failed"), std::string::npos);
}

TEST(AudioServer, WritesAFloatWav) {
  const std::string path = ::testing::TempDir() + "vmic_wav_" + std::to_string(::getpid()) + ".wav";
  ASSERT_TRUE(write_wav(path, {0.5f, -0.25f}, 48000).ok());
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A 44-byte header plus two 4-byte float samples gives 52 bytes.
  ASSERT_EQ(bytes.size(), 44u + 8u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  // Byte 20 is the low byte of the format tag in the standard RIFF/WAVE header.
  EXPECT_EQ(bytes[20], 3) << "IEEE float";
  float second;
  // The second sample starts at 44 + 4 = 48.
  std::memcpy(&second, bytes.data() + 48, 4);
  EXPECT_EQ(second, -0.25f);
  ::unlink(path.c_str());
  // The open fails, and write_wav reports it as an error.
  EXPECT_FALSE(write_wav("/nonexistent-dir/x.wav", {}, 48000).ok());
}

}  // namespace
}  // namespace tovali::audio_server
