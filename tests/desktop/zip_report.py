"""Describes a zip archive as Python's own reader sees it, as JSON on stdout:
every entry's header fields and text, and whether any ZIP64 record is there."""
import json
import struct
import sys
import zipfile

path = sys.argv[1]
raw = open(path, "rb").read()


def extra_ids(extra):
    ids, at = [], 0
    while at + 4 <= len(extra):
        header, size = struct.unpack_from("<HH", extra, at)
        ids.append(header)
        at += 4 + size
    return ids


with zipfile.ZipFile(path) as archive:
    bad = archive.testzip()
    entries = []
    for info in archive.infolist():
        entries.append({
            "name": info.filename,
            "compress_type": info.compress_type,
            "date_time": list(info.date_time),
            "external_attr": info.external_attr,
            "create_system": info.create_system,
            "flag_bits": info.flag_bits,
            "extra_ids": extra_ids(info.extra),
            "content": archive.read(info).decode("utf-8"),
        })
print(json.dumps({
    "intact": bad is None,
    "zip64_end_record": b"PK\x06\x06" in raw or b"PK\x06\x07" in raw,
    "entries": entries,
}))
