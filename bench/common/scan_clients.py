"""Scan requests to the engine and to clamd, one file per connection, as the benchmarks send them.

avcore: the engine's SOCK_SEQPACKET socket, the path as the message, the reply back.
clamd: its stream socket, "zSCAN path" and the NUL-terminated reply.
"""
import socket


def avcore_request(sock_path, path, timeout=600):
    """The engine's reply: a detection name, or empty for a clean file."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.settimeout(timeout)
    s.connect(sock_path)
    s.send(path.encode())
    reply = s.recv(300)
    s.close()
    return reply.decode(errors="replace")


def clamd_request(sock_path, path, timeout=600):
    """clamd's detection name, empty for a clean file, or "ERROR: ..." when it could not scan."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(sock_path)
    s.sendall(b"zSCAN " + path.encode() + b"\0")
    reply = b""
    while not reply.endswith(b"\0"):
        chunk = s.recv(4096)
        if not chunk:
            break
        reply += chunk
    s.close()
    text = reply.rstrip(b"\0").decode(errors="replace")
    if text.endswith(" FOUND"):
        return text[:-6].rsplit(": ", 1)[-1]
    if text.endswith(" ERROR"):
        return "ERROR: " + text.rsplit(": ", 1)[-1]
    return ""
