/*
 * Runs the UHD detail reprojection on synthetic face scenes and checks its components: a pull
 * field and a weight map on the 512 x 512 grid, with the correction, limit and base beside them.
 * Most tests go through one helper that asks for the components, then check them directly or hand
 * them to the source warp, which has to accept them. Others compare two routes to the same result,
 * such as threaded and sequential runs, bit for bit. The last tests call the internal steps alone:
 * the feather radius, the blends of stabilised motion and carried registration, and the automatic
 * detail build.
 */
#include "detail/uhd/uhd_reprojection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <thread>

#include "core/render_scratch_peaks.h"
#include "detail/uhd/uhd_automatic_detail.h"
#include "detail/uhd/uhd_detail_transfer_field.h"
#include "detail/uhd/uhd_reprojection_internal.h"
#include "imaging/original_source_warp.h"
#include "imaging/task_group.h"
#include "tests/support/uhd_reprojection_scene.h"

namespace quorbelix {
namespace {

constexpr std::size_t kCells = 512 * 512;

using Scene = testing::ReprojectionScene;

testing::FeatureFaceEdit Opening() {
  testing::FeatureFaceEdit edit;
  edit.mouth_opening = 10.0;
  return edit;
}

// Moves the eyes as well as the mouth, and the mouth the opposite way from Opening().
testing::FeatureFaceEdit Closing() {
  testing::FeatureFaceEdit edit;
  edit.eye_closure = 0.5;
  edit.mouth_opening = -2.0;
  return edit;
}

// The result of one run, held by value so that runs can be compared after their inputs have
// changed.
struct Components {
  Status status;
  std::vector<float> detail, weight, pull, correction, limit, base;
  UhdDetailReprojectionDiagnostics diagnostics;
};

// The options are a copy, so switching the component outputs on here leaves the caller's options
// as they were.
Components RunComponents(const UhdDetailReprojectionInput& in, UhdDetailExecutionOptions options = {}) {
  Components c;
  options.component_outputs = true;
  // The braces fill the outputs by position, so their order must follow the fields of the outputs
  // struct. Two pointers of the same type in the wrong order would still compile and swap the
  // components.
  c.status = ReprojectUhdDetail(in, c.detail, &c.diagnostics, options,
                                {&c.weight, &c.pull, &c.correction, &c.limit, &c.base});
  return c;
}

TEST(ReprojectUhdDetail, NoEditGivesTheIdentityAndComposesThePhotographExactly) {
  testing::FeatureFaceEdit none;
  Scene scene(none, 768);
  // With the edited decode equal to the neutral one there is no motion left to reproject.
  scene.edited = scene.neutral;
  // The correction stays in the scene once assigned, so the round without it has to come first.
  for (const bool correction : {false, true}) {
    // The second round gives the source a nonzero correction. It must come back unchanged as a
    // component, yet the composed image must still equal the photograph, with the weight 0 in each
    // cell.
    if (correction) scene.source.temporal_correction.assign(scene.source.photograph.size(), 0.02f);
    const Components c = RunComponents(scene.Input());
    ASSERT_TRUE(c.status.ok()) << c.status.message;
    ASSERT_EQ(c.pull.size(), kCells * 6);
    for (std::size_t i = 0; i < kCells; ++i) {
      const float* p = c.pull.data() + i * 6;
      // The identity cell: a zero first pair, the full weight 1 at index 2 and nothing in the last
      // three values.
      ASSERT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0 && p[4] == 0 && p[5] == 0) << i;
    }
    EXPECT_EQ(c.weight, std::vector<float>(kCells, 0.0f));
    EXPECT_EQ(c.correction, scene.source.temporal_correction);
    std::vector<float> detail;
    ASSERT_TRUE(ReprojectUhdDetail(scene.Input(), detail).ok());
    EXPECT_EQ(detail, scene.source.photograph);
  }
}

TEST(ReprojectUhdDetail, ComposedPathAddsTheTemporalCorrectionNoSecondTime) {
  Scene scene(Opening(), 512);
  scene.source.temporal_correction.assign(scene.source.photograph.size(), 0.03f);
  const Components c = RunComponents(scene.Input(false));
  ASSERT_TRUE(c.status.ok()) << c.status.message;
  // A positive weight shows that the edit acts, so the comparisons below are not made on an
  // identity field.
  ASSERT_GT(*std::max_element(c.weight.begin(), c.weight.end()), 0.0f);
  std::vector<float> composed;
  UhdDetailReprojectionDiagnostics d;
  ASSERT_TRUE(ReprojectUhdDetail(scene.Input(false), composed, &d, {}, {}).ok());
  std::vector<float> without;
  // The empty braces stand in the correction's place, so this is the warp without it.
  ASSERT_TRUE(ComposeSourcePullField(scene.source, c.pull, {}, c.weight, without).ok());
  EXPECT_EQ(composed, without);
  std::vector<float> twice;
  ASSERT_TRUE(
      ComposeSourcePullField(scene.source, c.pull, scene.source.temporal_correction, c.weight, twice).ok());
  // Shows that passing the correction to the warp would change the image. Without this, the
  // equality above could hold merely because the correction had no effect.
  EXPECT_NE(composed, twice);
}

// Why a field breaks the warp's rules, or empty: finite values, weights in [0, 1] with a sum of at
// most 1 + 1e-6.
std::string FieldFault(const std::vector<float>& pull) {
  // A field has 6 or 10 values per cell, and the stride is worked out from the size: 1572864
  // values give 6, 2621440 give 10. Another size is refused before the division, which would
  // otherwise round to a wrong stride.
  if (pull.size() != kCells * 6 && pull.size() != kCells * 10)
    return "field size " + std::to_string(pull.size());
  const std::size_t c = pull.size() / kCells;
  for (std::size_t i = 0; i < kCells; ++i) {
    const float* p = pull.data() + i * c;
    for (std::size_t k = 0; k < c; ++k) {
      // This has to come before the range test: comparisons with NaN are false, so a NaN weight
      // would pass the check for values below 0 or above 1.
      if (!std::isfinite(p[k])) return "non-finite value at " + std::to_string(i);
    }
    double sum = 0.0;
    // The weights sit at indices 2, 8 and 9, and a 6-value cell has only the first. Weights 0.7,
    // 0.2 and 0.1 pass with a sum of 1, while 0.7, 0.3 and 0.1 fail with 1.1. The sum is taken in
    // double so that adding up does not use the small tolerance.
    for (const std::size_t k : {std::size_t{2}, std::size_t{8}, std::size_t{9}}) {
      if (k >= c) continue;
      if (p[k] < 0.0f || p[k] > 1.0f) return "weight outside [0, 1] at " + std::to_string(i);
      sum += p[k];
    }
    if (sum > 1.0 + 1e-6) return "weights sum above 1 at " + std::to_string(i);
  }
  return {};
}

// One combination of settings. The scene is borrowed and read by several workers at once, so it
// must outlive them and stay unchanged.
struct PolicyCase {
  std::string name;
  const Scene* scene;
  UhdFeaturePixelPolicy policy;
  double activation, preservation;
  bool blur;
};

// One case of the property: the reprojection succeeds, the field and weights are bounded, the warp
// accepts the field, the timings line parses. Empty when all holds.
std::string CheckPolicyCase(const PolicyCase& c, const std::vector<float>& velocity) {
  UhdDetailReprojectionInput in = c.scene->Input();
  in.pixel_policy = c.policy;
  in.activation = c.activation;
  in.source_preservation = c.preservation;
  in.head_pose_coverage = 0.25;
  if (c.blur) {
    in.motion_blur_velocity = &velocity;
    in.motion_blur_amount = 0.5;
  }
  UhdDetailExecutionOptions options;
  options.serial_rows = true;  // the cases themselves run side by side
  const Components r = RunComponents(in, options);
  if (!r.status.ok()) return "status " + r.status.message;
  if (std::string fault = FieldFault(r.pull); !fault.empty()) return fault;
  for (const float w : r.weight) {
    // Written as a negated range so that NaN fails too.
    if (!(w >= 0.0f && w <= 1.0f)) return "weight map outside [0, 1]";
  }
  std::vector<float> detail;
  // The warp is given the components just as the reprojection returned them, so this also checks
  // that their sizes fit together.
  const Status warp = ComposeSourcePullField(c.scene->source, r.pull, r.correction, r.weight, detail);
  if (!warp.ok()) return "warp refused: " + warp.message;
  std::istringstream line(FormatUhdDetailReprojectionTimings(r.diagnostics));
  std::string pair;
  int pairs = 0;
  // The line is split at whitespace, and each piece needs text on both sides of its first equals
  // sign: "a=1" passes, "=1" and "a=" are faults.
  while (line >> pair) {
    const auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size()) return "timings pair " + pair;
    ++pairs;
  }
  // The count is exact, so adding or removing a timing means changing it here as well.
  return pairs == 29 ? std::string() : "timings pairs " + std::to_string(pairs);
}

