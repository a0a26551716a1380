// The report page as one writer: the chart geometry, the text and coordinate helpers, the run
// painter that merges equal columns, and the Page class whose sections live in page.cpp (frame
// and summary), health.cpp (health timeline), charts.cpp (bars, SPC and coverage charts) and
// sections.cpp (decisions, behavioural analysis, elements).
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "report/report.h"

namespace telmir::report::html {

// Chart geometry, in SVG user units: a label gutter on the left, then the plot.
constexpr double kLeft = 150;
constexpr double kPlot = 720;
constexpr double kRight = 120;
constexpr double kWidth = kLeft + kPlot + kRight;

std::string esc(std::string_view s);
std::string num(double v);
// SVG coordinates with one decimal.
std::string xy(double v);
std::string percent(std::uint64_t part, std::uint64_t whole);

// Consecutive columns with the same class become one rectangle.
class RunPainter {
 public:
  RunPainter(std::string& out, double x0, double column_width, double y, double h)
      : out_(out), x0_(x0), w_(column_width), y_(y), h_(h) {}
  void paint(std::size_t column, std::string_view cls) {
    if (cls == cls_ && column == end_) {
      ++end_;
      return;
    }
    flush();
    cls_ = std::string(cls);
    start_ = column;
    end_ = column + 1;
  }
  void flush() {
    if (!cls_.empty() && cls_ != "none" && end_ > start_) {
      out_ += fmt::format(R"(<rect class="{}" x="{}" y="{}" width="{}" height="{}"/>)", cls_,
                          xy(x0_ + w_ * static_cast<double>(start_)), xy(y_),
                          xy(w_ * static_cast<double>(end_ - start_)), xy(h_));
    }
    cls_.clear();
  }

 private:
  std::string& out_;
  double x0_, w_, y_, h_;
  std::string cls_;
  std::size_t start_ = 0, end_ = 0;
};

// The value range of a control chart and its mapping to SVG heights.
struct ChartScale {
  double lo = 0;
  double hi = 0;
  double top = 12;
  double h = 150;
  double y(double v) const { return top + h * (hi - v) / (hi - lo); }
};

class Page {
 public:
  Page(const ReportModel& m, std::string_view generated_at);
  std::string render();

 private:
  // Gives (total, part drawn in the second class) of one time column.
  using BarValue = std::pair<double, double> (*)(const TimeColumn&);

  // page.cpp
  void time_axis(double y);
  void svg_open(std::string_view cls, double height, std::string_view label);
  void row_label(double y, std::string_view text);
  void card(std::string_view value, std::string_view key, std::string_view cls = "");
  void summary();

  // health.cpp
  void health();
  double overall_band(double y);
  double condition_row(std::size_t k, double y);
  double check_strip(std::size_t k, double y);
  void conditions_table();

  // charts.cpp
  void time_bars(std::string_view cls, std::string_view label, std::string_view main_cls,
                 std::string_view part_cls, BarValue value);
  void spc();
  void chart(const SpcChart& c);
  ChartScale chart_scale(const SpcChart& c) const;
  void chart_grid(const ChartScale& s);
  void value_path(const SpcChart& c, const ChartScale& s);
  void control_lines(const spc::SpcBaseline& b, const ChartScale& s);
  void finding_marks(const SpcChart& c, const ChartScale& s);
  void decision_axis(const ChartScale& s);
  void coverage_chart();

  // sections.cpp
  void decisions();
  void behavioral();
  void elements();
  static std::string json_text(const json::Value* v);

  const ReportModel& m_;
  std::string_view generated_at_;
  std::string out_;
  std::size_t ncols_ = 1;
  double colw_ = kPlot;
};

}  // namespace telmir::report::html
