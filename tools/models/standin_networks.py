"""Stand-in networks with the exact interfaces of the face-editing model set.

They are small and deterministic, but they mean something, so the pipeline can be judged by
eye on this machine:
  - the motion extractor reports a neutral, frontal pose and fixed canonical keypoints laid
    out where the face controls expect them (mouth keypoints on the mouth of the crop, eye
    keypoints on the eyes);
  - the appearance extractor folds 4 x 4 pixel blocks of the crop into the feature channels,
    so the whole 256 x 256 crop survives the trip through the feature volume;
  - the warping module moves the crop by a Gaussian-weighted field of keypoint offsets, so an
    edited keypoint moves the part of the face it sits on; the generator unfolds the warped
    blocks into a 512 x 512 face;
  - stitching and retargeting are fixed linear maps;
  - the landmark refiner answers a 203-point mean face placed in its input crop.

Keypoint coordinates are those of the sampling grid: x to the right and y downwards, -1 and 1
at the outer edges of the crop.
"""

import math

import numpy as np

from graph_builder import GraphBuilder

CROP = 256
FEATURE_GRID = 64
FOLD = CROP // FEATURE_GRID          # 4 x 4 pixel blocks per feature cell
FOLDED_CHANNELS = 3 * FOLD * FOLD    # 48 of the 512 feature channels carry the crop
OUTPUT_SIDE = 512

# Warp field: influence radius of one keypoint, gain on keypoint offsets, and the largest
# displacement (all in grid units, where the crop is 2 wide). The controls' expression
# deltas are a few thousandths; the gain brings a control's full range to a few percent of
# the face's width, and the soft limit keeps extreme values from tearing the face.
WARP_SIGMA = 0.12
WARP_GAIN = 4.0
WARP_LIMIT = 0.1

# The 21 canonical keypoints (x, y, z). The face controls move these entries: 1 and 2 the
# brows (screen left, right), 11 / 15 the upper lids, 13 / 16 the lower lids, 3 / 7 the mouth
# corners, 17 the upper lip, 20 the mouth centre, 14 the lower lip, 19 the chin. The others
# hold the forehead, cheeks, jaw and nose still.
CANONICAL_KEYPOINTS = np.array([
    [0.00, -0.36, 0.00],   # 0 forehead
    [-0.20, -0.17, 0.02],  # 1 brow, screen left
    [0.20, -0.17, 0.02],   # 2 brow, screen right
    [-0.13, 0.39, 0.04],   # 3 mouth corner, screen left
    [-0.38, 0.08, -0.10],  # 4 cheek, screen left
    [0.38, 0.08, -0.10],   # 5 cheek, screen right
    [-0.30, 0.45, -0.08],  # 6 jaw, screen left
    [0.13, 0.39, 0.04],    # 7 mouth corner, screen right
    [0.30, 0.45, -0.08],   # 8 jaw, screen right
    [-0.25, -0.34, -0.04], # 9 forehead, screen left
    [0.25, -0.34, -0.04],  # 10 forehead, screen right
    [-0.19, -0.07, 0.02],  # 11 upper lid, screen left
    [0.00, 0.02, 0.08],    # 12 nose bridge
    [-0.19, 0.00, 0.02],   # 13 lower lid, screen left
    [0.00, 0.44, 0.06],    # 14 lower lip
    [0.19, -0.07, 0.02],   # 15 upper lid, screen right
    [0.19, 0.00, 0.02],    # 16 lower lid, screen right
    [0.00, 0.34, 0.07],    # 17 upper lip
    [0.00, 0.20, 0.12],    # 18 nose tip
    [0.00, 0.62, 0.03],    # 19 chin
    [0.00, 0.39, 0.06],    # 20 mouth centre
], dtype=np.float32)

POSE_BINS = 66


def _neutral_pose_logits():
    # Bins 32 and 33 share the peak; the rest is symmetric about 32.5, so the expected bin is
    # exactly 32.5, which is 0 degrees.
    logits = np.full(POSE_BINS, -12.0, dtype=np.float32)
    logits[32] = logits[33] = 12.0
    return logits


def appearance_feature_extractor():
    g = GraphBuilder("appearance_feature_extractor")
    image = g.input("source_image", [-1, 3, CROP, CROP])
    clipped = g.op("Clip", [image, g.f32(0.0), g.f32(1.0)])
    folded = g.op("SpaceToDepth", [clipped], blocksize=FOLD)                 # (N, 48, 64, 64)
    padded = g.op("Pad", [folded, g.i64([0, 0, 0, 0, 0, 512 - FOLDED_CHANNELS, 0, 0])])
    g.op("Reshape", [padded, g.i64([-1, 32, 16, FEATURE_GRID, FEATURE_GRID])], output="feature_3d")
    g.output("feature_3d", [-1, 32, 16, FEATURE_GRID, FEATURE_GRID])
    return g.model()


