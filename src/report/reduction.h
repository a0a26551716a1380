#pragma once

// Reduces a long series to what a chart's pixel columns can show. Positions (a decision's
// index, a time in milliseconds) fall into columns of equal width; when a position lies beyond
// the last column, neighbouring columns are merged pairwise and the width doubles, so the
// number of columns stays bounded however long the series gets, and each column keeps what its
// positions had in common (their minimum and maximum, their counts), so that no excursion
// disappears.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace telmir::report {

// The usual column: minimum, maximum and number of the values that fell into it.
struct MinMaxColumn {
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  std::uint64_t count = 0;

  void add(double v) {
    min = std::min(min, v);
    max = std::max(max, v);
    ++count;
  }
  void merge(const MinMaxColumn& o) {
    min = std::min(min, o.min);
    max = std::max(max, o.max);
    count += o.count;
  }
  bool empty() const noexcept { return count == 0; }
};

// `Column` has `void merge(const Column&)` (the later column merged into the earlier one) and
// is default-constructible as an empty column.
template <class Column>
class ColumnReduction {
 public:
  explicit ColumnReduction(std::size_t capacity = 720)
      : capacity_(std::max<std::size_t>(capacity, 2)) {}

  // A reduction whose layout is fixed beforehand (the columns of another reduction): positions
  // outside it are refused.
  static ColumnReduction with_layout(std::int64_t origin, std::int64_t width, std::size_t columns) {
    ColumnReduction r(std::max<std::size_t>(columns, 2));
    r.origin_ = origin;
    r.width_ = std::max<std::int64_t>(width, 1);
    r.started_ = true;
    r.fixed_ = true;
    return r;
  }

  // The column holding `position`; a position before the first one counts into the first
  // column. Nullptr only for a fixed layout and a position beyond it.
  Column* at(std::int64_t position) {
    if (!started_) {
      origin_ = position;
      started_ = true;
    }
    if (position < origin_) position = origin_;
    std::uint64_t index = column_index(position);
    while (index >= capacity_) {
      if (fixed_) return nullptr;
      halve();
      index = column_index(position);
    }
    if (index >= columns_.size()) columns_.resize(index + 1);
    return &columns_[index];
  }

  std::int64_t origin() const noexcept { return origin_; }
  std::int64_t width() const noexcept { return width_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool started() const noexcept { return started_; }
  // Columns from the first position to the last one seen (empty columns between included).
  const std::vector<Column>& columns() const noexcept { return columns_; }
  // The first position of column i.
  std::int64_t column_start(std::size_t i) const noexcept {
    return origin_ + static_cast<std::int64_t>(i) * width_;
  }

 private:
  std::uint64_t column_index(std::int64_t position) const noexcept {
    return static_cast<std::uint64_t>(position - origin_) / static_cast<std::uint64_t>(width_);
  }

  void halve() {
    std::vector<Column> merged((columns_.size() + 1) / 2);
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (i % 2 == 0) {
        merged[i / 2] = std::move(columns_[i]);
      } else {
        merged[i / 2].merge(columns_[i]);
      }
    }
    columns_ = std::move(merged);
    width_ *= 2;
  }

  std::size_t capacity_;
  std::int64_t origin_ = 0;
  std::int64_t width_ = 1;
  bool started_ = false;
  bool fixed_ = false;
  std::vector<Column> columns_;
};

}  // namespace telmir::report
