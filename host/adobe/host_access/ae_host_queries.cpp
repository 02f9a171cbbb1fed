/*
 * Asks After Effects, through suites acquired for each query, what an effect's layer is made of,
 * which files back it, which colour space the project works in and what kind of session is
 * running. The larger queries are split in two: an outer function checks arguments and turns
 * exceptions into a plain answer, and an inner one acquires the suites and makes the calls.
 * LayerSourceQuery walks from effect to layer to source item to footage files, each step using
 * handles the previous one stored. Text and paths arrive in host memory handles, which ReadHandle
 * unlocks and frees after reading.
 */
#include "host/adobe/host_access/ae_host_queries.h"

#include <system_error>

#include "host/adobe/host_access/suite_scope.h"

namespace quorbelix::adobe::ae {
namespace {

// A function the host's table does not offer answers like a failing call.
template <typename Function, typename... Args>
A_Err Call(Function* function, Args... args) {
  // The missing function's error is non-zero, so callers need one test for both cases. Output
  // arguments are then untouched, which is why callers initialise them before the call.
  if (function == nullptr) return PF_Err_INVALID_CALLBACK;
  return function(args...);
}

// Keeps the first non-zero error.
struct FirstError {
  // Refers to the error field of the answer being built, so it must not outlive that answer.
  // Results 0, 4, 7 in turn leave 4 here.
  std::int32_t& slot;
  A_Err operator()(A_Err error) const {
    if (error != PF_Err_NONE && slot == 0) slot = error;
    // The error is handed back unchanged, also when an earlier one is kept, so a call can be
    // recorded and tested in one expression.
    return error;
  }
};

// Locks the handle and hands its bytes to `read`; the handle is freed on every path.
template <typename Read>
void ReadHandle(const AEGP_MemorySuite1& memory, AEGP_MemHandle handle, Read read) {
  // `read` is not called for a null handle, nor when the size or lock call fails, so the caller's
  // result keeps its initial value.
  if (handle == nullptr) return;
  // Declared before Unlock on purpose: locals are destroyed in reverse order, so the handle is
  // unlocked first and freed last, also when `read` throws.
  struct Free {
    const AEGP_MemorySuite1& memory;
    AEGP_MemHandle handle;
    ~Free() { Call(memory.AEGP_FreeMemHandle, handle); }
  } free_on_exit{memory, handle};
  A_HandleSize size = 0;
  void* pointer = nullptr;
  if (Call(memory.AEGP_GetMemHandleSize, handle, &size) != PF_Err_NONE) return;
  if (Call(memory.AEGP_LockMemHandle, handle, &pointer) != PF_Err_NONE) return;
  // A lock that succeeded is undone even when it gave no block, so the handle is never freed locked.
  struct Unlock {
    const AEGP_MemorySuite1& memory;
    AEGP_MemHandle handle;
    ~Unlock() { Call(memory.AEGP_UnlockMemHandle, handle); }
  } unlock_on_exit{memory, handle};
  if (pointer == nullptr) return;
  // The bytes are valid only during this call, since both guards run right after it. `read` must
  // copy what it wants to keep.
  read(static_cast<const std::uint8_t*>(pointer), static_cast<std::size_t>(size));
}

// Asks for one frame's file, counted from 0. `error` carries only the result of the path call: a
// handle that cannot be read gives an empty path with no error.
std::filesystem::path FootagePath(const AEGP_FootageSuite11& footage, const AEGP_MemorySuite1& memory,
                                  AEGP_FootageH footage_handle, A_long frame, A_Err& error) {
  AEGP_MemHandle handle = nullptr;
  error = Call(footage.AEGP_GetFootagePath, footage_handle, frame, AEGP_FOOTAGE_MAIN_FILE_INDEX, &handle);
  // The handle is taken before the error is looked at, so a handle set by a failing call is freed
  // too; its text is then dropped.
  std::filesystem::path path = TakeHandlePath(memory, handle);
  if (error != PF_Err_NONE) path.clear();
  return path;
}

// The host's answers about the effect's layer and its source, read in order: each step returns
// false when the answer so far is final (its kind set, or left unknown after a failed call). The
// first failing call's error is kept in the answer.
class LayerSourceQuery {
 public:
  // Keeps references to the suite tables without owning them, so the suite scopes must stay alive
  // until Run has returned.
  LayerSourceQuery(const PF_InData* in_data, const AEGP_PFInterfaceSuite1& pf,
                   const AEGP_LayerSuite15& layers, const AEGP_ItemSuite14& items,
                   const AEGP_CompSuite26* comps, const AEGP_FootageSuite11& footage,
                   const AEGP_MemorySuite1& memory)
      : in_data_(in_data),
        pf_(pf),
        layers_(layers),
        items_(items),
        comps_(comps),
        footage_(footage),
        memory_(memory) {}

