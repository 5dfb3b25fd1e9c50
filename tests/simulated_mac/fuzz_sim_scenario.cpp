// Scenario files come from outside the program: parsing any bytes must answer a value or an error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovali_sim/sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = tovali::sim::parse_scenario(std::string(reinterpret_cast<const char*>(data), size));
  (void)r;
  return 0;
}