// Every policy (mouth x eyes x Auto x activation x preservation x blur) on the opening and the
// closing edit.
TEST(ReprojectUhdDetail, EveryPolicyGivesABoundedFieldTheWarpAccepts) {
  // Two values per cell, the same velocity (3, -1.5) everywhere. Only the cases with blur read it.
  std::vector<float> velocity(kCells * 2);
  for (std::size_t i = 0; i < kCells; ++i) {
    velocity[i * 2] = 3.0f;
    velocity[i * 2 + 1] = -1.5f;
  }
  // Both scenes are built once, before the workers start, and are then only read.
  const Scene opening(Opening(), 1024);
  const Scene closing(Closing(), 1024);
  std::vector<PolicyCase> cases;
  for (const Scene* scene : {&opening, &closing}) {
    for (int mouth = 0; mouth <= 2; ++mouth) {
      for (int eyes = 0; eyes <= 1; ++eyes) {
        for (const bool automatic : {false, true}) {
          for (const double activation : {0.5, 1.0}) {
            for (const double preservation : {0.0, 0.5, 1.0}) {
              for (const bool blur : {false, true}) {
                std::ostringstream name;
                name << (scene == &opening ? "opening" : "closing") << " mouth " << mouth << " eyes " << eyes
                     << " auto " << automatic << " activation " << activation << " preservation "
                     << preservation << " blur " << blur;
                // The loops give 2 x 3 x 2 x 2 x 2 x 3 x 2 = 288 cases.
                cases.push_back(
                    {name.str(), scene, {mouth, eyes, automatic}, activation, preservation, blur});
              }
            }
          }
        }
      }
    }
  }
  // Sized before the workers start: each writes only the entries of the cases it took, so the
  // strings need no lock and the vector never reallocates under them.
  std::vector<std::string> faults(cases.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([&] {
      // The atomic increment hands each index to one worker. A worker stops when it draws an index
      // past the end, so slow cases do not hold up a fixed share of the list.
      for (std::size_t i = next++; i < cases.size(); i = next++)
        faults[i] = CheckPolicyCase(cases[i], velocity);
    });
  }
  for (std::thread& t : workers) t.join();
  // The expectations run here after the join, where a fault can be reported with the name of its
  // case.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(faults[i], "") << cases[i].name;
}