  // The && chains fix the order, because later steps use handles and flags stored by earlier ones.
  // ReadTiming cannot stop the query. For a solid, the chain ends in ReadMainFootage with kSolid
  // set, and Finish is skipped, so the timing is not marked valid.
  AeLayerSource Run() {
    if (ReadLayer() && ClassifyLayer() && ReadLayerFlags()) {
      ReadTiming();
      if (ReadSourceItem() && ReadMainFootage() && ReadFiles()) Finish();
    }
    return source_;
  }

 private:
  A_Err Record(A_Err error) { return FirstError{source_.error}(error); }

  // The effect's layer, its id and the id of its composition.
  bool ReadLayer() {
    // A null layer without an error also ends the query; the kind then stays kUnavailable and the
    // error 0.
    if (Record(Call(pf_.AEGP_GetEffectLayer, in_data_->effect_ref, &layer_)) != PF_Err_NONE ||
        layer_ == nullptr) {
      return false;
    }
    A_long layer_id = 0;
    // An id that cannot be read stays 0 and the query goes on, since no later step depends on it;
    // the error is still recorded.
    if (Record(Call(layers_.AEGP_GetLayerID, layer_, &layer_id)) == PF_Err_NONE) source_.layer_id = layer_id;
    if (comps_ != nullptr) {
      AEGP_CompH comp = nullptr;
      AEGP_ItemH comp_item = nullptr;
      A_long comp_item_id = 0;
      // Each call needs the handle from the one before, so the first failure or null ends the
      // chain and leaves the composition id at 0.
      if (Record(Call(layers_.AEGP_GetLayerParentComp, layer_, &comp)) == PF_Err_NONE && comp != nullptr &&
          Record(Call(comps_->AEGP_GetItemFromComp, comp, &comp_item)) == PF_Err_NONE &&
          comp_item != nullptr &&
          Record(Call(items_.AEGP_GetItemID, comp_item, &comp_item_id)) == PF_Err_NONE) {
        source_.composition_item_id = comp_item_id;
      }
    }
    return true;
  }

  // Text, shape, camera and light layers have no pixels to edit.
  bool ClassifyLayer() {
    AEGP_ObjectType type = AEGP_ObjectType_AV;
    // A failed type call does not end the query: the layer is handled as an ordinary one, and the
    // later steps decide its kind.
    if (Record(Call(layers_.AEGP_GetLayerObjectType, layer_, &type)) != PF_Err_NONE) return true;
    if (type == AEGP_ObjectType_TEXT || type == AEGP_ObjectType_VECTOR) {
      source_.kind = AeSourceKind::kTextOrShape;
      return false;
    }
    if (type == AEGP_ObjectType_LIGHT || type == AEGP_ObjectType_CAMERA) {
      source_.kind = AeSourceKind::kCameraOrLight;
      return false;
    }
    // Object types not named above end here as kNoSource, so the following steps see only AV
    // layers or layers whose type could not be read.
    if (type != AEGP_ObjectType_AV) {
      source_.kind = AeSourceKind::kNoSource;
      return false;
    }
    return true;
  }

