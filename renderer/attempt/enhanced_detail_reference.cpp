/*
 * Turns one frame of the window, the current one at offset 0 or a neighbour, into the enhanced
 * detail frame that detail consistency can use. The frame's landmarks and crop lead to its neutral
 * and spatial reference decodes, these to a map of where generated detail may appear, and that map
 * steers the feature enhancement whose result is assembled last. Coverage and enhancement both go
 * through the result cache, under keys derived from the spatial reference's key. An unusable
 * neighbour or an empty coverage is reported as success with the output frame untouched, so a
 * caller must look at the frame as well as the status.
 */
#include "renderer/attempt/enhanced_detail_reference.h"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "core/fnv1a_fold.h"
#include "detail/generated/generated_feature_runtime.h"
#include "detail/uhd/uhd_generated_coverage.h"
#include "imaging/crop_transform.h"

namespace quorbelix::native {
namespace {

// 262144 pixels; an RGB image of this size holds 786432 floats.
constexpr std::size_t kCropPixels = std::size_t{512} * 512;

// The frame a reference is made of: the current frame, or a neighbour's anchor crops.
struct ReferenceSource {
  // Zero for the current frame.
  std::int32_t offset = 0;
  std::vector<Point2d> landmarks;  // frame pixels
  CropTransform crop;
  std::shared_ptr<const CanonicalFeatureInput> input;  // the walk's, when it kept one
  const AnchorCrops* anchor = nullptr;                 // null for the current frame
};

// The coverage of the frame's spatial reference, its offset and its feature classes (may be empty).
struct Coverage {
  // One float for each pixel of the 512 crop, row by row; empty when the frame has no coverage.
  std::vector<float> values;
  // The measured alignment shift in crop pixels, handed on to the enhancement and to the frame
  // assembly.
  cv::Point2d offset;
  std::vector<std::uint8_t> classes;
};

// Both references, with images of 512 x 512 x 3 floats.
bool HasReferences(const CanonicalFeatureInput& input) {
  // The sizes are checked because RgbView lays a fixed 512 x 512 header over these vectors; a
  // shorter vector would be read past its end.
  constexpr std::size_t kImageFloats = kCropPixels * 3;
  return input.neutral_reference != nullptr && input.spatial_reference != nullptr &&
         input.neutral_reference->decode.rgb.size() == kImageFloats &&
         input.spatial_reference->decode.rgb.size() == kImageFloats;
}

// A view without a copy: it is valid only while the vector lives unchanged, and the const_cast
// means that nothing may write through it.
cv::Mat RgbView(const std::vector<float>& rgb) {
  return cv::Mat(512, 512, CV_32FC3, const_cast<float*>(rgb.data()));
}

// The pointer leads into the context's own list, so it holds only while that list is not changed.
// Null when there is no list or no entry for the offset.
const EnhancedNeighborInput* FindNeighbour(const EnhancedDetailReferenceContext& context, int offset) {
  if (context.neighbours == nullptr) {
    return nullptr;
  }
  const auto found = std::find_if(context.neighbours->begin(), context.neighbours->end(),
                                  [offset](const EnhancedNeighborInput& n) { return n.offset == offset; });
  return found == context.neighbours->end() ? nullptr : &*found;
}

Status ObtainCanonicalInput(const EnhancedDetailReferenceContext& context, const ReferenceSource& source,
                            std::shared_ptr<const CanonicalFeatureInput>& out) {
  // The walk already prepared this input, so it is shared and the reference decodes are not
  // obtained a second time.
  if (source.input != nullptr) {
    out = source.input;
    return Status::Ok();
  }
  auto input = std::make_shared<CanonicalFeatureInput>();
  // Without a kept input the current frame is sampled from its pixels, whereas a neighbour is
  // prepared from the crops saved in its anchor, since its full frame is not at hand here.
  if (source.anchor == nullptr) {
    const cv::Mat none;
    Status status =
        context.sample_and_prepare(context.current_frame != nullptr ? *context.current_frame : none,
                                   source.landmarks, source.crop, 0, *input, CanonicalUse::FeatureDetail);
    if (!status.ok()) {
      return status;
    }
  } else {
    if (!source.anchor->available) {
      return source.anchor->status;
    }
    Status status = context.prepare(source.anchor->crops, source.landmarks, source.crop, source.offset,
                                    *input, CanonicalUse::FeatureDetail);
    if (!status.ok()) {
      return status;
    }
  }
  out = std::move(input);
  return Status::Ok();
}

// Reprojects the frame's coverage and builds its classes; an empty coverage means none.
Status ComputeCoverage(const EnhancedDetailReferenceContext& context, const ReferenceSource& source,
                       const CanonicalFeatureInput& input, Coverage& out) {
  const inference::ReferenceDecodeResult& neutral = *input.neutral_reference;
  const inference::ReferenceDecodeResult& spatial = *input.spatial_reference;
  UhdDetailExecutionOptions options;
  options.cancel = context.cancel;
  options.refine = true;
  // The options keep a pointer into the neutral reference, so `input` has to outlive both coverage
  // calls below.
  options.neutral_alignment = &neutral.alignment;
  const int width = source.anchor != nullptr
                        ? source.anchor->frame_width
                        : (context.current_frame != nullptr ? context.current_frame->cols : 0);
  const int height = source.anchor != nullptr
                         ? source.anchor->frame_height
                         : (context.current_frame != nullptr ? context.current_frame->rows : 0);
  UhdGeneratedCoverageSource coverage_source;
  if (Status status = PrepareUhdGeneratedCoverageSource(width, height, input.crop, source.landmarks,
                                                        neutral.decode.rgb, coverage_source, options);
      !status.ok()) {
    return status;
  }
  // The measured shift is taken out of a copy of the landmarks, because the decodes' own landmarks
  // beside them in the geometry are not shifted. With a dx of 1.5, a point at x = 200 goes in as
  // 198.5.
  std::vector<Point2d> shifted = input.crop_landmarks;
  for (Point2d& point : shifted) {
    point.x -= coverage_source.alignment_dx;
    point.y -= coverage_source.alignment_dy;
  }
  const UhdFeatureGeometry geometry{shifted, neutral.first_landmarks, spatial.first_landmarks};
  UhdDetailReprojectionInput reprojection;
  reprojection.neutral_decode = &neutral.decode.rgb;
  reprojection.edited_decode = &spatial.decode.rgb;
  reprojection.edited_visibility = &spatial.decode.visibility;
  reprojection.feature_geometry = &geometry;
  // The frame's own spatial decode serves as both the edited and the current edited decode, so its
  // coverage is measured against itself and not against another frame of the window.
  reprojection.current_edited_decode = &spatial.decode.rgb;
  reprojection.pixel_policy = context.pixel_policy;
  reprojection.head_pose_coverage = context.head_pose_coverage;
  // This and the placement softness are the same for each reference, which is why
  // EnhancedCoverageKey has no entry for them; if one became variable it would have to enter the
  // key.
  reprojection.source_preservation = 1.0;
  reprojection.placement_softness = 1.5;
  if (Status status =
          ReprojectUhdGeneratedCoverage(reprojection, coverage_source, out.values, nullptr, options);
      !status.ok()) {
    return status;
  }
  // Returns before the offset and the classes are set; the caller treats empty values as the whole
  // answer.
  if (out.values.empty()) {
    return Status::Ok();
  }
  out.offset = {coverage_source.alignment_dx, coverage_source.alignment_dy};
  std::vector<cv::Point2d> landmarks;
  landmarks.reserve(spatial.first_landmarks.size());
  for (const Point2d& point : spatial.first_landmarks) {
    landmarks.emplace_back(point.x, point.y);
  }
  cv::Mat classes;
  if (Status status = BuildEnhancedDetailFeatureClasses(landmarks, classes, context.cancel); !status.ok()) {
    return status;
  }
  // The copy below reads the classes as one run of bytes, so a matrix with padded rows is cloned
  // first.
  const cv::Mat continuous = classes.isContinuous() ? classes : classes.clone();
  out.classes.assign(continuous.ptr<std::uint8_t>(), continuous.ptr<std::uint8_t>() + continuous.total());
  return Status::Ok();
}

// The coverage from the cache, else computed and, without a transient GPU fallback meanwhile,
// published there.
Status ObtainCoverage(const EnhancedDetailReferenceContext& context, const ReferenceSource& source,
                      const CanonicalFeatureInput& input, inference::DecodedResultCache* cache,
                      Coverage& out) {
  const inference::DecodedResultCacheKey key = EnhancedCoverageKey(
      input.spatial_reference_key, context.controls, input.crop.size, context.uhd_strength);
  if (cache != nullptr) {
    if (const auto hit = cache->LookupReference(key)) {
      // A coverage travels in the fields of a reference decode: the values as the weight mask, the
      // shift as the alignment and the classes as the label map. The publishing code below must
      // fill the same three.
      out.values = hit->weight_mask;
      out.offset = {hit->alignment.dx, hit->alignment.dy};
      out.classes = hit->label_map;
      return Status::Ok();
    }
  }
  // The counter is read before and after the computation. If it moved, say from 3 to 4, a GPU step
  // fell back meanwhile; the coverage still serves this frame but is not kept for later ones.
  const std::uint32_t fallbacks = context.transient_fallbacks ? context.transient_fallbacks() : 0;
  // An empty coverage is not published either, so it is computed again the next time this frame is
  // asked for.
  if (Status status = ComputeCoverage(context, source, input, out); !status.ok() || out.values.empty()) {
    return status;
  }
  if (CancelRequested(context.cancel)) {
    return Status::Error(StatusCode::kCancelled, "Reference metadata canceled");
  }
  const std::uint32_t after = context.transient_fallbacks ? context.transient_fallbacks() : 0;
  if (cache != nullptr && after == fallbacks) {
    inference::ReferenceDecodeResult entry;
    entry.weight_mask = out.values;
    entry.alignment.dx = out.offset.x;
    entry.alignment.dy = out.offset.y;
    entry.label_map = out.classes;
    inference::DecodedResultPublicationContext publication;
    publication.generation_current = true;
    // Without the callback the epoch is reported as not current, so a context has to supply it for
    // its entries to count as up to date.
    publication.epoch_current = context.epoch_current ? context.epoch_current() : false;
    cache->PublishReference(key, std::move(entry), publication);
  }
  return Status::Ok();
}

}  // namespace

// Starts from the spatial reference's key, so everything that distinguishes two references also
// distinguishes their coverages. The replaced source identity keeps the coverage apart from the
// reference decode itself, which may lie in the same cache.
inference::DecodedResultCacheKey EnhancedCoverageKey(const inference::DecodedResultCacheKey& spatial_key,
                                                     const EnhancedCoverageControls& controls,
                                                     double crop_size, double uhd_strength) {
  inference::DecodedResultCacheKey key = spatial_key;
  key.source.source_identity = std::string(kEnhancedCoverageIdentity);
  key.completed.uhd_mouth_pixels = controls.uhd_mouth_pixels;
  key.completed.uhd_eye_pixels = controls.uhd_eye_pixels;
  key.completed.automatic_mouth_source = controls.automatic_mouth_source;
  key.completed.frame_edge_fill = controls.frame_edge_fill;
  // The fold is seeded with the old fingerprint, so that value still counts although its field is
  // overwritten below.
  Fnv1aFold digest(spatial_key.completed.temporal_fingerprint);
  // The exact bits are folded, so the smallest difference in crop size or strength gives another
  // key, and even 0.0 and -0.0 differ.
  digest.WholeWord(std::bit_cast<std::uint64_t>(crop_size));
  digest.WholeWord(std::bit_cast<std::uint64_t>(uhd_strength));
  key.completed.temporal_fingerprint = digest.value();
  return key;
}

Status LoadEnhancedDetailReference(const EnhancedDetailReferenceContext& context, int offset,
                                   EnhancedDetailFrame& frame) {
  const EnhancedNeighborInput* neighbour = FindNeighbour(context, offset);
  ReferenceSource source;
  source.offset = offset;
  if (offset != 0) {
    if (context.anchors != nullptr) {
      const auto anchor = context.anchors->find(offset);
      source.anchor = anchor != context.anchors->end() ? &anchor->second : nullptr;
    }
    // A neighbour needs its anchor crops, its entry from the walk and that entry's permission for
    // detail. Lacking one of them is an ordinary case and not a failure.
    if (source.anchor == nullptr || neighbour == nullptr || !neighbour->usable_for_detail) {
      return Status::Ok();
    }
    source.landmarks = neighbour->landmarks;
    source.crop = neighbour->crop;
    // May be null, in which case the input is prepared from the anchor crops.
    source.input = neighbour->input;
  } else {
    source.landmarks = context.current_landmarks;
    if (context.plans != nullptr) {
      (*context.plans)[0] = context.current_plan;
    }
    // Only the current frame's crop is worked out here, from its landmarks; a neighbour brings the
    // crop that the walk stored.
    if (Status status = ComputeLandmarkCropTransform(source.landmarks, source.crop, 512, 2.3, 0.0, -0.125);
        !status.ok()) {
      return status;
    }
  }
  // Called without a test for presence, unlike the optional functions further down, so each
  // context must set it. The check sits before the costly decodes.
  if (!context.current()) {
    return Status::Error(StatusCode::kCancelled, "Enhanced neighbor canceled");
  }
  std::shared_ptr<const CanonicalFeatureInput> input;
  if (Status status = ObtainCanonicalInput(context, source, input); !status.ok()) {
    return status;
  }
  if (!HasReferences(*input)) {
    return Status::Error(StatusCode::kUnavailable, "Reference decoder or landmarks changed");
  }
  // The cache kept for references is preferred, and the one for decoded results serves when there
  // is none.
  inference::DecodedResultCache* cache =
      context.reference_cache != nullptr ? context.reference_cache : context.decoded_cache;
  if (cache == nullptr) {
    return Status::Error(StatusCode::kInvalidArgument, "Enhanced detail references need a result cache");
  }
  Coverage coverage;
  if (Status status = ObtainCoverage(context, source, *input, cache, coverage); !status.ok()) {
    return status;
  }
  // With no pixel above zero there is nothing to enhance, so the costly inference is skipped. A
  // NaN fails the comparison and does not count as coverage.
  if (coverage.values.size() != kCropPixels ||
      std::none_of(coverage.values.begin(), coverage.values.end(), [](float v) { return v > 0.0f; })) {
    return Status::Ok();
  }

  const cv::Mat decode = RgbView(input->spatial_reference->decode.rgb);
  // This header and the class map further down borrow the vectors in `coverage`, which therefore
  // has to stay alive and unresized until the frame is built.
  const cv::Mat coverage_map(512, 512, CV_32FC1, coverage.values.data());
  std::vector<float> enhanced;
  bool hit = false;
  Status status;
  {
    // The lease is held while the provider is chosen and the enhancement runs, and ends with this
    // block, so assembling the frame does not keep other users of the runtime waiting.
    const std::shared_ptr<void> lease = context.acquire_lease ? context.acquire_lease() : nullptr;
    const inference::ProviderSelection provider =
        context.provider ? context.provider() : inference::ProviderSelection{};
    // The conditional yields a temporary, and binding it to a const reference keeps it alive until
    // the block ends.
    const GeneratedFeatureEnhancer& enhance =
        context.enhance ? context.enhance
                        : GeneratedFeatureEnhancer(inference::RunCachedGeneratedFeatureEnhancement);
    const inference::GeneratedFeaturePack none;
    status = enhance(*cache, input->spatial_reference_key, context.pack != nullptr ? *context.pack : none,
                     context.choice, provider, decode, coverage_map, context.native_side, coverage.offset,
                     enhanced, context.cancel, &hit);
  }
  if (!status.ok()) {
    return status;
  }
  // Offset 0 is not excluded, so a hit for the current frame is counted as well.
  if (context.neighbour_cache_hits != nullptr && hit) {
    ++*context.neighbour_cache_hits;
  }
  // Stays an empty matrix unless there is exactly one class for each crop pixel, so the frame is
  // then built without classes.
  cv::Mat classes;
  if (coverage.classes.size() == kCropPixels) {
    classes = cv::Mat(512, 512, CV_8UC1, coverage.classes.data());
  }
  return BuildEnhancedDetailFrame(input->detail_crop, decode, coverage_map, enhanced, context.native_side,
                                  coverage.offset, frame, context.cancel, classes);
}

}  // namespace quorbelix::native