// The Auto path makes what it reads from Z and the photograph alone on a task of its own, beside
// the edit motion and the registration: run so, with every task run in turn on the calling
// thread, and with its native planes handed to a release group at the end, it gives the same
// components bit for bit.
TEST(ReprojectUhdDetail, AutoPathGivesTheSameComponentsWhetherItsTaskRunsBesideOrInTurn) {
  const Scene scene(Opening(), 1024);
  for (const double activation : {0.5, 1.0}) {
    UhdDetailReprojectionInput in = scene.Input();
    in.pixel_policy = {0, 0, true};
    in.activation = activation;
    in.source_preservation = 1.0;
    in.placement_softness = 1.5;
    const Components beside = RunComponents(in);
    Components in_turn;
    {
      // Holds only to the end of this block, so the later runs may use tasks of their own again.
      const ScopedSequentialTasks sequential;
      in_turn = RunComponents(in);
    }
    ASSERT_TRUE(beside.status.ok()) << beside.status.message;
    ASSERT_TRUE(in_turn.status.ok()) << in_turn.status.message;
    // If the run had fallen back, the equalities below would compare two fallbacks and say nothing
    // about the Auto path.
    EXPECT_EQ(beside.diagnostics.automatic_mouth_fallback, 0) << "the Auto registration was not made";
    EXPECT_GT(beside.diagnostics.automatic_detail_mean_weight, 0.0);
    EXPECT_EQ(beside.diagnostics.automatic_detail_mean_weight,
              in_turn.diagnostics.automatic_detail_mean_weight);
    EXPECT_EQ(beside.pull, in_turn.pull) << "activation " << activation;
    EXPECT_EQ(beside.weight, in_turn.weight) << "activation " << activation;
    EXPECT_EQ(beside.limit, in_turn.limit) << "activation " << activation;
    // Declared outside the run because the planes are freed on it after the reprojection has
    // returned. The wait comes before the count and the components are read.
    TaskGroup release;
    UhdDetailExecutionOptions options;
    options.release = &release;
    const Components released = RunComponents(in, options);
    release.Wait();
    EXPECT_EQ(release.threaded(), 1u) << "the planes were not handed over";
    EXPECT_EQ(released.pull, beside.pull) << "activation " << activation;
    EXPECT_EQ(released.weight, beside.weight) << "activation " << activation;
    // The Auto path replaces the neutral reprojection's pull, but a refined run still adds up
    // that reprojection's trust as its coverage.
    UhdDetailExecutionOptions refined;
    refined.refine = true;
    const Components fine = RunComponents(in, refined);
    ASSERT_TRUE(fine.status.ok()) << fine.status.message;
    EXPECT_GT(fine.diagnostics.enhanced_detail_coverage, 0.0) << "activation " << activation;
    EXPECT_EQ(fine.diagnostics.enhanced_fine_coverage, fine.diagnostics.enhanced_detail_coverage);
    EXPECT_EQ(beside.diagnostics.enhanced_detail_coverage, 0.0) << "activation " << activation;
  }
}

