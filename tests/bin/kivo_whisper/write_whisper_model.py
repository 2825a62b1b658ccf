#!/usr/bin/python3
"""Writes a Whisper model in the legacy ggml file layout with random weights.

The file is what the runtime's loader reads: the magic, eleven int32 hyper-parameters, the mel
filter bank, the vocabulary, then every tensor as (n_dims, name length, type, dims innermost
first, name, data). Random weights give arbitrary text; a model is only good for testing what
the service does around the run (timing, limits, language rules), never the words.

  write_whisper_model.py OUT [--dims tiny|base] [--seed N] [--bad-magic] [--language CODE]

--dims tiny is a few layers of width 64 (about 8 MB); base has the published base model's
sizes, for timing. --language biases the decoder's output so that language detection picks
CODE whatever the audio. --bad-magic writes a file the loader refuses at its first word.
"""

import argparse
import struct
import sys

import numpy as np

# Index of each language token after the start-of-transcript token, in the runtime's order.
LANGUAGES = ["en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
             "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
             "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
             "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
             "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
             "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"]

DIMS = {
    # name: (state, heads, audio layers, text layers, text context)
    # The tiny model's short text context caps a window's transcript at 28 tokens, so a run
    # that says arbitrary words ends soon.
    "tiny": (64, 2, 4, 4, 64),
    "base": (512, 8, 6, 6, 448),
}

N_VOCAB = 51865          # multilingual: language detection works
N_TEXT_TOKENS = 50257    # written to the file; the loader names the special tokens itself
N_AUDIO_CTX = 1500       # 30 s of mel frames after the stride-2 convolution
N_MELS = 80
N_FFT = 201
F32, F16 = 0, 1
SOT = 50258              # start of transcript in a multilingual vocabulary


def vocabulary(rng):
    letters = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz", dtype=np.uint8)
    words = [bytes([i]) for i in range(256)]
    lengths = rng.integers(2, 8, size=N_TEXT_TOKENS)
    for i in range(256, N_TEXT_TOKENS):
        word = bytes(rng.choice(letters, size=int(lengths[i])))
        words.append((b" " if i % 2 else b"") + word)
    return words


def tensors(rng, dims, language):
    state, _, audio_layers, text_layers, text_ctx = dims

    def weight(*shape):
        return (rng.standard_normal(shape, dtype=np.float32) * 0.02).astype(np.float16)

    def vector(n, value=None):
        if value is not None:
            return np.full(n, value, dtype=np.float32)
        return (rng.standard_normal(n, dtype=np.float32) * 0.02).astype(np.float32)

    # numpy shapes are outermost first: the reverse of the loader's dims.
    yield "encoder.positional_embedding", (rng.standard_normal((N_AUDIO_CTX, state), dtype=np.float32) * 0.02)
    yield "encoder.conv1.weight", weight(state, N_MELS, 3)
    yield "encoder.conv1.bias", vector(state).reshape(state, 1)
    yield "encoder.conv2.weight", weight(state, state, 3)
    yield "encoder.conv2.bias", vector(state).reshape(state, 1)
    for i in range(audio_layers):
        yield from block(f"encoder.blocks.{i}", state, weight, vector, cross=False)
    yield "encoder.ln_post.weight", vector(state, 1.0)
    yield "encoder.ln_post.bias", vector(state, 0.0)

    embedding = weight(N_VOCAB, state)
    ln_weight, ln_bias = vector(state, 1.0), vector(state, 0.0)
    if language is not None:
        # A fixed direction added after the last norm, matched only by the chosen language's
        # row of the (shared) output projection: its logit wins every detection.
        direction = np.zeros(state, dtype=np.float32)
        direction[0] = 1.0
        ln_bias = direction * 8.0
        embedding[SOT + 1 + LANGUAGES.index(language)] = (direction * 4.0).astype(np.float16)
    yield "decoder.positional_embedding", (rng.standard_normal((text_ctx, state), dtype=np.float32) * 0.02)
    yield "decoder.token_embedding.weight", embedding
    for i in range(text_layers):
        yield from block(f"decoder.blocks.{i}", state, weight, vector, cross=True)
    yield "decoder.ln.weight", ln_weight
    yield "decoder.ln.bias", ln_bias


def block(prefix, state, weight, vector, cross):
    parts = ["attn"] + (["cross_attn"] if cross else [])
    for part in parts:
        yield f"{prefix}.{part}_ln.weight", vector(state, 1.0)
        yield f"{prefix}.{part}_ln.bias", vector(state, 0.0)
        yield f"{prefix}.{part}.query.weight", weight(state, state)
        yield f"{prefix}.{part}.query.bias", vector(state)
        yield f"{prefix}.{part}.key.weight", weight(state, state)
        yield f"{prefix}.{part}.value.weight", weight(state, state)
        yield f"{prefix}.{part}.value.bias", vector(state)
        yield f"{prefix}.{part}.out.weight", weight(state, state)
        yield f"{prefix}.{part}.out.bias", vector(state)
    yield f"{prefix}.mlp_ln.weight", vector(state, 1.0)
    yield f"{prefix}.mlp_ln.bias", vector(state, 0.0)
    yield f"{prefix}.mlp.0.weight", weight(4 * state, state)
    yield f"{prefix}.mlp.0.bias", vector(4 * state)
    yield f"{prefix}.mlp.2.weight", weight(state, 4 * state)
    yield f"{prefix}.mlp.2.bias", vector(state)


def write(out, dims, seed, bad_magic, language):
    rng = np.random.default_rng(seed)
    state, heads, audio_layers, text_layers, text_ctx = dims
    with open(out, "wb") as f:
        f.write(struct.pack("<I", 0x6C6D6767 if bad_magic else 0x67676D6C))
        f.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, state, heads, audio_layers, text_ctx, state, heads,
                            text_layers, N_MELS, F16))
        f.write(struct.pack("<2i", N_MELS, N_FFT))
        f.write((rng.random((N_MELS, N_FFT), dtype=np.float32) * 0.01).astype("<f4").tobytes())
        words = vocabulary(rng)
        f.write(struct.pack("<i", len(words)))
        for word in words:
            f.write(struct.pack("<I", len(word)))
            f.write(word)
        for name, data in tensors(rng, dims, language):
            kind = F16 if data.dtype == np.float16 else F32
            raw = name.encode()
            f.write(struct.pack("<3i", data.ndim, len(raw), kind))
            f.write(struct.pack(f"<{data.ndim}i", *reversed(data.shape)))
            f.write(raw)
            f.write(data.astype("<f2" if kind == F16 else "<f4").tobytes())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--dims", choices=sorted(DIMS), default="tiny")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--bad-magic", action="store_true")
    parser.add_argument("--language", choices=LANGUAGES)
    args = parser.parse_args()
    write(args.out, DIMS[args.dims], args.seed, args.bad_magic, args.language)
    return 0


if __name__ == "__main__":
    sys.exit(main())
