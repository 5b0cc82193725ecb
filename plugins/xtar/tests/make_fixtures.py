#!/usr/bin/env python3
"""Writes the tar fixtures of the xtar tests into the folder given as argument."""
import gzip
import io
import os
import sys
import tarfile

MTIME = 1_000_000_000  # 2001-09-09


def member(name, data=b"", mode=0o644, kind=tarfile.REGTYPE, mtime=MTIME):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    info.type = kind
    info.mtime = mtime
    return info, io.BytesIO(data) if data else None


def write_tar(path, members, fmt=tarfile.USTAR_FORMAT, encoding="utf-8"):
    with tarfile.open(path, "w", format=fmt, encoding=encoding) as tar:
        for info, data in members:
            tar.addfile(info, data)


def header_block(name, size, chksum_delta=0, size_text=None):
    """One ustar header with a correct (or deliberately wrong) checksum."""
    info = tarfile.TarInfo(name)
    info.size = size
    info.mtime = MTIME
    block = bytearray(info.tobuf(format=tarfile.USTAR_FORMAT))
    if size_text is not None:
        block[124:136] = size_text.ljust(12, b"\0")[:12]
    block[148:156] = b" " * 8
    chksum = sum(block) + chksum_delta
    block[148:156] = b"%06o\0 " % chksum
    return bytes(block)


def pad(data):
    return data + b"\0" * (-len(data) % 512)


def main(out):
    os.makedirs(out, exist_ok=True)
    j = lambda name: os.path.join(out, name)

    write_tar(j("basic.tar"), [
        member("a.txt", b"hello\n"),
        member("dir/", kind=tarfile.DIRTYPE, mode=0o755),
        member("dir/a.txt", b"inside\n"),
        member("ro.txt", b"read only\n", mode=0o444),
        member("n" * 100, b"long name\n"),
        member("link", kind=tarfile.SYMTYPE),
    ])
    with open(j("basic.tar"), "rb") as f:
        basic = f.read()
    with open(j("basic.tar.gz"), "wb") as f:
        f.write(gzip.compress(basic, mtime=0))

    write_tar(j("evil.tar"), [
        member("/etc/x", b"1"),
        member("C:\\x", b"2"),
        member("../../y", b"3"),
        member("a/../../../z", b"4"),
    ])

    # A GNU long-name record: its own name field names the record, the next member
    # keeps its 100-byte field.
    long_name = "L" * 150 + ".txt"
    write_tar(j("gnulong.tar"), [member(long_name, b"long\n")], fmt=tarfile.GNU_FORMAT)

    ok = header_block("first.txt", 5) + pad(b"first")
    with open(j("badsum.tar"), "wb") as f:
        f.write(ok + header_block("second.txt", 6, chksum_delta=1) + pad(b"second") + b"\0" * 1024)
    with open(j("truncated.tar"), "wb") as f:
        f.write(ok + header_block("second.txt", 6)[:200])
    # Data cut short: the member keeps what there is.
    with open(j("shortdata.tar"), "wb") as f:
        f.write(ok + header_block("cut.txt", 5000) + b"x" * 1000)
    # Garbage in the size field reads as 0.
    with open(j("garbage.tar"), "wb") as f:
        f.write(header_block("g.txt", 0, size_text=b"zz12") + ok + b"\0" * 1024)
    # The archive time fields of the older GNU layout: access time at offset 345.
    block = bytearray(header_block("t.txt", 1))
    block[345:357] = b"%011o\0" % (MTIME + 3600)
    block[148:156] = b" " * 8
    block[148:156] = b"%06o\0 " % sum(block)
    with open(j("atime.tar"), "wb") as f:
        f.write(bytes(block) + pad(b"t") + b"\0" * 1024)

    with open(j("zeroblock.tar"), "wb") as f:
        f.write(b"\0" * 1024)
    with open(j("empty.tar"), "wb") as f:
        pass
    with open(j("text.txt"), "wb") as f:
        f.write((b"plain text line\n" * 7)[:100])
    with open(j("fake.bz2"), "wb") as f:
        f.write(b"BZh91AY&SY" + b"\0" * 100)

    # Names in code page 932 whose trail byte is 0x5C, and in UTF-8.
    raw = lambda b: b.decode("latin-1")
    write_tar(j("names.tar"), [
        member(raw(b"\x95\x5c.txt"), b"sjis"),
        member(raw("\u65e5\u672c/\u8a9e.txt".encode()), b"utf8"),
    ], encoding="latin-1")


if __name__ == "__main__":
    main(sys.argv[1])
