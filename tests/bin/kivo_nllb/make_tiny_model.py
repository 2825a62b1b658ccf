#!/usr/bin/python3
"""Writes tiny random translation models in the engine's folder layout, and what an independent
float64 numpy implementation of the same forward pass and searches answers for a table of inputs.

    make_tiny_model.py OUT

OUT/<variant>/nllb-200-distilled-600M-ct2/ holds model.bin, config.json, shared_vocabulary.json
and sentencepiece.bpe.model, so OUT/<variant> can stand as a models folder. The variants share
their weights and differ in the output projection:
  tiny       projection tied to the embeddings (stored once, reached through aliases)
  ending     a projection of its own whose bias makes the end token likely enough to end
             most outputs before the length limit
  endless    the same with a bias that keeps the end token out of reach
  eager_end  the same with a bias that makes the end token the best choice at every step
OUT/cases.json holds one entry per case of CASES with the engine's input ids, the hypothesis
ids and tokens, the decoded and cleaned text and, for greedy cases, the raw logits of each step.

Only Debian's python3 with numpy is used, plus the tokenizer's command-line programs
(spm_train, spm_export_vocab, spm_encode, spm_decode) for pieces; nothing of the engine.
"""

import json
import math
import os
import shutil
import struct
import subprocess
import sys

# Before numpy loads: a pool of BLAS threads only slows products this small.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

FOLDER = "nllb-200-distilled-600M-ct2"
WIDTH = 32
HEADS = 4
FFN = 64
LAYERS = 2
POSITIONS = 1024
MAX_INPUT = 1024
MAX_DECODING = 256
MIN_DECODING = 1
PATIENCE = 1.0
LENGTH_PENALTY = 1.0
EPSILON = 1e-5
# Small embeddings against large layer weights, so that what the layers compute outweighs the
# input token in the residual stream (a tied random model otherwise repeats its last token), and
# a random position table in place of sinusoids, so that a position taken off by one shows.
EMBEDDING_STD = 0.3
WEIGHT_STD = 0.5
POSITION_STD = 2.0

# The language table, in its row order.
LANGUAGES = [
    ("en", "eng_Latn"), ("es", "spa_Latn"), ("fr", "fra_Latn"), ("ar", "arb_Arab"), ("bn", "ben_Beng"),
    ("de", "deu_Latn"), ("he", "heb_Hebr"), ("hi", "hin_Deva"), ("id", "ind_Latn"), ("it", "ita_Latn"),
    ("ja", "jpn_Jpan"), ("ko", "kor_Hang"), ("la", "lat_Latn"), ("nl", "nld_Latn"), ("pl", "pol_Latn"),
    ("pt", "por_Latn"), ("ru", "rus_Cyrl"), ("sw", "swh_Latn"), ("th", "tha_Thai"), ("tl", "tgl_Latn"),
    ("tr", "tur_Latn"), ("ur", "urd_Arab"), ("vi", "vie_Latn"), ("zh", "zho_Hans"), ("am", "amh_Ethi"),
    ("ha", "hau_Latn"), ("ig", "ibo_Latn"), ("jw", "jav_Latn"), ("ku", "ckb_Arab"), ("mg", "plt_Latn"),
    ("mr", "mar_Deva"), ("my", "mya_Mymr"), ("ps", "pbt_Arab"), ("so", "som_Latn"), ("ta", "tam_Taml"),
    ("te", "tel_Telu"), ("uk", "ukr_Cyrl"), ("yo", "yor_Latn"), ("zu", "zul_Latn"), ("xh", "xho_Latn"),
    ("fa", "pes_Arab"), ("km", "khm_Khmr"),
]
NLLB_CODES = [nllb for _, nllb in LANGUAGES]
SPECIALS = ["<s>", "<pad>", "</s>", "<unk>"]
BOS, PAD, EOS, UNK = 0, 1, 2, 3

CORPUS = """Hello world, how are you today?
Good morning, the patient is resting in the tent.
Hola mundo, como estas hoy?
Buenos dias, el paciente descansa en la tienda.
Bring water and bandages to the north field.
Trae agua y vendas al campo del norte.
The doctor will see you in ten minutes.
El medico te vera en diez minutos.
Where does it hurt? Show me with your hand.
Donde te duele? Muestrame con la mano.
"""

LONG_TEXT = "Hello world, how are you today? " * 120

