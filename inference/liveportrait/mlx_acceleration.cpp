// The MLX accelerator of a LivePortrait runtime: admission and loading of the decoders of the
// accelerator folder, on-demand residency of the moving tiers, the release under memory
// pressure, and the candidates the tier choice sees.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "core/platform.h"
#include "inference/liveportrait/liveportrait_runtime_internal.h"
#include "inference/liveportrait/mlx_accelerator.h"
#include "inference/liveportrait/mlx_accelerator_files.h"
#include "inference/runtime/cuda_poison.h"
#include "inference/runtime/model_integrity.h"

namespace quorbelix::inference {

using liveportrait_internal::Cancelled;
using liveportrait_internal::CancelledStatus;

namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;
// At 1,048,576 bytes a manifest still passes, and one byte more is refused. TryLoadMlx allocates a
// buffer of the reported file size before it knows whether the content is approved, so this cap
// bounds that allocation.
constexpr std::uint64_t kMaximumManifestBytes = 1'048'576;
constexpr char kReleasedUnderPressure[] = "released under memory pressure";
constexpr char kFullFunction[] = "quorbelix-liveportrait-wg-fp32-512.mlxfn";
constexpr char kV1PreviewFunction[] = "quorbelix-liveportrait-wg-fp16-256.mlxfn";
constexpr char kV4PreviewFunction[] = "quorbelix-liveportrait-wg-w64-wfp16-gbf16-test-b-256.mlxfn";
constexpr char kEconomyFunction[] = "quorbelix-liveportrait-wg-w32-wfp16-gbf16-g128-public256.mlxfn";
constexpr const char* kNotices[] = {"MLX-LICENSE.txt", "FasterLivePortrait-MLX-ATTRIBUTION.txt",
                                    "FasterLivePortrait-MLX-MIT.txt", "FasterLivePortrait-MLX-NOTICE.md"};

Status Unavailable(std::string message) {
  return Status::Error(StatusCode::kUnavailable, std::move(message));
}

// The pointer goes into the table that MlxAcceleratorExpectedFiles refers to, so that table has to
// outlive the call. A name outside the identity's set gives null, which callers must test.
const MlxAcceleratorFileExpectation* Expected(MlxAcceleratorIdentity identity, std::string_view name) {
  for (const auto& file : MlxAcceleratorExpectedFiles(identity)) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

// Yields an empty view instead of failing for an undeclared name. TryLoadMlx relies on this: it
// asks for the Economy function under version 1 as well, whose set does not hold that file.
std::string_view ExpectedSha256(MlxAcceleratorIdentity identity, std::string_view name) {
  const MlxAcceleratorFileExpectation* file = Expected(identity, name);
  return file != nullptr ? file->sha256 : std::string_view();
}

const char* PreviewFunction(MlxAcceleratorIdentity identity) {
  return identity == MlxAcceleratorIdentity::kVersion4 ? kV4PreviewFunction : kV1PreviewFunction;
}

// The files in the order the admission verifies them.
std::vector<std::string> VerificationOrder(MlxAcceleratorIdentity identity) {
  // Version 1 gives nine names and version 4 eleven; the manifest is left out because its content
  // is judged separately. This list and the expected-files table must change together: a name here
  // without a table entry makes TryLoadMlx refuse the folder, and a table entry without a name
  // here would be counted in the folder check but never hashed.
  const bool version4 = identity == MlxAcceleratorIdentity::kVersion4;
  std::vector<std::string> names = {"libquorbelix_mlx_bridge.dylib", "libmlx.dylib"};
  if (version4) names.emplace_back("libjaccl.dylib");
  names.emplace_back("mlx.metallib");
  names.emplace_back(kFullFunction);
  names.emplace_back(PreviewFunction(identity));
  if (version4) names.emplace_back(kEconomyFunction);
  names.insert(names.end(), std::begin(kNotices), std::end(kNotices));
  return names;
}

bool IsManifestFile(const std::filesystem::path& folder) {
  // The error_code overload keeps an unreadable or missing folder from throwing; it simply counts
  // as having no manifest.
  std::error_code error;
  const bool regular = std::filesystem::is_regular_file(folder / kMlxManifestFileName, error);
  return regular && !error;
}

MlxDecoderPaths DecoderPaths(const std::filesystem::path& folder, MlxAcceleratorIdentity identity,
                             const char* function) {
  MlxDecoderPaths paths;
  paths.bridge_library = folder / "libquorbelix_mlx_bridge.dylib";
  paths.runtime_library = folder / "libmlx.dylib";
  paths.metal_library = folder / "mlx.metallib";
  // Version 1 has no such library in its set, so the field keeps its default there.
  if (identity == MlxAcceleratorIdentity::kVersion4) paths.runtime_dependency = folder / "libjaccl.dylib";
  paths.decoder_function = folder / function;
  return paths;
}

MlxDecoderLimits DecoderLimits(std::uint64_t memory_limit, std::uint64_t cache_limit, std::int32_t edge,
                               std::int32_t role) {
  MlxDecoderLimits limits;
  limits.memory_limit_bytes = memory_limit;
  limits.cache_limit_bytes = cache_limit;
  limits.clear_cache_after_decode = false;
  limits.compile = true;
  limits.rgb_dimension = edge;
  // The role number equals the decoder's slot in mlx_decoders: 0 for Full, 1 for preview, 2 for
  // Economy.
  limits.role = role;
  return limits;
}

// Creates and loads one decoder; its failure text goes to `failure`.
std::shared_ptr<MlxDecoderRuntime> LoadDecoder(const MlxDecoderPaths& paths, const MlxDecoderLimits& limits,
                                               std::string& failure) {
  // On success `failure` is left untouched, so an empty text in TryLoadMlx means the slot either
  // loaded or was never tried.
  auto decoder = std::make_shared<MlxDecoderRuntime>();
  const Status status = decoder->Load(paths, limits);
  if (status.ok()) return decoder;
  failure = status.message;
  return nullptr;
}

// Index into the two-element moving arrays (paths, limits, reloadable flags and the fused
// decoders); the matching MLX slot is this value plus one. Every tier other than preview maps to
// 1, kFull included, so callers must first make sure that the tier is a moving one.
std::size_t MovingIndex(LivePortraitDecodeTier tier) {
  return tier == LivePortraitDecodeTier::kPreview ? 0 : 1;
}

}  // namespace

std::filesystem::path SelectMlxAcceleratorDirectory(const std::filesystem::path& machine_wide,
                                                    const std::filesystem::path& user) {
  if (IsManifestFile(machine_wide)) return machine_wide;
  if (IsManifestFile(user)) return user;
  // A folder comes back even when neither holds a manifest. The caller then fails on reading the
  // manifest size and reports it as missing.
  return machine_wide;
}

// Proves completeness by counting. Names within a directory are unique, so each accepted entry is
// a different declared file, and a count equal to the table size plus one for the manifest leaves
// no room for a missing one. With version 4 that is 11 + 1 = 12 entries.
Status VerifyMlxAcceleratorFileSet(const std::filesystem::path& folder, MlxAcceleratorIdentity identity) {
  const auto expected = MlxAcceleratorExpectedFiles(identity);
  std::size_t accepted = 0;
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  // The loop also ends when `error` is set by opening the folder or by a step, so the error has to
  // be tested again after it; otherwise a partly read folder would be judged by its count alone.
  for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
    const std::filesystem::path name = it->path().filename();
    std::error_code type_error;
    // The link test comes first because is_regular_file follows links and would accept a link to a
    // regular file. A subfolder fails the regular test and is refused too.
    const bool link = it->is_symlink(type_error);
    const bool regular = !type_error && !link && it->is_regular_file(type_error) && !type_error;
    const bool declared = name == kMlxManifestFileName ||
                          std::any_of(expected.begin(), expected.end(),
                                      [&](const MlxAcceleratorFileExpectation& f) { return name == f.name; });
    if (!regular || !declared)
      return Unavailable("MLX accelerator contains an undeclared file: " + name.string());
    ++accepted;
  }
  if (error || accepted != expected.size() + 1)
    return Unavailable("MLX accelerator atomic file set is incomplete");
  return Status::Ok();
}

