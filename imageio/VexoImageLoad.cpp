/*
 * Loads image files into planes of doubles with a full-scale value, and supplies the operations
 * that follow: percentiles, channel choice, hot-pixel removal, dark subtraction and binning.
 * LoadRawImage asks the XISF, camera raw and FITS tests in turn and leaves the rest to the loader
 * for ordinary pictures. A monochrome result fills R alone, a colour one R, G and B; a mosaic with
 * a known pattern is split into colours on the way. The format loaders reset the image before they
 * read. Header and exposure queries are separate and report failure by false or 0.
 */
#include "VexoImageLoad.h"

#include <QImage>
#include <QImageReader>
#include <QString>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <utility>
#include <vector>

#include "VexoCameraRaw.h"
#include "VexoDebayer.h"
#include "VexoParallel.h"
#include "VexoRaster.h"
#include "VexoXisf.h"

namespace vexo {

namespace {

// Sampling step that leaves about 200000 samples of an image.
int SampleStep(int width, int height) {
    // For 6000 x 4000 pixels the root of 24000000 / 200000 is 10.95, so the step is 11, which
    // leaves 546 x 364 = 198744 samples.
    const float f =
        static_cast<float>(std::sqrt(static_cast<double>(width) * static_cast<double>(height) / 200000.0));
    // Small images give less than 1 here; the floor of 1 takes every pixel and keeps the sampling
    // loops moving forward.
    return std::max(1, RoundToInt(static_cast<double>(f)));
}

}  // namespace

// Both bounds are inclusive, as the call with size - 1 in SortDoubles shows.
void QuickSortRange(double* values, int lo, int hi) { QuickSortDoubles(values, lo, hi); }

void SortDoubles(TDoubleVector& values) {
    if (values.size() > 1) QuickSortDoubles(values.data(), 0, static_cast<int>(values.size()) - 1);
}

// Works on a regular grid of samples, so the result is an estimate for large images. NaN and
// infinite samples are left out, and 0 is returned when nothing remains.
double ImagePercentile(const TDoubleImage& img, double percent) {
    const int w = img.width(), h = img.height();
    if (w == 0 || h == 0) return 0.0;
    const int s = SampleStep(w, h);
    TDoubleVector samples;
    // The divisions round up, because a started step still yields a sample: 10 rows with step 3
    // give rows 0, 3, 6 and 9.
    samples.reserve(static_cast<size_t>((h + s - 1) / s) * static_cast<size_t>((w + s - 1) / s));
    for (int r = 0; r < h; r += s) {
        const double* row = img[r];
        for (int c = 0; c < w; c += s)
            if (std::isfinite(row[c])) samples.push_back(row[c]);
    }
    if (samples.empty()) return 0.0;
    const int n = static_cast<int>(samples.size());
    // With 1001 samples, 5 percent gives rank 1000 * 5 / 100 = 50. The clamp keeps percentages
    // outside 0 to 100 within the samples.
    int idx = RoundToInt(static_cast<double>(n - 1) * percent / 100.0);
    idx = std::clamp(idx, 0, n - 1);
    // The sample of rank idx: selection gives the value a full sort would put there (the
    // samples are finite, so their order is total) in linear time.
    std::nth_element(samples.begin(), samples.begin() + idx, samples.end());
    return samples[static_cast<std::size_t>(idx)];
}

// Uses the channel numbers of SelectChannel. There 0 is only a request: once a plane has been
// selected for it, the number reported is that of the plane or the mix.
std::string ChannelName(int channel) {
    switch (channel) {
        case 0:
            return "auto";
        case 1:
            return "luminance";
        case 2:
            return "red";
        case 3:
            return "green";
        case 4:
            return "blue";
        default:
            return "?";
    }
}

namespace {

// The channel choice of SelectChannel: the plane taken (2 red, 3 green, 4 blue) or 1 for the
// luminance mix; 0 when the image has no pixels.
int ChooseChannel(const TVexoRawImage& img, int channel) {
    if (img.R.width() == 0) return 0;
    // A monochrome image gives its one plane as luminance, whichever channel was asked for.
    if (!img.IsColour) return 1;
    // A colour image whose planes do not match cannot be combined; its red plane is all
    // there is to evaluate.
    if (!img.G.sameShape(img.R) || !img.B.sameShape(img.R)) return 2;
    int used = channel;
    if (channel == 0) {
        // A spread is not negative, so red replaces the starting value of -1, and a later plane
        // has to be strictly wider to win. Red therefore wins a tie.
        used = 3;
        double best = -1.0;
        const TDoubleImage* planes[3] = {&img.R, &img.G, &img.B};
        for (int i = 0; i < 3; ++i) {
            // The contrast is measured between the 5 and 99.5 percent ranks, so a few extreme
            // pixels do not decide which channel is taken.
            const double spread = ImagePercentile(*planes[i], 99.5) - ImagePercentile(*planes[i], 5.0);
            if (spread > best) {
                best = spread;
                used = 2 + i;
            }
        }
    }
    return used;
}

TDoubleImage LuminancePlane(const TVexoRawImage& img) {
    TDoubleImage plane;
    // The samples may start undefined because the loop below writes all of them.
    plane.assignUninitialized(img.R.width(), img.R.height());
    const std::size_t w = static_cast<std::size_t>(img.R.width());
    ParallelRows(img.R.height(), w, [&](int r0, int r1) {
        // The pointers are taken once per band and run on across its rows, which relies on the
        // rows lying directly one after another in memory.
        const double* r = img.R[r0];
        const double* g = img.G[r0];
        const double* b = img.B[r0];
        double* p = plane[r0];
        const std::size_t n = w * static_cast<std::size_t>(r1 - r0);
        // The weights add up to 1, so a pixel with equal red, green and blue keeps its value apart
        // from rounding.
        for (std::size_t i = 0; i < n; ++i) p[i] = 0.299 * r[i] + 0.587 * g[i] + 0.114 * b[i];
    });
    return plane;
}

}  // namespace

namespace {

// One choice for both overloads: Raw is the image as given, so its planes are copied from a
// const image and moved out of one the caller hands over.
template <class Raw>
bool SelectChannelOf(Raw&& img, int channel, TDoubleImage& plane, int& used) {
    // For an image without pixels the caller gets back the channel it asked for, together with an
    // empty plane.
    used = channel;
    // Cleared before the image is examined, so plane must not be one of the image's own planes.
    plane.clear();
    const int choice = ChooseChannel(img, channel);
    if (choice == 0) return false;
    used = choice;
    if (used == 1 && img.IsColour)
        plane = LuminancePlane(img);
    else if (used == 3)
        plane = std::forward<Raw>(img).G;
    else if (used == 4)
        plane = std::forward<Raw>(img).B;
    else
        plane = std::forward<Raw>(img).R;
    return true;
}

}  // namespace

bool SelectChannel(const TVexoRawImage& img, int channel, TDoubleImage& plane, int& used) {
    return SelectChannelOf(img, channel, plane, used);
}

// The chosen plane is moved out, which saves a copy of a large image but leaves the given one
// incomplete. The caller should not use it as an image afterwards.
bool SelectChannel(TVexoRawImage&& img, int channel, TDoubleImage& plane, int& used) {
    return SelectChannelOf(std::move(img), channel, plane, used);
}

// Estimates the noise from horizontal neighbours, then replaces pixels that stand out above all
// eight neighbours by the median of these. Returns how many were replaced. An image without an
// inner pixel is left alone.
int RemoveHotPixels(TDoubleImage& img, double k) {
    const int w = img.width(), h = img.height();
    if (w <= 2 || h <= 2) return 0;
    const int s = SampleStep(w, h);
    TDoubleVector diffs;
    for (int r = 0; r < h; r += s) {
        const double* row = img[r];
        // A NaN among the samples would break the sort's order and so the median: one NaN
        // column made the noise a thousandth of its size and every local maximum "hot".
        for (int c = 0; c < w - 1; c += s) {
            const double d = std::fabs(row[c + 1] - row[c]);
            if (!std::isnan(d)) diffs.push_back(d);
        }
    }
    // Fewer than 16 differences are too few for a noise estimate, so the image stays as it is.
    if (diffs.size() < 16) return 0;
    const auto mid = diffs.begin() + static_cast<std::ptrdiff_t>(diffs.size() / 2);
    std::nth_element(diffs.begin(), mid, diffs.end());
    // The factor 1.4826 turns a median of absolute deviations into a standard deviation for normal
    // noise, and the root of 2 allows for a difference carrying the noise of two pixels. A median
    // of 2 gives a sigma of about 2.1.
    double sigma = 1.4826 * *mid / std::sqrt(2.0);
    // In a flat image the median is 0. A tiny positive threshold still finds a single spike there,
    // while equal values do not pass.
    if (!(sigma > 0)) sigma = 1e-9;
    const double t = k * sigma;

    // Every test reads input values: the replacements of a row are written only once both
    // neighbouring rows have been tested. Bands of rows run side by side; the first and last
    // row of a band are read by the neighbouring bands, so their replacements wait until all
    // bands are done. Pixels of the first and last row and column are never hot (their
    // clamped neighbourhood holds the pixel itself).
    struct Fix {
        int row;
        int col;
        double value;
    };
    const int inner = h - 2;
    // A band should hold about 65536 pixels or more to be worth a thread: at a width of 1000 that
    // is 66 rows.
    const int bandRows = std::max(1, (65536 + w - 1) / w);
    const int bands = std::max(1, std::min(ParallelThreadLimit(), inner / bandRows));
    // Each band writes only to its own list and counter, so the threads need no lock.
    std::vector<std::vector<Fix>> deferred(static_cast<std::size_t>(bands));
    std::vector<int> counts(static_cast<std::size_t>(bands), 0);
    ParallelFor(bands, 1, [&](int b0, int b1) {
        for (int b = b0; b < b1; ++b) {
            // The end of one band is the start of the next, so no row is missed or done twice: 10
            // inner rows in 3 bands give rows 1 to 3, 4 to 6 and 7 to 10. The wide type keeps the
            // product from overflowing.
            const int r0 = 1 + static_cast<int>(static_cast<long long>(inner) * b / bands);
            const int r1 = 1 + static_cast<int>(static_cast<long long>(inner) * (b + 1) / bands);
            // current collects the replacements of the row being tested; pending holds those of
            // the row before it, which that test still has to read unchanged.
            std::vector<Fix> pending, current;
            std::vector<Fix>& later = deferred[static_cast<std::size_t>(b)];
            int count = 0;
            double nb[8];
            const auto settle = [&](std::vector<Fix>& fixes) {
                for (const Fix& f : fixes) {
                    // A neighbouring band may be reading these two rows right now, so writing them
                    // here would be a data race and could change its result.
                    if (f.row == r0 || f.row == r1 - 1)
                        later.push_back(f);
                    else
                        img[f.row][f.col] = f.value;
                }
                fixes.clear();
            };
            for (int r = r0; r < r1; ++r) {
                const double* up = img[r - 1];
                const double* row = img[r];
                const double* down = img[r + 1];
                current.clear();
                for (int c = 1; c < w - 1; ++c) {
                    // The two neighbours in the same row are tried first, because they can reject
                    // a pixel before the other six are gathered.
                    const double v = row[c];
                    // A comparison with NaN does not veto, hence the tests are written as rejections.
                    if (v - row[c - 1] <= t) continue;
                    if (v - row[c + 1] <= t) continue;
                    nb[0] = up[c - 1];
                    nb[1] = up[c];
                    nb[2] = up[c + 1];
                    nb[3] = row[c - 1];
                    nb[4] = row[c + 1];
                    nb[5] = down[c - 1];
                    nb[6] = down[c];
                    nb[7] = down[c + 1];
                    double mx = nb[0], mn = nb[0];
                    for (int i = 1; i < 8; ++i) {
                        if (nb[i] > mx) mx = nb[i];
                        if (nb[i] < mn) mn = nb[i];
                    }
                    if (v - mx <= t) continue;
                    // The pixel must rise above its brightest neighbour by more than four times
                    // the neighbours' own range, which spares steep but real detail. With
                    // neighbours from 100 to 110, a value of 160 passes (50 against 48) and 140
                    // does not (30 against 32).
                    if (v - mx <= 0.8 * (v - mn)) continue;
                    // Sorting makes the two middle entries available, and their mean is the median
                    // of the eight. The extremes had to be found before this, but the order of the
                    // neighbours no longer matters.
                    QuickSortDoubles(nb, 0, 7);
                    current.push_back({r, c, (nb[3] + nb[4]) / 2.0});
                }
                // The row above has now been read for the last time in this band, so its
                // replacements can be written. Those of the present row wait until the next row is
                // tested.
                settle(pending);
                count += static_cast<int>(current.size());
                std::swap(pending, current);
            }
            // The last tested row has no successor in the loop, so its replacements are handed
            // over here.
            settle(pending);
            counts[static_cast<std::size_t>(b)] = count;
        }
    });
    int count = 0;
    for (int b = 0; b < bands; ++b) {
        // All bands have finished, so nobody reads the edge rows any more and they can be changed.
        for (const Fix& f : deferred[static_cast<std::size_t>(b)]) img[f.row][f.col] = f.value;
        count += counts[static_cast<std::size_t>(b)];
    }
    return count;
}

bool SubtractDark(TDoubleImage& img, const TDoubleImage& dark, double maxValue, std::string& error) {
    error.clear();
    if (img.empty() || img.width() == 0 || !dark.sameShape(img)) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "the dark frame has a different size (%d x %d, image %d x %d)",
                      dark.width(), dark.height(), img.width(), img.height());
        error = buf;
        return false;
    }
    // The dark frame's median is added back, so only its deviations are removed and the general
    // level stays: 1000 with a dark value of 120 and a median of 100 becomes 980.
    const double p = ImagePercentile(dark, 50.0);
    const bool limited = maxValue > 0;
    // Pixels at 99.5 percent of full scale or above count as saturated and keep their value; for
    // 65535 the limit is about 65207. A maxValue of 0 or less switches this off.
    const double limit = 0.995 * maxValue;
    double* v = img.data();
    const double* d = dark.data();
    const size_t n = img.size();
    for (size_t i = 0; i < n; ++i) {
        // Written as a negation so that a NaN in the image is skipped too.
        if (limited && !(v[i] < limit)) continue;
        const double x = v[i] - d[i] + p;
        // Negative results become 0, but a NaN that comes from the dark frame is kept visible and
        // not turned into a valid black.
        v[i] = x > 0 ? x : (std::isnan(x) ? x : 0.0);
    }
    return true;
}

