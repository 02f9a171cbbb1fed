#!/usr/bin/python3
"""Writes stand-in fused decoder graphs for the fused decoder runtime's tests.

A fused decoder takes "feature_3d" (1, 32, 16, 64, 64), "driving_keypoints" (1, 21, 3) and
"source_keypoints" (1, 21, 3) and returns "rgb" (1, 3, P, P) and "occlusion_map" (1, 1, 64, 64).
The stand-ins are small and deterministic: the face is a fixed ramp from -0.5 to 1.5 (so the
runtime's clamping shows) shifted by the mean driving keypoint value; the visibility is the
feature volume's mean over channels and depth plus the mean source keypoint value.

    valid/quorbelix_decode_preview256_fp32.onnx   P = 256
    valid/quorbelix_decode_economy128_fp32.onnx   P = 256 (economy publishes 256)
    dynamic/quorbelix_decode_preview256_fp32.onnx "rgb" declared (1, 3, -1, -1)
    nan/quorbelix_decode_preview256_fp32.onnx     one NaN in "occlusion_map"

Usage: make_fused_decoder_graphs.py <output folder>
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


def save(model, path):
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)


def fused_graph(edge, dynamic=False, nan=False):
    ramp = np.linspace(-0.5, 1.5, 3 * edge * edge, dtype=np.float32).reshape(1, 3, edge, edge)
    visibility_offset = np.zeros((1, 1, 64, 64), dtype=np.float32)
    if nan:
        visibility_offset[0, 0, 10, 20] = np.nan
    initializers = [
        numpy_helper.from_array(ramp, "ramp"),
        numpy_helper.from_array(visibility_offset, "visibility_offset"),
        numpy_helper.from_array(np.array([1, 1, 64, 64], dtype=np.int64), "visibility_shape"),
    ]
    nodes = [helper.make_node("ReduceMean", ["driving_keypoints"], ["driving_mean"], keepdims=0)]
    if dynamic:
        # A face shape that depends on an input value, so that no shape inference can fix it.
        initializers.append(numpy_helper.from_array(np.array([1, 3, edge, edge], dtype=np.float32), "rgb_shape"))
        initializers.append(numpy_helper.from_array(np.array(0, dtype=np.float32), "zero"))
        nodes += [
            helper.make_node("Add", ["ramp", "driving_mean"], ["rgb_fixed"]),
            helper.make_node("Mul", ["driving_mean", "zero"], ["no_change"]),
            helper.make_node("Add", ["rgb_shape", "no_change"], ["rgb_shape_float"]),
            helper.make_node("Cast", ["rgb_shape_float"], ["rgb_shape_int"], to=TensorProto.INT64),
            helper.make_node("Reshape", ["rgb_fixed", "rgb_shape_int"], ["rgb"]),
        ]
    else:
        nodes.append(helper.make_node("Add", ["ramp", "driving_mean"], ["rgb"]))
    nodes += [
        helper.make_node("ReduceMean", ["feature_3d"], ["feature_mean"], axes=[1, 2], keepdims=1),
        helper.make_node("Reshape", ["feature_mean", "visibility_shape"], ["feature_plane"]),
        helper.make_node("ReduceMean", ["source_keypoints"], ["source_mean"], keepdims=0),
        helper.make_node("Add", ["feature_plane", "source_mean"], ["visibility_raw"]),
        helper.make_node("Add", ["visibility_raw", "visibility_offset"], ["occlusion_map"]),
    ]
    rgb_shape = [1, 3, "height", "width"] if dynamic else [1, 3, edge, edge]
    graph = helper.make_graph(
        nodes,
        "fused_decoder",
        [
            helper.make_tensor_value_info("feature_3d", TensorProto.FLOAT, [1, 32, 16, 64, 64]),
            helper.make_tensor_value_info("driving_keypoints", TensorProto.FLOAT, [1, 21, 3]),
            helper.make_tensor_value_info("source_keypoints", TensorProto.FLOAT, [1, 21, 3]),
        ],
        [
            helper.make_tensor_value_info("rgb", TensorProto.FLOAT, rgb_shape),
            helper.make_tensor_value_info("occlusion_map", TensorProto.FLOAT, [1, 1, 64, 64]),
        ],
        initializer=initializers,
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])


def main():
    out = sys.argv[1]
    save(fused_graph(256), os.path.join(out, "valid", "quorbelix_decode_preview256_fp32.onnx"))
    save(fused_graph(256), os.path.join(out, "valid", "quorbelix_decode_economy128_fp32.onnx"))
    save(fused_graph(256, dynamic=True), os.path.join(out, "dynamic", "quorbelix_decode_preview256_fp32.onnx"))
    save(fused_graph(256, nan=True), os.path.join(out, "nan", "quorbelix_decode_preview256_fp32.onnx"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