// Runs the cheap checks first: backend choice, memory, manifest, folder listing, then the hashing
// of every file and last the decoder loads. The slots, paths, limits and flags are written only in
// the locked block at the end, so a refusal or cancellation on the way leaves them as they were.
// One loaded decoder out of three is enough for success.
Status LivePortraitRuntime::Impl::TryLoadMlx(const LivePortraitCancelPredicate& cancel) {
  constexpr char kCancelled[] = "MLX initialization was cancelled";
  if (Cancelled(cancel)) return CancelledStatus(kCancelled);
  if (preparation_selection.request != InferenceBackendRequest::kAuto ||
      preparation_selection.backend != ResolvedInferenceBackend::kCoreMl) {
    return Unavailable("MLX is selected only by the Auto backend");
  }
  // Both figures are taken once, before hashing and loading, and the Full admission below uses the
  // same ones. They are not measured again after a decoder has loaded.
  const std::uint64_t physical = PhysicalMemoryBytes();
  const std::uint64_t available = AvailableMemoryBytes();
  if (physical < 8 * kGiB || available < 5 * kGiB) {
    return Unavailable(
        "MLX preview admission requires at least 8 GiB physical memory and 5 GiB current allocation "
        "headroom");
  }
  std::filesystem::path folder;
  // Finding the two folders may throw, for example a filesystem error; it becomes a status here so
  // that a missing accelerator is reported like the other refusals.
  try {
    folder = SelectMlxAcceleratorDirectory(InstalledMlxAcceleratorDirectory(), UserMlxAcceleratorDirectory());
  } catch (const std::exception& e) {
    return Unavailable(e.what());
  }

  const std::filesystem::path manifest_path = folder / kMlxManifestFileName;
  std::error_code error;
  const std::uintmax_t manifest_size = std::filesystem::file_size(manifest_path, error);
  if (error || manifest_size == 0 || manifest_size > kMaximumManifestBytes) {
    return Unavailable("MLX accelerator manifest is missing or invalid");
  }
  std::string manifest(static_cast<std::size_t>(manifest_size), '\0');
  {
    std::ifstream in(manifest_path, std::ios::binary);
    in.read(manifest.data(), static_cast<std::streamsize>(manifest.size()));
    // The file must hold exactly the number of bytes measured above. A file that shrank fails the
    // read, and one that grew is caught by peek, which must meet the end. The gcount test has to
    // stay before peek, because peek is itself an unformatted read and resets the count.
    if (!in || static_cast<std::uintmax_t>(in.gcount()) != manifest_size ||
        in.peek() != std::ifstream::traits_type::eof()) {
      return Unavailable("MLX accelerator manifest identity is not approved");
    }
  }
  MlxAcceleratorIdentity identity = MlxAcceleratorIdentity::kVersion1;
  Status status = DecideMlxAcceleratorIdentity(manifest, identity);
  if (!status.ok()) return status;
  if (Cancelled(cancel)) return CancelledStatus(kCancelled);
  // Listing the folder costs little, so stray or missing files are found before any large file is
  // hashed.
  status = VerifyMlxAcceleratorFileSet(folder, identity);
  if (!status.ok()) return status;
  for (const std::string& name : VerificationOrder(identity)) {
    const MlxAcceleratorFileExpectation* expected = Expected(identity, name);
    if (expected == nullptr) return Unavailable("MLX accelerator atomic file set is incomplete");
    // Size and hash come from the compiled table, not from the manifest on disk. The cancel
    // predicate is passed on because hashing the decoder functions can take a while.
    status = VerifyModelWithExactIdentity(folder / name, name, expected->bytes, expected->sha256, cancel);
    if (!status.ok()) return status;
  }

  const bool version4 = identity == MlxAcceleratorIdentity::kVersion4;
  // Half of the physical memory, capped at 12 GiB: 16 GiB gives 8, 24 GiB gives 12, and 64 GiB
  // still gives 12. All three decoders get the same limit.
  const std::uint64_t memory_limit = std::min<std::uint64_t>(physical / 2, 12 * kGiB);
  std::string failures[3];
  std::shared_ptr<MlxDecoderRuntime> decoders[3];
  // Full has its own, higher bar. A machine with 16 GiB and 6 GiB available gets Full under
  // version 4 but not under version 1. Missing the bar only records a message; the preview decoder
  // is still tried.
  if (physical >= 16 * kGiB && available >= (version4 ? 5 : 7) * kGiB) {
    decoders[0] = LoadDecoder(DecoderPaths(folder, identity, kFullFunction),
                              DecoderLimits(memory_limit, 402'653'184, 512, 0), failures[0]);
  } else {
    failures[0] = version4 ? "MLX 0.31.2 Full admission requires at least 16 GiB physical memory and 5 GiB "
                             "current allocation headroom"
                           : "MLX final admission requires at least 16 GiB physical memory and 7 GiB current "
                             "allocation headroom";
  }
  const MlxDecoderPaths preview_paths = DecoderPaths(folder, identity, PreviewFunction(identity));
  const MlxDecoderLimits preview_limits =
      DecoderLimits(memory_limit, version4 ? 805'306'368 : 402'653'184, 256, 1);
  decoders[1] = LoadDecoder(preview_paths, preview_limits, failures[1]);
  MlxDecoderPaths economy_paths;
  MlxDecoderLimits economy_limits;
  if (version4) {
    economy_paths = DecoderPaths(folder, identity, kEconomyFunction);
    economy_limits = DecoderLimits(memory_limit, 805'306'368, 256, 2);
    // Economy loads here only as a substitute for a preview that failed. Otherwise it waits for
    // EnsureMovingMlxLoaded, which keeps at most one of the two moving decoders in the slots. In
    // that case failures[2] stays empty.
    if (!decoders[1]) decoders[2] = LoadDecoder(economy_paths, economy_limits, failures[2]);
  } else {
    failures[2] = "Economy requires the governed MLX accelerator v4 artifact set";
  }
  if (!decoders[0] && !decoders[1] && !decoders[2]) {
    return Unavailable("MLX final, preview, and Economy initialization failed: " + failures[0] + "; " +
                       failures[1] + "; " + failures[2]);
  }

  // Returns the health record, not the key. The key includes the hash of the function file and the
  // backend selection, so different artifacts or selections are keyed apart. The records are
  // fetched before the slot mutex is taken, which keeps the locked block short.
  const auto key = [&](MlxDecoderRole role, const char* function) {
    return DescriptorHealthFor(
        MlxDescriptorHealthKey(role, identity, ExpectedSha256(identity, function), preparation_selection));
  };
  std::shared_ptr<NativeDescriptorHealth> health[3] = {
      key(MlxDecoderRole::kFull, kFullFunction), key(MlxDecoderRole::kPreview, PreviewFunction(identity)),
      key(MlxDecoderRole::kEconomy, kEconomyFunction)};
  // Everything is published under one lock, so a reader holding slot_mutex never sees decoders of
  // one admission with the identity, paths or flags of another.
  std::lock_guard lock(slot_mutex);
  for (int i = 0; i < 3; ++i) {
    mlx_decoders[i] = std::move(decoders[i]);
    mlx_health[i] = std::move(health[i]);
    mlx_failure_messages[i] = std::move(failures[i]);
  }
  mlx_moving_paths[0] = preview_paths;
  mlx_moving_limits[0] = preview_limits;
  mlx_moving_paths[1] = economy_paths;
  mlx_moving_limits[1] = economy_limits;
  // Set even when the preview load just failed, so a later decode of that tier tries again with
  // the stored paths and limits. Economy can be reloaded only with version 4, the only set that
  // has its function file.
  mlx_reloadable[0] = true;
  mlx_reloadable[1] = version4;
  mlx_identity = identity;
  mlx_admitted = true;
  return Status::Ok();
}

