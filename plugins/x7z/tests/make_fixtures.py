"""Writes the x7z test archives into a folder.

  make_fixtures.py OUTDIR

For each archive NAME.7z whose content is meant to extract, NAME.expect/ holds the files
it should give. raw/ holds raw LZMA1 streams (NAME.lzma, NAME.props, NAME.bin) for the
decoder tests.
"""

import os
import random
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sevenzip_writer as w  # noqa: E402

EICAR = (b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*")
MTIME = 132223104000000000  # 2020-01-01 00:00:00 UTC


def text(seed, size):
    rnd = random.Random(seed)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"mail", b"scan", b"folder", b"\n"]
    out = bytearray()
    while len(out) < size:
        out += rnd.choice(words) + b" "
    return bytes(out[:size])


def x86_code(seed, size):
    """Bytes that look like x86 code: CALL, JMP and Jcc with nearby targets among noise."""
    rnd = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        r = rnd.random()
        here = len(out)
        if r < 0.15:
            out += b"\xe8" + struct.pack("<i", rnd.randint(-here, max(0, size - here - 5)))
        elif r < 0.2:
            out += b"\xe9" + struct.pack("<i", rnd.randint(-here, max(0, size - here - 5)))
        elif r < 0.25:
            out += b"\x0f" + bytes([0x80 | rnd.randint(0, 15)]) + struct.pack("<i", rnd.randint(-300, 300))
        elif r < 0.3:
            out += b"\xe8" + bytes(rnd.randrange(256) for _ in range(4))
        else:
            out += bytes(rnd.choice(b"\x55\x89\xe5\x83\xec\x8b\x45\x08\x5d\xc3\x90\x31\xc0")
                         for _ in range(rnd.randint(1, 6)))
    return bytes(out[:size])


def write(outdir, name, data, entries=None):
    with open(os.path.join(outdir, name + ".7z"), "wb") as f:
        f.write(data)
    if entries is None:
        return
    root = os.path.join(outdir, name + ".expect")
    os.makedirs(root, exist_ok=True)
    for path, content in entries.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(content)


def files_of(entries):
    return {e.name: e.data for e in entries if e.data is not None}


def good(outdir):
    three = [w.Entry("dir", None, MTIME), w.Entry("dir/sub", None, MTIME),
             w.Entry("a.txt", text(1, 3000), MTIME), w.Entry("dir/b.txt", text(2, 500), MTIME),
             w.Entry("dir/sub/c.bin", bytes(range(256)) * 40, MTIME)]
    write(outdir, "nonsolid_lzma", w.build(three, "lzma", solid=False), files_of(three))

    many = [w.Entry("f%02d.txt" % i, text(100 + i, 200 + 37 * i), MTIME) for i in range(20)]
    write(outdir, "solid_lzma", w.build(many, "lzma", solid=True, encode_header=True), files_of(many))

    code = x86_code(7, 60000)
    for layout in ("copy", "lzma", "bcj_lzma", "bcj_copy", "bcj_first", "bcj2_lzma", "bcj2_copy",
                   "bcj2_main_first"):
        entries = [w.Entry("prog.exe", code, MTIME), w.Entry("eicar.com", EICAR, MTIME)]
        write(outdir, "layout_" + layout, w.build(entries, layout, solid=True, folder_crc=True),
              files_of(entries))

    empties = [w.Entry("empty.txt", b""), w.Entry("only_dir", None), w.Entry("x.txt", b"x")]
    write(outdir, "empty_entries", w.build(empties), {"empty.txt": b"", "x.txt": b"x"})

    odd = [w.Entry("\u65e5\u672c\u8a9e.txt", b"nihongo"), w.Entry("\U0001F600.txt", b"emoji"),
           w.Entry("tab\u00e9.txt", b"latin")]
    write(outdir, "unicode_names", w.build(odd), files_of(odd))

    evil = [w.Entry("../evil.txt", b"evil"), w.Entry("/abs.txt", b"abs"),
            w.Entry("C:\\win\\drive.txt", b"drive"), w.Entry("a/../../b.txt", b"b"),
            w.Entry("..", b"dots")]
    write(outdir, "traversal", w.build(evil, solid=False),
          {"evil.txt": b"evil", "abs.txt": b"abs", "win/drive.txt": b"drive", "a/b.txt": b"b",
           "file4": b"dots"})

    # A dictionary size of 4 GiB - 1 declared for a small stream.
    props = [w.Entry("p.txt", text(9, 5000))]
    f = w.make_folder(props[0].data, "lzma")
    f.coders[0].props = f.coders[0].props[:1] + b"\xff\xff\xff\xff"
    write(outdir, "dict_4g", w.build(props, folders=[f]), files_of(props))

    write(outdir, "empty_archive", w.signature_header(0, 0, 0), {})

    # Raw streams for the decoder tests: several lc/lp/pb settings and small dictionaries.
    raw = os.path.join(outdir, "raw")
    os.makedirs(raw, exist_ok=True)
    samples = {"text": text(11, 200000), "code": x86_code(12, 100000),
               "runs": b"a" * 70000 + bytes(range(256)) * 300 + b"\0" * 5000,
               "random": random.Random(5).randbytes(30000), "tiny": b"z"}
    cases = [("text", 3, 0, 2, 1 << 16), ("text", 0, 2, 0, 1 << 12), ("code", 4, 0, 1, 1 << 20),
             ("runs", 0, 4, 4, 1 << 12), ("random", 1, 3, 3, 1 << 16), ("tiny", 3, 0, 2, 1 << 12),
             ("text", 2, 2, 2, 1 << 14)]
    for i, (sample, lc, lp, pb, dict_size) in enumerate(cases):
        data = samples[sample]
        stem = os.path.join(raw, "case%d" % i)
        with open(stem + ".lzma", "wb") as f:
            f.write(w.lzma1(data, lc, lp, pb, dict_size))
        with open(stem + ".props", "wb") as f:
            f.write(w.lzma_props(lc, lp, pb, dict_size))
        with open(stem + ".bin", "wb") as f:
            f.write(data)
    # BCJ2 streams of a code sample, for the filter test.
    code = x86_code(13, 40000)
    for part, stream in zip(("main", "call", "jump", "rc"), w.bcj2_encode(code)):
        with open(os.path.join(raw, "bcj2." + part), "wb") as f:
            f.write(stream)
    with open(os.path.join(raw, "bcj2.bin"), "wb") as f:
        f.write(code)
    with open(os.path.join(raw, "x86.bin"), "wb") as f:
        f.write(code)
    with open(os.path.join(raw, "x86.bcj"), "wb") as f:
        f.write(w.x86_encode(code))


