#!/usr/bin/env python3
"""Frames decoded against an independent TNC, file by file.

  peer_compare.py [--set rising|random] [--counts "100 150"] [--amplitude 50]
                  [--only PREFIX,...] [--jobs N] [--work DIR] AFSK_DECODE

Needs Debian's direwolf package (its gen_packets makes the audio, its atest
is the peer; neither is part of the build). `rising`: gen_packets -n, one
test message per frame with noise rising frame by frame, so each frame won
is a frame further past the cliff. `random`: random APRS frames with sox
noise mixed in at four levels per kind. Each file is decoded at normal and
maximum effort and by atest with each of its demodulator settings; the
ratio is ours against the peer's best setting per file, and a wrong frame
is any frame that was not sent. Audio and the peer's results are kept in
--work, so a second run only decodes.
"""
import argparse
import concurrent.futures
import json
import os
import random
import re
import subprocess

MESSAGE = re.compile(r"^WB2OSZ-15>TEST:,The quick brown fox jumps over the lazy dog!  \d{4} of \d{4}$")
ANSI = re.compile(r"\x1b\[[0-9;]*[mJ]")
PEER_SETTINGS = {"vhf1200": ["", "-F 1", "-P A", "-P E+ -F 1", "-P D"], "hf300": ["", "-F 1", "-P A"]}


def run(cmd):
    return subprocess.run(cmd, shell=True, capture_output=True, text=True).stdout


def call(b):
    ssid = (b[6] >> 1) & 15
    return "".join(chr(c >> 1) for c in b[:6]).strip() + ("-%d" % ssid if ssid else "")


def monitor(hexline):
    """A frame in the peer's monitor format, or None if it has no addresses."""
    b = bytes.fromhex(hexline)
    if len(b) < 16:
        return None
    i, path, last = 14, [], b[13] & 1
    while not last and i + 7 <= len(b):
        path.append(call(b[i : i + 7]) + ("*" if b[i + 6] & 0x80 else ""))
        last = b[i + 6] & 1
        i += 7
    if i + 2 > len(b):
        return None
    info = b[i + 2 :].decode("latin-1").rstrip("\r\n")  # gen_packets ends a line's frame with its newline
    return "%s>%s%s:%s" % (call(b[7:14]), call(b[0:7]), "".join("," + p for p in path), info)


def random_frames(seed, count):
    rng = random.Random(seed)
    letters, digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "0123456789"
    printable = "".join(chr(c) for c in range(0x20, 0x7F) if chr(c) not in "<>")
    out = []
    for _ in range(count):
        src = "".join(rng.choice(letters) for _ in range(rng.choice([1, 2])))
        src += rng.choice(digits) + "".join(rng.choice(letters) for _ in range(rng.randint(1, 3)))
        ssid = rng.randint(0, 15)
        src += "-%d" % ssid if ssid else ""
        dest = "AP" + "".join(rng.choice(letters + digits) for _ in range(4))
        path = "".join(",WIDE%d-%d" % (h + 1, rng.randint(1, 2)) for h in range(rng.randint(0, 2)))
        kind = rng.random()
        if kind < 0.5:
            info = "!%02d%02d.%02dN/%03d%02d.%02dW>" % tuple(rng.randrange(m) for m in (90, 60, 100, 180, 60, 100))
        elif kind < 0.7:
            info = ">"
        elif kind < 0.85:
            info = ":%-9s:" % "".join(rng.choice(letters) for _ in range(5))
        else:
            info = "@%02d%02d%02dz%02d%02d.%02dN\\%03d%02d.%02dE-" % tuple(
                rng.randrange(m) for m in (24, 60, 60, 90, 60, 100, 180, 60, 100))
        info += "".join(rng.choice(printable) for _ in range(rng.randint(3, 90)))
        out.append("%s>%s%s:%s" % (src, dest, path, info))
    return out


def rising_files(counts, amplitude):
    files = []
    for n in counts:
        g = "-n %d -a %d" % (n, amplitude)
        kinds = [("r%d" % r, "-r %d" % r, "vhf1200", "") for r in (22050, 44100, 48000)]
        kinds += [
            ("deemph", "-r 44100", "vhf1200", "treble -8 2000"),
            ("preemph", "-r 48000", "vhf1200", "treble +8 2000"),
            ("band", "-r 44100", "vhf1200", "sinc 300-3000"),
            ("fast", "-r 44100", "vhf1200", "speed 1.01"),
            ("slow", "-r 48000", "vhf1200", "speed 0.99"),
            ("fx16", "-r 44100 -X 16", "vhf1200", ""),
            ("fx16d", "-r 48000 -X 16", "vhf1200", "treble -6 2000"),
            ("fx32", "-r 48000 -X 32", "vhf1200", ""),
            ("fx32f", "-r 44100 -X 32", "vhf1200", "speed 0.99"),
            ("fx64", "-r 22050 -X 64", "vhf1200", ""),
            ("b300", "-r 44100 -B 300", "hf300", ""),
            ("b300s", "-r 48000 -B 300", "hf300", "speed 1.005"),
        ]
        files += [("%s_n%d_a%d" % (k, n, amplitude), "%s %s" % (a, g), p, fx, None, 0) for k, a, p, fx in kinds]
    return files


