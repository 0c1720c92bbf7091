#include "VexoWft.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "VexoAtomicWrite.h"
#include "VexoTypes.h"
#include "VexoZernike.h"

namespace vexo {

namespace {

// A file bigger than this is refused before anything is allocated for its values: even a
// 20000 x 20000 grid of short lines stays below it, and it bounds what a hostile file can make
// the reader allocate.
constexpr std::uintmax_t kMaxWftFileBytes = 512ull * 1024 * 1024;
constexpr long long kMaxWftSide = 20000;
// A requested grid larger than this would only allocate; no display or fit needs it.
constexpr int kMaxGridSize = 8192;

// The key of the suite's scrambled variant is owned by the programs that write it and is not
// known to this program; such files are refused rather than decoded with a made-up key.
struct TScrambleKey {
    std::uint32_t Seed, Multiplier, Increment;
};
constexpr std::optional<TScrambleKey> kBuiltInScrambleKey = std::nullopt;

std::string_view TrimLow(std::string_view t) {
    size_t a = 0, b = t.size();
    while (a < b && static_cast<unsigned char>(t[a]) < 33) ++a;
    while (b > a && static_cast<unsigned char>(t[b - 1]) < 33) --b;
    return t.substr(a, b - a);
}

std::string LowerAscii(std::string_view t) {
    std::string s(t);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Lines of a text, ended by CR, LF or CR LF; a break at the very end opens no further line.
class TLineCursor {
  public:
    explicit TLineCursor(std::string_view text) : text_(text) {}
    bool Next(std::string_view& line) {
        if (pos_ >= text_.size()) return false;
        size_t e = pos_;
        while (e < text_.size() && text_[e] != '\r' && text_[e] != '\n') ++e;
        line = text_.substr(pos_, e - pos_);
        if (e < text_.size()) {
            if (text_[e] == '\r' && e + 1 < text_.size() && text_[e + 1] == '\n') ++e;
            ++e;
        }
        pos_ = e;
        return true;
    }

  private:
    std::string_view text_;
    size_t pos_ = 0;
};

long long CountLines(std::string_view text) {
    TLineCursor c(text);
    std::string_view l;
    long long n = 0;
    while (c.Next(l)) ++n;
    return n;
}

enum class TParse { Finite, NonFinite, Bad };

// '.' is the only decimal separator; exponents and a leading '+' are accepted. NaN, infinities
// and numbers beyond the double range count as NonFinite, numbers too small for it as 0.
TParse ParseWftNumber(std::string_view text, double& value) {
    std::string_view s = TrimLow(text);
    if (s.empty()) return TParse::Bad;
    const char* first = s.data();
    const char* last = s.data() + s.size();
    if (*first == '+') {
        ++first;
        if (first == last || *first == '-' || *first == '+') return TParse::Bad;
    }
    double v = 0;
    auto res = std::from_chars(first, last, v, std::chars_format::general);
    if (res.ptr != last) return TParse::Bad;
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars reports overflow and underflow alike; a negative exponent means underflow.
        std::string_view body(first, static_cast<size_t>(last - first));
        size_t e = body.find_first_of("eE");
        if (e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-') {
            value = 0;
            return TParse::Finite;
        }
        return TParse::NonFinite;
    }
    if (res.ec != std::errc()) return TParse::Bad;
    if (!std::isfinite(v)) return TParse::NonFinite;
    value = v;
    return TParse::Finite;
}

// A trimmed text as a finite double. NaN and infinities do not count as numbers here: an
// outline or a key made of them would poison every coordinate computed from it.
bool TryParseWftFloat(std::string_view text, double& value) {
    double v = 0;
    if (ParseWftNumber(text, v) != TParse::Finite) return false;
    value = v;
    return true;
}

// Whole trimmed text as a decimal integer; anything else gives 0.
long long ParseWftInt(std::string_view text) {
    std::string_view s = TrimLow(text);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    long long v = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) return 0;
    return v;
}

bool IsNonFiniteWord(std::string_view text) {
    static constexpr std::string_view words[] = {"nan",  "-nan", "+nan",     "inf",
                                                 "-inf", "+inf", "infinity", "-infinity"};
    std::string low = LowerAscii(TrimLow(text));
    return std::find(std::begin(words), std::end(words), low) != std::end(words);
}

// Values in file order; file row y counts from the LAST stored row upward (y = 0 is the bottom
// of the map, as in the trailer's ellipses), so it lives at stored row H - 1 - y.
double SampleWftBilinear(const std::vector<double>& values, int w, int h, int x, int y) {
    return values[static_cast<size_t>(h - 1 - y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
}

// Standard Base64; characters outside the alphabet (line breaks, blanks) are skipped.
std::string DecodeBase64Lenient(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    unsigned buf = 0;
    int bits = 0;
    for (char ch : text) {
        int v;
        if (ch >= 'A' && ch <= 'Z')
            v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z')
            v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9')
            v = ch - '0' + 52;
        else if (ch == '+')
            v = 62;
        else if (ch == '/')
            v = 63;
        else
            continue;
        buf = (buf << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buf >> bits) & 0xFF));
        }
    }
    return out;
}

