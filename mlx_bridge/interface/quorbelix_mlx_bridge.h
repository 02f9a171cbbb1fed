#ifndef QUORBELIX_MLX_BRIDGE_H
#define QUORBELIX_MLX_BRIDGE_H
/*
 * libquorbelix_mlx_bridge: version 1 of the interface between the plug-in and the MLX face
 * decoder library. The plug-in never links the library: it loads it by absolute path, looks
 * the five functions below up by name and talks to it only through them and the two records.
 *
 * What holds for every function:
 * - Any thread may call any function at any time. create, decode, status and destroy run one at
 *   a time on the library's own executor thread (decodes before waiting creates, status
 *   queries and destroys); each returns only after its work is done. abi_version runs on the
 *   caller's thread.
 * - Nothing is thrown and nothing is printed: every outcome is a result code (below) and, where
 *   a status record is given, that record.
 * - The caller allocates both records and every float buffer. Inputs and the path are read only
 *   during the call; outputs are written only during the call. A failed decode may leave its
 *   outputs partly written: discard them.
 * - A status record is written only when its struct_size is exactly 576 (the caller sets it
 *   before every call); a record of any other size is left byte for byte unchanged. Its
 *   message is NUL-terminated, at most 511 bytes of text.
 * - Handles are made by create and freed only by destroy; a handle must not be used after it.
 *
 * Records are little-endian with natural alignment; their layouts are fixed for version 1.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QUORBELIX_MLX_BRIDGE_BUILDING)
#define QUORBELIX_MLX_BRIDGE_EXPORT __attribute__((visibility("default")))
#else
#define QUORBELIX_MLX_BRIDGE_EXPORT
#endif

enum {
  QUORBELIX_MLX_BRIDGE_ABI_VERSION = 1,
  QUORBELIX_MLX_BRIDGE_CONFIG_SIZE = 40,
  QUORBELIX_MLX_BRIDGE_STATUS_SIZE = 576,
  QUORBELIX_MLX_BRIDGE_MESSAGE_SIZE = 512,
  /* Element counts of a decode. */
  QUORBELIX_MLX_BRIDGE_FEATURE_COUNT = 32 * 16 * 64 * 64, /* channel, depth, row, column */
  QUORBELIX_MLX_BRIDGE_KEYPOINT_COUNT = 21 * 3,           /* 21 keypoints of x, y, z */
  QUORBELIX_MLX_BRIDGE_VISIBILITY_COUNT = 64 * 64
};

/* Result codes, returned and mirrored in the status record's result. */
enum {
  QUORBELIX_MLX_BRIDGE_OK = 0,
  QUORBELIX_MLX_BRIDGE_INVALID_ARGUMENTS = 1, /* invalid arguments or values */
  QUORBELIX_MLX_BRIDGE_SETUP_FAILED = 2,      /* function file, GPU or import */
  QUORBELIX_MLX_BRIDGE_OUTPUT_SCHEMA = 3,     /* the decoder's outputs broke the output rules */
  QUORBELIX_MLX_BRIDGE_EVALUATION_FAILED = 4, /* any other failure while warming up or decoding */
  QUORBELIX_MLX_BRIDGE_OUT_OF_MEMORY = 5,
  QUORBELIX_MLX_BRIDGE_UNKNOWN_FAILURE = 6 /* unknown failure, or the executor could not run the call */
};

/* Filled by the caller for create; only read by the library. */
typedef struct QuorbelixMlxBridgeConfigV1 {
  uint32_t struct_size;              /* exactly 40 */
  uint32_t abi_version;              /* exactly 1 */
  uint64_t memory_limit_bytes;       /* 0: the device memory limit found at the process's first create */
  uint64_t cache_limit_bytes;        /* 0: the effective memory limit */
  uint32_t clear_cache_after_decode; /* 0 or 1: empty the allocation cache after each successful decode */
  uint32_t compile;                  /* 0 or 1: also build a compiled form of the decoder function */
  int32_t rgb_dimension;             /* 256 or 512: edge of the square RGB output */
  int32_t role;                      /* 0 full (needs 512), 1 preview, 2 economy (both need 256) */
} QuorbelixMlxBridgeConfigV1;

/* Allocated by the caller (struct_size 576, abi_version 1, the rest zero) and written by the
 * library. Without a handle the dimensions are 0, memory_limit_bytes is the limit in force
 * and cache_limit_bytes is 0. */
typedef struct QuorbelixMlxBridgeStatusV1 {
  uint32_t struct_size; /* 576; written back as 576 */
  uint32_t abi_version; /* written as 1 */
  int32_t result;       /* the call's result code; for a status query the handle's last one */
  uint32_t has_handle;  /* 1 when the record describes a live handle */
  int32_t rgb_dimension;
  int32_t role;
  uint64_t active_bytes; /* memory figures at the time of writing */
  uint64_t peak_bytes;   /* since the last peak reset (every create resets it) */
  uint64_t cache_bytes;
  uint64_t memory_limit_bytes;
  uint64_t cache_limit_bytes;
  char message[512];
} QuorbelixMlxBridgeStatusV1;

