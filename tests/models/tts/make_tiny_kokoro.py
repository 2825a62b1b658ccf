#!/usr/bin/python3
"""Writes a tiny stand-in for the speech model and its voices file into a folder:

  kokoro-v1.0.onnx   inputs tokens int64 [1, n], style float [1, 256], speed float [1];
                     output audio float [2400 * n]: sample i is
                     (tokens[i // 2400] * 0.001 + mean(style)) * speed
  voices-v1.0.bin    a zip of NumPy arrays: the ten default voices as 510 x 1 x 256 float32
                     (af_heart only as the entry af_heart.npy.npy, its floats k / 2**20 for the
                     k-th float; the others the constant v / 16, v = 1 .. 9 in the order below,
                     em_alex compressed), short_voice (1000 floats), notes (not NumPy) and
                     bad_header (a header longer than the entry)
  variants/          kokoro_renamed_input.onnx (input "ids" for "tokens"),
                     kokoro_int_audio.onnx (output audio int64), voices_undecodable.bin (no
                     entry decodes), not_a_zip.bin

Every file is written under a temporary name and renamed into place, so concurrent runs never
see half a file. Run with Debian's python3 (onnx 1.12, numpy): opset 13, IR version 8.
"""
import io
import os
import sys
import zipfile

import numpy as np
import onnx
from onnx import TensorProto, helper

SAMPLES_PER_ID = 2400
VOICES = ["em_alex", "ff_siwis", "jm_kumo", "zm_yunjian", "hm_omega", "im_nicola", "pm_alex", "bm_george", "am_adam"]


def publish(path, data):
    tmp = "%s.tmp-%d" % (path, os.getpid())
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def model(token_input="tokens", audio_type=TensorProto.FLOAT):
    nodes = [
        helper.make_node("Cast", [token_input], ["tokens_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["tokens_f", "milli"], ["scaled"]),
        helper.make_node("ReduceMean", ["style"], ["style_mean"], axes=[1], keepdims=1),
        helper.make_node("Add", ["scaled", "style_mean"], ["voiced"]),
        helper.make_node("Mul", ["voiced", "speed"], ["paced"]),
        helper.make_node("Unsqueeze", ["paced", "last_axis"], ["column"]),
        helper.make_node("Tile", ["column", "repeats"], ["tiled"]),
        helper.make_node("Reshape", ["tiled", "flat"], ["audio_f" if audio_type != TensorProto.FLOAT else "audio"]),
    ]
    if audio_type != TensorProto.FLOAT:
        nodes.append(helper.make_node("Cast", ["audio_f"], ["audio"], to=audio_type))
    initializers = [
        helper.make_tensor("milli", TensorProto.FLOAT, [], [0.001]),
        helper.make_tensor("last_axis", TensorProto.INT64, [1], [2]),
        helper.make_tensor("repeats", TensorProto.INT64, [3], [1, 1, SAMPLES_PER_ID]),
        helper.make_tensor("flat", TensorProto.INT64, [1], [-1]),
    ]
    graph = helper.make_graph(
        nodes,
        "tiny_kokoro",
        [
            helper.make_tensor_value_info(token_input, TensorProto.INT64, [1, "n"]),
            helper.make_tensor_value_info("style", TensorProto.FLOAT, [1, 256]),
            helper.make_tensor_value_info("speed", TensorProto.FLOAT, [1]),
        ],
        [helper.make_tensor_value_info("audio", audio_type, ["samples"])],
        initializers,
    )
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m.SerializeToString()


def npy(array):
    buf = io.BytesIO()
    np.save(buf, array)
    return buf.getvalue()


def voices_zip(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data, compression in entries:
            z.writestr(zipfile.ZipInfo(name), data, compress_type=compression)
    return buf.getvalue()


def main(out):
    os.makedirs(os.path.join(out, "variants"), exist_ok=True)
    publish(os.path.join(out, "kokoro-v1.0.onnx"), model())
    publish(os.path.join(out, "variants", "kokoro_renamed_input.onnx"), model(token_input="ids"))
    publish(os.path.join(out, "variants", "kokoro_int_audio.onnx"), model(audio_type=TensorProto.INT64))

    rows = 510 * 256
    entries = [("af_heart.npy.npy", npy((np.arange(rows, dtype=np.float32) / np.float32(2**20)).reshape(510, 1, 256)),
                zipfile.ZIP_STORED)]
    for v, name in enumerate(VOICES, start=1):
        compression = zipfile.ZIP_DEFLATED if name == "em_alex" else zipfile.ZIP_STORED
        entries.append((name + ".npy", npy(np.full((510, 1, 256), v / 16, dtype=np.float32)), compression))
    entries.append(("short_voice.npy", npy(np.zeros(1000, dtype=np.float32)), zipfile.ZIP_STORED))
    entries.append(("notes.npy", b"these are not the voices you are looking for\n", zipfile.ZIP_STORED))
    entries.append(("bad_header.npy", b"\x93NUMPY\x01\x00\xff\xff{'descr'", zipfile.ZIP_STORED))
    publish(os.path.join(out, "voices-v1.0.bin"), voices_zip(entries))
    publish(os.path.join(out, "variants", "voices_undecodable.bin"),
            voices_zip([("notes.npy", b"plain text", zipfile.ZIP_STORED), ("tiny.npy", b"\x93NUMPY", zipfile.ZIP_STORED)]))
    publish(os.path.join(out, "variants", "not_a_zip.bin"), b"this is no archive at all, just some bytes\n" * 4)


if __name__ == "__main__":
    main(sys.argv[1])
