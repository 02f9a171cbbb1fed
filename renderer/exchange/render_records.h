#pragma once
// The records that cross a render exchange between the host thread and the render worker: data
// requests and the host's answers, host frames as float pixels, sampled controls, notices and
// the presented face layer.
//
// Coordinates: every rectangle is half-open, [x0, x1) × [y0, y1), in frame pixels. A
// RenderImage's data is the address of pixel (x0, y0) of its bounds; row y lies at
// data + row bytes × (y − y0), and row bytes may be negative (both host layers hand over frames
// whose rows run from the end of their buffer towards its start).
//
// Ownership: a RenderImage either views host pixels (owned pixels and pixel owner empty) or owns
// its pixels (a copy in owned pixels, or another container kept by the pixel owner); it
// always travels behind a unique_ptr and is neither copied nor moved, so its data pointer and
// its exchange bookkeeping stay with one object.
//
// Threading: plain records, each used by one thread at a time; the exchange hands them over
// under its lock.

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/interactive_edit.h"
#include "imaging/task_group.h"
#include "renderer/exchange/native_records.h"

namespace quorbelix::native {

class RenderExchange;

struct RenderRect {
  std::int32_t x0 = 0;
  std::int32_t y0 = 0;
  std::int32_t x1 = 0;
  std::int32_t y1 = 0;

  bool empty() const { return x0 >= x1 || y0 >= y1; }
  std::int64_t width() const { return std::int64_t{x1} - x0; }
  std::int64_t height() const { return std::int64_t{y1} - y0; }
  friend bool operator==(const RenderRect&, const RenderRect&) = default;
};

enum class RenderRequestKind : std::int32_t {
  kSourceImage = 0,  // the source frame at a time
  kOutputImage = 1,  // the frame the render writes into
  kSettings = 2,     // the sampled controls at a time
};

struct RenderDataRequest {
  std::uint64_t exchange_identity = 0;
  std::uint64_t sequence = 0;  // 1 for an exchange's first request
  RenderRequestKind kind = RenderRequestKind::kSourceImage;
  double time = 0.0;  // frame time, as in the render arguments
  friend bool operator==(const RenderDataRequest&, const RenderDataRequest&) = default;
};

// The one sample type of render images: 32-bit float. Writers refuse any other value.
inline constexpr std::int32_t kRenderSampleFloat32 = 1;

// A host frame (or a copy of one) as interleaved float pixels.
class RenderImage {
 public:
  RenderImage() = default;
  RenderImage(const RenderImage&) = delete;
  RenderImage& operator=(const RenderImage&) = delete;
  // Reports the output image's alpha mode to its exchange, and a host image id's release.
  ~RenderImage();

  // The address of the first float of pixel (x, y), or null for a null data pointer, components
  // outside 1..4, a pixel outside the bounds, or row arithmetic that would overflow 64 bits.
  float* getPixelAddress(std::int32_t x, std::int32_t y) const;

  float* data = nullptr;
  std::int64_t row_bytes = 0;
  RenderRect bounds;
  RenderRect frame_rect;  // the whole frame; host layers set it to the bounds
  std::int32_t components = 4;
  double pixel_aspect_ratio = 1.0;
  AlphaAssociation alpha_mode = AlphaAssociation::kStraight;
  std::int32_t sample_type = kRenderSampleFloat32;
  std::string identity;  // content identity text; empty when the host gave none
  // The host's ExactContentFingerprintRows of the image's rows (components x width x 4 bytes a
  // row, format word `components`), computed beside the render so that the content identity need
  // not read the pixels again. Not valid when the host computes none; empty when its run stopped
  // short.
  std::shared_future<std::optional<std::uint64_t>> rows_fingerprint;
  // An output image whose every pixel the host has already set to the call's source image (same
  // bounds and row layout), so that the render's copy of the source into it is skipped. Only
  // the host's first answer for the output carries it.
  bool holds_source = false;
  std::vector<float> owned_pixels;  // empty when the host owns the pixels
  // Pixels the image owns in a container of another kind (a host layer's frame moved in); freed
  // with the image. Null when the pixels are borrowed or in owned_pixels.
  std::shared_ptr<void> pixel_owner;
  // The pixel owner keeps the pages for a later image when it frees them, so a release does not
  // hand them back to the system first.
  bool pages_reused = false;
  std::uint64_t host_image_id = 0;     // 0: the host does not want to hear of the release
  RenderExchange* exchange = nullptr;  // set by RenderExchange::Image
  bool output = false;                 // delivered for an output-image request
};

// Destroys `image` here, so that its release reaches the exchange where it did, but hands the
// pixels it owns (owned_pixels, or a pixel_owner) to a task of `group`, which gives the pages of
// pixels no one else holds back to the system and then frees them (see plane_release.h). Without a
// group, or when no task can be given, the image is simply destroyed.
void ReleaseRenderImageBeside(TaskGroup* group, std::unique_ptr<RenderImage>& image);

// The sampled controls at one time.
struct RenderSettings {
  std::map<std::string, double, std::less<>> values;  // by canonical control name
  std::string generated_detail_pack_path;
  std::vector<std::int64_t> manual_keyframe_frames;  // ascending, unique
  InteractiveEditSnapshot edit_snapshot;

  // The finite value of a sampled control; throws std::invalid_argument
  // "Missing or invalid sampled control: <name>" when it is absent or not finite.
  double Number(std::string_view name) const;
  // Number(name) truncated toward zero and held to the 32-bit range, as integer controls are read.
  std::int32_t Truncated(std::string_view name) const;
};

struct RenderDataResponse {
  std::unique_ptr<RenderImage> image;
  std::optional<RenderSettings> settings;
  std::string error;  // non-empty: the worker's request fails with this text
};

enum class RenderNoticeKind : std::int32_t {
  kPersistentMessage = 0,
  kPersistentWarning = 1,
  kLoadingMessage = 2,
  kClearMessage = 3,
  kLoadingBegins = 4,
  kProgress = 5,  // value is a fraction 0..1
  kLoadingEnds = 6,
};

// Notice channels.
inline constexpr std::string_view kRenderChannel = "quorbelix.render";
inline constexpr std::string_view kFaceSelectionChannel = "quorbelix.face-selection";
inline constexpr std::string_view kBackendChannel = "quorbelix.backend";
inline constexpr std::string_view kInputEncodingChannel = "quorbelix.input-encoding";
inline constexpr std::string_view kLoadingChannel = "quorbelix.loading";

struct RenderNotice {
  RenderNoticeKind kind = RenderNoticeKind::kPersistentMessage;
  std::string channel;
  std::string text;
  double value = 0.0;
};

// The composited face layer a render presented; composed by the host only when the alpha count
// equals the rectangle's pixel count and the RGB count is three times that.
struct PresentedLayer {
  std::int32_t present = 0;
  std::int32_t x0 = 0;
  std::int32_t y0 = 0;
  std::int32_t x1 = 0;
  std::int32_t y1 = 0;
  std::vector<float> alpha;  // one per pixel, row by row
  std::vector<float> rgb;    // three per pixel, row by row
};

// A request the exchange could not serve: cancelled, or answered with the host's error text.
class RenderAcquisitionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quorbelix::native
