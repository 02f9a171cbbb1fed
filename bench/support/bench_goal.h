#pragma once
// The one form in which a benchmark prints its goal beside its ratio, in its label or its printed
// table:
//   "goal x_copy <= 4"                                  a goal is set for the ratio;
//   "x_copy against a parallel copy, no goal set"       nothing sets one: the baseline is named;
//   "floor x_copy 11.2"                                 the ratio the bare per-pixel arithmetic of
//                                                       the operation reaches in the same run.
// Texts join with "; " (WithGoal), so a label reads "1080p; goal x_bare <= 2".

#include <cstdio>
#include <string>
#include <string_view>

namespace quorbelix::bench {

namespace goal_detail {
inline std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3g", value);
  return text;
}
}  // namespace goal_detail

// "goal <ratio> <relation> <bound>", relation one of "<=", "<", ">=", "~".
inline std::string Goal(std::string_view ratio, std::string_view relation, double bound) {
  return "goal " + std::string(ratio) + " " + std::string(relation) + " " + goal_detail::Number(bound);
}
inline std::string GoalAtMost(std::string_view ratio, double bound) { return Goal(ratio, "<=", bound); }

// "<ratio> against <baseline>, no goal set".
inline std::string NoGoal(std::string_view ratio, std::string_view baseline) {
  return std::string(ratio) + " against " + std::string(baseline) + ", no goal set";
}

// "floor <ratio> <value>".
inline std::string Floor(std::string_view ratio, double value) {
  return "floor " + std::string(ratio) + " " + goal_detail::Number(value);
}

// The label and the goal text joined by "; " (either may be empty).
inline std::string WithGoal(std::string_view label, std::string_view goal) {
  if (label.empty()) return std::string(goal);
  if (goal.empty()) return std::string(label);
  return std::string(label) + "; " + std::string(goal);
}

}  // namespace quorbelix::bench
