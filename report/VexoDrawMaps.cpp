// False-colour maps with a colour bar, PSF pictures and Zernike bar charts.

#include <algorithm>
#include <cmath>
#include <limits>

#include "VexoDraw.h"
#include "VexoDrawInternal.h"
#include "VexoTypes.h"
#include "VexoZernike.h"

namespace vexo {

using namespace draw_detail;

namespace {

// Rounds a computed colour component and limits it to one byte.
int Channel(double v) { return std::clamp(RoundToInt(v), 0, 255); }

// The negated comparison is deliberate: a NaN fails every comparison, so it takes the first exit
// and becomes 0 instead of reaching the colour formulas.
double Clamp01(double v) {
    if (!(v > 0.0)) return 0.0;  // NaN included
    return v < 1.0 ? v : 1.0;
}

}  // namespace

// Runs blue, cyan, green, yellow, red, with one component changing per quarter and equal colours
// where quarters meet. For v = 0.6, red is 4 * 0.1 * 255 = 102, giving (102, 255, 0).
TColor RainbowColor(double v) {
    v = Clamp01(v);
    if (v < 0.25) return RgbColor(0, Channel(4.0 * v * 255.0), 255);
    if (v < 0.5) return RgbColor(0, 255, Channel(255.0 * (1.0 - 4.0 * (v - 0.25))));
    if (v < 0.75) return RgbColor(Channel(4.0 * (v - 0.5) * 255.0), 255, 0);
    return RgbColor(255, Channel(255.0 * (1.0 - 4.0 * (v - 0.75))), 0);
}

// Two linear ramps that meet in pure white at 0.5, so the middle of the range stands out. The low
// end is the dark blue (33, 64, 153); above the middle, green and blue fall much faster than red.
TColor BlueWhiteRedColor(double v) {
    v = Clamp01(v);
    if (v < 0.5) {
        const double t = 2.0 * v;
        return RgbColor(Channel((0.13 + 0.87 * t) * 255.0), Channel((0.25 + 0.75 * t) * 255.0),
                        Channel((0.6 + 0.4 * t) * 255.0));
    }
    const double d = 2.0 * v - 1.0;
    return RgbColor(Channel((1.0 - 0.35 * d) * 255.0), Channel((1.0 - 0.9 * d) * 255.0),
                    Channel((1.0 - 0.88 * d) * 255.0));
}

TColor ColorMapColor(int MapIndex, double v) {
    switch (MapIndex) {
        case 1:
            return BlueWhiteRedColor(v);
        case 2: {
            // The other two maps clamp v themselves; here it has to happen before Channel so that
            // a NaN comes out black.
            const int g = Channel(255.0 * Clamp01(v));
            return RgbColor(g, g, g);
        }
        default:
            return RainbowColor(v);
    }
}

// Negative sizes become 0. The white fill matters to callers that leave pixels unwritten, because
// a new QImage has undefined contents.
QImage NewRgbIntfImage(int Width, int Height) {
    QImage img(std::max(Width, 0), std::max(Height, 0), QImage::Format_RGB32);
    img.fill(Qt::white);
    return img;
}

// The two formats hold red and blue at opposite ends, so a value cannot simply be cast: 0x000000FF
// (red) becomes 0xFFFF0000, with the alpha byte set.
QRgb ColorToFPColor(TColor Color) { return qRgb(ColorRed(Color), ColorGreen(Color), ColorBlue(Color)); }

// ---------------------------------------------------------------------------------------------

void DrawWavefrontMap(TPictureControl& Image, const TDoubleImage& Map, const TByteMask& Mask,
                      const std::string& Title, int ColourMap, const std::string& Unit, bool Symmetric) {
    auto bmp = NewPictureBitmap(Image);
    const int H = Map.height();
    const int W = Map.width();
    // An empty map, or a mask of another shape, shows a plain white picture without title. The
    // check must come before the lambda below is used, which indexes both rasters with the same
    // row and column.
    if (H == 0 || W == 0 || Mask.height() != H || Mask.width() != W) {
        ShowPicture(Image, std::move(bmp), false);
        return;
    }
    auto valid = [&](int r, int c) { return Mask[r][c] != 0 && std::isfinite(Map[r][c]); };

    // The range starts inverted, so vmin > vmax afterwards means that no valid cell was found;
    // -1..1 then stands in and still gives the colour bar sensible labels.
    double vmin = std::numeric_limits<double>::infinity();
    double vmax = -vmin;
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c)
            if (valid(r, c)) {
                vmin = std::min(vmin, Map[r][c]);
                vmax = std::max(vmax, Map[r][c]);
            }
    if (vmin > vmax) {
        vmin = -1.0;
        vmax = 1.0;
    }
    if (Symmetric) {
        // A range of -30..80 becomes -80..80, which puts 0 at 0.5, the white of the blue-white-red
        // map.
        const double m = std::max(std::fabs(vmin), std::fabs(vmax));
        vmin = -m;
        vmax = m;
    }
    // Keeps the later division by the range away from zero; a constant map then lies at 0.5, the
    // middle colour.
    if (vmax - vmin < 1e-9) {
        vmin -= 1.0;
        vmax += 1.0;
    }