// Gives the smallest factor that brings the longer side within the limit. For 6000 pixels and a
// limit of 2048 it is (6000 + 2047) / 2048 = 3, which leaves 2000. A limit below 16 means no
// binning.
int BinFactor(int width, int height, int limit) {
    if (limit < 16) return 1;
    const long long m = std::max(width, height);
    if (m <= limit) return 1;
    // ceil(m / d) <= limit exactly when d >= m / limit.
    return static_cast<int>((m + limit - 1) / limit);
}

TDoubleImage BinImage(const TDoubleImage& img, int factor) {
    if (factor <= 1) return img;
    // Whole blocks only: rows and columns left over at the lower and right edge are dropped, so a
    // width of 101 gives 50 at factor 2.
    const int w = img.width() / factor, h = img.height() / factor;
    TDoubleImage out;
    // An image smaller than one block gives an empty result.
    if (w <= 0 || h <= 0) return out;
    // The zeros are needed, because each output row serves as its own running sum.
    out.assign(w, h, 0.0);
    // The reciprocal is rounded to float precision first. Factor 2 gives exactly 0.25, whereas
    // factor 3 gives 1/9 only to about seven digits.
    const double scale = static_cast<double>(1.0f / static_cast<float>(static_cast<double>(factor) * factor));
    ParallelRows(h, static_cast<std::size_t>(w) * factor * factor, [&](int i0, int i1) {
        for (int i = i0; i < i1; ++i) {
            double* o = out[i];
            // The source is read row by row in memory order and the sums build up in the output,
            // which avoids jumping between rows for each block.
            for (int y = 0; y < factor; ++y) {
                const double* src = img[static_cast<size_t>(i) * factor + y];
                for (int j = 0; j < w; ++j) {
                    const double* b = src + static_cast<size_t>(j) * factor;
                    double s = o[j];
                    for (int x = 0; x < factor; ++x) s += b[x];
                    o[j] = s;
                }
            }
            for (int j = 0; j < w; ++j) o[j] *= scale;
        }
    });
    return out;
}

