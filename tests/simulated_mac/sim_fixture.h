// A fixture that loads a scenario for each test and checks that nothing it made was left behind.
#pragma once

#include "leak_check.h"
#include "tovali_sim/sim.h"
#include "tovali_system.h"

namespace tovali::testing {

class SimTest : public LeakChecked {
 protected:
  void SetUp() override {
    LeakChecked::SetUp();
    sim::load(sim::default_scenario());
  }
  void TearDown() override {
    for (auto k : {sim::Kind::Tap, sim::Kind::AggregateDevice, sim::Kind::IOProc, sim::Kind::AudioUnit,
                   sim::Kind::Stream, sim::Kind::StreamOutput, sim::Kind::SampleBuffer})
      EXPECT_EQ(sim::live(k), 0) << "simulated object of kind " << int(k) << " left behind";
    EXPECT_EQ(sim::running_io(), 0);
    sim::clear_overrides();
    sys::reset();
    LeakChecked::TearDown();
  }
};

}  // namespace tovali::testing
