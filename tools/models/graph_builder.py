"""A small helper for writing ONNX graphs by hand, with deterministic output.

Every node gets a name from a running counter, every constant becomes an initializer, and the
model carries fixed producer fields, so building the same graph twice gives the same bytes.
"""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8

FLOAT = TensorProto.FLOAT
DOUBLE = TensorProto.DOUBLE


class GraphBuilder:
    def __init__(self, name):
        self.name = name
        self.nodes = []
        self.initializers = []
        self.inputs = []
        self.outputs = []
        self._counter = 0

    def _fresh(self, stem):
        self._counter += 1
        return f"{stem}_{self._counter}"

    def input(self, name, shape, elem_type=FLOAT):
        self.inputs.append(helper.make_tensor_value_info(name, elem_type, _dims(shape)))
        return name

    def output(self, name, shape, elem_type=FLOAT):
        self.outputs.append(helper.make_tensor_value_info(name, elem_type, _dims(shape)))

    def const(self, array, stem="const"):
        name = self._fresh(stem)
        self.initializers.append(numpy_helper.from_array(np.ascontiguousarray(array), name))
        return name

    def f32(self, values, stem="const"):
        return self.const(np.asarray(values, dtype=np.float32), stem)

    def i64(self, values, stem="shape"):
        return self.const(np.asarray(values, dtype=np.int64), stem)

    def op(self, op_type, inputs, output=None, **attrs):
        out = output if output is not None else self._fresh(op_type.lower())
        self.nodes.append(helper.make_node(op_type, list(inputs), [out], name=self._fresh("n_" + op_type), **attrs))
        return out

    def model(self):
        graph = helper.make_graph(self.nodes, self.name, self.inputs, self.outputs, self.initializers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name="quorbelix-standin", producer_version="1")
        model.ir_version = IR_VERSION
        onnx.checker.check_model(model)
        return model

    # Frequently used compositions.
    def zeros_per_batch(self, tensor, rank):
        """A (N,) tensor of zeros that follows the batch size of `tensor` (rank `rank`)."""
        mean = self.op("ReduceMean", [tensor], axes=list(range(1, rank)), keepdims=0)
        return self.op("Mul", [mean, self.f32(0.0)])

    def broadcast_rows(self, tensor, rank, row):
        """(N, len(row)) holding `row` in every batch entry of `tensor`."""
        zeros = self.op("Unsqueeze", [self.zeros_per_batch(tensor, rank), self.i64([1])])
        return self.op("Add", [zeros, self.f32(np.asarray(row, dtype=np.float32).reshape(1, -1))])


def _dims(shape):
    return [("N" if d == -1 else d) for d in shape]


def serialize(model):
    return model.SerializeToString(deterministic=True)