// ---- loading -------------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;

// Qt refuses images above its allocation limit (128 MB by default), which a 24-megapixel
// 16-bit colour image exceeds. The files are checked against what they can hold before Qt
// sees them (VexoRaster), so the limit only has to cover the largest image accepted there.
constexpr int kQtAllocationLimitMb = 1024;

const char* const kTooSmall = "The image is too small.";

std::string FileNameOnly(const std::string& path) { return fs::path(path).filename().string(); }

std::string LowerExt(const std::string& fileName) {
    return LowerText(fs::path(fileName).extension().string());
}

// R is filled for monochrome and colour alike, so it stands for all planes. On false the image
// keeps what was loaded.
bool SizeRule(const TVexoRawImage& img, std::string& error) {
    if (img.R.width() < 16 || img.R.height() < 16) {
        error = kTooSmall;
        return false;
    }
    return true;
}

// Removes spaces and control bytes at both ends. The result points into the caller's text and must
// not outlive it. The unsigned comparison keeps bytes above 127 from counting as negative and
// being trimmed.
std::string_view TrimView(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && static_cast<unsigned char>(s[a]) <= ' ') ++a;
    while (b > a && static_cast<unsigned char>(s[b - 1]) <= ' ') --b;
    return s.substr(a, b - a);
}

