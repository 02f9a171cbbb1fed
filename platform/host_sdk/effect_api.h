#pragma once
// Our own declarations of the effect interface that After Effects and Premiere Pro speak to the
// plug-in: the command numbers, host answers, flag words, the records handed to the command entry
// point (PF_InData, PF_OutData, PF_ParamDef, PF_LayerDef), the extra records of the commands that
// carry one, and the host callbacks reached through PF_InData.
//
// Only what the plug-in uses is declared. Numbers that the hosts and the plug-in must agree on
// (commands, answers, flag bits, four-character codes, pixel-format words, the version word) are
// fixed here and checked by static assertions where the plug-in's own documents fix a sum. The
// record layouts are this project's: the simulated host (host_sim/) and the plug-in share this
// header, so both sides always agree.
//
// Conventions every record follows:
// - all integers are host-endian; times are host ticks (value / scale seconds);
// - a handle (PF_Handle) points at a master pointer that the host owns; lock it for the data;
// - rows of a world start at `data` and advance by `rowbytes`, which may be negative (the first
//   row in memory is then the bottom row of the picture);
// - every callback takes the calling effect's reference first and answers a PF_Err.

#include <cstddef>
#include <cstdint>

extern "C" {

// ---------------------------------------------------------------------------------------------
// Scalar types.
typedef std::int32_t A_long;
typedef std::uint32_t A_u_long;
typedef std::int16_t A_short;
typedef std::uint16_t A_u_short;
typedef char A_char;
typedef unsigned char A_u_char;
typedef std::uint8_t A_Boolean;
typedef std::int32_t A_Err;
typedef double A_FpLong;
typedef std::int64_t A_longlong;
typedef std::uint64_t A_u_longlong;
typedef std::uint64_t A_HandleSize;

typedef A_long PF_Err;
typedef A_long PF_Cmd;
typedef A_u_char PF_Boolean;
typedef double PF_FpLong;
typedef float PF_FpShort;
typedef A_long PF_Fixed;  // 16.16 fixed point
typedef A_long PF_ParamIndex;
typedef A_long PF_ParamValue;
typedef void** PF_Handle;
typedef PF_Handle PF_ArbitraryH;
typedef void* PF_PixelPtr;

// The calling effect, as the host names it; opaque to the plug-in.
typedef struct PF_ProgressInfo* PF_ProgPtr;

struct PF_Point {
  A_long h, v;
};
struct PF_Rect {
  A_long left, top, right, bottom;
};
typedef PF_Rect PF_LRect;
typedef PF_Rect PF_UnionableRect;

// A ratio; a negative numerator is meaningless to the plug-in.
struct PF_RationalScale {
  A_long num;
  A_u_long den;
};

struct PF_SpecVersion {
  A_short major;
  A_short minor;
};

// ---------------------------------------------------------------------------------------------
// Host identity and registration.

constexpr A_long PF_FourCharCode(char a, char b, char c, char d) {
  return static_cast<A_long>((static_cast<A_u_long>(static_cast<unsigned char>(a)) << 24) |
                             (static_cast<A_u_long>(static_cast<unsigned char>(b)) << 16) |
                             (static_cast<A_u_long>(static_cast<unsigned char>(c)) << 8) |
                             static_cast<A_u_long>(static_cast<unsigned char>(d)));
}

// `appl_id` of PF_InData.
constexpr A_long PF_ApplId_AFTER_EFFECTS = PF_FourCharCode('F', 'X', 'T', 'C');  // 0x46585443
constexpr A_long PF_ApplId_PREMIERE = PF_FourCharCode('P', 'r', 'M', 'r');       // 0x50724d72
static_assert(PF_ApplId_AFTER_EFFECTS == 0x46585443);
static_assert(PF_ApplId_PREMIERE == 0x50724d72);

// Plug-in kind code of an effect.
constexpr A_long PF_PluginKind_EFFECT = PF_FourCharCode('e', 'F', 'K', 'T');
// Effect interface version the plug-in registers with.
constexpr A_long PF_PLUG_IN_VERSION = 13;
constexpr A_long PF_PLUG_IN_SUBVERS = 29;
constexpr A_long PF_PLUG_IN_RESERVED_INFO = 8;

enum PF_Stage : A_u_long {
  PF_Stage_DEVELOP = 0,
  PF_Stage_ALPHA = 1,
  PF_Stage_BETA = 2,
  PF_Stage_RELEASE = 3,
};

// The version word of `my_version`: major, minor, bug-fix, stage and build packed into 32 bits.
constexpr A_u_long PF_Version(A_u_long major, A_u_long minor, A_u_long bug, A_u_long stage, A_u_long build) {
  return ((major & 0x1FFu) << 19) | ((minor & 0xFu) << 15) | ((bug & 0xFu) << 11) | ((stage & 0x3u) << 9) |
         (build & 0x1FFu);
}
static_assert(PF_Version(1, 0, 0, PF_Stage_RELEASE, 136) == 525960);

// ---------------------------------------------------------------------------------------------
// Commands (the first argument of the command entry point).
enum : PF_Cmd {
  PF_Cmd_ABOUT = 0,
  PF_Cmd_GLOBAL_SETUP = 1,
  PF_Cmd_GLOBAL_SETDOWN = 3,
  PF_Cmd_PARAMS_SETUP = 4,
  PF_Cmd_SEQUENCE_SETUP = 5,
  PF_Cmd_SEQUENCE_RESETUP = 6,
  PF_Cmd_SEQUENCE_FLATTEN = 7,
  PF_Cmd_SEQUENCE_SETDOWN = 8,
  PF_Cmd_DO_DIALOG = 9,
  PF_Cmd_FRAME_SETUP = 10,
  PF_Cmd_RENDER = 11,
  PF_Cmd_FRAME_SETDOWN = 12,
  PF_Cmd_USER_CHANGED_PARAM = 13,
  PF_Cmd_UPDATE_PARAMS_UI = 14,
  PF_Cmd_EVENT = 15,
  PF_Cmd_GET_EXTERNAL_DEPENDENCIES = 16,
  PF_Cmd_COMPLETELY_GENERAL = 17,
  PF_Cmd_QUERY_DYNAMIC_FLAGS = 18,
  PF_Cmd_AUDIO_RENDER = 19,
  PF_Cmd_AUDIO_SETUP = 20,
  PF_Cmd_AUDIO_SETDOWN = 21,
  PF_Cmd_ARBITRARY_CALLBACK = 22,
  PF_Cmd_SMART_PRE_RENDER = 23,
  PF_Cmd_SMART_RENDER = 24,
  PF_Cmd_GET_FLATTENED_SEQUENCE_DATA = 28,
  PF_Cmd_NUM_CMDS = 29,
};

// ---------------------------------------------------------------------------------------------
// Host answers.
enum : PF_Err {
  PF_Err_NONE = 0,
  PF_Err_OUT_OF_MEMORY = 4,
  PF_Err_INTERNAL_STRUCT_DAMAGED = 512,
  PF_Err_INVALID_INDEX = 513,
  PF_Err_UNRECOGNIZED_PARAM_TYPE = 514,
  PF_Err_INVALID_CALLBACK = 515,
  PF_Err_BAD_CALLBACK_PARAM = 516,
  PF_Interrupt_CANCEL = 517,
  PF_Err_CANNOT_PARSE_KEYFRAME_TEXT = 518,
};

// ---------------------------------------------------------------------------------------------
// Out flags (`out_flags` of PF_OutData).
typedef A_long PF_OutFlags;
enum : PF_OutFlags {
  PF_OutFlag_NONE = 0,
  PF_OutFlag_KEEP_RESOURCE_OPEN = 1 << 0,
  PF_OutFlag_WIDE_TIME_INPUT = 1 << 1,
  PF_OutFlag_NON_PARAM_VARY = 1 << 2,
  PF_OutFlag_SEQUENCE_DATA_NEEDS_FLATTENING = 1 << 4,
  PF_OutFlag_I_DO_DIALOG = 1 << 5,
  PF_OutFlag_USE_OUTPUT_EXTENT = 1 << 6,
  PF_OutFlag_SEND_DO_DIALOG = 1 << 7,
  PF_OutFlag_DISPLAY_ERROR_MESSAGE = 1 << 8,
  PF_OutFlag_REFRESH_UI = 1 << 17,
  PF_OutFlag_FORCE_RERENDER = 1 << 22,
  PF_OutFlag_DEEP_COLOR_AWARE = 1 << 25,
  PF_OutFlag_SEND_UPDATE_PARAMS_UI = 1 << 26,
};
static_assert(PF_OutFlag_DISPLAY_ERROR_MESSAGE == 0x100);
static_assert(PF_OutFlag_REFRESH_UI == 0x20000);
static_assert((PF_OutFlag_REFRESH_UI | PF_OutFlag_FORCE_RERENDER) == 0x420000);
static_assert((PF_OutFlag_WIDE_TIME_INPUT | PF_OutFlag_NON_PARAM_VARY |
               PF_OutFlag_SEQUENCE_DATA_NEEDS_FLATTENING | PF_OutFlag_I_DO_DIALOG |
               PF_OutFlag_DISPLAY_ERROR_MESSAGE | PF_OutFlag_DEEP_COLOR_AWARE |
               PF_OutFlag_SEND_UPDATE_PARAMS_UI) == 0x6000136);

// Second out-flag word (`out_flags2`).
typedef A_long PF_OutFlags2;
enum : PF_OutFlags2 {
  PF_OutFlag2_NONE = 0,
  PF_OutFlag2_SUPPORTS_QUERY_DYNAMIC_FLAGS = 1 << 0,
  PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG = 1 << 3,
  PF_OutFlag2_SUPPORTS_SMART_RENDER = 1 << 10,
  PF_OutFlag2_FLOAT_COLOR_AWARE = 1 << 12,
  PF_OutFlag2_I_MIX_GUID_DEPENDENCIES = 1 << 21,
  PF_OutFlag2_SUPPORTS_GET_FLATTENED_SEQUENCE_DATA = 1 << 23,
  PF_OutFlag2_SUPPORTS_THREADED_RENDERING = 1 << 27,
};
static_assert((PF_OutFlag2_SUPPORTS_QUERY_DYNAMIC_FLAGS | PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG |
               PF_OutFlag2_SUPPORTS_SMART_RENDER | PF_OutFlag2_FLOAT_COLOR_AWARE |
               PF_OutFlag2_I_MIX_GUID_DEPENDENCIES | PF_OutFlag2_SUPPORTS_GET_FLATTENED_SEQUENCE_DATA |
               PF_OutFlag2_SUPPORTS_THREADED_RENDERING) == 0x8A01409);
static_assert((PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG |
               PF_OutFlag2_SUPPORTS_GET_FLATTENED_SEQUENCE_DATA) == 0x800008);

// In flags (`in_flags` of PF_InData).
typedef A_long PF_InFlags;
enum : PF_InFlags {
  PF_InFlag_NONE = 0,
  PF_InFlag_PROJECT_IS_RENDER_ONLY = 1 << 0,
};

// Render quality (`quality` of PF_InData).
typedef A_long PF_Quality;
enum : PF_Quality {
  PF_Quality_LO = 0,
  PF_Quality_HI = 1,
};

// Field of a render request.
typedef A_long PF_Field;
enum : PF_Field {
  PF_Field_FRAME = 0,
  PF_Field_UPPER = 1,
  PF_Field_LOWER = 2,
};

// ---------------------------------------------------------------------------------------------
// Parameters.
typedef A_long PF_ParamType;
enum : PF_ParamType {
  PF_Param_RESERVED = -1,
  PF_Param_LAYER = 0,
  PF_Param_SLIDER = 1,
  PF_Param_FIX_SLIDER = 2,
  PF_Param_ANGLE = 3,
  PF_Param_CHECKBOX = 4,
  PF_Param_COLOR = 5,
  PF_Param_POINT = 6,
  PF_Param_POPUP = 7,
  PF_Param_CUSTOM = 8,
  PF_Param_NO_DATA = 9,
  PF_Param_FLOAT_SLIDER = 10,
  PF_Param_ARBITRARY_DATA = 11,
  PF_Param_PATH = 12,
  PF_Param_GROUP_START = 13,
  PF_Param_GROUP_END = 14,
  PF_Param_BUTTON = 15,
};

typedef A_long PF_ParamFlags;
enum : PF_ParamFlags {
  PF_ParamFlag_RESERVED1 = 1 << 0,
  PF_ParamFlag_CANNOT_TIME_VARY = 1 << 1,
  PF_ParamFlag_CANNOT_INTERP = 1 << 2,
  PF_ParamFlag_COLLAPSE_TWIRLY = 1 << 5,
  PF_ParamFlag_SUPERVISE = 1 << 6,
  PF_ParamFlag_START_COLLAPSED = PF_ParamFlag_COLLAPSE_TWIRLY,
};

typedef A_long PF_ParamUIFlags;
enum : PF_ParamUIFlags {
  PF_PUI_NONE = 0,
  PF_PUI_TOPIC = 1 << 0,
  PF_PUI_CONTROL = 1 << 1,
  PF_PUI_STD_CONTROL_ONLY = 1 << 2,
  PF_PUI_NO_ECW_UI = 1 << 3,
  PF_PUI_ECW_SEPARATOR = 1 << 4,
  PF_PUI_DISABLED = 1 << 5,
  PF_PUI_INVISIBLE = 1 << 9,
};

typedef A_long PF_ChangeFlags;
enum : PF_ChangeFlags {
  PF_ChangeFlag_NONE = 0,
  PF_ChangeFlag_CHANGED_VALUE = 1 << 0,
  PF_ChangeFlag_SET_TO_VARY = 1 << 2,
  PF_ChangeFlag_SET_TO_CONSTANT = 1 << 3,
};

typedef A_short PF_ValueDisplayFlags;
enum : PF_ValueDisplayFlags {
  PF_ValueDisplayFlag_NONE = 0,
  PF_ValueDisplayFlag_PERCENT = 1 << 0,
  PF_ValueDisplayFlag_PIXEL = 1 << 1,
};

constexpr int PF_MAX_EFFECT_PARAM_NAME_LEN = 31;  // a parameter name holds 31 characters and a zero

// A world: the pixels of a layer, an input frame or the output. `data` addresses row 0 of the
// picture; row y lies at data + y * rowbytes. The pixel format is asked of the host's world suite
// (After Effects) or pixel-format suite (Premiere Pro).
struct PF_LayerDef {
  A_long world_flags;
  PF_PixelPtr data;
  A_long rowbytes;
  A_long width;
  A_long height;
  PF_UnionableRect extent_hint;
  PF_RationalScale pix_aspect_ratio;
  A_long origin_x;
  A_long origin_y;
  A_long dephault;  // layer parameters: the default layer choice
};
typedef PF_LayerDef PF_EffectWorld;

struct PF_SliderDef {
  PF_ParamValue value;
  A_char value_str[32];
  A_char value_desc[32];
  PF_ParamValue valid_min, valid_max;
  PF_ParamValue slider_min, slider_max;
  PF_ParamValue dephault;
};

struct PF_FloatSliderDef {
  PF_FpLong value;
  PF_FpLong phase;
  A_char value_desc[32];
  PF_FpShort valid_min, valid_max;
  PF_FpShort slider_min, slider_max;
  PF_FpShort dephault;
  A_short precision;
  PF_ValueDisplayFlags display_flags;
  A_long fs_flags;
};

struct PF_CheckBoxDef {
  PF_ParamValue value;
  PF_Boolean dephault;
  const A_char* nameptr;
};

struct PF_PopupDef {
  PF_ParamValue value;  // 1-based item number
  A_short num_choices;
  A_short dephault;
  const A_char* namesptr;  // item names joined with '|'
};

struct PF_ArbitraryDef {
  A_short id;
  PF_ArbitraryH dephault;
  PF_ArbitraryH value;
  void* refconPV;
};

union PF_ParamDefUnion {
  PF_LayerDef ld;
  PF_SliderDef sd;
  PF_FloatSliderDef fs_d;
  PF_CheckBoxDef bd;
  PF_PopupDef pd;
  PF_ArbitraryDef arb_d;
};

struct PF_ParamDef {
  union {
    A_long id;                    // on declaration: the stable parameter id
    PF_ChangeFlags change_flags;  // in commands: what the plug-in changed
  } uu;
  PF_ParamUIFlags ui_flags;
  A_short ui_width, ui_height;
  PF_ParamType param_type;
  A_char name[32];
  PF_ParamFlags flags;
  PF_ParamDefUnion u;
};
typedef PF_ParamDef* PF_ParamDefPtr;
typedef PF_ParamDef** PF_ParamList;

// The 16-byte state word of a parameter: equal states mean equal values over the asked range.
struct PF_State {
  A_long reserved[4];
};
static_assert(sizeof(PF_State) == 16);

// ---------------------------------------------------------------------------------------------
// Host callbacks reached through PF_InData.

struct PF_InteractCallbacks {
  // A copy of parameter `index` at a time; the copy stays valid until checked in.
  PF_Err (*checkout_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long what_time, A_long time_step,
                           A_u_long time_scale, PF_ParamDef* param);
  PF_Err (*checkin_param)(PF_ProgPtr effect_ref, PF_ParamDef* param);
  // Declares the next parameter (parameter setup); index -1 appends.
  PF_Err (*add_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDefPtr def);
  // Non-zero when the user asked to stop (the answer to return).
  PF_Err (*abort)(PF_ProgPtr effect_ref);
  // Reports progress; a non-zero answer asks the effect to stop.
  PF_Err (*progress)(PF_ProgPtr effect_ref, A_long current, A_long total);
};

struct PF_UtilCallbacks {
  PF_Handle (*host_new_handle)(A_HandleSize size);
  void* (*host_lock_handle)(PF_Handle handle);
  void (*host_unlock_handle)(PF_Handle handle);
  void (*host_dispose_handle)(PF_Handle handle);
  A_HandleSize (*host_get_handle_size)(PF_Handle handle);
  PF_Err (*host_resize_handle)(A_HandleSize new_size, PF_Handle* handle);
};

struct SPBasicSuite;

struct PF_InData {
  PF_InteractCallbacks inter;
  PF_UtilCallbacks* utils;
  PF_ProgPtr effect_ref;
  PF_Quality quality;
  PF_SpecVersion version;
  A_long serial_num;
  A_long appl_id;
  A_long num_params;
  A_long current_time;
  A_long time_step;
  A_long total_time;
  A_long local_time_step;
  A_u_long time_scale;
  PF_Field field;
  A_long width;
  A_long height;
  PF_Rect extent_hint;
  A_long output_origin_x;
  A_long output_origin_y;
  PF_RationalScale downsample_x;
  PF_RationalScale downsample_y;
  PF_RationalScale pixel_aspect_ratio;
  PF_InFlags in_flags;
  PF_Handle global_data;
  PF_Handle sequence_data;
  PF_Handle frame_data;
  SPBasicSuite* pica_basicP;
};

struct PF_OutData {
  A_u_long my_version;
  A_char name[32];
  PF_Handle global_data;
  A_long num_params;
  PF_Handle sequence_data;
  A_long flat_sdata_size;
  PF_Handle frame_data;
  A_long width;
  A_long height;
  PF_Point origin;
  PF_OutFlags out_flags;
  A_char return_msg[256];
  PF_OutFlags2 out_flags2;
};

// ---------------------------------------------------------------------------------------------
// Extra records (the last argument of the command entry point).

// PF_Cmd_USER_CHANGED_PARAM.
struct PF_UserChangedParamExtra {
  PF_ParamIndex param_index;
};

// PF_Cmd_ARBITRARY_CALLBACK.
typedef A_long PF_FunctionSelector;
enum : PF_FunctionSelector {
  PF_Arbitrary_NEW_FUNC = 0,
  PF_Arbitrary_DISPOSE_FUNC = 1,
  PF_Arbitrary_COPY_FUNC = 2,
  PF_Arbitrary_FLAT_SIZE_FUNC = 3,
  PF_Arbitrary_FLATTEN_FUNC = 4,
  PF_Arbitrary_UNFLATTEN_FUNC = 5,
  PF_Arbitrary_INTERP_FUNC = 6,
  PF_Arbitrary_COMPARE_FUNC = 7,
  PF_Arbitrary_PRINT_SIZE_FUNC = 8,
  PF_Arbitrary_PRINT_FUNC = 9,
  PF_Arbitrary_SCAN_FUNC = 10,
};

typedef A_long PF_ArbCompareResult;
enum : PF_ArbCompareResult {
  PF_ArbCompare_EQUAL = 0,
  PF_ArbCompare_LESS = 1,
  PF_ArbCompare_MORE = 2,
  PF_ArbCompare_NOT_EQUAL = 3,
};

struct PF_ArbParamsExtra {
  PF_FunctionSelector which_function;
  A_short id;  // the arbitrary-data id of the parameter
  union {
    struct {
      void* refconPV;
      PF_ArbitraryH* arbPH;
    } new_func_params;
    struct {
      void* refconPV;
      PF_ArbitraryH arbH;
    } dispose_func_params;
    struct {
      void* refconPV;
      PF_ArbitraryH src_arbH;
      PF_ArbitraryH* dst_arbPH;
    } copy_func_params;
    struct {
      void* refconPV;
      PF_ArbitraryH arbH;
      A_u_long* flat_data_sizePLu;
    } flat_size_func_params;
    struct {
      void* refconPV;
      PF_ArbitraryH arbH;
      A_u_long buf_sizeLu;
      void* flat_dataPV;
    } flatten_func_params;
    struct {
      void* refconPV;
      A_u_long buf_sizeLu;
      const void* flat_dataPV;
      PF_ArbitraryH* arbPH;
    } unflatten_func_params;
    struct {
      void* refconPV;
      PF_ArbitraryH left_arbH;
      PF_ArbitraryH right_arbH;
      PF_FpLong tF;
      PF_ArbitraryH* interpPH;
    } interp_func_params;
    struct {
      void* refconPV;
      PF_ArbitraryH a_arbH;
      PF_ArbitraryH b_arbH;
      PF_ArbCompareResult* compareP;
    } compare_func_params;
    struct {
      void* refconPV;
      PF_ArbitraryH arbH;
      A_u_long* print_sizePLu;
    } print_size_func_params;
    struct {
      void* refconPV;
      A_long print_flags;
      PF_ArbitraryH arbH;
      A_u_long print_sizeLu;
      A_char* print_bufferPC;
    } print_func_params;
    struct {
      void* refconPV;
      const A_char* bufPC;
      A_u_long bytes_to_scanLu;
      PF_ArbitraryH* arbPH;
    } scan_func_params;
  } u;
};

// Smart pre-render and smart render (After Effects).
typedef A_long PF_ChannelMask;
enum : PF_ChannelMask {
  PF_ChannelMask_ALPHA = 1 << 0,
  PF_ChannelMask_RED = 1 << 1,
  PF_ChannelMask_GREEN = 1 << 2,
  PF_ChannelMask_BLUE = 1 << 3,
  PF_ChannelMask_ARGB = 15,
};

typedef A_short PF_RenderOutputFlags;
enum : PF_RenderOutputFlags {
  PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS = 1 << 0,
  PF_RenderOutputFlag_GPU_RENDER_POSSIBLE = 1 << 1,
};

struct PF_RenderRequest {
  PF_LRect rect;
  PF_Field field;
  PF_ChannelMask channel_mask;
  PF_Boolean preserve_rgb_of_zero_alpha;
};

struct PF_CheckoutResult {
  PF_LRect result_rect;
  PF_LRect max_result_rect;
  PF_RationalScale par;
  A_long solid;
  A_long ref_width;
  A_long ref_height;
};

struct PF_PreRenderInput {
  PF_RenderRequest output_request;
  A_short bitdepth;  // bits per channel of the input: 8, 16 or 32
};

typedef void (*PF_DeletePreRenderDataFunc)(void* pre_render_data);

struct PF_PreRenderOutput {
  PF_LRect result_rect;
  PF_LRect max_result_rect;
  PF_Boolean solid;
  PF_RenderOutputFlags flags;
  void* pre_render_data;
  PF_DeletePreRenderDataFunc delete_pre_render_data_func;
};

struct PF_PreRenderCallbacks {
  PF_Err (*checkout_layer)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long checkout_idL,
                           const PF_RenderRequest* req, A_long what_time, A_long time_step,
                           A_u_long time_scale, PF_CheckoutResult* checkout_result);
  // Mixes the bytes into the identity under which the host caches this frame.
  PF_Err (*GuidMixInPtr)(PF_ProgPtr effect_ref, A_u_long buf_sizeLu, const void* buf);
};