# name, variant, text, target language, beam size (the source language is "en" throughout)
CASES = [
    ("greedy_hello", "tiny", "Hello", "es", 1),
    ("beam_hello", "tiny", "Hello", "es", 2),
    ("greedy_hello_ending", "ending", "Hello", "es", 1),
    ("beam_hello_ending", "ending", "Hello", "es", 2),
    ("greedy_sentence_to_french", "ending", "Good morning, the patient is resting in the tent.", "fr", 1),
    ("beam_sentence_to_french", "ending", "Good morning, the patient is resting in the tent.", "fr", 2),
    ("greedy_sentence_to_latin", "ending", "Bring water and bandages to the north field.", "la", 1),
    ("beam_sentence_to_latin", "ending", "Bring water and bandages to the north field.", "la", 2),
    ("beam_same_language", "ending", "Where does it hurt?", "en", 2),
    ("beam_unknown_characters", "tiny", "Привет, doctor", "ru", 2),
    ("beam_empty_text", "tiny", "", "es", 2),
    ("greedy_empty_text", "tiny", "", "es", 1),
    ("beam_over_1024_inputs", "tiny", LONG_TEXT, "de", 2),
    ("greedy_over_1024_inputs", "tiny", LONG_TEXT, "de", 1),
    ("beam_256_outputs", "endless", "Where does it hurt?", "es", 2),
    ("greedy_256_outputs", "endless", "Where does it hurt?", "es", 1),
    ("beam_end_at_step_1", "eager_end", "Hello", "es", 2),
    ("greedy_end_at_step_1", "eager_end", "Hello", "es", 1),
]

# ICU's White_Space set (Python's str.split() also splits at U+001C..U+001F, which this does not).
WHITE_SPACE = set("\t\n\x0b\x0c\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000") | {chr(c) for c in range(0x2000, 0x200B)}


