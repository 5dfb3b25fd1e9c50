/*
 * Answers the host clock, timebase, sysctl, responsibility and NSProcessInfo/NSNumber calls from
 * one process-wide State, and provides the tovali::sys controls that change it. Every setter and
 * reader takes the State mutex, so controls and framework calls may run on different threads. The
 * version-query hook lives outside State in an atomic and is called before the mutex is taken, so
 * a hook that itself calls set_os_version cannot block on it. The clock reads the machine's
 * monotonic clock converted to ticks until set_host_time or advance_host_time_ns switches it to a
 * hand-set tick count.
 */
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include <Foundation/Foundation.h>
#include <mach/mach_time.h>
#include <responsibility.h>
#include <sys/sysctl.h>

#include "tovali_sim/fault.h"
#include "tovali_system.h"

namespace tovali::sys {
namespace {

// Fields are read and written only under mu; the initialisers must match the values reset() writes
// back.
struct State {
  std::mutex mu;
  NSOperatingSystemVersion version{15, 1, 0};
  // An empty optional makes the sysctl name unknown, so sysctlbyname fails with ENOENT.
  std::optional<std::string> product_text = "15.1";
  uint32_t numer = 1;
  uint32_t denom = 1;
  bool manual_clock = false;
  uint64_t manual_ticks = 0;
  // Holds only pids whose responsible process differs from themselves; absent pids answer their
  // own id.
  std::map<pid_t, pid_t> responsible;
};

// Kept atomic and outside State so it is read without mu; the acquire load pairs with the release
// store in set_version_query_hook.
std::atomic<void (*)()> g_version_query_hook{nullptr};

void before_version_query() {
  if (auto hook = g_version_query_hook.load(std::memory_order_acquire)) hook();
}

// Never deleted, so no static destructor tears it down while other threads still call in.
State& state() {
  static auto* s = new State();  // used by plug-ins and I/O threads up to process exit
  return *s;
}

// Only a zero patch is dropped: (13,6,1) gives "13.6.1", while (15,0,0) gives "15.0" because a
// zero minor is kept.
std::string product_text(long major, long minor, long patch) {
  std::string t = std::to_string(major) + "." + std::to_string(minor);
  if (patch != 0) t += "." + std::to_string(patch);
  return t;
}

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Inverts ns = ticks * numer / denom, truncating; the 128-bit product keeps ns * denom from
// overflowing. Example: timebase 125/3 and 1000 ns gives 1000*3/125 = 24 ticks.
uint64_t to_ticks(uint64_t ns, uint32_t numer, uint32_t denom) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * denom / numer);
}

}  // namespace

// Also replaces any text set by set_os_product_version_text, so both routes agree again.
void set_os_version(long major, long minor, long patch) {
  auto& s = state();
  std::lock_guard l(s.mu);
  s.version = {major, minor, patch};
  s.product_text = product_text(major, minor, patch);
}

void set_os_product_version_text(std::optional<std::string> text) {
  auto& s = state();
  std::lock_guard l(s.mu);
  s.product_text = std::move(text);
}

void set_version_query_hook(void (*hook)()) { g_version_query_hook.store(hook, std::memory_order_release); }

void set_timebase(uint32_t numer, uint32_t denom) {
  // A zero is ignored silently and the old timebase stays, which keeps the division in to_ticks
  // defined.
  if (numer == 0 || denom == 0) return;
  auto& s = state();
  std::lock_guard l(s.mu);
  s.numer = numer;
  s.denom = denom;
}

void set_host_time(uint64_t ticks) {
  auto& s = state();
  std::lock_guard l(s.mu);
  s.manual_clock = true;
  s.manual_ticks = ticks;
}

void advance_host_time_ns(uint64_t ns) {
  auto& s = state();
  std::lock_guard l(s.mu);
  // The first step taken while the real clock runs starts the hand clock at the current real
  // reading, so time does not fall back to zero.
  if (!s.manual_clock) {
    s.manual_clock = true;
    s.manual_ticks = to_ticks(monotonic_ns(), s.numer, s.denom);
  }
  // The step is converted at the current timebase; ticks already accumulated are not rescaled by a
  // later set_timebase.
  s.manual_ticks += to_ticks(ns, s.numer, s.denom);
}

void use_real_host_time() {
  auto& s = state();
  std::lock_guard l(s.mu);
  // manual_ticks is kept, but a later advance_host_time_ns restarts from the real clock rather
  // than from it.
  s.manual_clock = false;
}