  // Adjustment layers are singled out by flag because ClassifyLayer lets them pass as AV layers.
  // Unlike a failed type call, a failed flags call ends the query with the kind still
  // kUnavailable.
  bool ReadLayerFlags() {
    AEGP_LayerFlags layer_flags = 0;
    if (Record(Call(layers_.AEGP_GetLayerFlags, layer_, &layer_flags)) != PF_Err_NONE) return false;
    if ((layer_flags & AEGP_LayerFlag_ADJUSTMENT_LAYER) != 0) {
      source_.kind = AeSourceKind::kAdjustmentLayer;
      return false;
    }
    source_.timing.time_remapped = (layer_flags & AEGP_LayerFlag_TIME_REMAPPING) != 0;
    source_.timing.frame_blending = (layer_flags & AEGP_LayerFlag_FRAME_BLENDING) != 0;
    return true;
  }

  // The layer's stretch, in point and duration; the timing is complete only with all three.
  void ReadTiming() {
    A_Ratio stretch{1, 1};
    // A zero denominator is refused before the division below. Returning here leaves the timing
    // defaults in place and timing_complete_ false, but the query continues.
    if (Record(Call(layers_.AEGP_GetLayerStretch, layer_, &stretch)) != PF_Err_NONE || stretch.den == 0)
      return;
    A_Time in_point{0, 0};
    A_Time duration{0, 0};
    const bool in_ok = Record(Call(layers_.AEGP_GetLayerInPoint, layer_, AEGP_LTimeMode_LayerTime,
                                   &in_point)) == PF_Err_NONE;
    // The duration is asked for only when the in point was read, as one without the other is not
    // used.
    const bool duration_ok = in_ok && Record(Call(layers_.AEGP_GetLayerDuration, layer_,
                                                  AEGP_LTimeMode_LayerTime, &duration)) == PF_Err_NONE;
    // The three values are written together, so the timing never mixes read values with defaults.
    // A stretch of 200/100 gives 2.0, and an in point of 48 at scale 24 gives 2.0 seconds.
    if (duration_ok && in_point.scale != 0 && duration.scale != 0) {
      source_.timing.stretch = static_cast<double>(stretch.num) / static_cast<double>(stretch.den);
      source_.timing.in_point = static_cast<double>(in_point.value) / static_cast<double>(in_point.scale);
      source_.timing.duration = static_cast<double>(duration.value) / static_cast<double>(duration.scale);
      timing_complete_ = true;
    }
  }

  // The layer's source item: a composition, a footage item, or none; missing footage stops here.
  bool ReadSourceItem() {
    // A failed call and a null item give the same kind; only the recorded error tells them apart.
    if (Record(Call(layers_.AEGP_GetLayerSourceItem, layer_, &item_)) != PF_Err_NONE || item_ == nullptr) {
      source_.kind = AeSourceKind::kNoSource;
      return false;
    }
    A_long item_id = 0;
    if (Record(Call(items_.AEGP_GetItemID, item_, &item_id)) == PF_Err_NONE) source_.source_item_id = item_id;
    AEGP_ItemType item_type = AEGP_ItemType_NONE;
    // Without the type, composition and footage cannot be told apart, so the kind stays
    // kUnavailable instead of becoming kNoSource.
    if (Record(Call(items_.AEGP_GetItemType, item_, &item_type)) != PF_Err_NONE) return false;
    if (item_type == AEGP_ItemType_COMP) {
      source_.kind = AeSourceKind::kComposition;
      return false;
    }
    if (item_type != AEGP_ItemType_FOOTAGE) {
      source_.kind = AeSourceKind::kNoSource;
      return false;
    }
    // The flags go into a member because Finish needs the still bit later. If this call fails, the
    // missing and proxy checks are skipped and the query goes on.
    if (Record(Call(items_.AEGP_GetItemFlags, item_, &item_flags_)) == PF_Err_NONE) {
      if ((item_flags_ & AEGP_ItemFlag_MISSING) != 0) {
        source_.kind = AeSourceKind::kMissing;
        return false;
      }
      source_.using_proxy = (item_flags_ & AEGP_ItemFlag_USING_PROXY) != 0;
    }
    return true;
  }