    // One scale for both axes keeps the cells square. The 42 rows hold the title and the line
    // below the map, the 76 columns the left margin, colour bar and labels. In a 40-pixel bitmap
    // these differences are negative, hence the lower limit here and the minimum of 10 pixels
    // below.
    const double s = std::max(
        std::min(static_cast<double>(bmp->height() - 42) / H, static_cast<double>(bmp->width() - 76) / W),
        0.001);
    const int w = std::max(RoundToInt(W * s), 10);
    const int h = std::max(RoundToInt(H * s), 10);

    // Nearest cell per picture pixel, written straight into the raster.
    QImage pic = NewRgbIntfImage(w, h);
    // Column lookup shared by all rows. With W = 100 and w = 250, pixel 249 reads cell 24900 / 250
    // = 99; the product is formed in 64 bits so that it cannot overflow.
    std::vector<int> colOf(w);
    for (int x = 0; x < w; ++x)
        colOf[x] = static_cast<int>(std::min<long long>(W - 1, static_cast<long long>(x) * W / w));
    const QRgb white = qRgb(255, 255, 255);
    const double range = vmax - vmin;
    for (int y = 0; y < h; ++y) {
        const int r = static_cast<int>(std::min<long long>(H - 1, static_cast<long long>(y) * H / h));
        auto* line = reinterpret_cast<QRgb*>(pic.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int c = colOf[x];
            line[x] =
                valid(r, c) ? ColorToFPColor(ColorMapColor(ColourMap, (Map[r][c] - vmin) / range)) : white;
        }
    }

    {
        // The block ends the painter before the bitmap is handed to ShowPicture.
        QPainter p;
        BeginPicturePainter(p, *bmp);
        p.drawImage(6, 22, pic);

        const int x0 = 6 + w + 8;
        // One line per picture row, from value 1 at the top to 0 at the bottom. The bar has the
        // height of the map, so the labels for vmax, the middle and vmin stand beside their
        // colours.
        for (int k = 0; k < h; ++k) {
            SetPen(p, ColorMapColor(ColourMap, 1.0 - static_cast<double>(k) / std::max(h - 1, 1)), 1);
            p.drawLine(x0, 22 + k, x0 + 12, 22 + k);
        }

        p.setFont(ArialFont(7));
        p.setPen(ToQColor(kBlack));
        TextOut(p, x0 + 15, 20, Q(FormatFixedInv(vmax, 1)));
        TextOut(p, x0 + 15, 22 + h / 2 - 6, Q(FormatFixedInv((vmin + vmax) / 2.0, 1)));
        TextOut(p, x0 + 15, 22 + h - 12, Q(FormatFixedInv(vmin, 1)));
        TextOut(p, x0 + 15, 22 + h + 2, Q(Unit));

        p.setFont(ArialFont(8, true));
        TextOut(p, 6, 4, Q(Title));
        // With Symmetric the range was widened around 0 and no longer tells the spread of the
        // data: -30..80 would read 160 instead of 110.
        if (!Symmetric) {
            p.setFont(ArialFont(8));
            TextOut(p, 6, 22 + h + 2, Q("PV of the map " + FormatFixedInv(vmax - vmin, 1) + " " + Unit));
        }
    }
    ShowPicture(Image, std::move(bmp), false);
}

// ---------------------------------------------------------------------------------------------