TEST(ReprojectUhdDetail, InvalidInputsFailWithEmptyOutputsAndDiagnostics) {
  Scene scene(Opening(), 512);
  UhdDetailSource no_photo = scene.source;
  // The residual takes its size from the photograph, so it must be filled before the photograph is
  // cleared. The source then still holds data and lacks only the photograph.
  no_photo.residual.assign(no_photo.photograph.size(), 0.0f);
  no_photo.photograph.clear();
  std::vector<float> short_decode(100, 0.0f);
  std::vector<float> nan_visibility(64 * 64, 1.0f);
  nan_visibility[5] = NAN;
  // The 100-value buffers break the size rules. The full-size ones with 1.5 satisfy those and
  // break only the range rules, so each reaches a different message.
  std::vector<float> paste_short(100, 0.5f);
  std::vector<float> paste_high(kCells, 1.5f);
  std::vector<float> motion(kCells * 4, 0.0f);
  std::vector<float> amount(kCells, 0.5f);
  std::vector<float> amount_high(kCells, 1.5f);
  std::vector<float> velocity(kCells * 2, 1.0f);
  const char* kInvalid = "UHD detail reprojection received invalid inputs.";
  // A named change to a valid input, with the exact message it must give. The status code is the
  // same for all the cases, so only the message shows which check refused.
  struct Case {
    const char* name;
    std::function<void(UhdDetailReprojectionInput&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"no source", [](auto& in) { in.source = nullptr; }, kInvalid},
      {"short decode", [&](auto& in) { in.edited_decode = &short_decode; }, kInvalid},
      {"mouth 3", [](auto& in) { in.pixel_policy.mouth = 3; }, kInvalid},
      {"eyes 2", [](auto& in) { in.pixel_policy.eyes = 2; }, kInvalid},
      {"negative activation", [](auto& in) { in.activation = -0.01; }, kInvalid},
      {"NaN activation", [](auto& in) { in.activation = NAN; }, kInvalid},
      {"head-pose coverage 1.5", [](auto& in) { in.head_pose_coverage = 1.5; }, kInvalid},
      {"preservation 1.5", [](auto& in) { in.source_preservation = 1.5; },
       "UHD detail received invalid source preservation."},
      {"blur amount 2", [&](auto& in) { in.motion_blur_amount = 2.0; },
       "UHD detail received invalid motion blur velocity."},
      {"short velocity",
       [&](auto& in) {
         // The blur is turned on, and a 100-value buffer takes the place of the 524288 values that
         // two per cell would need.
         in.motion_blur_amount = 0.5;
         in.motion_blur_velocity = &paste_short;
       },
       "UHD detail received invalid motion blur velocity."},
      {"NaN neutral visibility", [&](auto& in) { in.neutral_visibility = &nan_visibility; },
       "UHD detail received nonfinite neutral visibility."},
      {"no photograph", [&](auto& in) { in.source = &no_photo; },
       "UHD detail requires the prepared native photograph."},
      {"no current edit", [](auto& in) { in.current_edited_decode = nullptr; },
       "UHD feature visibility requires the current edited decode."},
      {"source-only without geometry",
       [](auto& in) {
         // Mouth 0, eyes 0 and Auto off make the source-only policy, so both the policy and the
         // geometry are changed to reach this refusal.
         in.feature_geometry = nullptr;
         in.pixel_policy = {0, 0, false};
       },
       "Source-only UHD requires source feature geometry."},
      {"paste-back size",
       [&](auto& in) {
         in.source_preservation = 0.5;
         in.paste_back_support = &paste_short;
       },
       "Standard paste-back support has invalid dimensions."},
      {"paste-back range",
       [&](auto& in) {
         in.source_preservation = 0.5;
         in.paste_back_support = &paste_high;
       },
       "Standard paste-back support must be finite and within [0,1]."},
      {"stabilised motion alone", [&](auto& in) { in.stabilized_edit_motion = &motion; },
       "Stabilized UHD edit motion must be 512 x 512 with an amount."},
      {"stabilised amount alone", [&](auto& in) { in.stabilized_edit_motion_amount = &amount; },
       "Stabilized UHD edit motion must be 512 x 512 with an amount."},
      {"stabilised amount 1.5",
       [&](auto& in) {
         in.stabilized_edit_motion = &motion;
         in.stabilized_edit_motion_amount = &amount_high;
       },
       "Stabilized UHD edit motion must be finite with an amount in [0,1]."},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh input, so one change cannot leak into the next.
    UhdDetailReprojectionInput in = scene.Input();
    c.change(in);
    Components r = RunComponents(in);
    EXPECT_EQ(r.status.code, StatusCode::kInvalidArgument) << c.name;
    EXPECT_EQ(r.status.message, c.message) << c.name;
    EXPECT_TRUE(r.pull.empty() && r.weight.empty() && r.detail.empty()) << c.name;
    // The time is recorded on a refusal too, so the diagnostics are filled in on the early way
    // out.
    EXPECT_GT(r.diagnostics.total_ms, 0.0) << c.name;
  }
  // The edges of the ranges are accepted.
  for (const double edge : {0.0, 1.0}) {
    UhdDetailReprojectionInput in = scene.Input(false);
    // Negative zero compares equal to 0 and is accepted, where -0.01 above is refused.
    in.activation = -0.0;
    in.head_pose_coverage = edge;
    in.source_preservation = edge;
    EXPECT_TRUE(RunComponents(in).status.ok()) << edge;
  }
}

