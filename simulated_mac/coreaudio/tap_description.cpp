/*
 * Creates tap descriptions, each starting with one reference and a UUID-shaped string built from
 * the process id and a serial. Each description raises a live total that its destructor lowers.
 * The two factories differ only in the exclusive flag.
 */
#include <CoreAudio/CATapDescription.h>
#include <CoreFoundation/CFNumber.h>

#include <unistd.h>
#include <cstdio>

namespace {
std::atomic<long> g_live{0};
std::atomic<unsigned long> g_serial{1};

// A null array gives an empty list, and entries that are not CFNumbers or fail conversion are
// skipped.
std::vector<AudioObjectID> read_ids(CFArrayRef processes) {
  std::vector<AudioObjectID> out;
  if (!processes) return out;
  for (CFIndex i = 0; i < CFArrayGetCount(processes); ++i) {
    auto n = static_cast<CFNumberRef>(CFArrayGetValueAtIndex(processes, i));
    int64_t v = 0;
    if (n && CFGetTypeID(n) == CFNumberGetTypeID() && CFNumberGetValue(n, kCFNumberSInt64Type, &v))
      out.push_back(static_cast<AudioObjectID>(v));
  }
  return out;
}
}  // namespace

CATapDescription::CATapDescription() {
  g_live.fetch_add(1, std::memory_order_relaxed);
  char text[40];
  // For example, pid 0x1A2B with serial 1 gives "00001A2B-0000-4000-8000-000000000001", which is
  // 36 characters and fits in text[40].
  std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012lX", static_cast<unsigned>(getpid()),
                g_serial.fetch_add(1, std::memory_order_relaxed));
  uuid_ = text;
}

CATapDescription::~CATapDescription() { g_live.fetch_sub(1, std::memory_order_relaxed); }

CATapDescription* CATapDescription::initStereoGlobalTapButExcludeProcesses(CFArrayRef processes) {
  auto* d = new CATapDescription();
  d->processes_ = read_ids(processes);
  d->exclusive_ = true;
  return d;
}

CATapDescription* CATapDescription::initStereoMixdownOfProcesses(CFArrayRef processes) {
  auto* d = new CATapDescription();
  d->processes_ = read_ids(processes);
  d->exclusive_ = false;
  return d;
}

long CATapDescription::liveCount() { return g_live.load(std::memory_order_relaxed); }
