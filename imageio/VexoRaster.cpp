/*
 * Refuses raster files whose headers claim more than the file can hold, and decodes plain grey and
 * RGB TIFFs through libtiff. PNG, JPEG and BMP files are examined as raw bytes, and the verdict is
 * a bool with the reason in error. A TIFF is opened twice: the first pass fills a TTiffLayout and
 * checks it against the file size, the second decodes strips or tiles into double planes with an
 * allocation cap derived from that layout. DecodeTiff relies on the layout, so it must run after
 * ReadTiffLayout and DecodedHere have accepted it.
 */
#include "VexoRaster.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <vector>

namespace vexo {

namespace {

namespace fs = std::filesystem;

// The most a codec can expand its input: deflate stays below 1032:1, TIFF's LZW below 1400:1,
// PackBits at 64:1 and a baseline JPEG needs at least two bits per 8 x 8 block and component.
// A compressed TIFF whose data would have to expand beyond this cannot hold its image.
constexpr long long kMaxTiffExpansion = 1500;
// PNG image data is deflate, so CheckPng can use this tighter bound.
constexpr long long kMaxDeflateExpansion = 1032;
// What libtiff may allocate at once beyond the file's bytes and a decoded strip or tile:
// directory entries, codec state and line buffers.
constexpr long long kTiffAllocationMargin = 16LL * 1024 * 1024;

std::string Number(long long v) { return FormatIntInv(v); }

std::string TooLarge(long long w, long long h) {
    return "the image is too large (" + Number(w) + " x " + Number(h) + ")";
}

// Gives -1 when the size cannot be read, by way of the error_code overload, which does not throw.
// CheckPng then fails its range test at the first chunk at the latest, CheckJpeg clamps the value
// to 0 and ReadTiffImage refuses it.
long long FileSize(const std::string& fileName) {
    std::error_code ec;
    const auto n = fs::file_size(fileName, ec);
    return ec ? -1 : static_cast<long long>(n);
}

// The casts come before the shifts because a byte of 128 or more shifted by 24 would overflow int.
// Bytes 00 00 2A CA give 10954.
std::uint32_t BigEndian32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint32_t LittleEndian32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}
std::uint16_t LittleEndian16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// ---- PNG ------------------------------------------------------------------------------------

// Walks the chunks up to IEND: every chunk must lie within the file (a chunk that claims more
// would make the decoder allocate its claimed length), and the image data must be able to
// inflate to the rows the header declares.
bool CheckPng(const std::string& fileName, std::string& error) {
    std::ifstream f(fileName, std::ios::binary);
    const long long size = FileSize(fileName);
    unsigned char sig[8];
    if (!f.read(reinterpret_cast<char*>(sig), 8) || std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8) != 0) {
        error = "not a PNG file";
        return false;
    }
    long long pos = 8, idat = 0;
    long long width = 0, height = 0;
    int depth = 0, colourType = -1;
    bool header = false;
    for (;;) {
        unsigned char head[8];
        if (pos + 8 > size || !f.read(reinterpret_cast<char*>(head), 8)) {
            error = "truncated file (no end of image)";
            return false;
        }
        const long long length = BigEndian32(head);
        const std::string type(reinterpret_cast<const char*>(head + 4), 4);
        // A chunk takes 12 bytes besides its data: 4 for the length, 4 for the type and 4 for the
        // CRC. Doing the sum in long long keeps a claimed length such as 0x7A000000 from wrapping.
        if (length > 0x7FFFFFFF || pos + 12 + length > size) {
            error = "truncated or damaged file (the " + type + " chunk runs past the end of the file)";
            return false;
        }
        if (!header) {
            unsigned char ihdr[13];
            if (type != "IHDR" || length != 13 || !f.read(reinterpret_cast<char*>(ihdr), 13)) {
                error = "damaged PNG header";
                return false;
            }
            width = BigEndian32(ihdr);
            height = BigEndian32(ihdr + 4);
            depth = ihdr[8];
            colourType = ihdr[9];
            header = true;
        } else if (type == "IDAT") {
            idat += length;
        } else if (type == "IEND") {
            break;
        }
        // Seeking from the start of the file skips data and CRC alike, whether or not the header
        // bytes were read, so no chunk data but IHDR is loaded.
        pos += 12 + length;
        f.seekg(pos);
    }
    // With both sides at most 2^31 - 1 the product below stays under 2^62 and fits long long.
    if (width < 1 || height < 1 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) {
        error = "bad image size";
        return false;
    }
    if (width * height > kMaxRasterPixels) {
        error = TooLarge(width, height);
        return false;
    }
    // Colour type 2 is RGB, 4 grey with alpha, 6 RGB with alpha; grey and palette images store one
    // value per pixel.
    const int channels = colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
    // Each row inflates to a filter byte plus its samples rounded up to whole bytes. For 10954 x
    // 10954 in 8-bit grey that is 10954 x 10955 = 120001070 bytes, while 10 bytes of IDAT allow
    // 1032 x 10 + 1024 = 11344, so the file is refused.
    const long long rows = height * (1 + (width * channels * std::max(depth, 1) + 7) / 8);
    if (rows > kMaxDeflateExpansion * idat + 1024) {
        error = "truncated file (the image data cannot hold " + Number(width) + " x " + Number(height) +
                " pixels)";
        return false;
    }
    return true;
}