  // The main footage and its signature: solids and placeholders stop here.
  bool ReadMainFootage() {
    // main_ is the handle ReadFiles works on, so nothing after this step may run without it.
    if (Record(Call(footage_.AEGP_GetMainFootageFromItem, item_, &main_)) != PF_Err_NONE ||
        main_ == nullptr) {
      return false;
    }
    AEGP_FootageSignature signature = AEGP_FootageSignature_NONE;
    if (Record(Call(footage_.AEGP_GetFootageSignature, main_, &signature)) != PF_Err_NONE ||
        signature == AEGP_FootageSignature_NONE) {
      return false;
    }
    if (signature == AEGP_FootageSignature_SOLID) {
      source_.kind = AeSourceKind::kSolid;
      return false;
    }
    // This is the footage's own signature, not the item's missing flag. That flag is tested
    // earlier, so an item with both is reported as kMissing.
    if (signature == AEGP_FootageSignature_MISSING) {
      source_.kind = AeSourceKind::kPlaceholder;
      return false;
    }
    return true;
  }

  // The footage's files: a sequence's first and last frame files and import range, or the one
  // file, which must exist.
  bool ReadFiles() {
    A_long files_per_frame = 0;
    // A failed count is set to 0, which takes the single-file path below: the query can still end
    // as kFootage if the file exists, with file_count 0 and the error recorded.
    if (Record(Call(footage_.AEGP_GetFootageNumFiles, main_, &files_, &files_per_frame)) != PF_Err_NONE)
      files_ = 0;
    source_.file_count = files_;
    A_Err path_error = PF_Err_NONE;
    source_.footage_path = FootagePath(footage_, memory_, main_, 0, path_error);
    // A refused path leaves the kind at kUnavailable, whereas a path that was given but names no
    // regular file becomes kMissing below.
    if (Record(path_error) != PF_Err_NONE) return false;
    // Only the host's answers are used for a sequence; its files are not looked up on disk here.
    if (files_ > 1) {
      source_.sequence_item_id = source_.source_item_id;
      source_.sequence_file_count = files_;
      source_.first_frame_path = source_.footage_path;
      AEGP_FileSequenceImportOptions options{};
      if (Record(Call(footage_.AEGP_GetFootageSequenceImportOptions, main_, &options)) == PF_Err_NONE) {
        source_.sequence_start_frame = options.start_frame;
        source_.sequence_end_frame = options.end_frame;
      }
      // Frames count from 0, so 120 files have their last frame at index 119. A longer sequence
      // than the limit skips this but still returns true, so that Finish can name it
      // kImageSequenceTooLong.
      if (files_ <= kMaxSequenceFiles) {
        A_Err last_error = PF_Err_NONE;
        source_.last_frame_path = FootagePath(footage_, memory_, main_, files_ - 1, last_error);
        // The error is kept but does not end the query; last_frame_path is then empty.
        Record(last_error);
      }
      return true;
    }
    std::error_code ignored;
    // The error_code overload reports a failed file lookup as false instead of throwing, so an
    // unreachable file and a directory both count as missing.
    if (source_.footage_path.empty() || !std::filesystem::is_regular_file(source_.footage_path, ignored)) {
      source_.kind = AeSourceKind::kMissing;
      return false;
    }
    return true;
  }

  // The native frame rate of moving footage, and the kind by the number of files.
  void Finish() {
    // The rate is optional: if the call fails or the item is a still it stays 0.0, and the kind is
    // set regardless.
    AEGP_FootageInterp interpretation{};
    if (Record(Call(footage_.AEGP_GetFootageInterpretation, item_, A_Boolean{0}, &interpretation)) ==
            PF_Err_NONE &&
        (item_flags_ & AEGP_ItemFlag_STILL) == 0) {
      source_.timing.native_frame_rate = interpretation.native_fps;
    }
    // With the limit of 50000, a count of 0 or 1 is footage, 2 to 50000 an image sequence, and
    // 50001 or more a sequence that is too long.
    source_.kind = files_ < 2                    ? AeSourceKind::kFootage
                   : files_ <= kMaxSequenceFiles ? AeSourceKind::kImageSequence
                                                 : AeSourceKind::kImageSequenceTooLong;
    // The timing is marked valid only here. A query that ended earlier may have filled in timing
    // fields, but they must not be relied on.
    source_.timing.valid = timing_complete_;
  }

