#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora: fuzz/corpus/wav (well-formed WAVE files and the broken kinds the
wave player's tests cover), fuzz/corpus/patch (small patches), and fuzz/data/take.wav (the recording
the patch seeds name). Every file is a few hundred bytes at most. Run it from anywhere; it rewrites
the generated files and leaves any other file in the corpus folders (inputs a fuzzer found) alone."""

import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
WAV_DIR = os.path.join(HERE, "corpus", "wav")
PATCH_DIR = os.path.join(HERE, "corpus", "patch")
DATA_DIR = os.path.join(HERE, "data")

PCM_GUID = bytes([0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71])
FLOAT_GUID = bytes([0x03]) + PCM_GUID[1:]


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def chunk(cid, body, size=None, pad=True):
    out = cid + u32(len(body) if size is None else size) + body
    if pad and len(body) % 2:
        out += b"\0"
    return out


def fmt_body(tag=1, channels=1, rate=44100, bits=16, align=None, extensible=False, valid=None, guid=PCM_GUID):
    if align is None:
        align = channels * bits // 8
    body = u16(0xFFFE if extensible else tag) + u16(channels) + u32(rate) + u32(rate * align) + u16(align) + u16(bits)
    if extensible:
        body += u16(22) + u16(bits if valid is None else valid) + u32(3 if channels == 2 else 4) + guid
    return body


def fmt(**kw):
    return chunk(b"fmt ", fmt_body(**kw))


def samples(values, bits):
    if bits == 16:
        return b"".join(struct.pack("<h", v) for v in values)
    return b"".join(struct.pack("<i", v)[:3] for v in values)


def ramp(n, scale=1):
    return [((i * 2311) % 60001 - 30000) * scale for i in range(n)]


def data(n=16, bits=16, channels=1, size=None):
    scale = 256 if bits == 24 else 1
    return chunk(b"data", samples(ramp(n * channels, scale), bits), size)


def smpl(start, end, count=1, loop=True):
    body = u32(0) + u32(0) + u32(22675) + u32(60) + u32(0) + u32(0) + u32(0) + u32(count) + u32(0)
    if loop:
        body += u32(0) + u32(0) + u32(start) + u32(end) + u32(0) + u32(0)
    return chunk(b"smpl", body)


def riff(chunks, size=None):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + u32(len(body) if size is None else size) + body


def wav_seeds():
    good = riff([fmt(), data()])
    seeds = {
        # Well-formed files.
        "mono16": good,
        "stereo16": riff([fmt(channels=2), data(channels=2)]),
        "mono24": riff([fmt(bits=24), data(bits=24)]),
        "stereo24": riff([fmt(channels=2, bits=24), data(bits=24, channels=2)]),
        "extensible16": riff([fmt(extensible=True, channels=2), data(channels=2)]),
        "extensible24": riff([fmt(extensible=True, bits=24), data(bits=24)]),
        "rate8000": riff([fmt(rate=8000), data(40)]),
        "rate192000_stereo24": riff([fmt(rate=192000, channels=2, bits=24), data(12, bits=24, channels=2)]),
        "smpl_before_data": riff([fmt(), smpl(3, 12), data(24)]),
        "smpl_after_data": riff([fmt(), data(24), smpl(5, 20), fmt(bits=8)]),
        "smpl_loop_count_0": riff([fmt(), smpl(3, 12, count=0, loop=False), data()]),
        "odd_chunk_with_pad": riff([fmt(), chunk(b"LIST", b"abc"), data()]),
        "fmt16_then_chunk": riff([fmt(), chunk(b"LIST", b"INFO"), data()]),
        "data_odd_size_then_chunk": riff([fmt(bits=24), chunk(b"data", samples(ramp(5, 256), 24)), chunk(b"JUNK", b"xy")]),
        "stereo24_chunk_after_data": riff([fmt(channels=2, bits=24), data(8, bits=24, channels=2), chunk(b"LIST", bytes(64))]),
        # Broken headers.
        "empty": b"",
        "truncated_riff_header": good[:7],
        "riff_header_only": good[:12],
        "not_riff": b"RIFX" + good[4:],
        "not_wave": good[:8] + b"WAVF" + good[12:],
        "truncated_in_fmt": good[:30],
        "truncated_chunk_header": good[:41],
        "truncated_in_data": good[:-5],
        # Sizes.
        "data_beyond_file": riff([fmt(), data(size=1000)]),
        "data_0x7fffffff": riff([fmt(), data(size=0x7FFFFFFF)]),
        "data_0xffffffff": riff([fmt(), data(size=0xFFFFFFFF)]),
        "data_size_0": riff([fmt(), chunk(b"data", b"", 0)]),
        "riff_size_lies_small": riff([fmt(), data()], size=4),
        "riff_size_lies_ffffffff": riff([fmt(), data()], size=0xFFFFFFFF),
        "chunk_before_fmt_past_2gib": riff([chunk(b"JUNK", bytes(16), 0x7FFFFFF0, pad=False), fmt(), data()]),
        "chunk_after_data_past_2gib": riff([fmt(), data(), chunk(b"JUNK", bytes(16), 0x7FFFFFFF, pad=False)]),
        # Found by the fuzzer: a later fmt chunk whose size ends the walk once went unchecked.
        "fmt_past_2gib_stereo_align_1": riff([fmt(), data(), chunk(b"fmt ", fmt_body(channels=2, align=1), 0x7FFFFFF0, pad=False)]),
        "fmt_past_2gib_rate_0": riff([fmt(), data(), chunk(b"fmt ", fmt_body(rate=0), 0x7FFFFFF0, pad=False)]),
        "chunk_size_0_before_data": riff([fmt(), chunk(b"JUNK", b"", 0), data()]),
        "id_high_fourth_char": riff([fmt(), chunk(b"JUN\xc4", bytes(4)), data()]),
        "fmt_size_ffffffff": riff([chunk(b"fmt ", fmt_body(), 0xFFFFFFFF, pad=False), data()]),
        # Short and rejected formats.
        "fmt_14_bytes": riff([chunk(b"fmt ", fmt_body()[:14]), data()]),
        "fmt_8_bytes": riff([chunk(b"fmt ", fmt_body()[:8]), data()]),
        "float32": riff([fmt(tag=3, bits=32), data(8)]),
        "pcm8": riff([fmt(bits=8), data(8)]),
        "pcm32": riff([fmt(bits=32), data(8)]),
        "mulaw": riff([fmt(tag=7, bits=8), data(8)]),
        "channels_0": riff([fmt(channels=0, align=2), data()]),
        "channels_3": riff([fmt(channels=3), data(8, channels=3)]),
        "extensible_24_in_32": riff([fmt(extensible=True, bits=32, valid=24), chunk(b"data", bytes(32))]),
        "extensible_16_in_24": riff([fmt(extensible=True, bits=24, valid=16), chunk(b"data", bytes(24))]),
        "extensible_float_guid": riff([fmt(extensible=True, bits=32, guid=FLOAT_GUID), chunk(b"data", bytes(32))]),
        "block_align_0": riff([fmt(align=0), data()]),
        "block_align_1": riff([fmt(align=1), data()]),
        "block_align_4_mono16": riff([fmt(align=4), data()]),
        "block_align_7_stereo24": riff([fmt(channels=2, bits=24, align=7), data(8, bits=24, channels=2)]),
        "rate_0": riff([fmt(rate=0), data()]),
        "rate_1": riff([fmt(rate=1), data()]),
        "rate_0x7fffffff": riff([fmt(rate=0x7FFFFFFF), data()]),
        "rate_0x80000000": riff([fmt(rate=0x80000000), data()]),
        "rejected_then_good_fmt": riff([fmt(bits=8), fmt(), data()]),
        "good_then_rejected_fmt": riff([fmt(), fmt(channels=3), data()]),
        # Missing and misplaced chunks.
        "missing_fmt": riff([data()]),
        "missing_data": riff([fmt()]),
        "data_before_fmt": riff([data(), fmt()]),
        "two_data_chunks": riff([fmt(), data(4), data(9)]),
        # Sampler loops with odd values.
        "smpl_start_after_end": riff([fmt(), smpl(12, 3), data()]),
        "smpl_end_past_data": riff([fmt(), smpl(2, 900), data()]),
        "smpl_negative": riff([fmt(), smpl(0xFFFFFFF0, 0xFFFFFFFF), data()]),
        "smpl_start_equals_end": riff([fmt(), smpl(5, 5), data()]),
        "smpl_huge_count_no_loop": riff([fmt(), chunk(b"smpl", smpl(0, 0, 0xFFFFFFFF, False)[8:]), data()]),
        "smpl_truncated": (riff([fmt(), data(), smpl(2, 5)]))[: len(good) + 20],
        "smpl_size_1": riff([fmt(), chunk(b"smpl", b"\x01"), data()]),
        "smpl_end_0x7fffffff": riff([fmt(), data(20), smpl(1, 0x7FFFFFFF)]),
    }
    return seeds


def patch_seeds():
    sources = {
        "sampleRate": 48000, "blockSize": 64, "duration": 0.01,
        "transport": {"tempo": 120, "playing": True, "position": 0,
                      "changes": [{"time": 0.005, "tempo": 90}, {"time": 0.008, "playing": False, "position": 4}]},
        "sources": {
            "lfo": {"type": "sine", "frequency": 2, "amplitude": 5, "offset": 0, "phase": 90},
            "osc": {"type": "saw", "frequency": 110},
            "sq": {"type": "square", "frequency": 3, "offset": 5},
            "hiss": {"type": "noise", "amplitude": 1, "seed": 7},
            "dc": {"type": "constant", "value": 3},
            "up": {"type": "ramp", "from": -2, "to": 8},
            "take": {"type": "wav", "file": "take.wav", "channel": 1},
        },
        "outputs": [{"file": "s.wav", "signals": ["lfo", "take"], "format": "pcm24"}],
    }
    modules = {
        "duration": 0.01,
        "sources": {"osc": {"type": "saw", "frequency": 110}, "sq": {"type": "square", "frequency": 3}},
        "modules": {
            "vcf": {"library": "svfilter", "settings": {"Freq Scale": "1 Volt/Octave", "Resolution": 4}},
            "wp": {"library": "waveplayer", "settings": {"Wave File in": "take.wav", "Repeat": "On"}},
            "clk": {"library": "bpmclock"},
            "seq": {"library": "stepsequencer"},
        },
        "wires": [["osc", "vcf.Signal"], ["wp.Output L", "vcf.Pitch"], ["sq", "wp.Gate"]],
        "changes": [{"time": 0.002, "module": "wp", "pin": "Direction", "value": "Rev"}],
        "outputs": [{"file": "lp.wav", "signal": "vcf.Lowpass", "format": "pcm16"}],
    }
    seeds = {
        "minimal": {"duration": 0},
        "rescaler": {
            "duration": 0.01,
            "sources": {"sine": {"type": "sine", "frequency": 100}},
            "modules": {"r": {"library": "rescaler"}},
            "wires": [["sine", "r.Input"]],
            "outputs": [{"file": "r.wav", "signal": "r.Output"}],
        },
        "sources_transport": sources,
        "modules": modules,
        "settings_kinds": {
            "duration": 0.01,
            "modules": {"r": {"library": "rescaler", "settings": {"Input": 2, "In Low": -5}},
                        "v": {"library": "voltstofreq", "settings": {"Freq Unit": 1, "Precision": "Fast"}}},
            "changes": [{"time": 0.001, "module": "r", "pin": "Input", "value": 3},
                        {"time": 0.002, "module": "v", "pin": "Freq Unit", "value": "kHz"}],
        },
        "granulator_vtf": {
            "duration": 0.01, "blockSize": 32,
            "sources": {"in": {"type": "saw", "frequency": 50}, "cv": {"type": "ramp", "from": 0, "to": 10}},
            "modules": {"g": {"library": "granulator"}, "v": {"library": "voltstofreq"}},
            "wires": [["in", "g.Input"], ["cv", "v.Volts"]],
            "outputs": [{"file": "g.wav", "signals": ["g.Output"]}],
        },
    }
    texts = {name + ".json": json.dumps(p, separators=(",", ":")) for name, p in seeds.items()}
    # Forms the reader must turn down with a message: a comment, a loop, a bad kind, broken JSON.
    texts["comment_loop.json"] = (
        '// two rescalers listening to each other\n'
        '{"duration": 1, "modules": {"a": {"library": "rescaler"}, "b": {"library": "rescaler"}},\n'
        ' /* a loop */ "wires": [["a.Output", "b.Input"], ["b.Output", "a.Input"]]}\n')
    texts["bad_kinds.json"] = '{"duration": "long", "blockSize": 0.5, "sources": [], "wires": {"a": 1}}'
    texts["unknown_member.json"] = '{"duration": 1, "sources": {"x": {"type": "sine", "frequency": 1, "freq": 2}}}'
    texts["broken.json"] = '{"duration": 1, "modules": {"m": {"library": "svfilter", "settings": {"Pitch": [1,'
    texts["names.json"] = ('{"duration": 1e300, "sampleRate": 1e8, "sources": {"a.b": {"type": "constant", '
                           '"value": 1}, "~/x": {"type": "wav", "file": "missing.wav"}}}')
    # Found by the fuzzer: a number too large for a double once escaped the reader's messages.
    texts["number_overflow.json"] = '{"duration": 1e3009, "sampleRate": 1e8}'
    return texts


def write(path, content):
    mode = "wb" if isinstance(content, bytes) else "w"
    with open(path, mode) as f:
        f.write(content)


def main():
    for d in (WAV_DIR, PATCH_DIR, DATA_DIR):
        os.makedirs(d, exist_ok=True)
    for name, content in wav_seeds().items():
        assert len(content) <= 600, name
        write(os.path.join(WAV_DIR, name + ".wav"), content)
    for name, content in patch_seeds().items():
        assert len(content) <= 2000, name
        write(os.path.join(PATCH_DIR, name), content)
    write(os.path.join(DATA_DIR, "take.wav"), riff([fmt(channels=2), data(32, channels=2)]))


if __name__ == "__main__":
    main()