// ---- JPEG -----------------------------------------------------------------------------------

// Walks the markers: every segment must lie within the file, a frame header must come before
// the first scan, and the entropy-coded data must end in an end-of-image marker. A decoder
// fills a cut-off image with grey instead of failing; such a file is refused here.
bool CheckJpeg(const std::string& fileName, std::string& error) {
    const long long size = FileSize(fileName);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(std::max(0LL, size)));
    {
        std::ifstream f(fileName, std::ios::binary);
        if (!f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
            error = "cannot read the file";
            return false;
        }
    }
    const std::size_t n = bytes.size();
    const unsigned char* b = bytes.data();
    if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) {
        error = "not a JPEG file";
        return false;
    }
    std::size_t p = 2;
    long long width = 0, height = 0;
    bool frame = false;
    for (;;) {
        // Outside scan data each pass must start on an FF byte. p stays at or below n, because the
        // steps that advance it are checked against n.
        if (p >= n || b[p] != 0xFF) {
            error = p >= n ? "truncated file (no end of image)" : "damaged JPEG marker";
            return false;
        }
        while (p < n && b[p] == 0xFF) ++p;  // fill bytes
        if (p >= n) {
            error = "truncated file (no end of image)";
            return false;
        }
        const unsigned char marker = b[p++];
        if (marker == 0xD9) break;                                           // end of image
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
        if (p + 2 > n) {
            error = "truncated file (no end of image)";
            return false;
        }
        // The big-endian length counts its own two bytes, so anything below 2 is malformed. The
        // range test lets the walk jump over the segment in one step.
        const std::size_t length = (std::size_t(b[p]) << 8) | b[p + 1];
        if (length < 2 || p + length > n) {
            error = "truncated or damaged file (a segment runs past the end of the file)";
            return false;
        }
        // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
        // coding conditions).
        const bool sof =
            (marker >= 0xC0 && marker <= 0xCF) && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        // Eight bytes cover length, precision, height, width and component count, so the reads up
        // to p + 6 stay inside the segment. Height comes before width.
        if (sof && length >= 8) {
            height = (static_cast<long long>(b[p + 3]) << 8) | b[p + 4];
            width = (static_cast<long long>(b[p + 5]) << 8) | b[p + 6];
            frame = true;
        }
        p += length;
        if (marker != 0xDA) continue;
        if (!frame) {
            error = "damaged JPEG (a scan before the frame header)";
            return false;
        }
        // Entropy-coded data up to the next marker; FF 00 and restart markers belong to it.
        for (;;) {
            const void* ff = std::memchr(b + p, 0xFF, n - p);
            if (!ff) {
                error = "truncated file (no end of image)";
                return false;
            }
            p = static_cast<std::size_t>(static_cast<const unsigned char*>(ff) - b);
            std::size_t q = p + 1;
            while (q < n && b[q] == 0xFF) ++q;
            if (q >= n) {
                error = "truncated file (no end of image)";
                return false;
            }
            // FF 00 stands for a data byte FF and D0 to D7 are restart markers; neither ends the
            // scan, so the search goes on behind them.
            if (b[q] == 0x00 || (b[q] >= 0xD0 && b[q] <= 0xD7)) {
                p = q + 1;
                continue;
            }
            // The outer loop expects p on an FF. Handing it this position lets tables and further
            // scans of a progressive image pass through the same walk.
            p = q - 1;  // the marker's last FF
            break;
        }
    }
    // Reached through the end-of-image marker; bytes after it are not looked at. A zero height or
    // width in the frame header ends here.
    if (!frame || width < 1 || height < 1) {
        error = "damaged JPEG (no image size)";
        return false;
    }
    if (width * height > kMaxRasterPixels) {
        error = TooLarge(width, height);
        return false;
    }
    return true;
}