std::string ReadWholeFile(const std::string& fileName, std::uintmax_t size) {
    std::FILE* f = std::fopen(fileName.c_str(), "rb");
    if (!f) throw EVexoError("Cannot open file " + fileName + ": " + std::strerror(errno));
    std::string bytes(static_cast<size_t>(size), '\0');
    size_t got = size > 0 ? std::fread(bytes.data(), 1, bytes.size(), f) : 0;
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) throw EVexoError("Cannot read file " + fileName);
    bytes.resize(got);
    return bytes;
}

void AppendLine(std::string& out, std::string_view line) {
    out.append(line);
    out.append("\r\n");
}

std::string Fixed10(double v) { return FormatFixedInv(std::isfinite(v) ? v : 0.0, 10); }

std::string EllipseLine(std::string_view head, double cx, double cy, double rx, double ry) {
    std::string s(head);
    s += Fixed10(cx) + " " + Fixed10(cy) + " " + Fixed10(rx) + " " + Fixed10(ry);
    return s;
}

// ---- reading, step by step -------------------------------------------------------------

// The whole file; false with the error text when it is missing or too big to be a .wft file.
bool ReadWftText(const std::string& fileName, std::string& text, std::string& error) {
    std::error_code ec;
    const std::filesystem::path path(fileName);
    if (fileName.empty() || !std::filesystem::exists(path, ec) || std::filesystem::is_directory(path, ec)) {
        error = "file not found";
        return false;
    }
    std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) size = 0;
    if (size > kMaxWftFileBytes) {
        error = "not a .wft file (size)";
        return false;
    }
    text = ReadWholeFile(fileName, size);
    return true;
}

// The suite's scrambled variant is decoded into plain (and body then views it); other texts
// pass unchanged. False with the error text when the variant cannot be decoded.
bool DescrambleIfScrambled(std::string_view& body, std::string& plain, std::string& error) {
    TLineCursor c(body);
    std::string_view first, second;
    if (!(c.Next(first) && c.Next(second) && TrimLow(first) == kWftScrambledHeader)) return true;
    if (!kBuiltInScrambleKey) {
        error = "scrambled .wft file: this program has no key for the suite's scrambled variant";
        return false;
    }
    std::string joined;
    TLineCursor rest(body);
    std::string_view l;
    rest.Next(l);
    while (rest.Next(l)) joined.append(l);
    const TScrambleKey key = *kBuiltInScrambleKey;
    plain = DescrambleWftText(DecodeBase64Lenient(joined), key.Seed, key.Multiplier, key.Increment);
    body = plain;
    return true;
}

// The file's grid: W x H values in file order (waves).
struct TWftGrid {
    int W = 0, H = 0;
    std::vector<double> Values;
};

// Size lines and value lines; the cursor is left on the first trailer line.
bool ReadWftGrid(std::string_view body, TLineCursor& cur, TWftGrid& grid, std::string& error) {
    const long long lineCount = CountLines(body);
    if (lineCount < 3) {
        error = "not a .wft file";
        return false;
    }
    std::string_view line;
    cur.Next(line);
    const long long w = ParseWftInt(line);
    cur.Next(line);
    const long long h = ParseWftInt(line);
    if (w < 4 || w > kMaxWftSide || h < 4 || h > kMaxWftSide || lineCount < w * h + 2) {
        error = "not a .wft file (size)";
        return false;
    }
    grid.W = static_cast<int>(w);
    grid.H = static_cast<int>(h);

    // Values are kept as they parse: a header that claims a huge grid over a file of blank or
    // bad lines fails on its first bad line without ever reserving the claimed grid (a value
    // takes at least two bytes of the file, which bounds the reservation).
    std::vector<double>& values = grid.Values;
    values.reserve(
        static_cast<size_t>(std::min<long long>(w * h, static_cast<long long>(body.size() / 2) + 1)));
    for (long long k = 0; k < w * h; ++k) {
        cur.Next(line);
        double v = 0;
        switch (ParseWftNumber(line, v)) {
            case TParse::Finite:
                values.push_back(v);
                break;
            case TParse::NonFinite:
                values.push_back(0);
                break;
            case TParse::Bad:
                if (IsNonFiniteWord(line)) {
                    values.push_back(0);
                    break;
                }
                error = "bad value on line " + FormatIntInv(k + 3);
                return false;
        }
    }
    return true;
}

