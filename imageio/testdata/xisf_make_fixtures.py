#!/usr/bin/python3
# Writes XISF 1.0 test fixtures laid out from the public XISF 1.0 specification:
# signature "XISF0100", little-endian header length, reserved word, XML header, and an
# attached data block. zlib comes from Python's zlib, LZ4 / LZ4HC blocks from the system's
# liblz4 (an independent encoder). Run once from this folder; the outputs are committed.
# Sample values follow formulas that VexoXisf_test recomputes.
import base64
import ctypes
import struct
import zlib

import numpy as np

lz4 = ctypes.CDLL("liblz4.so.1")
W, H = 24, 16
BLOCK_POS = 4096


def lz4_block(data, hc):
    cap = lz4.LZ4_compressBound(len(data))
    dst = ctypes.create_string_buffer(cap)
    if hc:
        n = lz4.LZ4_compress_HC(data, dst, len(data), cap, 9)
    else:
        n = lz4.LZ4_compress_default(data, dst, len(data), cap)
    assert n > 0
    return dst.raw[:n]


def shuffle(data, n):
    k = len(data) // n
    out = bytearray(len(data))
    for i in range(n):
        for j in range(k):
            out[i * k + j] = data[n * j + i]
    out[n * k:] = data[n * k:]
    return bytes(out)


def write(name, image_attrs, children, block):
    attrs = dict(image_attrs)
    attrs["location"] = "attachment:%d:%d" % (BLOCK_POS, len(block))
    attr_text = " ".join('%s="%s"' % kv for kv in attrs.items())
    xml = ('<?xml version="1.0" encoding="UTF-8"?>\n'
           '<xisf version="1.0" xmlns="http://www.pixinsight.com/xisf" '
           'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">\n'
           '<Image %s>\n%s\n</Image>\n'
           '<Metadata><Property id="XISF:CreatorApplication" type="String">fixture script</Property></Metadata>\n'
           '</xisf>\n') % (attr_text, "\n".join(children))
    xb = xml.encode("utf-8")
    assert 16 + len(xb) <= BLOCK_POS
    with open(name, "wb") as f:
        f.write(b"XISF0100" + struct.pack("<II", len(xb), 0) + xb)
        f.write(b"\0" * (BLOCK_POS - 16 - len(xb)))
        f.write(block)


y, x = np.mgrid[0:H, 0:W]


def u16_planes(ch):
    return np.stack([((523 * x + 1031 * y + 7919 * c) % 65536) for c in range(ch)]).astype("<u2")


# Uncompressed grey UInt16 with keywords and a colour filter array.
g = u16_planes(1)
write("xisf_u16_gray_plain.xisf",
      {"geometry": "%d:%d:1" % (W, H), "sampleFormat": "UInt16", "colorSpace": "Gray"},
      ['<FITSKeyword name="EXPTIME" value="2.5" comment="seconds"/>',
       '<FITSKeyword name="object" value="\'it\'\'s \'" comment=""/>',
       '<ColorFilterArray pattern="rggb" width="2" height="2"/>'],
      g.tobytes())

# Planar RGB UInt16, zlib in two subblocks.
rgb = u16_planes(3).tobytes()
half = len(rgb) // 2
z1, z2 = zlib.compress(rgb[:half]), zlib.compress(rgb[half:])
write("xisf_u16_rgb_zlib.xisf",
      {"geometry": "%d:%d:3" % (W, H), "sampleFormat": "UInt16", "colorSpace": "RGB",
       "compression": "zlib:%d" % len(rgb),
       "subblocks": "%d,%d:%d,%d" % (len(z1), half, len(z2), len(rgb) - half)},
      [], z1 + z2)

# Interleaved ("Normal") RGB UInt16, zlib with byte shuffling of 2-byte items.
normal = np.ascontiguousarray(u16_planes(3).transpose(1, 2, 0)).tobytes()
write("xisf_u16_rgb_zlibsh.xisf",
      {"geometry": "%d:%d:3" % (W, H), "sampleFormat": "UInt16", "colorSpace": "RGB",
       "pixelStorage": "Normal", "compression": "zlib+sh:%d:2" % len(normal)},
      [], zlib.compress(shuffle(normal, 2)))

# Grey UInt16, LZ4 with byte shuffling.
gb = g.tobytes()
write("xisf_u16_gray_lz4sh.xisf",
      {"geometry": "%d:%d:1" % (W, H), "sampleFormat": "UInt16",
       "compression": "lz4+sh:%d:2" % len(gb)},
      ['<FITSKeyword name="BAYERPAT" value="\'GBRG\'" comment=""/>'],
      lz4_block(shuffle(gb, 2), False))

# Float32 in [0, 1], big-endian, LZ4HC with byte shuffling of 4-byte items, bounds 0:1.
f32 = ((x + y * W) / float(W * H - 1)).astype(">f4").tobytes()
write("xisf_f32_gray_lz4hc.xisf",
      {"geometry": "%d:%d:1" % (W, H), "sampleFormat": "Float32", "bounds": "0:1",
       "byteOrder": "big", "compression": "lz4hc+sh:%d:4" % len(f32)},
      [], lz4_block(shuffle(f32, 4), True))

# UInt8 mosaic embedded as Base64 in a <Data> element.
u8 = ((3 * x + 5 * y) % 256).astype("u1").tobytes()
b64 = base64.b64encode(u8).decode("ascii")
b64 = "\n".join(b64[i:i + 76] for i in range(0, len(b64), 76))
xml_children = '<ColorFilterArray pattern="BGGR" width="2" height="2"/>\n<Data encoding="base64">\n%s\n</Data>' % b64
xml = ('<?xml version="1.0" encoding="UTF-8"?>\n<xisf version="1.0" xmlns="http://www.pixinsight.com/xisf">\n'
       '<Image geometry="%d:%d:1" sampleFormat="UInt8" location="embedded">\n%s\n</Image>\n</xisf>\n'
       % (W, H, xml_children)).encode("utf-8")
with open("xisf_u8_embedded.xisf", "wb") as f:
    f.write(b"XISF0100" + struct.pack("<II", len(xml), 0) + xml)