struct PF_PreRenderExtra {
  PF_PreRenderInput* input;
  PF_PreRenderOutput* output;
  PF_PreRenderCallbacks* cb;
};

struct PF_SmartRenderInput {
  PF_RenderRequest output_request;
  A_short bitdepth;
  void* pre_render_data;
};

struct PF_SmartRenderCallbacks {
  PF_Err (*checkout_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_idL, PF_EffectWorld** pixels);
  PF_Err (*checkin_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_idL);
  PF_Err (*checkout_output)(PF_ProgPtr effect_ref, PF_EffectWorld** output);
};

struct PF_SmartRenderExtra {
  PF_SmartRenderInput* input;
  PF_SmartRenderCallbacks* cb;
};

// ---------------------------------------------------------------------------------------------
// Pixel formats: the words that the world, pixel-format and image suites answer.
typedef A_long PF_PixelFormat;
enum : PF_PixelFormat {
  PF_PixelFormat_ARGB32 = 0x62677261,   // After Effects 8 bits per channel, A R G B
  PF_PixelFormat_ARGB64 = 0x36316561,   // After Effects 16 bits per channel
  PF_PixelFormat_ARGB128 = 0x32336561,  // After Effects 32-bit float per channel
  PF_PixelFormat_INVALID = 0x21646C62,  // what a query is preset to before the host answers
};