// Takes no lock itself: the caller must hold slot_mutex, which guards the slots and flags read
// here.
LivePortraitDecoderCandidates LivePortraitRuntime::Impl::DecoderCandidatesLocked() const {
  LivePortraitDecoderCandidates candidates;
  candidates.onnx_full = OnnxFullDecoderDescriptor(FullRuntimeSetIdentity());
  const std::uint64_t fused_identity =
      FusedDecoderRuntimeSetIdentity(moving_decoder_selection, preparation_selection);
  candidates.fused_preview = {fused_route_enabled[0], fused_health[0],
                              FusedPreviewDecoderDescriptor(fused_identity)};
  candidates.fused_economy = {fused_route_enabled[1], fused_health[1],
                              FusedEconomyDecoderDescriptor(fused_identity)};
  // Before admission mlx_identity has not been set by TryLoadMlx, so the MLX candidates keep their
  // defaults.
  if (!mlx_admitted) return candidates;
  const std::string_view set = MlxArtifactSetSha256(mlx_identity);
  // Full is offered only while resident, because nothing reloads it after TryLoadMlx. The moving
  // tiers are also offered when they can be reloaded. After ReleaseNativeAcceleration mlx_admitted
  // stays true, but with empty slots and cleared flags all MLX candidates become unavailable.
  candidates.mlx_full = {mlx_decoders[0] != nullptr, mlx_health[0],
                         MlxFullDecoderDescriptor(ExpectedSha256(mlx_identity, kFullFunction), set)};
  candidates.mlx_preview = {
      mlx_decoders[1] != nullptr || mlx_reloadable[0], mlx_health[1],
      MlxPreviewDecoderDescriptor(mlx_identity, ExpectedSha256(mlx_identity, PreviewFunction(mlx_identity)),
                                  set)};
  if (mlx_identity == MlxAcceleratorIdentity::kVersion4) {
    candidates.mlx_economy = {
        mlx_decoders[2] != nullptr || mlx_reloadable[1], mlx_health[2],
        MlxEconomyDecoderDescriptor(ExpectedSha256(mlx_identity, kEconomyFunction), set)};
  }
  return candidates;
}

