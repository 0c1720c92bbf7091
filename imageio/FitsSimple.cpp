/*
 * Decodes FITS images into planes of doubles, one for gray and three for colour, and the two file
 * readers throw EVexoError for input they reject. Both scan the 80-byte header cards, skip the
 * padding to the next block, check the size and the bytes left, and only then allocate and decode.
 * The stream position links these steps: pixel reading starts wherever the header scan stopped.
 * The gray scan tolerates malformed cards, while the colour scan rejects malformed numbers and
 * missing keywords. Big images are decoded and demosaiced by several threads on separate rows, but
 * only the calling thread reads the stream. Bottom-up files are flipped last.
 */
#include "FitsSimple.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <new>
#include <thread>
#include <vector>

namespace vexo {

namespace {

// A header fills whole blocks of 2880 bytes, that is 36 cards of 80, and the samples begin at the
// next block boundary.
constexpr std::int64_t kBlockSize = 2880;
constexpr std::int64_t kCardSize = 80;
// Limits the samples of one image over all planes together; at 8 bytes per double, 500000000
// samples already need 4 GB.
constexpr std::int64_t kMaxPixels = 500000000;
constexpr std::int64_t kMaxRowBytes = 268435456;
constexpr std::int64_t kChunkBytes = 1048576;
// Large images are read in bigger chunks and decoded by several threads: a 24-megapixel
// frame spends most of its load time writing doubles, not reading the file.
constexpr std::int64_t kParallelChunkBytes = 8 * 1048576;
// 1048576 samples. ReadFitsRows uses it to pick the chunk size and ForRanges to decide whether
// threads are worth starting.
constexpr std::int64_t kParallelMinSamples = 1 << 20;

[[noreturn]] void Fail(const std::string& message) { throw EVexoError(message); }

// Passing this check means the sample size is 1, 2, 4 or 8 bytes and that ConvertFitsRow has a
// case for it. Other values, such as 64 or -16, are refused.
bool IsValidBitpix(std::int32_t b) { return b == 8 || b == 16 || b == 32 || b == -32 || b == -64; }

// Decimal integer of the whole (trimmed) text; an optional '+' is allowed as FITS writes it.
template <class T>
bool ParseFitsInt(const std::string& text, T& value) {
    // value is written only on success, so a caller that ignores the result keeps its default. The
    // plus sign is removed by hand because from_chars does not accept one. The whole text must be
    // consumed: "16" parses, "16.0" does not, and a number too big for T fails as well.
    std::string t = TrimText(text);
    std::string_view v = t;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return false;
    T r{};
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), r);
    if (ec != std::errc() || p != v.data() + v.size()) return false;
    value = r;
    return true;
}

// FITS real: 'D' exponents allowed, '.' is the only decimal separator.
bool ParseFitsFloat(const std::string& text, double& value) {
    // Upper-casing first lets one replacement handle both d and D: "1.5d3" becomes "1.5E3", which
    // is 1500. from_chars ignores the locale, so a decimal comma set elsewhere in the program has
    // no effect.
    std::string t = UpperText(TrimText(text));
    std::replace(t.begin(), t.end(), 'D', 'E');
    std::string_view v = t;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return false;
    double r = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), r);
    if (ec != std::errc() || p != v.data() + v.size()) return false;
    value = r;
    return true;
}

struct TCard {
    std::string Keyword;
    bool HasValue = false;
    std::string Value;  // value text after quote / comment handling
};

// Splits one 80-byte card. The keyword is in the first 8 columns, and a '=' in the ninth marks a
// value that starts at the eleventh. raw needs no terminator, because the length is fixed. Strict
// mode rejects an unclosed string and strips trailing blanks inside quotes; otherwise the text is
// taken as found.
TCard ParseCard(const char* raw, bool strict) {
    TCard card;
    std::string_view s(raw, kCardSize);
    card.Keyword = TrimText(s.substr(0, 8));
    if (s.size() > 9 && s[8] == '=') {
        card.HasValue = true;
        std::string v = TrimText(s.substr(10));
        if (!v.empty() && v[0] == '\'') {
            std::string out;
            std::size_t i = 1;
            bool closed = false;
            while (i < v.size()) {
                // A doubled quote stands for one quote character and does not end the string:
                // 'A''B' gives A'B. A single quote ends it, and what follows, such as a comment,
                // is ignored.
                if (v[i] == '\'') {
                    if (i + 1 < v.size() && v[i + 1] == '\'') {
                        out += '\'';
                        i += 2;
                        continue;
                    }
                    closed = true;
                    break;
                }
                out += v[i++];
            }
            if (!closed && strict) Fail("Unterminated FITS string.");
            if (strict) {
                while (!out.empty() && out.back() == ' ') out.pop_back();
            }
            card.Value = out;
        } else {
            // Only unquoted values are cut at the slash, so "16 / bits" gives "16" while a slash
            // within a quoted string survives.
            std::size_t slash = v.find('/');
            if (slash != std::string::npos) v.erase(slash);
            card.Value = TrimText(v);
        }
    }
    return card;
}