def run(args, text=None):
    done = subprocess.run(args, input=text, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.exit(f"{args[0]} failed: {done.stderr}")
    return done.stdout


# ---- tokenizer and vocabulary

def train_tokenizer(work):
    corpus = os.path.join(work, "corpus.txt")
    with open(corpus, "w", encoding="utf-8") as out:
        out.write(CORPUS)
    prefix = os.path.join(work, "spm")
    run(["spm_train", f"--input={corpus}", f"--model_prefix={prefix}", "--vocab_size=100", "--model_type=bpe",
         "--character_coverage=1.0", "--num_threads=1", "--minloglevel=2"])
    vocab = run(["spm_export_vocab", f"--model={prefix}.model"])
    pieces = [line.split("\t")[0] for line in vocab.splitlines()]
    return prefix + ".model", pieces


def build_vocabulary(pieces):
    # Laid out as the translation pack's vocabulary is: the four specials, the tokenizer's pieces
    # after its own <unk>, <s> and </s>, the language codes, then <mask>.
    return SPECIALS + pieces[3:] + NLLB_CODES + ["<mask>"]


def encode_pieces(model, texts):
    lines = run(["spm_encode", f"--model={model}", "--output_format=piece"], "".join(t + "\n" for t in texts))
    return [line.split(" ") if line else [] for line in lines.split("\n")[: len(texts)]]


def decode_pieces(model, piece_lists):
    wanted = [p for p in piece_lists if p]
    lines = run(["spm_decode", f"--model={model}", "--input_format=piece"], "".join(" ".join(p) + "\n" for p in wanted))
    decoded = iter(lines.split("\n"))
    return [next(decoded) if p else "" for p in piece_lists]


def is_code_shaped(word):
    return (len(word) == 8 and all("a" <= c <= "z" for c in word[:3]) and word[3] == "_"
            and "A" <= word[4] <= "Z" and all("a" <= c <= "z" for c in word[5:]))


def clean(text):
    words, word = [], ""
    for c in text:
        if c in WHITE_SPACE:
            if word:
                words.append(word)
            word = ""
        else:
            word += c
    if word:
        words.append(word)
    codes = {c.lower() for c in NLLB_CODES}
    return " ".join(w for w in words if w.lower() not in codes and not is_code_shaped(w))


# ---- weights and the model.bin writer

def random_weights(vocab_size):
    rng = np.random.default_rng(20240611)

    def f32(array):
        return np.asarray(array, dtype=np.float32)

    def linear(out, inp):
        return f32(rng.normal(0, WEIGHT_STD, (out, inp))), f32(rng.normal(0, 0.1, out))

    def norm():
        return f32(1 + rng.normal(0, 0.1, WIDTH)), f32(rng.normal(0, 0.1, WIDTH))

    v = {}
    v["decoder/embeddings/weight"] = f32(rng.normal(0, EMBEDDING_STD, (vocab_size, WIDTH)))
    v["decoder/position_encodings/encodings"] = f32(rng.normal(0, POSITION_STD, (POSITIONS, WIDTH)))
    for side in ("encoder", "decoder"):
        v[f"{side}/num_heads"] = np.int16(HEADS)
        v[f"{side}/pre_norm"] = np.int8(1)
        v[f"{side}/activation"] = np.int8(0)
        v[f"{side}/scale_embeddings"] = np.float32(math.sqrt(WIDTH))
        v[f"{side}/layer_norm/gamma"], v[f"{side}/layer_norm/beta"] = norm()
        for layer in range(LAYERS):
            p = f"{side}/layer_{layer}"
            v[f"{p}/self_attention/layer_norm/gamma"], v[f"{p}/self_attention/layer_norm/beta"] = norm()
            v[f"{p}/self_attention/linear_0/weight"], v[f"{p}/self_attention/linear_0/bias"] = linear(3 * WIDTH, WIDTH)
            v[f"{p}/self_attention/linear_1/weight"], v[f"{p}/self_attention/linear_1/bias"] = linear(WIDTH, WIDTH)
            if side == "decoder":
                v[f"{p}/attention/layer_norm/gamma"], v[f"{p}/attention/layer_norm/beta"] = norm()
                v[f"{p}/attention/linear_0/weight"], v[f"{p}/attention/linear_0/bias"] = linear(WIDTH, WIDTH)
                v[f"{p}/attention/linear_1/weight"], v[f"{p}/attention/linear_1/bias"] = linear(2 * WIDTH, WIDTH)
                v[f"{p}/attention/linear_2/weight"], v[f"{p}/attention/linear_2/bias"] = linear(WIDTH, WIDTH)
            v[f"{p}/ffn/layer_norm/gamma"], v[f"{p}/ffn/layer_norm/beta"] = norm()
            v[f"{p}/ffn/linear_0/weight"], v[f"{p}/ffn/linear_0/bias"] = linear(FFN, WIDTH)
            v[f"{p}/ffn/linear_1/weight"], v[f"{p}/ffn/linear_1/bias"] = linear(WIDTH, FFN)
    v["encoder/embeddings_merge"] = np.int8(0)
    v["encoder/multi_query_attention"] = np.int8(0)
    v["decoder/alignment_layer"] = np.int16(-1)
    v["decoder/alignment_heads"] = np.int16(1)
    for flag in ("alibi", "alibi_use_positive_positions", "scale_alibi", "start_from_zero_embedding"):
        v[f"decoder/{flag}"] = np.int8(0)
    return v


def variant_weights(base, variant):
    v = dict(base)
    aliases = [("encoder/embeddings_0/weight", "decoder/embeddings/weight"),
               ("encoder/position_encodings/encodings", "decoder/position_encodings/encodings")]
    if variant == "tiny":
        aliases.append(("decoder/projection/weight", "decoder/embeddings/weight"))
    else:
        v["decoder/projection/weight"] = base["decoder/embeddings/weight"][::-1].copy()
        bias = np.zeros(base["decoder/embeddings/weight"].shape[0], dtype=np.float32)
        bias[EOS] = {"ending": 1.0, "endless": -30.0, "eager_end": 50.0}[variant]
        v["decoder/projection/bias"] = bias
    return v, aliases


DTYPES = {np.dtype(np.float32): 0, np.dtype(np.int8): 1, np.dtype(np.int16): 2, np.dtype(np.int32): 3}


def put_string(out, text):
    data = text.encode("utf-8") + b"\0"
    out += struct.pack("<H", len(data)) + data


def write_model_bin(path, variables, aliases):
    out = bytearray()
    out += struct.pack("<I", 6)
    put_string(out, "TransformerSpec")
    out += struct.pack("<II", 7, len(variables))
    for name in sorted(variables):
        array = np.asarray(variables[name])
        data = array.astype(array.dtype.newbyteorder("<")).tobytes(order="C")
        put_string(out, name)
        out += struct.pack("<B", array.ndim)
        out += b"".join(struct.pack("<I", d) for d in array.shape)
        out += struct.pack("<BI", DTYPES[array.dtype], len(data)) + data
    out += struct.pack("<I", len(aliases))
    for alias, target in aliases:
        put_string(out, alias)
        put_string(out, target)
    with open(path, "wb") as f:
        f.write(out)


# ---- the reference forward pass, in float64 over the stored float32 values

class Model:
    def __init__(self, variables, aliases):
        self.v = {name: np.asarray(value, dtype=np.float64) for name, value in variables.items()}
        for alias, target in aliases:
            self.v[alias] = self.v[target]

    def __getitem__(self, name):
        return self.v[name]


def layer_norm(x, m, prefix):
    mean = x.mean(axis=-1, keepdims=True)
    var = np.maximum((x * x).mean(axis=-1, keepdims=True) - mean * mean, 0.0)
    return (x - mean) / np.sqrt(var + EPSILON) * m[prefix + "/gamma"] + m[prefix + "/beta"]


def dense(x, m, prefix):
    return x @ m[prefix + "/weight"].T + m[prefix + "/bias"]


def attention(q, k, v, causal):
    head = WIDTH // HEADS
    outputs = []
    for h in range(HEADS):
        cols = slice(h * head, (h + 1) * head)
        scores = q[:, cols] @ k[:, cols].T / math.sqrt(head)
        if causal:
            scores = np.where(np.tril(np.ones(scores.shape, dtype=bool)), scores, -np.inf)
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        outputs.append((scores / scores.sum(axis=-1, keepdims=True)) @ v[:, cols])
    return np.concatenate(outputs, axis=1)


def feed_forward(x, m, prefix):
    h = layer_norm(x, m, prefix + "/ffn/layer_norm")
    return x + dense(np.maximum(dense(h, m, prefix + "/ffn/linear_0"), 0.0), m, prefix + "/ffn/linear_1")


def encode(m, ids):
    x = m["encoder/embeddings_0/weight"][ids] * m["encoder/scale_embeddings"] + m["encoder/position_encodings/encodings"][: len(ids)]
    for layer in range(LAYERS):
        p = f"encoder/layer_{layer}"
        h = layer_norm(x, m, p + "/self_attention/layer_norm")
        q, k, v = np.split(dense(h, m, p + "/self_attention/linear_0"), 3, axis=1)
        x = x + dense(attention(q, k, v, False), m, p + "/self_attention/linear_1")
        x = feed_forward(x, m, p)
    return layer_norm(x, m, "encoder/layer_norm")


def cross_keys_values(m, memory):
    return [np.split(dense(memory, m, f"decoder/layer_{layer}/attention/linear_1"), 2, axis=1) for layer in range(LAYERS)]


def decoder_logits(m, cross, tokens):
    """Raw logits after the last of `tokens`, recomputing the whole sequence (no cache)."""
    y = m["decoder/embeddings/weight"][tokens] * m["decoder/scale_embeddings"] + m["decoder/position_encodings/encodings"][: len(tokens)]
    for layer in range(LAYERS):
        p = f"decoder/layer_{layer}"
        h = layer_norm(y, m, p + "/self_attention/layer_norm")
        q, k, v = np.split(dense(h, m, p + "/self_attention/linear_0"), 3, axis=1)
        y = y + dense(attention(q, k, v, True), m, p + "/self_attention/linear_1")
        h = layer_norm(y, m, p + "/attention/layer_norm")
        q = dense(h, m, p + "/attention/linear_0")
        k, v = cross[layer]
        y = y + dense(attention(q, k, v, False), m, p + "/attention/linear_2")
        y = feed_forward(y, m, p)
    last = layer_norm(y[-1:], m, "decoder/layer_norm")[0]
    logits = last @ m["decoder/projection/weight"].T
    if "decoder/projection/bias" in m.v:
        logits = logits + m["decoder/projection/bias"]
    return logits


def log_softmax(x):
    shifted = x - x.max()
    return shifted - math.log(np.exp(shifted).sum())


def mask_end(logits, step):
    logits = logits.copy()
    if step < MIN_DECODING:
        logits[EOS] = -np.finfo(np.float32).max
    return logits


def strip_end(tokens):
    while tokens and tokens[-1] == EOS:
        tokens = tokens[:-1]
    return tokens


def greedy(m, cross, prefix):
    tokens, step_logits = [], []
    for step in range(MAX_DECODING):
        raw = decoder_logits(m, cross, [EOS] + tokens)
        step_logits.append(raw)
        logits = mask_end(raw, step)
        token = prefix[step] if step < len(prefix) else int(np.argmax(logits))
        tokens.append(token)
        if token == EOS and step >= len(prefix):
            break
    return strip_end(tokens), step_logits


def beam_search(m, cross, prefix, beam):
    candidates_count = 2 * beam
    wanted = round(beam * PATIENCE)
    last_step = MAX_DECODING - 1
    beams = [([], 0.0)]
    finished = []
    for step in range(MAX_DECODING):
        rows = [log_softmax(mask_end(decoder_logits(m, cross, [EOS] + tokens), step)) + score for tokens, score in beams]
        flat = np.concatenate(rows)
        vocab = len(rows[0])
        order = np.lexsort((np.arange(len(flat)), -flat))[:candidates_count]
        cands = [[int(i) // vocab, int(i) % vocab, float(flat[i])] for i in order]
        if step < len(prefix):
            for k, cand in enumerate(cands):
                cand[1], cand[2] = prefix[step], 0.0 if k == 0 else -1e10
        if step == len(prefix):
            for cand in cands[1:]:
                if cand[1] == EOS:
                    cand[1], cand[2] = 0, -1e10
        chosen, spare = [], beam
        for k in range(min(beam, len(cands))):
            origin, token, score = cands[k]
            if (token == EOS and step >= len(prefix)) or step == last_step:
                finished.append((beams[origin][0] + [token], score))
                while spare < len(cands) and cands[spare][1] == EOS:
                    spare += 1
                if spare < len(cands):
                    chosen.append(cands[spare])
                    spare += 1
            else:
                chosen.append(cands[k])
        if len(finished) >= wanted or step == last_step or not chosen:
            break
        beams = [(beams[origin][0] + [token], score) for origin, token, score in chosen]
    ranked = sorted(finished, key=lambda h: -(h[1] / len(h[0]) ** LENGTH_PENALTY))
    return strip_end(ranked[0][0])


# ---- the engine's handling around the search

def source_ids(vocab_ids, pieces):
    ids = [vocab_ids.get(p, UNK) for p in pieces + ["</s>"]]
    if len(ids) > MAX_INPUT:
        ends_with_eos = ids[-1] == EOS
        ids = ids[:MAX_INPUT]
        if ends_with_eos:
            ids[-1] = EOS
    return ids


def content_length(ids):
    if len(ids) == 1:
        return 0 if ids[0] in (BOS, EOS) else 1
    length = len(ids)
    if ids[0] == BOS:
        length -= 1
    if ids[-1] == EOS:
        length -= 1
    elif len(ids) >= 2 and ids[-2] == EOS:
        length -= 2
    return length


def main():
    out = sys.argv[1]
    shutil.rmtree(out, ignore_errors=True)
    work = os.path.join(out, "work")
    os.makedirs(work)
    spm_model, pieces = train_tokenizer(work)
    vocab = build_vocabulary(pieces)
    vocab_ids = {}
    for i, token in enumerate(vocab):
        vocab_ids.setdefault(token, i)
    config = {"add_source_bos": False, "add_source_eos": False, "bos_token": "<s>", "decoder_start_token": "</s>",
              "eos_token": "</s>", "layer_norm_epsilon": None, "multi_query_attention": False, "unk_token": "<unk>"}

    base = random_weights(len(vocab))
    models = {}
    for variant in ("tiny", "ending", "endless", "eager_end"):
        folder = os.path.join(out, variant, FOLDER)
        os.makedirs(folder)
        variables, aliases = variant_weights(base, variant)
        write_model_bin(os.path.join(folder, "model.bin"), variables, aliases)
        with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f, indent=2)
        with open(os.path.join(folder, "shared_vocabulary.json"), "w", encoding="utf-8") as f:
            json.dump(vocab, f, ensure_ascii=False)
        shutil.copyfile(spm_model, os.path.join(folder, "sentencepiece.bpe.model"))
        models[variant] = Model(variables, aliases)

    piece_lists = encode_pieces(spm_model, [text for _, _, text, _, _ in CASES])
    results = []
    for (name, variant, text, target, beam), source_pieces in zip(CASES, piece_lists):
        m = models[variant]
        ids = source_ids(vocab_ids, source_pieces)
        prefix = [vocab_ids.get(dict(LANGUAGES)[target], UNK)]
        step_logits = []
        if content_length(ids) == 0:
            output = prefix[:MAX_DECODING]
        else:
            cross = cross_keys_values(m, encode(m, ids))
            if beam == 1:
                output, step_logits = greedy(m, cross, prefix)
            else:
                output = beam_search(m, cross, prefix, beam)
        results.append({"name": name, "variant": variant, "text": text, "source_lang": "en", "target_lang": target,
                        "beam": beam, "source_pieces": source_pieces, "source_ids": ids, "output_ids": output, "output_tokens": [vocab[i] for i in output],
                        "step_logits": [list(map(float, row)) for row in step_logits]})
    decoded = decode_pieces(spm_model, [r["output_tokens"][1:] for r in results])
    for result, text in zip(results, decoded):
        result["translated"] = clean(text)
    with open(os.path.join(out, "cases.json"), "w", encoding="utf-8") as f:
        json.dump({"vocabulary_size": len(vocab), "cases": results}, f, ensure_ascii=False)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
