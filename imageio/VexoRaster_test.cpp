/*
 * Feeds the raster loaders files that are cut short or claim more than they hold, and TIFF layouts
 * with known samples. The hostile cases are built byte by byte or cut from files saved by Qt, then
 * loaded in a forked child with a capped address space, which reports result, time and memory
 * growth through a pipe. The layout cases are written with libtiff, and what ReadTiffImage returns
 * is compared with the generating function. Files written here go into a directory named after the
 * process id.
 */
#include "VexoRaster.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <QImage>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

using namespace vexo;
namespace fs = std::filesystem;

namespace {

fs::path Dir() {
    // Runs once per process. The process id keeps concurrent runs apart, and remove_all clears
    // what an earlier process with the same id left behind.
    static const fs::path d = [] {
        fs::path p = fs::path(VEXO_BINARY_DIR) / "test-tmp" / "raster" / std::to_string(::getpid());
        fs::remove_all(p);
        fs::create_directories(p);
        return p;
    }();
    return d;
}

std::string PathOf(const std::string& name) { return (Dir() / name).string(); }

std::string WriteBytes(const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // its path is returned.
    std::ofstream(PathOf(name), std::ios::binary) << bytes;
    return PathOf(name);
}

std::string ReadBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string Be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
std::string Le16(std::uint16_t v) { return {static_cast<char>(v & 255), static_cast<char>(v >> 8)}; }
std::string Le32(std::uint32_t v) {
    return Le16(static_cast<std::uint16_t>(v)) + Le16(static_cast<std::uint16_t>(v >> 16));
}

// declared is written as the length in place of the true data size, so a test can lie about it.
// The CRC covers type and data but not the length, as PNG defines it, and stays correct for the
// bytes present.
std::string PngChunk(const char* type, const std::string& data, std::uint32_t declared) {
    const std::string body = std::string(type, 4) + data;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return Be32(declared) + body + Be32(crc);
}
std::string PngChunk(const char* type, const std::string& data) {
    return PngChunk(type, data, static_cast<std::uint32_t>(data.size()));
}

// A little-endian TIFF of one 16 x 18 strip of 16-bit samples whose header says
// SamplesPerPixel = spp; the directory comes first, then the strip, of which only the first
// `present` bytes are in the file.
std::string TiffOneStrip(std::uint16_t spp, std::size_t present) {
    struct TEntry {
        std::uint16_t Tag, Type;
        std::uint32_t Count, Value;
    };
    const std::uint32_t dataBytes = 16 * 18 * 2;
    // 122: the 8-byte header, a 2-byte entry count, nine 12-byte entries and the 4-byte offset of
    // the next directory. Adding an entry means changing the 9.
    const std::uint32_t dataOffset = 8 + 2 + 9 * 12 + 4;
    // TIFF wants directory entries in ascending tag order. The type is 3 for a 16-bit and 4 for a
    // 32-bit value, and StripByteCounts claims all 576 bytes whatever present says.
    const TEntry entries[] = {
        {256, 3, 1, 16},          // ImageWidth
        {257, 3, 1, 18},          // ImageLength
        {258, 3, 1, 16},          // BitsPerSample
        {259, 3, 1, 1},           // Compression: none
        {262, 3, 1, 1},           // Photometric: black is zero
        {273, 4, 1, dataOffset},  // StripOffsets
        {277, 3, 1, spp},         // SamplesPerPixel
        {278, 3, 1, 18},          // RowsPerStrip
        {279, 4, 1, dataBytes},   // StripByteCounts
    };
    std::string ifd = Le16(static_cast<std::uint16_t>(std::size(entries)));
    for (const TEntry& e : entries) {
        ifd += Le16(e.Tag) + Le16(e.Type) + Le32(e.Count);
        // A 16-bit value fills the first two bytes of the 4-byte value field; the rest is padding.
        ifd += e.Type == 3 ? Le16(static_cast<std::uint16_t>(e.Value)) + Le16(0) : Le32(e.Value);
    }
    ifd += Le32(0);
    return "II" + Le16(42) + Le32(8) + ifd + std::string(std::min<std::size_t>(present, dataBytes), '\x11');
}

std::string SaveQt(const QImage& img, const std::string& name, const char* format) {
    EXPECT_TRUE(img.save(QString::fromStdString(PathOf(name)), format)) << name;
    return PathOf(name);
}

// Loads a file in a child process whose address space may grow by at most 200 MB: a decoder
// that believes a hostile header cannot take gigabytes, and the refusal must come from the
// checks (not from a failed allocation). Reports the error text, the time and the growth of
// the child's peak resident memory.
struct TChildLoad {
    bool Loaded = true;
    std::string Error;
    double Milliseconds = 0;
    long long PeakGrowthKb = 0;
};

// Reads a line such as VmSize from /proc/self/status, where Linux gives the number in kB; atoll
// skips the leading blanks and stops at the unit. -1 means the key was not found.
long long StatusKb(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::string k = std::string(key) + ":";
    while (std::getline(f, line))
        if (line.rfind(k, 0) == 0) return std::atoll(line.c_str() + k.size());
    return -1;
}

TChildLoad LoadInLimitedChild(const std::string& file) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The cap is relative to what the child already maps after the fork, since a fixed limit
        // could be below that. VmSize is in kB, so 200 * 1024 kB are added before converting to
        // bytes.
        const long long vm = StatusKb("VmSize");
        rlimit rl{};
        rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>((vm + 200 * 1024) * 1024);
        setrlimit(RLIMIT_AS, &rl);
        const long long rss = StatusKb("VmRSS");
        const auto t0 = std::chrono::steady_clock::now();
        TVexoRawImage img;
        std::string err;
        const bool ok = LoadRawImage(file, img, err);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        const long long growth = StatusKb("VmHWM") - rss;
        // One value per line, with the error text last because it may hold line breaks; the parent
        // reads it up to a zero byte or the end.
        const std::string report = std::string(ok ? "1" : "0") + "\n" + std::to_string(ms) + "\n" +
                                   std::to_string(growth) + "\n" + err;
        const ssize_t n = write(fds[1], report.data(), report.size());
        // _exit skips the exit handlers and stream buffers copied from the test process, which
        // would otherwise run and print twice. Status 3 marks a report that was not written in
        // full.
        _exit(n == static_cast<ssize_t>(report.size()) ? 0 : 3);
    }
    // The parent has to close its copy of the write end, or read would not see the end of the data
    // when the child exits. Reading comes before waitpid so that the child cannot block on a full
    // pipe.
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that dies early sends no text, which would parse as not loaded; the exit status
    // tells that apart from a real refusal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child ended with status " << status;
    TChildLoad r;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    r.Loaded = line == "1";
    std::getline(in, line);
    r.Milliseconds = std::atof(line.c_str());
    std::getline(in, line);
    r.PeakGrowthKb = std::atoll(line.c_str());
    std::getline(in, r.Error, '\0');
    return r;
}

