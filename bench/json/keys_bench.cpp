// Reading objects of many keys (20k to 160k) beside validating the same text: reading finds
// repeated keys, validating does not, so the ratio shows what the repeated-key rule costs as
// objects grow. A rule that compares each key with all earlier ones makes the ratio grow with
// the number of keys; a linear one keeps it flat.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"

namespace {

// {"key0":0,"key1":1,...}, with the last key repeating the first.
const std::string& object_of(std::size_t keys) {
  static std::map<std::size_t, std::string> made;
  std::string& text = made[keys];
  if (!text.empty()) return text;
  text = "{";
  for (std::size_t i = 0; i < keys; ++i) {
    text += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  text += "\"key0\":\"last\"}";
  return text;
}

void BM_ReadObjectKeys(benchmark::State& state) {
  const std::string& text = object_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = telmir::json::parse(text);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadObjectKeys)->Arg(20000)->Arg(40000)->Arg(80000)->Arg(160000);

void BM_ValidateObjectKeys(benchmark::State& state) {
  const std::string& text = object_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = telmir::json::validate(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValidateObjectKeys)->Arg(20000)->Arg(40000)->Arg(80000)->Arg(160000);

// After the table: for each size, the median CPU time of reading over that of validating.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions only the median counts (it comes after the single runs it sums up).
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // CPU time: steadier than wall time on a shared machine, and both runs are one thread.
      times_[run.run_name.function_name][run.run_name.args] = run.GetAdjustedCPUTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::map<std::size_t, std::pair<std::string, double>> by_size;
    for (const auto& [args, read] : times_["BM_ReadObjectKeys"]) {
      by_size[std::stoul(args)] = {args, read};
    }
    for (const auto& [keys, entry] : by_size) {
      const auto& [args, read] = entry;
      const double check = times_["BM_ValidateObjectKeys"][args];
      if (check > 0) {
        std::printf("keys %-8s read %10.3f ms  validate %8.3f ms  read / validate %.2f\n",
                    args.c_str(), read / 1e6, check / 1e6, read / check);
      }
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
