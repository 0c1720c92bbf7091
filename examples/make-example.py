#!/usr/bin/python3
# Writes the bundled example interferogram: a 320 x 320 colour picture of carrier fringes
# over a 150-pixel mirror with a 20 % central obstruction, lit by a green laser. The
# wavefront is a little spherical aberration and astigmatism on a tilt carrier.
import math, struct, zlib

W = H = 320
CX, CY, R = 161.0, 158.0, 150.0
rows = []
for y in range(H):
    row = bytearray([0])  # PNG filter: none
    for x in range(W):
        dx, dy = (x - CX) / R, (CY - y) / R
        rho2 = dx * dx + dy * dy
        if rho2 <= 1.0 and rho2 >= 0.04:
            waves = 0.35 * (6 * rho2 * rho2 - 6 * rho2 + 1) + 0.2 * (dx * dx - dy * dy)
            phase = 2 * math.pi * (9.5 * dx + 2.0 * dy + waves)
            i = 0.5 + 0.42 * math.cos(phase)
            g = int(round(12 + 230 * i))
            row += bytes([int(g * 0.18), g, int(g * 0.08)])
        else:
            row += bytes([2, 10, 1])
    rows.append(bytes(row))

def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)

png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
open("interferogram-synthetic.png", "wb").write(png)
