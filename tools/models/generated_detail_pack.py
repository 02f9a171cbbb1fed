"""The stand-in generated-detail pack: a 4x super-resolution model with the pack's contract.

The model enlarges its 192 x 192 RGB tile four times with cubic interpolation (the kernel and
sample positions of a bicubic image resize), then sharpens the enlargement with a fixed
unsharp mask (enlargement plus a share of its difference from a Gaussian blur) and clips to
[0, 1], so its output differs from a bicubic enlargement by a real high-pass detail. The test
variants break one rule of the contract each.
"""

import hashlib
import json

import numpy as np

from graph_builder import GraphBuilder

MODEL_FILE = "realesr-general-x4v3.onnx"
PACK_FOLDER = ("model-packs", "generated-detail-v1")
SCHEMA = "quorbelix.generated-detail.v1"
TILE = 192
SCALE = 4
SHARPEN = 0.6  # share of the high-pass added back
BLUR_SIGMA = 1.5
BLUR_RADIUS = 3


def _sharpen_kernel():
    taps = np.arange(-BLUR_RADIUS, BLUR_RADIUS + 1, dtype=np.float64)
    gauss = np.exp(-0.5 * (taps / BLUR_SIGMA) ** 2)
    gauss /= gauss.sum()
    blur = np.outer(gauss, gauss)
    delta = np.zeros_like(blur)
    delta[BLUR_RADIUS, BLUR_RADIUS] = 1.0
    kernel = (1.0 + SHARPEN) * delta - SHARPEN * blur
    # One depthwise kernel per channel: [3, 1, k, k].
    return np.repeat(kernel[None, None, :, :], 3, axis=0).astype(np.float32)


def upscaler(input_name="input", output_side=TILE * SCALE, symbolic_height=False, second_input=False,
             runtime_half=False, nan_output=False):
    """The stand-in model, or a variant with one contract rule broken."""
    g = GraphBuilder("generated_detail_upscaler")
    height = -1 if symbolic_height else TILE
    image = g.input(input_name, [1, 3, height, TILE])
    if second_input:
        g.input("strength", [1])
    scale = output_side / TILE
    if not runtime_half:
        scales = g.f32([1.0, 1.0, scale, scale])
    else:
        # Declares the contract's 768 x 768 output but enlarges only twice; the factor depends
        # on the input's values (always 2), so the size is known only when it runs.
        zero = g.op("Mul", [g.op("ReduceMean", [image], keepdims=0), g.f32(0.0)])
        scales = g.op("Add", [g.f32([1.0, 1.0, 2.0, 2.0]), zero])
    up = g.op("Resize", [image, "", scales], mode="cubic", cubic_coeff_a=-0.75,
              coordinate_transformation_mode="half_pixel")
    pad = BLUR_RADIUS
    padded = g.op("Pad", [up, g.i64([0, 0, pad, pad, 0, 0, pad, pad])], mode="reflect")
    sharp = g.op("Conv", [padded, g.const(_sharpen_kernel(), "sharpen")], group=3,
                 kernel_shape=[2 * pad + 1, 2 * pad + 1])
    if nan_output:
        sharp = g.op("Add", [sharp, g.f32(np.float32("nan"))])
    g.op("Clip", [sharp, g.f32(0.0), g.f32(1.0)], output="output")
    g.output("output", [1, 3, output_side, output_side])
    return g.model()


def variants():
    """(variant folder, model) for every test variant of the pack model."""
    return [
        ("output_384", upscaler(output_side=384)),
        ("symbolic_height", upscaler(symbolic_height=True)),
        ("input_x", upscaler(input_name="x")),
        ("two_inputs", upscaler(second_input=True)),
        ("runtime_384", upscaler(runtime_half=True)),
        ("nan_output", upscaler(nan_output=True)),
    ]


def descriptor_text(model_bytes):
    """The pack's "pack.json" for the given model file content."""
    descriptor = {
        "schema": SCHEMA,
        "realesrgan": {
            "file": MODEL_FILE,
            "sha256": hashlib.sha256(model_bytes).hexdigest(),
            "bytes": len(model_bytes),
        },
    }
    return json.dumps(descriptor, indent=2) + "\n"
