#!/usr/bin/env python3
"""The benchmark corpus: a reproducible mail-server workload.

gen.py [--build DIR] [--out DIR] [--records N] [--formats auto|all|LIST] [--scale F] [--force]

Writes into OUT (default DIR/bench-corpus, DIR defaulting to build):
  clean/     mails with text, HTML and office-style attachments (documents, sheets, PDF,
             pictures, clean archives), and some bare attachments
  infected/  the EICAR test file (and a few known sample files) at every nesting the
             engine can open: each archive format, each encoding, mail in mail; bare and
             carried by a mail
  large/     one large clean file of each container type
  db/avcore/database   N signature records built with avdb: the samples above and
                       random records
  db/clamd/bench.hdb   the same signatures for ClamAV ("md5:size:name")
  manifest.tsv         path, class (clean, infected, large), nesting, expected name
A format is used when its plug-in is in DIR/bin and its maker is at hand (--formats auto),
or whenever its maker is at hand (--formats all), or as listed (e.g. zip,gz,mail).
Everything comes from fixed seeds and fixed times, so two runs give the same files
(ARJ archives carry their creation time). A run whose inputs match the last one's
returns at once.
"""
import argparse
import base64
import binascii
import bz2
import email.policy
import gzip
import hashlib
import io
import json
import os
import random
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile
import zlib
from email.message import EmailMessage

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "plugins", "x7z", "tests"))
import sevenzip_writer  # noqa: E402

EICAR = ("X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS" + "-TEST-FILE!$H+H*").encode()
EICAR_NAME = "Virus.DOS.EICAR-Test-File"
FIXED_TIME = 1704067200  # 2024-01-01 00:00:00 UTC
VERSION = "1"  # bump when the output changes for the same inputs

# Format: (plug-in file, file name suffix, members it holds: "many" or "one").
FORMATS = {
    "zip": ("xzip", ".zip", "many"),
    "tar": ("xtar", ".tar", "many"),
    "gz": ("xgzip", ".gz", "one"),
    "bz2": ("xbz2", ".bz2", "one"),
    "Z": ("xunz", ".Z", "one"),
    "7z": ("x7z", ".7z", "many"),
    "rar": ("xrar", ".rar", "many"),
    "cab": ("xcab", ".cab", "many"),
    "szdd": ("xms", "_", "one"),
    "arj": ("xarj", ".arj", "many"),
    "lha": ("xlha", ".lzh", "many"),
    "gca": ("xgca", ".gca", "many"),
    "uue": ("xuue", ".uue", "one"),
    "xxe": ("xxxe", ".xxe", "one"),
    "b64": ("xb64", ".b64", "one"),
    "mail": ("xmail", ".eml", "many"),
}

# Nestings of the test file, innermost wrapper first. Each is written bare and carried
# by a mail as an attachment (a mail is itself carried by a mail: mail in mail).
CHAINS = [[f] for f in FORMATS if f != "mail"] + [
    ["zip", "zip"], ["tar", "gz"], ["tar", "bz2"], ["tar", "Z"], ["zip", "7z"], ["zip", "rar"],
    ["zip", "cab"], ["gz", "zip"], ["zip", "tar", "gz"], ["7z", "zip", "tar"], ["lha", "zip"],
    ["arj", "zip"], ["gca", "zip"], ["szdd", "cab"], ["b64", "zip"], ["uue", "tar"],
    ["zip", "zip", "zip", "zip"], ["zip", "mail"], ["mail", "mail"],
    ["zip", "mail", "zip"],
]

WORDS = ("the of and to in is for on that with as this by are be from at or an will it we "
         "invoice order shipment meeting report quarter budget review project schedule "
         "customer account payment delivery contract proposal draft agenda minutes attached "
         "please find regards thanks team office department update status request approval "
         "server network backup storage release version build test deploy migration issue "
         "ticket support service price quote sales market figure table summary analysis "
         "tomorrow monday friday week month year morning afternoon call note reminder").split()