// Measures by seeking to the end and back, so the caller's read position is kept. Gives -1 when
// the position cannot be told.
std::int64_t StreamSize(std::istream& s) {
    std::istream::pos_type here = s.tellg();
    if (here == std::istream::pos_type(-1)) return -1;
    s.seekg(0, std::ios::end);
    std::int64_t size = static_cast<std::int64_t>(s.tellg());
    s.seekg(here);
    return size;
}

std::int64_t StreamPos(std::istream& s) {
    std::istream::pos_type p = s.tellg();
    return p == std::istream::pos_type(-1) ? -1 : static_cast<std::int64_t>(p);
}

// An unknown size or position counts as nothing left, so the length checks built on this fail
// instead of letting a read go ahead.
std::int64_t BytesLeft(std::istream& s) {
    std::int64_t size = StreamSize(s), pos = StreamPos(s);
    if (size < 0 || pos < 0) return 0;
    return std::max<std::int64_t>(0, size - pos);
}

// EXPTIME wins over EXPOSURE whatever their order. EXPOSURE = 30 followed by EXPTIME = 60 ends as
// 60, and in the reverse order the 60 stays, because EXPOSURE is stored only while no positive
// value is present. Zero, negative and unreadable values are ignored.
void TakeExposure(TFitsHeader& h, const std::string& keyword, const std::string& value) {
    double e = 0;
    if (!ParseFitsFloat(value, e) || !(e > 0)) return;
    if (keyword == "EXPTIME" || !(h.EXPTIME > 0)) h.EXPTIME = e;
}

// Fields both scans fill the same way.
bool TakeCommonCard(TFitsHeader& h, const TCard& c) {
    const std::string& k = c.Keyword;
    if (k == "OBJECT")
        h.OBJECT = c.Value;
    else if (k == "DATE-OBS")
        h.DATE_OBS = c.Value;
    else if (k == "FILTER")
        h.FILTER = c.Value;
    else if (k == "EXPTIME" || k == "EXPOSURE")
        TakeExposure(h, k, c.Value);
    else if (k == "BLANK") {
        std::int64_t b = 0;
        // An unreadable BLANK is dropped without an error in both scans; HasBlank then stays unset
        // and ClearBlanks leaves the image alone.
        if (ParseFitsInt(c.Value, b)) {
            h.BLANK = b;
            h.HasBlank = true;
        }
    } else
        return false;
    return true;
}

std::ifstream OpenFits(const std::string& fileName) {
    std::ifstream f(fileName, std::ios::binary);
    if (!f.is_open()) {
        // errno is saved first, because building the message may allocate memory and change it.
        int e = errno;
        Fail("Cannot open file \"" + fileName + "\". " + (e ? std::strerror(e) : "Unknown error"));
    }
    return f;
}