typedef A_long PrPixelFormat;
enum : PrPixelFormat {
  PrPixelFormat_BGRA_4444_8u = 0x61726762,   // Premiere 8 bits per channel, B G R A
  PrPixelFormat_BGRA_4444_32f = 0x61724742,  // Premiere 32-bit float, B G R A
  PrPixelFormat_ARGB_4444_8u = 0x62677261,   // Premiere 8 bits per channel, A R G B
  PrPixelFormat_Invalid = -1,
};

// ---------------------------------------------------------------------------------------------
// The two entry points of an effect module.

typedef void* PF_PluginDataPtr;
typedef PF_Err (*PF_PluginDataCB2)(PF_PluginDataPtr inPtr, const A_u_char* inNameZ,
                                   const A_u_char* inMatchNameZ, const A_u_char* inCategoryZ,
                                   const A_u_char* inEntryPointNameZ, A_long inType, A_long inPluginVersion,
                                   A_long inPluginSubVersion, A_long inReservedInfo,
                                   const A_u_char* inSupportURLZ);

typedef PF_Err (*PF_PluginDataEntryFunction2Ptr)(PF_PluginDataPtr inPtr,
                                                 PF_PluginDataCB2 inPluginDataCallBackPtr,
                                                 SPBasicSuite* inSPBasicSuitePtr, const char* inHostName,
                                                 const char* inHostVersion);
typedef PF_Err (*PF_EffectMainPtr)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                                   PF_ParamDef* params[], PF_LayerDef* output, void* extra);

}  // extern "C"
