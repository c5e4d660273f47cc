#!/usr/bin/env python3
"""Writes examples/midi_melody.mid, the Standard MIDI File that examples/midi_melody.json plays:
format 1, a tempo track (120 beats per minute, 150 from bar 3) and a melody on channel 1 with
running status, overlapping notes (last-note priority shows in the pitch), a pitch bend and a
filter controller (74) sweep. Run it from anywhere; it rewrites the file."""
import os
import struct

from smf_bytes import vlq

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "examples", "midi_melody.mid")
PPQ = 96


def track(events):
    """events: (tick, bytes) in any order; written with delta times and running status."""
    body, last_tick, running = b"", 0, None
    for tick, data in sorted(events, key=lambda e: e[0]):
        data = bytes(data)
        body += vlq(tick - last_tick)
        last_tick = tick
        if data[0] < 0xF0 and data[0] == running:
            body += data[1:]  # running status
        else:
            body += data
            running = data[0] if data[0] < 0xF0 else None
    body += vlq(0) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(body)) + body


def tempo(bpm):
    us = round(60_000_000 / bpm)
    return [0xFF, 0x51, 0x03, us >> 16, (us >> 8) & 0xFF, us & 0xFF]


tempo_track = [(0, tempo(120)), (8 * PPQ, tempo(150))]

# (beat, length in beats, note, velocity): an arpeggio, then overlapping legato notes.
notes = [(0, 1, 57, 100), (1, 1, 60, 80), (2, 1, 64, 90), (3, 1, 69, 110),
         (4, 0.5, 67, 70), (4.5, 0.5, 64, 70), (5, 1, 62, 90), (6, 2, 57, 120),
         (8, 2, 60, 100), (9, 2, 64, 90), (10, 2, 67, 80),  # each held past the next one's start
         (12, 1, 72, 127), (13, 1, 69, 60), (14, 2, 57, 100)]
melody = []
for beat, length, note, velocity in notes:
    melody.append((round(beat * PPQ), [0x90, note, velocity]))
    melody.append((round((beat + length) * PPQ) - 1, [0x90, note, 0]))  # note on, velocity 0: off
# Controller 74 rises over the first twelve beats, in steps of 8.
for k in range(16):
    melody.append((k * 72, [0xB0, 74, min(127, k * 8 + 7)]))
# A bend up two semitones and back on the last note.
for k, value in enumerate([8192, 10240, 12288, 14336, 16383, 12288, 8192]):
    melody.append((14 * PPQ + 24 + k * 12, [0xE0, value & 0x7F, value >> 7]))

data = b"MThd" + struct.pack(">IHHH", 6, 1, 2, PPQ) + track(tempo_track) + track(melody)
with open(OUT, "wb") as f:
    f.write(data)
print(f"{os.path.normpath(OUT)}: {len(data)} bytes")