// ---- BMP ------------------------------------------------------------------------------------

// The declared size against the pixel data an uncompressed bitmap must carry.
bool CheckBmp(const std::string& fileName, std::string& error) {
    const long long size = FileSize(fileName);
    // 54 bytes are the 14-byte file header and a 40-byte info header. The older 12-byte info
    // header needs 26, so a shorter read is accepted down to that, with got telling how much is
    // real.
    unsigned char h[54] = {};
    std::ifstream f(fileName, std::ios::binary);
    f.read(reinterpret_cast<char*>(h), sizeof h);
    const long long got = f.gcount();
    if (got < 26 || h[0] != 'B' || h[1] != 'M') {
        error = "not a BMP file";
        return false;
    }
    const long long offset = LittleEndian32(h + 10);
    const long long infoSize = LittleEndian32(h + 14);
    long long width = 0, height = 0;
    int bits = 0;
    std::uint32_t compression = 0;
    // The 12-byte header stores 16-bit sizes; the larger ones store signed 32-bit sizes, which is
    // why the casts to int32_t below matter.
    if (infoSize == 12) {
        width = LittleEndian16(h + 18);
        height = LittleEndian16(h + 20);
        bits = LittleEndian16(h + 24);
    } else if (infoSize >= 40 && got >= 54) {
        width = static_cast<std::int32_t>(LittleEndian32(h + 18));
        height = static_cast<std::int32_t>(LittleEndian32(h + 22));
        // Negating as long long also works for -2147483648, which has no positive int32_t.
        if (height < 0) height = -height;  // stored top-down
        bits = LittleEndian16(h + 28);
        compression = LittleEndian32(h + 30);
    } else {
        error = "damaged BMP header";
        return false;
    }
    if (width < 1 || height < 1) {
        error = "bad image size";
        return false;
    }
    if (width * height > kMaxRasterPixels) {
        error = TooLarge(width, height);
        return false;
    }
    // Uncompressed and bit-field bitmaps hold every row, padded to 4 bytes.
    if (compression == 0 || compression == 3 || compression == 6) {
        // Rows are rounded up to 32 bits: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 * 4 =
        // 16 bytes for 15 bytes of samples. Run-length and embedded formats have no such fixed
        // size and skip this test.
        const long long rowBytes = (width * bits + 31) / 32 * 4;
        if (offset + rowBytes * height > size) {
            error = "truncated file (the pixel data cannot hold " + Number(width) + " x " + Number(height) +
                    " pixels)";
            return false;
        }
    }
    return true;
}

// ---- TIFF -----------------------------------------------------------------------------------

struct TTiffMessages {
    std::string First;  // libtiff's first error
};

// libtiff calls this with the pointer given in OpenTiff, so the messages object must outlive the
// TIFF handle. The text is cut at 511 characters, and later errors do not replace the first.
int TiffError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* m = static_cast<TTiffMessages*>(user);
    if (m && m->First.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, fmt, ap);
        m->First = text;
        (void)module;
    }
    return 1;  // handled: nothing is printed
}

int TiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TTiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TTiffHandle = std::unique_ptr<TIFF, TTiffCloser>;

// Opens for reading with a cap on each single libtiff allocation; a null handle means failure,
// with the reason in messages. The options can be freed right after the open because libtiff
// copies what it needs.
TTiffHandle OpenTiff(const std::string& fileName, long long maxAllocation, TTiffMessages& messages) {
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts) throw std::bad_alloc();
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(maxAllocation));
    TIFFOpenOptionsSetErrorHandlerExtR(opts, TiffError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, TiffWarning, nullptr);
    TIFF* t = TIFFOpenExt(fileName.c_str(), "r", opts);
    TIFFOpenOptionsFree(opts);
    return TTiffHandle(t);
}

std::string TiffFailure(const TTiffMessages& m, const char* fallback) {
    return m.First.empty() ? std::string(fallback) : m.First;
}

// The layout of the first image of a TIFF file, as far as the checks and the decoding need it.
struct TTiffLayout {
    std::uint32_t Width = 0, Height = 0;
    std::uint16_t Samples = 1, Bits = 1, Format = SAMPLEFORMAT_UINT, Planar = PLANARCONFIG_CONTIG;
    std::uint16_t Photometric = PHOTOMETRIC_MINISBLACK, Compression = COMPRESSION_NONE;
    bool Tiled = false;
    std::uint32_t BlockWidth = 0, BlockHeight = 0;  // strip: width x rows per strip
    long long Blocks = 0;                           // strips or tiles, all planes
    long long BlockBytes = 0;                       // decoded size of one strip or tile
};

// Header fields and every check of the header against the file; false with the reason.
bool ReadTiffLayout(TIFF* t, long long fileSize, TTiffLayout& l, std::string& error) {
    std::uint16_t photometric = 0;
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l.Width) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l.Height) ||
        l.Width < 1 || l.Height < 1) {
        error = "bad image size";
        return false;
    }
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &l.Samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &l.Bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &l.Format);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &l.Planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &l.Compression);
    l.Photometric = TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric)
                        ? photometric
                        : (l.Samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    const long long w = l.Width, h = l.Height;
    if (w * h > kMaxRasterPixels) {
        error = TooLarge(w, h);
        return false;
    }
    if (l.Samples < 1 || l.Samples > 8) {
        error = "unsupported samples per pixel (" + Number(l.Samples) + ")";
        return false;
    }
    if (l.Bits != 1 && l.Bits != 2 && l.Bits != 4 && l.Bits != 8 && l.Bits != 16 && l.Bits != 32 &&
        l.Bits != 64) {
        error = "unsupported bits per sample (" + Number(l.Bits) + ")";
        return false;
    }
    // With one sample the two planar layouts are the same, so such a file is handled as
    // contiguous.
    const bool separate = l.Planar == PLANARCONFIG_SEPARATE && l.Samples > 1;
    const long long planes = separate ? l.Samples : 1;
    // A 37-pixel row of 16-bit RGB takes 222 bytes contiguous, or 74 bytes in each of three
    // planes; decoded comes out the same.
    const long long rowBytes = (w * (separate ? 1 : l.Samples) * l.Bits + 7) / 8;
    const long long decoded = rowBytes * h * planes;

    l.Tiled = TIFFIsTiled(t) != 0;
    if (l.Tiled) {
        if (!TIFFGetField(t, TIFFTAG_TILEWIDTH, &l.BlockWidth) ||
            !TIFFGetField(t, TIFFTAG_TILELENGTH, &l.BlockHeight) || l.BlockWidth < 1 || l.BlockHeight < 1 ||
            l.BlockWidth > 65536 || l.BlockHeight > 65536) {
            error = "bad tile size";
            return false;
        }
        l.Blocks = static_cast<long long>(TIFFNumberOfTiles(t));
        l.BlockBytes = static_cast<long long>(TIFFTileSize64(t));
    } else {
        std::uint32_t rows = 0;
        // A missing tag defaults to a huge row count meaning one strip for the image; the clamp
        // turns that into Height and a stored 0 into 1.
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows);
        l.BlockWidth = l.Width;
        l.BlockHeight = std::clamp<std::uint32_t>(rows, 1, l.Height);
        l.Blocks = static_cast<long long>(TIFFNumberOfStrips(t));
        l.BlockBytes = static_cast<long long>(TIFFStripSize64(t));
    }
    if (l.Blocks < 1 || l.BlockBytes < 1) {
        error = "damaged image data layout";
        return false;
    }
    // The stored data: every strip or tile inside the file, and together able to give the image.
    long long stored = 0;
    for (long long k = 0; k < l.Blocks; ++k) {
        int err = 0;
        const auto offset =
            static_cast<long long>(TIFFGetStrileOffsetWithErr(t, static_cast<std::uint32_t>(k), &err));
        const auto count =
            static_cast<long long>(TIFFGetStrileByteCountWithErr(t, static_cast<std::uint32_t>(k), &err));
        // Comparing with fileSize - offset avoids adding two values taken from the file. A strip
        // of 576 bytes at offset 122 in a file of 422 bytes fails, since 300 remain.
        if (err || offset < 0 || count < 0 || offset > fileSize || count > fileSize - offset) {
            error = "truncated file (image data beyond the end of the file)";
            return false;
        }
        stored += count;
    }
    // Uncompressed data must be there byte for byte; compressed data may expand by the codec
    // limit, with 4096 bytes of slack for small images.
    const long long expansion = l.Compression == COMPRESSION_NONE ? 1 : kMaxTiffExpansion;
    if (decoded > expansion * stored + (l.Compression == COMPRESSION_NONE ? 0 : 4096)) {
        error = "truncated file (the image data cannot hold " + Number(w) + " x " + Number(h) + " pixels)";
        return false;
    }
    return true;
}

