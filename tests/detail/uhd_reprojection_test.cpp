/*
 * Runs the detail reprojection on a synthetic face whose neutral and edited decodes are known, and
 * checks the maps it returns and the image composed from them. Scene owns the buffers and Input
 * lends pointers to them; RunComponents asks for the separate maps, which the tests inspect or
 * pass to ComposeSourcePullField. Two tests fix exact results, one for an unedited face and one
 * for the temporal correction. The last test sweeps the pixel policies on six threads, collects a
 * fault text per case and asserts after the threads have joined.
 */
#include "detail/uhd_reprojection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <thread>

#include "detail/uhd_automatic_detail.h"
#include "detail/uhd_detail_transfer_field.h"
#include "imaging/original_source_warp.h"
#include "tests/support/flow_images.h"
#include "tests/support/synthetic_feature_face.h"

namespace quorbelix {
namespace {

// The maps hold one record per cell of a 512 x 512 grid, whatever the photograph's side is. The
// pull field has 6 or 10 floats per cell, the weight map one.
constexpr std::size_t kCells = 512 * 512;

// Copies a float image into a flat vector with interleaved channels. A matrix with gaps between
// its rows is cloned first, because the copy reads total() * channels() floats in one run from the
// first row.
std::vector<float> ToVector(const cv::Mat& m) {
  const cv::Mat c = m.isContinuous() ? m : m.clone();
  return std::vector<float>(c.ptr<float>(), c.ptr<float>() + c.total() * c.channels());
}

// The synthetic face as decodes and as a native photograph of side n (the neutral face with a
// fine texture, so that there is detail to carry), a full support and full visibility.
struct Scene {
  testing::FeatureFace face;
  UhdDetailSource source;
  std::vector<float> neutral, edited, visibility = std::vector<float>(64 * 64, 1.0f);
  UhdFeatureGeometry geometry;

  // Only the photograph is scaled to side n and given the texture; the two decodes stay as the
  // face supplies them. The photograph thus holds detail that the neutral decode lacks.
  Scene(const testing::FeatureFaceEdit& edit, int n) : face(testing::MakeFeatureFace(edit)) {
    neutral = ToVector(face.neutral_image);
    edited = ToVector(face.edited_image);
    geometry = face.Geometry();
    cv::Mat photo;
    cv::resize(face.neutral_image, photo, cv::Size(n, n), 0, 0, cv::INTER_CUBIC);
    photo += testing::FlowTexture(n, n, CV_32FC3, 0.05, 11);
    source.dimension = n;
    source.photograph = ToVector(photo);
    source.support.assign(static_cast<std::size_t>(n) * n, 1.0f);
  }

