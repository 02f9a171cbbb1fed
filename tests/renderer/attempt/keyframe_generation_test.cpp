/*
 * Drives PrepareKeyframeGeneration, the ahead-of-time measuring of motion steps and the choice of
 * keyframe frames through a context made of small callbacks. The callbacks read the fixture's
 * members, so a case first changes a member or swaps a callback, then calls Prepare and checks the
 * returned reason, the generation and the text of figures. An empty reason means the keyframe was
 * prepared, and a word names the step that rejected it. Cases that measure ahead fill a
 * KeyframeMotionPrefetch from the same context first and attach it before preparing, counting flow
 * calls to show that nothing is measured twice.
 */
#include "renderer/attempt/keyframe_generation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/render_scratch_peaks.h"
#include "detail/dense_flow_scope.h"
#include "imaging/task_group.h"
#include "renderer/attempt/canonical_references.h"
#include "tests/renderer/attempt/tracked_face.h"
#include "tests/renderer/support/reference_crops.h"

namespace quorbelix::native {
namespace {
namespace testing = ::quorbelix::testing;

// What the text holds when a keyframe is rejected before anything is measured. The first two
// figures are memberships and start at 0, so a passing case has to raise them. The other three
// start at 1. The carry_ms and decode_ms parts are absent because neither step ran.
constexpr const char* kUntouchedFigures = "0.000000:0.000000:1.000000:1.000000:1.000000";

// The matrices stay identity whatever the centre, so two crops from here differ only in their
// centre fields. Cases use that to move a face away without disturbing the mapping between crops.
CropTransform CropAt(double centre_x, double centre_y) {
  CropTransform crop;
  crop.forward = kIdentityMatrix3;
  crop.inverse = kIdentityMatrix3;
  crop.center_x = centre_x;
  crop.center_y = centre_y;
  crop.size = 512.0;
  return crop;
}

// The current face at (256, 256) with textured footage; neighbours and keyframes show the same
// footage through the same crop unless a case changes them. Flows are zero with full confidence,
// and the clock moves one millisecond at each reading.
class KeyframeGenerationTest : public ::testing::Test {
 public:
  // The context keeps pointers to the fixture's maps and flags, and its lambdas capture this. A
  // member changed after construction therefore takes effect at the next call, without rebuilding
  // the context.
  KeyframeGenerationTest() {
    landmarks_ = testing::UsableTrackedFace().landmarks;
    plan_ = std::make_shared<const FrameEdgeFillPlan>();
    context_.detail_products = &products_;
    // Products are delivered by storing them in the map under the offset, not by returning them,
    // so the caller has to look them up again after the call.
    context_.build_products = [this](std::int32_t offset, const cv::Mat&, const std::string&) {
      products_[offset] = UsableProducts();
    };
    // With tracking on, the current frame is used without a classify callback, and none is set
    // here. A case that turns tracking off has to supply one.
    context_.tracking = true;
    context_.current_frame = testing::TexturedCrop(0.0F);
    context_.current_label = "clip#10";
    context_.current_landmarks = landmarks_;
    context_.current_plan = plan_;
    context_.current_crop = CropAt(256.0, 256.0);
    context_.plans = &plans_;
    context_.footage = testing::TexturedCrop(0.0F);
    context_.support = cv::Mat(512, 512, CV_32FC1, cv::Scalar(1.0));
    // The offset is recorded before the refusal check, so sampled_ lists attempts in order,
    // including those that yield no footage.
    context_.native_detail_crop = [this](std::int32_t offset, const cv::Mat*, cv::Mat& out) {
      sampled_.push_back(offset);
      if (unsampled_.contains(offset)) return false;
      out = footage_;
      return true;
    };
    context_.in_current_shot = [this](std::int32_t offset) { return in_shot_.contains(offset); };
    context_.complete = &complete_;
    context_.stale = [this] { return stale_; };
    // Both flows are filled in even when flow_status_ is an error, so a failing case shows that
    // the status decides, not missing output.
    context_.estimate_flow = [this](const cv::Mat&, const cv::Mat&, cv::Mat& forward, cv::Mat& backward,
                                    const CancelCallback&) {
      forward = cv::Mat(512, 512, CV_32FC2, cv::Scalar::all(0.0));
      // A plain cv::Mat assignment would make both directions share one buffer, and a write to one
      // would then change the other.
      backward = forward.clone();
      return flow_status_;
    };
    context_.flow_confidence = [this](const cv::Mat&, const cv::Mat&, const cv::Mat&, const cv::Mat&) {
      return confidence_;
    };
    // The hook runs ahead of the status check, so a case can change state in the middle of a
    // decode, after the earlier steps have passed. The reference is filled only on success.
    const auto prepared = [this](std::int32_t, CanonicalFeatureInput& input) {
      if (before_decode_) before_decode_();
      if (decode_status_.ok()) input.spatial_reference = testing::TexturedReference(0.0F);
      return decode_status_;
    };
    context_.prepare = [prepared](const CanonicalCrops&, std::span<const Point2d>, const CropTransform&,
                                  std::int32_t offset, CanonicalFeatureInput& input,
                                  CanonicalUse) { return prepared(offset, input); };
    context_.sample_and_prepare = [prepared](const cv::Mat&, std::span<const Point2d>, const CropTransform&,
                                             std::int32_t offset, CanonicalFeatureInput& input,
                                             CanonicalUse) { return prepared(offset, input); };
    // A duration equals the number of readings from its start to its end: two successive readings
    // give exactly 1 ms. An extra reading inside a timed step would turn the expected
    // carry_ms=1.000000 into 2.000000.
    context_.now = [this] { return TelemetryTimePoint(std::chrono::milliseconds(++ticks_)); };
  }