def zip_bytes(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for n, d in members:
            info = zipfile.ZipInfo(n, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            z.writestr(info, d)
    return buf.getvalue()


class Maker:
    """Writes containers; knows which formats it can write here."""

    def __init__(self, build, work):
        self.build, self.work = build, work
        self.writer = os.path.join(build, "bench", "corpus_writer")
        self.lzhpack = os.path.join(build, "tests", "lzhpack")
        self.counter = 0

    def available(self, fmt):
        need = {"Z": shutil.which("compress"), "szdd": shutil.which("mscompress"),
                "cab": shutil.which("gcab"), "arj": shutil.which("arj"),
                "lha": os.access(self.lzhpack, os.X_OK),
                "gca": os.access(self.writer, os.X_OK), "rar": os.access(self.writer, os.X_OK),
                "xxe": os.access(self.writer, os.X_OK)}
        return bool(need.get(fmt, True))

    def _stage(self, members):
        """Writes members into a fresh folder with fixed times; returns it and the names."""
        self.counter += 1
        folder = os.path.join(self.work, "s%d" % self.counter)
        os.makedirs(folder)
        names = []
        for name, data in members:
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, (FIXED_TIME, FIXED_TIME))
            names.append(name)
        return folder, names

    def _run(self, args, cwd, out):
        subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out, "rb") as f:
            return f.read()

    def make(self, fmt, members, name):
        """The container bytes of `members` ((name, bytes) pairs) in format `fmt`."""
        if fmt == "zip":
            return zip_bytes(members)
        if fmt == "tar":
            buf = io.BytesIO()
            with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
                for n, d in members:
                    info = tarfile.TarInfo(n)
                    info.size, info.mtime, info.mode = len(d), FIXED_TIME, 0o644
                    info.uname = info.gname = "mail"
                    t.addfile(info, io.BytesIO(d))
            return buf.getvalue()
        if fmt == "gz":
            buf = io.BytesIO()
            with gzip.GzipFile(filename=members[0][0], mode="wb", fileobj=buf, mtime=FIXED_TIME) as g:
                g.write(members[0][1])
            return buf.getvalue()
        if fmt == "bz2":
            return bz2.compress(members[0][1])
        if fmt == "7z":
            return sevenzip_writer.build([sevenzip_writer.Entry(n, d) for n, d in members])
        if fmt == "uue":
            data = members[0][1]
            lines = [binascii.b2a_uu(data[i:i + 45], backtick=True) for i in range(0, len(data), 45)]
            return b"begin 644 " + members[0][0].encode() + b"\n" + b"".join(lines) + b"`\nend\n"
        if fmt == "b64":
            return base64.encodebytes(members[0][1])
        folder, names = self._stage(members)
        out = os.path.join(folder, "out")
        if fmt == "Z":
            with open(out, "wb") as f:
                subprocess.run(["compress", "-c", "-f", names[0]], cwd=folder, check=True, stdout=f)
            with open(out, "rb") as f:
                return f.read()
        if fmt == "szdd":
            return self._run(["mscompress", names[0]], folder, os.path.join(folder, names[0] + "_"))
        if fmt == "cab":
            return self._run(["gcab", "-c", "-z", "-n", out] + names, folder, out)
        if fmt == "arj":
            return self._run(["arj", "a", "-m1", "-y", "-e", out + ".arj"] + names, folder, out + ".arj")
        if fmt == "lha":
            return self._run([self.lzhpack, "lh5", "2", out] + names, folder, out)
        if fmt in ("gca", "rar", "xxe"):
            return self._run([self.writer, fmt, out] + names, folder, out)
        raise ValueError(fmt)


