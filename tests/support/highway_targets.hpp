// The Highway targets a suite runs its kernels under: each target compiled in that this processor
// runs, forced in turn with hwy::SetSupportedTargetsForTest, the test names ending in its name.
#pragma once

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lumiscope::testing {

// The targets of `compiled` (a unit's HWY_TARGETS) that this processor runs, best first.
inline std::vector<std::int64_t> runnable_targets(std::int64_t compiled) {
  std::vector<std::int64_t> targets;
  const std::int64_t runnable = compiled & hwy::SupportedTargets();
  for (std::int64_t bit = 1; bit > 0 && bit <= runnable; bit <<= 1) {
    if (runnable & bit) targets.push_back(bit);
  }
  return targets;
}

// A suite parameterised by target: each test runs with its target forced, and first checks that
// the kernels under test (whose dispatch `dispatched` reports) run it, not the processor's best.
template <std::int64_t (*dispatched)()>
class OnEachTarget : public ::testing::TestWithParam<std::int64_t> {
 protected:
  void SetUp() override {
    hwy::SetSupportedTargetsForTest(GetParam());
    ASSERT_EQ(dispatched(), GetParam()) << hwy::TargetName(GetParam());
  }
  void TearDown() override { hwy::SetSupportedTargetsForTest(0); }
};

// A test's name suffix: its target's.
inline std::string target_name(const ::testing::TestParamInfo<std::int64_t> &info) {
  return hwy::TargetName(info.param);
}

}  // namespace lumiscope::testing