struct TWftEllipse {
    double Cx = 0, Cy = 0, Rx = 0, Ry = 0;
};

struct TWftTrailer {
    TWftEllipse Outline;  // the full grid unless the file gives a readable one
    bool HaveObstruction = false;
    TWftEllipse Obstruction;
    double DiamMm = 0, RocMm = 0, LambdaNm = 0;  // 0 when absent or not a number
    bool DoNotUseNull = false;
};

std::vector<std::string_view> SplitAtBlanks(std::string_view t) {
    std::vector<std::string_view> tok;
    size_t p = 0;
    while (p < t.size()) {
        while (p < t.size() && (t[p] == ' ' || t[p] == '\t')) ++p;
        size_t e = p;
        while (e < t.size() && t[e] != ' ' && t[e] != '\t') ++e;
        if (e > p) tok.push_back(t.substr(p, e - p));
        p = e;
    }
    return tok;
}

// The lines after the values: ellipses and keys in any letter case, later lines replacing
// earlier ones; anything unknown is ignored.
TWftTrailer ReadWftTrailer(TLineCursor& cur, const TWftGrid& grid) {
    TWftTrailer t;
    const TWftEllipse fullGrid{(grid.W - 1) / 2.0, (grid.H - 1) / 2.0, grid.W / 2.0 - 0.5,
                               grid.H / 2.0 - 0.5};
    t.Outline = fullGrid;
    bool outlineBad = false;
    std::string_view line;
    while (cur.Next(line)) {
        const std::string_view trimmed = TrimLow(line);
        if (trimmed.empty()) continue;
        const std::vector<std::string_view> tok = SplitAtBlanks(trimmed);
        if (tok.size() < 2) continue;
        const std::string key = LowerAscii(tok[0]);
        if ((key == "outside" || key == "obstruction") && tok.size() >= 6 &&
            LowerAscii(tok[1]) == "ellipse") {
            TWftEllipse e;
            const bool all = TryParseWftFloat(tok[2], e.Cx) && TryParseWftFloat(tok[3], e.Cy) &&
                             TryParseWftFloat(tok[4], e.Rx) && TryParseWftFloat(tok[5], e.Ry);
            if (key == "outside") {
                if (all) t.Outline = e;
                outlineBad = !all;
            } else if (all) {
                t.HaveObstruction = true;
                t.Obstruction = e;
            }
        } else if (key == "diam" || key == "roc" || key == "lambda") {
            double v = 0;
            if (!TryParseWftFloat(tok[1], v)) v = 0;
            (key == "diam" ? t.DiamMm : key == "roc" ? t.RocMm : t.LambdaNm) = v;
        } else if (LowerAscii(trimmed).starts_with("do not use null")) {
            t.DoNotUseNull = true;
        }
    }
    if (outlineBad) t.Outline = fullGrid;
    return t;
}

// The side of the output grid: the given size, else twice the outline radius within 64..512;
// always even.
int WftGridSize(int gridSize, const TWftEllipse& outline) {
    int n;
    if (gridSize >= 1) {
        n = gridSize;
    } else {
        // In double: an absurd outline radius must not overflow the integer on its way to 512.
        const double automatic = 2 * RoundHalfEven(std::max(outline.Rx, outline.Ry));
        n = automatic < 64 ? 64 : automatic > 512 ? 512 : static_cast<int>(automatic);
    }
    if (n % 2 != 0) ++n;
    return n;
}

