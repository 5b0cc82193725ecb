"""A small 7z archive writer for test fixtures.

Writes the 7z container (signature header, packed streams, plain or LZMA-packed header)
around streams made with Python's lzma module (raw LZMA1, x86 BCJ) and a test-only BCJ2
encoder. Coders are laid out as 7z archives usually have them: a compressor followed by its
filter, and for BCJ2 three compressors feeding the filter.
"""

import lzma
import struct
import zlib

SIGNATURE = b"7z\xbc\xaf\x27\x1c"

K_END, K_HEADER, K_MAIN_STREAMS, K_FILES = 0x00, 0x01, 0x04, 0x05
K_PACK_INFO, K_UNPACK_INFO, K_SUBSTREAMS = 0x06, 0x07, 0x08
K_SIZE, K_CRC, K_FOLDER, K_CODERS_UNPACK_SIZE, K_NUM_UNPACK_STREAM = 0x09, 0x0A, 0x0B, 0x0C, 0x0D
K_EMPTY_STREAM, K_EMPTY_FILE, K_NAME, K_MTIME, K_ATTRIBUTES = 0x0E, 0x0F, 0x11, 0x14, 0x15
K_ENCODED_HEADER = 0x17

ID_COPY = b"\x00"
ID_LZMA = b"\x03\x01\x01"
ID_BCJ = b"\x03\x03\x01\x03"
ID_BCJ2 = b"\x03\x03\x01\x1b"


