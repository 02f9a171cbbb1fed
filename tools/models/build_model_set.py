#!/usr/bin/python3
"""Assembles the runtime model folder of the build.

    build_model_set.py --runtime-root DIR --detector FILE [--networks DIR] [--test-models DIR]
                       [--generated-detail-pack DIR]

writes DIR/models/v1 with the nine model files and DIR/model-manifest.json (two levels above
the models, as the installed runtime folder has it). The eight face-editing and landmark
networks are the generated stand-ins, or copies from --networks when a build ships real ones;
the detector is copied from --detector. --test-models also writes the faulty variants used by
tests. DIR/model-packs/generated-detail-v1 receives the generated-detail pack: the stand-in
upscaler and its "pack.json", or the model file of the pack in --generated-detail-pack with a
descriptor written for it. Output is byte-for-byte the same on every run.
"""

import argparse
import hashlib
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import generated_detail_pack  # noqa: E402
import standin_networks as nets  # noqa: E402
import test_variants  # noqa: E402
from graph_builder import serialize  # noqa: E402

# In the order the model-set load verifies them.
MODEL_FILES = [
    "face_detection_yunet_2026may.onnx",
    "landmark.onnx",
    "appearance_feature_extractor.onnx",
    "motion_extractor.onnx",
    "warping_module.onnx",
    "spade_generator.onnx",
    "stitching.onnx",
    "retarget_eye.onnx",
    "retarget_lip.onnx",
]

STANDIN_BUILDERS = {
    "landmark.onnx": nets.landmark,
    "appearance_feature_extractor.onnx": nets.appearance_feature_extractor,
    "motion_extractor.onnx": nets.motion_extractor,
    "warping_module.onnx": nets.warping_module,
    "spade_generator.onnx": nets.spade_generator,
    "stitching.onnx": nets.stitching,
    "retarget_eye.onnx": nets.retarget_eye,
    "retarget_lip.onnx": nets.retarget_lip,
}


def write_atomically(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    partial = path + ".partial"
    with open(partial, "wb") as f:
        f.write(data)
    os.replace(partial, path)


def manifest_text(model_dir):
    entries = []
    for name in MODEL_FILES:
        with open(os.path.join(model_dir, name), "rb") as f:
            data = f.read()
        entries.append({"file": name, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
    return json.dumps({"format": 1, "model_set": "v1", "models": entries}, indent=2) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runtime-root", required=True)
    parser.add_argument("--detector", required=True)
    parser.add_argument("--networks", default="")
    parser.add_argument("--test-models", default="")
    parser.add_argument("--generated-detail-pack", default="")
    args = parser.parse_args()

    model_dir = os.path.join(args.runtime_root, "models", "v1")
    with open(args.detector, "rb") as f:
        write_atomically(os.path.join(model_dir, MODEL_FILES[0]), f.read())
    for name, build in STANDIN_BUILDERS.items():
        if args.networks:
            with open(os.path.join(args.networks, name), "rb") as f:
                data = f.read()
        else:
            data = serialize(build())
        write_atomically(os.path.join(model_dir, name), data)
    write_atomically(os.path.join(args.runtime_root, "model-manifest.json"), manifest_text(model_dir).encode())

    pack_dir = os.path.join(args.runtime_root, *generated_detail_pack.PACK_FOLDER)
    if args.generated_detail_pack:
        with open(os.path.join(args.generated_detail_pack, generated_detail_pack.MODEL_FILE), "rb") as f:
            pack_model = f.read()
    else:
        pack_model = serialize(generated_detail_pack.upscaler())
    write_atomically(os.path.join(pack_dir, generated_detail_pack.MODEL_FILE), pack_model)
    write_atomically(os.path.join(pack_dir, "pack.json"), generated_detail_pack.descriptor_text(pack_model).encode())

    if args.test_models:
        shutil.rmtree(args.test_models, ignore_errors=True)
        for folder, name, model in test_variants.variants():
            write_atomically(os.path.join(args.test_models, folder, name), serialize(model))
        for folder, model in generated_detail_pack.variants():
            write_atomically(os.path.join(args.test_models, "generated_detail", folder, generated_detail_pack.MODEL_FILE),
                             serialize(model))
    return 0


if __name__ == "__main__":
    sys.exit(main())