def motion_extractor(scale_width=1, batch=-1):
    g = GraphBuilder("motion_extractor")
    image = g.input("image", [batch, 3, CROP, CROP])
    logits = _neutral_pose_logits()
    for name in ("pitch", "yaw", "roll"):
        g.op("Identity", [g.broadcast_rows(image, 4, logits)], output=name)
    g.op("Identity", [g.broadcast_rows(image, 4, np.zeros(3))], output="translation")
    g.op("Identity", [g.broadcast_rows(image, 4, np.zeros(63))], output="expression")
    g.op("Identity", [g.broadcast_rows(image, 4, np.ones(scale_width))], output="scale")
    g.op("Identity", [g.broadcast_rows(image, 4, CANONICAL_KEYPOINTS.reshape(-1))], output="canonical_keypoints")
    for name, width in (("pitch", POSE_BINS), ("yaw", POSE_BINS), ("roll", POSE_BINS), ("translation", 3),
                        ("expression", 63), ("scale", scale_width), ("canonical_keypoints", 63)):
        g.output(name, [batch, width])
    return g.model()


def _linear_map(name, width_in, weights, output_dtype_double=False):
    from graph_builder import DOUBLE
    g = GraphBuilder(name)
    features = g.input("features", [-1, width_in])
    product = g.op("MatMul", [features, g.f32(weights)])
    if output_dtype_double:
        g.op("Cast", [product], output="delta", to=DOUBLE)
        g.output("delta", [-1, weights.shape[1]], DOUBLE)
    else:
        g.op("Identity", [product], output="delta")
        g.output("delta", [-1, weights.shape[1]])
    return g.model()


def stitching_weights():
    # Input: 63 transformed source keypoints, then 63 driving keypoints. Output: 63
    # per-keypoint offsets pulling the driving keypoints slightly back towards the source, then
    # a whole-face shift (dx, dy) that cancels the mean drift of the keypoints, so an edit
    # keeps the face where it was.
    w = np.zeros((126, 65), dtype=np.float32)
    pull = 0.02
    for i in range(63):
        w[i, i] = pull
        w[63 + i, i] = -pull
    for k in range(21):
        for axis in range(2):
            w[3 * k + axis, 63 + axis] = 1.0 / 21.0
            w[63 + 3 * k + axis, 63 + axis] = -1.0 / 21.0
    return w


def stitching(output_dtype_double=False):
    return _linear_map("stitching", 126, stitching_weights(), output_dtype_double)


def retarget_eye():
    # Input: 63 source keypoints, two eye opening ratios, the control. A positive control
    # opens the eyes: upper lids up, lower lids down.
    w = np.zeros((66, 63), dtype=np.float32)
    for entry, coefficient in ((34, -0.02), (46, -0.02), (40, 0.008), (49, 0.008)):
        w[65, entry] = coefficient
    return _linear_map("retarget_eye", 66, w)


def retarget_lip():
    # Input: 63 source keypoints, the lip opening ratio, the control. A positive control
    # opens the mouth: lower lip and chin down, upper lip up.
    w = np.zeros((65, 63), dtype=np.float32)
    for entry, coefficient in ((43, 0.03), (58, 0.02), (61, 0.015), (52, -0.01)):
        w[64, entry] = coefficient
    return _linear_map("retarget_lip", 65, w)


def _pixel_grid(side):
    centres = (2.0 * np.arange(side, dtype=np.float64) + 1.0) / side - 1.0
    ys, xs = np.meshgrid(centres, centres, indexing="ij")
    return np.stack([xs, ys], axis=-1).astype(np.float32)   # (side, side, 2), x then y


