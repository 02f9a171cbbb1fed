#!/usr/bin/python3
"""Writes the small ONNX graphs that the inference-runtime tests load.

identity.onnx    "input" float[1,4] -> "output", an Identity node.
slow_chain.onnx  "input" float[64,64] -> "output", a chain of many small MatMul and Tanh
                 kernels: a run takes long as a whole while each kernel is short, so a
                 requested stop shows how soon the runtime honours its terminate flag, and the
                 many nodes make the session load long enough to be cancelled.

Usage: make_runtime_test_graphs.py <output folder>
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
SLOW_CHAIN_LINKS = 3000
SLOW_CHAIN_SIZE = 128


def save(model, path):
    onnx.checker.check_model(model)
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)


def identity_graph():
    graph = helper.make_graph(
        [helper.make_node("Identity", ["input"], ["output"])],
        "identity",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 4])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 4])],
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])


def slow_chain_graph():
    n = SLOW_CHAIN_SIZE
    # A scaled rotation under Tanh keeps the values finite and away from denormals.
    rng = np.random.default_rng(7)
    q, _ = np.linalg.qr(rng.standard_normal((n, n)))
    weight = numpy_helper.from_array((1.5 * q).astype(np.float32), "weight")
    nodes = []
    previous = "input"
    for i in range(SLOW_CHAIN_LINKS):
        product = f"product_{i}"
        out = "output" if i == SLOW_CHAIN_LINKS - 1 else f"link_{i}"
        nodes.append(helper.make_node("MatMul", [previous, "weight"], [product]))
        nodes.append(helper.make_node("Tanh", [product], [out]))
        previous = out
    graph = helper.make_graph(
        nodes,
        "slow_chain",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [n, n])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [n, n])],
        initializer=[weight],
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    save(identity_graph(), os.path.join(folder, "identity.onnx"))
    save(slow_chain_graph(), os.path.join(folder, "slow_chain.onnx"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
