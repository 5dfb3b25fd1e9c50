// Test programs that touch the ring object run in a mount namespace of their own with a fresh tmpfs on
// /dev/shm, so two runs on one machine (or two tests of one run) never see each other's ring. Processes
// a test spawns inherit the namespace, so the application and the audio server share the private ring.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tovali::testing {

// Enters the private /dev/shm; called once by the test program's main before any thread starts.
// Answers an empty text on success, else why it could not be had.
std::string enter_private_shm();

// Empty when /dev/shm is private to this test program, else the reason it is not.
const std::string& private_shm_problem();

}  // namespace tovali::testing

// Skips a test that would touch the system-wide ring object when it cannot have a private one.
#define TOVALI_REQUIRE_PRIVATE_SHM()                                                           \
  do {                                                                                         \
    if (!::tovali::testing::private_shm_problem().empty())                                     \
      GTEST_SKIP() << "no private /dev/shm, the ring object would be shared with other runs: " \
                   << ::tovali::testing::private_shm_problem();                                \
  } while (0)
