"""Faulty and borderline variants of the model set, for tests of the loaders and runners.

Each variant keeps the file name of the network it imitates (the loaders check names), so the
variants live in one folder per kind of fault: <test-models>/<variant>/<file name>.
"""

import numpy as np

import standin_networks as nets
from graph_builder import GraphBuilder


def _yunet(input_name="input", output_count=12):
    # The detector's interface with trivial contents: an input of the right size and the
    # named outputs, each a per-batch zero.
    names = ["cls_8", "cls_16", "cls_32", "obj_8", "obj_16", "obj_32",
             "bbox_8", "bbox_16", "bbox_32", "kps_8", "kps_16", "kps_32"][:output_count]
    widths = {"cls": 1, "obj": 1, "bbox": 4, "kps": 10}
    g = GraphBuilder("yunet_variant")
    image = g.input(input_name, [1, 3, 640, 640])
    for name in names:
        stem, stride = name.split("_")
        anchors = (640 // int(stride)) ** 2
        width = widths[stem]
        g.op("Reshape", [g.broadcast_rows(image, 4, np.zeros(anchors * width)), g.i64([1, anchors, width])],
             output=name)
        g.output(name, [1, anchors, width])
    return g.model()


def variants():
    """(variant folder, file name, model) for every test variant."""
    return [
        # Graph checks of the face-editing set.
        ("scale_width_2", "motion_extractor.onnx", nets.motion_extractor(scale_width=2)),
        ("fixed_batch", "motion_extractor.onnx", nets.motion_extractor(batch=1)),
        ("renamed_inputs", "warping_module.onnx", nets.warping_module(feature_name="feature")),
        ("extra_output", "warping_module.onnx", nets.warping_module(extra_output=True)),
        ("double_output", "stitching.onnx", nets.stitching(output_dtype_double=True)),
        ("rgb_256", "spade_generator.onnx", nets.spade_generator(output_side=256)),
        # Graph checks of the landmark refiner.
        ("renamed_outputs", "landmark.onnx", nets.landmark(output_names=("output", "853", "857"))),
        ("renamed_inputs", "landmark.onnx", nets.landmark(input_name="image")),
        ("wrong_shapes", "landmark.onnx", nets.landmark(input_side=256)),
        ("dynamic_batch", "landmark.onnx", nets.landmark(batch=-1)),
        # Graph checks of the detector.
        ("io_count", "face_detection_yunet_2026may.onnx", _yunet(output_count=11)),
        ("renamed_inputs", "face_detection_yunet_2026may.onnx", _yunet(input_name="data")),
        # Runs that must be refused after the fact.
        ("nan_outputs", "landmark.onnx", nets.landmark(nan_output=True)),
        ("nan_outputs", "warping_module.onnx", nets.warping_module(nan_output=True)),
        ("nan_outputs", "spade_generator.onnx", nets.spade_generator(nan_output=True)),
        # A correct generator that takes long to answer (about a second with every core, much
        # longer on one): 2000 separate products, so a run told to stop ends at the next one.
        ("slow", "spade_generator.onnx", nets.spade_generator(slow_rounds=2000)),
    ]