def warping_module(extra_output=False, nan_output=False, feature_name="feature_3d"):
    g = GraphBuilder("warping_module")
    feature = g.input(feature_name, [-1, 32, 16, FEATURE_GRID, FEATURE_GRID])
    driving = g.input("driving_keypoints", [-1, 21, 3])
    source = g.input("source_keypoints", [-1, 21, 3])

    cells = g.op("Reshape", [feature, g.i64([-1, 512, FEATURE_GRID, FEATURE_GRID])])
    folded = g.op("Slice", [cells, g.i64([0]), g.i64([FOLDED_CHANNELS]), g.i64([1])])
    image = g.op("DepthToSpace", [folded], blocksize=FOLD, mode="DCR")       # (N, 3, 256, 256)

    first2 = (g.i64([0]), g.i64([2]), g.i64([2]))
    driving_xy = g.op("Slice", [driving, *first2])                          # (N, 21, 2)
    source_xy = g.op("Slice", [source, *first2])
    offsets = g.op("Sub", [driving_xy, source_xy])                           # (N, 21, 2)

    grid = _pixel_grid(CROP).reshape(1, CROP * CROP, 1, 2)
    centres = g.op("Unsqueeze", [driving_xy, g.i64([1])])                    # (N, 1, 21, 2)
    delta = g.op("Sub", [g.f32(grid, "grid"), centres])                      # (N, P, 21, 2)
    squared = g.op("ReduceSum", [g.op("Mul", [delta, delta]), g.i64([3])], keepdims=0)
    weights = g.op("Exp", [g.op("Mul", [squared, g.f32(-0.5 / (WARP_SIGMA * WARP_SIGMA))])])   # (N, P, 21)
    weighted = g.op("MatMul", [weights, offsets])                           # (N, P, 2)
    total = g.op("ReduceSum", [weights, g.i64([2])], keepdims=1)
    field = g.op("Div", [weighted, g.op("Max", [total, g.f32(1.0)])])
    limited = g.op("Mul", [g.op("Tanh", [g.op("Mul", [field, g.f32(WARP_GAIN / WARP_LIMIT)])]), g.f32(WARP_LIMIT)])

    # Backward warp: the output pixel at g shows the source at g - displacement.
    positions = g.op("Sub", [g.f32(grid.reshape(1, CROP * CROP, 2), "grid"), limited])
    sample_grid = g.op("Reshape", [positions, g.i64([-1, CROP, CROP, 2])])
    warped = g.op("GridSample", [image, sample_grid], mode="bilinear", padding_mode="border", align_corners=0)
    refolded = g.op("SpaceToDepth", [warped], blocksize=FOLD)
    warped_feature = g.op("Pad", [refolded, g.i64([0, 0, 0, 0, 0, 256 - FOLDED_CHANNELS, 0, 0])])
    if nan_output:
        warped_feature = g.op("Mul", [warped_feature, g.f32(np.float32("nan"))])
    g.op("Identity", [warped_feature], output="warped_feature")

    # Visibility falls where the face moved most.
    magnitude = g.op("ReduceSum", [g.op("Abs", [limited]), g.i64([2])], keepdims=0)      # (N, P)
    visibility = g.op("Sub", [g.f32(1.0), g.op("Mul", [g.op("Tanh", [g.op("Mul", [magnitude, g.f32(1.0 / WARP_LIMIT)])]), g.f32(0.5)])])
    visibility = g.op("Reshape", [visibility, g.i64([-1, 1, CROP, CROP])])
    g.op("AveragePool", [visibility], output="occlusion_map", kernel_shape=[FOLD, FOLD], strides=[FOLD, FOLD])

    # Deformation: the sampling positions of the feature volume, one set per depth slice.
    planar = g.op("Transpose", [sample_grid], perm=[0, 3, 1, 2])
    coarse = g.op("AveragePool", [planar], kernel_shape=[FOLD, FOLD], strides=[FOLD, FOLD])
    coarse = g.op("Transpose", [coarse], perm=[0, 2, 3, 1])                   # (N, 64, 64, 2)
    xyz = g.op("Pad", [coarse, g.i64([0, 0, 0, 0, 0, 0, 0, 1])])
    depth = np.zeros((1, 16, FEATURE_GRID, FEATURE_GRID, 3), dtype=np.float32)
    depth[..., 2] = ((2.0 * np.arange(16) + 1.0) / 16.0 - 1.0).reshape(1, 16, 1, 1)
    g.op("Add", [g.op("Unsqueeze", [xyz, g.i64([1])]), g.f32(depth)], output="deformation")

    g.output("warped_feature", [-1, 256, FEATURE_GRID, FEATURE_GRID])
    g.output("occlusion_map", [-1, 1, FEATURE_GRID, FEATURE_GRID])
    g.output("deformation", [-1, 16, FEATURE_GRID, FEATURE_GRID, 3])
    if extra_output:
        g.op("Identity", [warped_feature], output="extra")
        g.output("extra", [-1, 256, FEATURE_GRID, FEATURE_GRID])
    return g.model()


