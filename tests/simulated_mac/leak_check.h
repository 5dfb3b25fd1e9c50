// Every platform test starts and ends with the same number of live CF objects and no fault rules.
#pragma once

#include <gtest/gtest.h>

#include <CoreFoundation/CoreFoundation.h>

#include "tovali_sim/fault.h"

namespace tovali::testing {

class LeakChecked : public ::testing::Test {
 protected:
  void SetUp() override {
    fault::clear();
    live_at_start_ = TovaliCFLiveObjectCount();
  }
  void TearDown() override {
    fault::clear();
    EXPECT_EQ(TovaliCFLiveObjectCount(), live_at_start_) << "CF objects leaked";
  }
  long live_at_start_ = 0;
};

}  // namespace tovali::testing
