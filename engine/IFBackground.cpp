#include "IFBackground.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "IFPupil.h"
#include "VexoParallel.h"
#include "VexoTypes.h"

namespace vexo {

namespace {

struct BackgroundTest {
    double cx, cy, r2;
    bool operator()(double x, double y) const { return (x - cx) * (x - cx) + (y - cy) * (y - cy) > r2; }
};

// The median of MedianOf (mean of the middle two for an even count) by selection instead of a
// full sort: the same value, in linear time, for the thousands of values of every line.
double SelectMedian(std::vector<double>& v) {
    const std::size_t n = v.size();
    if (n == 0) return std::nan("");
    auto mid = v.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(v.begin(), mid, v.end());
    if (n % 2 == 1) return *mid;
    const double upper = *mid;
    const double lower = *std::max_element(v.begin(), mid);
    return (lower + upper) / 2.0;
}

constexpr double kSkip = std::numeric_limits<double>::quiet_NaN();

BackgroundTest MakeTest(const TIFPupilInfo& p) {
    const double r = 1.15 * p.R;
    return {p.CX, p.CY, r * r};
}

}  // namespace

double BackgroundNoiseSigma(const TDoubleImage& img, const TIFPupilInfo& pupil, bool vertical) {
    const int h = img.height(), w = img.width();
    if (w < 4 || h < 4) return std::nan("");
    const int s = std::max(1, RoundToInt(std::sqrt(static_cast<double>(w) * h / 200000.0)));
    const BackgroundTest bg = MakeTest(pupil);
    std::vector<double> d;
    for (int y = 0; y < h; y += s) {
        if (vertical && y >= h - 1) continue;
        for (int x = 0; x < w - 1; x += s) {
            // Differences with a NaN or infinite pixel (a float frame's blank margin) stay out:
            // a NaN among the values breaks the sort's order and so the median.
            double diff = kSkip;
            if (vertical) {
                if (bg(x, y) && bg(x, y + 1)) diff = std::fabs(img[y + 1][x] - img[y][x]);
            } else {
                if (bg(x, y) && bg(x + 1, y)) diff = std::fabs(img[y][x + 1] - img[y][x]);
            }
            if (std::isfinite(diff)) d.push_back(diff);
        }
    }
    if (d.size() < 100) return std::nan("");
    return SelectMedian(d) * 1.4826 / std::sqrt(2.0);
}

double BackgroundLineProfile(const TDoubleImage& img, const TIFPupilInfo& pupil, bool columns,
                             TDoubleVector& profile, int& used, int side) {
    const int h = img.height(), w = img.width();
    const int lines = columns ? w : h;
    const int positions = columns ? h : w;
    const double centre = columns ? pupil.CY : pupil.CX;
    const int minValues = side == 0 ? 30 : 15;
    const BackgroundTest bg = MakeTest(pupil);
    profile.assign(lines, 0.0);
    used = 0;
    std::vector<double> level(lines, 0.0);
    std::vector<char> usable(lines, 0);
    // Columns are gathered in blocks read row by row, so the image is walked in memory order.
    // Every line's level depends on its own values only: blocks run side by side.
    const int block = columns ? 64 : 1;
    const int blocks = (lines + block - 1) / block;
    const int cellsPerBlock = std::max(1, positions * block);
    ParallelFor(blocks, std::max(1, 65536 / cellsPerBlock), [&](int b0, int b1) {
        std::vector<std::vector<double>> values(block);
        for (auto& v : values) v.reserve(positions);
        for (int b = b0; b < b1; ++b) {
            const int k0 = b * block;
            const int k1 = std::min(k0 + block, lines);
            for (auto& v : values) v.clear();
            if (columns) {
                for (int y = 0; y < h; ++y) {
                    if (side == 1 && !(y <= centre)) continue;
                    if (side == 2 && !(y > centre)) continue;
                    const double* row = img[y];
                    for (int x = k0; x < k1; ++x)
                        if (bg(x, y) && std::isfinite(row[x])) values[x - k0].push_back(row[x]);
                }
            } else {
                const double* row = img[k0];
                for (int x = 0; x < w; ++x) {
                    if (side == 1 && !(x <= centre)) continue;
                    if (side == 2 && !(x > centre)) continue;
                    if (bg(x, k0) && std::isfinite(row[x])) values[0].push_back(row[x]);
                }
            }
            for (int k = k0; k < k1; ++k) {
                auto& v = values[k - k0];
                if (static_cast<int>(v.size()) >= minValues) {
                    usable[k] = 1;
                    level[k] = SelectMedian(v);
                }
            }
        }
    });
    // Each line is detrended against the trimmed mean of its neighbourhood. A median there
    // would, for the common even/odd line offset, pick the level of the other parity (the
    // window of 31 lines holds 16 of it) and invert the stripes instead of removing them.
    std::vector<char> detrended(lines, 0);
    ParallelFor(lines, 1024, [&](int l0, int l1) {
        std::vector<double> gathered;
        for (int k = l0; k < l1; ++k) {
            if (!usable[k]) continue;
            gathered.clear();
            for (int j = std::max(k - 15, 0); j <= std::min(k + 15, lines - 1); ++j)
                if (usable[j]) gathered.push_back(level[j]);
            if (gathered.size() > 4) {
                profile[k] = level[k] - TrimmedMean(gathered.data(), static_cast<int>(gathered.size()));
                detrended[k] = 1;
            }
        }
    });
    for (char d : detrended) used += d;
    if (used == 0) return 0.0;
    double s2 = 0;
    for (double v : profile) s2 += v * v;
    return std::sqrt(s2 / used);
}

double SideCorrelation(const TDoubleImage& img, const TIFPupilInfo& pupil, bool columns) {
    TDoubleVector a, b;
    int ua, ub;
    BackgroundLineProfile(img, pupil, columns, a, ua, 1);
    BackgroundLineProfile(img, pupil, columns, b, ub, 2);
    double sab = 0, saa = 0, sbb = 0;
    int n = 0;
    for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) {
        if (a[k] == 0 || b[k] == 0) continue;
        sab += a[k] * b[k];
        saa += a[k] * a[k];
        sbb += b[k] * b[k];
        ++n;
    }
    if (n < 20 || saa <= 0 || sbb <= 0) return 0.0;
    return sab / std::sqrt(saa * sbb);
}

