#!/usr/bin/env python3
"""Builds a MIME message with Python's email package and, beside it, the files the mail
plug-in must extract from it, as Python's own parser decodes them.

usage: make_mail.py MAIL EXPECT_DIR SEED CRLF(0|1)

EXPECT_DIR gets one file per part under the name the plug-in gives it ("part<N>" for a
part without a name, "2_<name>" for a repeated name); an attached message NAME.eml gets a
folder NAME.eml.d holding what its own extraction must give.
"""
import email
import email.policy
import os
import random
import sys
from email.message import EmailMessage


def build_inner(rng):
    inner = EmailMessage()
    inner["From"] = "inner@example.com"
    inner["Subject"] = "forwarded"
    inner.set_content("inner text\n")
    inner.add_attachment(rng.randbytes(3000), maintype="application", subtype="octet-stream",
                         filename="inner.bin")
    return inner


def build(rng):
    msg = EmailMessage()
    msg["From"] = "a@example.com"
    msg["To"] = "b@example.com"
    msg["Subject"] = "fixture"
    msg.set_content("plain text body with an accent: caf\u00e9\n" * 20)
    msg.add_alternative("<html><body><p>html body</p></body></html>\n", subtype="html")
    msg.add_attachment(rng.randbytes(10000), maintype="application", subtype="octet-stream",
                       filename="data.bin")
    msg.add_attachment(rng.randbytes(500), maintype="application", subtype="octet-stream",
                       filename="\u30c6\u30b9\u30c8 \u8cc7\u6599.xls")
    msg.add_attachment(rng.randbytes(700), maintype="application", subtype="octet-stream",
                       filename="DATA.BIN")
    msg.add_attachment("text attachment \u00e4\u00f6\u00fc\n" * 30, subtype="plain",
                       filename="notes.txt", cte="quoted-printable")
    msg.add_attachment(rng.randbytes(100), maintype="application", subtype="octet-stream")
    msg.add_attachment(build_inner(rng), filename="fwd.eml")
    return msg


class Names:
    def __init__(self):
        self.taken = set()

    def take(self, name):
        candidate, n = name, 2
        while candidate.lower() in self.taken:
            candidate = f"{n}_{name}"
            n += 1
        self.taken.add(candidate.lower())
        return candidate


def leaves(part):
    if part.is_multipart() and part.get_content_maintype() == "multipart":
        for sub in part.get_payload():
            yield from leaves(sub)
    else:
        yield part


def expect(raw, folder):
    """Writes what extracting `raw` must give into folder."""
    os.makedirs(folder, exist_ok=True)
    msg = email.message_from_bytes(raw, policy=email.policy.compat32)
    names = Names()
    for index, part in enumerate(leaves(msg), 1):
        name = part.get_filename() or f"part{index}"
        if part.get_content_type() == "message/rfc822":
            if not name.lower().endswith(".eml"):
                name += ".eml"
            linesep = "\r\n" if b"\r\n" in raw else "\n"
            inner = part.get_payload(0).as_bytes(policy=email.policy.compat32.clone(linesep=linesep))
            name = names.take(name)
            expect(inner, os.path.join(folder, name + ".d"))
            continue
        data = part.get_payload(decode=True)
        if data:
            with open(os.path.join(folder, names.take(name)), "wb") as f:
                f.write(data)


def main():
    mail, folder, seed, crlf = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
    rng = random.Random(seed)
    policy = email.policy.SMTP if crlf else email.policy.default
    raw = build(rng).as_bytes(policy=policy)
    with open(mail, "wb") as f:
        f.write(raw)
    expect(raw, folder)


if __name__ == "__main__":
    main()
