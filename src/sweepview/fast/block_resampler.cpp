#include "sweepview/fast/block_resampler.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/fatal.hpp"

namespace lumiscope {
namespace {

using fast::ColumnGroups;
using resample::Filter;
using resample::Taps;

constexpr std::size_t kGroupColumns = 8;

void reshape(GreyImage &image, std::uint32_t width, std::uint32_t height) {
  image.width = width;
  image.height = height;
  image.pixels.resize(std::size_t{width} * height);
}

// Groups the columns of a filter made for in_width input columns in eights, as far as they fill
// groups. A column with fewer taps than the most of its group reads the group's count from
// left = min(its left, in_width - count) on, with zero weights before and after its own. A zero
// weight times a pixel (0 to 255) is +0; every sum starts at +0.0f, which the leading +0 products
// keep, and is never -0 (a round-to-nearest sum is -0 only when both terms are), so the trailing
// ones leave it unchanged too.
}  // namespace

void fast::group_columns(const Filter &filter, std::uint32_t in_width, ColumnGroups &groups) {
  const std::size_t count = filter.taps.size() / kGroupColumns;
  groups.left.resize(count * kGroupColumns);
  groups.count.resize(count);
  groups.first.resize(count);
  groups.weights.clear();
  for (std::size_t g = 0; g < count; ++g) {
    const Taps *taps = filter.taps.data() + g * kGroupColumns;
    std::uint32_t most = 0;
    for (std::size_t j = 0; j < kGroupColumns; ++j) most = std::max(most, taps[j].count);
    const std::size_t first = groups.weights.size();
    groups.count[g] = most;
    groups.first[g] = first;
    groups.weights.resize(first + std::size_t{most} * kGroupColumns, 0.0f);
    for (std::size_t j = 0; j < kGroupColumns; ++j) {
      const std::uint32_t left = std::min(taps[j].left, in_width - most);
      float *w = groups.weights.data() + first + (taps[j].left - left) * kGroupColumns + j;
      for (std::uint32_t k = 0; k < taps[j].count; ++k) {
        w[k * kGroupColumns] = filter.weights[taps[j].first + k];
      }
      groups.left[g * kGroupColumns + j] = left;
    }
  }
}

void BlockResampler::set_source(const GreyImage &image, SimdLevel level) {
  const std::size_t expected = std::size_t{image.width} * image.height;
  if (image.pixels.size() != expected) {
    fatal("image buffer of " + std::to_string(image.pixels.size()) + " bytes does not hold " +
          std::to_string(image.width) + " x " + std::to_string(image.height) + " pixels");
  }
  source_ = &image;
  kernels_ = &fast::kernels(level);
}

const GreyImage &BlockResampler::resize(const GreyImage &image, std::uint32_t new_width,
                                        std::uint32_t new_height, SimdLevel level) {
  set_source(image, level);
  return resize(new_width, new_height);
}

const GreyImage &BlockResampler::resize(std::uint32_t new_width, std::uint32_t new_height) {
  plan(new_width, new_height);
  if (new_width == 0 || new_height == 0) {
    reshape(result_, new_width, new_height);
    return result_;
  }
  select_columns(0, new_width);
  return resize_rows(0, new_height);
}

void BlockResampler::plan(std::uint32_t new_width, std::uint32_t new_height) {
  const GreyImage &image = *source_;
  for (Plan &kept : plans_) {
    if (kept.source_width == image.width && kept.source_height == image.height &&
        kept.width == new_width && kept.height == new_height) {
      plan_ = &kept;
      return;
    }
  }
  std::size_t held = 0;
  for (const Plan &kept : plans_) held += kept.bytes();
  if (plans_.size() == kKeptPlans || held > kKeptPlanBytes) plans_.clear();
  // Room for every plan kept: adding one moves none.
  plans_.reserve(kKeptPlans);
  Plan &made = plans_.emplace_back();
  made.source_width = image.width;
  made.source_height = image.height;
  made.width = new_width;
  made.height = new_height;
  if (image.width > 0 && image.height > 0) {
    if (new_height > 0) resample::make_filter(image.height, new_height, made.vertical);
    if (new_width > 0) resample::make_filter(image.width, new_width, made.horizontal);
  }
  plan_ = &made;
}

void BlockResampler::select_columns(std::uint32_t x0, std::uint32_t x1) {
  Plan &plan = *plan_;
  const GreyImage &image = *source_;
  if (image.width == 0 || image.height == 0) {
    plan.x0 = x0;
    plan.x1 = x1;
    return;
  }
  if (plan.x1 != 0 && plan.x0 == x0 && plan.x1 == x1) return;
  plan.x0 = x0;
  plan.x1 = x1;
  const resample::Filter &horizontal = plan.horizontal;
  // Both ends of the taps only move right with the output column.
  plan.source_x0 = horizontal.taps[x0].left;
  plan.source_x1 = horizontal.taps[x1 - 1].left + horizontal.taps[x1 - 1].count;
  // The selected columns' weights follow each other in the filter, in column order.
  const std::size_t first = horizontal.taps[x0].first;
  const std::size_t end = horizontal.taps[x1 - 1].first + horizontal.taps[x1 - 1].count;
  plan.selected.taps.assign(horizontal.taps.begin() + x0, horizontal.taps.begin() + x1);
  for (Taps &taps : plan.selected.taps) {
    taps.left -= plan.source_x0;
    taps.first -= first;
  }
  plan.selected.weights.assign(horizontal.weights.begin() + static_cast<std::ptrdiff_t>(first),
                               horizontal.weights.begin() + static_cast<std::ptrdiff_t>(end));
  fast::group_columns(plan.selected, plan.source_x1 - plan.source_x0, plan.groups);
}

const GreyImage &BlockResampler::resize_rows(std::uint32_t y0, std::uint32_t y1) {
  const GreyImage &image = *source_;
  const Plan &plan = *plan_;
  reshape(result_, plan.x1 - plan.x0, y1 - y0);
  if (image.width == 0 || image.height == 0) {
    std::fill(result_.pixels.begin(), result_.pixels.end(), 0);
    return result_;
  }
  reshape(intermediate_, plan.source_x1 - plan.source_x0, y1 - y0);
  kernels_->resample_vertical(image, plan.vertical, scratch_, intermediate_, plan.source_x0, y0);
  kernels_->resample_horizontal(intermediate_, plan.selected, plan.groups, scratch_, result_);
  return result_;
}

std::size_t BlockResampler::Plan::bytes() const {
  const auto filter_bytes = [](const Filter &f) {
    return f.taps.capacity() * sizeof(Taps) + f.weights.capacity() * sizeof(float);
  };
  return sizeof(Plan) + filter_bytes(vertical) + filter_bytes(horizontal) + filter_bytes(selected) +
         (groups.left.capacity() + groups.count.capacity()) * sizeof(std::uint32_t) +
         groups.first.capacity() * sizeof(std::size_t) + groups.weights.capacity() * sizeof(float);
}

std::size_t BlockResampler::bytes() const {
  std::size_t plans = (plans_.capacity() - plans_.size()) * sizeof(Plan);
  for (const Plan &kept : plans_) plans += kept.bytes();
  return intermediate_.pixels.capacity() + result_.pixels.capacity() +
         (scratch_.sums.capacity() + scratch_.rows.capacity() + scratch_.columns.capacity()) *
             sizeof(float) +
         scratch_.window.capacity() * sizeof(const float *) + plans;
}

}  // namespace lumiscope