  // An empty reason marks products as usable; a word there becomes the rejection. The centre is a
  // parameter so that a case can place the face far from the current one at x = 256.
  DetailProducts UsableProducts(double centre_x = 256.0) const {
    DetailProducts products;
    products.reason.reset();
    products.geometry.crop = CropAt(centre_x, 256.0);
    products.geometry.landmarks = landmarks_;
    products.crop = testing::TexturedCrop(0.0F);
    return products;
  }

  // Each call overwrites generation_ and text_, so a test comparing two preparations has to copy
  // them in between.
  std::string Prepare(std::int32_t offset, double weight = 0.5) {
    return PrepareKeyframeGeneration(context_, offset, weight, generation_, text_);
  }

  // Keeps a textured frame at `offset` in the context's ledger for `stages`.
  void KeepInLedger(std::int32_t offset, DetailStage stages) {
    // Labels continue the current frame's "clip#10", so offset 6 is stored as "clip#16". The
    // context has no ledger until this helper is called.
    ledger_.Store(offset, testing::TexturedCrop(0.0F), "clip#" + std::to_string(10 + offset), stages);
    context_.ledger = &ledger_;
  }

  std::vector<Point2d> landmarks_;
  EdgeFillPlanPtr plan_;
  std::map<std::int32_t, DetailProducts> products_;
  std::map<std::int32_t, EdgeFillPlanPtr> plans_;
  cv::Mat footage_ = testing::TexturedCrop(0.0F);
  std::set<std::int32_t> unsampled_;
  std::set<std::int32_t> in_shot_;
  std::vector<std::int32_t> sampled_;
  // Starts true and is cleared when a neighbour's motion could not be measured although the
  // keyframe itself was accepted.
  bool complete_ = true;
  bool stale_ = false;
  Status flow_status_;
  cv::Mat confidence_ = cv::Mat(512, 512, CV_32FC1, cv::Scalar(1.0));
  Status decode_status_;
  std::function<void()> before_decode_;
  std::int64_t ticks_ = 0;
  RenderMemoryFrameCounters counters_;
  // Holds the address of counters_, which must stay declared above it so that it is constructed
  // first and destroyed last.
  DetailFrameLedger ledger_{&counters_};
  KeyframeGenerationContext context_;
  KeyframeGeneration generation_;
  std::string text_;
};

TEST_F(KeyframeGenerationTest, TheCurrentFrameIsItsOwnKeyframeWithFullMembershipsAndItsShareWeight) {
  EXPECT_EQ(Prepare(0, 0.4), "");
  EXPECT_EQ(generation_.offset, 0);
  EXPECT_DOUBLE_EQ(generation_.weight, 0.4);
  EXPECT_TRUE(generation_.trust_mask.empty());  // no neighbour in the shot
  EXPECT_EQ(generation_.generation_map.size(), cv::Size(512, 512));
  // The exact text also pins the number of clock readings: one interval for the carry and one for
  // the decodes.
  EXPECT_EQ(text_, "1.000000:1.000000:1.000000:1.000000:1.000000:carry_ms=1.000000:decode_ms=1.000000");
  EXPECT_EQ(plans_.at(0), plan_);
  EXPECT_TRUE(complete_);
}

TEST_F(KeyframeGenerationTest, AKeyframeNearbyCarriesItsMembershipsFitAndTrust) {
  products_[4] = UsableProducts();
  EXPECT_EQ(Prepare(4, 0.5), "");
  EXPECT_DOUBLE_EQ(generation_.weight, 0.5);  // both memberships 1 for the same face and footage
  EXPECT_EQ(generation_.trust_mask.size(), cv::Size(512, 512));
  // rfind with position 0 is a prefix test. Only the two memberships are pinned here; the fit
  // figures after them are left open.
  EXPECT_EQ(text_.rfind("1.000000:1.000000:", 0), 0u) << text_;
  EXPECT_NE(text_.find(":carry_ms=1.000000:decode_ms=1.000000"), std::string::npos) << text_;
}

// Motion steps measured ahead, on tasks, are the ones the preparations take: the generations and
// their texts come out as when each step measures its own, no step measures again, and a keyframe
// rejected before its motion step gets nothing measured.
TEST_F(KeyframeGenerationTest, MotionStepsMeasuredAheadServeThePreparationsThatNeedThem) {
  // Atomic because the callbacks may run on task threads while motion is measured ahead.
  std::atomic<int> measured{0};
  std::atomic<int> confidences{0};
  std::atomic<int> elsewhere{0};  // confidences measured off this thread
  const std::thread::id here = std::this_thread::get_id();
  context_.flow_confidence = [&](const cv::Mat&, const cv::Mat&, const cv::Mat&, const cv::Mat&) {
    ++confidences;
    if (std::this_thread::get_id() != here) ++elsewhere;
    return confidence_;
  };
  context_.estimate_flow = [&measured](const cv::Mat&, const cv::Mat& keyframe, cv::Mat& forward,
                                       cv::Mat& backward, const CancelCallback&) {
    ++measured;
    // A flow that tells the keyframes apart: a shift by the footage's first value.
    const float shift = keyframe.at<cv::Vec3f>(0, 0)[0];
    forward = cv::Mat(512, 512, CV_32FC2, cv::Scalar(shift, -shift));
    backward = cv::Mat(512, 512, CV_32FC2, cv::Scalar(-shift, shift));
    return Status();
  };
  // Offset 4 is a keyframe and offset 1 is the neighbour used when the current frame is the
  // keyframe. Offset -2 has no footage, since it must be rejected before sampling.
  std::map<std::int32_t, cv::Mat> footage{{4, testing::TexturedCrop(0.25F)},
                                          {1, testing::TexturedCrop(0.5F)}};
  context_.native_detail_crop = [&footage](std::int32_t offset, const cv::Mat*, cv::Mat& out) {
    if (!footage.contains(offset)) return false;
    out = footage.at(offset);
    return true;
  };
  products_[4] = UsableProducts();
  products_[-2] = UsableProducts(256.0 + 2000.0);  // another face: rejected before its motion step
  in_shot_ = {1};
  // These three need two motion steps: one for 4, none for the rejected -2, and one for 0 through
  // its only neighbour in the shot, +1.
  const std::vector<std::int32_t> offsets{4, -2, 0};

  std::vector<KeyframeGeneration> alone;
  std::vector<std::string> outcomes;  // reason and text
  for (const std::int32_t offset : offsets) {
    // text_ is passed to the concatenation by reference and read after Prepare has returned, so it
    // holds this call's text, not the previous one's.
    outcomes.push_back(Prepare(offset) + "|" + text_);
    alone.push_back(generation_);
  }
  EXPECT_EQ(measured.load(), 2);
  EXPECT_EQ(confidences.load(), 2);

  measured = 0;
  confidences = 0;
  // The scratch peak the steps measured here raised; measured ahead they raise the same, even on
  // a task thread that an earlier task left with a larger peak of its own.
  std::uint64_t& peak = quorbelix::detail::RenderScratchThreadPeaks().stabilizer_bytes;
  // The reference above is to this thread's own value. Saving it and then zeroing it means that
  // the later comparison passes only if the steps measured ahead report their peak back to this
  // thread.
  const std::uint64_t own_peak = peak;
  peak = 0;
  // About 1.1e12 bytes, far beyond what a 512 by 512 step could use, so a peak leaking from the
  // earlier task cannot be mistaken for a real one.
  constexpr std::uint64_t kEarlierTasksPeak = std::uint64_t{1} << 40;
  TaskGroup earlier;
  earlier.Run([] { quorbelix::detail::RenderScratchThreadPeaks().stabilizer_bytes = kEarlierTasksPeak; });
  earlier.Wait();
  KeyframeMotionPrefetch prefetch;
  PrefetchKeyframeMotion(context_, offsets, prefetch);
  EXPECT_EQ(prefetch.started(), 2u);
  // The context only points at the prefetch, so the prefetch has to outlive the preparations that
  // take steps from it.
  context_.prefetched = &prefetch;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    SCOPED_TRACE("offset " + std::to_string(offsets[i]));
    EXPECT_EQ(Prepare(offsets[i]) + "|" + text_, outcomes[i]);
    EXPECT_EQ(generation_.weight, alone[i].weight);
    for (const auto& [ahead, own] : {std::pair{&generation_.generation_map, &alone[i].generation_map},
                                     std::pair{&generation_.trust_mask, &alone[i].trust_mask}}) {
      // Emptiness is compared first because cv::norm cannot compare an empty matrix with a filled
      // one. A NORM_INF of 0 then means that the largest difference is zero, so the results are
      // identical and not merely close.
      ASSERT_EQ(ahead->empty(), own->empty());
      if (!own->empty()) {
        EXPECT_EQ(cv::norm(*ahead, *own, cv::NORM_INF), 0.0);
      }
    }
  }
  EXPECT_EQ(measured.load(), 2) << "a motion step measured a flow that was measured ahead";
  EXPECT_EQ(confidences.load(), 2) << "a motion step measured again what was measured ahead";
  // This counter is not reset between the passes, so a total of 2 also shows that the first pass
  // took its confidences on this thread.
  EXPECT_EQ(elsewhere.load(), 2) << "the motion steps after the flows were not measured ahead";
  EXPECT_EQ(peak, own_peak) << "a motion step measured ahead reported another task's scratch peak";

