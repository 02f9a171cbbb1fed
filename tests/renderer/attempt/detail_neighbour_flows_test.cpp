#include "renderer/attempt/detail_neighbour_flows.h"

#include <gtest/gtest.h>

#include <cmath>

#include "inference/liveportrait/decoder_descriptors.h"
#include "renderer/attempt/attempt_keys.h"

namespace quorbelix::native {
namespace {

cv::Mat PatternCrop(float shift) {
  cv::Mat crop(512, 512, CV_32FC3);
  for (int y = 0; y < crop.rows; ++y) {
    for (int x = 0; x < crop.cols; ++x) {
      const float u = (static_cast<float>(x) + shift) / 24.0F;
      const float v = static_cast<float>(y) / 24.0F;
      crop.at<cv::Vec3f>(y, x) =
          cv::Vec3f(0.5F + 0.25F * std::sin(u) * std::cos(v), 0.5F + 0.2F * std::cos(u + v), 0.4F);
    }
  }
  return crop;
}

std::shared_ptr<const inference::ReferenceDecodeResult> Reference(float shift) {
  auto reference = std::make_shared<inference::ReferenceDecodeResult>();
  const cv::Mat image = PatternCrop(shift);
  reference->decode.rgb.assign(image.ptr<float>(), image.ptr<float>() + 512 * 512 * 3);
  reference->decode.visibility.assign(64 * 64, 1.0F);
  return reference;
}

bool SameFlow(const cv::Mat& a, const cv::Mat& b) {
  return !a.empty() && a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

class DetailNeighbourFlowsTest : public ::testing::Test {
 protected:
  DetailNeighbourFlowsTest() {
    crop_.forward = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    crop_.inverse = crop_.forward;
    inference::DecodedResultSourceIdentity source;
    source.source_fingerprint = 0x1234;
    source.source_identity = "clip.mov#10";
    source.frame_time = 10.0;
    Status running;
    const auto decode_key = DecodedResultKeyFor(
        source, 9, {}, inference::OnnxFullDecoderDescriptor(inference::LivePortraitOnnxRuntimeSetIdentity()),
        running);
    input_.spatial_reference_key = BuildCanonicalReferenceKeys(decode_key, 5, 11.0, 77).spatial;
    input_.neutral_reference = Reference(0.0F);
    input_.spatial_reference = Reference(1.5F);
    context_.reference_cache = &references_;
    context_.pair_cache = &pairs_;
    context_.epoch_current = [] { return true; };
    context_.transient_fallbacks = [this] { return fallbacks_; };
    context_.counters = &counters_;
    context_.current_crop = crop_;
  }

  // Frame `frame` rendered with the neighbour at `offset`; every frame uses the same crop.
  Status Measure(int frame, int offset, DetailOutputNeighbor& out) {
    context_.current_identity = "frame-" + std::to_string(frame);
    context_.current_source_crop = PatternCrop(static_cast<float>(frame));
    context_.current_frame = context_.current_source_crop;
    DetailNeighbourFlowSource neighbour;
    neighbour.offset = offset;
    neighbour.label = "frame-" + std::to_string(frame + offset);
    neighbour.crop = crop_;
    neighbour.frame = PatternCrop(static_cast<float>(frame + offset));
    neighbour.neighbour_image = neighbour.frame;
    const Matrix3 identity = crop_.forward;
    return MeasureDetailNeighbourFlows(context_, neighbour, input_, identity, out);
  }

  CropTransform crop_;
  CanonicalFeatureInput input_;
  inference::DecodedResultCache references_{512ULL << 20};
  DenseFlowPairCache pairs_{kProcessDenseFlowPairBudget};
  DetailFlowCounters counters_;
  DetailFlowContext context_;
  std::uint32_t fallbacks_ = 0;
};

TEST_F(DetailNeighbourFlowsTest, FramesNAndNPlusOneShareOneSourceFlowSwapped) {
  DetailOutputNeighbor at_n;
  ASSERT_TRUE(Measure(10, 1, at_n).ok());
  DetailOutputNeighbor at_next;
  ASSERT_TRUE(Measure(11, -1, at_next).ok());
  EXPECT_EQ(counters_.source_flows_measured, 1);
  EXPECT_EQ(counters_.source_flow_reuses, 1);
  EXPECT_TRUE(SameFlow(at_next.supplied_source_forward_flow, at_n.supplied_source_backward_flow));
  EXPECT_TRUE(SameFlow(at_next.supplied_source_backward_flow, at_n.supplied_source_forward_flow));
  // The edit flows of the one neighbour reference were measured once and found the second time.
  EXPECT_EQ(counters_.edit_flows_measured, 1);
  EXPECT_EQ(counters_.edit_flow_reuses, 1);
  EXPECT_TRUE(SameFlow(at_next.frame.supplied_forward_edit_flow, at_n.frame.supplied_forward_edit_flow));
  EXPECT_EQ(pairs_.Count(), 1U);
}

TEST_F(DetailNeighbourFlowsTest, ATransientFallbackPublishesNothing) {
  context_.transient_fallbacks = [this] { return fallbacks_++; };  // moves during every measurement
  DetailOutputNeighbor out;
  ASSERT_TRUE(Measure(10, 1, out).ok());
  EXPECT_FALSE(out.supplied_source_forward_flow.empty());
  EXPECT_FALSE(out.frame.supplied_forward_edit_flow.empty());
  EXPECT_EQ(pairs_.Count(), 0U);
  EXPECT_EQ(references_.LookupReference(EditFlowKeyFor(input_.spatial_reference_key)), nullptr);
  ASSERT_TRUE(Measure(10, 1, out).ok());
  EXPECT_EQ(counters_.source_flows_measured, 2);
  EXPECT_EQ(counters_.edit_flows_measured, 2);
}

TEST_F(DetailNeighbourFlowsTest, AnEmptyIdentityGivesNoSourceFlowAndNoError) {
  DetailOutputNeighbor out;
  context_.current_identity.clear();
  DetailNeighbourFlowSource neighbour;
  neighbour.offset = 1;
  neighbour.label = "frame-11";
  neighbour.crop = crop_;
  ASSERT_TRUE(MeasureDetailNeighbourFlows(context_, neighbour, input_, crop_.forward, out).ok());
  EXPECT_TRUE(out.supplied_source_forward_flow.empty());
  EXPECT_FALSE(out.frame.supplied_forward_edit_flow.empty());

  // A neighbour without a frame (taken from geometry products) cannot be measured on a miss.
  context_.current_identity = "frame-10";
  neighbour.offset = -1;
  neighbour.label = "frame-9";
  EXPECT_FALSE(MeasureDetailNeighbourFlows(context_, neighbour, input_, crop_.forward, out).ok());
}

}  // namespace
}  // namespace quorbelix::native
