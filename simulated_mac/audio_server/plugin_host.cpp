/*
 * Plays the audio server's part for one driver bundle. load_plugin reads Contents/Info.plist,
 * picks the factory registered for the AudioServerPlugIn type, opens the executable, calls the
 * factory, queries the driver interface and calls Initialize with the host table. The resulting
 * LoadedPlugIn owns the driver reference and the library handle, and every later call goes through
 * its table(). list_devices and record read properties and run I/O through the helpers
 * property_size, property, id_list, string_property and value_property, each of which turns a
 * nonzero OSStatus into error text. write_wav stores the recording as a mono float WAV.
 */
#include "simulated_mac/audio_server/plugin_host.h"

#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <utility>

#include "base/io_error.h"
#include "base/whole_file.h"
#include "simulated_mac/audio_server/info_plist.h"

namespace tovali::audio_server {
namespace {

// Compared with the uppercased keys of CFPlugInTypes, so the bundle may write the UUID in either
// case.
constexpr char kPlugInType[] = "443ABAB8-E7B3-491A-B985-BEB9187030DB";
// The single client ID this host passes to StartIO, to each I/O call and to StopIO.
constexpr uint32_t kClientID = 1;

// Lays out the IUnknown function pointers so that the first pointer stored in a factory's instance
// can be read as its table.
struct IUnknownTable {
  IUNKNOWN_C_GUTS;
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string fourcc_text(OSStatus s) {
  std::string t;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((static_cast<uint32_t>(s) >> shift) & 0xFF);
    t += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  }
  return std::to_string(s) + " '" + t + "'";
}

// Notifications are accepted and dropped; storage reads report no value with a null result, and
// writes, deletes and change requests are refused.
OSStatus host_properties_changed(AudioServerPlugInHostRef, AudioObjectID, UInt32, const AudioObjectPropertyAddress*) {
  return kAudioHardwareNoError;
}
OSStatus host_copy_from_storage(AudioServerPlugInHostRef, CFStringRef, CFTypeRef* out) {
  if (out) *out = nullptr;
  return kAudioHardwareUnknownPropertyError;
}
OSStatus host_write_to_storage(AudioServerPlugInHostRef, CFStringRef, CFTypeRef) {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus host_delete_from_storage(AudioServerPlugInHostRef, CFStringRef) {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus host_request_change(AudioServerPlugInHostRef, AudioObjectID, UInt64, void*) {
  return kAudioHardwareUnsupportedOperationError;
}
constexpr AudioServerPlugInHostInterface kHost{host_properties_changed, host_copy_from_storage, host_write_to_storage,
                                               host_delete_from_storage, host_request_change};

// Property reads through the driver's table.
Result<UInt32> property_size(const LoadedPlugIn& p, AudioObjectID object, AudioObjectPropertySelector selector,
                             AudioObjectPropertyScope scope) {
  // Every read uses the main element and passes no qualifier.
  AudioObjectPropertyAddress a{selector, scope, kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  OSStatus s = p.table()->GetPropertyDataSize(p.driver, object, 0, &a, 0, nullptr, &size);
  if (s != 0) return err("size of " + fourcc_text(static_cast<OSStatus>(selector)) + ": " + fourcc_text(s));
  return size;
}

Result<void> property(const LoadedPlugIn& p, AudioObjectID object, AudioObjectPropertySelector selector,
                      AudioObjectPropertyScope scope, void* data, UInt32 size, UInt32* out_size) {
  AudioObjectPropertyAddress a{selector, scope, kAudioObjectPropertyElementMain};
  OSStatus s = p.table()->GetPropertyData(p.driver, object, 0, &a, 0, nullptr, size, out_size, data);
  if (s != 0) return err("read of " + fourcc_text(static_cast<OSStatus>(selector)) + ": " + fourcc_text(s));
  return ok();
}

Result<std::vector<AudioObjectID>> id_list(const LoadedPlugIn& p, AudioObjectID object,
                                           AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  auto size = property_size(p, object, selector, scope);
  if (!size.ok()) return std::move(size).take_error();
  // One spare element keeps data() non-null when the reported size is zero; the vector is then cut
  // to the size the driver actually returned.
  std::vector<AudioObjectID> ids(*size / sizeof(AudioObjectID) + 1);
  UInt32 out = 0;
  if (auto r = property(p, object, selector, scope, ids.data(), *size, &out); !r.ok()) return std::move(r).take_error();
  ids.resize(out / sizeof(AudioObjectID));
  return ids;
}

Result<std::string> string_property(const LoadedPlugIn& p, AudioObjectID object, AudioObjectPropertySelector selector) {
  CFStringRef s = nullptr;
  UInt32 out = 0;
  if (auto r = property(p, object, selector, kAudioObjectPropertyScopeGlobal, &s, sizeof s, &out); !r.ok())
    return std::move(r).take_error();
  // A short answer and a null string both count as missing.
  if (out != sizeof s || s == nullptr) return err("no string for " + fourcc_text(static_cast<OSStatus>(selector)));
  std::string text;
  // The direct pointer may be unavailable; the fallback converts into a buffer sized for the
  // worst-case UTF-8 length plus the terminator, and if that conversion fails the text stays
  // empty.
  if (const char* direct = CFStringGetCStringPtr(s, kCFStringEncodingUTF8)) {
    text = direct;
  } else {
    std::vector<char> buf(
        static_cast<size_t>(CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8)) + 1);
    if (CFStringGetCString(s, buf.data(), static_cast<CFIndex>(buf.size()), kCFStringEncodingUTF8)) text = buf.data();
  }
  CFRelease(s);  // the caller owns a string answer
  return text;
}

template <class T>
Result<T> value_property(const LoadedPlugIn& p, AudioObjectID object, AudioObjectPropertySelector selector) {
  T v{};
  UInt32 out = 0;
  if (auto r = property(p, object, selector, kAudioObjectPropertyScopeGlobal, &v, sizeof v, &out); !r.ok())
    return std::move(r).take_error();
  // An answer of more or fewer bytes than T is an error rather than a partial value.
  if (out != sizeof v) return err("unexpected size for " + fourcc_text(static_cast<OSStatus>(selector)));
  return v;
}

Result<std::vector<StreamInfo>> streams(const LoadedPlugIn& p, AudioObjectID device, AudioObjectPropertyScope scope) {
  auto ids = id_list(p, device, kAudioDevicePropertyStreams, scope);
  if (!ids.ok()) return std::move(ids).take_error();
  std::vector<StreamInfo> out;
  for (AudioObjectID id : *ids) {
    StreamInfo s;
    s.id = id;
    // Both reads run before either result is checked, and the direction's error is reported first.
    auto dir = value_property<uint32_t>(p, id, kAudioStreamPropertyDirection);
    auto fmt = value_property<AudioStreamBasicDescription>(p, id, kAudioStreamPropertyVirtualFormat);
    if (!dir.ok()) return std::move(dir).take_error();
    if (!fmt.ok()) return std::move(fmt).take_error();
    s.direction = *dir;
    s.format = *fmt;
    out.push_back(s);
  }
  return out;
}

bool stop_requested(const RecordOptions& o) { return o.stop != nullptr && o.stop->load(); }

// A signal that asks for the stop ends the wait at once.
void sleep_until(const timespec& t, const RecordOptions& o) {
  // clock_nanosleep returns its error number rather than setting errno. An interrupted sleep
  // resumes toward the same absolute deadline unless the stop flag is set.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR && !stop_requested(o)) {
  }
}

}  // namespace

// Nulls the source's driver and handle so that its destructor neither releases nor closes them
// again; load_plugin returns its result through this.
LoadedPlugIn::LoadedPlugIn(LoadedPlugIn&& o) noexcept
    : driver(std::exchange(o.driver, nullptr)),
      executable(std::move(o.executable)),
      factory_uuid(std::move(o.factory_uuid)),
      factory_name(std::move(o.factory_name)),
      handle(std::exchange(o.handle, nullptr)) {}

// Releases the driver before closing the library that holds the code of that release. Because p is
// destroyed on every early return, this also cleans up any failure in load_plugin after dlopen.
LoadedPlugIn::~LoadedPlugIn() {
  if (driver != nullptr) table()->Release(driver);
  if (handle != nullptr) ::dlclose(handle);
}

AudioServerPlugInHostRef host_interface() { return &kHost; }

Result<LoadedPlugIn> load_plugin(const std::string& bundle_dir, AudioServerPlugInHostRef host) {
  auto text = read_whole_file(bundle_dir + "/Contents/Info.plist");
  if (!text.ok()) return std::move(text).take_error();
  auto plist = parse_plist(*text);
  if (!plist.ok()) return err("Info.plist: " + plist.error());

  const std::string* exe = plist->find_string("CFBundleExecutable");
  // Rejecting '/', "." and ".." keeps the path inside Contents/MacOS.
  if (exe == nullptr || exe->empty() || exe->find('/') != std::string::npos || *exe == "." || *exe == "..")
    return err("Info.plist: no usable CFBundleExecutable");
  const PlistValue* types = plist->find("CFPlugInTypes");
  const PlistValue* factories = plist->find("CFPlugInFactories");
  if (types == nullptr || factories == nullptr) return err("Info.plist: not a CFPlugIn bundle");

  LoadedPlugIn p;
  // Takes the first factory, in sorted key order, whose UUID matches an ID listed under the
  // plug-in type; the UUIDs compare case-insensitively.
  for (const auto& [type, list] : types->dict) {
    if (upper(type) != kPlugInType || list.kind != PlistValue::Kind::Array) continue;
    for (const PlistValue& id : list.array) {
      if (id.kind != PlistValue::Kind::String) continue;
      for (const auto& [factory_id, name] : factories->dict)
        if (upper(factory_id) == upper(id.text) && name.kind == PlistValue::Kind::String) {
          p.factory_uuid = factory_id;
          p.factory_name = name.text;
          break;
        }
      if (!p.factory_name.empty()) break;
    }
  }
  if (p.factory_name.empty()) return err("Info.plist: no factory for the AudioServerPlugIn type");

  p.executable = bundle_dir + "/Contents/MacOS/" + *exe;
  p.handle = ::dlopen(p.executable.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (p.handle == nullptr) return err(std::string("cannot load the executable: ") + ::dlerror());
  auto factory = reinterpret_cast<AudioServerPlugInFactoryFunction>(::dlsym(p.handle, p.factory_name.c_str()));
  if (factory == nullptr) return err("the executable has no function " + p.factory_name);

  // Asks for an instance of the AudioServerPlugIn type; the answer is a COM-style object whose
  // first field points to its function table.
  void* unknown = factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID);
  if (unknown == nullptr) return err("the factory answered no instance");
  auto* unknown_table = *static_cast<IUnknownTable**>(unknown);
  void* driver = nullptr;
  HRESULT q =
      unknown_table->QueryInterface(unknown, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &driver);
  // The unknown reference is released whether or not the query succeeded; a successful query holds
  // its own reference in driver.
  unknown_table->Release(unknown);
  if (q != S_OK || driver == nullptr) return err("the instance has no driver interface: " + fourcc_text(q));
  p.driver = static_cast<AudioServerPlugInDriverRef>(driver);
  // p.driver is already set here, so on failure the destructor releases it.
  if (OSStatus s = p.table()->Initialize(p.driver, host); s != 0) return err("Initialize failed: " + fourcc_text(s));
  return p;
}

Result<std::vector<DeviceInfo>> list_devices(const LoadedPlugIn& p) {
  auto ids = id_list(p, kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal);
  if (!ids.ok()) return std::move(ids).take_error();
  std::vector<DeviceInfo> out;
  for (AudioObjectID id : *ids) {
    DeviceInfo d;
    d.id = id;
    // All five reads run before any result is checked. Errors are reported in the order name, UID,
    // rate, input streams, output streams, and one failing device fails the whole list.
    auto name = string_property(p, id, kAudioObjectPropertyName);
    auto uid = string_property(p, id, kAudioDevicePropertyDeviceUID);
    auto rate = value_property<double>(p, id, kAudioDevicePropertyNominalSampleRate);
    auto in = streams(p, id, kAudioObjectPropertyScopeInput);
    auto outs = streams(p, id, kAudioObjectPropertyScopeOutput);
    if (!name.ok()) return std::move(name).take_error();
    if (!uid.ok()) return std::move(uid).take_error();
    if (!rate.ok()) return std::move(rate).take_error();
    if (!in.ok()) return std::move(in).take_error();
    if (!outs.ok()) return std::move(outs).take_error();
    d.name = *name;
    d.uid = *uid;
    d.sample_rate = *rate;
    d.input_streams = *in;
    d.output_streams = *outs;
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<float>> record(const LoadedPlugIn& p, const RecordOptions& o) {
  if (o.buffer_frames == 0 || o.seconds < 0 || o.sample_rate <= 0) return err("bad recording options");
  // Example: 3 s at 48000 Hz gives total = 144000 frames; with 512-frame buffers, cycles = 282,
  // and the last cycle runs partly past total.
  const auto total = static_cast<size_t>(std::llround(o.seconds * o.sample_rate));
  const size_t cycles = (total + o.buffer_frames - 1) / o.buffer_frames;
  std::vector<float> recording;
  // Room for every cycle, here 282 * 512 = 144384 samples, so appending never reallocates.
  recording.reserve(cycles * o.buffer_frames);
  std::vector<float> buffer(o.buffer_frames);
  AudioServerPlugInDriverInterface* t = p.table();

  // Once StartIO has succeeded, every path below reaches StopIO.
  if (OSStatus s = t->StartIO(p.driver, o.device, kClientID); s != 0) return err("StartIO failed: " + fourcc_text(s));
  if (o.started) o.started();
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  // With these numbers, 1e9 * 512 / 48000 ≈ 10666667 ns per cycle.
  const double period_ns = 1e9 * o.buffer_frames / o.sample_rate;
  AudioServerPlugInIOCycleInfo cycle{};
  cycle.mNominalIOBufferFrameSize = o.buffer_frames;
  Result<void> failure = ok();
  for (size_t k = 0; k < cycles && failure.ok() && !stop_requested(o); ++k) {
    if (o.real_time) {
      // The input of a buffer is complete once its duration has passed.
      const auto due = static_cast<int64_t>(start.tv_nsec) + static_cast<int64_t>(period_ns * (k + 1));
      timespec t_due{start.tv_sec + static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
      sleep_until(t_due, o);
      // A stop that arrives during the wait skips the cycle instead of reading a buffer early.
      if (stop_requested(o)) break;
    }
    cycle.mIOCycleCounter = k;
    Float64 sample_time = 0;
    UInt64 host_time = 0, seed = 0;
    if (OSStatus s = t->GetZeroTimeStamp(p.driver, o.device, kClientID, &sample_time, &host_time, &seed); s != 0) {
      failure = err("GetZeroTimeStamp failed: " + fourcc_text(s));
      break;
    }
    Boolean will_do = false, in_place = true;
    const UInt32 op = kAudioServerPlugInIOOperationReadInput;
    if (OSStatus s = t->WillDoIOOperation(p.driver, o.device, kClientID, op, &will_do, &in_place); s != 0) {
      failure = err("WillDoIOOperation failed: " + fourcc_text(s));
      break;
    }
    // Cleared each cycle so that a cycle the driver declines, or a failed read, adds silence.
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    if (will_do) {
      // Begin and end bracket the read even when DoIOOperation fails.
      t->BeginIOOperation(p.driver, o.device, kClientID, op, o.buffer_frames, &cycle);
      OSStatus s = t->DoIOOperation(p.driver, o.device, o.stream, kClientID, op, o.buffer_frames, &cycle, buffer.data(),
                                    nullptr);
      t->EndIOOperation(p.driver, o.device, kClientID, op, o.buffer_frames, &cycle);
      if (s != 0) failure = err("DoIOOperation failed: " + fourcc_text(s));
    }
    recording.insert(recording.end(), buffer.begin(), buffer.end());
    // Capped at total so the last cycle never reports more frames than were asked for.
    if (o.recorded && failure.ok()) o.recorded(std::min(recording.size(), total));
  }
  OSStatus stopped = t->StopIO(p.driver, o.device, kClientID);
  // An I/O failure takes precedence over a StopIO failure.
  if (!failure.ok()) return std::move(failure).take_error();
  if (stopped != 0) return err("StopIO failed: " + fourcc_text(stopped));
  // Drops the excess of the last buffer, e.g. 144384 down to 144000; a recording ended by a stop
  // is already shorter and is kept as it is.
  recording.resize(std::min(recording.size(), total));
  return recording;
}

Result<void> write_wav(const std::string& path, const std::vector<float>& samples, uint32_t rate) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return err("cannot write " + path + ": " + io_error_text(errno));
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  // Four bytes per mono float sample; e.g. 144000 samples give 576000 bytes of data.
  const auto data = static_cast<uint32_t>(samples.size() * 4);
  out.write("RIFF", 4);
  // Counts everything after these 8 bytes: 4 for WAVE, 24 for the fmt chunk, 8 for the data
  // header, then the data, e.g. 576036.
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  // One channel, then the rate, a byte rate of rate * 4 and a block alignment of 4 for one 32-bit
  // sample per frame.
  u16(1);
  u32(rate);
  u32(rate * 4);
  u16(4);
  u16(32);
  out.write("data", 4);
  u32(data);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(data));
  out.close();
  // Checked after close so that a failure while flushing buffered data is also reported.
  if (!out) return err("cannot write " + path + ": " + io_error_text(errno));
  return ok();
}

}  // namespace tovali::audio_server
