"""Makes a ZIP archive for the bundle tests with Python's zipfile.

Usage: make_zip.py SPEC.json OUT.zip
SPEC: {"entries": [{"name", "data" (text) | "b64" | "repeat" (that many "x")
| "random" (that many random bytes),
"method": "stored" | "deflated", "zip64": bool, "encrypt": bool (only the
flag: the data stays plain), "break_crc": bool (flip the first data byte of
a stored entry), "claim_size": n (record that uncompressed size)}]}.
Entries may repeat a name.
"""

import base64
import json
import os
import struct
import sys
import warnings
import zipfile


def data_of(e):
    if "data" in e:
        return e["data"].encode()
    if "b64" in e:
        return base64.b64decode(e["b64"])
    if "random" in e:
        return os.urandom(int(e["random"]))
    return b"x" * int(e.get("repeat", 0))


def main():
    with open(sys.argv[1]) as f:
        spec = json.load(f)
    out = sys.argv[2]
    warnings.simplefilter("ignore")  # duplicate names are wanted here
    infos = []
    with zipfile.ZipFile(out, "w") as z:
        for e in spec["entries"]:
            info = zipfile.ZipInfo(e["name"], date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = (zipfile.ZIP_DEFLATED if e.get("method") == "deflated"
                                  else zipfile.ZIP_STORED)
            with z.open(info, "w", force_zip64=bool(e.get("zip64"))) as w:
                w.write(data_of(e))
            infos.append((e, info))
    with open(out, "r+b") as f:
        raw = bytearray(f.read())
        for e, info in infos:
            at = info.header_offset
            name_len, extra_len = struct.unpack_from("<HH", raw, at + 26)
            if e.get("encrypt"):
                raw[at + 6] |= 1
            if e.get("break_crc"):
                raw[at + 30 + name_len + extra_len] ^= 0xFF
            if "claim_size" in e:
                struct.pack_into("<I", raw, at + 22, e["claim_size"])
        if any(e.get("encrypt") or "claim_size" in e for e, _ in infos):
            # The central directory's copy of the flag too.
            pos = raw.find(b"PK\x01\x02")
            for e, info in infos:
                n, m, k = struct.unpack_from("<HHH", raw, pos + 28)
                if e.get("encrypt"):
                    raw[pos + 8] |= 1
                if "claim_size" in e:
                    struct.pack_into("<I", raw, pos + 24, e["claim_size"])
                pos += 46 + n + m + k
        f.seek(0)
        f.write(raw)


if __name__ == "__main__":
    main()
