// Camera images: fit or zoomed view, display stretch, box averaging and overlay marks.

#include <algorithm>
#include <cmath>
#include <vector>

#include "VexoDraw.h"
#include "VexoDrawInternal.h"
#include "VexoStf.h"
#include "VexoTypes.h"

namespace vexo {

using namespace draw_detail;

void AddOverlayCircle(TGrayOverlay& Overlay, double X, double Y, double R, TColor Color) {
    Overlay.Circles.push_back({X, Y, R, Color});
}

void AddOverlayPoint(TGrayOverlay& Overlay, double X, double Y, TColor Color) {
    Overlay.Points.push_back({X, Y, Color});
}

namespace {

// Placement of the unzoomed picture in the bitmap: pixels per camera pixel, drawn size and
// top-left corner. The defaults double as the answer for an empty image, so scale 1 and offset (0,
// 20) must stay in step with what ImageFitLayout promises.
struct TFit {
    double Scale = 1.0;
    int DW = 1, DH = 1;
    int OX = 0, OY = 20;
};

// Takes the tighter of the two axis ratios so that the aspect ratio is kept, leaving 20 rows above
// for the title and a small margin elsewhere. A 1000 x 500 image in a 400 x 322 bitmap gives
// min(0.396, 0.6) = 0.396, hence 396 x 198 pixels at (2, 20). Small images are enlarged by the
// same rule.
TFit FitLayout(int BW, int BH, int W, int H) {
    TFit f;
    if (W <= 0 || H <= 0) return f;
    f.Scale = std::min(static_cast<double>(BW - 4) / W, static_cast<double>(BH - 22) / H);
    f.DW = std::max(RoundToInt(W * f.Scale), 1);
    f.DH = std::max(RoundToInt(H * f.Scale), 1);
    f.OX = (BW - f.DW) / 2;
    f.OY = 20;
    return f;
}

// Negative values are raised to 0 before the logarithm, so the result is never below 0 and ln is
// not taken of a number below 1. A NaN passes through std::max unchanged and stays NaN.
double DisplayValue(double v, bool logDisplay) { return logDisplay ? std::log(std::max(v, 0.0) + 1.0) : v; }

// Maps one plane to grey levels. Lo and Hi are in display units, that is after the logarithm when
// LogDisplay is set; P is filled only for the automatic stretch and refers to values already
// scaled to 0..1 between Lo and Hi.
struct TPlaneStretch {
    double Lo = 0.0, Hi = 1.0;
    TStretchParams P;
};

// Needs finite samples in ascending order, since the ends and the percentiles are read by
// position. Without samples the default range 0..1 is returned. Both branches guarantee Hi > Lo,
// which OutputLevel relies on when it divides by the difference.
TPlaneStretch StretchOfSamples(const std::vector<double>& sorted, double lowPct, double highPct,
                               bool autoStretch) {
    TPlaneStretch st;
    const std::size_t n = sorted.size();
    if (n == 0) return st;
    if (autoStretch) {
        st.Lo = sorted.front();
        st.Hi = sorted.back();
        if (!(st.Hi > st.Lo)) st.Hi = st.Lo + 1.0;
        st.P = ComputeAutoStretch(sorted, st.Lo, st.Hi, 0.25, -2.8);
    } else {
        auto at = [&](double pct) {
            // Nearest-rank percentile: with 101 samples, 25 percent reads element 25. The clamp
            // keeps percentages outside 0..100 on the first or last sample.
            const double idx = (static_cast<double>(n) - 1.0) * pct / 100.0;
            const long long i = std::clamp<long long>(RoundToInt64(idx), 0, static_cast<long long>(n) - 1);
            return sorted[static_cast<std::size_t>(i)];
        };
        st.Lo = at(lowPct);
        st.Hi = at(highPct);
        if (!(st.Hi > st.Lo)) st.Hi = st.Lo + 1.0;
    }
    return st;
}

// With the linear stretch, Lo = 100 and Hi = 300 turn 150 into 0.25 * 255 = 63.75, so level 64;
// values outside the range saturate at 0 or 255.
int OutputLevel(double a, const TPlaneStretch& st, bool autoStretch) {
    const double v = (a - st.Lo) / (st.Hi - st.Lo);
    double level;
    if (autoStretch) {
        // The floor of 1e-6 keeps the division defined when shadows and highlights coincide.
        const double t = (v - st.P.Shadows) / std::max(st.P.Highlights - st.P.Shadows, 1e-6);
        level = 255.0 * MidtonesTransfer(st.P.Midtones, t);
    } else {
        level = 255.0 * v;
    }
    return std::clamp(RoundToInt(level), 0, 255);
}

// Overlay coordinates are kept well inside the painter's range whatever the input.
int MapCoord(double v, double s, double o) {
    // The half pixel is added because overlay coordinates name pixel centres while the offset is
    // the image's outer corner: column 10 at scale 2 and offset 5 lands at 10.5 * 2 + 5 = 26.
    return RoundToInt(std::clamp((v + 0.5) * s + o, -1.0e7, 1.0e7));
}

// Common path of both public camera functions: lay out, derive the stretch from a sparse sample,
// resample the visible region, then paint picture, marks and title in that order so the later ones
// lie on top. The planes are only borrowed for the duration of the call.
void DrawCameraPlanes(TPictureControl& Image, const std::vector<const TDoubleImage*>& planesIn,
                      const std::string& Title, const TGrayOverlay& Overlay, double LowPct, double HighPct,
                      bool LogDisplay, double Zoom, double CentreX, double CentreY, bool AutoStretch,
                      bool CommonStretch) {
    auto bmp = NewPictureBitmap(Image);
    const int BW = bmp->width();
    const int BH = bmp->height();
    const TDoubleImage* first = planesIn.empty() ? nullptr : planesIn[0];
    if (!first || first->height() == 0 || first->width() == 0) {
        {
            // The painter lives in its own block so that it has finished with the bitmap before
            // ShowPicture takes it over and frees it.
            QPainter p;
            BeginPicturePainter(p, *bmp);
            p.setFont(ArialFont(8));
            p.setPen(ToQColor(kGrey));
            TextOut(p, 8, 8, Q(Title));
        }
        ShowPicture(Image, std::move(bmp), false);
        return;
    }
    const int W = first->width();
    const int H = first->height();
    // Colour needs three planes of the first plane's shape; anything else is shown grey.
    std::vector<const TDoubleImage*> planes{first};
    if (planesIn.size() >= 3 && planesIn[1] && planesIn[2] && planesIn[1]->sameShape(*first) &&
        planesIn[2]->sameShape(*first)) {
        planes.push_back(planesIn[1]);
        planes.push_back(planesIn[2]);
    }
    const int np = static_cast<int>(planes.size());

    // Layout.
    const TFit fit = FitLayout(BW, BH, W, H);
    double s = fit.Scale;
    double ox = fit.OX;
    double oy = fit.OY;
    const bool zoomed = Zoom > 1.0001;
    if (zoomed) {
        // Zooming scales the unzoomed picture about (CentreX, CentreY) and moves that point to the
        // middle of the bitmap. With BW = 400, OX = 2, CentreX = 102 and Zoom = 2, ox is 200 - 200
        // = 0, and the point 100 pixels into the picture lands at 200.
        ox = BW / 2.0 + (fit.OX - CentreX) * Zoom;
        oy = BH / 2.0 + (20.0 - CentreY) * Zoom;
        s = fit.Scale * Zoom;
    }
    // Only the part inside the bitmap is computed, so a high zoom costs no more than a full
    // bitmap. When the view is moved off the image, x1 or y1 can end up at or below x0 or y0; the
    // tests further down depend on that.
    const int x0 = std::max(0, FloorToInt(ox));
    const int y0 = std::max(0, FloorToInt(oy));
    int x1, y1;
    if (zoomed) {
        x1 = std::min(BW, CeilToInt(W * s + ox));
        y1 = std::min(BH, CeilToInt(H * s + oy));
    } else {
        x1 = x0 + fit.DW;
        y1 = y0 + fit.DH;
    }

    // Statistics on about 100000 samples.
    const int k = std::max(1, RoundToInt(std::sqrt(static_cast<double>(W) * H / 100000.0)));
    std::vector<TPlaneStretch> stretch(np);
    std::vector<double> pooled;
    for (int pi = 0; pi < np; ++pi) {
        std::vector<double> samples;
        samples.reserve(static_cast<std::size_t>((H + k - 1) / k) * ((W + k - 1) / k));
        const TDoubleImage& img = *planes[pi];
        for (int r = 0; r < H; r += k) {
            const double* row = img[r];
            for (int c = 0; c < W; c += k) {
                const double v = DisplayValue(row[c], LogDisplay);
                // Sorting needs an order: values without one are left out of the statistics.
                if (std::isfinite(v)) samples.push_back(v);
            }
        }
        // A common stretch collects the samples of all three planes and is computed once, after
        // the last plane, so equal values get equal levels in red, green and blue. Otherwise each
        // plane is stretched by its own range, which shifts the colour balance.
        if (CommonStretch && np > 1) {
            pooled.insert(pooled.end(), samples.begin(), samples.end());
            if (pi == np - 1) {
                std::sort(pooled.begin(), pooled.end());
                const TPlaneStretch st = StretchOfSamples(pooled, LowPct, HighPct, AutoStretch);
                std::fill(stretch.begin(), stretch.end(), st);
            }
        } else {
            std::sort(samples.begin(), samples.end());
            stretch[pi] = StretchOfSamples(samples, LowPct, HighPct, AutoStretch);
        }
    }

    // Pixels of the drawn region, each the mean of a box of up to 8 x 8 camera pixels.
    const int box = std::clamp(TruncToInt(1.0 / s), 1, 8);
    const int rw = std::max(1, x1 - x0);
    const int rh = std::max(1, y1 - y0);
    QImage pic = NewRgbIntfImage(rw, rh);
    if (x1 > x0 && y1 > y0) {
        std::vector<int> colOf(rw);
        // Columns are looked up once for all rows. The clamp is needed at the left edge, where x0
        // is rounded down and can lie just before ox, giving column -1.
        for (int x = 0; x < rw; ++x) colOf[x] = std::clamp(FloorToInt((x0 + x - ox) / s), 0, W - 1);
        int level[3] = {0, 0, 0};
        for (int y = 0; y < rh; ++y) {
            const int r = std::clamp(FloorToInt((y0 + y - oy) / s), 0, H - 1);
            const int rEnd = std::min(H, r + box);
            auto* line = reinterpret_cast<QRgb*>(pic.scanLine(y));
            for (int x = 0; x < rw; ++x) {
                const int c = colOf[x];
                const int cEnd = std::min(W, c + box);
                for (int pi = 0; pi < np; ++pi) {
                    const TDoubleImage& img = *planes[pi];
                    double sum = 0.0;
                    for (int rr = r; rr < rEnd; ++rr) {
                        const double* row = img[rr];
                        for (int cc = c; cc < cEnd; ++cc) sum += DisplayValue(row[cc], LogDisplay);
                    }
                    // Divides by the cells really summed, since boxes are cut off at the right and
                    // bottom edges. The mean is taken of display values, the same units the
                    // stretch was computed in.
                    const double a = sum / ((rEnd - r) * (cEnd - c));
                    level[pi] = OutputLevel(a, stretch[pi], AutoStretch);
                }
                line[x] = np >= 3 ? qRgb(level[0], level[1], level[2]) : qRgb(level[0], level[0], level[0]);
            }
        }
    }

    {
        QPainter p;
        BeginPicturePainter(p, *bmp);
        if (x1 > x0) p.drawImage(x0, y0, pic);

        p.setBrush(Qt::NoBrush);
        for (const TOverlayCircle& c : Overlay.Circles) {
            if (!std::isfinite(c.X) || !std::isfinite(c.Y) || !std::isfinite(c.R)) continue;
            const int ex1 = MapCoord(c.X - c.R, s, ox);
            const int ey1 = MapCoord(c.Y - c.R, s, oy);
            const int ex2 = MapCoord(c.X + c.R, s, ox);
            const int ey2 = MapCoord(c.Y + c.R, s, oy);
            SetPen(p, c.Color, 1);
            // The box's right and bottom edges lie outside the ellipse, as on the screen canvas.
            p.drawEllipse(QRect(ex1, ey1, ex2 - ex1 - 1, ey2 - ey1 - 1));
        }
        for (const TOverlayPoint& pt : Overlay.Points) {
            if (!std::isfinite(pt.X) || !std::isfinite(pt.Y)) continue;
            const int px = MapCoord(pt.X, s, ox);
            const int py = MapCoord(pt.Y, s, oy);
            SetPen(p, pt.Color, 1);
            p.drawLine(px - 5, py, px + 6, py);
            p.drawLine(px, py - 5, px, py + 6);
        }

        p.setFont(ArialFont(8));
        QString text = Q(Title);
        if (zoomed) {
            text += QStringLiteral("  [zoom %1x, 1 camera px = %2 screen px]")
                        .arg(FormatSys1(Zoom), FormatSys1(s));
            // A zoomed picture can reach under the title, so a white strip is laid behind it
            // first. An unzoomed picture starts at row 20 and needs none.
            p.fillRect(QRect(0, 0, TextWidth(p, text) + 8, 18), Qt::white);
        }
        p.setPen(ToQColor(kBlack));
        TextOut(p, 4, 3, text);
    }
    ShowPicture(Image, std::move(bmp), zoomed);
}

}  // namespace

void ImageFitLayout(const TPictureControl& Image, int W, int H, double& Scale, double& OffsetX,
                    double& OffsetY) {
    // Uses the same minimum of 40 pixels per side as NewPictureBitmap, so the layout matches the
    // one DrawCameraPlanes draws with, even for a tiny control.
    const TFit f = FitLayout(std::max(Image.width(), 40), std::max(Image.height(), 40), W, H);
    Scale = f.Scale;
    OffsetX = f.OX;
    OffsetY = f.OY;
    if (W <= 0 || H <= 0) {
        Scale = 1.0;
        OffsetX = 0.0;
        OffsetY = 20.0;
    }
}

void DrawCameraImage(TPictureControl& Image, const std::vector<TDoubleImage>& Planes,
                     const std::string& Title, const TGrayOverlay& Overlay, double LowPct, double HighPct,
                     bool LogDisplay, double Zoom, double CentreX, double CentreY, bool AutoStretch,
                     bool CommonStretch) {
    std::vector<const TDoubleImage*> planes;
    planes.reserve(Planes.size());
    for (const TDoubleImage& p : Planes) planes.push_back(&p);
    DrawCameraPlanes(Image, planes, Title, Overlay, LowPct, HighPct, LogDisplay, Zoom, CentreX, CentreY,
                     AutoStretch, CommonStretch);
}

void DrawGrayImage(TPictureControl& Image, const TDoubleImage& Plane, const std::string& Title,
                   const TGrayOverlay& Overlay, double LowPct, double HighPct, bool LogDisplay, double Zoom,
                   double CentreX, double CentreY, bool AutoStretch) {
    // The common stretch flag has no effect on a single plane.
    DrawCameraPlanes(Image, {&Plane}, Title, Overlay, LowPct, HighPct, LogDisplay, Zoom, CentreX, CentreY,
                     AutoStretch, true);
}

}  // namespace vexo
