#!/usr/bin/python3
"""Writes the tiny ONNX models of the AI tests into the folder given as the only argument.

Run with Debian's python3 and its python3-onnx (onnx 1.12): opset 13, IR version 8.
"""
import os
import sys

import onnx
from onnx import TensorProto, helper

OPSET = 13
IR_VERSION = 8


def save(graph, folder, name):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    path = os.path.join(folder, name + ".onnx")
    partial = path + ".part"
    onnx.save(model, partial)
    os.replace(partial, path)


def scaled(folder):
    # scaled = features * count: a float input with a dynamic axis and an int32 input.
    features = helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, "frames", 4])
    count = helper.make_tensor_value_info("count", TensorProto.INT32, [1])
    out = helper.make_tensor_value_info("scaled", TensorProto.FLOAT, [1, "frames", 4])
    nodes = [
        helper.make_node("Cast", ["count"], ["count_float"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["features", "count_float"], ["scaled"]),
    ]
    save(helper.make_graph(nodes, "scaled", [features, count], [out]), folder, "scaled")


def int_output(folder):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])
    y = helper.make_tensor_value_info("y", TensorProto.INT32, [2])
    nodes = [helper.make_node("Cast", ["x"], ["y"], to=TensorProto.INT32)]
    save(helper.make_graph(nodes, "int_output", [x], [y]), folder, "int_output")


def nan_tail(folder):
    # y = x followed by one NaN.
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n"])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["m"])
    nan = helper.make_tensor("nan", TensorProto.FLOAT, [1], [float("nan")])
    nodes = [helper.make_node("Concat", ["x", "nan"], ["y"], axis=0)]
    save(helper.make_graph(nodes, "nan_tail", [x], [y], initializer=[nan]), folder, "nan_tail")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_models.py <output folder>")
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    scaled(folder)
    int_output(folder)
    nan_tail(folder)


if __name__ == "__main__":
    main()
