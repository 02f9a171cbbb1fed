/*
 * Plays the host's side of a set of After Effects suites over an in-memory project of items,
 * layers, effects, memory blocks and colour profiles. OfferSuites fills the function tables and
 * hands them to the broker. A call through a table first asks for an injected failure, then takes
 * the project's lock, resolves its handle to a stored object and writes the answer through the
 * caller's pointer. Handles are the addresses of the stored objects, so lookups compare addresses
 * and do not follow a handle. Texts and profiles handed out belong to the caller until released;
 * Audit reports what was left over or misused.
 */
#include "host_sim/ae_project.h"

#include <algorithm>

#include "host_sim/simulated_host.h"

namespace quorbelix::host_sim {
namespace {

// An empty result means the call goes ahead. With no active host the answer is an error, which
// also keeps callers from reaching AeProject::Active(), where the host pointer is used unchecked.
std::optional<A_long> Injected(const char* function) {
  SimulatedHost* host = SimulatedHost::Active();
  if (host == nullptr) return PF_Err_INTERNAL_STRUCT_DAMAGED;
  return host->broker().InjectedFailure(function);
}

// UTF-8 to UTF-16 code units; bytes that do not form a sequence pass as themselves.
std::u16string Utf16(const std::string& text) {
  // Works on one lead byte at a time: its range picks the sequence length, and the low six bits of
  // each following byte are appended. For example C3 A9 gives (3 << 6) | 0x29 = 0xE9, one unit.
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    char32_t cp = c;
    std::size_t length = 1;
    // The length tests keep the reads of the following bytes inside the string. A byte matched by
    // none of the branches keeps the defaults set above, its own value and a length of 1, so the
    // loop still advances.
    if (c >= 0xF0 && i + 3 < text.size()) {
      cp = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) |
           (text[i + 3] & 0x3Fu);
      length = 4;
    } else if (c >= 0xE0 && i + 2 < text.size()) {
      cp = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
      length = 3;
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      cp = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
      length = 2;
    }
    // Code points above the 16-bit range need a surrogate pair. For U+1F600 the offset is 0xF600:
    // its upper bits, 0x3D, give D83D and its low ten bits, 0x200, give DE00.
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += length;
  }
  return out;
}

// Returns from the function it is used in, so it has to come before the lock and any write to the
// caller's pointers. The test is whether a value is present, not whether it is nonzero: an
// injected zero would also end the call.
#define QUORBELIX_INJECT(name) \
  if (auto injected = Injected(name)) return *injected