// Read here: unsigned 8- or 16-bit grey (optionally with alpha) and RGB (optionally with alpha).
bool DecodedHere(const TTiffLayout& l) {
    if ((l.Bits != 8 && l.Bits != 16) || l.Format != SAMPLEFORMAT_UINT) return false;
    if (l.Compression == COMPRESSION_OJPEG) return false;
    const bool grey = (l.Photometric == PHOTOMETRIC_MINISBLACK || l.Photometric == PHOTOMETRIC_MINISWHITE) &&
                      l.Samples <= 2;
    const bool rgb = l.Photometric == PHOTOMETRIC_RGB && (l.Samples == 3 || l.Samples == 4);
    return grey || rgb;
}

// One row of a strip or tile into a plane row as 16-bit words (an 8-bit v as 257 v); returns
// the bits that show a word which is no widened 8-bit sample.
template <class T>
unsigned PutRow(const T* src, int count, int step, bool invert, double* dst) {
    unsigned notWidened = 0;
    for (int x = 0; x < count; ++x) {
        unsigned s = src[static_cast<std::size_t>(x) * static_cast<std::size_t>(step)];
        if constexpr (sizeof(T) == 1) s *= 257;
        // Inverting after widening keeps the 8-bit property: 65535 - 257 v = 257 (255 - v), so v =
        // 11 becomes 257 x 244.
        if (invert) s = 65535 - s;
        // A multiple of 257 has two equal bytes. 0x2B2B leaves 0, while 0x1234 leaves 0x34 ^ 0x12
        // = 0x26; one such word marks the whole image as 16-bit.
        if constexpr (sizeof(T) == 2) notWidened |= (s ^ (s >> 8)) & 0xFF;
        dst[x] = static_cast<double>(s);
    }
    return notWidened;
}

