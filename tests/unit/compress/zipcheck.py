"""Reads a zip archive with Python's zipfile, an outside reader for our archives.

    zipcheck.py ARCHIVE    one line per entry in archive order: name, size, SHA-1 of its bytes,
                           date and time, and "utf8" or "cp437" for how its name is flagged,
                           tab-separated; exits 1 when an entry's CRC is wrong.
"""
import hashlib
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as archive:
    out = sys.stdout.buffer
    for info in archive.infolist():
        digest = hashlib.sha1()
        size = 0
        # Reading to the end makes zipfile check the CRC.
        with archive.open(info) as entry:
            while block := entry.read(1 << 24):
                digest.update(block)
                size += len(block)
        stamp = "%04d-%02d-%02d %02d:%02d:%02d" % info.date_time
        out.write(b"\t".join([info.filename.encode("utf-8"), str(size).encode(), digest.hexdigest().encode(),
                              stamp.encode(), b"utf8" if info.flag_bits & 0x800 else b"cp437"]) + b"\n")