// ---- AEGP PF Interface Suite 1 ----
A_Err GetEffectLayerC(PF_ProgPtr effect_ref, AEGP_LayerH* layer) {
  // An effect reference is not a layer handle, so this call looks the layer up through the
  // attachment made by AttachEffect instead of going through WithLayer. An effect that was never
  // attached, or whose layer id matches no layer, is refused.
  QUORBELIX_INJECT("AEGP_GetEffectLayer");
  if (layer == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  AeProject& p = AeProject::Active();
  std::lock_guard lock(p.mutex());
  const AeLayer* found = p.LayerOf(effect_ref);
  if (found == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  *layer = reinterpret_cast<AEGP_LayerH>(const_cast<AeLayer*>(found));
  return PF_Err_NONE;
}

// ---- AEGP Layer Suite 15 ----
// Runs `read` on the layer behind the handle under the project's lock.
template <typename Read>
A_Err WithLayer(const char* name, AEGP_LayerH handle, Read read) {
  // Fixes the order of the checks for the layer calls: injected failure, then unknown handle, then
  // whatever `read` refuses, such as a null output. `read` runs with the lock held, so it uses
  // only project members that do not take the lock themselves.
  QUORBELIX_INJECT(name);
  AeProject& p = AeProject::Active();
  std::lock_guard lock(p.mutex());
  const AeLayer* layer = p.Layer(handle);
  if (layer == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  return read(p, *layer);
}

A_Err GetLayerIDC(AEGP_LayerH handle, A_long* id) {
  return WithLayer("AEGP_GetLayerID", handle, [&](AeProject&, const AeLayer& layer) {
    if (id == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    *id = layer.id;
    return PF_Err_NONE;
  });
}
A_Err GetLayerParentCompC(AEGP_LayerH handle, AEGP_CompH* comp) {
  return WithLayer("AEGP_GetLayerParentComp", handle, [&](AeProject& p, const AeLayer& layer) {
    // The layer stores its composition by id. An id that matches no item, or one that is not a
    // composition, fails the call and leaves the output untouched.
    const AeItem* item = p.ItemById(layer.comp_item_id);
    if (comp == nullptr || item == nullptr || item->type != AEGP_ItemType_COMP)
      return PF_Err_BAD_CALLBACK_PARAM;
    *comp = reinterpret_cast<AEGP_CompH>(const_cast<AeItem*>(item));
    return PF_Err_NONE;
  });
}
A_Err GetLayerSourceItemC(AEGP_LayerH handle, AEGP_ItemH* item) {
  return WithLayer("AEGP_GetLayerSourceItem", handle, [&](AeProject& p, const AeLayer& layer) {
    // A layer without a source, with id 0 or an id that matches no item, is not an error here: the
    // caller gets a null item handle and a success code, so it has to test the handle.
    if (item == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    *item = reinterpret_cast<AEGP_ItemH>(const_cast<AeItem*>(p.ItemById(layer.source_item_id)));
    return PF_Err_NONE;
  });
}
A_Err GetLayerObjectTypeC(AEGP_LayerH handle, AEGP_ObjectType* type) {
  return WithLayer("AEGP_GetLayerObjectType", handle, [&](AeProject&, const AeLayer& layer) {
    if (type == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    *type = layer.object_type;
    return PF_Err_NONE;
  });
}
A_Err GetLayerInPointC(AEGP_LayerH handle, AEGP_LTimeMode mode, A_Time* time) {
  return WithLayer("AEGP_GetLayerInPoint", handle, [&](AeProject&, const AeLayer& layer) {
    // Only layer time is answered. A request in any other time mode is refused, so a caller can't
    // mistake the stored layer time for composition time.
    if (time == nullptr || mode != AEGP_LTimeMode_LayerTime) return PF_Err_BAD_CALLBACK_PARAM;
    *time = layer.in_point;
    return PF_Err_NONE;
  });
}
A_Err GetLayerDurationC(AEGP_LayerH handle, AEGP_LTimeMode mode, A_Time* time) {
  return WithLayer("AEGP_GetLayerDuration", handle, [&](AeProject&, const AeLayer& layer) {
    if (time == nullptr || mode != AEGP_LTimeMode_LayerTime) return PF_Err_BAD_CALLBACK_PARAM;
    *time = layer.duration;
    return PF_Err_NONE;
  });
}
A_Err GetLayerFlagsC(AEGP_LayerH handle, AEGP_LayerFlags* flags) {
  return WithLayer("AEGP_GetLayerFlags", handle, [&](AeProject&, const AeLayer& layer) {
    if (flags == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    *flags = layer.flags;
    return PF_Err_NONE;
  });
}
A_Err GetLayerStretchC(AEGP_LayerH handle, A_Ratio* stretch) {
  return WithLayer("AEGP_GetLayerStretch", handle, [&](AeProject&, const AeLayer& layer) {
    if (stretch == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    *stretch = layer.stretch;
    return PF_Err_NONE;
  });
}

// ---- AEGP Item Suite 14, Comp Suite 26 and Footage Suite 11 ----
// Runs `read` on the item behind an item, composition or footage handle under the project's lock.
template <typename Read>
A_Err WithItem(const char* name, const void* handle, Read read) {
  // One lookup serves three handle types because item, composition and footage handles are all the
  // address of the same AeItem. The lookup therefore can't tell them apart; a call that needs a
  // certain kind has to check the item's type in `read`.
  QUORBELIX_INJECT(name);
  AeProject& p = AeProject::Active();
  std::lock_guard lock(p.mutex());
  const AeItem* item = p.Item(handle);
  if (item == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  return read(p, *item);
}

A_Err GetItemIDC(AEGP_ItemH handle, A_long* id) {
  return WithItem("AEGP_GetItemID", handle, [&](AeProject&, const AeItem& item) {
    if (id == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    *id = item.id;
    return PF_Err_NONE;
  });
}
A_Err GetItemTypeC(AEGP_ItemH handle, AEGP_ItemType* type) {
  return WithItem("AEGP_GetItemType", handle, [&](AeProject&, const AeItem& item) {
    if (type == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    *type = item.type;
    return PF_Err_NONE;
  });
}
A_Err GetItemFlagsC(AEGP_ItemH handle, AEGP_ItemFlags* flags) {
  return WithItem("AEGP_GetItemFlags", handle, [&](AeProject&, const AeItem& item) {
    if (flags == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    *flags = item.flags;
    return PF_Err_NONE;
  });
}
A_Err GetItemFromCompC(AEGP_CompH comp, AEGP_ItemH* item_out) {
  return WithItem("AEGP_GetItemFromComp", comp, [&](AeProject&, const AeItem& item) {
    // Converting between handle kinds changes only the pointer's type, not its value. The type
    // check is what stops a footage item's address from passing as a composition.
    if (item_out == nullptr || item.type != AEGP_ItemType_COMP) return PF_Err_BAD_CALLBACK_PARAM;
    *item_out = reinterpret_cast<AEGP_ItemH>(const_cast<AeItem*>(&item));
    return PF_Err_NONE;
  });
}
A_Err GetMainFootageFromItemC(AEGP_ItemH handle, AEGP_FootageH* footage) {
  return WithItem("AEGP_GetMainFootageFromItem", handle, [&](AeProject&, const AeItem& item) {
    if (footage == nullptr || item.type != AEGP_ItemType_FOOTAGE) return PF_Err_BAD_CALLBACK_PARAM;
    *footage = reinterpret_cast<AEGP_FootageH>(const_cast<AeItem*>(&item));
    return PF_Err_NONE;
  });
}
// An explicit count overrides the number of listed files, so a long sequence can be described
// without listing each path.
A_long FileCount(const AeItem& item) {
  return item.file_count.value_or(static_cast<A_long>(item.files.size()));
}
// The path is always UTF-16, whatever the colour settings say about texts, and comes in a new
// memory block the caller must free.
A_Err GetFootagePathC(AEGP_FootageH footage, A_long frame, A_long file_index, AEGP_MemHandle* path) {
  return WithItem("AEGP_GetFootagePath", footage, [&](AeProject& p, const AeItem& item) {
    // With two listed files and a count of 100, frame 1 gives the second listed path, frame 2
    // gives "/frames/2.png" and frame 100 is refused. The lower bound of 1 lets frame 0 through
    // even when the count is zero. File index 0 is the only one accepted, in line with the one
    // file per frame reported by GetFootageNumFilesC.
    if (path == nullptr || file_index != 0 || frame < 0 || frame >= std::max<A_long>(FileCount(item), 1)) {
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    const std::size_t index = static_cast<std::size_t>(frame);
    // Files beyond the listed ones (a long sequence given by its count) are named by their number.
    const std::string text =
        index < item.files.size() ? item.files[index] : "/frames/" + std::to_string(frame) + ".png";
    *path = p.NewText(text, true);
    return *path == nullptr ? PF_Err_OUT_OF_MEMORY : PF_Err_NONE;
  });
}
A_Err GetFootageNumFilesC(AEGP_FootageH footage, A_long* files, A_long* per_frame) {
  return WithItem("AEGP_GetFootageNumFiles", footage, [&](AeProject&, const AeItem& item) {
    if (files == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    *files = FileCount(item);
    // The per-frame count is optional, unlike the file count: a null pointer here just skips the
    // write.
    if (per_frame != nullptr) *per_frame = 1;
    return PF_Err_NONE;
  });
}
A_Err GetFootageSignatureC(AEGP_FootageH footage, AEGP_FootageSignature* signature) {
  return WithItem("AEGP_GetFootageSignature", footage, [&](AeProject&, const AeItem& item) {
    if (signature == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    *signature = item.signature;
    return PF_Err_NONE;
  });
}
A_Err GetFootageSequenceImportOptionsC(AEGP_FootageH footage, AEGP_FileSequenceImportOptions* options) {
  return WithItem("AEGP_GetFootageSequenceImportOptions", footage, [&](AeProject&, const AeItem& item) {
    // Footage that has no import options set answers with an error, not with default options.
    if (options == nullptr || !item.import_options) return PF_Err_BAD_CALLBACK_PARAM;
    *options = *item.import_options;
    return PF_Err_NONE;
  });
}
A_Err GetFootageInterpretationC(AEGP_ItemH handle, A_Boolean proxy, AEGP_FootageInterp* interp) {
  return WithItem("AEGP_GetFootageInterpretation", handle, [&](AeProject&, const AeItem& item) {
    // Proxies' interpretations are not modelled: asking for one is refused.
    if (interp == nullptr || item.type != AEGP_ItemType_FOOTAGE || proxy != 0)
      return PF_Err_BAD_CALLBACK_PARAM;
    *interp = AEGP_FootageInterp{};
    // Fields not set below stay zero from the reset above. Pixels are square, and the conform rate
    // repeats the native one, so the footage plays at its own speed.
    interp->pix_aspect_ratio = {1, 1};
    interp->native_fps = item.native_fps;
    interp->conform_fps = interp->native_fps;
    return PF_Err_NONE;
  });
}

// ---- AEGP Memory Suite 1 ----
template <typename Use>
A_Err WithBlock(const char* name, AEGP_MemHandle handle, Use use) {
  // An unknown or already freed handle not only fails the call but is also recorded by FindBlock
  // under `name`, so the audit can tell which operation misused it.
  QUORBELIX_INJECT(name);
  AeProject& p = AeProject::Active();
  std::lock_guard lock(p.mutex());
  AeProject::Block* block = p.FindBlock(handle, name);
  if (block == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  return use(p, *block);
}
A_Err FreeMemHandleC(AEGP_MemHandle handle) {
  return WithBlock("AEGP_FreeMemHandle", handle, [&](AeProject& p, AeProject::Block&) {
    // The block reference passed to the callback dangles after this, which is why it is left
    // unnamed. Freeing a block that is still locked succeeds for the caller, and FreeBlock records
    // it as a violation.
    p.FreeBlock(handle);
    return PF_Err_NONE;
  });
}
A_Err LockMemHandleC(AEGP_MemHandle handle, void** pointer) {
  return WithBlock("AEGP_LockMemHandle", handle, [&](AeProject&, AeProject::Block& block) {
    if (pointer == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    // Locks are counted, so each one needs its own unlock. The pointer leads straight into the
    // block's bytes and is good until the handle is freed; unlocking does not invalidate it.
    ++block.locks;
    *pointer = block.bytes.data();
    return PF_Err_NONE;
  });
}
A_Err UnlockMemHandleC(AEGP_MemHandle handle) {
  return WithBlock("AEGP_UnlockMemHandle", handle, [&](AeProject&, AeProject::Block& block) {
    // Refusing an unlock without a matching lock keeps the count from going below zero.
    if (block.locks == 0) return PF_Err_BAD_CALLBACK_PARAM;
    --block.locks;
    return PF_Err_NONE;
  });
}
A_Err GetMemHandleSizeC(AEGP_MemHandle handle, A_HandleSize* size) {
  return WithBlock("AEGP_GetMemHandleSize", handle, [&](AeProject&, AeProject::Block& block) {
    // The size is in bytes and includes a text's terminator: "ab" as UTF-16 takes 4 + 2 = 6.
    if (size == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    *size = block.bytes.size();
    return PF_Err_NONE;
  });
}

// ---- PF Color Settings Suite 7 ----
template <typename Use>
A_Err WithColour(const char* name, AEGP_PluginID plugin, Use use) {
  // No handle is resolved here, because the colour calls take different kinds or none; each
  // callback does its own lookup. A zero plugin id is refused before the lock is taken.
  QUORBELIX_INJECT(name);
  if (plugin == 0) return PF_Err_BAD_CALLBACK_PARAM;
  AeProject& p = AeProject::Active();
  std::lock_guard lock(p.mutex());
  return use(p);
}
A_Err IsOCIOColorManagementUsedC(AEGP_PluginID plugin, A_Boolean* used) {
  return WithColour("AEGP_IsOCIOColorManagementUsed", plugin, [&](AeProject& p) {
    if (used == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    *used = p.colour().ocio ? 1 : 0;
    return PF_Err_NONE;
  });
}
A_Err GetOCIOWorkingColorSpaceC(AEGP_PluginID plugin, AEGP_MemHandle* name) {
  return WithColour("AEGP_GetOCIOWorkingColorSpace", plugin, [&](AeProject& p) {
    // The working space has a name only while OCIO is on; otherwise the call fails, so callers ask
    // IsOCIOColorManagementUsedC first. The name is a new memory block for the caller to free, in
    // the encoding the settings choose.
    if (name == nullptr || !p.colour().ocio) return PF_Err_BAD_CALLBACK_PARAM;
    *name = p.NewText(p.colour().ocio_working_space, p.colour().texts_as_utf16);
    return *name == nullptr ? PF_Err_OUT_OF_MEMORY : PF_Err_NONE;
  });
}
A_Err GetNewWorkingSpaceColorProfileC(AEGP_PluginID plugin, AEGP_CompH comp, AEGP_ColorProfileP* profile) {
  return WithColour("AEGP_GetNewWorkingSpaceColorProfile", plugin, [&](AeProject& p) {
    const AeItem* item = p.Item(comp);
    // The composition only has to exist and be one; the profile itself comes from the project-wide
    // settings. Each successful call makes a separate profile that the caller must dispose.
    if (profile == nullptr || item == nullptr || item->type != AEGP_ItemType_COMP ||
        !p.colour().has_profile) {
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    *profile = p.NewProfile();
    return PF_Err_NONE;
  });
}
A_Err GetColorProfileApproximateGammaC(AEGP_ColorProfileP profile, A_FpLong* gamma) {
  // This suite function receives no plugin id, so a constant nonzero one is passed to get through
  // WithColour's check. DisposeColorProfileC does the same.
  return WithColour("AEGP_GetColorProfileApproximateGamma", 1, [&](AeProject& p) {
    const AeProject::Profile* found = p.FindProfile(profile);
    if (gamma == nullptr || found == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    *gamma = found->gamma;
    return PF_Err_NONE;
  });
}
A_Err GetNewColorProfileDescriptionC(AEGP_PluginID plugin, AEGP_ColorProfileP profile, AEGP_MemHandle* text) {
  return WithColour("AEGP_GetNewColorProfileDescription", plugin, [&](AeProject& p) {
    const AeProject::Profile* found = p.FindProfile(profile);
    if (text == nullptr || found == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
    *text = p.NewText(found->description, p.colour().texts_as_utf16);
    return *text == nullptr ? PF_Err_OUT_OF_MEMORY : PF_Err_NONE;
  });
}
A_Err DisposeColorProfileC(AEGP_ColorProfileP profile) {
  return WithColour("AEGP_DisposeColorProfile", 1, [&](AeProject& p) {
    return p.DisposeProfile(profile) ? PF_Err_NONE : PF_Err_BAD_CALLBACK_PARAM;
  });
}

#undef QUORBELIX_INJECT

// Pairs a function's name with an action that clears its pointer in the table, so a single
// function can be made absent from an offered suite. The action holds the table's address, so the
// table must stay in place for as long as the action may run.
#define QUORBELIX_SLOT(table, function)                        \
  {                                                            \
#function, [slot = &(table)] { slot->function = nullptr; } \
  }

}  // namespace

// Requires an active host, as the pointer is not tested. The suite functions meet this by calling
// Injected first.
AeProject& AeProject::Active() { return SimulatedHost::Active()->ae_project(); }

// Assigning the tables anew also restores any pointer cleared earlier through a slot action.
void AeProject::OfferSuites(SuiteBroker& broker) {
  pf_interface_ = {GetEffectLayerC};
  broker.Offer(kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1, &pf_interface_,
               {QUORBELIX_SLOT(pf_interface_, AEGP_GetEffectLayer)});
  // The entries are matched to the table's members by position. Some share a signature, such as
  // the in point and the duration, so swapping them would compile and return the wrong value.
  layer_ = {GetLayerIDC,      GetLayerParentCompC, GetLayerSourceItemC, GetLayerObjectTypeC,
            GetLayerInPointC, GetLayerDurationC,   GetLayerFlagsC,      GetLayerStretchC};
  broker.Offer(
      kAEGPLayerSuite, kAEGPLayerSuiteVersion15, &layer_,
      {QUORBELIX_SLOT(layer_, AEGP_GetLayerID), QUORBELIX_SLOT(layer_, AEGP_GetLayerParentComp),
       QUORBELIX_SLOT(layer_, AEGP_GetLayerSourceItem), QUORBELIX_SLOT(layer_, AEGP_GetLayerObjectType),
       QUORBELIX_SLOT(layer_, AEGP_GetLayerInPoint), QUORBELIX_SLOT(layer_, AEGP_GetLayerDuration),
       QUORBELIX_SLOT(layer_, AEGP_GetLayerFlags), QUORBELIX_SLOT(layer_, AEGP_GetLayerStretch)});
  item_ = {GetItemIDC, GetItemTypeC, GetItemFlagsC};
  broker.Offer(kAEGPItemSuite, kAEGPItemSuiteVersion14, &item_,
               {QUORBELIX_SLOT(item_, AEGP_GetItemID), QUORBELIX_SLOT(item_, AEGP_GetItemType),
                QUORBELIX_SLOT(item_, AEGP_GetItemFlags)});
  comp_ = {GetItemFromCompC};
  broker.Offer(kAEGPCompSuite, kAEGPCompSuiteVersion26, &comp_,
               {QUORBELIX_SLOT(comp_, AEGP_GetItemFromComp)});
  footage_ = {
      GetMainFootageFromItemC,          GetFootagePathC,          GetFootageNumFilesC, GetFootageSignatureC,
      GetFootageSequenceImportOptionsC, GetFootageInterpretationC};
  broker.Offer(
      kAEGPFootageSuite, kAEGPFootageSuiteVersion11, &footage_,
      {QUORBELIX_SLOT(footage_, AEGP_GetMainFootageFromItem), QUORBELIX_SLOT(footage_, AEGP_GetFootagePath),
       QUORBELIX_SLOT(footage_, AEGP_GetFootageNumFiles), QUORBELIX_SLOT(footage_, AEGP_GetFootageSignature),
       QUORBELIX_SLOT(footage_, AEGP_GetFootageSequenceImportOptions),
       QUORBELIX_SLOT(footage_, AEGP_GetFootageInterpretation)});
  memory_ = {FreeMemHandleC, LockMemHandleC, UnlockMemHandleC, GetMemHandleSizeC};
  broker.Offer(
      kAEGPMemorySuite, kAEGPMemorySuiteVersion1, &memory_,
      {QUORBELIX_SLOT(memory_, AEGP_FreeMemHandle), QUORBELIX_SLOT(memory_, AEGP_LockMemHandle),
       QUORBELIX_SLOT(memory_, AEGP_UnlockMemHandle), QUORBELIX_SLOT(memory_, AEGP_GetMemHandleSize)});
  colour_settings_ = {IsOCIOColorManagementUsedC,      GetOCIOWorkingColorSpaceC,
                      GetNewWorkingSpaceColorProfileC, GetColorProfileApproximateGammaC,
                      GetNewColorProfileDescriptionC,  DisposeColorProfileC};
  broker.Offer(kPFColorSettingsSuite, kPFColorSettingsSuiteVersion7, &colour_settings_,
               {QUORBELIX_SLOT(colour_settings_, AEGP_IsOCIOColorManagementUsed),
                QUORBELIX_SLOT(colour_settings_, AEGP_GetOCIOWorkingColorSpace),
                QUORBELIX_SLOT(colour_settings_, AEGP_GetNewWorkingSpaceColorProfile),
                QUORBELIX_SLOT(colour_settings_, AEGP_GetColorProfileApproximateGamma),
                QUORBELIX_SLOT(colour_settings_, AEGP_GetNewColorProfileDescription),
                QUORBELIX_SLOT(colour_settings_, AEGP_DisposeColorProfile)});
}

#undef QUORBELIX_SLOT

// Stores a copy, so later changes to the caller's item have no effect; UpdateItem is the way to
// alter the stored one. The handle will be the copy's address.
void AeProject::AddItem(const AeItem& item) {
  std::lock_guard lock(mutex_);
  items_.push_back(item);
}

void AeProject::AddLayer(const AeLayer& layer) {
  std::lock_guard lock(mutex_);
  layers_.push_back(layer);
}

// Edits the item in place, so handles already given out stay valid. `change` runs under the lock
// and is applied to each item with that id; an unknown id changes nothing.
void AeProject::UpdateItem(A_long id, const std::function<void(AeItem&)>& change) {
  std::lock_guard lock(mutex_);
  for (AeItem& item : items_) {
    if (item.id == id) change(item);
  }
}

// Attaching the same effect again replaces its layer. The id is not checked here but resolved at
// each lookup, so the layer may be added afterwards.
void AeProject::AttachEffect(PF_ProgPtr effect_ref, A_long layer_id) {
  std::lock_guard lock(mutex_);
  effects_[effect_ref] = layer_id;
}

// Profiles already handed out keep their old gamma and description, because NewProfile copies
// both.
void AeProject::SetColourSettings(const AeColourSettings& settings) {
  std::lock_guard lock(mutex_);
  colour_ = settings;
}

// Takes the lock itself, unlike NewText, which runs inside a suite call that already holds it. The
// bytes are stored as given, with no terminator added.
AEGP_MemHandle AeProject::NewMemHandle(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard lock(mutex_);
  auto block = std::make_unique<Block>();
  block->bytes = bytes;
  // The address is taken before the pointer is moved into the map. The move transfers ownership
  // but leaves the block where it is, so the handle stays valid.
  auto handle = reinterpret_cast<AEGP_MemHandle>(block.get());
  blocks_.emplace(handle, std::move(block));
  return handle;
}

int AeProject::LiveMemHandles() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(blocks_.size());
}

int AeProject::LiveColourProfiles() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(profiles_.size());
}

// Combines the misuse recorded so far with what is still live: one line per remaining block, but a
// single line with the count for all remaining profiles. Nothing is cleared, so a second call
// repeats the same problems, and a call made before the plug-in has released its handles reports
// them as leaks.
std::vector<std::string> AeProject::Audit() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> problems = violations_;
  for (const auto& [handle, block] : blocks_) {
    problems.push_back(block->locks != 0 ? "aegp memory handle left locked"
                                         : "aegp memory handle never freed");
  }
  if (!profiles_.empty())
    problems.push_back(std::to_string(profiles_.size()) + " colour profile(s) never disposed");
  return problems;
}

// This and the lookups and helpers below do not lock; the caller must hold the project's lock,
// also while it uses the returned pointer.
const AeLayer* AeProject::LayerOf(PF_ProgPtr effect_ref) const {
  const auto it = effects_.find(effect_ref);
  if (it == effects_.end()) return nullptr;
  for (const AeLayer& layer : layers_) {
    if (layer.id == it->second) return &layer;
  }
  return nullptr;
}

// Searches for an element at that address and never dereferences the handle, so a null, stale or
// foreign value yields null unless it equals a stored layer's address.
const AeLayer* AeProject::Layer(AEGP_LayerH handle) const {
  for (const AeLayer& layer : layers_) {
    if (reinterpret_cast<AEGP_LayerH>(const_cast<AeLayer*>(&layer)) == handle) return &layer;
  }
  return nullptr;
}

const AeItem* AeProject::Item(const void* handle) const {
  for (const AeItem& item : items_) {
    if (static_cast<const void*>(&item) == handle) return &item;
  }
  return nullptr;
}

const AeItem* AeProject::ItemById(A_long id) const {
  // Id 0 stands for no item, so an item stored under 0 can't be found by id, though its handle
  // still works.
  if (id == 0) return nullptr;
  for (const AeItem& item : items_) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

// Creates the block for a text result, with a terminator of one unit in the chosen encoding. The
// caller of the suite owns it and must free it through the memory suite.
AEGP_MemHandle AeProject::NewText(const std::string& utf8, bool utf16) {
  auto block = std::make_unique<Block>();
  if (utf16) {
    for (const char16_t unit : Utf16(utf8)) {
      // Writes the low byte first whatever the machine's own byte order: the unit 0x00E9 becomes
      // E9 00. Two zero bytes then end the text.
      block->bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
      block->bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    block->bytes.insert(block->bytes.end(), {0, 0});
  } else {
    block->bytes.assign(utf8.begin(), utf8.end());
    block->bytes.push_back(0);
  }
  auto handle = reinterpret_cast<AEGP_MemHandle>(block.get());
  blocks_.emplace(handle, std::move(block));
  return handle;
}

// A failed lookup has a side effect: it adds a violation naming the operation. That is how a
// double free shows up in the audit even if the plug-in ignores the returned error.
AeProject::Block* AeProject::FindBlock(AEGP_MemHandle handle, const char* operation) {
  const auto it = blocks_.find(handle);
  if (it == blocks_.end()) {
    violations_.push_back(std::string(operation) + " of an unknown or freed memory handle");
    return nullptr;
  }
  return it->second.get();
}

void AeProject::FreeBlock(AEGP_MemHandle handle) {
  const auto it = blocks_.find(handle);
  if (it == blocks_.end()) return;
  // The lock count has to be read before the erase destroys the block. A locked block is released
  // all the same, so pointers obtained by locking it dangle from then on.
  if (it->second->locks != 0) violations_.push_back("AEGP_FreeMemHandle of a locked memory handle");
  blocks_.erase(it);
}

// Takes a snapshot of the current gamma and description. As with memory blocks, the handle is the
// address of the heap object and survives the move into the map.
AEGP_ColorProfileP AeProject::NewProfile() {
  auto profile = std::make_unique<Profile>(Profile{colour_.gamma, colour_.description});
  auto handle = reinterpret_cast<AEGP_ColorProfileP>(profile.get());
  profiles_.emplace(handle, std::move(profile));
  return handle;
}

bool AeProject::DisposeProfile(AEGP_ColorProfileP profile) {
  // Erasing by key returns how many entries went, so 0 means the profile was never made here or is
  // already gone, which is recorded as a violation.
  if (profiles_.erase(profile) == 1) return true;
  violations_.push_back("AEGP_DisposeColorProfile of an unknown or disposed profile");
  return false;
}

// Unlike FindBlock, a miss here is not recorded: reading from a disposed profile only returns an
// error to the caller.
const AeProject::Profile* AeProject::FindProfile(AEGP_ColorProfileP profile) const {
  const auto it = profiles_.find(profile);
  return it == profiles_.end() ? nullptr : it->second.get();
}

}  // namespace quorbelix::host_sim
