"""Writes a reproducible mixed corpus: corpus.py <file> <size>.

Slices, in turn: English-like prose, source-like text, structured binary records,
executable-like code bytes, incompressible noise, and long runs; fixed seed.
"""
import random
import sys

path, size = sys.argv[1], int(sys.argv[2])
rng = random.Random(20240601)
words = ("the of and to in is that it was for on are with as his they be at one have this from "
         "or had by word but what some we can out other were all there when up use your how said "
         "an each she which do their time if will way about many then them write would like so "
         "these her long make thing see him two has look more day could go come did number sound "
         "no most people my over know water than call first who may down side been now find any "
         "new work part take get place made live where after back little only round man year came "
         "show every good me give our under name very through just form sentence great think say "
         "help low line differ turn cause much mean before move right boy old too same tell does "
         "set three want air well also play small end put home read hand port large spell add even "
         "land here must big high such follow act why ask men change went light kind off need house "
         "picture try us again animal point mother world near build self earth father").split()
weights = [1.0 / (i + 1) for i in range(len(words))]
keywords = ["if (", "return ", "for (int i = 0; i < n; ++i) {", "}", "const ", "std::vector<uint8_t>",
            "static ", "void ", "uint32_t ", "// ", "#include <", "else {", "while (", "break;", "->", "::"]

def prose(n):
    out = []
    total = 0
    while total < n:
        sentence = " ".join(rng.choices(words, weights, k=rng.randint(5, 18))).capitalize() + ". "
        if rng.random() < 0.1:
            sentence += "\r\n"
        out.append(sentence)
        total += len(sentence)
    return "".join(out).encode()[:n]

def source(n):
    out = []
    total = 0
    depth = 0
    while total < n:
        line = "  " * depth + "".join(rng.choices(keywords, k=rng.randint(1, 4))) + \
            rng.choice(words) + "_" + rng.choice(words) + ";\n"
        depth = max(0, min(6, depth + rng.choice((-1, 0, 0, 1))))
        out.append(line)
        total += len(line)
    return "".join(out).encode()[:n]

def records(n):
    out = bytearray()
    i = 0
    while len(out) < n:
        out += i.to_bytes(4, "little") + rng.choice(words).encode().ljust(12, b"\0") + \
            (rng.randint(0, 1000)).to_bytes(2, "little") + b"\x00\x00\xff\xff"
        i += 1
    return bytes(out[:n])

def code(n):
    ops = [bytes([rng.randrange(256) for _ in range(rng.randint(1, 6))]) for _ in range(600)]
    opw = [1.0 / (i + 1) ** 0.8 for i in range(len(ops))]
    out = bytearray()
    while len(out) < n:
        out += b"".join(rng.choices(ops, opw, k=1024))
    return bytes(out[:n])

def noise(n):
    return rng.randbytes(n)

def runs(n):
    out = bytearray()
    while len(out) < n:
        out += bytes([rng.choice((0, 0, 0, 0x20, 0xff))]) * rng.randint(1, 5000)
    return bytes(out[:n])

kinds = [(prose, 0.35), (source, 0.2), (records, 0.15), (code, 0.15), (noise, 0.08), (runs, 0.07)]
with open(path, "wb") as f:
    written = 0
    while written < size:
        for make, share in kinds:
            n = min(int(share * 4000000), size - written)
            if n <= 0:
                break
            f.write(make(n))
            written += n