// The decoded picture as 16-bit red, green and blue samples (an 8-bit sample v as 257 v),
// delivered row by row so no second full-size copy is made. Palette indices are resolved
// through the palette; an index outside it gives opaque black.
class TVexoCaptureImage {
  public:
    int Width = 0;
    int Height = 0;

    void Take(const QImage& decoded) {
        // QImage shares its data, so this costs no second picture unless a conversion below makes
        // one.
        img_ = decoded;
        switch (img_.format()) {
            case QImage::Format_Indexed8:
            case QImage::Format_Grayscale8:
            case QImage::Format_Grayscale16:
            case QImage::Format_RGB32:
            case QImage::Format_ARGB32:
            case QImage::Format_RGB888:
            case QImage::Format_RGBX64:
            case QImage::Format_RGBA64:
                break;
            case QImage::Format_Mono:
            case QImage::Format_MonoLSB:
                // One byte per pixel instead of one bit lets Row look the colours up like any
                // other palette picture.
                img_ = img_.convertToFormat(QImage::Format_Indexed8);
                break;
            default:
                // Pictures deeper than 32 bits keep 16-bit samples and the others become 8-bit
                // ones. Both targets store plain colours, so a premultiplied source has its alpha
                // multiplication undone.
                img_ = img_.convertToFormat(img_.depth() > 32 ||
                                                    img_.format() == QImage::Format_RGBA64_Premultiplied
                                                ? QImage::Format_RGBA64
                                                : QImage::Format_ARGB32);
                break;
        }
        // A failed conversion yields a null picture. It is reported as an exception, which
        // LoadStandardImage turns into its message about memory.
        if (img_.isNull()) throw std::bad_alloc();
        Width = img_.width();
        Height = img_.height();
        if (img_.format() == QImage::Format_Indexed8) ResolvePaletteIndices();
    }

    // One channel: the picture has equal red, green and blue by its format.
    bool IsGrey() const {
        return img_.format() == QImage::Format_Grayscale8 || img_.format() == QImage::Format_Grayscale16;
    }

    // Row y of a grey picture into r (Width samples).
    void GreyRow(int y, std::uint16_t* pr) const {
        // The const access does not detach the shared data; the plain scanLine could copy the
        // whole picture here. Rows are padded, so each one has to be located on its own.
        const uchar* line = img_.constScanLine(y);
        if (img_.format() == QImage::Format_Grayscale16)
            std::memcpy(pr, line, static_cast<std::size_t>(Width) * sizeof(std::uint16_t));
        else
            for (int x = 0; x < Width; ++x) pr[x] = static_cast<std::uint16_t>(line[x] * 257);
    }