// Decodes count big-endian samples into out as value * BSCALE + BZERO.
void ConvertFitsRow(const unsigned char* src, std::int64_t count, int bitpix, double bscale, double bzero,
                    double* out) {
    // Unscaled data, the common case for floating-point files, skips the multiplication and
    // addition.
    const bool plain = bscale == 1.0 && bzero == 0.0;
    auto put = [&](std::int64_t i, double v) { out[i] = plain ? v : v * bscale + bzero; };
    switch (bitpix) {
        case 8:
            // 8-bit samples are unsigned, unlike the 16- and 32-bit integers below.
            for (std::int64_t i = 0; i < count; ++i) put(i, src[i]);
            break;
        case 16:
            for (std::int64_t i = 0; i < count; ++i) {
                const unsigned char* p = src + 2 * i;
                // The bytes are joined as unsigned and then reinterpreted as signed: FF FE gives
                // 0xFFFE, which is -2. With BZERO = 32768 that becomes 32766, the usual way to
                // store unsigned 16-bit data in FITS.
                put(i, static_cast<std::int16_t>(static_cast<std::uint16_t>((p[0] << 8) | p[1])));
            }
            break;
        case 32:
            for (std::int64_t i = 0; i < count; ++i) {
                const unsigned char* p = src + 4 * i;
                std::uint32_t u = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                  (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
                put(i, static_cast<std::int32_t>(u));
            }
            break;
        case -32:
            for (std::int64_t i = 0; i < count; ++i) {
                const unsigned char* p = src + 4 * i;
                // Shifting the bytes together gives the same value on any host byte order, and
                // memcpy then moves the bit pattern into the float without breaking aliasing
                // rules: 3F 80 00 00 becomes 1.0.
                std::uint32_t u = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                  (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
                float f;
                std::memcpy(&f, &u, 4);
                put(i, f);
            }
            break;
        case -64:
            for (std::int64_t i = 0; i < count; ++i) {
                const unsigned char* p = src + 8 * i;
                std::uint64_t u = 0;
                for (int b = 0; b < 8; ++b) u = (u << 8) | p[b];
                double d;
                std::memcpy(&d, &u, 8);
                put(i, d);
            }
            break;
        default:
            Fail("Unsupported FITS BITPIX.");
    }
}

// Runs body(first, last) over [0, count) split into contiguous ranges, one per thread.
template <class Body>
void ForRanges(std::int64_t count, std::int64_t samplesPerItem, Body body) {
    // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1. The
    // upper bound keeps the pool at eight threads, the calling one included.
    const unsigned hw = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    const std::int64_t threads =
        count * samplesPerItem < kParallelMinSamples ? 1 : std::min<std::int64_t>(hw, count);
    if (threads <= 1) {
        body(std::int64_t(0), count);
        return;
    }
    // body is shared by reference and runs concurrently, so its calls may write only to data
    // belonging to their own range.
    std::vector<std::thread> pool;
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(threads));
    for (std::int64_t t = 1; t < threads; ++t)
        pool.emplace_back([&, t] {
            try {
                // Neighbouring ranges share the same formula for their common bound, so they meet
                // without gap or overlap. Ten items on four threads split into 0-2, 2-5, 5-7 and
                // 7-10, with the calling thread taking the first.
                body(count * t / threads, count * (t + 1) / threads);
            } catch (...) {
                // An exception leaving a thread function would end the process, so it is stored
                // here and thrown again on the calling thread.
                failures[static_cast<std::size_t>(t)] = std::current_exception();
            }
        });
    try {
        body(std::int64_t(0), count / threads);
    } catch (...) {
        failures[0] = std::current_exception();
    }
    // Joining comes before rethrowing: destroying a joinable thread terminates the program, and
    // the workers still use this frame's variables. If several ranges failed, the one with the
    // lowest index is reported.
    for (auto& th : pool) th.join();
    for (auto& f : failures)
        if (f) std::rethrow_exception(f);
}

void ReadExactly(std::istream& s, unsigned char* dst, std::int64_t n) {
    s.read(reinterpret_cast<char*>(dst), static_cast<std::streamsize>(n));
    if (s.gcount() != static_cast<std::streamsize>(n)) Fail("Unexpected end of FITS data.");
}

void ClearBlanks(TDoubleImage& img, const TFitsHeader& h) {
    // BLANK applies to integer samples only, so floating-point images are skipped.
    if (!h.HasBlank || h.BITPIX < 0) return;
    // The marker gets the same scaling as the samples, because the image already holds scaled
    // values. BLANK = -1 with BSCALE = 2 and BZERO = 10 is looked up as 8.
    const double blank = static_cast<double>(h.BLANK) * h.BSCALE + h.BZERO;
    for (double& v : img)
        if (v == blank) v = 0.0;
}

// One plane of NAXIS2 rows of NAXIS1 samples into img (already sized).
void ReadFitsRows(std::istream& s, const TFitsHeader& h, TDoubleImage& img) {
    // Reads from the current stream position and leaves the stream right behind the plane, which
    // lets the planar layout call this three times in a row.
    const std::int64_t bytesPerSample = std::abs(h.BITPIX) / 8;
    const std::int64_t width = img.width(), height = img.height();
    const std::int64_t rowBytes = bytesPerSample * width;
    if (rowBytes > kMaxRowBytes) Fail("The FITS image row is too long for this application.");
    // Also ensures height is at least 1, which the clamp below needs for a valid range.
    if (rowBytes <= 0 || height <= 0) return;
    const bool parallel = width * height >= kParallelMinSamples;
    const std::int64_t chunk = parallel ? kParallelChunkBytes : kChunkBytes;
    // A 6000 x 4000 image of 16-bit samples has rows of 12000 bytes, so an 8 MB chunk holds 699 of
    // them and the image takes six reads, the last with 505 rows. A row longer than the chunk
    // would give 0 and is raised to 1.
    const std::int64_t rowsPerChunk = std::clamp<std::int64_t>(chunk / rowBytes, 1, height);
    std::vector<unsigned char> buf(static_cast<std::size_t>(rowsPerChunk * rowBytes));
    for (std::int64_t row = 0; row < height; row += rowsPerChunk) {
        const std::int64_t rows = std::min(rowsPerChunk, height - row);
        ReadExactly(s, buf.data(), rows * rowBytes);
        // Reading is finished before the threads start, and they write to separate image rows, so
        // neither the buffer nor the image needs a lock.
        ForRanges(rows, width, [&](std::int64_t r0, std::int64_t r1) {
            for (std::int64_t r = r0; r < r1; ++r)
                ConvertFitsRow(buf.data() + r * rowBytes, width, h.BITPIX, h.BSCALE, h.BZERO,
                               img[static_cast<std::size_t>(row + r)]);
        });
    }
    ClearBlanks(img, h);
}

void FlipRows(TDoubleImage& img) {
    const int h = img.height(), w = img.width();
    // Swaps from both ends towards the middle; with an odd height the middle row stays in place.
    for (int a = 0, b = h - 1; a < b; ++a, --b) std::swap_ranges(img[a], img[a] + w, img[b]);
}

// The casts to int rely on the callers having checked the pixel count against kMaxPixels first.
// Both ways an allocation can fail become one readable error, with the image left empty.
void Allocate(TDoubleImage& img, std::int64_t width, std::int64_t height) {
    try {
        // Every cell is written by the row conversion before anything reads the image.
        img.assignUninitialized(static_cast<int>(width), static_cast<int>(height));
    } catch (const std::bad_alloc&) {
        img.clear();
        Fail("Not enough memory for the FITS image.");
    } catch (const std::length_error&) {
        img.clear();
        Fail("Not enough memory for the FITS image.");
    }
}

// The four letters are the 2 x 2 tile row by row, and an offset of 1 swaps its columns or rows.
// RGGB with XBAYROFF = 1 gives G at (0,0), R at (1,0), B at (0,1) and G at (1,1), which is GRBG.
// The pattern must have four letters; IsBayerText checks that beforehand.
char BayerLetter(const std::string& pattern, const TFitsColorInfo& info, int x, int y) {
    return pattern[static_cast<std::size_t>(((info.YBAYROFF ^ y) & 1) * 2 + ((info.XBAYROFF ^ x) & 1))];
}

int ColourIndex(char letter) { return letter == 'R' ? 0 : letter == 'B' ? 2 : 1; }

// Bilinear: a missing colour is the mean of that colour's pixels in the 3 x 3 block
// (clipped to the image); a pixel's own colour is its value.
void DemosaicFitsBayer(const TDoubleImage& mosaic, const TFitsColorInfo& info, TFitsRGBImage& rgb) {
    const int w = mosaic.width(), h = mosaic.height();
    const std::string& pat = info.BAYERPAT;
    // The pattern repeats every two pixels in both directions, so four entries indexed by the
    // lowest bit of y and x replace the string lookup in the inner loop.
    int colour[2][2];
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) colour[y][x] = ColourIndex(BayerLetter(pat, info, x, y));
    TDoubleImage* planes[3] = {&rgb.R, &rgb.G, &rgb.B};
    // The threads read neighbouring rows across range borders, which is fine because the mosaic is
    // not changed and each thread writes only its own output rows.
    ForRanges(h, w, [&](std::int64_t rowFirst, std::int64_t rowLast) {
        for (int y = static_cast<int>(rowFirst); y < static_cast<int>(rowLast); ++y) {
            const int y0 = std::max(0, y - 1), y1 = std::min(h - 1, y + 1);
            for (int x = 0; x < w; ++x) {
                const int x0 = std::max(0, x - 1), x1 = std::min(w - 1, x + 1);
                double sum[3] = {0, 0, 0};
                int count[3] = {0, 0, 0};
                for (int yy = y0; yy <= y1; ++yy) {
                    const double* row = mosaic[yy];
                    for (int xx = x0; xx <= x1; ++xx) {
                        const int c = colour[yy & 1][xx & 1];
                        sum[c] += row[xx];
                        ++count[c];
                    }
                }
                const int own = colour[y & 1][x & 1];
                const double v = mosaic[y][x];
                // At the corner of an RGGB image with R = 100, G = 40 and 60, and B = 20, the
                // clipped block gives (100, 50, 20). The test for a zero count prevents a division
                // by zero; from 2 x 2 pixels upwards each block contains all three colours.
                for (int c = 0; c < 3; ++c)
                    (*planes[c])[y][x] = (c == own || count[c] == 0) ? v : sum[c] / count[c];
            }
        }
    });
}

