#!/usr/bin/env python3
"""Times scan requests to a running engine, one file per request.

client.py avcore|clamd SOCKET ROUNDS FILE... prints per_request_us and found.
avcore: the engine's SOCK_SEQPACKET socket, the path as the message, the reply back.
clamd: its stream socket, "zSCAN path" and the NUL-terminated reply.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from scan_clients import avcore_request, clamd_request  # noqa: E402

mode, path, rounds, files = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]


def avcore(file):
    return avcore_request(path, file) != ""


def clamd(file):
    reply = clamd_request(path, file)
    return reply != "" and not reply.startswith("ERROR: ")


scan = avcore if mode == "avcore" else clamd
found = 0
start = time.perf_counter()
for _ in range(rounds):
    for f in files:
        found += scan(f)
elapsed = time.perf_counter() - start
print("per_request_us=%.1f found=%d" % (elapsed * 1e6 / (rounds * len(files)), found))
