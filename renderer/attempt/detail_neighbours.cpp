/*
 * Walks a window of frames around the one being rendered and collects what they offer for its
 * detail: decodes carried into the current crop, enhanced records, flows and alignment samples.
 * WalkDetailNeighbours gives each window entry a Walker of its own, and the walkers write into one
 * shared DetailNeighbourWalk and one complete flag. Flow measurements may run on task threads
 * meanwhile; FlowJobs::Finish joins them after the last entry and merges their results in window
 * order. The free functions around the walk decide whether it runs, build the current frame's own
 * record and smooth the face alignment from samples.
 */
#include "renderer/attempt/detail_neighbours.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <opencv2/core.hpp>
#include <string>
#include <utility>

#include "core/diagnostic_log.h"
#include "detail/dense_flow_tasks.h"
#include "imaging/own_crop_reuse.h"
#include "renderer/attempt/canonical_references.h"
#include "renderer/attempt/temporal_stages.h"
#include "temporal/keyframe_membership.h"

namespace quorbelix::native {

// Only a reason that counts as retryable clears complete; for other reasons the flag keeps its
// value. It is never set back to true here, so one retryable rejection marks the whole walk.
void RejectDetailNeighbour(int offset, std::string_view reason, bool& complete, std::int64_t& rejected) {
  if (detail::IsRetryableReferenceRejection(reason)) {
    complete = false;
  }
  ++rejected;
  WriteDiagnosticLogLine("render detail_consistency neighbor=" + std::to_string(offset) +
                         " rejected=" + std::string(reason));
}

bool NeighbourInCurrentShot(double render_time, double clip_first, double clip_last, std::int32_t offset,
                            std::int32_t radius, bool whole_frame_offset, const ShotRange& shot) {
  const double position =
      FrameTimeForOffset(render_time, clip_first, clip_last, offset, radius, whole_frame_offset);
  // Rounds to the nearest frame with halves going up, and both shot ends are inclusive. With a
  // shot of 10..41, position 41.4 gives frame 41 and is inside, while 41.5 gives 42 and is
  // outside.
  const double frame = std::floor(position + 0.5);
  return std::isfinite(frame) && frame >= static_cast<double>(shot.first) &&
         frame <= static_cast<double>(shot.last);
}

// A null neutral counts as a mismatch, so callers need no check of their own before asking.
bool NeutralDecoderMatches(const PreparedSourceCache::Value::NeutralReadiness* neutral,
                           const inference::LivePortraitDecoderDescriptor& current) {
  const PreparedSourceCache::Value::DecoderIdentity decoder{
      current.graph_identity, current.backend, current.runtime_identity, current.native_dimension,
      current.public_dimension};
  return neutral != nullptr && neutral->decoder == decoder;
}

// A walk nobody asked for returns false quietly and leaves complete alone. Only a walk that was
// wanted but lacks a matching neutral decode clears the flag and logs the fallback.
bool DetailWalkRuns(bool neighbours_wanted, bool detail_active, bool feature_geometry_active,
                    bool neutral_matches, bool& complete) {
  if (!neighbours_wanted || (!detail_active && !feature_geometry_active)) {
    return false;
  }
  if (!neutral_matches) {
    complete = false;
    WriteDiagnosticLogLine("render detail_consistency fallback=neutral-decoder-mismatch");
  }
  return neutral_matches;
}

Status BuildCurrentDetailOutputFrame(const CurrentDetailFrameInputs& inputs, DetailOutputFrame& out) {
  cv::Mat source;
  // The two routes differ in where the pixels come from: with UHD detail the callback samples the
  // footage, otherwise inputs.frame is resampled. UHD detail without a callback is an error and
  // does not fall back to the frame.
  const Status sampled =
      inputs.uhd_detail_active
          ? (inputs.sample_footage_crop
                 ? inputs.sample_footage_crop(source)
                 : Status::Error(StatusCode::kInvalidArgument, "Invalid frame for crop resampling"))
          : ResampleFrameIntoCrop(inputs.frame, inputs.crop, false, source);
  if (!sampled.ok()) {
    return sampled;
  }
  // Reset only after sampling succeeded: on failure the caller's record stays untouched, and on
  // success no field of an earlier frame survives.
  out = DetailOutputFrame{};
  out.source_crop = source;
  out.decode.neutral = inputs.neutral;
  out.decode.edited = inputs.edited;
  out.decode.visibility = inputs.visibility;
  out.decode.alignment = inputs.alignment;
  out.coverage = inputs.coverage;
  return Status();
}

namespace {

constexpr int kSide = 512;

// How one neighbour ended.
enum class Outcome { kDone, kStop };

// The returned Mat is a header over the vector's own memory, without a copy. The vector must hold
// 512 x 512 x 3 = 786432 floats and outlive the Mat. The const_cast is there because the
// constructor takes a mutable pointer; nobody may write through the result.
cv::Mat ReferenceImage(const std::vector<float>& rgb) {
  return cv::Mat(kSide, kSide, CV_32FC3, const_cast<float*>(rgb.data()));
}

// Borrows memory in the same way as ReferenceImage, here for 64 x 64 = 4096 floats in one channel.
cv::Mat VisibilityImage(const std::vector<float>& visibility) {
  return cv::Mat(64, 64, CV_32FC1, const_cast<float*>(visibility.data()));
}

std::vector<Point2d> MapIntoCurrentCrop(const Matrix3& map, const std::vector<Point2d>& own_points) {
  std::vector<Point2d> mapped;
  mapped.reserve(own_points.size());
  for (const Point2d& point : own_points) {
    mapped.push_back(OwnCropPointInRequestingCrop(map, point));
  }
  return mapped;
}

// One accepted neighbour's flow measurement, started while the walk goes on.
struct FlowJob {
  std::int32_t offset = 0;
  DetailNeighbourFlowSource source;
  // Shared ownership keeps the input alive while a task reads it, even if the walk has moved or
  // dropped the neighbour's record by then.
  std::shared_ptr<const CanonicalFeatureInput> input;
  Matrix3 map{};
  DetailOutputNeighbor flows;     // only its four flow images are written
  Status status;                  // of the measurement
  // Points at a string literal, so it stays valid after the task has ended.
  const char* failure = nullptr;  // "opencv" or "allocation" when the measurement threw
  bool threaded = false;          // ran on a task thread; taken after the walk
  // Its indices in the walk's neighbours and enhanced records once appended; a neighbour that was
  // not appended (a failure of the walk after the start) takes nothing.
  std::optional<std::size_t> neighbour;
  // Stays empty when trajectory_consumes is off, because Accept then appends no enhanced record
  // for the neighbour.
  std::optional<std::size_t> record;
};

// The walk's measurements, in window order.
class FlowJobs {
 public:
  // The context is kept by reference and read from task threads, so it must outlive this object.
  explicit FlowJobs(const DetailNeighbourWalkContext& context) : context_(context) {}

