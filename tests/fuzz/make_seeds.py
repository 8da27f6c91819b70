#!/usr/bin/env python3
"""Packs sample installations (written by virelo-sample) into seed inputs of the fuzz
targets. Usage: make_seeds.py VIRELO_SAMPLE CORPUS_DIR [RECORDS_CORPUS_DIR]
(The journal target's seeds are written by make_journal_seeds, with the journal codec.)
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
