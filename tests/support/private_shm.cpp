/*
 * Moves the test process into a mount namespace of its own and mounts a fresh tmpfs on /dev/shm,
 * falling back to a user namespace that maps the same ids when the plain unshare is refused for
 * lack of privilege. main runs this once, before gtest starts, and stores the answer, so every
 * test reads the same outcome through private_shm_problem.
 */
#include "private_shm.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovali::testing {
namespace {

// Holds this text only until main replaces it with enter_private_shm's answer, which is empty on
// success.
std::string g_problem = "the test program's main did not set it up";

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_text(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A short write counts as a failure, because the kernel takes each id map in one write.
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return whole;
}

}  // namespace

std::string enter_private_shm() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (errno != EPERM) return failed("unshare of the mount namespace");
    // Without the privilege, a user namespace of our own grants it; the same ids keep their meaning.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed("unshare of a user and mount namespace");
    // The kernel refuses an unprivileged gid_map until setgroups is denied, so that write must
    // come first.
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return failed("mapping the ids of the user namespace");
  }
  // Mounts made here must not travel back into the namespace we came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("making / private");
  // Mode 1777 lets any id create files but not remove other ids' files; the mount is capped at 64
  // MiB.
  if (::mount("tovali-test-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=1777,size=64m") != 0)
    return failed("mounting a tmpfs on /dev/shm");
  return {};
}

const std::string& private_shm_problem() { return g_problem; }

}  // namespace tovali::testing

int main(int argc, char** argv) {
  // Runs while the process still has a single thread, which unsharing a user namespace requires.
  tovali::testing::g_problem = tovali::testing::enter_private_shm();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
