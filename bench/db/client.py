#!/usr/bin/env python3
"""Times scan requests to a running engine, one file per request.

client.py avcore|clamd SOCKET ROUNDS FILE... prints per_request_us and found.
avcore: the engine's SOCK_SEQPACKET socket, the path as the message, the reply back.
clamd: its stream socket, "zSCAN path" and the NUL-terminated reply.
"""
import socket
import sys
import time

mode, path, rounds, files = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]


def avcore(file):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect(path)
    s.send(file.encode())
    reply = s.recv(300)
    s.close()
    return len(reply) > 0


def clamd(file):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(b"zSCAN " + file.encode() + b"\0")
    reply = b""
    while not reply.endswith(b"\0"):
        chunk = s.recv(4096)
        if not chunk:
            break
        reply += chunk
    s.close()
    return reply.rstrip(b"\0").endswith(b"FOUND")


scan = avcore if mode == "avcore" else clamd
found = 0
start = time.perf_counter()
for _ in range(rounds):
    for f in files:
        found += scan(f)
elapsed = time.perf_counter() - start
print("per_request_us=%.1f found=%d" % (elapsed * 1e6 / (rounds * len(files)), found))
