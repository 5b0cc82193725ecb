#!/usr/bin/env python3
"""Writes the zipfile-made fixtures of the xzip tests into the folder given as argument.
Archives with methods Python cannot write are built by the tests themselves."""
import os
import sys
import warnings
import zipfile

warnings.filterwarnings("ignore", "Duplicate name")

DATE = (2001, 9, 9, 1, 46, 40)


def info(name, date=DATE, attr=0, system=3):
    zi = zipfile.ZipInfo(name, date_time=date)
    zi.external_attr = attr
    zi.create_system = system
    return zi


def main(out):
    os.makedirs(out, exist_ok=True)
    j = lambda name: os.path.join(out, name)

    with zipfile.ZipFile(j("basic.zip"), "w") as z:
        z.writestr(info("stored.txt"), b"stored data\n", compress_type=zipfile.ZIP_STORED)
        z.writestr(info("dir/", attr=0x10), b"")
        z.writestr(info("dir/deflated.txt"), b"deflated " * 1000, compress_type=zipfile.ZIP_DEFLATED)
        z.writestr(info("ro.txt", attr=0x01, system=0), b"read only\n", compress_type=zipfile.ZIP_DEFLATED)

    with zipfile.ZipFile(j("names.zip"), "w") as z:
        for name, data in [("../../evil.txt", b"1"), ("/abs/x.txt", b"2"), ("a:b?.txt", b"3"),
                           ("a.txt", b"first"), ("a.txt", b"second"), ("c\x01d.txt", b"4"),
                           ("v.txt;12", b"5")]:
            z.writestr(info(name), data)
        # Made on a system that writes "\\" between folders.
        z.writestr(info("win\\sub\\w.txt", system=0), b"6")

    with zipfile.ZipFile(j("bzip2.zip"), "w") as z:
        z.writestr(info("b.txt"), b"bzip2 data " * 10, compress_type=zipfile.ZIP_BZIP2)
        z.writestr(info("s.txt"), b"stored", compress_type=zipfile.ZIP_STORED)

    with zipfile.ZipFile(j("empty.zip"), "w"):
        pass

    # An archive behind 1,000 bytes of something else (a self-extractor's stub).
    with open(j("basic.zip"), "rb") as f:
        basic = f.read()
    with open(j("prefixed.zip"), "wb") as f:
        f.write(b"MZ" + b"\x90" * 998 + basic)

    with open(j("notzip.txt"), "wb") as f:
        f.write(b"just some text, no archive here\n" * 10)


if __name__ == "__main__":
    main(sys.argv[1])