// The full message is compared, so the refusal must come from the expected check and not from a
// later decoder error. The limits are 250 ms and 200 MB of extra resident memory.
void ExpectQuickRefusal(const std::string& file, const std::string& reason) {
    SCOPED_TRACE(file);
    const TChildLoad r = LoadInLimitedChild(file);
    EXPECT_FALSE(r.Loaded);
    EXPECT_EQ(r.Error, "Cannot read " + fs::path(file).filename().string() + ": " + reason);
    EXPECT_LT(r.Milliseconds, 250.0);
    EXPECT_LT(r.PeakGrowthKb, 200 * 1024);
}

// A TIFF written with libtiff: w x h samples from value(x, y, channel).
struct TTiffSpec {
    const char* Name;
    std::uint16_t Bits, Samples, Photometric, Planar, Compression;
    bool Tiled, BigEndian;
};

// Channels differ by 1000, so RGB pictures count as colour, and the value 1 at the origin is no
// multiple of 257, so they count as 16-bit. The largest value for 37 x 23 with three channels is
// 2000 + 1332 + 2222 + 1 = 5555, well inside 16 bits.
std::uint16_t Sample16(int x, int y, int c) {
    return static_cast<std::uint16_t>(1000 * c + 37 * x + 101 * y + 1);
}