// Makes the requested moving decoder resident and evicts the other one. The lock order is
// moving_mlx_load_mutex, then slot_mutex; the slot mutex is not held during the load, so decodes,
// diagnostics and a release can go on meanwhile.
Status LivePortraitRuntime::Impl::EnsureMovingMlxLoaded(LivePortraitDecodeTier tier,
                                                        const LivePortraitCancelPredicate& cancel) {
  constexpr char kCancelled[] = "MLX moving-tier load was cancelled";
  if (tier != LivePortraitDecodeTier::kPreview && tier != LivePortraitDecodeTier::kEconomy) {
    return Status::Error(StatusCode::kInvalidArgument, "Only moving MLX tiers support on-demand residency");
  }
  if (Cancelled(cancel)) return CancelledStatus(kCancelled);
  const std::size_t moving = MovingIndex(tier);
  const std::size_t slot = moving + 1;
  // For Economy: moving is 1, slot is 2, and the other slot is 1. For preview: 0, 1 and 2.
  const std::size_t other_slot = moving == 0 ? 2 : 1;
  // Serialises loads. A second caller for the same tier waits here, then finds the slot filled and
  // returns at once.
  std::lock_guard load_lock(moving_mlx_load_mutex);
  MlxDecoderPaths paths;
  MlxDecoderLimits limits;
  std::shared_ptr<MlxDecoderRuntime> evicted;
  {
    std::lock_guard lock(slot_mutex);
    if (mlx_decoders[slot]) return Status::Ok();
    if (!mlx_reloadable[moving]) return Unavailable(mlx_failure_messages[slot]);
    paths = mlx_moving_paths[moving];
    limits = mlx_moving_limits[moving];
    // The other moving decoder leaves its slot before the new one loads, so that the two need not
    // be in memory together. It is moved to a local to be destroyed outside the slot mutex. If the
    // load is then cancelled or fails, both moving slots stay empty, and the evicted tier comes
    // back through its own on-demand load.
    evicted = std::move(mlx_decoders[other_slot]);
    mlx_decoders[other_slot] = nullptr;
  }
  evicted.reset();  // the last reference unloads it; a decode that holds it finishes first
  if (Cancelled(cancel)) return CancelledStatus(kCancelled);
  auto decoder = std::make_shared<MlxDecoderRuntime>();
  const Status status = decoder->Load(paths, limits);
  std::lock_guard lock(slot_mutex);
  // A release may have run while the slot mutex was free, so the flag is read again. It is tested
  // before the load status so that a failed load does not overwrite the message the release
  // stored.
  if (!mlx_reloadable[moving]) {
    // The new decoder is dropped after the slot mutex is released: it was declared first.
    return Unavailable("MLX acceleration was released during tier load");
  }
  if (!status.ok()) {
    mlx_failure_messages[slot] = status.message;
    return status;
  }
  mlx_decoders[slot] = std::move(decoder);
  mlx_failure_messages[slot].clear();
  return Status::Ok();
}

