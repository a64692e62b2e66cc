#!/usr/bin/env python3
# Writes a dictionary stream (about 700 KB, too big to keep) that the reader
# sums into a signed overflow: 32769 fields of 65535 bytes each, every offset
# the running total. Usage: dictstream-offset-overflow.py OUT, then
# build/fuzz/fuzz/fuzz_dictstream OUT.
import struct
import sys


def i8(v):
    return bytes([2, v & 0xFF])


def i32(v):
    return bytes([4]) + struct.pack('<i', v)


def s(x):
    return bytes([6, len(x)]) + x


FALSE = b'\x08'
out = bytearray(FALSE + i8(1) + s(b'') + s(b'') + i32(4096) + i8(0))
count = 32769
out += i32(count)
off = 0
for _ in range(count):
    wrapped = off if off < 2**31 else off - 2**32
    out += s(b'') + s(b'') + i8(0) + i8(0) + i32(wrapped) + i32(65535) + i8(45) + FALSE + FALSE
    off += 65535
out += i32(off & 0x7FFFFFFF) + i8(1)
with open(sys.argv[1], 'wb') as f:
    f.write(out)