  const PF_InData* in_data_;
  const AEGP_PFInterfaceSuite1& pf_;
  const AEGP_LayerSuite15& layers_;
  const AEGP_ItemSuite14& items_;
  const AEGP_CompSuite26* comps_;  // null when the host does not offer it
  const AEGP_FootageSuite11& footage_;
  const AEGP_MemorySuite1& memory_;
  // Starts as kUnavailable, so a step that returns false without setting a kind reports exactly
  // that.
  AeLayerSource source_;
  AEGP_LayerH layer_ = nullptr;
  AEGP_ItemH item_ = nullptr;
  AEGP_ItemFlags item_flags_ = 0;
  AEGP_FootageH main_ = nullptr;
  A_long files_ = 0;
  bool timing_complete_ = false;
};

// Acquires all suites before the first call. The composition suite alone may be absent, which
// costs only composition_item_id.
AeLayerSource LayerSource(const PF_InData* in_data) {
  SuiteScope<AEGP_PFInterfaceSuite1> pf(in_data, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  SuiteScope<AEGP_LayerSuite15> layers(in_data, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  SuiteScope<AEGP_ItemSuite14> items(in_data, kAEGPItemSuite, kAEGPItemSuiteVersion14);
  SuiteScope<AEGP_CompSuite26> comps(in_data, kAEGPCompSuite, kAEGPCompSuiteVersion26);
  SuiteScope<AEGP_FootageSuite11> footage(in_data, kAEGPFootageSuite, kAEGPFootageSuiteVersion11);
  SuiteScope<AEGP_MemorySuite1> memory(in_data, kAEGPMemorySuite, kAEGPMemorySuiteVersion1);
  if (!pf || !layers || !items || !footage || !memory) {
    AeLayerSource source;
    source.error = -1;
    return source;
  }
  // The calls below succeed or fail on their own; a release failure is worth a line either way.
  for (SuiteScopeBase* scope :
       std::initializer_list<SuiteScopeBase*>{&pf, &layers, &items, &comps, &footage, &memory})
    scope->SetSucceeded(true);
  // Run finishes inside the return expression, before the scopes above are destroyed, so the
  // references held by the query stay valid throughout.
  return LayerSourceQuery(in_data, *pf.get(), *layers.get(), *items.get(), comps ? comps.get() : nullptr,
                          *footage.get(), *memory.get())
      .Run();
}

// Walks from the effect to its footage afresh, because no host handle is kept between queries.
// QuerySequenceFrames has already limited `count` to 2 to kMaxSequenceFiles.
std::vector<std::filesystem::path> SequenceFrames(const PF_InData* in_data, std::int64_t count) {
  std::vector<std::filesystem::path> frames;
  SuiteScope<AEGP_PFInterfaceSuite1> pf(in_data, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  SuiteScope<AEGP_LayerSuite15> layers(in_data, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  SuiteScope<AEGP_ItemSuite14> items(in_data, kAEGPItemSuite, kAEGPItemSuiteVersion14);
  SuiteScope<AEGP_FootageSuite11> footage(in_data, kAEGPFootageSuite, kAEGPFootageSuiteVersion11);
  SuiteScope<AEGP_MemorySuite1> memory(in_data, kAEGPMemorySuite, kAEGPMemorySuiteVersion1);
  if (!pf || !layers || !items || !footage || !memory) return frames;
  for (SuiteScopeBase* scope :
       std::initializer_list<SuiteScopeBase*>{&pf, &layers, &items, &footage, &memory})
    scope->SetSucceeded(true);
  AEGP_LayerH layer = nullptr;
  AEGP_ItemH item = nullptr;
  AEGP_ItemType type = AEGP_ItemType_NONE;
  AEGP_FootageH main = nullptr;
  A_long files = 0;
  A_long files_per_frame = 0;
  // The order matters: each call uses the handle checked just before it. The final count test
  // rejects footage that differs from what the caller expects, so 119 files against an expected
  // 120 give an empty list.
  if (Call(pf->AEGP_GetEffectLayer, in_data->effect_ref, &layer) != PF_Err_NONE || layer == nullptr ||
      Call(layers->AEGP_GetLayerSourceItem, layer, &item) != PF_Err_NONE || item == nullptr ||
      Call(items->AEGP_GetItemType, item, &type) != PF_Err_NONE || type != AEGP_ItemType_FOOTAGE ||
      Call(footage->AEGP_GetMainFootageFromItem, item, &main) != PF_Err_NONE || main == nullptr ||
      Call(footage->AEGP_GetFootageNumFiles, main, &files, &files_per_frame) != PF_Err_NONE ||
      files != count) {
    return frames;
  }
  frames.reserve(static_cast<std::size_t>(count));
  for (A_long i = 0; i < files; ++i) {
    A_Err ignored = PF_Err_NONE;
    // A refused path is still added as an empty element, so element i always belongs to frame i
    // and the size equals `count`.
    frames.push_back(FootagePath(*footage.get(), *memory.get(), main, i, ignored));
  }
  return frames;
}

// Writes into the caller's `space` as answers arrive, so what was read before a failure remains.
void WorkingSpace(const PF_InData* in_data, AEGP_PluginID plugin, AeWorkingSpace& space) {
  SuiteScope<PFColorSettingsSuite7> colour(in_data, kPFColorSettingsSuite, kPFColorSettingsSuiteVersion7);
  SuiteScope<AEGP_MemorySuite1> memory(in_data, kAEGPMemorySuite, kAEGPMemorySuiteVersion1);
  if (!colour || !memory) return;
  colour.SetSucceeded(true);
  memory.SetSucceeded(true);
  A_Boolean ocio = 0;
  // If the OCIO question itself fails, the profile route below is tried, as when OCIO is off.
  if (Call(colour->AEGP_IsOCIOColorManagementUsed, plugin, &ocio) == PF_Err_NONE && ocio != 0) {
    space.ocio = true;
    AEGP_MemHandle handle = nullptr;
    const A_Err error = Call(colour->AEGP_GetOCIOWorkingColorSpace, plugin, &handle);
    // Taken before `error` is tested so that the handle is freed either way. With a failed call
    // `ocio` stays true and the name empty.
    std::string name = TakeHandleText(*memory.get(), handle);
    if (error == PF_Err_NONE) space.ocio_working_space = std::move(name);
    return;
  }
  SuiteScope<AEGP_PFInterfaceSuite1> pf(in_data, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  SuiteScope<AEGP_LayerSuite15> layers(in_data, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  if (!pf || !layers) return;
  pf.SetSucceeded(true);
  layers.SetSucceeded(true);
  AEGP_LayerH layer = nullptr;
  AEGP_CompH comp = nullptr;
  AEGP_ColorProfileP profile = nullptr;
  // The profile belongs to a composition, so the chain goes from effect to layer to parent
  // composition before asking for it.
  if (Call(pf->AEGP_GetEffectLayer, in_data->effect_ref, &layer) != PF_Err_NONE || layer == nullptr ||
      Call(layers->AEGP_GetLayerParentComp, layer, &comp) != PF_Err_NONE || comp == nullptr ||
      Call(colour->AEGP_GetNewWorkingSpaceColorProfile, plugin, comp, &profile) != PF_Err_NONE ||
      profile == nullptr) {
    return;
  }
  // The new profile must be disposed of by this function. Declared after the `colour` scope, the
  // guard runs first, while the suite is still held.
  struct Dispose {
    const PFColorSettingsSuite7& colour;
    AEGP_ColorProfileP profile;
    ~Dispose() { Call(colour.AEGP_DisposeColorProfile, profile); }
  } dispose_on_exit{*colour.get(), profile};
  A_FpLong gamma = 0.0;
  // Gamma and description are independent: if one cannot be read, the other is still reported.
  if (Call(colour->AEGP_GetColorProfileApproximateGamma, profile, &gamma) == PF_Err_NONE) {
    space.has_gamma = true;
    space.approximate_gamma = static_cast<float>(gamma);
  }
  AEGP_MemHandle description = nullptr;
  const A_Err error = Call(colour->AEGP_GetNewColorProfileDescription, plugin, profile, &description);
  std::string text = TakeHandleText(*memory.get(), description);
  if (error == PF_Err_NONE) space.profile_description = std::move(text);
  return;
}

}  // namespace

AeLayerSource QueryLayerSource(const PF_InData* in_data) {
  if (in_data == nullptr) return {};
  try {
    return LayerSource(in_data);
  } catch (...) {
    // Every suite scope has been released while the exception left.
    return {};
  }
}

std::vector<std::filesystem::path> QuerySequenceFrames(const PF_InData* in_data,
                                                       std::int64_t expected_count) {
  // Tested before any suite is acquired; a count of 1 is a single file and not a sequence.
  if (in_data == nullptr || expected_count < 2 || expected_count > kMaxSequenceFiles) return {};
  try {
    return SequenceFrames(in_data, expected_count);
  } catch (...) {
    // A list cut short by an exception is dropped whole, so callers never get fewer paths than
    // they expected.
    return {};
  }
}

AeWorkingSpace QueryWorkingSpace(const PF_InData* in_data, std::uint32_t plugin_id,
                                 std::int32_t bits_per_channel) {
  AeWorkingSpace space;
  space.bits_per_channel = bits_per_channel;
  if (in_data == nullptr || plugin_id == 0) return space;
  try {
    WorkingSpace(in_data, static_cast<AEGP_PluginID>(plugin_id), space);
  } catch (...) {
    // Withdraws the gamma if a later step threw; other fields already filled in, such as the bit
    // depth, are kept.
    space.has_gamma = false;
  }
  return space;
}

std::optional<PF_State> QueryInputState(const PF_InData* in_data) {
  try {
    SuiteScope<PF_ParamUtilsSuite3> params(in_data, kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3);
    if (!params) return std::nullopt;
    PF_State state{};
    if (Call(params->PF_GetCurrentState, in_data->effect_ref, PF_ParamIndex{0},
             static_cast<const A_Time*>(nullptr), static_cast<const A_Time*>(nullptr),
             &state) != PF_Err_NONE) {
      return std::nullopt;
    }
    // Reached only after a successful call, so the scope is not marked as succeeded on the early
    // returns.
    params.SetSucceeded(true);
    return state;
  } catch (...) {
    return std::nullopt;
  }
}

std::span<const std::uint8_t> ReadConstSequenceData(const PF_InData* in_data) {
  if (in_data == nullptr || in_data->utils == nullptr || in_data->utils->host_get_handle_size == nullptr)
    return {};
  try {
    SuiteScope<PFEffectSequenceDataSuite1> data(in_data, kPFEffectSequenceDataSuite,
                                                kPFEffectSequenceDataSuiteVersion1);
    if (!data) return {};
    PF_Handle handle = nullptr;
    if (Call(data->PF_GetConstSequenceData, in_data->effect_ref, &handle) != PF_Err_NONE) return {};
    data.SetSucceeded(true);
    // A handle is a pointer to the data pointer, so both levels are checked before the size is
    // asked for.
    if (handle == nullptr || *handle == nullptr) return {};
    const A_HandleSize size = in_data->utils->host_get_handle_size(handle);
    // The span points straight into the host's block; nothing is copied, locked or freed here.
    return {static_cast<const std::uint8_t*>(*handle), static_cast<std::size_t>(size)};
  } catch (...) {
    return {};
  }
}

// `text` stays empty when the handle is null or cannot be read, which yields an empty path.
std::filesystem::path TakeHandlePath(const AEGP_MemorySuite1& memory, AEGP_MemHandle handle) {
  std::string text;
  ReadHandle(memory, handle, [&](const std::uint8_t* bytes, std::size_t size) {
    text = Utf16LittleEndianToUtf8(std::span<const std::uint8_t>(bytes, size));
  });
  return std::filesystem::path(text);
}

std::string TakeHandleText(const AEGP_MemorySuite1& memory, AEGP_MemHandle handle) {
  std::string text;
  try {
    ReadHandle(memory, handle, [&](const std::uint8_t* bytes, std::size_t size) {
      text = DecodeHostText(std::span<const std::uint8_t>(bytes, size));
    });
  } catch (...) {
    // Exceptions end here, so WorkingSpace can go on with its other answers; ReadHandle has
    // already freed the handle.
    text.clear();
  }
  return text;
}

std::optional<std::uint32_t> RegisterAegpPlugin(const PF_InData* in_data) {
  try {
    SuiteScope<AEGP_UtilitySuite13> utility(in_data, kAEGPUtilitySuite, kAEGPUtilitySuiteVersion13);
    // Nothing here remembers an earlier registration, so each call asks the host again; the caller
    // keeps the id for QueryWorkingSpace.
    if (!utility || utility->AEGP_RegisterWithAEGP == nullptr) return std::nullopt;
    AEGP_PluginID id = 0;
    if (utility->AEGP_RegisterWithAEGP(nullptr, "Quorbelix", &id) != PF_Err_NONE) return std::nullopt;
    utility.SetSucceeded(true);
    return static_cast<std::uint32_t>(id);
  } catch (...) {
    return std::nullopt;
  }
}

// Makes up to three independent probes, each adding its own bit. `bits` lives outside the try
// block so that the handler can still return what was found.
std::uint32_t QuerySession(const PF_InData* in_data, bool on_ui_thread) {
  std::uint32_t bits = 0;
  try {
    {
      // The inner block releases this suite before the next one is acquired.
      SuiteScope<PFAppSuite1> app(in_data, kPFAppSuite, kPFAppSuiteVersion1);
      PF_Boolean engine = 0;
      if (app && app->PF_IsRenderEngine != nullptr && app->PF_IsRenderEngine(&engine) == PF_Err_NONE) {
        app.SetSucceeded(true);
        if (engine != 0) bits |= kSessionRenderEngine;
      }
    }
    // Away from the user-interface thread the answer holds at most the render engine bit.
    if (!on_ui_thread) return bits;
    {
      SuiteScope<AEGP_UtilitySuite13> utility(in_data, kAEGPUtilitySuite, kAEGPUtilitySuiteVersion13);
      A_Boolean suppressed = 0;
      if (utility && utility->AEGP_GetSuppressInteractiveUI != nullptr &&
          utility->AEGP_GetSuppressInteractiveUI(&suppressed) == PF_Err_NONE) {
        utility.SetSucceeded(true);
        if (suppressed != 0) bits |= kSessionInteractiveUiSuppressed;
      }
    }
    SuiteScope<AEGP_RenderQueueSuite1> queue(in_data, kAEGPRenderQueueSuite, kAEGPRenderQueueSuiteVersion1);
    AEGP_RenderQueueState state = AEGP_RenderQueueState_STOPPED;
    if (queue && queue->AEGP_GetRenderQueueState != nullptr &&
        queue->AEGP_GetRenderQueueState(&state) == PF_Err_NONE) {
      queue.SetSucceeded(true);
      if (state == AEGP_RenderQueueState_RENDERING) bits |= kSessionRenderQueueRendering;
    }
    return bits;
  } catch (...) {
    // The mask keeps the first two bits and drops the render queue bit: 0x10101 would become
    // 0x101.
    return bits & (kSessionRenderEngine | kSessionInteractiveUiSuppressed);
  }
}

}  // namespace quorbelix::adobe::ae