    // Row y into r, g, b (Width samples each).
    void Row(int y, std::uint16_t* pr, std::uint16_t* pg, std::uint16_t* pb) const {
        const uchar* line = img_.constScanLine(y);
        const int w = Width;
        switch (img_.format()) {
            case QImage::Format_Indexed8:
                for (int x = 0; x < w; ++x) {
                    // The index is a byte and the palette has 256 entries, so no bounds test is
                    // needed here.
                    const QRgb c = palette_[line[x]];
                    // Multiplying by 257 maps full scale to full scale: 255 * 257 = 65535.
                    pr[x] = static_cast<std::uint16_t>(qRed(c) * 257);
                    pg[x] = static_cast<std::uint16_t>(qGreen(c) * 257);
                    pb[x] = static_cast<std::uint16_t>(qBlue(c) * 257);
                }
                break;
            case QImage::Format_Grayscale8:
                for (int x = 0; x < w; ++x) pr[x] = pg[x] = pb[x] = static_cast<std::uint16_t>(line[x] * 257);
                break;
            case QImage::Format_Grayscale16: {
                const auto* p = reinterpret_cast<const std::uint16_t*>(line);
                for (int x = 0; x < w; ++x) pr[x] = pg[x] = pb[x] = p[x];
                break;
            }
            case QImage::Format_RGB32:
            case QImage::Format_ARGB32: {
                // A pixel is one 32-bit word whose alpha is ignored, so a transparent pixel still
                // delivers its stored colour.
                const auto* p = reinterpret_cast<const QRgb*>(line);
                for (int x = 0; x < w; ++x) {
                    pr[x] = static_cast<std::uint16_t>(qRed(p[x]) * 257);
                    pg[x] = static_cast<std::uint16_t>(qGreen(p[x]) * 257);
                    pb[x] = static_cast<std::uint16_t>(qBlue(p[x]) * 257);
                }
                break;
            }
            case QImage::Format_RGB888:
                for (int x = 0; x < w; ++x) {
                    pr[x] = static_cast<std::uint16_t>(line[3 * x] * 257);
                    pg[x] = static_cast<std::uint16_t>(line[3 * x + 1] * 257);
                    pb[x] = static_cast<std::uint16_t>(line[3 * x + 2] * 257);
                }
                break;
            default: {  // RGBX64 / RGBA64: red, green, blue, alpha words
                const auto* p = reinterpret_cast<const std::uint16_t*>(line);
                for (int x = 0; x < w; ++x) {
                    pr[x] = p[4 * x];
                    pg[x] = p[4 * x + 1];
                    pb[x] = p[4 * x + 2];
                }
                break;
            }
        }
    }

  private:
    QImage img_;
    QRgb palette_[256] = {};

    void ResolvePaletteIndices() {
        const QList<QRgb> table = img_.colorTable();
        for (int i = 0; i < 256; ++i) palette_[i] = i < table.size() ? table[i] : qRgba(0, 0, 0, 255);
    }
};

// Parses a FITS header from the start of the file into KEY=value lines.
bool ReadFitsHeaderKeys(const std::string& fileName, TStringArray& lines) {
    // A header without END would otherwise have its data read as cards.
    constexpr int kMaxHeaderBlocks = 10000;
    std::ifstream f(fileName, std::ios::binary);
    if (!f) return false;
    // A FITS header comes in blocks of 2880 bytes, that is 36 cards of 80 characters.
    char block[2880];
    for (int b = 0; b < kMaxHeaderBlocks; ++b) {
        // A file that ends before END gives false, but lines may already hold some cards;
        // ReadHeaderKeys clears them.
        if (!f.read(block, sizeof block)) return false;
        for (int i = 0; i < 36; ++i) {
            const std::string_view card(block + 80 * i, 80);
            const std::string key(TrimView(card.substr(0, 8)));
            if (key == "END") return true;
            if (key.empty()) continue;
            // A value card has "= " right after its eight-character key. Comment and history cards
            // lack it and are passed over.
            if (card.substr(8, 2) != "= ") continue;
            std::string_view raw = TrimView(card.substr(10));
            std::string value;
            // Inside quotes a doubled quote stands for one, so 'it''s' reads as it's, and a slash
            // belongs to the text.
            if (!raw.empty() && raw[0] == '\'') {
                for (size_t k = 1; k < raw.size(); ++k) {
                    if (raw[k] == '\'') {
                        if (k + 1 < raw.size() && raw[k + 1] == '\'') {
                            value += '\'';
                            ++k;
                            continue;
                        }
                        break;
                    }
                    value += raw[k];
                }
            } else {
                // Without quotes a slash starts the comment: "12.5 / seconds" gives 12.5. When
                // there is no slash, the whole rest is taken.
                const size_t slash = raw.find('/');
                value = std::string(raw.substr(0, slash));
            }
            lines.push_back(key + "=" + std::string(TrimView(value)));
        }
    }
    return false;
}

std::string KeyOf(const std::string& line) { return line.substr(0, line.find('=')); }

// The value of KEY in the lines, parsed with '.' only; 0 when missing or unparsable.
double HeaderNumber(const TStringArray& lines, const std::string& key) {
    // The first line with the key decides. If its value cannot be parsed, the result is 0 even
    // when a later line repeats the key.
    for (const auto& l : lines) {
        if (!SameTextNoCase(KeyOf(l), key)) continue;
        const std::string_view v = TrimView(std::string_view(l).substr(l.find('=') + 1));
        double d = 0;
        const char* first = v.data();
        // from_chars does not accept a leading plus sign, so it is stepped over.
        if (!v.empty() && *first == '+') ++first;
        auto res = std::from_chars(first, v.data() + v.size(), d);
        // The whole text must be a number, so "12abc" gives 0 and not 12.
        if (v.empty() || res.ec != std::errc() || res.ptr != v.data() + v.size() || !std::isfinite(d))
            return 0;
        return d;
    }
    return 0;
}

}  // namespace