  // The input holds addresses of this scene's members, so the scene must outlive it. Changes made
  // to the scene before the call are seen through the pointers. Without geometry,
  // current_edited_decode is left unset too and the pixel policy is replaced.
  UhdDetailReprojectionInput Input(bool with_geometry = true) const {
    UhdDetailReprojectionInput in;
    in.neutral_decode = &neutral;
    in.edited_decode = &edited;
    in.edited_visibility = &visibility;
    in.source = &source;
    in.activation = 1.0;
    in.source_preservation = 1.0;
    if (with_geometry) {
      in.feature_geometry = &geometry;
      in.current_edited_decode = &edited;
    } else {
      in.pixel_policy = {2, 0, false};  // nothing source-only: no geometry needed
    }
    return in;
  }
};

testing::FeatureFaceEdit Opening() {
  testing::FeatureFaceEdit edit;
  edit.mouth_opening = 10.0;
  return edit;
}

testing::FeatureFaceEdit Closing() {
  testing::FeatureFaceEdit edit;
  edit.eye_closure = 0.5;
  edit.mouth_opening = -2.0;
  return edit;
}

struct Components {
  Status status;
  std::vector<float> detail, weight, pull, correction, limit, base;
  UhdDetailReprojectionDiagnostics diagnostics;
};

// Forces component_outputs on, whatever options the caller passes. The five maps go in by
// position, so their order here must match the order of the output struct's members.
Components RunComponents(const UhdDetailReprojectionInput& in, UhdDetailExecutionOptions options = {}) {
  Components c;
  options.component_outputs = true;
  c.status = ReprojectUhdDetail(in, c.detail, &c.diagnostics, options,
                                {&c.weight, &c.pull, &c.correction, &c.limit, &c.base});
  return c;
}

TEST(ReprojectUhdDetail, NoEditGivesTheIdentityAndComposesThePhotographExactly) {
  testing::FeatureFaceEdit none;
  Scene scene(none, 768);
  // Copying the neutral decode makes the two inputs equal bit for bit, which the exact comparisons
  // below depend on.
  scene.edited = scene.neutral;
  for (const bool correction : {false, true}) {
    // The second round repeats the checks with a constant correction of 0.02. It must come back
    // unchanged as a component, while the composed image still equals the photograph.
    if (correction) scene.source.temporal_correction.assign(scene.source.photograph.size(), 0.02f);
    const Components c = RunComponents(scene.Input());
    ASSERT_TRUE(c.status.ok()) << c.status.message;
    ASSERT_EQ(c.pull.size(), kCells * 6);
    for (std::size_t i = 0; i < kCells; ++i) {
      const float* p = c.pull.data() + i * 6;
      // The identity record is (0, 0, 1, 0, 0, 0): the weight at index 2 is one and the other five
      // values are zero. The comparison has no tolerance.
      ASSERT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0 && p[4] == 0 && p[5] == 0) << i;
    }
    EXPECT_EQ(c.weight, std::vector<float>(kCells, 0.0f));
    EXPECT_EQ(c.correction, scene.source.temporal_correction);
    std::vector<float> detail;
    ASSERT_TRUE(ReprojectUhdDetail(scene.Input(), detail).ok());
    EXPECT_EQ(detail, scene.source.photograph);
  }
}

// Composes the same scene in one call and again from its components. The one-call result must
// equal the warp that is given an empty correction, although the source carries 0.03 throughout.
TEST(ReprojectUhdDetail, ComposedPathAddsTheTemporalCorrectionNoSecondTime) {
  Scene scene(Opening(), 512);
  scene.source.temporal_correction.assign(scene.source.photograph.size(), 0.03f);
  const Components c = RunComponents(scene.Input(false));
  ASSERT_TRUE(c.status.ok()) << c.status.message;
  // The edit must leave some positive weight, so that the comparison does not run on an all-zero
  // weight map.
  ASSERT_GT(*std::max_element(c.weight.begin(), c.weight.end()), 0.0f);
  std::vector<float> composed;
  UhdDetailReprojectionDiagnostics d;
  ASSERT_TRUE(ReprojectUhdDetail(scene.Input(false), composed, &d, {}, {}).ok());
  std::vector<float> without;
  ASSERT_TRUE(ComposeSourcePullField(scene.source, c.pull, {}, c.weight, without).ok());
  EXPECT_EQ(composed, without);
  std::vector<float> twice;
  ASSERT_TRUE(
      ComposeSourcePullField(scene.source, c.pull, scene.source.temporal_correction, c.weight, twice).ok());
  // Passing the correction explicitly has to change the image. Otherwise the equality above would
  // hold whether or not the correction had been added again.
  EXPECT_NE(composed, twice);
}

// Why a field breaks the warp's rules, or empty: finite values, weights in [0, 1] with a sum of at
// most 1 + 1e-6.
std::string FieldFault(const std::vector<float>& pull) {
  if (pull.size() != kCells * 6 && pull.size() != kCells * 10)
    return "field size " + std::to_string(pull.size());
  // Both layouts share one loop: c is 6 or 10, and the size check above guarantees that the
  // division leaves no remainder.
  const std::size_t c = pull.size() / kCells;
  for (std::size_t i = 0; i < kCells; ++i) {
    const float* p = pull.data() + i * c;
    for (std::size_t k = 0; k < c; ++k) {
      if (!std::isfinite(p[k])) return "non-finite value at " + std::to_string(i);
    }
    double sum = 0.0;
    // Weights sit at index 2 and, in the ten-float layout, also at 8 and 9; the six-float layout
    // skips the last two. Weights of 0.7, 0.2 and 0.2 each pass the range check but fail on their
    // sum of 1.1.
    for (const std::size_t k : {std::size_t{2}, std::size_t{8}, std::size_t{9}}) {
      if (k >= c) continue;
      // Plain comparisons are enough here, because the loop above has already turned away NaN, for
      // which both would be false.
      if (p[k] < 0.0f || p[k] > 1.0f) return "weight outside [0, 1] at " + std::to_string(i);
      sum += p[k];
    }
    if (sum > 1.0 + 1e-6) return "weights sum above 1 at " + std::to_string(i);
  }
  return {};
}

// The scene is borrowed, not owned. It has to stay alive and unchanged until the worker threads
// have joined, since many cases read the same one.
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
    // The negated form also catches NaN, which fails both comparisons and would slip through a
    // test for w < 0 or w > 1.
    if (!(w >= 0.0f && w <= 1.0f)) return "weight map outside [0, 1]";
  }
  std::vector<float> detail;
  const Status warp = ComposeSourcePullField(c.scene->source, r.pull, r.correction, r.weight, detail);
  if (!warp.ok()) return "warp refused: " + warp.message;
  // The line is read as key=value pairs separated by white space. A pair without '=', or with
  // nothing before or after its first '=', is a fault.
  std::istringstream line(FormatUhdDetailReprojectionTimings(r.diagnostics));
  std::string pair;
  int pairs = 0;
  while (line >> pair) {
    const auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size()) return "timings pair " + pair;
    ++pairs;
  }
  // The count is exact, so adding or removing a timing in the formatter means changing 29 here as
  // well.
  return pairs == 29 ? std::string() : "timings pairs " + std::to_string(pairs);
}

// Every policy (mouth x eyes x Auto x activation x preservation x blur) on the opening and the
// closing edit.
TEST(ReprojectUhdDetail, EveryPolicyGivesABoundedFieldTheWarpAccepts) {
  // Two floats per cell, interleaved: the same velocity of (3, -1.5) in each cell. The workers
  // share this buffer and only read it.
  std::vector<float> velocity(kCells * 2);
  for (std::size_t i = 0; i < kCells; ++i) {
    velocity[i * 2] = 3.0f;
    velocity[i * 2 + 1] = -1.5f;
  }
  const Scene opening(Opening(), 1024);
  const Scene closing(Closing(), 1024);
  // The loops below give 2 scenes x 3 mouth x 2 eyes x 2 Auto x 2 activation x 3 preservation x 2
  // blur values, 288 cases in all.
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
                cases.push_back(
                    {name.str(), scene, {mouth, eyes, automatic}, activation, preservation, blur});
              }
            }
          }
        }
      }
    }
  }
  // Each case has its own slot and the vector is not resized while the threads run, so the workers
  // need no lock.
  std::vector<std::string> faults(cases.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([&] {
      // The atomic increment hands each index to one worker, which takes another as soon as it is
      // done. A worker stops at its first index past the end.
      for (std::size_t i = next++; i < cases.size(); i = next++)
        faults[i] = CheckPolicyCase(cases[i], velocity);
    });
  }
  for (std::thread& t : workers) t.join();
  // Asserting after the join keeps the expectations on the test's own thread and reports failures
  // in case order.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(faults[i], "") << cases[i].name;
}

}  // namespace
}  // namespace quorbelix
