// Two scan records of one request, field by field: every view, the counts, each grid's geometry,
// stages and scores (bit for bit).
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "core/scan.hpp"

namespace lumiscope::testing {

// The ASSERT checks guard what follows them and return from this function alone, so a caller goes
// on after a failure unless it checks for one. The EXPECT checks carry on, so one run can report
// several differing fields.
inline void expect_same_records(const engines::ScanRecord &expected,
                                const engines::ScanRecord &got) {
  ASSERT_FALSE(expected.cancelled || got.cancelled);
  EXPECT_EQ(got.width, expected.width);
  EXPECT_EQ(got.height, expected.height);
  EXPECT_EQ(got.stage_count, expected.stage_count);
  EXPECT_EQ(got.model_height, expected.model_height);
  EXPECT_EQ(got.detector, expected.detector);
  EXPECT_EQ(got.accepted, expected.accepted);
  EXPECT_EQ(got.rejected, expected.rejected);
  // Both must have extremes or both lack them, since the block below dereferences the two after
  // testing only one.
  ASSERT_EQ(got.extremes.has_value(), expected.extremes.has_value());
  if (expected.extremes) {
    EXPECT_EQ(got.extremes->max, expected.extremes->max);
    EXPECT_EQ(got.extremes->min, expected.extremes->min);
  }
  // Compared as a bool so that a failure prints one short line rather than the contents.
  EXPECT_TRUE(got.heatmap == expected.heatmap) << "the heatmaps differ";
  EXPECT_TRUE(got.levels == expected.levels) << "the levels differ";
  EXPECT_EQ(got.drawing, expected.drawing);
  EXPECT_EQ(got.work, expected.work);
  EXPECT_EQ(got.windows, expected.windows);
  ASSERT_EQ(got.grids.size(), expected.grids.size());
  for (std::size_t k = 0; k < got.grids.size(); ++k) {
    SCOPED_TRACE("grid " + std::to_string(k));
    const engines::Grid &a = got.grids[k], &b = expected.grids[k];
    EXPECT_EQ(a.window_size, b.window_size);
    // Comparing bits tells 0.0 from -0.0 and lets a NaN equal a NaN of the same bits, which == on
    // doubles would not.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.scale), std::bit_cast<std::uint64_t>(b.scale));
    EXPECT_EQ(a.resampled_width, b.resampled_width);
    EXPECT_EQ(a.resampled_height, b.resampled_height);
    EXPECT_EQ(a.columns, b.columns);
    EXPECT_EQ(a.rows, b.rows);
    EXPECT_EQ(a.stages, b.stages);
    ASSERT_EQ(a.scores.size(), b.scores.size());
    for (std::size_t c = 0; c < a.scores.size(); ++c) {
      // Stops at the first differing cell, so a wrong grid gives one failure rather than one for
      // each cell; later grids are then not compared.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(a.scores[c]),
                std::bit_cast<std::uint64_t>(b.scores[c]))
          << "cell " << c;
    }
    EXPECT_EQ(a.accepted, b.accepted);
    EXPECT_EQ(a.rejected, b.rejected);
    EXPECT_EQ(a.weak_evaluations, b.weak_evaluations);
  }
}

}  // namespace lumiscope::testing