bool IsBayerText(const std::string& p) { return p == "RGGB" || p == "BGGR" || p == "GRBG" || p == "GBRG"; }

}  // namespace

// Judges by the name alone and does not open the file.
bool IsFitsFile(const std::string& fileName) {
    std::size_t slash = fileName.find_last_of("/\\");
    std::size_t dot = fileName.find_last_of('.');
    // A dot before the last separator belongs to a directory, so "run.fits/data" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = fileName.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext == ".fit" || ext == ".fits" || ext == ".fts";
}

// Lenient scan: a number that does not parse leaves the field at its default, and the caller
// learns of unusable headers only through the result. False means that the cards ended before END,
// or that the size or BITPIX is unusable. On success the stream stands at the first sample.
bool ReadFitsHeader(std::istream& stream, TFitsHeader& header) {
    header = TFitsHeader{};
    char raw[kCardSize];
    std::int64_t cards = 0;
    for (;;) {
        stream.read(raw, kCardSize);
        if (stream.gcount() != kCardSize) return false;
        ++cards;
        TCard c = ParseCard(raw, false);
        if (c.Keyword == "END") break;
        if (!c.HasValue) continue;
        const std::string& k = c.Keyword;
        if (k == "BITPIX")
            ParseFitsInt(c.Value, header.BITPIX);
        else if (k == "NAXIS")
            ParseFitsInt(c.Value, header.NAXIS);
        else if (k == "NAXIS1")
            ParseFitsInt(c.Value, header.NAXIS1);
        else if (k == "NAXIS2")
            ParseFitsInt(c.Value, header.NAXIS2);
        else if (k == "NAXIS3")
            ParseFitsInt(c.Value, header.NAXIS3);
        else if (k == "BSCALE")
            ParseFitsFloat(c.Value, header.BSCALE);
        else if (k == "BZERO")
            ParseFitsFloat(c.Value, header.BZERO);
        else if (k == "BAYERPAT")
            header.BAYERPAT = UpperText(TrimText(c.Value));
        else if (k == "ROWORDER")
            header.ROWORDER = UpperText(TrimText(c.Value));
        else if (k == "XBINNING")
            ParseFitsInt(c.Value, header.XBINNING);
        else if (k == "YBINNING")
            ParseFitsInt(c.Value, header.YBINNING);
        else if (k == "XPIXSZ")
            ParseFitsFloat(c.Value, header.XPIXSZ);
        else if (k == "YPIXSZ")
            ParseFitsFloat(c.Value, header.YPIXSZ);
        else
            TakeCommonCard(header, c);
    }
    const std::int64_t used = cards * kCardSize;
    // Ten cards use 800 bytes and leave 2080 to skip. The outer remainder turns a full 2880 into 0
    // when the header ends exactly on a block boundary.
    const std::int64_t pad = (kBlockSize - used % kBlockSize) % kBlockSize;
    if (pad > 0) {
        const std::int64_t left = BytesLeft(stream);
        // Missing padding is no error here; the stream goes to its end, and ReadFitsGray then
        // finds too few bytes for the samples.
        if (left < pad)
            stream.seekg(0, std::ios::end);
        else
            stream.seekg(pad, std::ios::cur);
    }
    return header.NAXIS1 > 0 && header.NAXIS2 > 0 && IsValidBitpix(header.BITPIX);
}

