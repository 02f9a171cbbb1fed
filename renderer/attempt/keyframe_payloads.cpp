/*
 * Blends four flat float payloads of the current frame with the matching payloads of the keyframe
 * generations, then confines the result to a face region when a mask exists. BlendKeyframePayloads
 * drives two parallel passes over the payload pairs: the first interpolates into the output
 * arrays, the second limits those arrays in place. The mask is made between the passes because it
 * is built from the first blended image. A status in the blend state links the steps, and the
 * caller's payload pointers change only at the very end.
 */
#include "renderer/attempt/keyframe_payloads.h"

#include <algorithm>
#include <cstddef>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "imaging/task_group.h"
#include "temporal/keyframe_interpolation.h"
#include "temporal/keyframe_options.h"

namespace quorbelix::native {
namespace {

// Working side of the blends and of the region mask. The image shape in KeyframePayloadShapeOf
// repeats this value, which is what lets images skip both resizes.
constexpr int kCropSide = 512;
constexpr const char* kPayloadMessage = "keyframe payload";

// The sign tests come first because a negative side or channel count would turn into a huge value
// in the casts. A 64 x 64 x 1 map needs exactly 4096 floats, a 512 x 512 x 3 image 786432.
bool HoldsPayload(const std::vector<float>& payload, int side, int channels) {
  return side > 0 && channels > 0 &&
         payload.size() == static_cast<std::size_t>(side) * static_cast<std::size_t>(side) *
                               static_cast<std::size_t>(channels);
}

// A side x side view of the payload; the caller checked its size.
cv::Mat ViewPayload(const std::vector<float>& payload, int side, int channels) {
  // The view is only read: cv::Mat has no const element header.
  return cv::Mat(side, side, CV_32FC(channels), const_cast<float*>(payload.data()));
}

void CopyInto(const cv::Mat& image, std::vector<float>& out) {
  // The copy below reads one unbroken run of floats, so an image with gaps between its rows is
  // first cloned into a compact one.
  const cv::Mat continuous = image.isContinuous() ? image : image.clone();
  const float* begin = continuous.ptr<float>(0);
  // total() counts pixels, not floats, hence the factor for the channels.
  out.assign(begin, begin + continuous.total() * static_cast<std::size_t>(continuous.channels()));
}

// Returns a pointer into the reference held by the input, so it is valid only while that reference
// lives. Null means that the generation lacks the reference this pair needs.
const std::vector<float>* SelectedPayload(const CanonicalFeatureInput& input, KeyframePayloadPair pair) {
  const bool edited =
      pair == KeyframePayloadPair::kEditedImage || pair == KeyframePayloadPair::kEditedVisibility;
  const auto& reference = edited ? input.spatial_reference : input.neutral_reference;
  if (reference == nullptr) return nullptr;
  const bool image = pair == KeyframePayloadPair::kEditedImage || pair == KeyframePayloadPair::kNeutralImage;
  return image ? &reference->decode.rgb : &reference->decode.visibility;
}

}  // namespace

KeyframePayloadShape KeyframePayloadShapeOf(KeyframePayloadPair pair) {
  const bool image = pair == KeyframePayloadPair::kEditedImage || pair == KeyframePayloadPair::kNeutralImage;
  return image ? KeyframePayloadShape{512, 3} : KeyframePayloadShape{64, 1};
}

cv::Mat WrapKeyframePayload(const std::vector<float>& payload, int side, int channels) {
  if (!HoldsPayload(payload, side, channels)) return {};
  const cv::Mat view = ViewPayload(payload, side, channels);
  // At full side the returned matrix shares the payload's memory, so the vector must outlive it
  // and must not reallocate. The enlarged matrix owns its pixels.
  if (side == kCropSide) return view;
  cv::Mat enlarged;
  cv::resize(view, enlarged, cv::Size(kCropSide, kCropSide), 0.0, 0.0, cv::INTER_LINEAR);
  return enlarged;
}

void InterpolateKeyframePayload(KeyframePayloadBlend& blend, KeyframePayloadPair pair,
                                const std::vector<float>& current, int side, int channels,
                                std::vector<float>& out) {
  if (!blend.status.ok() || !blend.interpolate) return;
  std::vector<cv::Mat> wrapped;
  wrapped.reserve(blend.generations.size());
  for (const KeyframeBlendSource& generation : blend.generations) {
    const std::vector<float>* payload =
        generation.input == nullptr ? nullptr : SelectedPayload(*generation.input, pair);
    if (payload == nullptr || !HoldsPayload(*payload, side, channels)) {
      blend.status = Status::Error(StatusCode::kInvalidArgument, kPayloadMessage);
      return;
    }
    wrapped.push_back(WrapKeyframePayload(*payload, side, channels));
  }
  if (!HoldsPayload(current, side, channels)) {
    blend.status = Status::Error(StatusCode::kInvalidArgument, kPayloadMessage);
    return;
  }
  // The samples store addresses of elements of wrapped, so they are built only after that vector
  // has stopped growing.
  std::vector<KeyframeSample> samples;
  samples.reserve(blend.generations.size());
  for (std::size_t k = 0; k < blend.generations.size(); ++k) {
    const KeyframeBlendSource& generation = blend.generations[k];
    samples.push_back({&wrapped[k], generation.map, generation.trust, generation.weight});
  }
  cv::Mat result;
  blend.status = InterpolateKeyframeGenerations(samples, WrapKeyframePayload(current, side, channels),
                                                blend.amount, result, KeyframeExecutionOptions{});
  if (!blend.status.ok()) return;
  if (side != kCropSide) {
    cv::Mat reduced;
    // From 512 to 64 the factor is 8, so each map value becomes the mean of an 8 x 8 block.
    cv::resize(result, reduced, cv::Size(side, side), 0.0, 0.0, cv::INTER_AREA);
    result = reduced;
  }
  CopyInto(result, out);
}

void ApplyKeyframeRegionToPayload(KeyframePayloadBlend& blend, const std::vector<float>& current, int side,
                                  int channels, std::vector<float>& blended) {
  if (!blend.status.ok() || !blend.interpolate || blend.region_mask.empty()) return;
  if (!HoldsPayload(current, side, channels) || !HoldsPayload(blended, side, channels)) {
    blend.status = Status::Error(StatusCode::kInvalidArgument, kPayloadMessage);
    return;
  }
  cv::Mat result;
  blend.status = ApplyKeyframeRegion(ViewPayload(current, side, channels),
                                     ViewPayload(blended, side, channels), blend.region_mask, result);
  // Only a successful result is copied back; after a failure the interpolated values stay as they
  // were.
  if (blend.status.ok()) CopyInto(result, blended);
}

FaceRegionMaskSettings KeyframeRegionMaskSettings(std::int32_t stabilize_region, double region_expand,
                                                  double region_softness) {
  constexpr std::int32_t kEdit = 1;
  FaceRegionMaskSettings settings;
  // A value outside 0 to 3 also selects mode 2, but with every region left at 0.
  settings.mode = stabilize_region == 0 ? 1 : 2;
  settings.expand = region_expand;
  settings.feather = region_softness;
  const bool eyes = stabilize_region == 1 || stabilize_region == 3;
  const bool mouth = stabilize_region == 2 || stabilize_region == 3;
  settings.eye_left = eyes ? kEdit : 0;
  settings.eye_right = eyes ? kEdit : 0;
  settings.mouth = mouth ? kEdit : 0;
  settings.brows = 0;
  settings.nose = 0;
  settings.cheeks = 0;
  settings.jaw = 0;
  settings.forehead = 0;
  settings.output = 0;
  return settings;
}

// An empty result is not an error to the callers here: ApplyKeyframeRegionToPayload then returns
// early and the blend stays unrestricted.
cv::Mat BuildKeyframeRegionMask(const FaceRegionMaskSettings& settings, std::span<const Point2d> landmarks,
                                const CropTransform& crop, std::span<const Point2d> blended_landmarks) {
  FaceRegionMask mask;
  if (!BuildFaceRegionMask(settings, landmarks, crop, mask, blended_landmarks, nullptr).ok()) return {};
  const cv::Mat& weight = mask.mask;
  if (weight.type() != CV_32FC1 || weight.rows != kCropSide || weight.cols != kCropSide) return {};
  return weight;
}

cv::Mat RefineAndBuildKeyframeRegionMask(const KeyframeRegionMaskInputs& inputs,
                                         const std::vector<float>& blended_edited_image,
                                         std::vector<Point2d>& refined) {
  refined.clear();
  Status status;
  {
    // The enclosing block ends the lease's life before the mask is built, which is why status is
    // declared outside it.
    const std::shared_ptr<void> lease = inputs.acquire_lease ? inputs.acquire_lease() : nullptr;
    status = inputs.refine ? inputs.refine(blended_edited_image.data(), inputs.crop_landmarks, refined)
                           : Status::Error(StatusCode::kFailedPrecondition, "No landmark refiner.");
  }
  // Drops points a failed refinement may have left behind, so the mask build sees an empty span
  // instead of partial landmarks.
  if (!status.ok()) refined.clear();
  return BuildKeyframeRegionMask(inputs.settings, inputs.landmarks, inputs.crop, refined);
}

bool BlendKeyframePayloads(KeyframePayloadBlend& blend, std::array<const std::vector<float>*, 4>& payloads,
                           std::array<std::vector<float>, 4>& outputs,
                           const KeyframeRegionMaskStep& region_mask) {
  // The four pairs are independent: each step runs them at the same time, each on a copy of the
  // blend's state, and the blend takes the first failure in pair order. A missing payload fails
  // the blend with the payload message whatever else failed.
  const bool missing =
      std::any_of(payloads.begin(), payloads.end(), [](const auto* p) { return p == nullptr; });
  const auto run = [&](auto&& operation) {
    if (missing) {
      blend.status = Status::Error(StatusCode::kInvalidArgument, kPayloadMessage);
      return;
    }
    // Each task writes only its own state copy and its own output, so the tasks share no status.
    // Copying a cv::Mat copies the header, so the maps and masks keep sharing their pixels.
    std::array<KeyframePayloadBlend, kKeyframePayloadPairs.size()> own;
    const auto step = [&](std::size_t i) {
      own[i] = blend;
      const KeyframePayloadShape shape = KeyframePayloadShapeOf(kKeyframePayloadPairs[i]);
      operation(own[i], kKeyframePayloadPairs[i], *payloads[i], shape, outputs[i]);
    };
    {
      TaskGroup pairs;
      for (std::size_t i = 1; i < own.size(); ++i) pairs.Run([&step, i] { step(i); });
      // Pair 0 runs on the calling thread while the others run as tasks. The wait must come before
      // own is read and before the captured locals go away.
      step(0);
      pairs.Wait();
    }
    // Only the status is taken back from the copies. If pairs 1 and 3 both fail, pair 1's status
    // is kept, whichever finished first.
    for (const KeyframePayloadBlend& pair : own) {
      if (!pair.status.ok()) {
        blend.status = pair.status;
        return;
      }
    }
  };
  run([](KeyframePayloadBlend& own, KeyframePayloadPair pair, const std::vector<float>& current,
         KeyframePayloadShape shape, std::vector<float>& out) {
    InterpolateKeyframePayload(own, pair, current, shape.side, shape.channels, out);
  });
  if (blend.status.ok() && blend.interpolate && region_mask) {
    // Stored in the shared blend so that the copies made by the second pass carry it.
    blend.region_mask = region_mask(outputs[0]);
  }
  run([](KeyframePayloadBlend& own, KeyframePayloadPair, const std::vector<float>& current,
         KeyframePayloadShape shape, std::vector<float>& out) {
    ApplyKeyframeRegionToPayload(own, current, shape.side, shape.channels, out);
  });
  if (!blend.status.ok() || !blend.interpolate) {
    // Swapping with a temporary frees the memory, which clear() would keep as capacity. This path
    // also serves an unset interpolate flag, where the status can still be success.
    for (std::vector<float>& out : outputs) std::vector<float>().swap(out);
    return false;
  }
  // The pointers refer to the caller's array, so outputs must stay in place for as long as
  // payloads is used.
  for (std::size_t i = 0; i < payloads.size(); ++i) payloads[i] = &outputs[i];
  return true;
}

}  // namespace quorbelix::native