// Samples the file grid onto the N x N pupil grid of data (nm), the outline stretched onto the
// unit circle in x and y independently; cells within 1.5 file cells of the rim or of the
// obstruction stay outside the mask. A file cell of exactly 0 is no data (writers, this
// program and DFTFringe alike, put 0 in every cell outside their data, and a measured 0 is
// vanishingly rare): a cell is inside only where all four file cells of its interpolation
// hold data, so the zeros around the data never pull the map towards 0.
void ResampleWftGrid(const TWftGrid& grid, const TWftEllipse& outline, double lambda, TVexoWftData& data) {
    const int n = data.N, W = grid.W, H = grid.H;
    AllocDoubleImage(data.Map, n, n, 0.0);
    data.Mask.assign(n, n, 0);
    const double r = std::max(outline.Rx, outline.Ry);
    const double rimLimit = 1 - 1.5 / r;
    const double obsLimit = data.ObstructionRatio + 1.5 / r;
    const std::vector<double>& v = grid.Values;
    for (int i = 0; i < n; ++i) {
        const double y = 1 - (i + 0.5) / n * 2;
        for (int j = 0; j < n; ++j) {
            const double x = (j + 0.5) / n * 2 - 1;
            if (std::sqrt(x * x + y * y) > rimLimit) continue;
            if (data.ObstructionRatio > 0 && std::hypot(x - data.ObsOffsetX, y - data.ObsOffsetY) < obsLimit)
                continue;
            const double fx = (outline.Rx + 0.5) * x + outline.Cx;
            const double fy = (outline.Ry + 0.5) * y + outline.Cy;
            if (!(fx >= 0 && fy >= 0 && fx <= W - 1 && fy <= H - 1)) continue;
            const int x0 = std::min(static_cast<int>(fx), W - 2);
            const int y0 = std::min(static_cast<int>(fy), H - 2);
            const double tx = fx - x0, ty = fy - y0;
            const double v00 = SampleWftBilinear(v, W, H, x0, y0),
                         v10 = SampleWftBilinear(v, W, H, x0 + 1, y0);
            const double v01 = SampleWftBilinear(v, W, H, x0, y0 + 1);
            const double v11 = SampleWftBilinear(v, W, H, x0 + 1, y0 + 1);
            if (v00 == 0 || v10 == 0 || v01 == 0 || v11 == 0) continue;
            const double value = (v00 * (1 - tx) + v10 * tx) * (1 - ty) + (v01 * (1 - tx) + v11 * tx) * ty;
            data.Map[i][j] = value * lambda;
            data.Mask[i][j] = 1;
        }
    }
}
}  // namespace

std::string DescrambleWftText(std::string_view data, std::uint32_t seed, std::uint32_t multiplier,
                              std::uint32_t increment) {
    std::string out(data);
    std::uint32_t state = seed;
    for (char& c : out) {
        state = state * multiplier + increment;
        c = static_cast<char>(static_cast<unsigned char>(c) ^ ((state >> 16) & 0xFFu));
    }
    return out;
}

void WriteWftFile(const std::string& fileName, const TDoubleImage& map, const TByteMask& mask, double lambda,
                  double diam, double roc, double obstructionRatio, double obsOffsetX, double obsOffsetY,
                  bool doNotUseNull) {
    const int h = map.height();
    const int w = map.width();
    if (w < 2 || h < 2) throw EVexoError("No wavefront to export.");
    if (mask.height() != h || mask.width() != w)
        throw EVexoError("The mask does not match the wavefront map.");
    if (!(lambda > 0) || !std::isfinite(lambda)) lambda = 632.8;

    std::string text;
    text.reserve(static_cast<size_t>(w) * static_cast<size_t>(h) * 15 + 256);
    AppendLine(text, FormatIntInv(w));
    AppendLine(text, FormatIntInv(h));
    // Map row 0 (the top) first: the row order DFTFringe writes and expects.
    for (int r = 0; r < h; ++r) {
        const double* mr = map[r];
        const std::uint8_t* kr = mask[r];
        for (int c = 0; c < w; ++c) {
            double v = mr[c];
            if (kr[c] != 0 && std::isfinite(v))
                AppendLine(text, FormatFixedInv(v / lambda, 10));
            else
                AppendLine(text, "0.0000000000");
        }
    }
    const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
    const double rx = w / 2.0 - 0.5, ry = h / 2.0 - 0.5;
    AppendLine(text, EllipseLine("outside ellipse ", cx, cy, rx, ry));
    if (obstructionRatio > 0) {
        double ox = std::isfinite(obsOffsetX) ? obsOffsetX : 0.0;
        double oy = std::isfinite(obsOffsetY) ? obsOffsetY : 0.0;
        AppendLine(text, EllipseLine("obstruction ellipse ", cx + ox * w / 2.0, cy + oy * h / 2.0,
                                     obstructionRatio * rx, obstructionRatio * ry));
    }
    AppendLine(text, "DIAM " + Fixed10(diam));
    AppendLine(text, "ROC " + Fixed10(roc));
    AppendLine(text, "Lambda " + Fixed10(lambda));
    if (doNotUseNull) AppendLine(text, "Do Not use null1");

    // Written whole or not at all: a kill during the write keeps the previous file.
    WriteFileAtomicOrThrow(fileName, text);
}