// The callers take an empty result as "keep the mosaic as one plane". Nothing is trimmed here, so
// a pattern with blanks around it is refused.
std::string ChooseBayerPattern(std::string_view filePattern) {
    if (!IsBayerPattern(filePattern)) return {};
    return UpperText(std::string(filePattern));
}

void ApplyBayerPattern(const TDoubleImage& mosaic, const std::string& pattern, TVexoRawImage& img) {
    // The planes of img are cleared before the mosaic is read, so mosaic must not be one of them.
    // A mosaic too small for a cell also ends in the monochrome branch.
    if (!pattern.empty() && DebayerImage(mosaic, pattern, img.R, img.G, img.B)) {
        img.IsColour = true;
        return;
    }
    img.R = mosaic;
    // The image may have held colour before, and leftover planes would contradict IsColour.
    img.G.clear();
    img.B.clear();
    img.IsColour = false;
}

// Converts the largest stored integer to a physical value. For 16 bits with BZERO 32768 and BSCALE
// 1 that is 32767 + 32768 = 65535.
double FitsFullScale(const TFitsHeader& header) {
    const double s = header.BSCALE == 0 ? 1.0 : header.BSCALE;
    double v;
    switch (header.BITPIX) {
        case 8:
            v = 255.0 * s + header.BZERO;
            break;
        case 16:
            v = 32767.0 * s + header.BZERO;
            break;
        case 32:
            v = 2147483647.0 * s + header.BZERO;
            break;
        default:
            // Other sample types, floating point among them, have no largest value that follows
            // from the type. The 0 means unknown, and SubtractDark then applies no saturation
            // limit.
            return 0.0;
    }
    return v > 0 ? v : 0.0;
}

// Expects ext in lower case with its dot. The picture is read twice from the decoded copy: the
// first pass finds out whether there is colour and real 16-bit depth, the second converts the
// samples accordingly.
bool LoadStandardImage(const std::string& fileName, const std::string& ext, TVexoRawImage& img,
                       std::string& error) {
    error.clear();
    img = TVexoRawImage{};
    const char* format = nullptr;
    if (ext == ".png")
        format = "png";
    else if (ext == ".tif" || ext == ".tiff")
        format = "tiff";
    else if (ext == ".jpg" || ext == ".jpeg")
        format = "jpeg";
    else if (ext == ".bmp")
        format = "bmp";
    if (!format) {
        error = "Unsupported image format " + ext + ".";
        return false;
    }
    // Only PNG and TIFF are examined for 16-bit samples; the other formats are treated as 8-bit.
    const bool wide = ext == ".png" || ext == ".tif" || ext == ".tiff";
    const std::string prefix = "Cannot read " + FileNameOnly(fileName) + ": ";

    std::error_code ec;
    if (fs::is_regular_file(fileName, ec) && fs::file_size(fileName, ec) == 0 && !ec) {
        error = prefix + "empty file";
        return false;
    }
    // The header and structure first: a file that cannot hold what it declares never reaches
    // a decoder. TIFF is read with libtiff here unless its layout is one for Qt's reader.
    if (std::string_view(format) == "tiff") {
        std::string why;
        switch (ReadTiffImage(fileName, img, why)) {
            case TTiffRead::tfrDone:
                return SizeRule(img, error);
            case TTiffRead::tfrFailed:
                // The failed read may have filled part of the image.
                img = TVexoRawImage{};
                error = prefix + why;
                return false;
            // The layout is left to Qt, so control goes on to the reader below.
            case TTiffRead::tfrOther:
                break;
        }
    } else if (std::string why; !CheckRasterStructure(fileName, format, why)) {
        error = prefix + why;
        return false;
    }
    // The limit applies to the whole process, so a larger one that is already set is left alone.
    if (QImageReader::allocationLimit() < kQtAllocationLimitMb)
        QImageReader::setAllocationLimit(kQtAllocationLimitMb);
    TVexoCaptureImage cap;
    try {
        QImageReader reader(QString::fromStdString(fileName), format);
        // The extension alone chooses the decoder, and content of another type then fails to read.
        reader.setAutoDetectImageFormat(false);
        // Orientation tags are not applied, so the pixels stay in their stored order.
        reader.setAutoTransform(false);
        // The declared size is checked before decoding, while a refusal still costs no memory. The
        // product is formed in 64 bits so it cannot overflow.
        const QSize declared = reader.size();
        if (declared.isValid() &&
            static_cast<long long>(declared.width()) * declared.height() > kMaxRasterPixels) {
            error = prefix + "the image is too large (" + std::to_string(declared.width()) + " x " +
                    std::to_string(declared.height()) + ")";
            return false;
        }
        QImage decoded;
        if (!reader.read(&decoded) || decoded.isNull()) {
            QString msg = reader.errorString();
            error = prefix + (msg.isEmpty() ? std::string("unknown error") : msg.toStdString());
            return false;
        }
        // A reader may not know the size in advance, so the decoded picture is measured as well.
        if (static_cast<long long>(decoded.width()) * decoded.height() > kMaxRasterPixels) {
            error = prefix + "the image is too large";
            return false;
        }
        cap.Take(decoded);
        // Releases the decoder's picture, which would be a second full copy if Take had to convert
        // it.
        decoded = QImage();
    } catch (const std::bad_alloc&) {
        error = prefix + "not enough memory";
        return false;
    }
    if (cap.Width < 16 || cap.Height < 16) {
        error = kTooSmall;
        return false;
    }

    const int w = cap.Width, h = cap.Height;
    std::vector<std::uint16_t> rowBuf(static_cast<size_t>(w) * 3);
    std::uint16_t* r = rowBuf.data();
    std::uint16_t* g = r + w;
    std::uint16_t* b = g + w;
    bool colour = false, sixteen = false;
    // A 16-bit word is 257 v exactly when its high and low bytes are equal.
    auto notWidened = [](std::uint16_t v) { return (v >> 8) != (v & 0xFF); };
    const bool grey = cap.IsGrey();
    if (grey) {
        // One channel: never colour, and only its words decide the bit depth.
        for (int y = 0; y < h && wide && !sixteen; ++y) {
            cap.GreyRow(y, r);
            for (int x = 0; x < w; ++x) sixteen = sixteen || notWidened(r[x]);
        }
    }
    // Stops as soon as nothing more can be learned: colour has been found, and the depth is either
    // found too or of no interest.
    for (int y = 0; y < h && !grey && !(colour && (sixteen || !wide)); ++y) {
        cap.Row(y, r, g, b);
        for (int x = 0; x < w; ++x) {
            // One differing pixel is enough for colour. A file with three equal channels is loaded
            // as a single plane.
            if (!colour && (g[x] != r[x] || g[x] != b[x])) colour = true;
            if (wide && !sixteen && (notWidened(r[x]) || notWidened(g[x]) || notWidened(b[x])))
                sixteen = true;
        }
    }

    try {
        img.R.assign(w, h);
        if (colour) {
            img.G.assign(w, h);
            img.B.assign(w, h);
        }
        auto convert = [&](auto fn) {
            for (int y = 0; y < h; ++y) {
                if (grey)
                    cap.GreyRow(y, r);
                else
                    cap.Row(y, r, g, b);
                double* pr = img.R[y];
                for (int x = 0; x < w; ++x) pr[x] = fn(r[x]);
                if (colour) {
                    double* pg = img.G[y];
                    double* pb = img.B[y];
                    for (int x = 0; x < w; ++x) {
                        pg[x] = fn(g[x]);
                        pb[x] = fn(b[x]);
                    }
                }
            }
        };
        if (!wide) {
            // The high byte is the original sample: 200 was widened to 51400, and 51400 >> 8 is
            // 200 again.
            convert([](std::uint16_t v) { return static_cast<double>(v >> 8); });
            img.MaxValue = 255;
        } else if (sixteen) {
            convert([](std::uint16_t v) { return static_cast<double>(v); });
            img.MaxValue = 65535;
        } else {
            // No sample needs 16 bits, so the words are scaled back to 0 to 255. The factor has
            // float precision, so the results can differ slightly from whole numbers.
            constexpr double k = static_cast<double>(1.0f / 257.0f);
            convert([](std::uint16_t v) { return static_cast<double>(v) * k; });
            img.MaxValue = 255;
        }
    } catch (const std::bad_alloc&) {
        // Some planes may already have been allocated, and a failed load must not leave a partial
        // image.
        img = TVexoRawImage{};
        error = prefix + "not enough memory";
        return false;
    }
    img.IsColour = colour;
    return true;
}

