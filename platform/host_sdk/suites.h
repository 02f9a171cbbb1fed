#pragma once
// The host's suite broker and the function tables ("suites") that the plug-in acquires from it by
// name and version, for both hosts.
//
// A suite is acquired through SPBasicSuite::AcquireSuite for each use and released at once with
// ReleaseSuite under the same name and version. The broker answers kSPNoError with a pointer to
// the suite's table, or an error and no table. A table entry may be null: the host does not offer
// that function, and callers treat it like a missing suite.
//
// Every suite function answers an error word (0 success) and writes its results through out
// pointers. Host memory handed out by a suite (memory handles, strings, colour profiles, segment
// properties) is handed back through the suite named beside the function.

#include <cstdint>

#include "platform/host_sdk/effect_api.h"

extern "C" {

typedef A_long SPErr;
constexpr SPErr kSPNoError = 0;
constexpr SPErr kSPSuiteNotFoundError = 0x53214e46;  // 'S!NF'
constexpr SPErr kSPBadParameterError = 0x50617221;   // 'Par!'

struct SPBasicSuite {
  SPErr (*AcquireSuite)(const char* name, A_long version, const void** suite);
  SPErr (*ReleaseSuite)(const char* name, A_long version);
};

// ---------------------------------------------------------------------------------------------
// After Effects suites.

typedef struct _AEGP_Layer* AEGP_LayerH;
typedef struct _AEGP_Comp* AEGP_CompH;
typedef struct _AEGP_Item* AEGP_ItemH;
typedef struct _AEGP_Footage* AEGP_FootageH;
typedef struct _AEGP_MemHandle* AEGP_MemHandle;
typedef struct _AEGP_ColorProfile* AEGP_ColorProfileP;
typedef A_long AEGP_PluginID;

struct A_Time {
  A_long value;
  A_u_long scale;
};
struct A_Ratio {
  A_long num;
  A_u_long den;
};

// "AEGP PF Interface Suite" 1.
constexpr const char* kAEGPPFInterfaceSuite = "AEGP PF Interface Suite";
constexpr A_long kAEGPPFInterfaceSuiteVersion1 = 1;
struct AEGP_PFInterfaceSuite1 {
  A_Err (*AEGP_GetEffectLayer)(PF_ProgPtr effect_ref, AEGP_LayerH* layerPH);
};

// "AEGP Layer Suite" 15.
constexpr const char* kAEGPLayerSuite = "AEGP Layer Suite";
constexpr A_long kAEGPLayerSuiteVersion15 = 15;
typedef A_long AEGP_ObjectType;
enum : AEGP_ObjectType {
  AEGP_ObjectType_NONE = -1,
  AEGP_ObjectType_AV = 0,
  AEGP_ObjectType_LIGHT = 1,
  AEGP_ObjectType_CAMERA = 2,
  AEGP_ObjectType_TEXT = 3,
  AEGP_ObjectType_VECTOR = 4,
};
typedef A_long AEGP_LayerFlags;
enum : AEGP_LayerFlags {
  AEGP_LayerFlag_FRAME_BLENDING = 0x10,
  AEGP_LayerFlag_ADJUSTMENT_LAYER = 0x200,
  AEGP_LayerFlag_TIME_REMAPPING = 0x400,
};
typedef A_long AEGP_LTimeMode;
enum : AEGP_LTimeMode {
  AEGP_LTimeMode_LayerTime = 0,
  AEGP_LTimeMode_CompTime = 1,
};
struct AEGP_LayerSuite15 {
  A_Err (*AEGP_GetLayerID)(AEGP_LayerH layerH, A_long* layer_idP);
  A_Err (*AEGP_GetLayerParentComp)(AEGP_LayerH layerH, AEGP_CompH* compPH);
  A_Err (*AEGP_GetLayerSourceItem)(AEGP_LayerH layerH, AEGP_ItemH* source_itemPH);
  A_Err (*AEGP_GetLayerObjectType)(AEGP_LayerH layerH, AEGP_ObjectType* object_type);
  A_Err (*AEGP_GetLayerInPoint)(AEGP_LayerH layerH, AEGP_LTimeMode time_mode, A_Time* in_pointPT);
  A_Err (*AEGP_GetLayerDuration)(AEGP_LayerH layerH, AEGP_LTimeMode time_mode, A_Time* durationPT);
  A_Err (*AEGP_GetLayerFlags)(AEGP_LayerH layerH, AEGP_LayerFlags* layer_flagsP);
  A_Err (*AEGP_GetLayerStretch)(AEGP_LayerH layerH, A_Ratio* stretchPRt);
};

// "AEGP Item Suite" 14.
constexpr const char* kAEGPItemSuite = "AEGP Item Suite";
constexpr A_long kAEGPItemSuiteVersion14 = 14;
typedef A_long AEGP_ItemType;
enum : AEGP_ItemType {
  AEGP_ItemType_NONE = 0,
  AEGP_ItemType_FOLDER = 1,
  AEGP_ItemType_COMP = 2,
  AEGP_ItemType_SOLID_defunct = 3,
  AEGP_ItemType_FOOTAGE = 4,
};
typedef A_long AEGP_ItemFlags;
enum : AEGP_ItemFlags {
  AEGP_ItemFlag_MISSING = 1 << 0,
  AEGP_ItemFlag_HAS_PROXY = 1 << 1,
  AEGP_ItemFlag_USING_PROXY = 1 << 2,
  AEGP_ItemFlag_MISSING_PROXY = 1 << 3,
  AEGP_ItemFlag_HAS_VIDEO = 1 << 4,
  AEGP_ItemFlag_HAS_AUDIO = 1 << 5,
  AEGP_ItemFlag_STILL = 1 << 6,
};
struct AEGP_ItemSuite14 {
  A_Err (*AEGP_GetItemID)(AEGP_ItemH itemH, A_long* item_idPL);
  A_Err (*AEGP_GetItemType)(AEGP_ItemH itemH, AEGP_ItemType* item_type);
  A_Err (*AEGP_GetItemFlags)(AEGP_ItemH itemH, AEGP_ItemFlags* item_flagsP);
};

// "AEGP Comp Suite" 26.
constexpr const char* kAEGPCompSuite = "AEGP Comp Suite";
constexpr A_long kAEGPCompSuiteVersion26 = 26;
struct AEGP_CompSuite26 {
  A_Err (*AEGP_GetItemFromComp)(AEGP_CompH compH, AEGP_ItemH* itemPH);
};

// "AEGP Footage Suite" 11.
constexpr const char* kAEGPFootageSuite = "AEGP Footage Suite";
constexpr A_long kAEGPFootageSuiteVersion11 = 11;
constexpr A_long AEGP_FOOTAGE_MAIN_FILE_INDEX = 0;
typedef A_long AEGP_FootageSignature;
enum : AEGP_FootageSignature {
  AEGP_FootageSignature_NONE = -1,
  AEGP_FootageSignature_MISSING = 0,
  AEGP_FootageSignature_SOLID = 0x536f6c69,  // 'Soli'

};
struct AEGP_FileSequenceImportOptions {
  A_Boolean all_in_folder;
  A_Boolean force_alphabetical;
  A_long start_frame;
  A_long end_frame;
};
struct AEGP_FootageInterp {
  A_long il;          // interlacing: 0 progressive
  A_long mode_alpha;  // alpha interpretation
  A_Ratio pix_aspect_ratio;
  A_FpLong native_fps;
  A_FpLong conform_fps;
};
struct AEGP_FootageSuite11 {
  A_Err (*AEGP_GetMainFootageFromItem)(AEGP_ItemH itemH, AEGP_FootageH* footagePH);
  // The path as a memory handle of UTF-16 units (free it through the memory suite).
  A_Err (*AEGP_GetFootagePath)(AEGP_FootageH footageH, A_long frame_numL, A_long file_indexL,
                               AEGP_MemHandle* unicode_pathPH);
  A_Err (*AEGP_GetFootageNumFiles)(AEGP_FootageH footageH, A_long* num_main_filesPL,
                                   A_long* files_per_framePL);
  A_Err (*AEGP_GetFootageSignature)(AEGP_FootageH footageH, AEGP_FootageSignature* sigP);
  A_Err (*AEGP_GetFootageSequenceImportOptions)(AEGP_FootageH footageH,
                                                AEGP_FileSequenceImportOptions* optionsP);
  A_Err (*AEGP_GetFootageInterpretation)(AEGP_ItemH itemH, A_Boolean proxyB, AEGP_FootageInterp* interpP);
};

// "AEGP Memory Suite" 1.
constexpr const char* kAEGPMemorySuite = "AEGP Memory Suite";
constexpr A_long kAEGPMemorySuiteVersion1 = 1;
struct AEGP_MemorySuite1 {
  A_Err (*AEGP_FreeMemHandle)(AEGP_MemHandle memH);
  A_Err (*AEGP_LockMemHandle)(AEGP_MemHandle memH, void** ptr_to_ptr);
  A_Err (*AEGP_UnlockMemHandle)(AEGP_MemHandle memH);
  A_Err (*AEGP_GetMemHandleSize)(AEGP_MemHandle memH, A_HandleSize* sizeP);
};

// "AEGP Utility Suite" 13.
constexpr const char* kAEGPUtilitySuite = "AEGP Utility Suite";
constexpr A_long kAEGPUtilitySuiteVersion13 = 13;
typedef struct _AEGP_GlobalRefcon* AEGP_GlobalRefcon;
struct AEGP_UtilitySuite13 {
  A_Err (*AEGP_RegisterWithAEGP)(AEGP_GlobalRefcon global_refcon, const A_char* plugin_name,
                                 AEGP_PluginID* plugin_id);
  A_Err (*AEGP_GetSuppressInteractiveUI)(A_Boolean* ui_is_suppressedPB);
};

// "AEGP Render Queue Suite" 1.
constexpr const char* kAEGPRenderQueueSuite = "AEGP Render Queue Suite";
constexpr A_long kAEGPRenderQueueSuiteVersion1 = 1;
typedef A_long AEGP_RenderQueueState;
enum : AEGP_RenderQueueState {
  AEGP_RenderQueueState_STOPPED = 0,
  AEGP_RenderQueueState_PAUSED = 1,
  AEGP_RenderQueueState_RENDERING = 2,
};
struct AEGP_RenderQueueSuite1 {
  A_Err (*AEGP_GetRenderQueueState)(AEGP_RenderQueueState* stateP);
};

// "PF AE App Suite" 1.
constexpr const char* kPFAppSuite = "PF AE App Suite";
constexpr A_long kPFAppSuiteVersion1 = 1;
struct PFAppSuite1 {
  // Whether this process renders without a user interface.
  PF_Err (*PF_IsRenderEngine)(PF_Boolean* render_enginePB);
};

// "PF Color Settings Suite" 7.
constexpr const char* kPFColorSettingsSuite = "PF Color Settings Suite";
constexpr A_long kPFColorSettingsSuiteVersion7 = 7;
struct PFColorSettingsSuite7 {
  A_Err (*AEGP_IsOCIOColorManagementUsed)(AEGP_PluginID plugin_id, A_Boolean* is_ocio_usedP);
  A_Err (*AEGP_GetOCIOWorkingColorSpace)(AEGP_PluginID plugin_id, AEGP_MemHandle* working_spaceH);
  A_Err (*AEGP_GetNewWorkingSpaceColorProfile)(AEGP_PluginID plugin_id, AEGP_CompH compH,
                                               AEGP_ColorProfileP* color_profilePP);
  A_Err (*AEGP_GetColorProfileApproximateGamma)(AEGP_ColorProfileP color_profileP, A_FpLong* approx_gammaP);
  A_Err (*AEGP_GetNewColorProfileDescription)(AEGP_PluginID plugin_id, AEGP_ColorProfileP color_profileP,
                                              AEGP_MemHandle* unicode_descPH);
  A_Err (*AEGP_DisposeColorProfile)(AEGP_ColorProfileP color_profileP);
};

// "PF Effect Sequence Data Suite" 1.
constexpr const char* kPFEffectSequenceDataSuite = "PF Effect Sequence Data Suite";
constexpr A_long kPFEffectSequenceDataSuiteVersion1 = 1;
struct PFEffectSequenceDataSuite1 {
  // Read-only view of the instance's sequence data, usable from render threads.
  PF_Err (*PF_GetConstSequenceData)(PF_ProgPtr effect_ref, PF_Handle* sequence_data);
};

// "PF World Suite" 2.
constexpr const char* kPFWorldSuite = "PF World Suite";
constexpr A_long kPFWorldSuiteVersion2 = 2;
struct PF_WorldSuite2 {
  PF_Err (*PF_GetPixelFormat)(const PF_EffectWorld* world, PF_PixelFormat* pixel_format);
};

// ---------------------------------------------------------------------------------------------
// Suite of both hosts.

// "PF Param Utils Suite" 3.
constexpr const char* kPFParamUtilsSuite = "PF Param Utils Suite";
constexpr A_long kPFParamUtilsSuiteVersion3 = 3;
constexpr A_long PF_KeyIndex_NONE = -1;
struct PF_ParamUtilsSuite3 {
  // Changes how a parameter is shown (its ui_flags, name and popup items).
  PF_Err (*PF_UpdateParamUI)(PF_ProgPtr effect_ref, PF_ParamIndex param_index, const PF_ParamDef* defP);
  // The state word of a parameter over [start, start + duration); null times mean all time.
  PF_Err (*PF_GetCurrentState)(PF_ProgPtr effect_ref, PF_ParamIndex param_index, const A_Time* startPT,
                               const A_Time* durationPT, PF_State* stateP);
  // PF_KeyIndex_NONE (-1) when the parameter has no keyframes.
  PF_Err (*PF_GetKeyframeCount)(PF_ProgPtr effect_ref, PF_ParamIndex param_index, A_long* key_countP);
  PF_Err (*PF_KeyIndexToTime)(PF_ProgPtr effect_ref, PF_ParamIndex param_index, A_long key_index,
                              A_long* key_timeP, A_u_long* key_timescaleP);
};

// ---------------------------------------------------------------------------------------------
// Premiere Pro suites.

typedef A_long prSuiteError;
constexpr prSuiteError suiteError_NoError = 0;
constexpr prSuiteError suiteError_Fail = static_cast<prSuiteError>(0x80000000u);
// A keyframe query past the last keyframe.
constexpr prSuiteError suiteError_NoKeyframeAfterInTime = static_cast<prSuiteError>(0x800B0000u);

typedef A_longlong PrTime;  // ticks
typedef A_long PrTimelineID;
typedef struct _PrPPix* PPixHand;
typedef struct _PrMemory* PrMemoryPtr;
typedef A_long csSDK_int32;
typedef A_longlong csSDK_int64;
struct PrSDKString {
  A_u_longlong opaque[2];
};
struct prRect {
  A_short top, left, bottom, right;
};
// 16 bytes naming a rendered frame in the host's frame cache; all zero names nothing.
struct prPluginID {
  A_u_char id[16];
};
struct PrSDKColorSpaceID {
  A_u_char id[16];
};

// "PF Pixel Format Suite" 1.
constexpr const char* kPFPixelFormatSuite = "PF Pixel Format Suite";
constexpr A_long kPFPixelFormatSuiteVersion1 = 1;
struct PF_PixelFormatSuite1 {
  PF_Err (*ClearSupportedPixelFormats)(PF_ProgPtr effect_ref);
  PF_Err (*AddSupportedPixelFormat)(PF_ProgPtr effect_ref, PrPixelFormat pixel_format);
  PF_Err (*GetPixelFormat)(const PF_EffectWorld* world, PrPixelFormat* pixel_format);
};

// "PF Utility Suite" 4 and 11. Version 4 offers the functions up to and including
// EffectWantsCheckedOutFramesToMatchRenderPixelFormat; version 11 offers them all.
constexpr const char* kPFUtilitySuite = "PF Utility Suite";
constexpr A_long kPFUtilitySuiteVersion4 = 4;
constexpr A_long kPFUtilitySuiteVersion11 = 11;
struct PF_UtilitySuite {
  PF_Err (*GetFilterInstanceID)(PF_ProgPtr effect_ref, A_long* filter_instance_id);
  PF_Err (*GetMediaFieldType)(PF_ProgPtr effect_ref, A_long* field_type);  // 0 progressive, 1-3 interlaced
  PF_Err (*EffectWantsCheckedOutFramesToMatchRenderPixelFormat)(PF_ProgPtr effect_ref);
  // Version 11 onwards.
  PF_Err (*GetClipFileName)(PF_ProgPtr effect_ref, PrSDKString* file_name);
  PF_Err (*GetSequenceTime)(PF_ProgPtr effect_ref, PrTime* sequence_time);
  PF_Err (*GetContainingTimelineID)(PF_ProgPtr effect_ref, PrTimelineID* timeline_id);
};

// "MediaCore StringSuite" 1.
constexpr const char* kPrSDKStringSuite = "MediaCore StringSuite";
constexpr A_long kPrSDKStringSuiteVersion1 = 1;
struct PrSDKStringSuite1 {
  prSuiteError (*DisposeString)(const PrSDKString* sdk_string);
  // Copies the text as UTF-8 with a terminating zero; io_size is the buffer size in, the bytes
  // written (zero included) out.
  prSuiteError (*CopyToUTF8String)(const PrSDKString* sdk_string, A_u_char* buffer, A_u_long* io_size);
};

// "MediaCore Video Segment Suite" 9.
constexpr const char* kPrSDKVideoSegmentSuite = "MediaCore Video Segment Suite";
constexpr A_long kPrSDKVideoSegmentSuiteVersion9 = 9;
// Node type texts and node hashes are written into caller buffers of these sizes (zero included).
constexpr int kPrNodeTypeBytes = 256;
constexpr int kPrNodeHashBytes = 37;
// A node parameter as the segment suite reads it.
constexpr A_long kPrParamType_Float64 = 6;
struct PrParam {
  A_long mType;
  double mFloat64;
};
struct PrSDKVideoSegmentSuite9 {
  prSuiteError (*AcquireVideoSegmentsID)(PrTimelineID timeline_id, csSDK_int32* segments_id);
  prSuiteError (*ReleaseVideoSegmentsID)(csSDK_int32 segments_id);
  prSuiteError (*GetSegmentCount)(csSDK_int32 segments_id, csSDK_int32* segment_count);
  // The segment's span of sequence time, its offset and the hash naming its root node.
  prSuiteError (*GetSegmentInfo)(csSDK_int32 segments_id, csSDK_int32 segment_index, PrTime* start_time,
                                 PrTime* end_time, PrTime* segment_offset, A_char* hash);
  prSuiteError (*AcquireNodeID)(csSDK_int32 segments_id, const A_char* hash, csSDK_int32* node_id);
  prSuiteError (*ReleaseVideoNodeID)(csSDK_int32 node_id);
  prSuiteError (*GetNodeInfo)(csSDK_int32 node_id, A_char* node_type, A_char* hash, csSDK_int32* flags);
  prSuiteError (*GetNodeInputCount)(csSDK_int32 node_id, csSDK_int32* input_count);
  prSuiteError (*AcquireInputNodeID)(csSDK_int32 node_id, csSDK_int32 input_index, PrTime* offset,
                                     csSDK_int32* input_node_id);
  prSuiteError (*GetNodeOperatorCount)(csSDK_int32 node_id, csSDK_int32* operator_count);
  prSuiteError (*AcquireOperatorNodeID)(csSDK_int32 node_id, csSDK_int32 operator_index,
                                        csSDK_int32* operator_node_id);
  // Property values are host memory: hand them back through the memory manager suite.
  prSuiteError (*GetNodeProperty)(csSDK_int32 node_id, const A_char* property_key,
                                  PrMemoryPtr* property_value);
  prSuiteError (*GetParamCount)(csSDK_int32 node_id, csSDK_int32* param_count);
  prSuiteError (*GetParam)(csSDK_int32 node_id, csSDK_int32 param_index, PrTime time, PrParam* param);
  prSuiteError (*GetNextKeyframeTime)(csSDK_int32 node_id, csSDK_int32 param_index, PrTime time,
                                      PrTime* keyframe_time, A_long* interpolation_mode);
  // The node's own time of a sequence time, and its playback rate at a time.
  prSuiteError (*TransformNodeTime)(csSDK_int32 node_id, PrTime time, PrTime* transformed_time);
  prSuiteError (*GetVideoSegmentRelativeRate)(csSDK_int32 node_id, PrTime time, double* rate);
};

// "MediaCore Video Segment Render Suite" 7.
constexpr const char* kPrSDKVideoSegmentRenderSuite = "MediaCore Video Segment Render Suite";
constexpr A_long kPrSDKVideoSegmentRenderSuiteVersion7 = 7;
typedef void (*PrSDKAsyncFrameCompletion)(void* context, prSuiteError status, PPixHand frame);
typedef A_long PrRenderQuality;
constexpr PrRenderQuality kPrRenderQuality_Low = 0;
constexpr PrRenderQuality kPrRenderQuality_High = 4;
struct PrRenderParams {
  PrPixelFormat format;
  A_long width;
  A_long height;
  A_Ratio pixel_aspect;
  PrRenderQuality quality;
  A_long field_type;
  A_long deinterlace;
};
struct PrSDKVideoSegmentRenderSuite7 {
  prSuiteError (*GetIdentifierForFrame)(PrTimelineID timeline_id, csSDK_int32 node_id, csSDK_int32 reserved,
                                        A_long prefix, PrTime sequence_time, PrTime node_time,
                                        PrTime frame_time, A_long sequence_width, A_long sequence_height,
                                        A_Ratio pixel_aspect, const PrRenderParams* params,
                                        prPluginID* identifier);
  // Renders the frame and calls `completion` with `context` once, on any thread, at any later time.
  prSuiteError (*RenderFrameAsync)(PrTimelineID timeline_id, csSDK_int32 node_id, csSDK_int32 reserved,
                                   A_long prefix, PrTime sequence_time, PrTime node_time, PrTime frame_time,
                                   A_long sequence_width, A_long sequence_height, A_Ratio pixel_aspect,
                                   const PrRenderParams* params, PrSDKAsyncFrameCompletion completion,
                                   void* context);
};

// "Premiere PPix Suite" 1.
constexpr const char* kPrSDKPPixSuite = "Premiere PPix Suite";
constexpr A_long kPrSDKPPixSuiteVersion1 = 1;
constexpr A_long PrPPixBufferAccess_ReadOnly = 0;
struct PrSDKPPixSuite1 {
  prSuiteError (*Dispose)(PPixHand ppix);
  prSuiteError (*GetPixels)(PPixHand ppix, A_long access, A_char** pixels);
  prSuiteError (*GetBounds)(PPixHand ppix, prRect* bounds);
  prSuiteError (*GetRowBytes)(PPixHand ppix, csSDK_int32* row_bytes);
  prSuiteError (*GetPixelFormat)(PPixHand ppix, PrPixelFormat* pixel_format);
};

// "Premiere PPix Cache Suite" 8.
constexpr const char* kPrSDKPPixCacheSuite = "Premiere PPix Cache Suite";
constexpr A_long kPrSDKPPixCacheSuiteVersion8 = 8;
struct PrSDKPPixCacheSuite8 {
  prSuiteError (*GetFrameByIdentifier)(const prPluginID* identifier, PPixHand* frame);
  prSuiteError (*AddFrameToCache)(const prPluginID* identifier, PPixHand frame);
};

// "Premiere Memory Manager Suite" 4.
constexpr const char* kPrSDKMemoryManagerSuite = "Premiere Memory Manager Suite";
constexpr A_long kPrSDKMemoryManagerSuiteVersion4 = 4;
struct PrSDKMemoryManagerSuite4 {
  void (*PrDisposePtr)(PrMemoryPtr ptr);
  A_u_long (*PrGetPtrSize)(PrMemoryPtr ptr);
};

// "Premiere Time Suite" 1.
constexpr const char* kPrSDKTimeSuite = "Premiere Time Suite";
constexpr A_long kPrSDKTimeSuiteVersion1 = 1;
struct PrSDKTimeSuite1 {
  prSuiteError (*GetTicksPerSecond)(PrTime* ticks_per_second);
};

// "MediaCore Sequence Info Suite" 9.
constexpr const char* kPrSDKSequenceInfoSuite = "MediaCore Sequence Info Suite";
constexpr A_long kPrSDKSequenceInfoSuiteVersion9 = 9;
struct PrSDKSequenceInfoSuite9 {
  prSuiteError (*GetFrameRect)(PrTimelineID timeline_id, prRect* frame_rect);
  prSuiteError (*GetWorkingColorSpace)(PrTimelineID timeline_id, PrSDKColorSpaceID* color_space);
};

// "Color Management Suite" 1.
constexpr const char* kPrSDKColorManagementSuite = "Color Management Suite";
constexpr A_long kPrSDKColorManagementSuiteVersion1 = 1;
struct PrSDKColorSEICodes {
  A_long codes[7];  // primaries, transfer, matrix, bit depth, and three host words
};
struct PrSDKColorManagementSuite1 {
  prSuiteError (*GetColorSpaceType)(const PrSDKColorSpaceID* color_space, A_long* type);
  prSuiteError (*GetSEICodes)(const PrSDKColorSpaceID* color_space, PrSDKColorSEICodes* codes);
};

}  // extern "C"
