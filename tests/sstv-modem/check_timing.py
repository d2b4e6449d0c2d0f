#!/usr/bin/python3
"""Checks the SSTV encoder's timing from the outside: encodes a grey-stripe
picture with sstv-encode, then measures the instantaneous frequency of the WAV
with numpy and compares the VIS bits, the sync pulses and the pixel tones with
the mode table. Shares no code with the decoder."""

import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import wave
import zlib

import numpy as np


def write_png(path, width, height, value_of_column):
    rows = b""
    for _ in range(height):
        row = bytearray([0])
        for x in range(width):
            v = value_of_column(x)
            row += bytes([v, v, v])
        rows += bytes(row)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(rows))
                + chunk(b"IEND", b""))


def instantaneous_hz(samples, rate):
    n = len(samples)
    spectrum = np.fft.fft(samples)
    h = np.zeros(n)
    h[0] = 1
    h[1:(n + 1) // 2] = 2
    if n % 2 == 0:
        h[n // 2] = 1
    analytic = np.fft.ifft(spectrum * h)
    phase = np.unwrap(np.angle(analytic))
    return np.diff(phase) * rate / (2 * np.pi)


def expected_level(channel, v):
    if channel in ("R", "G", "B"):
        return v
    if channel in ("Y", "Y2"):
        return 16 + (65.738 + 129.057 + 25.064) * v / 256
    if channel == "U":
        return 128 + (-37.945 - 74.494 + 112.439) * v / 256
    return 128 + (112.439 - 94.154 - 18.285) * v / 256


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--encoder", required=True)
    parser.add_argument("--modes", required=True)
    parser.add_argument("--mode", required=True, action="append")
    parser.add_argument("--rate", type=int, default=12000)
    parser.add_argument("--decoder", help="sstv-decode: also read each WAV back, and a CW WAV")
    args = parser.parse_args()

    table = {m["name"]: m for m in json.load(open(args.modes))}
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for name in args.mode:
            mode = table[name]
            width, height = int(mode["width"]), int(mode["height"])
            block = 16
            blocks = width // block

            # The last block repeats white: its tail borders the next segment, where
            # the frequency step smears the measurement, so it is not checked.
            def grey(x):
                return min(255, (x // block) * 255 // max(1, blocks - 2))

            png = os.path.join(tmp, "in.png")
            wav = os.path.join(tmp, "out.wav")
            write_png(png, width, height, grey)
            subprocess.run([args.encoder, args.modes, name, png, wav, str(args.rate)], check=True)
            with wave.open(wav) as w:
                rate = w.getframerate()
                data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2") / 32768.0
            hz = instantaneous_hz(data, rate)

            def measure(from_ms, to_ms, trim_ms=1.5):
                a = int(round((from_ms + trim_ms) * rate / 1000))
                b = int(round((to_ms - trim_ms) * rate / 1000))
                return float(np.median(hz[a:b]))

            def check(what, got, want, tolerance):
                if abs(got - want) > tolerance:
                    failures.append(f"{name}: {what}: {got:.1f} Hz, expected {want:.1f} Hz")

            # VIS header: leader, break, leader, start bit, 7 data bits LSB first,
            # even parity, stop bit, each in its own slot.
            vis = int(mode["vis"])
            check("leader", measure(0, 300), 1900, 3)
            check("break", measure(300, 310), 1200, 5)
            check("second leader", measure(310, 610), 1900, 3)
            check("start bit", measure(610, 640), 1200, 3)
            bits = [(vis >> b) & 1 for b in range(7)]
            bits.append(sum(bits) % 2)
            for b, bit in enumerate(bits):
                check(f"VIS bit {b}", measure(640 + 30 * b, 670 + 30 * b), 1100 if bit else 1300, 3)
            check("stop bit", measure(880, 910), 1200, 3)

            # Scans: every sync at its scan time, pixel tones at 1500 + v * 800 / 255.
            layouts = mode["layouts"]
            lead = float(mode.get("leadInMs") or 0)
            if lead > 0:
                check("lead-in", measure(910, 910 + lead), 1200, 3)
            scan_ms = sum(float(s[1]) for s in layouts[0])
            scans = height // int(mode["linesPerScan"])
            total_ms = 910 + max(0.0, lead) + scans * scan_ms
            got_ms = len(data) * 1000 / rate
            if abs(got_ms - total_ms) > 1000 / rate:
                failures.append(f"{name}: length {got_ms:.3f} ms, expected {total_ms:.3f} ms")
            for k in range(scans):
                t = 910 + max(0.0, lead) + k * scan_ms
                for segment in layouts[k % len(layouts)]:
                    kind, ms = segment[0], float(segment[1])
                    if kind == "sync":
                        check(f"scan {k} sync", measure(t, t + ms, min(1.0, ms / 4)), 1200, 5)
                    elif kind == "pixels" and k % 16 == 0:
                        px = ms / width
                        for i in range(blocks - 1):
                            v = grey(i * block)
                            want = 1500 + expected_level(segment[2], v) * 800 / 255
                            a = t + i * block * px
                            check(f"scan {k} {segment[2]} block {i}",
                                  measure(a, a + block * px, 3 * px + 0.5), want, 4)
                    t += ms
            print(f"{name}: {scans} scans checked, {got_ms / 1000:.1f} s of sound")

            if args.decoder:
                out_png = os.path.join(tmp, "out.png")
                run = subprocess.run([args.decoder, args.modes, wav, out_png],
                                     capture_output=True, text=True)
                words = run.stdout.split()
                if run.returncode != 0 or not run.stdout.startswith(name + " complete") \
                        or not os.path.exists(out_png):
                    failures.append(f"{name}: sstv-decode said {run.stdout!r} {run.stderr!r}")
                elif f"lines {height}" not in run.stdout or words[words.index("syncs") + 1] != str(scans):
                    failures.append(f"{name}: sstv-decode read {run.stdout!r}")

        if args.decoder:
            # A CW WAV from ebook2cw, read back as text.
            text = "CQ DE DL1ABC K"
            with open(os.path.join(tmp, "cw.txt"), "w") as f:
                f.write(text + "\n")
            # ebook2cw writes its settings under $HOME: it gets this run's folder.
            subprocess.run(["ebook2cw", "-w", "20", "-f", "700", "-s", "8000", "-O", "-o",
                            os.path.join(tmp, "cw"), os.path.join(tmp, "cw.txt")],
                           check=True, capture_output=True, env={**os.environ, "HOME": tmp})
            cw_wav = os.path.join(tmp, "cw.wav")
            subprocess.run(["sox", os.path.join(tmp, "cw0000.ogg"), "-b", "16", cw_wav, "pad", "2", "2"],
                           check=True)
            run = subprocess.run([args.decoder, "--cw", cw_wav], capture_output=True, text=True)
            if run.stdout.strip() != text:
                failures.append(f"sstv-decode --cw read {run.stdout!r}, expected {text!r}")
            else:
                print(f"CW: {text}")
    for f in failures[:30]:
        print(f)
    if failures:
        print(f"{len(failures)} failures")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