bool FitZernikeToMapSamples(const TDoubleImage& map, const TByteMask& mask, int termCount,
                            TDoubleVector& coefficients) {
    coefficients.clear();
    const int n = map.height();
    if (n < 1 || !mask.sameShape(map)) return false;
    long long valid = 0;
    for (std::uint8_t v : mask)
        if (v != 0) ++valid;
    int step = std::max(1, CeilToInt(std::sqrt(static_cast<double>(valid) / 60000.0)));
    TDoubleVector xs, ys, vs;
    for (int r = 0; r < n; r += step) {
        for (int c = 0; c < map.width(); c += step) {
            if (mask[r][c] == 0) continue;
            xs.push_back((c + 0.5) / n * 2 - 1);
            ys.push_back(1 - (r + 0.5) / n * 2);
            vs.push_back(map[r][c]);
        }
    }
    return FitZernikeFirst(xs, ys, vs, termCount, coefficients);
}

void ReadWftFile(std::string& error, const std::string& fileName, int gridSize, int zernikeOrder,
                 TVexoWftData& data) {
    data = TVexoWftData{};
    error.clear();

    std::string text, plain;
    if (!ReadWftText(fileName, text, error)) return;
    std::string_view body(text);
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    if (!DescrambleIfScrambled(body, plain, error)) return;

    TLineCursor cur(body);
    TWftGrid grid;
    if (!ReadWftGrid(body, cur, grid, error)) return;
    const TWftTrailer trailer = ReadWftTrailer(cur, grid);
    data.DiamMm = trailer.DiamMm;
    data.RocMm = trailer.RocMm;
    data.DoNotUseNull = trailer.DoNotUseNull;
    const TWftEllipse& outline = trailer.Outline;
    if (outline.Rx <= 1 || outline.Ry <= 1) {
        error = "bad outline";
        return;
    }

    data.LambdaNm = trailer.LambdaNm > 0 ? trailer.LambdaNm : 0;
    data.FileWidth = grid.W;
    data.FileHeight = grid.H;
    if (trailer.HaveObstruction && trailer.Obstruction.Rx > 0) {
        const TWftEllipse& o = trailer.Obstruction;
        data.ObstructionRatio = std::clamp((o.Ry / outline.Ry + o.Rx / outline.Rx) / 2, 0.0, 0.95);
        data.ObsOffsetX = (o.Cx - outline.Cx) / (outline.Rx + 0.5);
        data.ObsOffsetY = (o.Cy - outline.Cy) / (outline.Ry + 0.5);
    }

    if (gridSize > kMaxGridSize) {
        error = "bad grid size";
        return;
    }
    data.N = WftGridSize(gridSize, outline);
    ResampleWftGrid(grid, outline, trailer.LambdaNm > 0 ? trailer.LambdaNm : 550.0, data);

    if (zernikeOrder > 0) {
        const int order = std::clamp(zernikeOrder, 2, 14);
        const int terms = ZernikeTermCount(order);
        if (!FitZernikeToMapSamples(data.Map, data.Mask, terms, data.Coefficients)) {
            data.Coefficients.clear();
            error = "too small map";
            return;
        }
        data.TermCount = terms;
    }
}

void ImportWftFile(std::string& error, const std::string& fileName, int gridSize, int zernikeOrder,
                   TIFWftData& data) {
    data = TIFWftData{};
    error.clear();
    TVexoWftData w;
    try {
        ReadWftFile(error, fileName, gridSize, std::max(2, zernikeOrder), w);
    } catch (const std::exception& e) {
        error = e.what();
        if (error.empty()) error = "cannot read " + std::filesystem::path(fileName).filename().string();
        return;
    }
    data.LambdaNm = w.LambdaNm;
    data.DiamMm = w.DiamMm;
    data.RocMm = w.RocMm;
    data.ObstructionRatio = w.ObstructionRatio;
    data.ObsOffsetX = w.ObsOffsetX;
    data.ObsOffsetY = w.ObsOffsetY;
    data.FileWidth = w.FileWidth;
    data.FileHeight = w.FileHeight;
    if (!error.empty()) return;
    TIFWavefront& wf = data.Wavefront;
    wf.Valid = true;
    wf.N = w.N;
    wf.Map = std::move(w.Map);
    wf.Mask = std::move(w.Mask);
    wf.Coefs = std::move(w.Coefficients);
    wf.Terms = w.TermCount;
    wf.Notes = "Imported from " + std::filesystem::path(fileName).filename().string() + "\r\n";
}

}  // namespace vexo