TEST(ReprojectUhdDetail, CancelAnywhereIsCodeOneAndComponentsWithoutAFieldCompose) {
  Scene scene(Opening(), 512);
  // The poll at which the host throws. The 30 relies on the run polling at least that often: with
  // fewer polls the run would succeed and the check below would fail.
  for (const int throw_at : {1, 2, 3, 6, 9, 14, 30}) {
    UhdDetailExecutionOptions options;
    int polls = 0;
    options.cancel = [&]() -> bool {
      // The callback throws instead of returning true. The reprojection must turn that into the
      // cancelled status and not let the exception out to its caller.
      if (++polls >= throw_at) throw std::runtime_error("host gone");
      return false;
    };
    const Components r = RunComponents(scene.Input(false), options);
    EXPECT_EQ(r.status.code, StatusCode::kCancelled) << throw_at;
    EXPECT_TRUE(r.pull.empty()) << throw_at;
    // Polls 2 to 9 are the edit magnitude's row blocks.
    if (throw_at == 3) {
      EXPECT_EQ(r.status.message, "UHD detail processing was cancelled.");
    }
  }
  UhdDetailExecutionOptions components;
  components.component_outputs = true;
  std::vector<float> detail;
  std::vector<float> weight;
  UhdDetailReprojectionOutputs outputs;
  // Only the weight map is asked for. Without a pull field among the outputs the detail is still
  // composed at the photograph's size, even with component outputs on.
  outputs.weight_map = &weight;
  ASSERT_TRUE(ReprojectUhdDetail(scene.Input(false), detail, nullptr, components, outputs).ok());
  EXPECT_EQ(detail.size(), scene.source.photograph.size());
  EXPECT_EQ(weight.size(), kCells);
}