// Takes only the slot mutex, never the moving load mutexes: an on-demand load holds its load
// mutex across a decoder load of seconds, and the release must return at once. A load that was
// running finds its tier no longer reloadable (its route off) and drops what it loaded.
void LivePortraitRuntime::ReleaseNativeAcceleration() {
  if (!impl_) return;
  InvalidateMlxOperatingContextForMemoryPressure();
  std::shared_ptr<MlxDecoderRuntime> taken[3];
  std::shared_ptr<FusedDecoderRuntime> fused[2];
  {
    std::lock_guard slots(impl_->slot_mutex);
    // The pointers are only moved out under the lock; unloading happens after it, so other users
    // of the slots do not wait for it.
    for (int i = 0; i < 3; ++i) taken[i] = std::move(impl_->mlx_decoders[i]);
    for (int i = 0; i < 2; ++i) fused[i] = std::move(impl_->fused_decoders[i]);
    // Cleared in the same locked block that empties the slots. A load that finishes later
    // therefore either had its decoder taken above or sees the flag off and does not publish.
    impl_->mlx_reloadable[0] = impl_->mlx_reloadable[1] = false;
    impl_->fused_route_enabled[0] = impl_->fused_route_enabled[1] = false;
    // EnsureMovingMlxLoaded returns this text for a tier that can no longer be reloaded, so
    // callers learn the reason.
    for (auto& message : impl_->mlx_failure_messages) message = kReleasedUnderPressure;
    for (auto& message : impl_->fused_failure_messages) message = kReleasedUnderPressure;
  }
  // Economy, preview, then full; then the fused economy and preview decoders (kept for good in
  // a poisoned process). A decoder that a decode still holds goes with that decode.
  for (int i = 2; i >= 0; --i) taken[i].reset();
  const bool cuda = impl_->moving_decoder_selection.backend == ResolvedInferenceBackend::kCuda;
  for (int i = 1; i >= 0; --i) {
    // When the helper returns true, the decoder is not reset here. The MLX decoders above need no
    // such check.
    if (!LeakIfCudaPoisoned(fused[i], cuda)) fused[i].reset();
  }
}