bool LoadFitsImage(const std::string& fileName, TVexoRawImage& img, std::string& error) {
    error.clear();
    img = TVexoRawImage{};
    TFitsHeader header;
    // This read supplies the header and, for a monochrome file, the final plane. A colour file is
    // read a second time below and the plane is replaced.
    ReadFitsGray(fileName, img.R, header);  // raises with the reader's message
    const std::string pat = std::string(TrimView(header.BAYERPAT));
    // A Bayer pattern only makes sense for a single plane. Blanks around the keyword's value are
    // removed first, because the pattern test does not accept them.
    const bool bayer = header.NAXIS3 <= 1 && IsBayerPattern(pat);
    if (header.NAXIS3 >= 3 || bayer) {
        TFitsRGBImage rgb;
        TFitsHeader h2;
        TFitsColorInfo info;
        // The layout comes from the header; a single plane with a Bayer pattern is demosaiced
        // there, so it never arrives as one plane copied into three.
        ReadFitsColor(fileName, rgb, h2, info);
        img.R = std::move(rgb.R);
        img.G = std::move(rgb.G);
        img.B = std::move(rgb.B);
        img.IsColour = true;
    }
    // Uses the header of the first read in both cases, so colour and monochrome files follow the
    // same rule.
    img.MaxValue = FitsFullScale(header);
    return SizeRule(img, error);
}

