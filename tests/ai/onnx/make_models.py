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


def sing(folder, name, c, frames_axis=None, variant=""):
    # audio = sine + 0.01 mean(phone) + 0.001 mean(pitch) + 0.01 mean(g) + 0.01 mean(noise), so the
    # output depends on every input. Written as <name>/sing.onnx: the singers load "sing" from a
    # folder. Variants: "nan" adds NaN, "int" gives int32 audio, "short" leaves out the last frame.
    samples = c * 480
    phone = helper.make_tensor_value_info("phone", TensorProto.FLOAT, [1, frames_axis or c, 768])
    pitch = helper.make_tensor_value_info("pitch", TensorProto.INT32, [1, frames_axis or c])
    g = helper.make_tensor_value_info("g", TensorProto.FLOAT, [1, 256, 1])
    noise = helper.make_tensor_value_info("noise", TensorProto.FLOAT, [1, 192, frames_axis or c])
    sine = helper.make_tensor_value_info("sine", TensorProto.FLOAT, [1, "samples" if frames_axis else samples, 1])
    out_samples = samples - 480 if variant == "short" else samples
    out_type = TensorProto.INT32 if variant == "int" else TensorProto.FLOAT
    audio = helper.make_tensor_value_info("audio", out_type, [1, "out" if frames_axis else out_samples])
    consts = [
        helper.make_tensor("flat", TensorProto.INT64, [2], [1, -1]),
        helper.make_tensor("k_phone", TensorProto.FLOAT, [], [0.01]),
        helper.make_tensor("k_pitch", TensorProto.FLOAT, [], [0.001]),
        helper.make_tensor("k_g", TensorProto.FLOAT, [], [0.01]),
        helper.make_tensor("k_noise", TensorProto.FLOAT, [], [0.01]),
        helper.make_tensor("nan", TensorProto.FLOAT, [], [float("nan") if variant == "nan" else 0.0]),
        helper.make_tensor("starts", TensorProto.INT64, [1], [0]),
        helper.make_tensor("ends", TensorProto.INT64, [1], [out_samples]),
        helper.make_tensor("axes", TensorProto.INT64, [1], [1]),
    ]
    nodes = [
        helper.make_node("Reshape", ["sine", "flat"], ["sine_flat"]),
        helper.make_node("ReduceMean", ["phone"], ["m_phone"], keepdims=0),
        helper.make_node("Cast", ["pitch"], ["pitch_f"], to=TensorProto.FLOAT),
        helper.make_node("ReduceMean", ["pitch_f"], ["m_pitch"], keepdims=0),
        helper.make_node("ReduceMean", ["g"], ["m_g"], keepdims=0),
        helper.make_node("ReduceMean", ["noise"], ["m_noise"], keepdims=0),
        helper.make_node("Mul", ["m_phone", "k_phone"], ["t_phone"]),
        helper.make_node("Mul", ["m_pitch", "k_pitch"], ["t_pitch"]),
        helper.make_node("Mul", ["m_g", "k_g"], ["t_g"]),
        helper.make_node("Mul", ["m_noise", "k_noise"], ["t_noise"]),
        helper.make_node("Sum", ["t_phone", "t_pitch", "t_g", "t_noise", "nan"], ["offset"]),
        helper.make_node("Add", ["sine_flat", "offset"], ["full"]),
        helper.make_node("Slice", ["full", "starts", "ends", "axes"], ["sliced"]),
    ]
    if variant == "int":
        nodes.append(helper.make_node("Cast", ["sliced"], ["audio"], to=TensorProto.INT32))
    else:
        nodes.append(helper.make_node("Identity", ["sliced"], ["audio"]))
    sub = os.path.join(folder, name)
    os.makedirs(sub, exist_ok=True)
    graph = helper.make_graph(nodes, name, [phone, pitch, g, noise, sine], [audio], initializer=consts)
    save(graph, sub, "sing")


def content(folder, name, window):
    # content frame i = the mean of samples 320 i .. 320 i + 319, in all 768 values; window / 320 - 1
    # frames. Written as <name>/content.onnx; window None gives a dynamic "audio" axis.
    frames = (window or 48320) // 320 - 1
    audio = helper.make_tensor_value_info("audio", TensorProto.FLOAT, [1, window or "samples"])
    out = helper.make_tensor_value_info("content", TensorProto.FLOAT, [1, frames, 768])
    consts = [
        helper.make_tensor("starts", TensorProto.INT64, [1], [0]),
        helper.make_tensor("ends", TensorProto.INT64, [1], [frames * 320]),
        helper.make_tensor("axes", TensorProto.INT64, [1], [1]),
        helper.make_tensor("rows", TensorProto.INT64, [3], [1, frames, 320]),
        helper.make_tensor("ones", TensorProto.FLOAT, [1, 1, 768], [1.0] * 768),
    ]
    nodes = [
        helper.make_node("Slice", ["audio", "starts", "ends", "axes"], ["head"]),
        helper.make_node("Reshape", ["head", "rows"], ["blocks"]),
        helper.make_node("ReduceMean", ["blocks"], ["means"], axes=[2], keepdims=1),
        helper.make_node("Mul", ["means", "ones"], ["content"]),
    ]
    sub = os.path.join(folder, name)
    os.makedirs(sub, exist_ok=True)
    save(helper.make_graph(nodes, name, [audio], [out], initializer=consts), sub, "content")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_models.py <output folder>")
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    scaled(folder)
    int_output(folder)
    nan_tail(folder)
    sing(folder, "sing300", 300)
    sing(folder, "sing150", 150)
    sing(folder, "sing_dynamic", 150, frames_axis="frames")
    sing(folder, "sing_nan", 150, variant="nan")
    sing(folder, "sing_int", 150, variant="int")
    sing(folder, "sing_short", 150, variant="short")
    content(folder, "content150", 48320)
    content(folder, "content_dynamic", None)
    content(folder, "content99", 32000)


if __name__ == "__main__":
    main()
