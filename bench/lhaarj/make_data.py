#!/usr/bin/env python3
"""Writes the benchmark's input files into the folder given: about 28 MB of text and
structured binary data, the same bytes on every run."""
import random
import sys

folder = sys.argv[1]
rng = random.Random(1234)
vocabulary = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10)))
              for _ in range(20000)]
weights = [1.0 / (i + 1) for i in range(len(vocabulary))]  # Zipf-like, as in prose


def text(path, words):
    chunks = []
    for _ in range(words // 100000):
        picked = rng.choices(vocabulary, weights, k=100000)
        for i in range(0, len(picked), 12):
            chunks.append(" ".join(picked[i:i + 12]))
    with open(path, "w") as f:
        f.write("\n".join(chunks) + "\n")


def binary(path, size):
    # Records with repeating fields and counters, broken up by noise.
    out = bytearray()
    n = 0
    while len(out) < size:
        if rng.random() < 0.1:
            out += rng.randbytes(rng.randint(16, 512))
        else:
            out += n.to_bytes(4, "little") + b"\x00\x01REC" + bytes([n & 0xFF] * 8) + rng.randbytes(4)
            n += 1
    with open(path, "wb") as f:
        f.write(out[:size])


text(folder + "/prose.txt", 2500000)
binary(folder + "/records.bin", 10 * 1024 * 1024)