void DrawPSFPicture(TPictureControl& Image, const TDoubleImage& PSF, const std::string& Title) {
    auto bmp = NewPictureBitmap(Image);
    QPainter p;
    BeginPicturePainter(p, *bmp);
    const int n = PSF.height();
    const int nc = PSF.width();  // equals n for the square PSF of the optics result
    if (n > 0 && nc > 0) {
        // NaN and negative cells never pass the comparison. An image without a positive value, or
        // with an infinite one, is scaled by 1 instead, which avoids dividing by zero or infinity.
        double peak = 0.0;
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < nc; ++c)
                if (PSF[r][c] > peak) peak = PSF[r][c];
        if (!(peak > 0.0) || !std::isfinite(peak)) peak = 1.0;
        // The picture is square whatever the raster's shape, with room for the title above: a 400
        // x 300 bitmap gives min(388, 274) = 274 pixels.
        const int s = std::max(20, std::min(bmp->width() - 12, bmp->height() - 26));
        QImage pic = NewRgbIntfImage(s, s);
        std::vector<int> colOf(s);
        for (int x = 0; x < s; ++x)
            colOf[x] = static_cast<int>(std::min<long long>(nc - 1, static_cast<long long>(x) * nc / s));
        for (int y = 0; y < s; ++y) {
            const int r = static_cast<int>(std::min<long long>(n - 1, static_cast<long long>(y) * n / s));
            auto* line = reinterpret_cast<QRgb*>(pic.scanLine(y));
            for (int x = 0; x < s; ++x) {
                double v = PSF[r][colOf[x]];
                // Negative values would make the square root NaN, so they are drawn as 0.
                if (v < 0.0) v = 0.0;
                // The square root lifts faint rings: 4 percent of the peak gets level 51 instead
                // of 10. Blue is 20 higher up to the limit of 255, so the background is a very
                // dark blue rather than black.
                const int t = Channel(255.0 * std::sqrt(v / peak));
                line[x] = qRgb(t, t, std::min(t + 20, 255));
            }
        }
        p.drawImage(6, 22, pic);
    }
    p.setFont(ArialFont(8, true));
    p.setPen(ToQColor(kBlack));
    TextOut(p, 6, 4, Q(Title));
    // Unlike in the map drawing, the painter lives until the function returns, so it must be ended
    // explicitly before the bitmap is given away and freed.
    p.end();
    ShowPicture(Image, std::move(bmp), false);
}

// ---------------------------------------------------------------------------------------------

namespace {

// One bar: J is the position in Coefs, Sigma and Removed in either ordering, while Label shows the
// index the reader sees.
struct TBarEntry {
    int J = 0;
    std::string Label;
    bool Radial = false;  // m = 0: always labelled
};

}  // namespace