TEST(ReprojectUhdDetail, MouthFeatherRadiusStaysWithin16And96) {
  // The pairs fit 8 + 3 x longest, held within 16 and 96: 4 gives 20 and 20 gives 68, while 2
  // would give 14 and is raised to 16, and 40 would give 128 and is cut to 96.
  const std::pair<double, double> cases[] = {{0.0, 16.0},  {2.0, 16.0},  {4.0, 20.0}, {20.0, 68.0},
                                             {29.3, 95.9}, {40.0, 96.0}, {1e9, 96.0}};
  for (const auto& [longest, radius] : cases)
    EXPECT_NEAR(UhdMouthFeatherRadius(longest), radius, 1e-9) << longest;
}

TEST(BlendStabilizedEditFlow, BlendsByTheAmountOrRefusesHalfGivenMotion) {
  cv::Mat forward(512, 512, CV_32FC2, cv::Scalar(2.0, 0.0));
  cv::Mat backward(512, 512, CV_32FC2, cv::Scalar(-2.0, 0.0));
  // Four values per cell: the forward x and y, then the backward x and y. Each cell moves 4
  // forward and -4 backward, twice the flows above.
  std::vector<float> motion(kCells * 4);
  for (std::size_t i = 0; i < kCells; ++i) {
    motion[i * 4] = 4.0f;
    motion[i * 4 + 2] = -4.0f;
  }
  std::vector<float> amount(kCells, 0.0f);
  amount[0] = 1.0f;
  amount[1] = 0.5f;
  UhdDetailReprojectionInput in;
  EXPECT_TRUE(BlendStabilizedEditFlow(in, forward, backward).ok());  // neither given
  in.stabilized_edit_motion = &motion;
  in.stabilized_edit_motion_amount = &amount;
  // The flows are blended in place, flow + amount x (motion - flow). Cell 0 with amount 1 takes
  // the motion's 4, cell 1 with 0.5 gets 2 + 0.5 x 2 = 3, and cell 2 with 0 keeps its 2.
  ASSERT_TRUE(BlendStabilizedEditFlow(in, forward, backward).ok());
  EXPECT_EQ(forward.at<cv::Vec2f>(0, 0), cv::Vec2f(4.0f, 0.0f));
  EXPECT_EQ(forward.at<cv::Vec2f>(0, 1), cv::Vec2f(3.0f, 0.0f));
  EXPECT_EQ(backward.at<cv::Vec2f>(0, 1), cv::Vec2f(-3.0f, 0.0f));
  EXPECT_EQ(forward.at<cv::Vec2f>(0, 2), cv::Vec2f(2.0f, 0.0f));
  cv::Mat small(256, 256, CV_32FC2);
  EXPECT_EQ(BlendStabilizedEditFlow(in, small, backward).message,
            "Stabilized UHD edit motion must be 512 x 512 with an amount.");
  // Index 7 is the backward y of cell 1, so one bad value in the last channel is enough for a
  // refusal.
  motion[7] = NAN;
  EXPECT_EQ(BlendStabilizedEditFlow(in, forward, backward).message,
            "Stabilized UHD edit motion must be finite with an amount in [0,1].");
}