// Returns true or throws. For a cube only the first plane is read, since the samples beyond NAXIS1
// * NAXIS2 are left in the stream.
bool ReadFitsGray(const std::string& fileName, TDoubleImage& image, TFitsHeader& header) {
    image.clear();
    header = TFitsHeader{};
    std::ifstream f = OpenFits(fileName);
    if (!ReadFitsHeader(f, header)) Fail("The file does not contain a supported FITS header or image data.");
    if (header.NAXIS < 2) Fail("The FITS file does not contain a 2D image (NAXIS < 2).");
    const std::int64_t w = header.NAXIS1, h = header.NAXIS2;
    if (w * h > kMaxPixels) Fail("The FITS image is too large for this application.");
    // Checked before allocating, so a short file with a large claimed size fails without reserving
    // the memory. The product is computed in 64 bits because w is.
    if (BytesLeft(f) < std::abs(header.BITPIX) / 8 * w * h) Fail("Unexpected end of FITS data.");
    Allocate(image, w, h);
    try {
        ReadFitsRows(f, header, image);
    } catch (const std::bad_alloc&) {
        image.clear();
        Fail("Not enough memory for the FITS image.");
    } catch (...) {
        // The image is emptied before the error goes on, because its unread rows were not
        // initialised.
        image.clear();
        throw;
    }
    if (header.ROWORDER == "BOTTOM-UP") FlipRows(image);
    return true;
}

