"""Pieces of Standard MIDI Files as bytes, shared by the scripts that write them (the example's
melody and the MIDI reader's fuzzing seeds)."""
import struct


def vlq(n):
    """A variable-length quantity: seven bits a byte, most significant first."""
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def chunk(kind, body):
    return kind + struct.pack(">I", len(body)) + body
