#!/usr/bin/python3
# Writes the FITS test fixtures with astropy, an independent FITS writer.
# Run once from this folder; the outputs are committed and the tests never call python.
# Sample values follow formulas that fits_test recomputes.
import numpy as np
from astropy.io import fits

W, H = 20, 17
y, x = np.mgrid[0:H, 0:W]

def put(name, data, **cards):
    hdu = fits.PrimaryHDU(data)
    for k, v in cards.items():
        hdu.header[k] = v
    hdu.writeto(name, overwrite=True)

# 8-bit grey: (7x + 13y) mod 256, with 255 at (0, 1).
u8 = ((7 * x + 13 * y) % 256).astype(np.uint8)
u8[0, 1] = 255
put("fits_u8_gray.fits", u8, EXPTIME=1.5, OBJECT="mirror")

# Unsigned 16-bit (astropy stores BITPIX 16 with BZERO 32768): full range at two pixels.
u16 = ((1000 * x + 3001 * y) % 65536).astype(np.uint16)
u16[0, 0] = 65535
u16[0, 1] = 0
put("fits_u16_gray.fits", u16)

# Signed 32-bit with negatives.
i32 = (100003 * x - 7000019 * y).astype(np.int32)
put("fits_i32_gray.fits", i32)

# Single-precision float with a NaN at (2, 3).
f32 = (0.25 * x - 1.5 * y).astype(np.float32)
f32[2, 3] = np.nan
put("fits_f32_gray.fits", f32)

# Double precision.
f64 = (x * 1e-3 + y * 1e5).astype(np.float64)
put("fits_f64_gray.fits", f64)

# Three-plane colour cubes (NAXIS3 = 3), plane c adds 10000 c.
c = np.arange(3)[:, None, None]
rgb16 = ((1000 * x + 3001 * y)[None, :, :] % 50000 + 10000 * c).astype(np.uint16)
put("fits_u16_rgb.fits", rgb16)
rgb32f = (0.5 * x - 2.0 * y + 100.0 * c).astype(np.float32)
put("fits_f32_rgb.fits", rgb32f)

# A one-plane cube (NAXIS3 = 1) that holds an RGGB mosaic: R = 1000, G = 2000, B = 3000.
mos = np.full((H, W), 2000, dtype=np.uint16)
mos[0::2, 0::2] = 1000
mos[1::2, 1::2] = 3000
put("fits_bayer_cube.fits", mos[None, :, :], BAYERPAT="RGGB")
