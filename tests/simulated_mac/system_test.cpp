/*
 * Checks the simulated system services. The OS version is read both through sysctlbyname and
 * NSProcessInfo, along with sysctl's size and error conventions. Host time follows a settable
 * timebase, responsibility lookups fall back to the pid itself, and NSNumber values are bridged to
 * CFNumber. The System fixture resets every sys override before the CF live-object count is
 * compared.
 */
#include <Foundation/Foundation.h>
#include <mach/mach_time.h>
#include <responsibility.h>
#include <sys/sysctl.h>

#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>

#include "leak_check.h"
#include "tovali_system.h"

namespace {

class System : public tovali::testing::LeakChecked {
 protected:
  void TearDown() override {
    tovali::sys::reset();
    LeakChecked::TearDown();
  }
};

// The reported size includes the trailing NUL, so size - 1 drops it. Any failure yields an empty
// string, and the return code is reported only when rc_out is given.
std::string product_version(int* rc_out = nullptr) {
  char buf[32] = {};
  size_t size = sizeof buf;
  int rc = sysctlbyname("kern.osproductversion", buf, &size, nullptr, 0);
  if (rc_out) *rc_out = rc;
  return rc == 0 ? std::string(buf, size - 1) : std::string();
}

TEST_F(System, BothVersionRoutesAgree) {
  // The default version is "15.1", which is at least 14.4.0.
  EXPECT_EQ(product_version(), "15.1");
  auto* info = NSProcessInfo::processInfo();
  EXPECT_TRUE(info->isOperatingSystemAtLeastVersion({14, 4, 0}));
  // One setter changes both routes. 14.3.1 is below 14.4.0 and below 15.0.0 but satisfies itself
  // and 14.2.0.
  tovali::sys::set_os_version(14, 3, 1);
  EXPECT_EQ(product_version(), "14.3.1");
  EXPECT_FALSE(info->isOperatingSystemAtLeastVersion({14, 4, 0}));
  EXPECT_TRUE(info->isOperatingSystemAtLeastVersion({14, 3, 1}));
  EXPECT_TRUE(info->isOperatingSystemAtLeastVersion({14, 2, 0}));
  EXPECT_FALSE(info->isOperatingSystemAtLeastVersion({15, 0, 0}));
  EXPECT_EQ(info->processIdentifier(), getpid());
}

TEST_F(System, SysctlSizesAndFailures) {
  size_t size = 0;
  ASSERT_EQ(sysctlbyname("kern.osproductversion", nullptr, &size, nullptr, 0), 0);
  EXPECT_EQ(size, 5u);  // "15.1" and its NUL
  char small[3];
  size = sizeof small;
  // A buffer too small fails with ENOMEM yet still fills all 3 bytes with the start of "15.1" and
  // reports size 3.
  EXPECT_EQ(sysctlbyname("kern.osproductversion", small, &size, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::memcmp(small, "15.", 3), 0);
  size = 8;
  char buf[8];
  EXPECT_EQ(sysctlbyname("kern.nothing", buf, &size, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOENT);

  // The text override replaces the version string as is. Setting it to nullopt makes the query
  // fail with -1.
  tovali::sys::set_os_product_version_text("15");
  EXPECT_EQ(product_version(), "15");
  tovali::sys::set_os_product_version_text(std::nullopt);
  int rc = 0;
  product_version(&rc);
  EXPECT_EQ(rc, -1);
  // Restoring a valid version first means the next failure comes only from the injected EIO, which
  // sysctlbyname reports through errno.
  tovali::sys::set_os_version(15, 0, 0);
  tovali::fault::inject("sysctlbyname", EIO);
  product_version(&rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(errno, EIO);
}

TEST_F(System, HostTimeFollowsTheTimebase) {
  mach_timebase_info_data_t tb{};
  ASSERT_EQ(mach_timebase_info(&tb), KERN_SUCCESS);
  EXPECT_EQ(tb.numer, 1u);
  EXPECT_EQ(tb.denom, 1u);
  // Arm-like: 24 MHz ticks.
  tovali::sys::set_timebase(125, 3);
  ASSERT_EQ(mach_timebase_info(&tb), KERN_SUCCESS);
  EXPECT_EQ(tb.numer, 125u);
  EXPECT_EQ(tb.denom, 3u);
  tovali::sys::set_host_time(1000);
  EXPECT_EQ(mach_absolute_time(), 1000u);
  tovali::sys::advance_host_time_ns(1000000000);
  EXPECT_EQ(mach_absolute_time(), 1000u + 24000000u);
  EXPECT_EQ(tovali::sys::ns_to_ticks(1500000000), 36000000u);
  // After switching back to real time, consecutive readings never go backwards, and a null
  // timebase pointer is rejected.
  tovali::sys::use_real_host_time();
  uint64_t a = mach_absolute_time();
  uint64_t b = mach_absolute_time();
  EXPECT_LE(a, b);
  EXPECT_EQ(mach_timebase_info(nullptr), KERN_INVALID_ARGUMENT);
}

TEST_F(System, ResponsibilityDefaultsToTheProcessItself) {
  // A pid with no override is responsible for itself, and setting it to itself restores that
  // answer.
  EXPECT_EQ(responsibility_get_pid_responsible_for_pid(4242), 4242);
  tovali::sys::set_responsible_pid(4242, getpid());
  EXPECT_EQ(responsibility_get_pid_responsible_for_pid(4242), getpid());
  tovali::sys::set_responsible_pid(4242, 4242);
  EXPECT_EQ(responsibility_get_pid_responsible_for_pid(4242), 4242);
}

TEST_F(System, NSNumberIsABridgedCFNumber) {
  // 4000000000 does not fit a signed 32-bit value, so it is read back as SInt64. The returned
  // reference is released to keep the leak check's count even.
  CFNumberRef n = NSNumber::numberWithUnsignedInt(4000000000u);
  int64_t w = 0;
  EXPECT_TRUE(CFNumberGetValue(n, kCFNumberSInt64Type, &w));
  EXPECT_EQ(w, 4000000000);
  CFRelease(n);
}

}  // namespace