// Strict counterpart of ReadFitsHeader: unreadable numbers in the fields it handles itself,
// missing mandatory keywords and short padding all throw. The file's axes go to info, since the
// interleaved layout gives them another meaning than width and height.
void ReadFitsColorHeader(std::istream& stream, TFitsHeader& header, TFitsColorInfo& info) {
    header = TFitsHeader{};
    info = TFitsColorInfo{};
    const std::int64_t start = StreamPos(stream);
    char raw[kCardSize];
    bool first = true, hasBitpix = false, hasNaxis = false, hasN1 = false, hasN2 = false, hasN3 = false;
    for (;;) {
        stream.read(raw, kCardSize);
        if (stream.gcount() != kCardSize) Fail("Unexpected end of FITS header.");
        TCard c = ParseCard(raw, true);
        if (first) {
            // The first card must be SIMPLE = T, which keeps out files that do not start with a
            // standard primary header.
            if (c.Keyword != "SIMPLE" || !c.HasValue || c.Value != "T")
                Fail("Only an uncompressed primary FITS image is supported.");
            first = false;
            continue;
        }
        if (c.Keyword == "END") break;
        if (!c.HasValue) continue;
        const std::string& k = c.Keyword;
        // seen records that the keyword was present, which the field's value alone cannot show;
        // optional keywords pass null.
        auto needInt = [&](std::int32_t& field, bool* seen) {
            if (!ParseFitsInt(c.Value, field)) Fail("Invalid FITS integer: " + k);
            if (seen) *seen = true;
        };
        auto needFloat = [&](double& field) {
            if (!ParseFitsFloat(c.Value, field)) Fail("Invalid FITS number: " + k);
        };
        if (k == "BITPIX")
            needInt(header.BITPIX, &hasBitpix);
        else if (k == "NAXIS")
            needInt(header.NAXIS, &hasNaxis);
        else if (k == "NAXIS1")
            needInt(info.NAXIS1, &hasN1);
        else if (k == "NAXIS2")
            needInt(info.NAXIS2, &hasN2);
        else if (k == "NAXIS3")
            needInt(info.NAXIS3, &hasN3);
        else if (k == "XBAYROFF")
            needInt(info.XBAYROFF, nullptr);
        else if (k == "YBAYROFF")
            needInt(info.YBAYROFF, nullptr);
        else if (k == "BSCALE")
            needFloat(header.BSCALE);
        else if (k == "BZERO")
            needFloat(header.BZERO);
        else if (k == "BAYERPAT")
            info.BAYERPAT = UpperText(TrimText(c.Value));
        else if (k == "CTYPE3")
            info.CTYPE3 = UpperText(TrimText(c.Value));
        else if (k == "ROWORDER")
            info.ROWORDER = UpperText(TrimText(c.Value));
        else
            TakeCommonCard(header, c);
    }
    header.ROWORDER = info.ROWORDER;
    // Provisional values: ReadFitsColor replaces them with the picture's width and height, while
    // info keeps the axes as the file has them.
    header.NAXIS1 = info.NAXIS1;
    header.NAXIS2 = info.NAXIS2;
    if (!hasBitpix || !hasNaxis || !hasN1 || !hasN2) Fail("Missing mandatory FITS image keywords.");
    if (header.NAXIS != 2 && header.NAXIS != 3) Fail("Color API supports only NAXIS=2 or NAXIS=3.");
    if (header.NAXIS == 3 && (!hasN3 || info.NAXIS3 < 1)) Fail("Invalid NAXIS3.");
    if (info.NAXIS1 < 1 || info.NAXIS2 < 1) Fail("Invalid FITS dimensions.");
    if (!IsValidBitpix(header.BITPIX)) Fail("Unsupported FITS BITPIX.");
    const std::int64_t pos = StreamPos(stream);
    // Measured from where the scan began, so the header need not start at offset 0 of the stream.
    const std::int64_t used = pos >= 0 && start >= 0 ? pos - start : 0;
    const std::int64_t pad = (kBlockSize - used % kBlockSize) % kBlockSize;
    if (BytesLeft(stream) < pad) Fail("Truncated FITS header padding.");
    stream.seekg(pad, std::ios::cur);
}