TEST(CarriedRegistration, SeedAndBlendFollowTheAmount) {
  std::vector<float> carried(kCells * 2, 3.0f);
  std::vector<float> zero(kCells, 0.0f);
  std::vector<float> half(kCells, 0.5f);
  // Cells 0, 1 and 2 now have the amounts 1, -0 and 0.5, covering full, no and half blending. The
  // negative zero must count as 0, not as out of range.
  half[0] = 1.0f;
  half[1] = -0.0f;
  UhdDetailReprojectionInput in;
  cv::Mat seed;
  cv::Mat amount;
  // With nothing carried, the call succeeds and leaves the seed empty, so callers must test for an
  // empty seed as well as the status.
  ASSERT_TRUE(CarriedRegistrationSeed(in, seed, amount).ok());
  EXPECT_TRUE(seed.empty());

  in.carried_registration = &carried;
  EXPECT_EQ(CarriedRegistrationSeed(in, seed, amount).message,
            "A carried Auto registration must be 512 x 512 with an amount.");
  in.stabilized_edit_motion_amount = &zero;  // the fallback amount, all 0: no seed
  ASSERT_TRUE(CarriedRegistrationSeed(in, seed, amount).ok());
  EXPECT_TRUE(seed.empty() && amount.empty());
  // The registration's own amount takes precedence: the stabilised amount is still all 0, yet a
  // seed now comes back.
  in.carried_registration_amount = &half;
  ASSERT_TRUE(CarriedRegistrationSeed(in, seed, amount).ok());
  ASSERT_FALSE(seed.empty());
  // As the seed points into the caller's vector, that vector must outlive it and must not be
  // resized while it is in use.
  EXPECT_EQ(seed.ptr<float>(), carried.data());  // a view, not a copy

  cv::Mat registration(512, 512, CV_32FC2, cv::Scalar(1.0, 1.0));
  // From 1 towards the carried 3: amount 1 gives 3, amount 0 keeps 1, and 0.5 gives 1 + 0.5 x 2 =
  // 2.
  ASSERT_TRUE(BlendStabilizedRegistration(in, registration).ok());
  EXPECT_EQ(registration.at<cv::Vec2f>(0, 0), cv::Vec2f(3.0f, 3.0f));
  EXPECT_EQ(registration.at<cv::Vec2f>(0, 1), cv::Vec2f(1.0f, 1.0f));
  EXPECT_EQ(registration.at<cv::Vec2f>(0, 2), cv::Vec2f(2.0f, 2.0f));

  // The input holds a pointer to this vector, so the bad amount is seen without setting it again.
  // The seed and the blend each check the range themselves.
  half[3] = 1.5f;
  EXPECT_EQ(CarriedRegistrationSeed(in, seed, amount).message,
            "A carried Auto registration must be finite with an amount in [0,1].");
  EXPECT_EQ(BlendStabilizedRegistration(in, registration).message,
            "A carried Auto registration must be finite with an amount in [0,1].");
  // An amount without a registration is refused even with the stabilised amount given.
  in.carried_registration = nullptr;
  EXPECT_EQ(BlendStabilizedRegistration(in, registration).message,
            "A carried Auto registration amount needs a carried registration.");
}

