#!/usr/bin/env python3
"""Writes the MIDI file fuzzer's seeds, fuzz/corpus/midi: small files of each kind the reader
handles (formats 0 and 1, tempo maps, running status, SMPTE time, SysEx, other chunks, no End of
Track) and the broken kinds its tests cover. Run it from anywhere; it rewrites the folder."""
import os
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DIR = os.path.join(HERE, "corpus", "midi")
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from smf_bytes import chunk, vlq  # noqa: E402


def header(fmt, tracks, division):
    return chunk(b"MThd", struct.pack(">HHH", fmt, tracks, division))


def track(*events):
    return chunk(b"MTrk", b"".join(vlq(d) + bytes(e) for d, e in events))


def tempo(us):
    return [0xFF, 0x51, 0x03, us >> 16, (us >> 8) & 0xFF, us & 0xFF]


END = [0xFF, 0x2F, 0x00]

melody = track((0, tempo(500000)), (0, [0x90, 60, 100]), (96, [62, 80]), (96, [60, 0]), (0, tempo(250000)),
               (96, [0x80, 62, 0]), (0, [0xB0, 74, 64]), (0, [0xE0, 0x00, 0x50]), (0, END))
seeds = {
    "format0_running_status.mid": header(0, 1, 96) + melody,
    "format1_tempo_track.mid": header(1, 3, 96)
    + track((0, tempo(500000)), (192, tempo(1000000)), (0, END))
    + track((96, [0x92, 64, 127]), (192, [0x82, 64, 0]), (0, [0xE2, 0x7F, 0x7F]), (0, END))
    + track((0, [0x95, 36, 16]), (288, [0x85, 36, 0]), (0, [0xC5, 7]), (0, [0xD5, 9]), (96, END)),
    "smpte.mid": header(0, 1, ((256 - 25) << 8) | 40) + track((0, tempo(1000000)), (500, [0x90, 60, 1]), (0, END)),
    "sysex_meta_other_chunk.mid": header(0, 1, 96) + chunk(b"XFIH", b"\x01\x02\x03")
    + track((0, [0xF0, 0x03, 0x7E, 0x01, 0xF7]), (0, [0xFF, 0x03, 0x04, 0x6C, 0x65, 0x61, 0x64]), (48, [0x90, 60, 100]),
            (48, [0xF7, 0x01, 0x00]), (0, [0xB0, 123, 0])),
    "no_end_of_track.mid": header(0, 1, 480) + track((0, [0x90, 69, 64]), (0x0FFFFFFF, [0x80, 69, 0])),
    "truncated.mid": (header(0, 1, 96) + melody)[:-5],
    "fewer_tracks_than_declared.mid": header(1, 2, 96) + track((0, END)),
    "running_status_after_meta.mid": header(0, 1, 96) + track((0, [0x90, 60, 1]), (0, [0xFF, 0x01, 0x00]), (0, [62, 1])),
    "empty.mid": b"",
}

shutil.rmtree(DIR, ignore_errors=True)
os.makedirs(DIR)
for name, data in seeds.items():
    with open(os.path.join(DIR, name), "wb") as f:
        f.write(data)