def plain_header(entries, folders, counts=None, sizes=None, crcs=None):
    """A plain header over explicit folders."""
    streamed = [e for e in entries if e.data]
    counts = counts if counts is not None else [1] * len(folders)
    sizes = sizes if sizes is not None else []
    crcs = crcs if crcs is not None else [w.crc32(e.data) for e in streamed]
    header = bytes([w.K_HEADER, w.K_MAIN_STREAMS]) + w.encode_streams(folders, 0, counts, sizes, crcs)
    return header + w.encode_files(entries) + bytes([w.K_END])


def bad(outdir):
    a, b, c = text(20, 1000), text(21, 1000), text(22, 1000)
    entries = [w.Entry("a.txt", a), w.Entry("b.txt", b), w.Entry("c.txt", c)]
    folders = [w.make_folder(d, "lzma") for d in (a, b, c)]
    packed = b"".join(f.packs[0] for f in folders)
    crcs = [w.crc32(a), w.crc32(b) ^ 1, w.crc32(c)]
    write(outdir, "bad_file_crc", w.finish(packed, plain_header(entries, folders, crcs=crcs)),
          {"a.txt": a})

    folder = w.make_folder(a + b, "lzma")
    folder.crc = w.crc32(a + b) ^ 0x100
    two = entries[:2]
    write(outdir, "bad_folder_crc",
          w.finish(folder.packs[0], plain_header(two, [folder], [2], [len(a)])), {})

    good_one = w.build([w.Entry("a.txt", a)])
    broken = bytearray(good_one)
    broken[8] ^= 0xFF
    write(outdir, "bad_start_crc", bytes(broken))
    broken = bytearray(good_one)
    broken[-3] ^= 0x55  # inside the header, whose CRC no longer matches
    write(outdir, "bad_header_crc", bytes(broken))
    broken = bytearray(good_one)
    broken[6] = 1
    write(outdir, "major_version", bytes(broken))
    write(outdir, "truncated", good_one[:-5])
    write(outdir, "not_7z", b"7z\xbc\xaf\x27\x1d" + bytes(40))
    write(outdir, "short", b"7z\xbc\xaf")

    # Methods this decoder does not take: PPMd, BZip2, AES.
    for name, method in (("ppmd", b"\x03\x04\x01"), ("bzip2", b"\x04\x02\x02"), ("aes", b"\x06\xf1\x07\x01")):
        f = w.Folder([w.Coder(method, b"\x05\x00\x00\x10\x00")], [], [0], [len(a)], [a])
        write(outdir, "method_" + name, w.finish(a, plain_header([entries[0]], [f])))

    # LZMA with a property byte out of range, and a stream cut short.
    f = w.make_folder(a, "lzma")
    f.coders[0].props = b"\xe1" + f.coders[0].props[1:]
    write(outdir, "bad_props", w.finish(f.packs[0], plain_header([entries[0]], [f])))
    f = w.make_folder(text(23, 20000), "lzma")
    f.packs[0] = f.packs[0][:len(f.packs[0]) // 2]
    one = [w.Entry("cut.txt", text(23, 20000))]
    write(outdir, "cut_stream", w.finish(f.packs[0], plain_header(one, [f])))

    # A folder declaring nearly 4 GiB from a few bytes, and one declaring more than 4 GiB.
    f = w.make_folder(a, "lzma")
    f.unpack_sizes = [0xFFFFFFF0]
    big = [w.Entry("big.bin", a)]
    write(outdir, "declared_huge", w.finish(f.packs[0], plain_header(big, [f], crcs=[0])))
    f.unpack_sizes = [1 << 33]
    write(outdir, "over_4g", w.finish(f.packs[0], plain_header(big, [f], crcs=[0])))
    f = w.make_folder(a, "copy")
    f.unpack_sizes = [0xFFFFFFF0]
    write(outdir, "declared_huge_copy", w.finish(f.packs[0], plain_header(big, [f], crcs=[0])))

    # Packed stream positions that overflow, and a next-header offset that overflows.
    f = w.make_folder(a, "copy")
    header = bytes([w.K_HEADER, w.K_MAIN_STREAMS]) + w.encode_streams([f], (1 << 64) - 10, [1], [], [w.crc32(a)])
    header += w.encode_files([entries[0]]) + bytes([w.K_END])
    write(outdir, "pack_pos_overflow", w.finish(a, header))
    write(outdir, "next_offset_overflow", w.signature_header((1 << 64) - 16, 100, 0) + bytes(200))

    # Sub-stream sizes adding up to more than their folder.
    f = w.make_folder(a + b, "lzma")
    write(outdir, "substream_sizes",
          w.finish(f.packs[0], plain_header(two, [f], [2], [len(a) + len(b) + 1])))

    # Headers that nest or loop: a packed header that unpacks to another packed header,
    # and a packed header whose packed stream is the packed header itself.
    inner = w.build([w.Entry("a.txt", a)], encode_header=True)
    inner_header = inner[32 + struct.unpack("<Q", inner[12:20])[0]:]
    packed_inner = inner[32:32 + struct.unpack("<Q", inner[12:20])[0]]
    folder = w.make_folder(inner_header, "copy", folder_crc=True)
    outer = bytes([w.K_ENCODED_HEADER]) + w.encode_streams([folder], len(packed_inner))
    write(outdir, "nested_header", w.signature_header(len(packed_inner) + len(inner_header), len(outer),
                                                      w.crc32(outer)) + packed_inner + inner_header + outer)
    # Self-reference: the packed stream of the header is the header's own bytes.
    for size_guess in range(1, 100):
        folder = w.Folder([w.Coder(w.ID_COPY)], [], [0], [size_guess], [b"\0" * size_guess])
        looped = bytes([w.K_ENCODED_HEADER]) + w.encode_streams([folder], 0)
        if len(looped) == size_guess:
            break
    write(outdir, "looped_header", w.signature_header(0, len(looped), w.crc32(looped)) + looped)

    # Names: an unpaired surrogate.
    header = plain_header([w.Entry("\ud800x.txt", a)], [w.make_folder(a, "copy")])
    write(outdir, "bad_name", w.finish(a, header))

    # A BCJ2 folder whose range-coded stream is cut off.
    code = x86_code(30, 20000)
    f = w.make_folder(code, "bcj2_copy")
    f.packs[3] = f.packs[3][:3]
    write(outdir, "bcj2_cut", w.finish(b"".join(f.packs), plain_header([w.Entry("p.exe", code)], [f])))


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    good(outdir)
    bad(outdir)


if __name__ == "__main__":
    main()