TEST(BuildAutomaticDetail, WithoutGeometryTheWeightIsTheAgreementAveragedOverTheCrop) {
  Scene scene(Opening(), 1024);
  // Wraps the scene's own photograph without copying it, so the scene must stay alive and its
  // vector must keep its size while photo is used.
  cv::Mat photo(1024, 1024, CV_32FC3, scene.source.photograph.data());
  // The edited image is the low-passed photograph at the crop grid: it agrees with itself.
  cv::Mat low;
  cv::GaussianBlur(photo, low, cv::Size(0, 0), 1.6, 1.6, cv::BORDER_REPLICATE);
  cv::Mat edited;
  cv::resize(low, edited, cv::Size(512, 512), 0, 0, cv::INTER_AREA);
  AutomaticDetail detail;
  ASSERT_TRUE(BuildAutomaticDetail(nullptr, edited, cv::Mat::zeros(512, 512, CV_32FC2), cv::Mat(), photo,
                                   0.0f, 0.0f, 2.0f, detail, {})
                  .ok());
  EXPECT_EQ(detail.contact_exclusion, 0.0f);
  // Without geometry no cell is left out, so the reported mean is the plain mean of the weight
  // map.
  EXPECT_NEAR(detail.mean_weight, cv::mean(detail.weight)[0], 1e-12);
  EXPECT_GT(detail.mean_weight, 0.8);
  EXPECT_EQ(detail.low_pass_photograph.size(), cv::Size(1024, 1024));
  // The blurs made ahead give the same record bit for bit.
  AutomaticDetailBlurs blurs;
  // Given the same 2.0f as the builds, since the results are compared for equality.
  BlurAutomaticDetailInputs(edited, photo, 2.0f, blurs);
  AutomaticDetail ahead;
  ASSERT_TRUE(BuildAutomaticDetail(nullptr, edited, cv::Mat::zeros(512, 512, CV_32FC2), cv::Mat(), blurs,
                                   0.0f, 0.0f, 2.0f, ahead, {})
                  .ok());
  // The infinity norm is the largest absolute difference, so 0 means that all the values agree.
  EXPECT_EQ(cv::norm(ahead.weight, detail.weight, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(ahead.low_pass_photograph, detail.low_pass_photograph, cv::NORM_INF), 0.0);
  EXPECT_EQ(ahead.mean_weight, detail.mean_weight);
  // A build in working planes another build left, with another registration, gives the same.
  AutomaticDetail moved;
  ASSERT_TRUE(BuildAutomaticDetail(nullptr, edited, cv::Mat(512, 512, CV_32FC2, cv::Scalar(3, -2)), cv::Mat(),
                                   blurs, 0.0f, 0.0f, 2.0f, moved, {})
                  .ok());
  // The shifted registration must change the weight, or the comparison after it would not show
  // whether anything was carried over.
  EXPECT_GT(cv::norm(moved.weight, ahead.weight, cv::NORM_INF), 0.0);
  // Dropping the record lets go of its planes, so the next build may get memory that still holds
  // the shifted build's values. A cell read before it is written could then show up as a
  // difference.
  moved = AutomaticDetail{};
  AutomaticDetail again;
  ASSERT_TRUE(BuildAutomaticDetail(nullptr, edited, cv::Mat::zeros(512, 512, CV_32FC2), cv::Mat(), blurs,
                                   0.0f, 0.0f, 2.0f, again, {})
                  .ok());
  EXPECT_EQ(cv::norm(again.weight, ahead.weight, cv::NORM_INF), 0.0);

  // An edited set without a finite mouth counts as fully opened: the source's contact line is
  // excluded and its distance map raises this thread's scratch peak.
  const testing::FeatureFace face = testing::MakeFeatureFace(Opening());
  std::vector<Point2d> edited_points = face.edited;
  edited_points[70].x = NAN;
  UhdFeatureGeometry geometry = face.Geometry();
  geometry.edited = edited_points;
  // Cleared first, so a peak above 0 afterwards comes from this build. The peaks belong to the
  // thread, so they have to be read on the one that ran it.
  detail::RenderScratchThreadPeaks().uhd_bytes = 0;
  ASSERT_TRUE(BuildAutomaticDetail(&geometry, edited, cv::Mat::zeros(512, 512, CV_32FC2), cv::Mat(), photo,
                                   0.0f, 0.0f, 2.0f, detail, {})
                  .ok());
  EXPECT_GT(detail.contact_exclusion, 0.0f);
  EXPECT_GT(detail::RenderScratchThreadPeaks().uhd_bytes, 0u);
  EXPECT_EQ(BuildAutomaticDetail(&geometry, edited, cv::Mat::zeros(512, 512, CV_32FC2), cv::Mat(), photo,
                                 0.0f, 0.0f, 2.0f, detail, [] { return true; })
                .code,
            StatusCode::kCancelled);
  // The record still held the weight of the successful build, so a cancelled build must clear it
  // and not leave an old result behind.
  EXPECT_TRUE(detail.weight.empty());
}

}  // namespace
}  // namespace quorbelix
