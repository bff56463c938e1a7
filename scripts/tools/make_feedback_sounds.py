#!/usr/bin/env python3
"""Writes the shipped feedback sounds: resources/<theme>_start.wav and _stop.wav for each theme.

The sounds are synthesised here (no recorded material), 16 kHz mono 16-bit PCM. The start sound
rises, the stop sound falls, so the two are told apart without looking. Rerun after a change:
    python3 scripts/tools/make_feedback_sounds.py
"""
import math
import os
import random
import struct
import wave

RATE = 16000
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources")


def envelope(t, attack, decay):
    return min(1.0, t / attack) * math.exp(-t / decay) if attack > 0 else math.exp(-t / decay)


def tone(freq, length, partials=((1.0, 1.0),), attack=0.004, decay=0.08, noise=0.0, seed=1):
    rng = random.Random(seed)
    out = []
    for i in range(int(length * RATE)):
        t = i / RATE
        v = sum(a * math.sin(2 * math.pi * freq * m * t) for m, a in partials)
        if noise:
            v = v * (1 - noise) + noise * (rng.random() * 2 - 1)
        out.append(v * envelope(t, attack, decay))
    return out


def sequence(notes, gap):
    out = []
    for n, note in enumerate(notes):
        start = int(n * gap * RATE)
        if len(out) < start + len(note):
            out.extend([0.0] * (start + len(note) - len(out)))
        for i, v in enumerate(note):
            out[start + i] += v
    return out


def breath(length, low, high, seed):
    # Band-limited noise: a one-pole low pass of white noise minus a slower one.
    rng = random.Random(seed)
    a_fast = math.exp(-2 * math.pi * high / RATE)
    a_slow = math.exp(-2 * math.pi * low / RATE)
    fast = slow = 0.0
    out = []
    for i in range(int(length * RATE)):
        x = rng.random() * 2 - 1
        fast = a_fast * fast + (1 - a_fast) * x
        slow = a_slow * slow + (1 - a_slow) * x
        t = i / RATE
        out.append((fast - slow) * math.sin(math.pi * t / length) ** 2 * 4)
    return out


THEMES = {
    # theme: (notes low..high in Hz, voice)
    "marimba": ((523.25, 783.99), dict(partials=((1, 1.0), (4, 0.25), (10, 0.05)), decay=0.07), 0.09),
    "pop": ((660.0, 990.0), dict(partials=((1, 1.0), (2, 0.2)), attack=0.002, decay=0.025), 0.06),
    "perle": ((880.0, 1318.5), dict(partials=((1, 1.0), (2.76, 0.3), (5.4, 0.1)), decay=0.12), 0.10),
    "samt": ((329.63, 440.0), dict(partials=((1, 1.0), (2, 0.1)), attack=0.02, decay=0.15), 0.12),
    "kristall": ((1174.7, 1760.0), dict(partials=((1, 1.0), (2.41, 0.4), (3.9, 0.2)), decay=0.09), 0.08),
    "holz": ((392.0, 587.33), dict(partials=((1, 1.0), (2.9, 0.5)), attack=0.001, decay=0.03, noise=0.15), 0.07),
    "tipp": ((1500.0, 2000.0), dict(partials=((1, 1.0),), attack=0.001, decay=0.012), 0.05),
}


def render(theme, rising):
    if theme == "hauch":
        sound = breath(0.22, 300 if rising else 900, 2500 if rising else 1200, seed=3 if rising else 4)
    else:
        notes, voice, gap = THEMES[theme]
        order = notes if rising else tuple(reversed(notes))
        sound = sequence([tone(f, 0.35, seed=k, **voice) for k, f in enumerate(order)], gap)
    peak = max(abs(v) for v in sound) or 1.0
    fade = int(0.01 * RATE)
    for i in range(fade):
        sound[-1 - i] *= i / fade
    return [int(32767 * 0.6 * v / peak) for v in sound]


def write(path, samples):
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(b"".join(struct.pack("<h", s) for s in samples))


for name in list(THEMES) + ["hauch"]:
    for kind, rising in (("start", True), ("stop", False)):
        write(os.path.join(ROOT, f"{name}_{kind}.wav"), render(name, rising))
