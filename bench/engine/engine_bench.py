#!/usr/bin/env python3
"""avcore against ClamAV's clamd on the benchmark corpus (bench/corpus/gen.py).

engine_bench.py BUILD_DIR CORPUS_DIR [ROUNDS]

Starts both servers in a temporary folder with the same signatures (avcore: the avdb
database; clamd: its own configuration, local socket, the .hdb only, archives and mail
scanned), times database load (start to first answer, the median of LOAD_STARTS starts)
and resident memory, then sends
every corpus file through each, one request at a time, the two servers taking turns
round by round. Prints markdown: requests per second, median and 99th-percentile
latency, server CPU time per request, detection of every sample by both (with a table
of every difference from the expected verdicts).
"""
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from scan_clients import avcore_request, clamd_request  # noqa: E402

build, corpus = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 2
load_starts = max(1, int(os.environ.get("LOAD_STARTS", "3")))
# A folder to hold both servers' data, sockets and work or temporary folders (tmpfs, for
# one): the system's temporary folder when not given.
work_base = sys.argv[4] if len(sys.argv) > 4 else None
bin_dir = os.path.join(build, "bin")
TICK = os.sysconf("SC_CLK_TCK")


def status(pid, key):
    """A /proc/PID/status figure in KiB (VmRSS, VmHWM)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def mount_field(where, field):
    """A findmnt column of the file system holding `where`; of the last one mounted there
    when several are stacked on one mount point."""
    lines = subprocess.run(["findmnt", "-n", "-o", field, "--target", where],
                           capture_output=True, text=True).stdout.split("\n")
    lines = [line.strip() for line in lines if line.strip()]
    return lines[-1] if lines else ""


class Server:
    def __init__(self, name, args, env, sock_path, probe):
        self.name, self.sock_path, self.probe = name, sock_path, probe
        start = time.perf_counter()
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        hwm = 0
        while True:
            if self.proc.poll() is not None:
                sys.exit("%s ended at start (exit %s)" % (name, self.proc.returncode))
            try:
                hwm = max(hwm, status(self.proc.pid, "VmHWM"))
                if os.path.exists(sock_path) and probe():
                    break
            except OSError:
                pass
            if time.perf_counter() - start > 600:
                sys.exit("%s did not answer within 600 s" % name)
            time.sleep(0.01)
        self.load_s = time.perf_counter() - start
        self.load_cpu = cpu_seconds(self.proc.pid)
        self.rss_loaded = status(self.proc.pid, "VmRSS")
        self.hwm_loaded = status(self.proc.pid, "VmHWM")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    rows = []
    with open(os.path.join(corpus, "manifest.tsv")) as f:
        next(f)
        for line in f:
            path, cls, nesting, expected = line.rstrip("\n").split("\t")
            rows.append({"path": os.path.join(corpus, path), "rel": path, "cls": cls, "nesting": nesting,
                         "expected": expected, "size": os.path.getsize(os.path.join(corpus, path))})
    order = list(range(len(rows)))
    random.Random(5).shuffle(order)  # mixed classes, the same order for both servers

    work = tempfile.mkdtemp(prefix="engine-bench-", dir=work_base)
    servers = []
    try:
        data = os.path.join(work, "data")
        os.makedirs(data)
        for n in os.listdir(bin_dir):
            if n in ("avcore", "fastscan.ini") or n.endswith(".so"):
                os.symlink(os.path.join(bin_dir, n), os.path.join(data, n))
        os.symlink(os.path.join(corpus, "db", "avcore", "database"), os.path.join(data, "database"))
        for d in ("profile", "pipe", "clamdb", "clamtmp"):
            os.makedirs(os.path.join(work, d))
        env = dict(os.environ, ALLUSERSPROFILE=os.path.join(work, "profile"), AVCORE_PIPE_DIR=os.path.join(work, "pipe"))
        probe_file = os.path.join(work, "probe.txt")
        with open(probe_file, "w") as f:
            f.write("probe\n")
        ours_sock = os.path.join(work, "pipe", "daviduv")

        shutil.copy(os.path.join(corpus, "db", "clamd", "bench.hdb"), os.path.join(work, "clamdb"))
        clam_sock = os.path.join(work, "clamd.sock")
        conf = os.path.join(work, "clamd.conf")
        with open(conf, "w") as f:
            f.write("LocalSocket %s\nDatabaseDirectory %s\nTemporaryDirectory %s\nForeground yes\n"
                    "ScanArchive yes\nScanMail yes\nLogSyslog no\nSelfCheck 0\n"
                    % (clam_sock, os.path.join(work, "clamdb"), os.path.join(work, "clamtmp")))
        # Each server is started LOAD_STARTS times, the two taking turns, and its load
        # figures are the medians: one start on a shared machine varies a lot. The last
        # start of each serves the requests.
        loads = {"avcore": [], "clamd": []}
        for start in range(load_starts):
            ours = Server("avcore", [os.path.join(data, "avcore")], env, ours_sock,
                          lambda: avcore_request(ours_sock, probe_file) == "")
            servers.append(ours)
            clam = Server("clamd", ["clamd", "--config-file=" + conf], dict(os.environ), clam_sock,
                          lambda: clamd_request(clam_sock, probe_file) == "")
            servers.append(clam)
            for srv in (ours, clam):
                loads[srv.name].append((srv.load_s, srv.load_cpu))
            if start + 1 < load_starts:
                for srv in (ours, clam):
                    srv.stop()
                servers.clear()
        for srv in (ours, clam):
            srv.load_s = statistics.median(t for t, _ in loads[srv.name])
            srv.load_cpu = statistics.median(c for _, c in loads[srv.name])

        lat = {"avcore": [], "clamd": []}
        per_file = {s: [0.0] * len(rows) for s in lat}
        verdicts = {"avcore": {}, "clamd": {}}
        spent = {"avcore": 0.0, "clamd": 0.0}
        cpu = {"avcore": 0.0, "clamd": 0.0}
        for _ in range(rounds):
            for srv, request in ((ours, avcore_request), (clam, clamd_request)):
                c0 = cpu_seconds(srv.proc.pid)
                t0 = time.perf_counter()
                for i in order:
                    r = rows[i]
                    s = time.perf_counter()
                    v = request(srv.sock_path, r["path"])
                    e = time.perf_counter() - s
                    lat[srv.name].append(e)
                    per_file[srv.name][i] += e
                    prev = verdicts[srv.name].get(i)
                    verdicts[srv.name][i] = v if prev is None or prev == v else "%s | %s" % (prev, v)
                spent[srv.name] += time.perf_counter() - t0
                cpu[srv.name] += cpu_seconds(srv.proc.pid) - c0
        hwm = {s.name: status(s.proc.pid, "VmHWM") for s in servers}
        rss = {s.name: status(s.proc.pid, "VmRSS") for s in servers}
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)

    n = len(rows) * rounds
    fig = {}
    for name in lat:
        xs = sorted(lat[name])
        fig[name] = {"rps": n / spent[name], "median": statistics.median(xs) * 1e3,
                     "p99": xs[min(len(xs) - 1, int(len(xs) * 0.99))] * 1e3, "cpu": cpu[name] / n * 1e3}

    def ratio(better, worse):
        return "%.2f" % (better / worse) if worse > 0 and better > 0 else "-"

    def mib(kib):
        return "%.1f" % (kib / 1024)

    infected = [i for i, r in enumerate(rows) if r["expected"]]
    clean = [i for i, r in enumerate(rows) if not r["expected"]]

    def ok(s, i):
        v = verdicts[s][i]
        return bool(v) and not v.startswith("ERROR") if rows[i]["expected"] else not v
    found = {s: sum(ok(s, i) for i in infected) for s in verdicts}
    flagged = {s: sum(not ok(s, i) for i in clean) for s in verdicts}
    a, c = fig["avcore"], fig["clamd"]

    def seconds_on(s, files):
        """One pass's request time of server s over the given files."""
        return sum(per_file[s][i] for i in files) / rounds

    # A format that a server found no infected sample through is one it does not open here.
    def layers(i):
        return [f for f in rows[i]["nesting"].split(">")[:-1] if f]

    def formats(i):
        """The formats a file is made of: its layers, or for a clean file its own format."""
        return layers(i) if rows[i]["expected"] else [f for f in rows[i]["nesting"].split(">") if f]
    seen = {f for i in infected for f in layers(i)}
    unopened = {s: {f for f in seen if not any(ok(s, i) for i in infected if f in layers(i))} for s in verdicts}
    total_mb = sum(r["size"] for r in rows) / 1e6
    counts = {}
    for r in rows:
        counts[r["cls"]] = counts.get(r["cls"], 0) + 1
    version = subprocess.run(["clamd", "--version"], capture_output=True, text=True).stdout.split("/")[0].strip()
    records = sum(1 for _ in open(os.path.join(corpus, "db", "clamd", "bench.hdb")))

    where = work_base or tempfile.gettempdir()
    fs = mount_field(where, "FSTYPE") or "unknown"
    if work_base:
        print("### Engine against clamd on the mail-server corpus, work folders on %s" % fs)
        print()
        print("The same run with both servers' folders (avcore's work root, clamd's temporary "
              "folder) in %s (%s), as mail servers often keep their scanners' scratch space in "
              "memory." % (where, fs))
    else:
        print("### Engine against clamd on the mail-server corpus")
        print()
        opts = mount_field(where, "OPTIONS")
        print("Both servers' folders in %s (%s%s)." % (where, fs, ", mounted " + opts if opts else ""))
    print()
    print("Corpus (bench/corpus/gen.py): %d files, %.1f MB: %s. Signatures: %d records, as an avdb "
          "database for avcore and as one .hdb file for %s (clamd, own configuration and local socket, "
          "archives and mail scanned). One client, one request at a time, the whole corpus %d times "
          "per server, the servers taking turns."
          % (len(rows), total_mb, ", ".join("%d %s" % (counts[k], k) for k in sorted(counts)), records, version, rounds))
    print()
    print("| Measure | avcore | clamd | ratio | target |")
    print("|---|---:|---:|---:|---|")
    print("| Requests per second, whole corpus | %.1f | %.1f | %s | ≥ 2 |" % (a["rps"], c["rps"], ratio(a["rps"], c["rps"])))
    # The files on which detection is equal: both servers give the expected verdict; and of
    # those, the ones in formats both servers open (a server that does not open a format
    # answers "clean" for its clean files without decoding them).
    agreed = [i for i in range(len(rows)) if ok("avcore", i) and ok("clamd", i)]
    opened = [i for i in agreed if not set(formats(i)) & (unopened["avcore"] | unopened["clamd"])]
    for subset, what in ((agreed, "files both judge right (equal detection)"),
                         (opened, "of them in formats both servers open")):
        if subset and len(subset) < len(rows):
            ta, tc = seconds_on("avcore", subset), seconds_on("clamd", subset)
            print("| Requests per second, the %d %s | %.1f | %.1f | %s | ≥ 2 |"
                  % (len(subset), what, len(subset) / ta, len(subset) / tc, ratio(tc, ta)))
    print("| Median latency (ms) | %.2f | %.2f | %s | |" % (a["median"], c["median"], ratio(c["median"], a["median"])))
    print("| 99th-percentile latency (ms) | %.1f | %.1f | %s | |" % (a["p99"], c["p99"], ratio(c["p99"], a["p99"])))
    print("| Server CPU time per request (ms) | %.2f | %.2f | %s | |" % (a["cpu"], c["cpu"], ratio(c["cpu"], a["cpu"])))
    print("| Database load, start to first answer (s, median of %d starts) | %.2f | %.2f | %s | ≥ 5 |"
          % (load_starts, ours.load_s, clam.load_s, ratio(clam.load_s, ours.load_s)))
    print("| Database load, CPU time (s, median) | %.2f | %.2f | %s | |"
          % (ours.load_cpu, clam.load_cpu, ratio(clam.load_cpu, ours.load_cpu)))
    print("| Resident memory after load (MiB) | %s | %s | %s | ≥ 3 |"
          % (mib(ours.rss_loaded), mib(clam.rss_loaded), ratio(clam.rss_loaded, ours.rss_loaded)))
    print("| Peak resident memory, load and run (MiB) | %s | %s | %s | |"
          % (mib(hwm["avcore"]), mib(hwm["clamd"]), ratio(hwm["clamd"], hwm["avcore"])))
    print("| Resident memory at the end (MiB) | %s | %s | %s | |"
          % (mib(rss["avcore"]), mib(rss["clamd"]), ratio(rss["clamd"], rss["avcore"])))
    print("| Infected samples found | %d of %d | %d of %d | | all |" % (found["avcore"], len(infected), found["clamd"], len(infected)))
    print("| Clean files flagged | %d of %d | %d of %d | | none |" % (flagged["avcore"], len(clean), flagged["clamd"], len(clean)))
    print()
    print("Ratio: how many times avcore is ahead (above 1: avcore faster or smaller). "
          "Machine load during the run (1-minute average): %s on %d cores." % (open("/proc/loadavg").read().split()[0], os.cpu_count()))
    print()
    print("| Class | files | MB | avcore req/s | clamd req/s | ratio | avcore MB/s | clamd MB/s |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for cls in sorted(counts):
        files = [i for i, r in enumerate(rows) if r["cls"] == cls]
        mb = sum(rows[i]["size"] for i in files) / 1e6
        ta, tc = seconds_on("avcore", files), seconds_on("clamd", files)
        print("| %s | %d | %.1f | %.1f | %.1f | %s | %.1f | %.1f |"
              % (cls, counts[cls], mb, counts[cls] / ta, counts[cls] / tc, ratio(tc, ta), mb / ta, mb / tc))
    print()

    diffs = [i for i in range(len(rows)) if not ok("avcore", i) or not ok("clamd", i)]
    if work_base:
        print("Detection: avcore found %d of %d samples and flagged %d clean files; clamd %d of %d "
              "and %d (the differences are listed above)."
              % (found["avcore"], len(infected), flagged["avcore"], found["clamd"], len(infected),
                 flagged["clamd"]))
        return
    nested = {s: sum(1 for i in infected if layers(i) and ok(s, i)) for s in verdicts}
    n_nested = sum(1 for i in infected if layers(i))
    print("Samples inside containers or encodings found: avcore %d of %d, clamd %d of %d."
          % (nested["avcore"], n_nested, nested["clamd"], n_nested))
    if n_nested and not nested["avcore"]:
        print("avcore found none of them: this build scans each requested file itself only and "
              "does not unpack containers yet.")
    print()
    if not diffs:
        print("Detection is equal: every infected sample found and no clean file flagged, by both.")
    else:
        print("Detection differs on %d of %d files (expected: the sample's name for infected files, "
              "nothing for clean ones; a format is marked when that server found no sample through it):"
              % (len(diffs), len(rows)))
        print()
        print("| File | nesting | expected | avcore | clamd | formats not opened |")
        print("|---|---|---|---|---|---|")
        for i in sorted(diffs, key=lambda i: rows[i]["rel"]):
            r = rows[i]
            show = lambda s: ("**%s**" if not ok(s, i) else "%s") % (verdicts[s][i] or "clean")
            notes = ["%s: %s" % (s, " ".join(sorted(set(layers(i)) & unopened[s])))
                     for s in verdicts if not ok(s, i) and set(layers(i)) & unopened[s]]
            print("| %s | %s | %s | %s | %s | %s |" % (r["rel"], r["nesting"], r["expected"] or "clean",
                                                      show("avcore"), show("clamd"), "; ".join(notes)))


if __name__ == "__main__":
    main()