  // Starts the measurement of `job`; it may have run before this returns (job.threaded false).
  FlowJob& Start(std::unique_ptr<FlowJob> job) {
    // The task works through this raw pointer. It stays valid when jobs_ grows, because the vector
    // moves the unique_ptrs and not the jobs they own.
    FlowJob* started = job.get();
    jobs_.push_back(std::move(job));
    // Run may execute the task on the spot. Comparing the thread count before and after the call
    // shows which way this job went.
    const std::size_t before = tasks_.threaded();
    tasks_.Run([&context = context_, started] {
      // Both exception types are turned into a failure word here, on the thread that ran the
      // measurement. The walk then decides what to do with it, at once for an inline job or in
      // Finish for a threaded one.
      try {
        started->status =
            context.measure_flows(started->source, *started->input, started->map, started->flows);
      } catch (const cv::Exception&) {
        started->failure = "opencv";
      } catch (const std::bad_alloc&) {
        started->failure = "allocation";
      }
    });
    // Written by the walk's thread while the task may already be running; the task itself never
    // touches this field.
    started->threaded = tasks_.threaded() != before;
    return *started;
  }

  // Joins the measurements that ran on task threads and gives their results to their neighbours
  // in window order, as the walk would have had it measured each in turn: a measurement that
  // threw rejects its neighbour, a cancellation ends the walk, a failure keeps the neighbour
  // without flows.
  Status Finish(DetailNeighbourWalk& walk, bool& complete) {
    // Status, failure and flows are written by the tasks, so none of them may be read for a
    // threaded job before this join.
    tasks_.Wait();
    std::vector<std::size_t> dropped_neighbours;
    std::vector<std::size_t> dropped_records;
    for (const std::unique_ptr<FlowJob>& job : jobs_) {
      // Jobs that ran inline were already settled in MeasureFlows; taking them again would count a
      // rejection twice.
      if (!job->threaded || !job->neighbour) continue;
      if (job->failure != nullptr) {
        // Removes the neighbour and its enhanced record, as if Accept had returned before
        // appending them. The references, counters and alignment sample it added earlier stay,
        // just as they do when an inline measurement throws.
        RejectDetailNeighbour(job->offset, job->failure, complete, walk.rejected);
        dropped_neighbours.push_back(*job->neighbour);
        if (job->record) dropped_records.push_back(*job->record);
        continue;
      }
      if (job->status.code == StatusCode::kCancelled ||
          (context_.stage_cancelled && context_.stage_cancelled("detail-consistency"))) {
        return Status::Error(StatusCode::kCancelled, "Detail consistency cancelled");
      }
      if (!job->status.ok()) {
        complete = false;
        continue;
      }
      AdoptFlows(*job, walk.neighbours[*job->neighbour]);
    }
    // Erased after the loop and from the back, so that stored indices stay right. To drop 1 and 3
    // of five, 3 goes first and 1 still fits; dropping 1 first would move the old element 4 into
    // place 3.
    for (auto it = dropped_neighbours.rbegin(); it != dropped_neighbours.rend(); ++it) {
      walk.neighbours.erase(walk.neighbours.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    for (auto it = dropped_records.rbegin(); it != dropped_records.rend(); ++it) {
      walk.enhanced.erase(walk.enhanced.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    return Status();
  }

  // Takes over just the four flow images. The other fields of the neighbour were filled by Accept
  // and must not be overwritten from job.flows, where they were never set.
  static void AdoptFlows(FlowJob& job, DetailOutputNeighbor& neighbour) {
    neighbour.frame.supplied_forward_edit_flow = job.flows.frame.supplied_forward_edit_flow;
    neighbour.frame.supplied_backward_edit_flow = job.flows.frame.supplied_backward_edit_flow;
    neighbour.supplied_source_forward_flow = job.flows.supplied_source_forward_flow;
    neighbour.supplied_source_backward_flow = job.flows.supplied_source_backward_flow;
  }

 private:
  const DetailNeighbourWalkContext& context_;
  std::vector<std::unique_ptr<FlowJob>> jobs_;
  // Last: destroyed first, so every task has joined before the jobs go.
  DenseFlowTaskGroup tasks_;
};

// Handles exactly one window entry. The fields from offset_ down describe that neighbour and are
// not reset between calls, so a reused Walker would carry over products_ and fresh_ from the
// previous one.
class Walker {
 public:
  Walker(const DetailNeighbourWalkContext& context, DetailNeighbourWalk& walk, bool& complete, FlowJobs& jobs)
      : context_(context), walk_(walk), complete_(complete), jobs_(jobs) {}

  Outcome Neighbour(const DetailWalkEntry& entry);
  // Uses offset_, which Neighbour sets as its first step, so the exception handlers of the walk
  // can name the right neighbour.
  void Reject(std::string_view reason) { RejectDetailNeighbour(offset_, reason, complete_, walk_.rejected); }

 private:
  // Without a callback the answer is always false, so the walk cannot be cancelled through this
  // check.
  bool Cancelled(const char* stage) const {
    return context_.stage_cancelled && context_.stage_cancelled(stage);
  }
  // The neighbour's storage, or none when it is skipped; `stop` on cancellation.
  bool Acquire(const DetailWalkEntry& entry, bool& stop);
  Status PrepareInput(CanonicalUse use, CanonicalFeatureInput& input) const;
  // What an admitted neighbour gives the three consumers.
  Outcome Contribute(EnhancedNeighborInput& record, bool same_controls);
  Outcome Accept(EnhancedNeighborInput& record, bool usable, const Matrix3& map,
                 const CropDecodeImages& remapped, const NeutralAlignmentResult& alignment,
                 std::vector<Point2d>& crop_landmarks);

  // Starts the flows of the neighbour about to be appended; kDone to go on, kStop on cancellation,
  // none when the neighbour is rejected (a measurement that threw here).
  std::optional<Outcome> MeasureFlows(const CanonicalFeatureInput& input,
                                      const std::shared_ptr<const CanonicalFeatureInput>& held,
                                      const Matrix3& map, DetailOutputNeighbor& neighbour, FlowJob*& pending);

  const DetailNeighbourWalkContext& context_;
  DetailNeighbourWalk& walk_;
  bool& complete_;
  FlowJobs& jobs_;

  std::int32_t offset_ = 0;
  DetailNeighborStorage storage_;
  // Borrowed from the context's products map. After a successful Acquire it is non-null exactly
  // when fresh_ is false, and PrepareInput and Neighbour rely on this to dereference it.
  const GeometryProducts* products_ = nullptr;
  bool fresh_ = false;
  std::vector<Point2d> landmarks_;
  CropTransform crop_;
  // Filled only for a fresh neighbour; one with products keeps it empty.
  cv::Mat neighbour_image_;
};

// Tries the sources from cheapest to dearest: a ledger frame, then ready products, then a fetch.
// The skips in here clear complete or leave it, but do not count as rejections, since Reject is
// not called.
bool Walker::Acquire(const DetailWalkEntry& entry, bool& stop) {
  const DetailFrameLedger::Entry* ledgered = nullptr;
  if (context_.ledger != nullptr && context_.ledger->Contains(offset_)) {
    ledgered = context_.ledger->Find(offset_, kDetailConsistencyStage);
    // The ledger has the offset but does not hand it out for this stage. The neighbour is skipped,
    // not fetched again, and the violation is logged.
    if (ledgered == nullptr) {
      complete_ = false;
      WriteDiagnosticLogLine("render frame_ledger violation stage=detail_consistency offset=" +
                             std::to_string(offset_));
      return false;
    }
    storage_ = {offset_, ledgered->frame.image, ledgered->frame.label};
  }
  if (context_.products != nullptr) {
    if (const auto it = context_.products->find(offset_); it != context_.products->end()) {
      products_ = &it->second;
    }
  }
  if (products_ != nullptr) {
    if (ledgered == nullptr) {
      if (Cancelled("neighbour-acquisition")) {
        stop = true;
        return false;
      }
      if (!products_->conversion.ok()) {
        complete_ = false;
        return false;
      }
      // The image may stay empty because PrepareInput reads the crops from the products and not
      // from storage_.
      storage_ = {offset_, cv::Mat(), entry.identity};
    }
    return true;
  }
  // Set before the ledger return below: a ledger frame without products still has to be sampled,
  // classified and prepared like a fetched one.
  fresh_ = true;
  if (ledgered != nullptr) {
    return true;
  }
  if (context_.offset_needed && context_.offset_needed(offset_)) {
    return false;
  }
  if (Cancelled("neighbour-acquisition")) {
    stop = true;
    return false;
  }
  cv::Mat frame;
  const Status acquired = context_.acquire ? context_.acquire(offset_, entry.identity, frame)
                                           : Status::Error(StatusCode::kUnavailable, "No neighbour frames");
  if (acquired.code == StatusCode::kCancelled) {
    stop = true;
    return false;
  }
  // A frame of another size is refused, since the crops here are expressed in the pixels of the
  // current frame.
  if (!acquired.ok() || frame.empty() || frame.size() != context_.frame_size) {
    complete_ = false;
    return false;
  }
  // Counts fetched frames only; those from the ledger cost no new acquisition.
  walk_.acquired_bytes += DetailFrameLedger::Bytes(frame);
  storage_ = {offset_, frame, entry.identity};
  return true;
}

Status Walker::PrepareInput(CanonicalUse use, CanonicalFeatureInput& input) const {
  if (fresh_) {
    return context_.sample_and_prepare(storage_.frame, landmarks_, crop_, offset_, input, use);
  }
  // Failed detail crops block only the feature-detail use. References can still be prepared from
  // the same products.
  if (use == CanonicalUse::FeatureDetail && !products_->detail_status.ok()) {
    return products_->detail_status;
  }
  return context_.prepare(products_->crops, landmarks_, crop_, offset_, input, use);
}

Outcome Walker::Neighbour(const DetailWalkEntry& entry) {
  offset_ = entry.offset;
  const std::int32_t distance = std::abs(offset_);
  const bool enhanced = context_.enhanced_reference && context_.enhanced_reference(offset_);
  // Beyond the radius only an enhanced-detail reference goes on.
  if (distance > context_.neighbour_radius && !enhanced) {
    return Outcome::kDone;
  }
  // The frame: from the ledger, the geometry products or fetched now.
  bool stop = false;
  if (!Acquire(entry, stop)) {
    return stop ? Outcome::kStop : Outcome::kDone;
  }
  if (Cancelled("feature-geometry")) {
    return Outcome::kStop;
  }
  // Controls at the neighbour's time: the comparison is the same-controls flag.
  const NeighbourControls controls = context_.controls ? context_.controls(offset_) : NeighbourControls{};
  if (!controls.comparable) {
    Reject("controls-or-detection-region");
    return Outcome::kDone;
  }
  // With other controls a neighbour cannot serve detail, so it is worth the work below only if the
  // trajectory consumes it.
  if (!controls.same && !context_.trajectory_consumes) {
    Reject("incompatible-without-consumer");
    return Outcome::kDone;
  }
  // The neighbour in the current crop (a neighbour with products has none).
  if (fresh_) {
    // With UHD detail a missing crop callback counts as a failed sampling and rejects the
    // neighbour, as a failed resample does.
    const bool sampled =
        context_.uhd_detail_active
            ? context_.native_detail_crop &&
                  context_.native_detail_crop(offset_, &storage_.frame, neighbour_image_)
            : ResampleFrameIntoCrop(storage_.frame, context_.current_crop, false, neighbour_image_).ok();
    if (!sampled) {
      Reject("detail-sampling");
      return Outcome::kDone;
    }
  }
  // The shot is read after the controls, so a cut neighbour with other controls says so.
  if (!context_.in_current_shot || !context_.in_current_shot(offset_)) {
    Reject("source-cut");
    return Outcome::kDone;
  }
  if (Cancelled("detail-consistency")) {
    return Outcome::kStop;
  }
  // Landmarks: classified now, or the products' word.
  std::optional<std::string> reason;
  if (fresh_) {
    reason = context_.classify ? context_.classify(storage_, landmarks_)
                               : std::optional<std::string>("localization");
  } else {
    reason = products_->reason;
    landmarks_ = products_->landmarks;
  }
  if (reason) {
    // Cancellation is asked first, so a classification that ended because of it stops the walk and
    // is not counted as a rejection.
    if (Cancelled("detail-consistency")) {
      return Outcome::kStop;
    }
    Reject(*reason);
    return Outcome::kDone;
  }
  // Face association: how near the neighbour's crop lies to the current one, in place and size.
  if (!ComputeLandmarkCropTransform(landmarks_, crop_, kSide, 2.3, 0.0, -0.125).ok()) {
    Reject("face-association");
    return Outcome::kDone;
  }
  const CropTransform& current = context_.current_crop;
  // Distance and size are both measured in units of the current crop. Centres 30 and 40 pixels
  // apart with a current size of 200 give 50 / 200 = 0.25, and a neighbour crop of size 220 gives
  // a ratio of 1.1.
  const double weight = KeyframeAssociationMembership(
      std::hypot(crop_.center_x - current.center_x, crop_.center_y - current.center_y) / current.size,
      crop_.size / current.size);
  // Written as a negation so that a NaN weight is rejected too.
  if (!(weight > 0.0)) {
    Reject("face-association");
    return Outcome::kDone;
  }
  EnhancedNeighborInput record;
  record.offset = offset_;
  record.landmarks = landmarks_;
  record.crop = crop_;
  // A first answer from the controls alone; Accept replaces it with the stricter one that also
  // respects the detail radius.
  record.usable_for_detail = controls.same;
  record.weight = weight;
  return Contribute(record, controls.same);
}

// Sorts the neighbour by distance: far ones leave only a light record, middle ones a record with
// at most a feature input, and near ones go on to be remapped and accepted. The tests must run
// from the widest radius inwards.
Outcome Walker::Contribute(EnhancedNeighborInput& record, bool same_controls) {
  const std::int32_t distance = std::abs(offset_);
  const CropTransform& current = context_.current_crop;
  // An enhanced-detail reference beyond the radius takes only this lightweight record.
  if (distance > context_.neighbour_radius) {
    if (same_controls && context_.enhanced_detail_active) {
      walk_.enhanced.push_back(std::move(record));
    }
    return Outcome::kDone;
  }
  // The feature-detail input; a failure still leaves the record to feature geometry.
  bool feature_failed = false;
  if (context_.feature_geometry_active && distance <= context_.feature_radius) {
    CanonicalFeatureInput input;
    const Status status = PrepareInput(CanonicalUse::FeatureDetail, input);
    if (status.code == StatusCode::kCancelled || Cancelled("detail-consistency")) {
      return Outcome::kStop;
    }
    if (!status.ok()) {
      Reject("decode-or-provider");
      feature_failed = true;
    } else {
      record.input = std::make_shared<const CanonicalFeatureInput>(std::move(input));
    }
  }
  // Beyond what detail and unsmoothed feature geometry read, only the record is wanted.
  if (context_.feature_geometry_active && distance > context_.plain_feature_radius &&
      distance > context_.detail_radius) {
    if (record.input != nullptr) {
      AddNeighbourAlignmentSample(offset_, *record.input, current, context_.descriptor,
                                  walk_.alignment_samples);
    }
    walk_.enhanced.push_back(std::move(record));
    return Outcome::kDone;
  }
  // Nearer in, a failed feature input ends the neighbour. It was already rejected above, and going
  // on could count it a second time.
  if (feature_failed) {
    return Outcome::kDone;
  }
  std::vector<Point2d> crop_landmarks = CropLandmarks(current, landmarks_);
  bool failed = false;
  // No feature input was wanted at this distance, so the references alone are prepared. An input
  // made for feature detail is used for both purposes.
  if (record.input == nullptr) {
    CanonicalFeatureInput input;
    const Status status = PrepareInput(CanonicalUse::ReferencesOnly, input);
    if (status.code == StatusCode::kCancelled || Cancelled("detail-consistency")) {
      return Outcome::kStop;
    }
    if (status.ok()) {
      record.input = std::make_shared<const CanonicalFeatureInput>(std::move(input));
    } else {
      failed = true;
    }
  }
  // The neighbour's decodes (or only its alignment) carried into the current crop.
  const bool usable = same_controls && distance <= context_.detail_radius;
  Matrix3 map{};
  CropDecodeImages remapped;
  NeutralAlignmentResult alignment;
  if (!failed) {
    const CanonicalFeatureInput& input = *record.input;
    // The order matters: the null tests come before the decoder checks that dereference the
    // references, and the map is filled first because both branches below need it.
    failed = !RequestingToOwnCropMap(current, input.crop, map).ok() || input.neutral_reference == nullptr ||
             input.spatial_reference == nullptr ||
             !IsCurrentDecoderReference(*input.neutral_reference, context_.descriptor) ||
             !IsCurrentDecoderReference(*input.spatial_reference, context_.descriptor);
    if (!failed && usable) {
      // These images borrow the float buffers of the references, so record.input has to stay alive
      // until the remap is done.
      CropDecodeImages own;
      own.neutral = ReferenceImage(input.neutral_reference->decode.rgb);
      own.edited = ReferenceImage(input.spatial_reference->decode.rgb);
      own.visibility = VisibilityImage(input.spatial_reference->decode.visibility);
      own.alignment = input.neutral_reference->alignment;
      failed = !RemapOwnCropDecode(own, map, remapped).ok();
      // Prefers the alignment the remap produced; without one, the neighbour's own value is used
      // unchanged.
      alignment = remapped.alignment.value_or(input.neutral_reference->alignment);
    } else if (!failed) {
      // A neighbour not usable for detail still gives its alignment to the record, so only that is
      // mapped and the cost of remapping images is saved.
      failed = !OwnCropAlignmentInRequestingCrop(map, input.neutral_reference->alignment, alignment).ok();
    }
  }
  if (failed) {
    Reject("decode-or-provider");
    // The record survives the rejection if its input was prepared; a neighbour that never got one
    // leaves nothing.
    if (record.input != nullptr) {
      walk_.enhanced.push_back(std::move(record));
    }
    return Outcome::kDone;
  }
  return Accept(record, usable, map, remapped, alignment, crop_landmarks);
}

std::optional<Outcome> Walker::MeasureFlows(const CanonicalFeatureInput& input,
                                            const std::shared_ptr<const CanonicalFeatureInput>& held,
                                            const Matrix3& map, DetailOutputNeighbor& neighbour,
                                            FlowJob*& pending) {
  auto job = std::make_unique<FlowJob>();
  job->offset = offset_;
  job->source = {offset_, storage_.frame, storage_.identity, input.crop, neighbour_image_};
  job->input = held;
  job->map = map;
  FlowJob* started = nullptr;
  // If preparation fails nothing is started, and the job carries that status through the same
  // handling as an inline measurement: cancellation stops the walk, while another error keeps the
  // neighbour without flows.
  if (const Status prepared = context_.prepare_flows ? context_.prepare_flows() : Status(); !prepared.ok()) {
    job->status = prepared;
    started = job.get();
  } else {
    started = &jobs_.Start(std::move(job));
    // The result is not ready yet. Accept notes the list positions in the pending job so that
    // Finish can deliver it later.
    if (started->threaded) {
      pending = started;
      return Outcome::kDone;
    }
  }
  // Measured here: taken at once, as a walk that measures each neighbour in turn takes it.
  if (started->failure != nullptr) {
    Reject(started->failure);
    return std::nullopt;
  }
  if (started->status.code == StatusCode::kCancelled || Cancelled("detail-consistency")) {
    return Outcome::kStop;
  }
  if (!started->status.ok()) {
    complete_ = false;
  } else {
    FlowJobs::AdoptFlows(*started, neighbour);
  }
  return Outcome::kDone;
}

Outcome Walker::Accept(EnhancedNeighborInput& record, bool usable, const Matrix3& map,
                       const CropDecodeImages& remapped, const NeutralAlignmentResult& alignment,
                       std::vector<Point2d>& crop_landmarks) {
  const CanonicalFeatureInput& input = *record.input;
  // Done before the flows are measured, so these references, the counters and the alignment sample
  // remain even when the measurement rejects the neighbour.
  walk_.references.push_back(input.neutral_reference);
  walk_.references.push_back(input.spatial_reference);
  ++walk_.own_crop_neighbors;
  if (IsIdentityCropMap(map)) {
    ++walk_.own_crop_identity;
  }
  AddNeighbourAlignmentSample(offset_, input, context_.current_crop, context_.descriptor,
                              walk_.alignment_samples);
  FlowJob* pending = nullptr;  // a measurement still running for this neighbour
  if (usable) {
    DetailOutputNeighbor neighbour;
    neighbour.offset = offset_;
    neighbour.frame.source_crop = neighbour_image_;
    neighbour.frame.decode = remapped;
    if (remapped.crop_map) {
      std::copy_n(remapped.crop_map->begin(), 6, neighbour.own_crop_map.begin());
      neighbour.own_crop = true;
    }
    neighbour.usable = true;
    neighbour.sources_match = true;
    neighbour.sources_match_supplied = true;
    neighbour.weight = record.weight;
    if (context_.detail_active && context_.measure_flows) {
      const std::optional<Outcome> measured = MeasureFlows(input, record.input, map, neighbour, pending);
      // Reject has already been called, so the neighbour leaves without an entry in either list.
      if (!measured) return Outcome::kDone;
      if (*measured == Outcome::kStop) return Outcome::kStop;
    }
    walk_.neighbours.push_back(std::move(neighbour));
    // The index stays correct for the rest of the walk, because entries are only appended until
    // Finish starts erasing.
    if (pending != nullptr) pending->neighbour = walk_.neighbours.size() - 1;
  }
  if (context_.trajectory_consumes) {
    record.usable_for_detail = usable;
    record.crop_landmarks = std::move(crop_landmarks);
    // Both landmark sets are stored in the neighbour's own crop and have to be carried over,
    // unlike crop_landmarks, which Contribute already computed against the current crop.
    record.neutral_landmarks = MapIntoCurrentCrop(map, input.neutral_reference->first_landmarks);
    record.spatial_landmarks = MapIntoCurrentCrop(map, input.spatial_reference->first_landmarks);
    record.alignment = alignment;
    walk_.enhanced.push_back(std::move(record));
    if (pending != nullptr) pending->record = walk_.enhanced.size() - 1;
  }
  return Outcome::kDone;
}

}  // namespace

Status WalkDetailNeighbours(const DetailNeighbourWalkContext& context, DetailNeighbourWalk& walk,
                            bool& complete) {
  // Declared outside the loop so that measurements can overlap later neighbours. An early return
  // on cancellation skips Finish, and destroying jobs then joins the tasks still running.
  FlowJobs jobs(context);
  for (const DetailWalkEntry& entry : context.window) {
    Walker walker(context, walk, complete, jobs);
    try {
      if (walker.Neighbour(entry) == Outcome::kStop) {
        return Status::Error(StatusCode::kCancelled, "Detail consistency cancelled");
      }
    } catch (const cv::Exception&) {
      // Costs only this neighbour: the loop goes on with the next entry, and whatever the walker
      // had already added to the walk stays. Other exception types pass through to the caller.
      walker.Reject("opencv");
    } catch (const std::bad_alloc&) {
      walker.Reject("allocation");
    }
  }
  return jobs.Finish(walk, complete);
}

// An empty result means no smoothed alignment is offered. The samples are taken by value because
// the frame's own measurement is appended to them.
std::optional<NeutralAlignmentResult> SmoothNeighbourAlignment(const NeighbourAlignmentSmoothing& inputs,
                                                               std::vector<FaceAlignmentSample> samples) {
  // Tested before the own sample is added; afterwards the list could never be empty.
  if (samples.empty()) {
    return std::nullopt;
  }
  const std::int32_t reach = std::min(inputs.neighbour_radius, 4);
  FaceAlignmentSmoothing smoothing;
  // Clips the window to the shot, so offsets across a cut fall outside it. For frame 100 in a shot
  // of 98..200 with radius 6, reach is 4, first becomes max(-4, -2) = -2 and last min(4, 100) = 4.
  smoothing.first =
      static_cast<std::int32_t>(std::max<std::int64_t>(-reach, inputs.shot.first - inputs.frame_index));
  smoothing.last =
      static_cast<std::int32_t>(std::min<std::int64_t>(reach, inputs.shot.last - inputs.frame_index));
  samples.push_back({0, inputs.own});
  NeutralAlignmentResult smoothed;
  FaceAlignmentSmoothingDiagnostics diagnostics;
  const Status status = SmoothFaceAlignment(samples, smoothing, smoothed, &diagnostics);
  // A successful run that used no neighbour is not adopted either. The log line below is written
  // in both cases and shows the difference as smoothed=0 with status=ok.
  const bool adopted = status.ok() && diagnostics.neighbours_used;
  WriteDiagnosticLogLine(
      "render face_alignment own_response=" + std::to_string(inputs.own.response) +
      " own_weight=" + std::to_string(diagnostics.center_weight) +
      " own_dx=" + std::to_string(inputs.own.dx) + " own_dy=" + std::to_string(inputs.own.dy) +
      " smoothed_dx=" + std::to_string(smoothed.dx) + " smoothed_dy=" + std::to_string(smoothed.dy) +
      " measurements=" + std::to_string(diagnostics.samples_used) +
      " window=" + std::to_string(smoothing.first) + ".." + std::to_string(smoothing.last) +
      " smoothed=" + (adopted ? "1" : "0") + " bridged=" + (diagnostics.center_missing ? "1" : "0") +
      " status=" + (status.ok() ? "ok" : status.message));
  if (!adopted) {
    return std::nullopt;
  }
  return smoothed;
}

}  // namespace quorbelix::native
