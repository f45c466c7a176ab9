// A two-dimensional array indexed [row][column], stored row by row, zero-filled on creation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "base/fatal.hpp"

namespace lumiscope {

template <typename T>
class Array2D {
 public:
  Array2D() = default;
  Array2D(std::size_t rows, std::size_t cols) : rows_(rows), cols_(cols), data_(rows * cols, T{}) {}

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }

  // Unchecked access, for loops whose bounds already hold.
  T &operator()(std::size_t row, std::size_t col) { return data_[row * cols_ + col]; }
  const T &operator()(std::size_t row, std::size_t col) const { return data_[row * cols_ + col]; }

  // Checked access: an index outside the array is a fatal error at the caller's location.
  const T &at(std::size_t row, std::size_t col,
              std::source_location where = std::source_location::current()) const {
    check(row, col, where);
    return (*this)(row, col);
  }
  T &at(std::size_t row, std::size_t col,
        std::source_location where = std::source_location::current()) {
    check(row, col, where);
    return (*this)(row, col);
  }

  T *row(std::size_t r) { return data_.data() + r * cols_; }
  const T *row(std::size_t r) const { return data_.data() + r * cols_; }
  T *data() { return data_.data(); }
  const T *data() const { return data_.data(); }

  // Resets every element to zero, keeping the shape.
  void fill(T value) { std::fill(data_.begin(), data_.end(), value); }

  std::optional<T> max() const {
    if (data_.empty()) return std::nullopt;
    return *std::max_element(data_.begin(), data_.end());
  }
  std::optional<T> min() const {
    if (data_.empty()) return std::nullopt;
    return *std::min_element(data_.begin(), data_.end());
  }

  bool operator==(const Array2D &) const = default;

 private:
  void check(std::size_t row, std::size_t col, const std::source_location &where) const {
    if (row >= rows_ || col >= cols_) {
      fatal("index out of bounds: [" + std::to_string(row) + "][" + std::to_string(col) +
                "] in an array of " + std::to_string(rows_) + " x " + std::to_string(cols_),
            where);
    }
  }

  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::vector<T> data_;
};

}  // namespace lumiscope
