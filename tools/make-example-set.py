#!/usr/bin/python3
"""Writes the bundled example set: three synthetic carrier-fringe interferograms (16-bit grey
PNG) of one mirror photographed at rotations of 0, 90 and 45 degrees in examples/mirror150/,
and the set file examples/mirror150.ifset that names them.

The mirror: a 150 mm paraboloid (conic -1) of 2000 mm radius of curvature, tested at its centre
of curvature with a HeNe laser (632.8 nm) and the artificial null. Its wavefront error, in nm
(ANSI single index, unit RMS over the pupil, angle atan2(-y, x) as the program counts it), is
the stated truth below. The test stand adds 25 nm of astigmatism at 0 degrees that stays fixed
in the camera while the mirror turns, so the evaluation has something to separate.

Only the standard library is used; the output is the same on every run (fixed noise seeds).
Run from anywhere: python3 tools/make-example-set.py
"""
import math
import os
import random
import struct
import zlib

TRUTH_NM = {  # ANSI index: nm of wavefront error of the mirror
    3: -12.0,   # astigmatism 45 deg
    5: 28.0,    # astigmatism 0 deg
    7: 10.0,    # coma Y
    8: -8.0,    # coma X
    9: 6.0,     # trefoil Y
    12: 22.0,   # primary spherical aberration (undercorrection)
    24: -5.0,   # secondary spherical aberration
}
STAND_ASTIG0_NM = 25.0
ROTATIONS = [0.0, 90.0, 45.0]

DIAMETER_MM = 150.0
ROC_MM = 2000.0
CONIC = -1.0
WAVELENGTH_NM = 632.8

WIDTH, HEIGHT = 640, 600
CX, CY, R = 318.4, 297.2, 250.0       # pupil centre (column, row) and radius in pixels
CARRIER = (30.0, 8.0)                 # fringes across the diameter along x and y
LEVEL, CONTRAST, BACKGROUND, NOISE = 22000.0, 0.75, 700.0, 180.0
# The sign with which the optical path difference enters the fringe phase: the program's
# carrier sideband measures +OPD for this sign (its tests render the same way).
PHASE_SIGN = 1.0

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.normpath(os.path.join(HERE, "..", "examples"))
IMAGES = "mirror150"  # folder of the pictures, relative to the set file


_TERMS = {}