  // Another support is another motion step: it is measured where it is needed.
  context_.support = cv::Mat(512, 512, CV_32FC1, cv::Scalar(0.5));
  // The prefetch is still attached, but its step for offset 4 was measured with a support of 1.0.
  // With 0.5 it no longer matches, and the count goes from 2 to 3.
  Prepare(4);
  EXPECT_EQ(measured.load(), 3);

  // Measured in turn, nothing is measured ahead.
  const ScopedSequentialTasks in_turn;
  KeyframeMotionPrefetch none;
  PrefetchKeyframeMotion(context_, offsets, none);
  EXPECT_EQ(none.started(), 0u);
}

// Motion steps started on another thread and adopted serve the preparations as their own would;
// only those the stage asks for again are kept, and the others count nowhere.
TEST_F(KeyframeGenerationTest, AdoptedMotionStepsServeOnlyTheStepsTheStageAsksFor) {
  std::atomic<int> measured{0};
  context_.estimate_flow = [&measured](const cv::Mat&, const cv::Mat& keyframe, cv::Mat& forward,
                                       cv::Mat& backward, const CancelCallback&) {
    ++measured;
    // Reports one CPU estimate to the dense flow statistics, which lets the test tell flows that
    // were run from flows that were counted.
    RecordDenseFlowResult(DenseFlowBackend::kCpu, 0, 1.0, "");
    const float shift = keyframe.at<cv::Vec3f>(0, 0)[0];
    forward = cv::Mat(512, 512, CV_32FC2, cv::Scalar(shift, -shift));
    backward = cv::Mat(512, 512, CV_32FC2, cv::Scalar(-shift, shift));
    return Status();
  };
  const std::map<std::int32_t, cv::Mat> footage{{4, testing::TexturedCrop(0.25F)},
                                                {-2, testing::TexturedCrop(0.5F)}};
  context_.native_detail_crop = [&footage](std::int32_t offset, const cv::Mat*, cv::Mat& out) {
    out = footage.at(offset);
    return true;
  };
  products_[4] = UsableProducts();
  products_[-2] = UsableProducts(256.0 + 2000.0);  // another face: rejected before its motion step
  // Run before the statistics scope opens, so the reference flow does not enter the count checked
  // at the end.
  const std::string alone = Prepare(4) + "|" + text_;
  // Cloned because generation_ is written again later, and a plain copy would share its pixels.
  const cv::Mat alone_map = generation_.generation_map.clone();
  ASSERT_EQ(measured.exchange(0), 1);

  const ScopedDenseFlowExecution scope(DenseFlowOptions{});
  const FaceDepth stage_depth;
  KeyframeMotionPrefetch prefetch;
  {
    const FaceDepth earlier_depth;  // of the same values as the stage's
    // A copy of the context with its own depth object. That object and the earlier prefetch end
    // with this block, so the adopted steps have to serve under the stage's depth afterwards.
    KeyframeGenerationContext measuring = context_;
    measuring.depth = &earlier_depth;
    KeyframeMotionPrefetch earlier;
    // Joined at once, so the context and footage captured by reference are not used by this
    // starting thread after the statement. Both steps are started without the rejection checks,
    // which is how -2 gets one.
    std::thread([&] {
      for (const std::int32_t k : {4, -2})
        earlier.Start(measuring, context_.footage, footage.at(k), context_.support);
    }).join();
    context_.depth = &stage_depth;
    // Adoption moves the steps: the source is left with none, and both now belong to the stage's
    // prefetch.
    prefetch.Adopt(earlier, &stage_depth);
    EXPECT_EQ(earlier.started(), 0u);
    const std::vector<std::int32_t> offsets{4, -2};
    PrefetchKeyframeMotion(context_, offsets, prefetch);
    EXPECT_EQ(prefetch.started(), 2u) << "a step was started again";
    // Asking again marks the step for 4 as wanted. Offset -2 is rejected before it asks, so its
    // step is dropped and one of the two remains.
    prefetch.DropUnasked();
    EXPECT_EQ(prefetch.started(), 1u) << "the step of the rejected keyframe was kept";
  }
  context_.prefetched = &prefetch;
  EXPECT_EQ(Prepare(4) + "|" + text_, alone);
  EXPECT_EQ(cv::norm(generation_.generation_map, alone_map, cv::NORM_INF), 0.0);
  // Both flows ran on behalf of the earlier prefetch, which makes 2. Taking the step for 4 adds
  // none, while the statistics below count only that one.
  EXPECT_EQ(measured.load(), 2) << "the taken step was measured again";
  EXPECT_EQ(scope.statistics().cpu_estimates, 1u) << "a dropped step's flow was counted";
}

struct RejectionCase {
  const char* name;
  std::int32_t offset;
  // Changes the fixture from outside the class, which is why the fixture's members are public.
  std::function<void(KeyframeGenerationTest&)> arrange;
  std::string reason;
  bool retryable;
  friend void PrintTo(const RejectionCase& c, std::ostream* os) { *os << c.name; }
};

// Each case gets a newly constructed fixture, so what one arrangement changes does not reach the
// next.
class KeyframeRejectionTest : public KeyframeGenerationTest,
                              public ::testing::WithParamInterface<RejectionCase> {};

// Each case reaches the step named by its reason with every earlier step passing.
std::vector<RejectionCase> RejectionCases() {
  using Arrange = std::function<void(KeyframeGenerationTest&)>;
  // Puts usable products at offset 4 before the case's own change, because several changes edit
  // those products and would be overwritten in the other order. The change is captured by value
  // since the returned function outlives this call.
  const auto with = [](Arrange more) {
    return [more](KeyframeGenerationTest& t) {
      t.products_[4] = t.UsableProducts();
      more(t);
    };
  };
  // The last field says whether the reason may be tried again. Disagreeing faces, footage or
  // motion are final, while failed sampling, flow or decoding is retryable. The NaN in the last
  // case's forward matrix passes the other checks and surfaces only as "map".
  return {
      {"NoProductsAndNoLedgerFrame", 4, [](KeyframeGenerationTest&) {}, "unavailable", false},
      {"ClassificationWordPassesThrough", 4,
       with([](KeyframeGenerationTest& t) { t.products_[4].reason = "landmarks"; }), "landmarks", true},
      {"FaceOneCropAway", 4,
       with([](KeyframeGenerationTest& t) { t.products_[4].geometry.crop = CropAt(256.0 + 512.0, 256.0); }),
       "face-association", false},
      {"FootageNotSampled", 4, with([](KeyframeGenerationTest& t) { t.unsampled_.insert(4); }),
       "detail-sampling", true},
      {"FootageDisagrees", 4, with([](KeyframeGenerationTest& t) {
         // A flat bright image has none of the texture in the current footage, so sampling
         // succeeds and the comparison of the two fails.
         t.footage_ = cv::Mat(512, 512, CV_32FC3, cv::Scalar::all(0.95));
       }),
       "appearance", false},
      {"FlowFails", 4, with([](KeyframeGenerationTest& t) {
         t.flow_status_ = Status::Error(StatusCode::kOperationFailed, "x");
       }),
       "flow", true},
      {"FlowCancelled", 4,
       with([](KeyframeGenerationTest& t) { t.flow_status_ = Status::Error(StatusCode::kCancelled, "x"); }),
       "cancelled", true},
      {"ConfidenceEmpty", 4, with([](KeyframeGenerationTest& t) { t.confidence_ = cv::Mat(); }),
       "flow-confidence", true},
      {"NoTrustedMotion", 4,
       with([](KeyframeGenerationTest& t) { t.confidence_ = cv::Mat(512, 512, CV_32FC1, cv::Scalar(0.0)); }),
       "motion-fit(\"Too little trusted face motion for a keyframe fit.\")", false},
      {"DecodesFail", 4, with([](KeyframeGenerationTest& t) {
         t.decode_status_ = Status::Error(StatusCode::kUnavailable, "Spatial decoder changed");
       }),
       "decode-or-provider", true},
      {"EditBeforeTheDecodes", 4, with([](KeyframeGenerationTest& t) {
         // The decode error is the same as in the case above. Going stale during the decode
         // changes the word from "decode-or-provider" to "cancelled", so an edit is not blamed on
         // the decoder.
         t.before_decode_ = [&t] { t.stale_ = true; };
         t.decode_status_ = Status::Error(StatusCode::kUnavailable, "Spatial decoder changed");
       }),
       "cancelled", true},
      {"KeyframeCropNotInvertible", 4,
       with([](KeyframeGenerationTest& t) { t.products_[4].geometry.crop.forward[0] = std::nan(""); }), "map",
       true},
  };
}

// However late the rejection comes, the weight must be 0 so that the keyframe contributes nothing,
// while the offset still tells which keyframe was refused.
TEST_P(KeyframeRejectionTest, GivesItsWordAndItsRetryClass) {
  const RejectionCase& c = GetParam();
  c.arrange(*this);
  const std::string reason = Prepare(c.offset);
  EXPECT_EQ(reason, c.reason);
  EXPECT_EQ(detail::IsRetryableReferenceRejection(reason), c.retryable);
  EXPECT_DOUBLE_EQ(generation_.weight, 0.0);
  EXPECT_EQ(generation_.offset, c.offset);
}

INSTANTIATE_TEST_SUITE_P(Keyframes, KeyframeRejectionTest, ::testing::ValuesIn(RejectionCases()),
                         [](const ::testing::TestParamInfo<RejectionCase>& param) {
                           // Becomes part of the test's name, so case names must be unique and
                           // limited to letters, digits and underscores.
                           return param.param.name;
                         });

TEST_F(KeyframeGenerationTest, ARejectionBeforeAnyMeasureKeepsTheStartingFigures) {
  EXPECT_EQ(Prepare(3), "unavailable");
  EXPECT_EQ(text_, kUntouchedFigures);
}

TEST_F(KeyframeGenerationTest, AKeyframeOnlyInTheLedgerGetsItsProductsBuilt) {
  // No products are arranged for either offset, so offset 6 can succeed only by having them built
  // from its ledger frame.
  KeepInLedger(6, kKeyframeStabilizerStage);
  KeepInLedger(3, kDetailConsistencyStage);
  EXPECT_EQ(Prepare(6), "");
  EXPECT_EQ(Prepare(3), "unavailable");  // its frame is kept for another stage only
}

TEST_F(KeyframeGenerationTest, ALedgerKeyframeMeasuredAheadHasItsCropSampledWhileItsMotionIsMeasured) {
  KeepInLedger(6, kKeyframeStabilizerStage);
  KeepInLedger(7, kKeyframeStabilizerStage);
  // The context offers both the whole build and the split into classification and crop sampling.
  // Measuring ahead must choose the split, or the crop could not overlap with the motion step.
  context_.build_products = [](std::int32_t, const cv::Mat&, const std::string&) {
    ADD_FAILURE() << "the products were built whole";
  };
  // Stores the geometry with an empty crop, as known right after classification, so a crop found
  // later must have come from the sampling callback.
  context_.classify_products = [this](std::int32_t offset, const cv::Mat&, const std::string&) {
    DetailProducts products = UsableProducts(offset == 7 ? 256.0 + 2000.0 : 256.0);  // 7: another face
    products.crop.release();
    products_[offset] = products;
  };
  std::promise<void> flow_began;
  std::future<void> began = flow_began.get_future();
  std::once_flag once;
  context_.estimate_flow = [&](const cv::Mat&, const cv::Mat&, cv::Mat& forward, cv::Mat& backward,
                               const CancelCallback&) {
    // Setting a promise twice throws, so only the first flow call signals.
    std::call_once(once, [&] { flow_began.set_value(); });
    forward = cv::Mat(512, 512, CV_32FC2, cv::Scalar::all(0.0));
    backward = forward.clone();
    return Status();
  };
  std::vector<std::int32_t> cropped;
  bool motion_first = false;
  context_.sample_products_crop = [&](std::int32_t offset, const cv::Mat&) {
    // Waits for the flow to begin. If sampling ran first on the thread that starts the motion, the
    // wait would end after 30 seconds with a failed check instead of hanging. Offset 7 does not
    // wait because it has no motion step of its own.
    if (offset == 6) motion_first = began.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    products_[offset].crop = testing::TexturedCrop(0.0F);
    cropped.push_back(offset);
  };
  std::vector<cv::Mat> decoded;
  context_.prepare = [&decoded](const CanonicalCrops& crops, std::span<const Point2d>, const CropTransform&,
                                std::int32_t, CanonicalFeatureInput& input, CanonicalUse) {
    decoded.push_back(crops.crop);
    input.spatial_reference = testing::TexturedReference(0.0F);
    return Status();
  };
  const std::vector<std::int32_t> offsets{6, 7};
  KeyframeMotionPrefetch prefetch;
  PrefetchKeyframeMotion(context_, offsets, prefetch);
  EXPECT_TRUE(motion_first) << "the crop was sampled before the motion step started";
  EXPECT_EQ(cropped, offsets) << "a keyframe rejected after its classification still has its crop";
  EXPECT_EQ(prefetch.started(), 1u);
  context_.prefetched = &prefetch;
  EXPECT_EQ(Prepare(6), "");
  EXPECT_EQ(Prepare(7), "face-association");
  // Only offset 6 reaches the decode, since 7 is rejected by its face. The assertion also guards
  // the index below.
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_FALSE(decoded[0].empty()) << "the decode did not read the sampled crop";
}

// The fit's message is quoted inside the reason, and the retry check receives that whole text
// rather than a bare word.
TEST(KeyframeMotionFitReason, ADegenerateFitIsFinalWhileAFailedFlowIsRetryable) {
  const std::string reason = KeyframeMotionFitReason("Keyframe motion fit is degenerate.");
  EXPECT_EQ(reason, "motion-fit(\"Keyframe motion fit is degenerate.\")");
  EXPECT_FALSE(detail::IsRetryableReferenceRejection(reason));
  EXPECT_TRUE(detail::IsRetryableReferenceRejection("flow"));
}

struct ShotStartCase {
  const char* name;
  Status flow;
  bool trusted;  // a trust mask is kept
  // The expected complete_ afterwards: a failed neighbour flow clears it even though the keyframe
  // is accepted.
  bool complete;
  friend void PrintTo(const ShotStartCase& c, std::ostream* os) { *os << c.name; }
};

class KeyframeShotStartTest : public KeyframeGenerationTest,
                              public ::testing::WithParamInterface<ShotStartCase> {};

TEST_P(KeyframeShotStartTest, OnlyTheNextFrameIsTriedAndItsFailureNeverRejects) {
  in_shot_ = {1};
  flow_status_ = GetParam().flow;
  EXPECT_EQ(Prepare(0, 0.7), "");
  // With only +1 in the shot, as at a shot's first frame, the previous frame must not even be
  // sampled.
  EXPECT_EQ(sampled_, std::vector<std::int32_t>{1});
  EXPECT_EQ(generation_.trust_mask.empty(), !GetParam().trusted);
  EXPECT_EQ(complete_, GetParam().complete);
  EXPECT_DOUBLE_EQ(generation_.weight, 0.7);
  // The generation's own fit figures stay at their starting values either way.
  EXPECT_EQ(text_.rfind("1.000000:1.000000:1.000000:", 0), 0u) << text_;
}

INSTANTIATE_TEST_SUITE_P(
    Keyframes, KeyframeShotStartTest,
    ::testing::Values(ShotStartCase{"FlowFails", Status::Error(StatusCode::kOperationFailed, "x"), false,
                                    false},
                      ShotStartCase{"FlowSucceeds", Status(), true, true}),
    [](const ::testing::TestParamInfo<ShotStartCase>& param) { return param.param.name; });

// Cancellation is the one neighbour flow status tested here that rejects the current frame. It
// also stops the walk: -1 is tried first, and +1 is not sampled after it.
TEST_F(KeyframeGenerationTest, ACancelledNeighbourFlowCancelsTheCurrentFrameAsKeyframe) {
  in_shot_ = {-1, 1};
  flow_status_ = Status::Error(StatusCode::kCancelled, "x");
  EXPECT_EQ(Prepare(0), "cancelled");
  EXPECT_EQ(sampled_, std::vector<std::int32_t>{-1});
}

TEST_F(KeyframeGenerationTest, ANeighbourWhoseFootageSamplerThrowsCountsAsAFailedNeighbour) {
  in_shot_ = {-1, 1};
  context_.native_detail_crop = [this](std::int32_t offset, const cv::Mat*, cv::Mat& out) {
    if (offset == -1) throw std::runtime_error("crop failed");
    out = footage_;
    return true;
  };
  KeyframeMotionPrefetch prefetch;
  const std::vector<std::int32_t> offsets{0};
  ASSERT_NO_THROW(PrefetchKeyframeMotion(context_, offsets, prefetch));
  // Only the +1 neighbour gets a step; the exception for -1 is contained and does not prevent it.
  EXPECT_EQ(prefetch.started(), 1u);
  context_.prefetched = &prefetch;
  // A value Prepare does not return here, so the empty reason below can only come from the call.
  std::string reason = "unset";
  ASSERT_NO_THROW(reason = Prepare(0));
  EXPECT_EQ(reason, "");
  EXPECT_FALSE(generation_.trust_mask.empty());  // from the +1 neighbour alone
  EXPECT_FALSE(complete_);
}

TEST_F(KeyframeGenerationTest, WithoutTrackingTheCurrentFrameIsClassified) {
  context_.tracking = false;
  context_.classify = [](const DetailNeighborStorage& storage, NeighbourFrameGeometry&) {
    return storage.offset == 0 ? std::optional<std::string>("face-unavailable") : std::nullopt;
  };
  EXPECT_EQ(Prepare(0), "face-unavailable");
  // The rejection comes before the current frame's plan is recorded, unlike the accepted case,
  // where plans_ holds it under offset 0.
  EXPECT_TRUE(plans_.empty());
}

TEST(CollectKeyframeFrames, ListsTheSharesOfTheCentreFrameOrTheCandidatesAroundAFractionalTime) {
  KeyframePlacement placement;
  placement.interval = 4;
  KeyframeFrameRequest request;
  request.shot = KeyframeShotForClip(0.0, 100.0);
  request.centre_frame = 10;
  request.render_time = 10.5;
  // Starts with a stray entry to show that the list is replaced, not appended to.
  std::vector<std::int64_t> frames = {99};
  ASSERT_TRUE(CollectKeyframeFrames(request, placement, frames));
  KeyframeShares shares;
  ASSERT_TRUE(KeyframeCandidatesForFrame(10, placement, request.shot, shares));
  // Sizes are asserted first because the loop indexes the shares by the length of frames.
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(shares.count));
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], shares.entries[i].frame);

  // From here the candidates follow render_time 10.5 instead of the whole centre frame 10.
  request.fractional = true;
  std::vector<std::int64_t> at_time;
  ASSERT_TRUE(KeyframeCandidateFramesAtTime(10.5, placement, request.shot, at_time));
  ASSERT_TRUE(CollectKeyframeFrames(request, placement, frames));
  EXPECT_EQ(frames, at_time);

  request.shot = KeyframeShotForClip(0.0, 9e15);  // beyond the largest clip frame: empty shot
  EXPECT_FALSE(CollectKeyframeFrames(request, placement, frames));
  // The list still held the previous call's frames, so a failure has to clear it rather than leave
  // stale entries.
  EXPECT_TRUE(frames.empty());
}

TEST(KeyframeShotForClip, RoundsInwardsAndRefusesReversedOrHugeRanges) {
  // The start rounds up from 0.5 to 1 and the end rounds down from 20.5 to 20, so no frame outside
  // the range is admitted.
  const KeyframeShot shot = KeyframeShotForClip(0.5, 20.5);
  EXPECT_EQ(shot.first, 1);
  EXPECT_EQ(shot.last, 20);
  // A reversed range, one beyond the frame limit and a NaN. Comparisons with NaN are false, so a
  // simple test for last < first would let it through. Each must give first 1 and last 0, a range
  // holding no frame.
  for (const auto& [first, last] :
       {std::pair{5.0, 4.0}, std::pair{0.0, 9e15}, std::pair{std::nan(""), 4.0}}) {
    const KeyframeShot empty = KeyframeShotForClip(first, last);
    EXPECT_EQ(empty.first, 1);
    EXPECT_EQ(empty.last, 0);
  }
}

}  // namespace
}  // namespace quorbelix::native