// Blocks are written in the order libtiff numbers them: plane by plane, then top to bottom, then
// left to right. DecodeTiff undoes that order when it turns a block index back into a position.
std::string WriteTiff(const TTiffSpec& s, int w, int h, const std::function<unsigned(int, int, int)>& value) {
    const std::string path = PathOf(s.Name);
    // The letter after w sets the byte order of the file: b big-endian, l little-endian.
    TIFF* t = TIFFOpen(path.c_str(), s.BigEndian ? "wb" : "wl");
    EXPECT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.Bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.Samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.Photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, s.Planar);
    TIFFSetField(t, TIFFTAG_COMPRESSION, s.Compression);
    if (s.Samples == 2 || s.Samples == 4) {
        const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    const bool separate = s.Planar == PLANARCONFIG_SEPARATE;
    const int planes = separate ? s.Samples : 1, per = separate ? 1 : s.Samples;
    // Strips of 5 rows cut a height of 23 into five, the last with 3 rows; 16 x 16 tiles cover 37
    // x 23 as 3 across and 2 down, with padding at the edges.
    const int bw = s.Tiled ? 16 : w, bh = s.Tiled ? 16 : 5;
    if (s.Tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, bw);
        TIFFSetField(t, TIFFTAG_TILELENGTH, bh);
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, bh);
    }
    const int bytes = s.Bits / 8;
    std::vector<unsigned char> block(static_cast<std::size_t>(bw) * bh * per * bytes);
    std::uint32_t index = 0;
    for (int p = 0; p < planes; ++p)
        for (int y0 = 0; y0 < h; y0 += bh)
            for (int x0 = 0; x0 < (s.Tiled ? w : 1); x0 += bw) {
                std::fill(block.begin(), block.end(), 0);
                // Tiles are stored whole, so the part beyond the image stays at the zeros filled
                // in above; the last strip is written with the rows it has.
                const int rows = s.Tiled ? bh : std::min(bh, h - y0);
                for (int y = 0; y < rows && y0 + y < h; ++y)
                    for (int x = 0; x < bw && x0 + x < w; ++x)
                        for (int c = 0; c < per; ++c) {
                            const unsigned v = value(x0 + x, y0 + y, separate ? p : c);
                            const std::size_t i = (static_cast<std::size_t>(y) * bw + x) * per + c;
                            if (bytes == 1)
                                block[i] = static_cast<unsigned char>(v);
                            else
                                std::memcpy(&block[2 * i], &v, 2);  // native order; libtiff swaps
                        }
                const tmsize_t n = static_cast<tmsize_t>(static_cast<std::size_t>(bw) * rows * per * bytes);
                if (s.Tiled)
                    EXPECT_GE(TIFFWriteEncodedTile(t, index++, block.data(), n), 0);
                else
                    EXPECT_GE(TIFFWriteEncodedStrip(t, index++, block.data(), n), 0);
            }
    TIFFClose(t);
    return path;
}

}  // namespace

// The three files of the shared hostile set: each claims gigabytes in a few hundred bytes.
TEST(HostileRaster, SharedFixturesAreRefusedQuicklyWithLittleMemory) {
    const fs::path dir = fs::path(VEXO_SOURCE_DIR) / ".." / "shared" / "fixtures" / "hostile";
    // The fixtures live outside this source tree, so their absence skips the test instead of
    // failing it.
    if (!fs::exists(dir / "tiff-samples-65281.tif")) GTEST_SKIP() << "no hostile fixtures in " << dir;
    ExpectQuickRefusal((dir / "tiff-samples-65281.tif").string(), "unsupported samples per pixel (65281)");
    ExpectQuickRefusal((dir / "jpeg-truncated-10954.jpg").string(), "truncated file (no end of image)");
    ExpectQuickRefusal((dir / "png-text-2gb.png").string(),
                       "truncated or damaged file (the tEXt chunk runs past the end of the file)");
}