bool ReadFitsColor(const std::string& fileName, TFitsRGBImage& rgb, TFitsHeader& header,
                   TFitsColorInfo& info) {
    return ReadFitsColor(fileName, TFitsColorOptions{}, rgb, header, info);
}

bool ReadFitsColor(const std::string& fileName, const TFitsColorOptions& options, TFitsRGBImage& rgb,
                   TFitsHeader& header, TFitsColorInfo& info) {
    rgb = TFitsRGBImage{};
    header = TFitsHeader{};
    info = TFitsColorInfo{};
    std::ifstream f = OpenFits(fileName);
    ReadFitsColorHeader(f, header, info);

    info.Layout = options.Layout;
    // A pattern given by the caller replaces the file's one; a blank option leaves it in force.
    if (!TrimText(options.BayerPattern).empty()) info.BAYERPAT = UpperText(TrimText(options.BayerPattern));
    // The option shifts the phase relative to the file instead of replacing it, so 1 in both
    // cancels to 0. Only the lowest bit counts, as the tile is two pixels wide.
    info.XBAYROFF = (info.XBAYROFF ^ options.XBayerOffset) & 1;
    info.YBAYROFF = (info.YBAYROFF ^ options.YBayerOffset) & 1;

    // Interleaved data is not detected here and has to be requested. A cube of two planes falls
    // through to the single-plane case, and one of four planes uses its first three.
    if (info.Layout == fclAutomatic) {
        // A single-plane cube (NAXIS3 = 1) with a pattern is a mosaic like its NAXIS = 2 twin;
        // copying it into three equal planes would pass raw mosaic counts off as colour.
        if (header.NAXIS == 3 && info.NAXIS3 >= 3)
            info.Layout = fclPlanarRGB;
        else if (!info.BAYERPAT.empty() && (header.NAXIS == 2 || info.NAXIS3 == 1))
            info.Layout = fclBayer;
        else
            info.Layout = fclSinglePlane;
    }

    std::int64_t width = info.NAXIS1, height = info.NAXIS2, planes = 1;
    switch (info.Layout) {
        case fclSinglePlane:
            break;
        case fclPlanarRGB:
            if (header.NAXIS != 3 || info.NAXIS3 < 3) Fail("Planar RGB requires NAXIS3 >= 3.");
            planes = 3;
            break;
        case fclInterleavedRGB:
            if (header.NAXIS != 3 || info.NAXIS1 != 3) Fail("Interleaved RGB requires NAXIS1=3.");
            // With the three colours on the first axis, the picture's size sits on the other two:
            // axes 3, 640, 480 describe a picture 640 wide and 480 high.
            width = info.NAXIS2;
            height = info.NAXIS3;
            planes = 3;
            break;
        case fclBayer:
            if (!(header.NAXIS == 2 || info.NAXIS3 == 1)) Fail("Bayer requires a single image plane.");
            // BayerLetter and ColourIndex depend on this check, since they index four letters and
            // treat anything but R and B as green.
            if (!IsBayerText(info.BAYERPAT)) Fail("Missing or unsupported Bayer pattern.");
            if (width < 2 || height < 2) Fail("Bayer image must be at least 2x2 pixels.");
            break;
        default:
            Fail("Invalid FITS color layout.");
    }
    // ReadFitsRows takes its size from the image, so from here on these fields only tell the
    // caller the size of the picture.
    header.NAXIS1 = static_cast<std::int32_t>(width);
    header.NAXIS2 = static_cast<std::int32_t>(height);
    if (width < 1 || height < 1) Fail("Invalid FITS dimensions.");
    // Dividing the limit instead of multiplying the size gives three-plane layouts a bound of
    // 166666666 pixels.
    if (width * height > kMaxPixels / planes) Fail("The FITS color image is too large for this application.");
    const std::int64_t bytesPerSample = std::abs(header.BITPIX) / 8;
    if (BytesLeft(f) < bytesPerSample * planes * width * height) Fail("Unexpected end of FITS data.");

    try {
        Allocate(rgb.R, width, height);
        Allocate(rgb.G, width, height);
        Allocate(rgb.B, width, height);
        switch (info.Layout) {
            case fclSinglePlane:
                ReadFitsRows(f, header, rgb.R);
                // A gray source gives three equal planes, so callers can treat each layout as RGB.
                rgb.G = rgb.R;
                rgb.B = rgb.R;
                break;
            case fclPlanarRGB:
                ReadFitsRows(f, header, rgb.R);
                ReadFitsRows(f, header, rgb.G);
                ReadFitsRows(f, header, rgb.B);
                break;
            case fclInterleavedRGB: {
                const std::int64_t rowBytes = bytesPerSample * width * 3;
                if (rowBytes >= kMaxRowBytes) Fail("The FITS image row is too long for this application.");
                const std::int64_t rowsPerChunk = std::clamp<std::int64_t>(kChunkBytes / rowBytes, 1, height);
                std::vector<unsigned char> buf(static_cast<std::size_t>(rowsPerChunk * rowBytes));
                // Holds one decoded row of triplets before it is spread over the planes: pixel 2
                // comes from entries 6, 7 and 8.
                std::vector<double> line(static_cast<std::size_t>(width * 3));
                for (std::int64_t row = 0; row < height; row += rowsPerChunk) {
                    const std::int64_t rows = std::min(rowsPerChunk, height - row);
                    ReadExactly(f, buf.data(), rows * rowBytes);
                    for (std::int64_t r = 0; r < rows; ++r) {
                        ConvertFitsRow(buf.data() + r * rowBytes, width * 3, header.BITPIX, header.BSCALE,
                                       header.BZERO, line.data());
                        const std::size_t y = static_cast<std::size_t>(row + r);
                        for (std::int64_t x = 0; x < width; ++x) {
                            rgb.R[y][x] = line[3 * x];
                            rgb.G[y][x] = line[3 * x + 1];
                            rgb.B[y][x] = line[3 * x + 2];
                        }
                    }
                }
                // This layout does not go through ReadFitsRows, which clears blanks by itself, so
                // it is done here for each plane.
                ClearBlanks(rgb.R, header);
                ClearBlanks(rgb.G, header);
                ClearBlanks(rgb.B, header);
                break;
            }
            case fclBayer: {
                TDoubleImage mosaic;
                Allocate(mosaic, width, height);
                // Blanks are cleared in this call, so they enter the colour means as 0 and not as
                // the marker value.
                ReadFitsRows(f, header, mosaic);
                DemosaicFitsBayer(mosaic, info, rgb);
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        rgb = TFitsRGBImage{};
        Fail("Not enough memory for the FITS image.");
    } catch (...) {
        // Drops all three planes, so the caller does not get a picture with some planes filled and
        // others not.
        rgb = TFitsRGBImage{};
        throw;
    }
    // Flipping has to follow the demosaicing, because the pattern phase counts rows in file order.
    // With an even height a flip moves row 0 to an odd row, and the colours would be assigned
    // wrongly.
    if (info.ROWORDER == "BOTTOM-UP") {
        FlipRows(rgb.R);
        FlipRows(rgb.G);
        FlipRows(rgb.B);
    }
    return true;
}

}  // namespace vexo