namespace {

// The stripe profiles worth removing: PC per column and PR per row, each empty when its
// stripes are not significant or not consistent on both sides of the pupil.
bool FindBackgroundStripes(const TDoubleImage& img, const TIFPupilInfo& pupil, TDoubleVector& pc,
                           TDoubleVector& pr, double& colRms, double& rowRms) {
    colRms = rowRms = 0;
    pc.clear();
    pr.clear();
    if (!pupil.Valid) return false;
    if (!std::isfinite(pupil.CX) || !std::isfinite(pupil.CY) || !std::isfinite(pupil.R)) return false;
    const double sv = BackgroundNoiseSigma(img, pupil, true);
    const double sh = BackgroundNoiseSigma(img, pupil, false);
    if (std::isnan(sv) || std::isnan(sh)) return false;
    const int h = img.height(), w = img.width();
    int usedC = 0, usedR = 0;
    double cr = BackgroundLineProfile(img, pupil, true, pc, usedC, 0);
    double rr = BackgroundLineProfile(img, pupil, false, pr, usedR, 0);
    const double tc = 3.75 * sv / std::sqrt(std::max((h - 2.3 * pupil.R) / 2.0 + 1.0, 1.0));
    const double tr = 3.75 * sh / std::sqrt(std::max((w - 2.3 * pupil.R) / 2.0 + 1.0, 1.0));
    const bool keepC = !(usedC < w / 4 || cr < tc || SideCorrelation(img, pupil, true) < 0.6);
    const bool keepR = !(usedR < h / 4 || rr < tr || SideCorrelation(img, pupil, false) < 0.6);
    if (!keepC) pc.clear();
    if (!keepR) pr.clear();
    if (!keepC && !keepR) return false;
    colRms = keepC ? cr : 0.0;
    rowRms = keepR ? rr : 0.0;
    return true;
}

// Out = In minus the column profile PC and the row profile PR (an empty profile is not
// applied); Out may be In.
void SubtractStripes(const TDoubleImage& in, const TDoubleVector& pc, const TDoubleVector& pr,
                     TDoubleImage& out) {
    const int w = in.width();
    const bool keepC = !pc.empty(), keepR = !pr.empty();
    ParallelRows(in.height(), static_cast<std::size_t>(w), [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const double* src = in[y];
            double* row = out[y];
            for (int x = 0; x < w; ++x) {
                double v = src[x];
                if (keepC) v -= pc[x];
                if (keepR) v -= pr[y];
                row[x] = v;
            }
        }
    });
}

}  // namespace

bool RemoveBackgroundStripes(TDoubleImage& img, const TIFPupilInfo& pupil, double& colRms, double& rowRms) {
    TDoubleVector pc, pr;
    if (!FindBackgroundStripes(img, pupil, pc, pr, colRms, rowRms)) return false;
    SubtractStripes(img, pc, pr, img);
    return true;
}

bool RemoveBackgroundStripes(const TDoubleImage& img, const TIFPupilInfo& pupil, TDoubleImage& cleaned,
                             double& colRms, double& rowRms) {
    cleaned.clear();
    TDoubleVector pc, pr;
    if (!FindBackgroundStripes(img, pupil, pc, pr, colRms, rowRms)) return false;
    cleaned.assignUninitialized(img.width(), img.height());
    SubtractStripes(img, pc, pr, cleaned);
    return true;
}

}  // namespace vexo
