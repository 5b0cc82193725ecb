#!/usr/bin/env python3
"""Signature lists for the database benchmark.

gen.py COUNT OUT_DIR SAMPLE_DIR writes, from a fixed seed:
  SAMPLE_DIR/fNNN.bin   200 small binary files (1 to 4 KiB); the first 20 are "known"
  OUT_DIR/binary.lst    COUNT - 21 random records and the 20 known files, md5:size:name
  OUT_DIR/text.lst      the EICAR test file (a text file)
  OUT_DIR/clam.hdb      the same COUNT signatures for ClamAV
Half of the random records have sizes in the range of the sample files, so the tables
the samples are looked up in are the crowded ones.
"""
import hashlib
import os
import random
import sys

count, out_dir, sample_dir = int(sys.argv[1]), sys.argv[2], sys.argv[3]
rng = random.Random(1)
os.makedirs(out_dir, exist_ok=True)
os.makedirs(sample_dir, exist_ok=True)

known = []
for i in range(200):
    data = bytes([0]) + rng.randbytes(rng.randint(1024, 4096) - 1)
    path = os.path.join(sample_dir, "f%03d.bin" % i)
    with open(path, "wb") as f:
        f.write(data)
    if i < 20:
        known.append("%s:%d:Trojan.Win32.Known%d" % (hashlib.md5(data).hexdigest(), len(data), i))

eicar = ("X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS" + "-TEST-FILE!$H+H*").encode()
text = ["%s:%d:Virus.DOS.EICAR-Test-File" % (hashlib.md5(eicar).hexdigest(), len(eicar))]

kinds = ["Trojan.Win32", "Worm.Win32", "Backdoor.Win32", "Virus.W32", "Trojan.JS", "Adware.Win32"]
with open(os.path.join(out_dir, "binary.lst"), "w") as binary:
    for i in range(count - len(known) - len(text)):
        size = rng.randint(1024, 4096) if i % 2 else rng.randint(4097, 2000000)
        binary.write("%032x:%d:%s.Gen%d\n" % (rng.getrandbits(128), size, kinds[i % len(kinds)], i % 50000))
    binary.write("".join(k + "\n" for k in known))
with open(os.path.join(out_dir, "text.lst"), "w") as f:
    f.write("".join(t + "\n" for t in text))
with open(os.path.join(out_dir, "clam.hdb"), "w") as clam:
    for name in ("binary.lst", "text.lst"):
        with open(os.path.join(out_dir, name)) as f:
            clam.write(f.read())