uint64_t ns_to_ticks(uint64_t ns) {
  auto& s = state();
  std::lock_guard l(s.mu);
  return to_ticks(ns, s.numer, s.denom);
}

void set_responsible_pid(pid_t pid, pid_t responsible) {
  auto& s = state();
  std::lock_guard l(s.mu);
  // A self-mapping is stored as absence, which is the default answer anyway.
  if (pid == responsible) s.responsible.erase(pid);
  else s.responsible[pid] = responsible;
}

void clear_responsible_pids() {
  auto& s = state();
  std::lock_guard l(s.mu);
  s.responsible.clear();
}

// The version-query hook is not in State and stays registered.
void reset() {
  auto& s = state();
  std::lock_guard l(s.mu);
  s.version = {15, 1, 0};
  s.product_text = "15.1";
  s.numer = 1;
  s.denom = 1;
  s.manual_clock = false;
  s.manual_ticks = 0;
  s.responsible.clear();
}

}  // namespace tovali::sys

using namespace tovali::sys;

extern "C" {

uint64_t mach_absolute_time(void) {
  auto& s = state();
  std::lock_guard l(s.mu);
  if (s.manual_clock) return s.manual_ticks;
  return to_ticks(monotonic_ns(), s.numer, s.denom);
}

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
  if (!info) return KERN_INVALID_ARGUMENT;
  auto& s = state();
  std::lock_guard l(s.mu);
  info->numer = s.numer;
  info->denom = s.denom;
  return KERN_SUCCESS;
}

// Failures are checked in this order: injected fault, null name, any new value, unknown name, then
// null oldlenp, so an unknown name reports ENOENT even when oldlenp is null. newlen is never read.
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t) {
  if (auto status = tovali::fault::hit("sysctlbyname")) {
    // A positive injected status becomes errno; zero or negative falls back to EIO.
    errno = *status > 0 ? *status : EIO;
    return -1;
  }
  if (!name) {
    errno = EINVAL;
    return -1;
  }
  if (newp) {
    errno = EPERM;
    return -1;
  }
  // Called outside mu so the hook may set the version itself.
  before_version_query();
  std::optional<std::string> text;
  {
    auto& s = state();
    std::lock_guard l(s.mu);
    if (std::strcmp(name, "kern.osproductversion") == 0) text = s.product_text;
  }
  if (!text) {
    errno = ENOENT;
    return -1;
  }
  // Counts the terminating NUL: "15.1" needs 5 bytes.
  size_t need = text->size() + 1;
  if (!oldlenp) {
    errno = EINVAL;
    return -1;
  }
  if (!oldp) {
    *oldlenp = need;
    return 0;
  }
  // Example: "15.1" into a 3-byte buffer copies "15." with no NUL, sets *oldlenp to 3 and fails
  // with ENOMEM.
  size_t n = std::min(need, *oldlenp);
  std::memcpy(oldp, text->c_str(), n);
  *oldlenp = n;
  if (n < need) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

pid_t responsibility_get_pid_responsible_for_pid(pid_t pid) {
  auto& s = state();
  std::lock_guard l(s.mu);
  auto it = s.responsible.find(pid);
  return it == s.responsible.end() ? pid : it->second;
}
}

NSProcessInfo* NSProcessInfo::processInfo() {
  static NSProcessInfo info;
  return &info;
}

NSOperatingSystemVersion NSProcessInfo::operatingSystemVersion() const {
  before_version_query();
  auto& s = state();
  std::lock_guard l(s.mu);
  return s.version;
}

// Compares major, then minor, then patch; current 15.1.0 against 15.0.9 answers true at the minor
// step, and equal versions answer true.
bool NSProcessInfo::isOperatingSystemAtLeastVersion(NSOperatingSystemVersion v) const {
  auto cur = operatingSystemVersion();
  if (cur.majorVersion != v.majorVersion) return cur.majorVersion > v.majorVersion;
  if (cur.minorVersion != v.minorVersion) return cur.minorVersion > v.minorVersion;
  return cur.patchVersion >= v.patchVersion;
}

int NSProcessInfo::processIdentifier() const { return static_cast<int>(getpid()); }

CFNumberRef NSNumber::numberWithUnsignedInt(unsigned int value) {
  // Widened to signed 64-bit so every unsigned int value is stored exactly.
  int64_t v = value;
  return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &v);
}

CFNumberRef NSNumber::numberWithInt(int value) {
  return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value);
}