// First selects the terms and their order, then finds the value range, which fixes the frame, and
// last draws bars, error bars and labels. Each early exit ends the painter before it shows the
// bitmap.
void DrawZernikeBars(TPictureControl& Image, const TDoubleVector& Coefs, const TDoubleVector& Sigma,
                     const std::vector<bool>& Removed, int FirstIndex, bool Fringe, const std::string& Title,
                     const std::string& YLabel) {
    auto bmp = NewPictureBitmap(Image);
    QPainter p;
    BeginPicturePainter(p, *bmp);
    p.setFont(ArialFont(8));
    const int K = static_cast<int>(std::min<std::size_t>(Coefs.size(), 1u << 20));
    const int first = std::max(FirstIndex, 0);
    // At least two coefficients are needed from the first index on: with K = 5, first = 3 is drawn
    // and first = 4 reports no data.
    if (first + 1 >= K) {
        p.setPen(ToQColor(kGrey));
        TextOut(p, 8, 8, Q(Title + ": no data"));
        p.end();
        ShowPicture(Image, std::move(bmp), false);
        return;
    }

    std::vector<TBarEntry> entries;
    if (Fringe) {
        // Bars follow the Fringe numbering, not the order of Coefs. Terms without a mode, before
        // FirstIndex or beyond the supplied coefficients are skipped, so the labels may have gaps
        // and the list may stay empty.
        for (int F = 1; F <= kFringeTermCount; ++F) {
            int n = 0, m = 0;
            if (!FringeNM(F, n, m)) continue;
            const int j = ZernikeIndex(n, m);
            if (j >= first && j < K) entries.push_back({j, std::to_string(F), m == 0});
        }
    } else {
        for (int j = first; j < K; ++j) {
            int n = 0, m = 0;
            ZernikeNM(j, n, m);
            entries.push_back({j, std::to_string(n) + "," + std::to_string(m), m == 0});
        }
    }
    if (entries.empty()) {
        p.end();
        ShowPicture(Image, std::move(bmp), false);
        return;
    }

    // Removed and Sigma may be shorter than Coefs: a term past their end counts as not removed and
    // has no error bar. A non-finite sigma is treated as 0 too.
    auto removed = [&](int j) { return j < static_cast<int>(Removed.size()) && Removed[j]; };
    auto sigma = [&](int j) {
        if (j < static_cast<int>(Sigma.size()) && std::isfinite(Sigma[j])) return Sigma[j];
        return 0.0;
    };

    // Starting from 0 keeps the zero line in the plot. Removed terms do not count, so that a large
    // removed term cannot flatten the remaining bars. Both ends of each error bar are included.
    double ymin = 0.0, ymax = 0.0;
    for (const TBarEntry& e : entries) {
        if (removed(e.J)) continue;
        const double c = Coefs[e.J];
        if (!std::isfinite(c)) continue;
        const double s = sigma(e.J);
        ymin = std::min({ymin, c - s, c + s});
        ymax = std::max({ymax, c - s, c + s});
    }
    if (ymax - ymin < 1e-6) {
        ymin -= 0.5;
        ymax += 0.5;
    }
    // Eight percent of space on either side: 0..100 becomes -8..108, so bars and error bars do not
    // touch the frame.
    const double pad = 0.08 * (ymax - ymin);
    ymin -= pad;
    ymax += pad;

    TPlotFrame f;
    // The left margin is measured with the 8-point font set at the start, so that font must be
    // active before this line.
    f.Left = TextWidth(p, QStringLiteral("-0000.0")) + 12;
    f.Right = bmp->width() - 8;
    f.Top = 22;
    f.Bottom = bmp->height() - 32;
    f.XMin = 0.0;
    f.XMax = 1.0;
    f.YMin = ymin;
    f.YMax = ymax;

    p.setFont(ArialFont(8, true));
    p.setPen(ToQColor(kBlack));
    TextOut(p, f.Left, 4, Q(Title));
    p.setFont(ArialFont(8));
    DrawYTicks(p, f);
    DrawPlotFrame(p, f);
    const int zeroRow = f.Row(0.0);
    SetPen(p, kGrey, 1);
    p.drawLine(f.Left, zeroRow, f.Right, zeroRow);

    const int E = static_cast<int>(entries.size());
    const double cell = static_cast<double>(f.Right - f.Left) / E;
    // Bars take 70 percent of their cell: 35 terms over 700 pixels have cells of 20 and bars of
    // 14. With very many terms the minimum of 2 pixels makes neighbours overlap rather than
    // vanish.
    const int b = std::max(RoundToInt(0.7 * cell), 2);
    std::vector<int> centres(E);
    p.save();
    // Wide bars at the ends and anything past the range are cut at the frame; the clip is lifted
    // again before the labels, which lie below it.
    p.setClipRect(QRect(QPoint(f.Left, f.Top), QPoint(f.Right, f.Bottom)));
    for (int t = 0; t < E; ++t) {
        const TBarEntry& e = entries[t];
        // Computed from the full width each time, so rounding errors do not add up across the
        // bars. The centre is stored before the finiteness test because the label is drawn even
        // when the bar is not.
        const int cx = f.Left + RoundToInt((f.Right - f.Left) * (t + 0.5) / E);
        centres[t] = cx;
        const double c = Coefs[e.J];
        if (!std::isfinite(c)) continue;
        const bool rem = removed(e.J);
        // A removed term may exceed the range, as it was left out when the range was found; its
        // bar then stops at the edge of the plot.
        const int row = f.Row(std::clamp(c, ymin, ymax));
        // A value that falls on the zero row gets no bar, since the zero line already covers it.
        if (row != zeroRow) {
            const TColor colour =
                rem ? RgbColor(200, 200, 200) : (c >= 0.0 ? RgbColor(48, 128, 208) : RgbColor(208, 96, 48));
            const int xl = cx - b / 2;
            // b columns from xl (the far column xl + b is the box's open edge); both end rows.
            const QRect bar(QPoint(xl, std::min(row, zeroRow)), QPoint(xl + b - 1, std::max(row, zeroRow)));
            p.fillRect(bar, ToQColor(colour));
        }
        const double s = sigma(e.J);
        if (s > 0.0 && !rem) {
            const int r1 = f.Row(c - s);  // lower end, the larger row
            const int r2 = f.Row(c + s);
            SetPen(p, kBlack, 1);
            // Rows r2 + 1 .. r1: the row of c + s is left out. Drawn downwards, since the
            // painter leaves out a line's lower end whatever its direction.
            if (r1 > r2) p.drawLine(cx, r2 + 1, cx, r1 + 1);
        }
    }
    p.restore();

    p.setFont(ArialFont(7));
    p.setPen(ToQColor(kGrey));
    for (int t = 0; t < E; ++t) {
        const QString label = Q(entries[t].Label);
        const int lw = TextWidth(p, label);
        // A label needs its own width plus 2 pixels: in a cell of 20, a label of 18 is drawn and
        // one of 19 is not. Radial terms are exempt, so a crowded chart keeps some orientation.
        if (cell >= lw + 2 || entries[t].Radial) TextOut(p, centres[t] - lw / 2, f.Bottom + 3, label);
    }

    p.setFont(ArialFont(8));
    p.setPen(ToQColor(kBlack));
    const QString caption = Fringe
                                ? QStringLiteral("Fringe (Wyant) index; grey = removed")
                                : QStringLiteral("Zernike mode n,m (ANSI order, as Roddier; grey = removed)");
    CaptionOut(p, (f.Left + f.Right) / 2, f.Bottom + 16, caption, bmp->width());
    p.setPen(ToQColor(kGrey));
    const QString yl = Q(YLabel);
    // Right-aligned in the title row, so a long title can run into it.
    TextOut(p, f.Right - TextWidth(p, yl), 4, yl);
    p.end();
    ShowPicture(Image, std::move(bmp), false);
}

}  // namespace vexo