def random_files():
    kinds = [
        ("r22050", "-r 22050", "vhf1200", "", "whitenoise", (0.18, 0.22, 0.26, 0.30)),
        ("r44100", "-r 44100", "vhf1200", "", "whitenoise", (0.32, 0.36, 0.40, 0.44)),
        ("r48000", "-r 48000", "vhf1200", "", "whitenoise", (0.34, 0.38, 0.42, 0.46)),
        ("pink", "-r 44100", "vhf1200", "", "pinknoise", (0.6, 0.8, 1.0, 1.2)),
        ("deemph", "-r 44100", "vhf1200", "treble -8 2000", "whitenoise", (0.18, 0.22, 0.26, 0.30)),
        ("preemph", "-r 48000", "vhf1200", "treble +8 2000", "whitenoise", (0.6, 0.75, 0.9, 1.05)),
        ("band", "-r 44100", "vhf1200", "sinc 300-3000", "whitenoise", (0.30, 0.35, 0.40, 0.45)),
        ("fast", "-r 44100", "vhf1200", "speed 1.01", "whitenoise", (0.30, 0.34, 0.38, 0.42)),
        ("slow", "-r 48000", "vhf1200", "speed 0.99", "pinknoise", (0.6, 0.8, 1.0, 1.2)),
        ("fx16", "-r 44100 -X 16", "vhf1200", "", "whitenoise", (0.40, 0.45, 0.50, 0.55)),
        ("fx32", "-r 48000 -X 32", "vhf1200", "treble -6 2000", "whitenoise", (0.28, 0.32, 0.36, 0.40)),
        ("b300", "-r 44100 -B 300", "hf300", "", "whitenoise", (0.6, 0.8, 1.0, 1.2)),
    ]
    return [("%s_s%d_%.2f" % (k, s, lv), a, p, fx, noise, s) for k, a, p, fx, noise, levels in kinds
            for lv in levels for s in (1, 2, 3)]


def make_audio(work, f):
    name, gen, profile, effect, noise, seed = f
    wav = os.path.join(work, name + ".wav")
    txt = os.path.join(work, name + ".txt")
    if os.path.exists(wav):
        return wav, txt
    if noise is None:
        raw = wav + ".raw.wav"
        run("gen_packets %s -o %s" % (gen, raw))
        if effect:
            run("sox -R %s -b 16 -t wavpcm %s %s" % (raw, wav, effect))
            os.remove(raw)
        else:
            os.rename(raw, wav)
        return wav, txt
    level = float(name.rsplit("_", 1)[1])
    with open(txt, "w") as out:
        out.write("\n".join(random_frames(seed * 1000 + sum(map(ord, name.split("_")[0])), 100)) + "\n")
    clean = wav + ".clean.wav"
    run("gen_packets %s -o %s %s" % (gen, clean, txt))
    run("sox -R %s -p %s | sox -R -m - '|sox -R %s -p synth %s vol %.3f' -b 16 -t wavpcm %s"
        % (clean, effect, clean, noise, level, wav))
    os.remove(clean)
    return wav, txt


def sent_frames(txt):
    if not os.path.exists(txt):
        return None  # the rising set: every frame is the test message
    return set(l.rstrip("\n") for l in open(txt) if l.strip())


def is_sent(frame, sent):
    return frame is not None and (frame in sent if sent is not None else MESSAGE.match(frame) is not None)


def peer_best(wav, profile, sent):
    cache = wav + ".peer.json"
    if os.path.exists(cache):
        return json.load(open(cache))
    best, setting = [], None
    baud = "-B 300" if profile == "hf300" else ""
    for s in PEER_SETTINGS[profile]:
        out = ANSI.sub("", run("atest %s %s %s 2>&1" % (baud, s, wav)))
        got = sorted(set(m.group(1).replace("<0x0a>", "") for m in re.finditer(r"^\S*\[[\d.]+\] (.*)$", out, re.M)))
        got = [g for g in got if is_sent(g, sent)]
        if len(got) > len(best):
            best, setting = got, s
    json.dump([best, setting], open(cache, "w"))
    return [best, setting]


def compare(decoder, work, f):
    wav, txt = make_audio(work, f)
    profile = f[2]
    sent = sent_frames(txt)
    res = {"name": f[0], "peer": peer_best(wav, profile, sent)}
    for effort, flag in (("normal", ""), ("maximum", "--max")):
        out = run("%s --profile %s %s %s" % (decoder, profile, flag, wav)).split("\n")
        frames = [monitor(l.split()[0]) for l in out if l and not l.startswith("frames")]
        res[effort] = (len(set(x for x in frames if is_sent(x, sent))), sum(1 for x in frames if not is_sent(x, sent)))
    return res


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("decoder", help="path of the afsk_decode tool")
    ap.add_argument("--set", choices=("rising", "random"), default="rising")
    ap.add_argument("--counts", default="100 150", help="rising set: frames per file")
    ap.add_argument("--amplitude", type=int, default=50, help="rising set: gen_packets -a")
    ap.add_argument("--only", default="", help="comma-separated name prefixes")
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--work", default="/tmp/afsk-peer")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    files = rising_files([int(x) for x in a.counts.split()], a.amplitude) if a.set == "rising" else random_files()
    if a.only:
        files = [f for f in files if any(f[0].startswith(p) for p in a.only.split(","))]
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as ex:
        results = list(ex.map(lambda f: compare(a.decoder, a.work, f), files))
    total = {"peer": 0, "normal": [0, 0], "maximum": [0, 0]}
    for r in results:
        peer = len(r["peer"][0])
        total["peer"] += peer
        line = "%-22s peer %4d %-11s" % (r["name"], peer, r["peer"][1] or "-")
        for e in ("normal", "maximum"):
            good, wrong = r[e]
            total[e][0] += good
            total[e][1] += wrong
            line += "  %s %4d good %d wrong %.3fx" % (e, good, wrong, good / max(1, peer))
        print(line)
    print("all %d files: peer %d" % (len(results), total["peer"]) +
          "".join("  %s %d good %d wrong %.3fx" % (e, total[e][0], total[e][1], total[e][0] / max(1, total["peer"]))
                  for e in ("normal", "maximum")))


if __name__ == "__main__":
    main()