// Tries one decode and tells the caller through `handled` whether the outcome is final. An Ok
// status with handled false means that MLX produced nothing and another decoder can be used; this
// covers a missing decoder, a refused attempt and a failed decode. With handled true the status is
// either success or a cancellation, which must not lead to a second decode elsewhere.
Status LivePortraitRuntime::Impl::DecodeThroughMlx(
    const LivePortraitDecoderDescriptor& descriptor, const PreparedSource& source,
    const KeypointValues& driving, LivePortraitDecodeResult& result, LivePortraitDecodeTimings* timings,
    const LivePortraitCancelPredicate& cancel, const MlxOperatingContextSnapshot* context,
    liveportrait_internal::RuntimeClock::time_point start, bool& handled) {
  handled = false;
  // The numeric value of the tier is used as the slot index, so the enum order must match the
  // slots: Full, preview, Economy. A negative value would turn into a huge unsigned one and be
  // stopped by the range test as well.
  const auto slot = static_cast<std::size_t>(descriptor.tier);
  if (slot > 2) return Status::Ok();
  if (descriptor.tier != LivePortraitDecodeTier::kFull) {
    const Status resident = EnsureMovingMlxLoaded(descriptor.tier, cancel);
    if (resident.code == StatusCode::kCancelled) {
      handled = true;
      return resident;
    }
    if (!resident.ok()) {
      std::shared_ptr<NativeDescriptorHealth> health;
      {
        std::lock_guard lock(slot_mutex);
        health = mlx_health[slot];
      }
      if (health) {
        const auto now = NativeHealthClock::now();
        // A failed load never reaches the decode that would report it, so it is recorded here as
        // an attempt that begins and fails at the same instant. Control then goes on and normally
        // leaves through the empty slot below.
        health->RecordFailure(health->BeginAttempt(now), resident.code, resident.message, now);
      }
    }
  }
  std::shared_ptr<MlxDecoderRuntime> decoder;
  std::shared_ptr<NativeDescriptorHealth> health;
  NativeDescriptorAttempt attempt;
  {
    std::lock_guard lock(slot_mutex);
    // Copying the shared pointer lets the decode run without the mutex, and an eviction or release
    // in the meantime cannot destroy the decoder under it. When the health record refuses the
    // attempt, the copy is dropped and the call ends as if nothing were resident.
    decoder = mlx_decoders[slot];
    health = mlx_health[slot];
    if (decoder && !liveportrait_internal::BeginNativeAttempt(health, attempt)) decoder = nullptr;
  }
  if (!decoder) return Status::Ok();

  MlxDecoderResult decoded;
  const auto native_start = liveportrait_internal::RuntimeClock::now();
  Status status = decoder->Decode(source.identity, source.feature_volume, source.transformed_source_keypoints,
                                  driving, decoded, cancel, context);
  if (timings) timings->native_decoder_ms = liveportrait_internal::MillisecondsSince(native_start);
  // Closes the attempt begun above on every path, cancellation included, before any return.
  liveportrait_internal::ReportNativeOutcome(health, attempt, status);
  // A real failure is stored for the slot and turned into an unhandled Ok. `result` is untouched
  // because the output went into a local, though native_decoder_ms keeps the time of the failed
  // try.
  if (!status.ok() && status.code != StatusCode::kCancelled) {
    std::lock_guard lock(slot_mutex);
    mlx_failure_messages[slot] = status.message;
    return Status::Ok();
  }
  handled = true;
  // Only a cancellation can still be an error here.
  if (!status.ok()) return status;
  const auto conversion_start = liveportrait_internal::RuntimeClock::now();
  result.rgb = std::move(decoded.rgb);
  result.visibility = std::move(decoded.visibility);
  liveportrait_internal::DescribeDecodeResult(descriptor, decoded.rgb_dimension, result);
  if (timings) {
    timings->output_conversion_ms = liveportrait_internal::MillisecondsSince(conversion_start);
    timings->total_ms = liveportrait_internal::MillisecondsSince(start);
  }
  return Status::Ok();
}