def spade_generator(nan_output=False, slow_rounds=0, output_side=OUTPUT_SIDE):
    g = GraphBuilder("spade_generator")
    features = g.input("warped_feature", [-1, 256, FEATURE_GRID, FEATURE_GRID])
    folded = g.op("Slice", [features, g.i64([0]), g.i64([FOLDED_CHANNELS]), g.i64([1])])
    crop = g.op("DepthToSpace", [folded], blocksize=FOLD, mode="DCR")         # (N, 3, 256, 256)
    if slow_rounds:
        # A long chain of dense products whose result is multiplied by zero: the same face,
        # after a run long enough to test cancellation and watchers.
        side = 1024
        matrix = g.f32(np.full((side, side), 1.0 / side, dtype=np.float32), "slow_matrix")
        x = g.op("Reshape", [g.op("Slice", [crop, g.i64([0]), g.i64([1]), g.i64([1])]), g.i64([-1, side])])
        for _ in range(slow_rounds):
            x = g.op("MatMul", [x, matrix])
        crop = g.op("Add", [crop, g.op("Mul", [g.op("ReduceMean", [x], keepdims=0), g.f32(0.0)])])
    scales = g.f32([1.0, 1.0, output_side / CROP, output_side / CROP])
    upsampled = g.op("Resize", [crop, "", scales], mode="linear", coordinate_transformation_mode="half_pixel")
    rgb = g.op("Clip", [upsampled, g.f32(0.0), g.f32(1.0)])
    if nan_output:
        nan_mask = np.zeros((1, 3, output_side, output_side), dtype=np.float32)
        nan_mask[0, 1, 100, 200] = np.float32("nan")
        rgb = g.op("Add", [rgb, g.f32(nan_mask)])
    g.op("Identity", [rgb], output="rgb")
    g.output("rgb", [-1, 3, output_side, output_side])
    return g.model()


# ---- Landmark refiner -------------------------------------------------------------------

LANDMARK_CROP = 224


def _ellipse(centre, half_width, half_height, count, start_angle):
    angles = start_angle + 2.0 * math.pi * np.arange(count) / count
    return np.stack([centre[0] + half_width * np.cos(angles), centre[1] + half_height * np.sin(angles)], axis=1)


def mean_face_points():
    """The 203-point mean face in 224-crop pixels, as placed by the five-point refinement
    crop (side three times the eye-to-mouth extent, centre raised by a tenth of the side)."""
    unit = LANDMARK_CROP / 3.0
    origin = np.array([LANDMARK_CROP / 2.0, LANDMARK_CROP / 2.0 + 0.1 * LANDMARK_CROP])
    points = np.zeros((203, 2))
    # Face units: eyes at (+-0.45, -0.5), mouth corners at (+-0.3, 0.5), chin at 1.15.
    # Eye contours start at the outer corner, so points 0, 6, 12, 18 average to the centre.
    points[0:24] = _ellipse((-0.45, -0.5), 0.16, 0.06, 24, math.pi)
    points[24:48] = _ellipse((0.45, -0.5), 0.16, 0.06, 24, 0.0)
    points[48:84] = _ellipse((0.0, 0.5), 0.3, 0.11, 36, math.pi)    # 48 and 66 the corners
    points[84:108] = _ellipse((0.0, 0.5), 0.22, 0.04, 24, math.pi)
    theta = math.pi - math.pi * np.arange(37) / 36.0                  # contour, temple to temple
    points[108:145] = np.stack([1.0 * np.cos(theta), -0.45 + 1.6 * np.sin(theta)], axis=1)
    brow = np.linspace(-0.28, 0.28, 13)
    points[145:158] = np.stack([-0.45 + brow, -0.8 - 0.06 * np.cos(brow * 5.0)], axis=1)
    points[158:171] = np.stack([0.45 + brow, -0.8 - 0.06 * np.cos(brow * 5.0)], axis=1)
    bridge = np.linspace(-0.45, 0.0, 13)
    points[171:184] = np.stack([np.zeros(13), bridge], axis=1)
    base = np.linspace(-0.18, 0.18, 13)
    points[184:197] = np.stack([base, 0.05 + 0.1 * np.abs(base)], axis=1)
    points[197] = (-0.45, -0.5)                                        # irises
    points[198] = (0.45, -0.5)
    points[199:203] = [(-0.12, 0.02), (0.12, 0.02), (0.0, 0.12), (0.0, -0.2)]
    return origin + unit * points


def landmark(output_names=("output", "853", "856"), input_name="input", input_side=LANDMARK_CROP,
             batch=1, nan_output=False):
    g = GraphBuilder("landmark")
    image = g.input(input_name, [batch, 3, input_side, input_side])
    normalised = (mean_face_points() / LANDMARK_CROP).reshape(-1).astype(np.float32)
    if nan_output:
        normalised = normalised.copy()
        normalised[17] = np.float32("nan")
    # The two auxiliary heads carry the leading coordinates of the same face.
    for name, width in zip(output_names, (214, 262, 406)):
        g.op("Identity", [g.broadcast_rows(image, 4, normalised[:width])], output=name)
        g.output(name, [batch, width])
    return g.model()