// Files of the same kinds built here, so the checks are tested without the shared set.
TEST(HostileRaster, HeadersThatClaimMoreThanTheFileHoldsAreRefused) {
    QImage noise(64, 48, QImage::Format_RGB32);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            noise.setPixel(x, y, qRgb((x * 37) & 255, (y * 91) & 255, (x * y) & 255));
    const std::string jpeg = ReadBytes(SaveQt(noise, "whole.jpg", "jpeg"));
    const std::string bmp = ReadBytes(SaveQt(noise, "whole.bmp", "bmp"));
    QImage g16(40, 30, QImage::Format_Grayscale16);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            reinterpret_cast<quint16*>(g16.scanLine(y))[x] = static_cast<quint16>(x * 999 + y);
    const std::string tiff = ReadBytes(SaveQt(g16, "whole.tif", "tiff"));

    // A 16 x 16 header: the five bytes are depth 8, colour type 0 (grey), compression, filter and
    // interlace. The length 5 is passed because the literal contains zero bytes, at which a plain
    // string would end.
    const std::string ihdr = Be32(16) + Be32(16) + std::string("\x08\x00\x00\x00\x00", 5);
    const std::string signature("\x89PNG\r\n\x1a\n", 8);
    const std::string idat = PngChunk("IDAT", std::string("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10));
    std::string jpegHuge = jpeg;  // the frame header claims 10954 x 10954
    const std::size_t sof = jpegHuge.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    // After the marker come 2 length bytes and 1 precision byte, so height and width start at sof
    // + 5. 0x2ACA is 0x2A * 256 + 0xCA = 10752 + 202 = 10954.
    jpegHuge.replace(sof + 5, 4, std::string("\x2a\xca\x2a\xca", 4));
    // 10954 squared is 119990116, just under kMaxRasterPixels, so the size limit passes and the
    // refusal has to come from comparing the image data with the rows.
    const std::string bigPng = signature + PngChunk("IHDR", Be32(10954) + Be32(10954) + ihdr.substr(8)) +
                               idat + PngChunk("IEND", "");

    struct TCase {
        const char* Name;
        std::string Bytes, Reason;
    };
    // An empty reason marks a message whose wording is not fixed here; for it the start of the
    // message is checked and the rest is left open.
    const TCase cases[] = {
        {"samples.tif", TiffOneStrip(65281, 576), "unsupported samples per pixel (65281)"},
        {"cut.tif", TiffOneStrip(1, 300), "truncated file (image data beyond the end of the file)"},
        {"cutdir.tif", tiff.substr(0, tiff.size() / 2), ""},
        {"cut.jpg", jpeg.substr(0, jpeg.size() * 2 / 3), "truncated file (no end of image)"},
        {"claims.jpg", jpegHuge.substr(0, jpegHuge.size() / 2), "truncated file (no end of image)"},
        {"text.png", signature + PngChunk("IHDR", ihdr) + idat + PngChunk("tEXt", "Comment", 0x7a000000),
         "truncated or damaged file (the tEXt chunk runs past the end of the file)"},
        {"noend.png", signature + PngChunk("IHDR", ihdr) + idat, "truncated file (no end of image)"},
        {"big.png", bigPng, "truncated file (the image data cannot hold 10954 x 10954 pixels)"},
        {"cut.bmp", bmp.substr(0, bmp.size() / 2),
         "truncated file (the pixel data cannot hold 64 x 48 pixels)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string file = WriteBytes(c.Name, c.Bytes);
        if (!c.Reason.empty()) {
            ExpectQuickRefusal(file, c.Reason);
        } else {
            const TChildLoad r = LoadInLimitedChild(file);
            EXPECT_FALSE(r.Loaded);
            EXPECT_EQ(r.Error.rfind(std::string("Cannot read ") + c.Name + ": ", 0), 0u) << r.Error;
        }
    }
    // The whole files load.
    WriteBytes("whole16.tif", TiffOneStrip(1, 576));
    for (const char* name : {"whole.jpg", "whole.bmp", "whole.tif", "whole16.tif"}) {
        TVexoRawImage img;
        std::string err;
        EXPECT_TRUE(LoadRawImage(PathOf(name), img, err)) << name << ": " << err;
    }
}

// Layouts libtiff writes, read by the direct path: samples as written, the raster rules for
// bit depth and colour, alpha left out.
TEST(TiffDirect, LayoutsGiveTheWrittenSamples) {
    // Neither side is a multiple of the 16-pixel tiles or 5-row strips, so partial blocks at the
    // edges are covered too.
    const int w = 37, h = 23;
    const TTiffSpec specs[] = {
        {"g16.tif", 16, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false, false},
        {"g16be.tif", 16, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false, true},
        {"g16zip.tif", 16, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE, false,
         false},
        {"g16lzw_tiles.tif", 16, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_LZW, true,
         false},
        {"g16alpha.tif", 16, 2, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false, false},
        {"rgb16.tif", 16, 3, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false, false},
        {"rgba16planar.tif", 16, 4, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, COMPRESSION_NONE, false, false},
        {"rgb16planar_tiles.tif", 16, 3, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, COMPRESSION_NONE, true,
         true},
    };
    for (const TTiffSpec& s : specs) {
        SCOPED_TRACE(s.Name);
        const std::string file = WriteTiff(s, w, h, [&](int x, int y, int c) {
            // Alpha is a constant 7, so a reader that mixes it into a colour plane fails the
            // comparison.
            return c == 3 || (s.Samples == 2 && c == 1) ? 7u : Sample16(x, y, c);
        });
        TVexoRawImage img;
        std::string err;
        ASSERT_EQ(ReadTiffImage(file, img, err), TTiffRead::tfrDone) << err;
        ASSERT_EQ(img.R.width(), w);
        ASSERT_EQ(img.R.height(), h);
        EXPECT_EQ(img.MaxValue, 65535);
        EXPECT_EQ(img.IsColour, s.Samples >= 3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                ASSERT_EQ(img.R[y][x], Sample16(x, y, 0)) << x << "," << y;
                if (img.IsColour) {
                    ASSERT_EQ(img.G[y][x], Sample16(x, y, 1));
                    ASSERT_EQ(img.B[y][x], Sample16(x, y, 2));
                }
            }
        EXPECT_EQ(img.G.empty(), !img.IsColour);
    }

    // 8-bit grey, grey kept in 16 bits (every word 257 v), white-is-zero and an RGB picture
    // whose channels are equal: the rules of the class library's path.
    const double k = static_cast<double>(1.0f / 257.0f);
    struct TEightCase {
        TTiffSpec Spec;
        std::function<unsigned(int, int, int)> Value;
        double Expected;  // at (5, 3)
        bool Colour;
    };
    // At (5, 3) the generator gives 5 + 2 * 3 = 11. White-is-zero turns it into 255 - 11 = 244 in
    // 8 bits and 65535 - 11 = 65524 in 16 bits; the latter is no multiple of 257, so that picture
    // stays 16-bit and unscaled.
    const TEightCase eight[] = {
        {{"g8.tif", 8, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false, false},
         [](int x, int y, int) { return unsigned(x + 2 * y); },
         257.0 * 11 * k,
         false},
        {{"g16as8.tif", 16, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false, false},
         [](int x, int y, int) { return 257u * unsigned(x + 2 * y); },
         257.0 * 11 * k,
         false},
        {{"w8.tif", 8, 1, PHOTOMETRIC_MINISWHITE, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false, false},
         [](int x, int y, int) { return unsigned(x + 2 * y); },
         257.0 * (255 - 11) * k,
         false},
        {{"w16.tif", 16, 1, PHOTOMETRIC_MINISWHITE, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false, false},
         [](int x, int y, int) { return unsigned(x + 2 * y); },
         65535.0 - 11,
         false},
        {{"rgbgrey8.tif", 8, 3, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, COMPRESSION_NONE, false, false},
         [](int x, int y, int) { return unsigned(x + 2 * y); },
         257.0 * 11 * k,
         false},
        {{"rgb8.tif", 8, 3, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, COMPRESSION_PACKBITS, false, false},
         [](int x, int y, int c) { return unsigned(x + 2 * y + c); },
         257.0 * 11 * k,
         true},
    };
    for (const TEightCase& c : eight) {
        SCOPED_TRACE(c.Spec.Name);
        TVexoRawImage img;
        std::string err;
        ASSERT_EQ(ReadTiffImage(WriteTiff(c.Spec, w, h, c.Value), img, err), TTiffRead::tfrDone) << err;
        EXPECT_EQ(img.R[3][5], c.Expected);
        EXPECT_EQ(img.IsColour, c.Colour);
        EXPECT_EQ(img.MaxValue, c.Expected > 255 ? 65535 : 255);
    }

    // A palette picture is a layout for the class library's reader, which the load road uses.
    TVexoRawImage img;
    std::string err;
    QImage pal(20, 20, QImage::Format_Indexed8);
    pal.setColorTable({qRgb(0, 0, 0), qRgb(200, 100, 50)});
    pal.fill(0);
    // Pixel (3, 2) gets the second colour, whose green is 100; the planes are indexed row first,
    // hence G[2][3] below.
    pal.setPixel(3, 2, 1);
    const std::string palFile = SaveQt(pal, "pal.tif", "tiff");
    EXPECT_EQ(ReadTiffImage(palFile, img, err), TTiffRead::tfrOther) << err;
    ASSERT_TRUE(LoadRawImage(palFile, img, err)) << err;
    EXPECT_TRUE(img.IsColour);
    EXPECT_NEAR(img.G[2][3], 100, 1e-6);
}