def words(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def paragraphs(rng, count):
    out = []
    for _ in range(count):
        s = words(rng, rng.randint(30, 120))
        out.append(s[0].upper() + s[1:] + ".")
    return "\n\n".join(out)


def html_of(text, rng):
    body = "".join("<p>%s</p>\n" % p for p in text.split("\n\n"))
    return ('<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>%s</title>'
            '<style>body{font-family:sans-serif}</style></head>\n<body>\n<h1>%s</h1>\n%s'
            '<table><tr><td>%d</td><td>%d</td></tr></table>\n</body></html>\n'
            % (words(rng, 3), words(rng, 4), body, rng.randint(1, 9999), rng.randint(1, 9999)))


def office_doc(rng, size):
    """A word-processing document in the Office Open XML layout (a zip of XML parts)."""
    text = paragraphs(rng, max(1, size // 600))
    xml = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:document><w:body>'
           + "".join("<w:p><w:r><w:t>%s</w:t></w:r></w:p>" % p for p in text.split("\n\n"))
           + "</w:body></w:document>")
    parts = [("[Content_Types].xml", b'<?xml version="1.0"?><Types/>'),
             ("_rels/.rels", b'<?xml version="1.0"?><Relationships/>'),
             ("docProps/core.xml", ('<cp:coreProperties><dc:title>%s</dc:title></cp:coreProperties>'
                                    % words(rng, 3)).encode()),
             ("word/document.xml", xml.encode())]
    if rng.random() < 0.4:  # an embedded picture
        parts.append(("word/media/image1.png", png(rng, rng.randint(64, 256), rng.randint(64, 256))))
    return zip_bytes(parts)


def office_sheet(rng, rows):
    cells = "".join('<row r="%d"><c t="n"><v>%d</v></c><c t="s"><v>%s</v></c></row>'
                    % (i + 1, rng.randint(0, 10 ** 6), words(rng, 2)) for i in range(rows))
    parts = [("[Content_Types].xml", b'<?xml version="1.0"?><Types/>'),
             ("xl/workbook.xml", b"<workbook><sheets><sheet name=\"Sheet1\"/></sheets></workbook>"),
             ("xl/worksheets/sheet1.xml", ("<worksheet><sheetData>%s</sheetData></worksheet>" % cells).encode())]
    return zip_bytes(parts)


def pdf(rng, size):
    stream = zlib.compress(("BT /F1 12 Tf 72 720 Td (%s) Tj ET\n" % paragraphs(rng, max(1, size // 700))).encode())
    return (b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
            b"2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
            b"3 0 obj << /Type /Page /Parent 2 0 R /Contents 4 0 R >> endobj\n"
            + ("4 0 obj << /Length %d /Filter /FlateDecode >> stream\n" % len(stream)).encode()
            + stream + b"\nendstream endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n")


def png(rng, w, h):
    def chunk(kind, data):
        return len(data).to_bytes(4, "big") + kind + data + zlib.crc32(kind + data).to_bytes(4, "big")
    base = [rng.randint(0, 255) for _ in range(3)]
    raw = b"".join(b"\0" + bytes(((base[c] + x * (c + 1) + y) & 255) for x in range(w) for c in range(3))
                   for y in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", w.to_bytes(4, "big") + h.to_bytes(4, "big") + b"\x08\x02\0\0\0")
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def jpeg_like(rng, size):
    return b"\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0" + rng.randbytes(size) + b"\xff\xd9"


def ole_doc(rng, size):
    """An old-style Office document: the compound-file header and sectors."""
    return bytes.fromhex("d0cf11e0a1b11ae1") + bytes(16) + b"\x3e\0\x03\0\xfe\xff\x09\0" + rng.randbytes(size)


def records(rng, size):
    """Binary records with NULs: a data export."""
    out = bytearray()
    while len(out) < size:
        out += rng.randint(0, 2 ** 31).to_bytes(4, "little") + bytes(4) + words(rng, 3).encode().ljust(24, b"\0")
    return bytes(out[:size])


def text_file(rng, size):
    return paragraphs(rng, max(1, size // 500)).encode()


def csv_file(rng, rows):
    return "".join("%d,%s,%d.%02d\r\n" % (i, words(rng, 2), rng.randint(0, 9999), rng.randint(0, 99))
                   for i in range(rows)).encode()


class Mailer:
    def __init__(self):
        self.count = 0

    def mail(self, rng, attachments, html=True, body=None, size=None):
        """A MIME mail with a text (and HTML) body and attachments: (name, bytes|EmailMessage)."""
        self.count += 1
        m = EmailMessage(policy=email.policy.SMTP)
        m["From"] = "%s <%s@example.com>" % (words(rng, 2).title(), rng.choice(WORDS))
        m["To"] = "%s@example.org" % rng.choice(WORDS)
        m["Subject"] = words(rng, rng.randint(3, 8)).capitalize()
        m["Date"] = "Mon, 01 Jan 2024 %02d:%02d:%02d +0000" % (self.count // 3600 % 24, self.count // 60 % 60,
                                                              self.count % 60)
        m["Message-ID"] = "<%d.%08x@example.com>" % (self.count, rng.getrandbits(32))
        text = body if body is not None else paragraphs(rng, rng.randint(1, max(1, (size or 2000) // 500)))
        m.set_content(text)
        if html and body is None:
            m.add_alternative(html_of(text, rng), subtype="html")
        for name, data in attachments:
            if isinstance(data, EmailMessage):
                m.add_attachment(data)
            elif name.endswith(".txt") or name.endswith(".csv"):
                m.add_attachment(data.decode(), subtype="plain", filename=name)
            else:
                m.add_attachment(data, maintype="application", subtype="octet-stream", filename=name)
        n = 0
        for part in m.walk():  # fixed boundaries, so every run writes the same bytes
            if part.is_multipart():
                n += 1
                part.set_boundary("=_part_%d_%d_%08x" % (self.count, n, rng.getrandbits(32)))
        return m


def mail_bytes(m):
    return m.as_bytes(policy=email.policy.SMTP)


def build_database(build, out, corpus_records, count, seed):
    """avdb database and .hdb with the same signatures: the corpus samples and random records."""
    db_dir = os.path.join(out, "db")
    stamp = os.path.join(db_dir, "stamp")
    want = json.dumps({"count": count, "samples": corpus_records, "seed": seed, "v": VERSION}, sort_keys=True)
    if os.path.exists(stamp) and open(stamp).read() == want:
        return
    shutil.rmtree(db_dir, ignore_errors=True)
    lists = os.path.join(db_dir, "lists")
    os.makedirs(lists)
    os.makedirs(os.path.join(db_dir, "clamd"))
    rng = random.Random(seed)
    kinds = ["Trojan.Win32", "Worm.Win32", "Backdoor.Win32", "Virus.W32", "Trojan.JS", "Adware.Win32"]
    eicars = [EICAR, EICAR + b"\n", EICAR + b"\r\n"]
    with open(os.path.join(lists, "random.lst"), "w") as f:
        for i in range(count - len(corpus_records) - len(eicars)):
            # Half of the sizes fall where the corpus files are, so those tables are crowded.
            size = rng.randint(68, 200000) if i % 2 else rng.randint(200001, 30000000)
            f.write("%032x:%d:%s.Gen%d\n" % (rng.getrandbits(128), size, kinds[i % len(kinds)], i % 50000))
    with open(os.path.join(lists, "samples.lst"), "w") as f:
        f.write("".join("%s:%d:%s\n" % r for r in corpus_records))
    eicar_dir = os.path.join(db_dir, "eicar")
    os.makedirs(eicar_dir)
    for i, e in enumerate(eicars):
        with open(os.path.join(eicar_dir, "eicar%d.com" % i), "wb") as f:
            f.write(e)
    avdb = os.path.join(build, "bin", "avdb")
    database = os.path.join(db_dir, "avcore", "database")
    run = lambda *a: subprocess.run([avdb, "-d", database] + list(a), check=True, stdout=subprocess.DEVNULL)
    run("add-hashes", os.path.join(lists, "random.lst"), os.path.join(lists, "samples.lst"))
    # The test file is text: the engine keeps it by its trimmed text, as the sample database does.
    run("add", "--name", "Virus.DOS/EICAR-Test-File", *sorted(os.path.join(eicar_dir, n) for n in os.listdir(eicar_dir)))
    with open(os.path.join(db_dir, "clamd", "bench.hdb"), "w") as clam:
        for name in ("random.lst", "samples.lst"):
            with open(os.path.join(lists, name)) as f:
                shutil.copyfileobj(f, clam)
        for e in eicars:
            clam.write("%s:%d:%s\n" % (hashlib.md5(e).hexdigest(), len(e), EICAR_NAME))
    shutil.rmtree(lists)
    with open(stamp, "w") as f:
        f.write(want)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", "build"))
    ap.add_argument("--out")
    ap.add_argument("--records", type=int, default=1000000)
    ap.add_argument("--formats", default="auto")
    ap.add_argument("--scale", type=float, default=1.0, help="sizes of the large files")
    ap.add_argument("--force", action="store_true")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    out = os.path.abspath(args.out or os.path.join(build, "bench-corpus"))
    work = tempfile.mkdtemp(prefix="corpus-")
    maker = Maker(build, work)
    try:
        if args.formats in ("auto", "all"):
            formats = [f for f in FORMATS if maker.available(f) and
                       (args.formats == "all" or os.path.exists(os.path.join(build, "bin", FORMATS[f][0] + ".so")))]
        else:
            formats = [f for f in args.formats.split(",") if f]
            missing = [f for f in formats if f not in FORMATS or not maker.available(f)]
            if missing:
                sys.exit("gen.py: cannot write %s here" % ",".join(missing))
        with open(__file__, "rb") as f:
            me = hashlib.md5(f.read()).hexdigest()
        want = json.dumps({"formats": formats, "records": args.records, "scale": args.scale, "gen": me}, sort_keys=True)
        stamp = os.path.join(out, "stamp")
        if not args.force and os.path.exists(stamp) and open(stamp).read() == want:
            print("corpus up to date: %s (%s)" % (out, " ".join(formats)))
            return
        for sub in ("clean", "infected", "large"):
            shutil.rmtree(os.path.join(out, sub), ignore_errors=True)
            os.makedirs(os.path.join(out, sub))
        if os.path.exists(stamp):
            os.remove(stamp)
        manifest = generate(maker, out, formats, args.scale)
        known = [r for r in manifest if r[1] == "known"]
        samples = sorted({(hashlib.md5(d).hexdigest(), len(d), n) for _, _, n, d in KNOWN})
        build_database(build, out, samples, args.records, 7)
        with open(os.path.join(out, "manifest.tsv"), "w") as f:
            f.write("path\tclass\tnesting\texpected\n")
            for path, cls, nesting, expected in manifest:
                f.write("%s\t%s\t%s\t%s\n" % (path, "infected" if cls == "known" else cls, nesting, expected))
        total = sum(os.path.getsize(os.path.join(out, r[0])) for r in manifest)
        with open(stamp, "w") as f:
            f.write(want)
        print("corpus: %d files, %.1f MB in %s; formats: %s; %d known-sample files"
              % (len(manifest), total / 1e6, out, " ".join(formats), len(known)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


# Known sample files (binary, with NULs) whose signatures are in the database beside the
# test file's: a detection through the binary tables. (folder name, file name, name, data)
_krng = random.Random(99)
KNOWN = [("known", "sample%d.bin" % i, "Trojan.Win32.BenchSample%d" % i,
          b"\0\x01" + _krng.randbytes(_krng.randint(1000, 8000))) for i in range(8)]


def generate(maker, out, formats, scale):
    rng = random.Random(2024)
    mailer = Mailer()
    manifest = []

    def write(sub, name, data, cls, nesting, expected=""):
        path = os.path.join(sub, name)
        with open(os.path.join(out, path), "wb") as f:
            f.write(data)
        manifest.append((path, cls, nesting, expected))

    archives = [f for f in formats if FORMATS[f][2] == "many" and f != "mail"]
    streams = [f for f in formats if FORMATS[f][2] == "one" and f not in ("uue", "xxe", "b64")]

    # Clean mails: text, HTML, office-style attachments, now and then a clean archive.
    for i in range(220):
        kind = rng.random()
        attachments = []
        if kind < 0.25:
            pass  # text and HTML only
        elif kind < 0.45:
            attachments.append(("report-%d.docx" % i, office_doc(rng, rng.randint(2000, 60000))))
        elif kind < 0.55:
            attachments.append(("figures-%d.xlsx" % i, office_sheet(rng, rng.randint(20, 2000))))
        elif kind < 0.63:
            attachments.append(("statement-%d.pdf" % i, pdf(rng, rng.randint(2000, 80000))))
        elif kind < 0.71:
            attachments.append(("photo-%d.png" % i, png(rng, rng.randint(100, 400), rng.randint(100, 300))))
            attachments.append(("scan-%d.jpg" % i, jpeg_like(rng, rng.randint(20000, 300000))))
        elif kind < 0.76:
            attachments.append(("old-%d.doc" % i, ole_doc(rng, rng.randint(10000, 100000))))
        elif kind < 0.84:
            attachments.append(("notes-%d.txt" % i, text_file(rng, rng.randint(500, 20000))))
            attachments.append(("data-%d.csv" % i, csv_file(rng, rng.randint(10, 800))))
        elif kind < 0.90:
            attachments.append(("export-%d.dat" % i, records(rng, rng.randint(5000, 200000))))
        elif archives or streams:
            fmt = rng.choice(archives + streams)
            inner = [("minutes-%d.txt" % i, text_file(rng, rng.randint(2000, 40000))),
                     ("table-%d.docx" % i, office_doc(rng, rng.randint(2000, 20000)))]
            if FORMATS[fmt][2] == "one":
                inner = inner[:1]
            attachments.append(("files-%d%s" % (i, FORMATS[fmt][1] if fmt != "szdd" else ".tx_"),
                                maker.make(fmt, inner, "files")))
        m = mailer.mail(rng, attachments, html=rng.random() < 0.6, size=rng.randint(300, 6000))
        write("clean", "mail-%03d.eml" % i, mail_bytes(m), "clean", "mail")
    # Bare clean files, as a service hands over detached attachments.
    bare = [("letter.docx", office_doc(rng, 30000)), ("book.xlsx", office_sheet(rng, 1500)),
            ("paper.pdf", pdf(rng, 50000)), ("picture.png", png(rng, 300, 200)),
            ("photo.jpg", jpeg_like(rng, 150000)), ("legacy.doc", ole_doc(rng, 60000)),
            ("readme.txt", text_file(rng, 8000)), ("page.html", html_of(paragraphs(rng, 12), rng).encode()),
            ("export.dat", records(rng, 100000))]
    for name, data in bare:
        write("clean", name, data, "clean", name.rsplit(".", 1)[1])
    for fmt in archives + [f for f in formats if FORMATS[f][2] == "one" and f != "mail"]:
        inner = [("notes.txt", text_file(rng, 12000)), ("summary.docx", office_doc(rng, 15000)),
                 ("data.dat", records(rng, 20000))]
        if FORMATS[fmt][2] == "one":
            inner = inner[:1]
        write("clean", "clean%s" % FORMATS[fmt][1], maker.make(fmt, inner, "clean"), "clean", fmt)

    # The test file at every nesting, bare and in a mail.
    for chain in CHAINS:
        if any(f not in formats for f in chain):
            continue
        name, data, msg = "eicar.com", EICAR, None
        for level, fmt in enumerate(chain, 1):
            suffix = FORMATS[fmt][1]
            if fmt == "mail":  # a mail in a mail is attached as message/rfc822
                msg = mailer.mail(rng, [(name, msg if msg is not None else data)], size=800)
                data, name = mail_bytes(msg), "message%d.eml" % level
                continue
            msg = None
            if FORMATS[fmt][2] == "one":
                data, name = maker.make(fmt, [(name, data)], name), name[:-1] + "_" if fmt == "szdd" else name + suffix
            else:
                members = [(name, data), ("readme.txt", text_file(rng, 1500))]
                data, name = maker.make(fmt, members, name), "layer%d%s" % (level, suffix)
        nesting = ">".join(reversed(chain)) + ">eicar"
        tag = "-".join(reversed(chain))
        write("infected", "eicar-%s-%s" % (tag, name), data, "infected", nesting, EICAR_NAME)
        if chain[-1] != "mail" and "mail" in formats:
            m = mailer.mail(rng, [(name, data)], size=1200)
            write("infected", "mail-eicar-%s.eml" % tag, mail_bytes(m), "infected", "mail>" + nesting, EICAR_NAME)
    # The test file itself, its line-ended forms, and encodings inside a mail's body.
    for suffix, data in (("", EICAR), ("-lf", EICAR + b"\n"), ("-crlf", EICAR + b"\r\n")):
        write("infected", "eicar%s.com" % suffix, data, "infected", "eicar", EICAR_NAME)
    if "mail" in formats:
        m = mailer.mail(rng, [("eicar.com", EICAR)], size=600)
        write("infected", "mail-eicar.eml", mail_bytes(m), "infected", "mail>eicar", EICAR_NAME)
        m = mailer.mail(rng, [], body="Quoted-printable attachment follows.\n")
        m.add_attachment(EICAR.decode(), subtype="plain", filename="eicar.com", cte="quoted-printable")
        write("infected", "mail-eicar-qp.eml", mail_bytes(m), "infected", "mail>qp>eicar", EICAR_NAME)
        if "uue" in formats:
            uue = maker.make("uue", [("eicar.com", EICAR)], "eicar").decode()
            m = mailer.mail(rng, [], body="The file is below.\n\n" + uue)
            write("infected", "mail-eicar-uue-body.eml", mail_bytes(m), "infected", "mail>uue-body>eicar", EICAR_NAME)
    # Known samples: bare, in an archive, in a mail.
    for folder, name, vname, data in KNOWN[:3]:
        write("infected", name, data, "known", "sample", vname.replace("/", "."))
    for fmt, (folder, name, vname, data) in zip([f for f in ("zip", "7z", "tar", "rar") if f in formats], KNOWN[3:]):
        write("infected", "%s%s" % (name, FORMATS[fmt][1]), maker.make(fmt, [(name, data)], name),
              "known", fmt + ">sample", vname)
    if "mail" in formats:
        folder, name, vname, data = KNOWN[7]
        write("infected", "mail-%s.eml" % name, mail_bytes(mailer.mail(rng, [(name, data)])), "known",
              "mail>sample", vname)

    # Large clean files: many members under the engine's nested size limit (3 MiB), so
    # every member is scanned by both engines; single-stream formats hold just under it.
    big = int(24 * 1024 * 1024 * scale)
    member = int(2.5 * 1024 * 1024)
    def members_of(total, tag):
        out, n = [], 0
        while sum(len(d) for _, d in out) < total:
            n += 1
            kind = n % 3
            data = (text_file(rng, member) if kind == 0 else records(rng, member) if kind == 1
                    else office_doc(rng, member // 4) + rng.randbytes(member // 2))
            out.append(("%s-%02d.%s" % (tag, n, ("txt", "dat", "bin")[kind]), data))
        return out
    for fmt in archives:
        write("large", "large%s" % FORMATS[fmt][1], maker.make(fmt, members_of(big, fmt), "large"), "large", fmt)
    for fmt in streams:
        data = text_file(rng, 3000000)[:3000000]
        name = "large.txt"
        write("large", "large-%s%s" % (fmt, FORMATS[fmt][1]), maker.make(fmt, [(name, data)], name), "large", fmt)
    for fmt in [f for f in ("uue", "xxe", "b64") if f in formats]:
        data = records(rng, 2000000)
        write("large", "large%s" % FORMATS[fmt][1], maker.make(fmt, [("large.dat", data)], "large"), "large", fmt)
    m = mailer.mail(rng, [("%s" % n, d) for n, d in members_of(int(12 * 1024 * 1024 * scale), "mail")][:5])
    write("large", "large-mail.eml", mail_bytes(m), "large", "mail")
    return manifest


if __name__ == "__main__":
    main()