// 16-bit grey, the usual interferogram: the words go straight into the plane.
unsigned PutGrey16Row(const std::uint16_t* src, int count, double* dst) {
    unsigned notWidened = 0;
    for (int x = 0; x < count; ++x) {
        const unsigned s = src[x];
        notWidened |= (s ^ (s >> 8)) & 0xFF;
        dst[x] = static_cast<double>(s);
    }
    return notWidened;
}

// Walks the strips or tiles, copies the visible part of each into the planes as 16-bit words, then
// decides on colour and depth from the samples. The caller resets img on failure, since planes may
// be half filled by then.
bool DecodeTiff(TIFF* t, const TTiffLayout& l, TVexoRawImage& img, std::string& error,
                TTiffMessages& messages) {
    const int w = static_cast<int>(l.Width), h = static_cast<int>(l.Height);
    const bool rgb = l.Photometric == PHOTOMETRIC_RGB;
    const bool separate = l.Planar == PLANARCONFIG_SEPARATE && l.Samples > 1;
    const bool invert = l.Photometric == PHOTOMETRIC_MINISWHITE;
    const int colourPlanes = rgb ? 3 : 1;
    img.R.assignUninitialized(w, h);
    if (rgb) {
        img.G.assignUninitialized(w, h);
        img.B.assignUninitialized(w, h);
    }
    TDoubleImage* planes[3] = {&img.R, &img.G, &img.B};

    const long long planeCount = separate ? l.Samples : 1;
    // In planar files the blocks of plane 0 come first, then those of plane 1. With 5 strips per
    // plane, k = 12 is plane 2 and strip q = 2.
    const long long perPlane = l.Blocks / planeCount;
    const int samplesInBlock = separate ? 1 : l.Samples;
    const long long blockRowBytes = (static_cast<long long>(l.BlockWidth) * samplesInBlock * l.Bits + 7) / 8;
    // Tiles per row, rounded up: 37 pixels with 16-pixel tiles need 3, so tile 4 starts at x = 16,
    // y = 16.
    const long long across = l.Tiled ? (w + l.BlockWidth - 1) / l.BlockWidth : 1;
    std::vector<unsigned char> block(static_cast<std::size_t>(l.BlockBytes));
    unsigned notWidened = 0;
    for (long long k = 0; k < l.Blocks; ++k) {
        const int plane = static_cast<int>(k / perPlane);
        if (plane >= colourPlanes) continue;  // alpha
        const long long q = k % perPlane;
        const int x0 = static_cast<int>((q % across) * l.BlockWidth);
        const int y0 = static_cast<int>((q / across) * l.BlockHeight);
        if (x0 >= w || y0 >= h) continue;
        // Tiles at the right and bottom edges carry padding, and the last strip may be short; 37
        // pixels leave 5 columns for the tile at x = 32.
        const int cols = std::min<int>(static_cast<int>(l.BlockWidth), w - x0);
        const int rows = std::min<int>(static_cast<int>(l.BlockHeight), h - y0);
        const auto index = static_cast<std::uint32_t>(k);
        const tmsize_t got = l.Tiled ? TIFFReadEncodedTile(t, index, block.data(), l.BlockBytes)
                                     : TIFFReadEncodedStrip(t, index, block.data(), l.BlockBytes);
        // The last row needs its visible columns and no more, the rows before it a full stride. A
        // block that decodes shorter is refused, so stale bytes of the previous block in the
        // reused buffer do not reach the image.
        if (got < 0 || static_cast<long long>(got) <
                           blockRowBytes * (rows - 1) + (cols * samplesInBlock * l.Bits + 7) / 8) {
            error = got < 0 ? TiffFailure(messages, "damaged image data") : "truncated image data";
            return false;
        }
        for (int r = 0; r < rows; ++r) {
            const unsigned char* src = block.data() + static_cast<std::size_t>(blockRowBytes) * r;
            // Contiguous data visits each colour channel with a stride of samplesInBlock, which
            // steps over alpha; planar data fills the single plane this block belongs to.
            for (int c = 0; c < (separate ? 1 : colourPlanes); ++c) {
                const int target = separate ? plane : c;
                double* dst = (*planes[target])[y0 + r] + x0;
                // libtiff hands 16-bit samples over in the machine's byte order, whatever the
                // file's.
                if (l.Bits == 16) {
                    const auto* s16 = reinterpret_cast<const std::uint16_t*>(src);
                    notWidened |= (samplesInBlock == 1 && !invert)
                                      ? PutGrey16Row(s16, cols, dst)
                                      : PutRow(s16 + c, cols, samplesInBlock, invert, dst);
                } else {
                    PutRow(src + c, cols, samplesInBlock, invert, dst);
                }
            }
        }
    }

    bool colour = false;
    if (rgb) {
        const std::size_t n = img.R.size();
        const double* r = img.R.data();
        const double* g = img.G.data();
        const double* b = img.B.data();
        for (std::size_t i = 0; i < n && !colour; ++i) colour = g[i] != r[i] || g[i] != b[i];
        if (!colour) {
            img.G.clear();
            img.B.clear();
        }
    }
    const bool sixteen = notWidened != 0;
    if (!sixteen) {
        // Every word is 257 v: the 8-bit picture, scaled by 1/257 in single precision.
        constexpr double k = static_cast<double>(1.0f / 257.0f);
        for (TDoubleImage* p : planes) {
            if (p->empty()) continue;
            double* d = p->data();
            const std::size_t n = p->size();
            for (std::size_t i = 0; i < n; ++i) d[i] *= k;
        }
    }
    img.IsColour = colour;
    img.MaxValue = sixteen ? 65535 : 255;
    return true;
}

}  // namespace

