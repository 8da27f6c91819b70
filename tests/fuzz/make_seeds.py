#!/usr/bin/env python3
"""Packs sample installations (written by virelo-sample) into seed inputs of the fuzz
targets. Usage: make_seeds.py VIRELO_SAMPLE CORPUS_DIR [RECORDS_CORPUS_DIR [JOURNAL_CORPUS_DIR]]
Installation target:
a version byte, then per file a 16-bit length and its bytes."""
import os, struct, subprocess, sys, tempfile

FILES = ["virelo.dat", "data/users.dat", "data/mbases.dat", "data/fbases.dat",
         "data/event.dat", "data/servers.dat", "data/groups_g.dat", "data/groups_f.dat",
         "data/theme.dat", "msgs/m0.jlr", "msgs/m0.scn", "data/f0.dir", "data/f0.scn",
         "msgs/m1.jlr", "data/f1.dir"]
RENAMES = {"msgs/m0.jlr": "msgs/msgbase0.jlr", "msgs/m0.scn": "msgs/msgbase0.scn",
           "data/f0.dir": "data/filebase0.dir", "data/f0.scn": "data/filebase0.scn",
           "msgs/m1.jlr": "msgs/msgbase1.jlr", "data/f1.dir": "data/filebase1.dir"}
VERSIONS = ["1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37"]

sample, out = sys.argv[1], sys.argv[2]
for v, version in enumerate(VERSIONS):
    with tempfile.TemporaryDirectory() as d:
        subprocess.run([sample, d, "--version", version, "--users", "3", "--msg-bases", "2",
                        "--file-bases", "2", "--files", "2"], check=True)
        blob = bytes([v])
        for name in FILES:
            path = os.path.join(d, RENAMES.get(name, name))
            data = open(path, "rb").read()[:65535] if os.path.exists(path) else b""
            blob += struct.pack("<H", len(data)) + data
        open(os.path.join(out, "seed-%d" % v), "wb").write(blob)

# Seeds of the record target: a byte choosing the conversion, then the file it reads.
RECORD_TARGETS = ["data/users.dat", "data/fbases.dat", "data/mbases.dat", "data/servers.dat",
                  "data/event.dat", "data/groups_g.dat", "data/theme.dat", "virelo.dat",
                  "data/filebase0.dir", "msgs/msgbase0.jlr", "msgs/msgbase0.scn",
                  "data/filebase0.scn"]
records_out = sys.argv[3] if len(sys.argv) > 3 else None
if records_out:
    with tempfile.TemporaryDirectory() as d:
        subprocess.run([sample, d, "--version", "1.10 A11", "--users", "4", "--files", "3"],
                       check=True)
        for i, name in enumerate(RECORD_TARGETS):
            path = os.path.join(d, name)
            data = open(path, "rb").read() if os.path.exists(path) else b""
            open(os.path.join(records_out, "seed-%02d" % i), "wb").write(bytes([i]) + data)

# Seeds of the journal target: a flag byte (bit 0: the target appends the right CRC-64;
# bit 1: entries picked from its name table; bits 2 up: the installation, 0 = caught in
# the commit of 1.10 A11 -> 1.12 A3, 1 = of 1.12 A37 -> 1.12 A39), then the journal.
REAL_STEPS = [
    [("msgs/msgbase0.jlr.upgrading", "msgs/msgbase0.jlr"),
     ("data/newgroups.temp", "data/groups_g.dat"), ("data/newgroups2.temp", "data/groups_f.dat"),
     ("data/filebase0.dfx.upgrading", "data/filebase0.dfx"),
     ("data/filebase1.dfx.upgrading", "data/filebase1.dfx"),
     ("virelo.dat.upgrading", "virelo.dat")],
    [("data/%s.new" % n, "data/%s.dat" % n) for n in ("users", "fbases", "mbases", "servers", "event")]
    + [("virelo.dat.upgrading", "virelo.dat")],
]

def crc64(data):
    crc = 0xFFFFFFFFFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x95AC9329AC4BC9B5 if crc & 1 else crc >> 1
    return crc

def journal_body(pairs):
    out = b"VUPJ" + struct.pack("<II", 1, len(pairs))
    for staged, target in pairs:
        for p in (staged, target):
            out += struct.pack("<I", len(p)) + p.encode()
    return out

journal_out = sys.argv[4] if len(sys.argv) > 4 else None
if journal_out:
    seeds = {}
    for base, pairs in enumerate(REAL_STEPS):
        body = journal_body(pairs)
        whole = body + struct.pack("<Q", crc64(body))
        seeds["real-%d" % base] = bytes([1 | base << 2]) + body            # trusted, real step
        seeds["real-whole-%d" % base] = bytes([base << 2]) + whole         # as the commit wrote it
        seeds["torn-%d" % base] = bytes([base << 2]) + whole[:len(whole) // 2]
    # Pairs the tool could never have staged: a file of another kind over a data file, a
    # data file over the configuration, a directory over a file.
    seeds["foreign"] = bytes([1]) + journal_body(
        [("data/junk.new", "data/users.dat"), ("data/users.dat", "virelo.dat"),
         ("data/dir.new", "data/theme.dat")])
    # Picked from the table: count 2, (users.new, users.dat), (raw "data/event.new", event.dat).
    seeds["picked"] = bytes([3 | 1 << 2, 2, 2, 3, 200, 14]) + b"data/event.new" + bytes([11])
    for name, data in seeds.items():
        open(os.path.join(journal_out, "seed-" + name), "wb").write(data)