// Describes the decoder preferred for the tier, which may belong to a different tier: a moving
// request can resolve to the ONNX Full decoder. The descriptor's tier therefore picks the resident
// decoder, while the requested tier picks whose health explains a fallback.
LivePortraitNativeDiagnostics LivePortraitRuntime::NativeDiagnostics(LivePortraitDecodeTier tier) const {
  LivePortraitNativeDiagnostics diagnostics;
  diagnostics.descriptor = PreferredDecoder(tier);
  if (!impl_) return diagnostics;
  const auto descriptor_slot = static_cast<std::size_t>(diagnostics.descriptor.tier);
  if (diagnostics.descriptor.backend == 1) {
    std::shared_ptr<MlxDecoderRuntime> decoder;
    {
      // The pointer is copied under the lock and queried after it, so the decoder's own
      // diagnostics do not hold up other slot users.
      std::lock_guard lock(impl_->slot_mutex);
      if (descriptor_slot <= 2) decoder = impl_->mlx_decoders[descriptor_slot];
    }
    if (decoder) {
      const MlxDecoderDiagnostics mlx = decoder->Diagnostics();
      diagnostics.resident = mlx.handle_live;
      diagnostics.active_bytes = mlx.active_bytes;
      diagnostics.peak_bytes = mlx.peak_bytes;
      diagnostics.cache_bytes = mlx.cache_bytes;
      diagnostics.memory_limit_bytes = mlx.memory_limit_bytes;
      diagnostics.cache_limit_bytes = mlx.cache_limit_bytes;
      diagnostics.detail = mlx.detail;
    }
    return diagnostics;
  }
  std::lock_guard lock(impl_->slot_mutex);
  const bool fused = diagnostics.descriptor.tier != LivePortraitDecodeTier::kFull;
  std::shared_ptr<NativeDescriptorHealth> health;
  if (fused) {
    // Fused arrays have no Full entry, hence the shift by one: preview is slot 1 and index 0,
    // Economy is slot 2 and index 1.
    health = impl_->fused_health[descriptor_slot - 1];
    diagnostics.resident = impl_->fused_decoders[descriptor_slot - 1] != nullptr;
  } else {
    // A moving tier was asked for but Full was preferred. The message is taken from the requested
    // tier's own record, the fused one first and the MLX one if there is none, so the detail can
    // show why the moving decoder was passed over.
    if (tier == LivePortraitDecodeTier::kPreview || tier == LivePortraitDecodeTier::kEconomy) {
      const std::size_t moving = MovingIndex(tier);
      health = impl_->fused_health[moving] ? impl_->fused_health[moving] : impl_->mlx_health[moving + 1];
    } else {
      // For a Full request served by ONNX, the record of the MLX Full decoder supplies the
      // message.
      health = impl_->mlx_health[0];
    }
    diagnostics.resident = impl_->full_decoder_resident.load();
  }
  if (health) diagnostics.detail = health->Message();
  // The health message wins. Without one, a fused tier shows its stored failure, then its
  // residency; Full has only the residency text.
  if (diagnostics.detail.empty()) {
    if (fused) {
      const std::string& failure = impl_->fused_failure_messages[descriptor_slot - 1];
      diagnostics.detail = !failure.empty()       ? failure
                           : diagnostics.resident ? "ONNX moving decoder loaded"
                                                  : "ONNX moving decoder available for lazy load";
    } else {
      diagnostics.detail =
          diagnostics.resident ? "ONNX Full decoder loaded" : "ONNX Full decoder available for lazy load";
    }
  }
  return diagnostics;
}

}  // namespace quorbelix::inference