// Formats without a check here, TIFF among them, pass; ReadTiffImage does its own. The handler
// turns a failed allocation, such as CheckJpeg's whole-file buffer, into a message.
bool CheckRasterStructure(const std::string& fileName, const std::string& format, std::string& error) {
    error.clear();
    try {
        if (format == "png") return CheckPng(fileName, error);
        if (format == "jpeg") return CheckJpeg(fileName, error);
        if (format == "bmp") return CheckBmp(fileName, error);
    } catch (const std::bad_alloc&) {
        error = "not enough memory";
        return false;
    }
    return true;
}

// Opening twice lets the first pass run under a cap tied to the file size, before the block size
// is known; the second cap adds the block size found there. With tfrOther both img and error are
// left empty.
TTiffRead ReadTiffImage(const std::string& fileName, TVexoRawImage& img, std::string& error) {
    img = TVexoRawImage{};
    error.clear();
    const long long fileSize = FileSize(fileName);
    if (fileSize < 0) {
        error = "cannot read the file";
        return TTiffRead::tfrFailed;
    }
    try {
        TTiffLayout layout;
        {
            // The header alone: nothing it needs is larger than the file.
            TTiffMessages messages;
            TTiffHandle t = OpenTiff(fileName, fileSize + kTiffAllocationMargin, messages);
            if (!t) {
                error = TiffFailure(messages, "not a TIFF file");
                return TTiffRead::tfrFailed;
            }
            if (!ReadTiffLayout(t.get(), fileSize, layout, error)) return TTiffRead::tfrFailed;
        }
        if (!DecodedHere(layout)) return TTiffRead::tfrOther;
        // Decoding: libtiff may hold the file's bytes and one decoded strip or tile at once.
        TTiffMessages messages;
        // messages is declared before the handle so that it is destroyed after it, as libtiff
        // keeps the pointer.
        TTiffHandle t = OpenTiff(fileName, fileSize + layout.BlockBytes + kTiffAllocationMargin, messages);
        if (!t) {
            error = TiffFailure(messages, "not a TIFF file");
            return TTiffRead::tfrFailed;
        }
        if (!DecodeTiff(t.get(), layout, img, error, messages)) {
            img = TVexoRawImage{};
            return TTiffRead::tfrFailed;
        }
        return TTiffRead::tfrDone;
    } catch (const std::bad_alloc&) {
        img = TVexoRawImage{};
        error = "not enough memory";
        return TTiffRead::tfrFailed;
    }
}

}  // namespace vexo
