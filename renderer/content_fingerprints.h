#pragma once
// The renderer's 64-bit content fingerprints: what a host frame, a source crop, a prepared
// source, an identity text, a temporal-denoise window and a presentation context are.
//
// Fingerprints are compared for equality only. Each tagged one feeds a seed-0 exact content
// hasher a domain text as field 1 (so equal payloads in different roles never collide) and its
// payload as further numbered fields: signed 32-bit values sign-extended to 64 bits, floats
// and doubles as their bit patterns. 0 means "none" where the renderer stores them, so the four
// tagged fingerprints report a digest of 0 or 1 as 1.
//
// All are pure (apart from the pixel read, cancellation check and wait for the host's rows
// fingerprint of ImageContentIdentity), keep no state, take no lock and may run on any thread. Only
// ImageContentIdentity can fail.

#include <atomic>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/status.h"
#include "imaging/task_group.h"
#include "renderer/exchange/render_records.h"

namespace quorbelix::native {

// The prefix of the identity text of a frame that arrived without one.
inline constexpr std::string_view kFloatContentIdentityTag = "float-content-xxh64-v2";

// 0 and 1 become 1, so a stored fingerprint is never "none".
constexpr std::uint64_t NonZeroFingerprint(std::uint64_t digest) { return digest < 2 ? 1 : digest; }

// The frame's identity text: its own when it has one (no pixel is read, bounds unchecked);
// otherwise "float-content-xxh64-v2:" and the lower-case hex digest (no leading zeros) of its
// bounds, the components and the content of its rows of components × width floats (the host's
// rows fingerprint of the image stands for that content when it has one for these components;
// the call waits for it). Code 3
// "Fallback image identity requires valid bounds and components" for components below 1 or
// reversed bounds (empty ones are accepted); a failing row hash (cancellation as code 1, a null
// first row, a stride smaller than a row) is returned as it came. `identity` is only written
// on success.
Status ImageContentIdentity(const RenderImage& image, int components, const std::function<bool()>& cancelled,
                            std::string& identity);

// ImageContentIdentity run ahead on a task of its own (a frame's rows are hashed in one sequence,
// so only one thread can compute it), to be taken where the identity is first read. The task
// writes nothing but this record. Take hands over an identity the task computed; a cancellation
// or a failure is not taken, so the caller computes the identity in place as it would without
// the task, and such an outcome surfaces where and as it does without it. The destructor asks a
// task still running to stop (it polls between rows) and joins it.
class ContentIdentityAhead {
 public:
  ContentIdentityAhead() = default;
  ~ContentIdentityAhead();
  ContentIdentityAhead(const ContentIdentityAhead&) = delete;
  ContentIdentityAhead& operator=(const ContentIdentityAhead&) = delete;

  // Starts ImageContentIdentity(image, components, cancelled, ...) on a task; the image must
  // stay unchanged until Take or the destructor, and `cancelled` be safe to call from any thread.
  void Start(const RenderImage& image, int components, std::function<bool()> cancelled);
  // Joins the task (once); true when it computed the identity, which is then moved to `identity`.
  // False when nothing was started or taken already.
  bool Take(std::string& identity);

 private:
  bool started_ = false;
  std::atomic<bool> abandon_{false};
  Status status_;
  std::string identity_;
  // Declared last, so the task is joined before the fields it reads and writes go.
  TaskGroup task_;
};

// Whether a face presented earlier was presented in a compatible context: the prepared-source
// cache epoch, the source identity, the frame time, the frame's bounds and the edit
// compatibility epoch. Never 0.
std::uint64_t VisiblePresentationContextFingerprint(std::uint64_t cache_epoch,
                                                    std::string_view source_identity, double frame_time,
                                                    const RenderRect& bounds,
                                                    std::uint64_t compatibility_epoch);

// A float matrix (any channel count): its shape and type, then each row's bytes (the row
// stride skipped). Four bytes per element whatever the type; callers pass float matrices only.
// Never 0.
std::uint64_t DenseFloatFingerprint(const cv::Mat& matrix);

// A prepared source: the crop fingerprint and its three landmark distance ratios (two eye
// openings, then the lip opening). Never 0.
std::uint64_t PreparedSourceFingerprint(std::uint64_t crop_fingerprint, float first, float second,
                                        float third);

// The 64-bit source identity of an identity text. Never 0.
std::uint64_t SourceIdentityFingerprint(std::string_view identity);

}  // namespace quorbelix::native

namespace quorbelix::inference {

// The value a neighbour that a temporal denoise could not obtain contributes.
inline constexpr std::uint64_t kMissingDenoiseNeighbour = 0xd37a11f000000003ULL;

// An FNV-1a-style fold of the centre's source identity and, for each offset −radius..radius
// except 0, the offset and the identity of the first neighbour pair with that offset (or
// kMissingDenoiseNeighbour). The order of the pairs does not matter. Not remapped.
std::uint64_t SourceDenoiseWindowFingerprint(std::uint64_t centre, int radius,
                                             std::span<const std::pair<int, std::uint64_t>> neighbours);

}  // namespace quorbelix::inference