#ifdef __cplusplus
static_assert(sizeof(QuorbelixMlxBridgeConfigV1) == 40, "config layout");
static_assert(offsetof(QuorbelixMlxBridgeConfigV1, memory_limit_bytes) == 8, "config layout");
static_assert(offsetof(QuorbelixMlxBridgeConfigV1, cache_limit_bytes) == 16, "config layout");
static_assert(offsetof(QuorbelixMlxBridgeConfigV1, clear_cache_after_decode) == 24, "config layout");
static_assert(offsetof(QuorbelixMlxBridgeConfigV1, compile) == 28, "config layout");
static_assert(offsetof(QuorbelixMlxBridgeConfigV1, rgb_dimension) == 32, "config layout");
static_assert(offsetof(QuorbelixMlxBridgeConfigV1, role) == 36, "config layout");
static_assert(sizeof(QuorbelixMlxBridgeStatusV1) == 576, "status layout");
static_assert(offsetof(QuorbelixMlxBridgeStatusV1, result) == 8, "status layout");
static_assert(offsetof(QuorbelixMlxBridgeStatusV1, has_handle) == 12, "status layout");
static_assert(offsetof(QuorbelixMlxBridgeStatusV1, rgb_dimension) == 16, "status layout");
static_assert(offsetof(QuorbelixMlxBridgeStatusV1, role) == 20, "status layout");
static_assert(offsetof(QuorbelixMlxBridgeStatusV1, active_bytes) == 24, "status layout");
static_assert(offsetof(QuorbelixMlxBridgeStatusV1, peak_bytes) == 32, "status layout");
static_assert(offsetof(QuorbelixMlxBridgeStatusV1, cache_bytes) == 40, "status layout");
static_assert(offsetof(QuorbelixMlxBridgeStatusV1, memory_limit_bytes) == 48, "status layout");
static_assert(offsetof(QuorbelixMlxBridgeStatusV1, cache_limit_bytes) == 56, "status layout");
static_assert(offsetof(QuorbelixMlxBridgeStatusV1, message) == 64, "status layout");
#endif

/* Returns 1. Has no other effect and does not start the executor. Callers refuse any other
 * version. */
QUORBELIX_MLX_BRIDGE_EXPORT uint32_t quorbelix_mlx_bridge_abi_version_v1(void);

/* Sets *out_handle to null, then imports the decoder function file at path, optionally builds
 * its compiled form, and proves it with one evaluation on zero inputs. On 0 *out_handle holds
 * the new handle and the status describes it; otherwise *out_handle stays null. */
QUORBELIX_MLX_BRIDGE_EXPORT int32_t quorbelix_mlx_bridge_create_v1(const char* path,
                                                                   const QuorbelixMlxBridgeConfigV1* config,
                                                                   void** out_handle,
                                                                   QuorbelixMlxBridgeStatusV1* status);

/* One decode of a prepared source (appearance feature, channel-major, and source keypoints)
 * with driving keypoints. source_identity (not 0) names the source: two decodes may share an
 * identity only when their feature and source keypoints are equal, because a decode whose
 * identity is still cached does not read them. Counts must be exactly: feature 2,097,152,
 * keypoints 63 each, RGB 3 x R x R (R the handle's rgb_dimension), visibility 4,096. On 0 the
 * RGB output holds the face row by row, pixel by pixel, three channels per pixel, and the
 * visibility output 64 rows of 64 values; every value is in [0, 1]. */
QUORBELIX_MLX_BRIDGE_EXPORT int32_t quorbelix_mlx_bridge_decode_v1(
    void* handle, uint64_t source_identity, const float* feature, size_t feature_count,
    const float* source_keypoints, size_t source_keypoint_count, const float* driving_keypoints,
    size_t driving_keypoint_count, float* rgb_output, size_t rgb_output_count, float* visibility_output,
    size_t visibility_output_count, QuorbelixMlxBridgeStatusV1* status);

/* 0 after writing the handle's last result code and message with current memory figures;
 * 1 when the handle or the record is missing or the record's size is not 576. */
QUORBELIX_MLX_BRIDGE_EXPORT int32_t quorbelix_mlx_bridge_status_v1(void* handle,
                                                                   QuorbelixMlxBridgeStatusV1* status);

/* Frees the handle; null is ignored. The last live handle also empties the decode source cache
 * and the allocation cache. */
QUORBELIX_MLX_BRIDGE_EXPORT void quorbelix_mlx_bridge_destroy_v1(void* handle);

/* The five functions as the caller looks them up. */
typedef uint32_t (*QuorbelixMlxBridgeAbiVersionV1Fn)(void);
typedef int32_t (*QuorbelixMlxBridgeCreateV1Fn)(const char*, const QuorbelixMlxBridgeConfigV1*, void**,
                                                QuorbelixMlxBridgeStatusV1*);
typedef int32_t (*QuorbelixMlxBridgeDecodeV1Fn)(void*, uint64_t, const float*, size_t, const float*, size_t,
                                                const float*, size_t, float*, size_t, float*, size_t,
                                                QuorbelixMlxBridgeStatusV1*);
typedef int32_t (*QuorbelixMlxBridgeStatusV1Fn)(void*, QuorbelixMlxBridgeStatusV1*);
typedef void (*QuorbelixMlxBridgeDestroyV1Fn)(void*);

#ifdef __cplusplus
}
#endif

#endif /* QUORBELIX_MLX_BRIDGE_H */