def crc32(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def number(n):
    """The format's variable-length number."""
    for extra in range(9):
        bits = 64 if extra == 8 else (56 if extra == 7 else 8 * extra + 7 - extra)
        if n < (1 << bits):
            if extra == 8:
                return b"\xff" + n.to_bytes(8, "little")
            first = ((0xFF << (8 - extra)) & 0xFF) | (n >> (8 * extra))
            return bytes([first]) + (n & ((1 << (8 * extra)) - 1)).to_bytes(extra, "little")
    raise ValueError(n)


def bit_vector(bits):
    out = bytearray((len(bits) + 7) // 8)
    for i, b in enumerate(bits):
        if b:
            out[i // 8] |= 0x80 >> (i % 8)
    return bytes(out)


def digests(crcs):
    return b"\x01" + b"".join(struct.pack("<I", c) for c in crcs)


# ---- streams -----------------------------------------------------------------------

def lzma_props(lc=3, lp=0, pb=2, dict_size=1 << 20):
    return bytes([(pb * 5 + lp) * 9 + lc]) + struct.pack("<I", dict_size)


def lzma1(data, lc=3, lp=0, pb=2, dict_size=1 << 20, x86=False, preset=6):
    """Raw LZMA1 (with an end marker) of data, or of its BCJ form when x86 is set."""
    filters = [{"id": lzma.FILTER_X86}] if x86 else []
    filters.append({"id": lzma.FILTER_LZMA1, "preset": preset, "lc": lc, "lp": lp, "pb": pb,
                    "dict_size": dict_size})
    return lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)


def x86_encode(data):
    """The BCJ form of data, as the x86 filter writes it."""
    packed = lzma1(data, x86=True)
    return lzma.decompress(packed, format=lzma.FORMAT_RAW,
                           filters=[{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 20}])


class RangeEncoder:
    def __init__(self):
        self.low, self.range, self.cache, self.cache_size = 0, 0xFFFFFFFF, 0, 1
        self.out = bytearray()

    def bit(self, probs, i, bit):
        bound = (self.range >> 11) * probs[i]
        if bit == 0:
            self.range = bound
            probs[i] += (2048 - probs[i]) >> 5
        else:
            self.low += bound
            self.range -= bound
            probs[i] -= probs[i] >> 5
        while self.range < (1 << 24):
            self.range = (self.range << 8) & 0xFFFFFFFF
            self.shift_low()

    def shift_low(self):
        if self.low < 0xFF000000 or self.low >= (1 << 32):
            carry = self.low >> 32
            temp = self.cache
            while True:
                self.out.append((temp + carry) & 0xFF)
                temp = 0xFF
                self.cache_size -= 1
                if self.cache_size == 0:
                    break
            self.cache = (self.low >> 24) & 0xFF
        self.cache_size += 1
        self.low = (self.low & 0x00FFFFFF) << 8

    def finish(self):
        for _ in range(5):
            self.shift_low()
        return bytes(self.out)


def bcj2_encode(data):
    """Splits x86 code into the four BCJ2 streams: main, CALL targets, JMP targets and the
    range-coded choices. A branch is converted when its target lies inside the data."""
    main, call, jump = bytearray(), bytearray(), bytearray()
    probs = [1024] * 258
    rc = RangeEncoder()
    prev, i, n = 0, 0, len(data)
    while i < n:
        b = data[i]
        main.append(b)
        i += 1
        if not ((b & 0xFE) == 0xE8 or (prev == 0x0F and (b & 0xF0) == 0x80)):
            prev = b
            continue
        if i == n:
            break
        idx = prev if b == 0xE8 else (256 if b == 0xE9 else 257)
        convert = False
        if i + 4 <= n:
            rel = struct.unpack("<i", data[i:i + 4])[0]
            convert = 0 <= i + 4 + rel < n
        rc.bit(probs, idx, 1 if convert else 0)
        if not convert:
            prev = b
            continue
        target = (struct.unpack("<I", data[i:i + 4])[0] + i + 4) & 0xFFFFFFFF
        (call if b == 0xE8 else jump).extend(struct.pack(">I", target))
        prev = data[i + 3]
        i += 4
    return bytes(main), bytes(call), bytes(jump), rc.finish()


# ---- folders -----------------------------------------------------------------------

class Coder:
    def __init__(self, method, props=b"", num_in=1, num_out=1):
        self.method, self.props, self.num_in, self.num_out = method, props, num_in, num_out

    def encode(self):
        flags = len(self.method)
        if self.num_in != 1 or self.num_out != 1:
            flags |= 0x10
        if self.props:
            flags |= 0x20
        out = bytes([flags]) + self.method
        if flags & 0x10:
            out += number(self.num_in) + number(self.num_out)
        if self.props:
            out += number(len(self.props)) + self.props
        return out


class Folder:
    def __init__(self, coders, bind_pairs, packed, unpack_sizes, packs, crc=None):
        self.coders, self.bind_pairs, self.packed = coders, bind_pairs, packed
        self.unpack_sizes, self.packs, self.crc = unpack_sizes, packs, crc

    def encode(self):
        out = number(len(self.coders)) + b"".join(c.encode() for c in self.coders)
        for i, o in self.bind_pairs:
            out += number(i) + number(o)
        if len(self.packed) > 1:
            out += b"".join(number(p) for p in self.packed)
        return out


def simple_coder(data, method, **lzma_args):
    """A Copy or LZMA coder over data: (coder, packed bytes)."""
    if method == "copy":
        return Coder(ID_COPY), data
    props = lzma_props(**{k: v for k, v in lzma_args.items() if k in ("lc", "lp", "pb", "dict_size")})
    return Coder(ID_LZMA, props), lzma1(data, **lzma_args)


def make_folder(data, layout="lzma", folder_crc=False, **lzma_args):
    """One folder holding data in the given coder layout."""
    n = len(data)
    crc = crc32(data) if folder_crc else None
    if layout in ("copy", "lzma"):
        coder, packed = simple_coder(data, layout, **lzma_args)
        return Folder([coder], [], [0], [n], [packed], crc)
    if layout == "bcj_lzma":
        props = lzma_props(**lzma_args)
        return Folder([Coder(ID_LZMA, props), Coder(ID_BCJ)], [(1, 0)], [0], [n, n],
                      [lzma1(data, x86=True, **lzma_args)], crc)
    if layout == "bcj_copy":
        return Folder([Coder(ID_COPY), Coder(ID_BCJ)], [(1, 0)], [0], [n, n], [x86_encode(data)], crc)
    if layout == "bcj_first":
        # The filter listed before its compressor, bound the other way round.
        props = lzma_props(**lzma_args)
        return Folder([Coder(ID_BCJ), Coder(ID_LZMA, props)], [(0, 1)], [1], [n, n],
                      [lzma1(data, x86=True, **lzma_args)], crc)
    if layout in ("bcj2_lzma", "bcj2_copy", "bcj2_main_first"):
        method = "copy" if layout == "bcj2_copy" else "lzma"
        main, call, jump, rc = bcj2_encode(data)
        coded = [simple_coder(s, method, **lzma_args) for s in (main, call, jump)]
        bcj2 = Coder(ID_BCJ2, num_in=4)
        if layout == "bcj2_main_first":
            # Main, CALL and JMP coders in that order, the selector stream packed last.
            return Folder([coded[0][0], coded[1][0], coded[2][0], bcj2], [(3, 0), (4, 1), (5, 2)],
                          [0, 1, 2, 6], [len(main), len(call), len(jump), n],
                          [coded[0][1], coded[1][1], coded[2][1], rc], crc)
        # As 7z archives usually have it: the JMP, CALL and main coders, then the filter;
        # packed streams main, selector, CALL, JMP.
        return Folder([coded[2][0], coded[1][0], coded[0][0], bcj2], [(5, 0), (4, 1), (3, 2)],
                      [2, 6, 1, 0], [len(jump), len(call), len(main), n],
                      [coded[0][1], rc, coded[1][1], coded[2][1]], crc)
    raise ValueError(layout)


# ---- archives ----------------------------------------------------------------------

class Entry:
    """A file (data is bytes, possibly empty) or a directory (data is None)."""

    def __init__(self, name, data, mtime=None, attrib=None):
        self.name, self.data, self.mtime, self.attrib = name, data, mtime, attrib


def encode_streams(folders, pack_pos, sub_counts=None, sub_sizes=None, sub_crcs=None):
    packs = [p for f in folders for p in f.packs]
    out = bytes([K_PACK_INFO]) + number(pack_pos) + number(len(packs))
    out += bytes([K_SIZE]) + b"".join(number(len(p)) for p in packs) + bytes([K_END])
    out += bytes([K_UNPACK_INFO, K_FOLDER]) + number(len(folders)) + b"\x00"
    out += b"".join(f.encode() for f in folders)
    out += bytes([K_CODERS_UNPACK_SIZE]) + b"".join(number(s) for f in folders for s in f.unpack_sizes)
    if any(f.crc is not None for f in folders):
        defined = [f.crc is not None for f in folders]
        out += bytes([K_CRC]) + b"\x00" + bit_vector(defined)
        out += b"".join(struct.pack("<I", f.crc) for f in folders if f.crc is not None)
    out += bytes([K_END])
    if sub_counts is not None:
        out += bytes([K_SUBSTREAMS, K_NUM_UNPACK_STREAM]) + b"".join(number(c) for c in sub_counts)
        out += bytes([K_SIZE]) + b"".join(number(s) for s in sub_sizes)
        if sub_crcs:
            out += bytes([K_CRC]) + digests(sub_crcs)
        out += bytes([K_END])
    return out + bytes([K_END])


def encode_files(entries):
    out = bytes([K_FILES]) + number(len(entries))

    def prop(pid, body):
        return bytes([pid]) + number(len(body)) + body

    empty = [e.data is None or len(e.data) == 0 for e in entries]
    if any(empty):
        out += prop(K_EMPTY_STREAM, bit_vector(empty))
        empties = [e for e in entries if e.data is None or len(e.data) == 0]
        if any(e.data is not None for e in empties):
            out += prop(K_EMPTY_FILE, bit_vector([e.data is not None for e in empties]))
    names = b"".join(e.name.encode("utf-16-le", "surrogatepass") + b"\x00\x00" for e in entries)
    out += prop(K_NAME, b"\x00" + names)
    if any(e.mtime is not None for e in entries):
        defined = [e.mtime is not None for e in entries]
        body = (b"\x01" if all(defined) else b"\x00" + bit_vector(defined)) + b"\x00"
        body += b"".join(struct.pack("<Q", e.mtime) for e in entries if e.mtime is not None)
        out += prop(K_MTIME, body)
    attribs = [e.attrib if e.attrib is not None else (0x10 if e.data is None else 0x20) for e in entries]
    out += prop(K_ATTRIBUTES, b"\x01\x00" + b"".join(struct.pack("<I", a) for a in attribs))
    return out + bytes([K_END])


def signature_header(offset, size, crc, major=0):
    start = struct.pack("<QQI", offset, size, crc)
    return SIGNATURE + bytes([major, 4]) + struct.pack("<I", crc32(start)) + start


def build(entries, layout="lzma", solid=True, encode_header=False, file_crcs=True,
          folder_crc=False, folders=None, **lzma_args):
    """A 7z archive of entries. Non-empty files go into one folder (solid) or one folder
    each; `folders` replaces the automatic ones (with one file per folder)."""
    streamed = [e for e in entries if e.data]
    if folders is None:
        groups = [streamed] if solid and streamed else [[e] for e in streamed]
        folders = [make_folder(b"".join(e.data for e in g), layout, folder_crc, **lzma_args) for g in groups]
        counts = [len(g) for g in groups]
    else:
        counts = [1] * len(folders)
    sizes, pos = [], 0
    for count in counts:
        group = streamed[pos:pos + count]
        sizes += [len(e.data) for e in group[:-1]]
        pos += count
    crcs = [crc32(e.data) for e in streamed] if file_crcs else None
    packed = b"".join(p for f in folders for p in f.packs)
    header = bytes([K_HEADER])
    if folders:
        header += bytes([K_MAIN_STREAMS]) + encode_streams(folders, 0, counts, sizes, crcs)
    header += encode_files(entries) + bytes([K_END])
    return finish(packed, header, encode_header)


def finish(packed, header, encode_header=False, major=0):
    """Places the header after the packed streams, LZMA-packed when asked."""
    if encode_header:
        folder = make_folder(header, "lzma", folder_crc=True)
        header = bytes([K_ENCODED_HEADER]) + encode_streams([folder], len(packed))
        packed += folder.packs[0]
    return signature_header(len(packed), len(header), crc32(header), major) + packed + header