def _term(j):
    """(n, m, normalisation, [(coefficient, power)]) of ANSI term j."""
    if j not in _TERMS:
        n = 0
        while (n + 1) * (n + 2) // 2 <= j:
            n += 1
        m = 2 * j - n * (n + 2)
        am = abs(m)
        radial = [((-1) ** s * math.factorial(n - s) / (
            math.factorial(s) * math.factorial((n + am) // 2 - s) * math.factorial((n - am) // 2 - s)), n - 2 * s)
            for s in range((n - am) // 2 + 1)]
        _TERMS[j] = (n, m, math.sqrt(n + 1) if m == 0 else math.sqrt(2 * (n + 1)), radial)
    return _TERMS[j]


def zernike(j, x, y):
    n, m, norm, radial = _term(j)
    rho = math.hypot(x, y)
    theta = math.atan2(-y, x) if rho > 0 else 0.0
    value = norm * sum(c * rho ** p for c, p in radial)
    if m > 0:
        value *= math.cos(m * theta)
    elif m < 0:
        value *= math.sin(-m * theta)
    return value


def conic_null_opd_nm(k, roc, h):
    t = 1.0 - (h / roc) ** 2 * (1.0 + k)
    if t <= 0:
        return 0.0
    z = h * h / (roc * (1.0 + math.sqrt(t)))
    return 2.0 * (math.sqrt((roc - z) ** 2 + h * h) - roc) * 1e6


def opd_nm(x, y, rotation_deg):
    # The mirror is turned by the rotation: the camera sees at (x, y) what the mirror has at the
    # point turned back.
    a = math.radians(rotation_deg)
    xo, yo = math.cos(a) * x + math.sin(a) * y, -math.sin(a) * x + math.cos(a) * y
    w = sum(v * zernike(j, xo, yo) for j, v in TRUTH_NM.items())
    w += STAND_ASTIG0_NM * zernike(5, x, y)
    # At the centre of curvature the wavefront error equals the OPD (test factor 1).
    return w + conic_null_opd_nm(CONIC, ROC_MM, math.hypot(x, y) * DIAMETER_MM / 2.0)


def render(rotation_deg, seed):
    rng = random.Random(seed)
    rows = []
    for r in range(HEIGHT):
        line = bytearray([0])  # PNG filter: none
        for c in range(WIDTH):
            x, y = (c - CX) / R, (CY - r) / R
            rho = math.hypot(x, y)
            v = BACKGROUND
            if rho <= 1.0:
                carrier = math.pi * (CARRIER[0] * x + CARRIER[1] * y)
                phase = carrier + PHASE_SIGN * 2 * math.pi * opd_nm(x, y, rotation_deg) / WAVELENGTH_NM
                v = LEVEL * (1.0 - 0.15 * rho * rho) * (1.0 + CONTRAST * math.cos(phase))
            v = min(65535, max(0, int(round(v + rng.gauss(0.0, NOISE)))))
            line += struct.pack(">H", v)
        rows.append(bytes(line))
    return rows


def write_png(path, rows):
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 16, 0, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def fmt(v):
    s = repr(float(v))
    return s[:-2] if s.endswith(".0") else s


def write_set(path, names):
    lines = [
        "[IFSet]", "Version=1", "",
        "[Optics]",
        "Title=Example: 150 mm f/6.7 paraboloid (synthetic)",
        "DiameterMm=" + fmt(DIAMETER_MM), "FocalMm=" + fmt(ROC_MM / 2), "RocMm=" + fmt(ROC_MM),
        "ConicTarget=" + fmt(CONIC), "ObstructionRatio=0", "WavelengthNm=" + fmt(WAVELENGTH_NM),
        "TestType=coc", "ArtificialNull=1", "BathCorrection=0", "BeamSepMm=0", "BeamAngleDeg=0", "",
        "[Options]",
        "Method=fft", "ZernikeOrder=8", "MaxPupilPx=800", "DCRadius=3", "FilterRel=0.6", "ExtrapolateIter=12",
        "Refine=1", "EdgeMaskPct=1", "RemoveComa=0", "RemoveAstig=0", "RemoveSpherical=0", "AutoInvert=1",
        "SmoothPx=0", "Channel=auto", "ShowFringe=0", "AnnularZernike=1", "RemoveStandAstig=1",
        "RejectOutliers=1", "AutoSignAgreement=1", "RemoveStripes=1", "AdaptiveFilter=1", "MinContrastRel=0.35", "",
        "[Dark]", "Enabled=0", "File=", "",
        "[Images]", "Count=" + str(len(names)), "",
    ]
    for i, (name, rot) in enumerate(names):
        lines += ["[Image%d]" % (i + 1), "File=" + name, "Enabled=1", "RotationDeg=" + fmt(rot), "Invert=0",
                  "PsiStepDeg=", "Group=1", "PupilValid=0", ""]
    with open(path, "w", newline="\r\n") as f:
        f.write("\n".join(lines))


def main():
    os.makedirs(os.path.join(EXAMPLES, IMAGES), exist_ok=True)
    names = []
    for k, rot in enumerate(ROTATIONS):
        name = "mirror150-rot%03d.png" % int(rot)
        write_png(os.path.join(EXAMPLES, IMAGES, name), render(rot, 1000 + k))
        names.append((IMAGES + "/" + name, rot))
    write_set(os.path.join(EXAMPLES, "mirror150.ifset"), names)


if __name__ == "__main__":
    main()