bool LoadXisfImage(const std::string& fileName, TVexoRawImage& img, std::string& error) {
    error.clear();
    img = TVexoRawImage{};
    TXisfImage x;
    if (!ReadXisfImage(fileName, x, error)) {
        // Makes sure that a false return carries a message even if the reader gave none.
        if (error.empty()) error = "Cannot read " + FileNameOnly(fileName);
        return false;
    }
    if (x.Planes.empty()) {
        error = "Cannot read " + FileNameOnly(fileName) + ": no image data";
        return false;
    }
    img.MaxValue = x.MaxValue;
    // With fewer than three planes only the first is used, as a mosaic if its pattern is known and
    // as monochrome otherwise.
    if (x.Channels < 3 || x.Planes.size() < 3) {
        const std::string pattern = ChooseBayerPattern(x.BayerPattern);
        if (pattern.empty())
            img.R = std::move(x.Planes[0]);  // no copy of a large plane
        else
            ApplyBayerPattern(x.Planes[0], pattern, img);
    } else {
        img.R = std::move(x.Planes[0]);
        img.G = std::move(x.Planes[1]);
        img.B = std::move(x.Planes[2]);
        img.IsColour = true;
    }
    return SizeRule(img, error);
}

bool LoadCameraRawImage(const std::string& fileName, TVexoRawImage& img, std::string& error) {
    error.clear();
    img = TVexoRawImage{};
    TVexoCameraRaw raw;
    if (!ReadCameraRaw(fileName, raw, error)) {
        if (error.empty()) error = "Cannot read " + FileNameOnly(fileName);
        return false;
    }
    img.MaxValue = raw.MaxValue;
    if (raw.IsBayer) {
        // A sensor whose pattern is none of the four known ones is kept as one monochrome plane.
        const std::string pattern = ChooseBayerPattern(raw.Pattern);
        if (pattern.empty())
            img.R = std::move(raw.Mosaic);
        else
            ApplyBayerPattern(raw.Mosaic, pattern, img);
    } else {
        img.R = std::move(raw.R);
        img.G = std::move(raw.G);
        img.B = std::move(raw.B);
        img.IsColour = true;
    }
    return SizeRule(img, error);
}

bool LoadRawImage(const std::string& fileName, TVexoRawImage& img, std::string& error) {
    error.clear();
    std::error_code ec;
    if (fileName.empty() || !fs::exists(fileName, ec)) {
        error = "File not found: " + fileName;
        return false;
    }
    const std::string ext = LowerExt(fileName);
    // Only a failed allocation becomes an error text here. Other exceptions, such as those of the
    // FITS reader, pass on to the caller.
    try {
        if (IsXisfFile(fileName)) return LoadXisfImage(fileName, img, error);
        if (IsCameraRawFile(fileName)) return LoadCameraRawImage(fileName, img, error);
        if (IsFitsFile(fileName)) return LoadFitsImage(fileName, img, error);
        // The extension picks the format only for files that none of the three tests claimed.
        return LoadStandardImage(fileName, ext, img, error);
    } catch (const std::bad_alloc&) {
        img = TVexoRawImage{};
        error = "Cannot read " + FileNameOnly(fileName) + ": not enough memory";
        return false;
    }
}

bool ReadHeaderKeys(const std::string& fileName, TStringArray& lines) {
    lines.clear();
    try {
        if (IsXisfFile(fileName)) {
            TXisfImage x;
            std::string err;
            if (!ReadXisfInfo(fileName, x, err)) return false;
            // The sizes of the image itself are entered first, so a keyword of the same name in
            // the file cannot replace them.
            lines.push_back("NAXIS1=" + std::to_string(x.Width));
            lines.push_back("NAXIS2=" + std::to_string(x.Height));
            if (x.Channels > 1) lines.push_back("NAXIS3=" + std::to_string(x.Channels));
            for (const auto& kw : x.FitsKeywords) {
                const std::string key = KeyOf(kw);
                bool present = false;
                for (const auto& l : lines)
                    if (KeyOf(l) == key) {
                        present = true;
                        break;
                    }
                // The first line of a key wins, so repeated keywords are dropped.
                if (!present) lines.push_back(kw);
            }
            if (!x.BayerPattern.empty()) {
                bool set = false;
                for (auto& l : lines)
                    if (KeyOf(l) == "BAYERPAT") {
                        // The file's own pattern fills in for a missing or blank keyword; a
                        // keyword with a value is kept.
                        if (TrimView(std::string_view(l).substr(l.find('=') + 1)).empty())
                            l = "BAYERPAT=" + x.BayerPattern;
                        set = true;
                        break;
                    }
                if (!set) lines.push_back("BAYERPAT=" + x.BayerPattern);
            }
            return true;
        }
        if (IsFitsFile(fileName)) {
            if (ReadFitsHeaderKeys(fileName, lines)) return true;
            // Cards read before the failure are discarded, so false always comes with an empty
            // list.
            lines.clear();
            return false;
        }
    } catch (...) {
        // Header reading never fails loudly; the caller gets false.
    }
    // Reached for other kinds of files and after an exception, which may have left some lines
    // behind.
    lines.clear();
    return false;
}

double GetExposureTime(const std::string& fileName) {
    try {
        if (IsCameraRawFile(fileName)) {
            const double t = ReadCameraRawExposure(fileName);
            // A NaN, infinite, zero or negative time is reported as 0, which stands for unknown.
            return (std::isfinite(t) && t > 0) ? t : 0.0;
        }
        TStringArray lines;
        if (!ReadHeaderKeys(fileName, lines)) return 0.0;
        double t = HeaderNumber(lines, "EXPTIME");
        // EXPTIME has priority; EXPOSURE is consulted when it is missing, unreadable or not
        // positive.
        if (!(t > 0)) t = HeaderNumber(lines, "EXPOSURE");
        return t;
    } catch (...) {
        return 0.0;
    }
}

}  // namespace vexo
