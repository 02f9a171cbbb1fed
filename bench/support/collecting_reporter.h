#pragma once
// A console reporter that also keeps every finished iteration run, so that a benchmark program
// can print its ratios against the baselines measured in the same run once all runs are done.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace quorbelix::bench {

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  struct Figure {
    std::string name;
    int threads = 0;
    double real_time = 0;  // per iteration, in the benchmark's time unit
    std::map<std::string, double> counters;

    double Counter(const std::string& key) const {
      const auto found = counters.find(key);
      return found == counters.end() ? 0.0 : found->second;
    }
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      Figure figure{run.benchmark_name(), static_cast<int>(run.threads), run.GetAdjustedRealTime(), {}};
      for (const auto& [key, counter] : run.counters) figure.counters[key] = counter.value;
      figures_.push_back(std::move(figure));
    }
  }

  // The first run whose name starts with `prefix` (and, when threads > 0, that ran on that many
  // threads); an empty figure when there is none.
  Figure Find(const std::string& prefix, int threads = 0) const {
    for (const Figure& figure : figures_) {
      if (figure.name.rfind(prefix, 0) == 0 && (threads == 0 || figure.threads == threads)) return figure;
    }
    return {};
  }

  // Every run whose name starts with `prefix`, in the order they ran.
  std::vector<Figure> FindAll(const std::string& prefix) const {
    std::vector<Figure> found;
    for (const Figure& figure : figures_) {
      if (figure.name.rfind(prefix, 0) == 0) found.push_back(figure);
    }
    return found;
  }

 private:
  std::vector<Figure> figures_;
};

}  // namespace quorbelix::bench
