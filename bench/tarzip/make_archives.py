#!/usr/bin/env python3
"""Writes the benchmark archives (the same files as bench.tar and bench.zip, deflate
level 6) into the folder given, unless they are there already. The content comes from a
seeded generator, so every run measures the same bytes."""
import io
import os
import random
import sys
import tarfile
import zipfile

TOTAL = 80 * 1024 * 1024
WORDS = ("mail scan virus archive header the of and to in deflate zip tar member "
         "folder engine request signature database message content report").split()


def file_content(rnd, size):
    out = bytearray()
    while len(out) < size:
        kind = rnd.random()
        if kind < 0.70:
            out += " ".join(rnd.choice(WORDS) for _ in range(rnd.randint(5, 40))).encode() + b"\n"
        elif kind < 0.85:
            out += rnd.randbytes(rnd.randint(16, 512))
        elif len(out) > 4096:
            start = rnd.randrange(len(out) - 1024)
            out += out[start:start + rnd.randint(64, 1024)]
        else:
            out += bytes([rnd.randrange(256)]) * rnd.randint(8, 200)
    return bytes(out[:size])


def main(folder):
    tar_path = os.path.join(folder, "bench.tar")
    zip_path = os.path.join(folder, "bench.zip")
    if os.path.exists(tar_path) and os.path.exists(zip_path):
        return
    os.makedirs(folder, exist_ok=True)
    rnd = random.Random(20240601)
    files = []
    total = 0
    while total < TOTAL:
        # Mostly small files, some large ones: the mix a mail archive brings.
        size = int(rnd.choice([2_000, 20_000, 200_000, 2_000_000]) * rnd.uniform(0.2, 1.5))
        name = "d%02d/f%05d.%s" % (len(files) % 17, len(files), rnd.choice(["txt", "bin", "doc"]))
        files.append((name, file_content(rnd, size)))
        total += size
    with tarfile.open(tar_path + ".tmp", "w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in files:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 1_700_000_000
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
    with zipfile.ZipFile(zip_path + ".tmp", "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for name, data in files:
            z.writestr(zipfile.ZipInfo(name, date_time=(2023, 11, 14, 22, 13, 20)), data,
                       compress_type=zipfile.ZIP_DEFLATED, compresslevel=6)
    os.replace(tar_path + ".tmp", tar_path)
    os.replace(zip_path + ".tmp", zip_path)


if __name__ == "__main__":
    main(sys.argv[1])
