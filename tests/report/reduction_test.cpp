// Column reduction: however long the series, the columns stay bounded and each keeps the
// minimum and maximum of exactly the positions it covers.

#include "report/reduction.h"

#include <gtest/gtest.h>

#include <random>

namespace telmir::report {
namespace {

TEST(ColumnReduction, KeepsEveryColumnsMinimumAndMaximumWhileMerging) {
  struct Case {
    std::size_t capacity;
    std::size_t points;
  };
  std::mt19937_64 rng(11);
  for (Case c : {Case{4, 3}, Case{4, 1000}, Case{720, 719}, Case{720, 721}, Case{720, 100000},
                 Case{7, 12345}}) {
    SCOPED_TRACE(::testing::Message() << c.capacity << " columns, " << c.points << " points");
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> values(c.points);
    for (double& v : values) v = noise(rng);
    // A single excursion must survive whatever the merging does.
    values[c.points / 3] = 1e6;
    ColumnReduction<MinMaxColumn> r(c.capacity);
    for (std::size_t i = 0; i < values.size(); ++i)
      r.at(static_cast<std::int64_t>(i))->add(values[i]);
    ASSERT_LE(r.columns().size(), c.capacity);
    std::uint64_t counted = 0;
    double top = -1;
    for (std::size_t col = 0; col < r.columns().size(); ++col) {
      const std::size_t from = static_cast<std::size_t>(r.column_start(col));
      const std::size_t to =
          std::min(values.size(), static_cast<std::size_t>(r.column_start(col + 1)));
      const auto [lo, hi] = std::minmax_element(values.begin() + from, values.begin() + to);
      EXPECT_EQ(r.columns()[col].min, *lo);
      EXPECT_EQ(r.columns()[col].max, *hi);
      EXPECT_EQ(r.columns()[col].count, to - from);
      counted += r.columns()[col].count;
      top = std::max(top, r.columns()[col].max);
    }
    EXPECT_EQ(counted, c.points);
    EXPECT_EQ(top, 1e6);
    // Long series use at least half the columns.
    if (c.points >= c.capacity) {
      EXPECT_GE(r.columns().size() * 2, c.capacity);
    }
  }
}

TEST(ColumnReduction, PositionsBeforeTheFirstCountIntoTheFirstColumn) {
  ColumnReduction<MinMaxColumn> r(8);
  r.at(100)->add(1);
  r.at(90)->add(5);  // a clock that stepped back
  ASSERT_EQ(r.columns().size(), 1u);
  EXPECT_EQ(r.columns()[0].count, 2u);
  EXPECT_EQ(r.columns()[0].max, 5);
}

TEST(ColumnReduction, AFixedLayoutRefusesPositionsBeyondIt) {
  auto r = ColumnReduction<MinMaxColumn>::with_layout(0, 4, 3);
  EXPECT_NE(r.at(11), nullptr);
  EXPECT_EQ(r.at(12), nullptr);
  EXPECT_EQ(r.width(), 4);
}

}  // namespace
}  // namespace telmir::report
