#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "VexoImageLoad.h"

namespace vexo {

namespace {

// Sampling step that leaves about 200000 samples of an image.
int SampleStep(int width, int height) {
    const float f = static_cast<float>(std::sqrt(static_cast<double>(width) * static_cast<double>(height) / 200000.0));
    return std::max(1, RoundToInt(static_cast<double>(f)));
}

}  // namespace

void QuickSortRange(double* values, int lo, int hi) { QuickSortDoubles(values, lo, hi); }

void SortDoubles(TDoubleVector& values) {
    if (values.size() > 1) QuickSortDoubles(values.data(), 0, static_cast<int>(values.size()) - 1);
}

double ImagePercentile(const TDoubleImage& img, double percent) {
    const int w = img.width(), h = img.height();
    if (w == 0 || h == 0) return 0.0;
    const int s = SampleStep(w, h);
    TDoubleVector samples;
    samples.reserve(static_cast<size_t>((h + s - 1) / s) * static_cast<size_t>((w + s - 1) / s));
    for (int r = 0; r < h; r += s) {
        const double* row = img[r];
        for (int c = 0; c < w; c += s)
            if (std::isfinite(row[c])) samples.push_back(row[c]);
    }
    if (samples.empty()) return 0.0;
    SortDoubles(samples);
    const int n = static_cast<int>(samples.size());
    int idx = RoundToInt(static_cast<double>(n - 1) * percent / 100.0);
    idx = std::clamp(idx, 0, n - 1);
    return samples[idx];
}

std::string ChannelName(int channel) {
    switch (channel) {
        case 0: return "auto";
        case 1: return "luminance";
        case 2: return "red";
        case 3: return "green";
        case 4: return "blue";
        default: return "?";
    }
}

bool SelectChannel(const TVexoRawImage& img, int channel, TDoubleImage& plane, int& used) {
    used = channel;
    plane.clear();
    if (img.R.width() == 0) return false;
    if (!img.IsColour) {
        plane = img.R;
        used = 1;
        return true;
    }
    // A colour image whose planes do not match cannot be combined; its red plane is all
    // there is to evaluate.
    const bool planesOk = img.G.sameShape(img.R) && img.B.sameShape(img.R);
    if (!planesOk) {
        plane = img.R;
        used = 2;
        return true;
    }
    if (channel == 0) {
        used = 3;
        double best = -1.0;
        const TDoubleImage* planes[3] = {&img.R, &img.G, &img.B};
        for (int i = 0; i < 3; ++i) {
            const double spread = ImagePercentile(*planes[i], 99.5) - ImagePercentile(*planes[i], 5.0);
            if (spread > best) {
                best = spread;
                used = 2 + i;
            }
        }
    }
    if (used == 1) {
        plane.assign(img.R.width(), img.R.height());
        const double* r = img.R.data();
        const double* g = img.G.data();
        const double* b = img.B.data();
        double* p = plane.data();
        const size_t n = plane.size();
        for (size_t i = 0; i < n; ++i) p[i] = 0.299 * r[i] + 0.587 * g[i] + 0.114 * b[i];
    } else if (used == 3) {
        plane = img.G;
    } else if (used == 4) {
        plane = img.B;
    } else {
        plane = img.R;
    }
    return true;
}

int RemoveHotPixels(TDoubleImage& img, double k) {
    const int w = img.width(), h = img.height();
    if (w <= 2 || h <= 2) return 0;
    const int s = SampleStep(w, h);
    TDoubleVector diffs;
    for (int r = 0; r < h; r += s) {
        const double* row = img[r];
        for (int c = 0; c < w - 1; c += s) diffs.push_back(std::fabs(row[c + 1] - row[c]));
    }
    if (diffs.size() < 16) return 0;
    SortDoubles(diffs);
    double sigma = 1.4826 * diffs[diffs.size() / 2] / std::sqrt(2.0);
    if (!(sigma > 0)) sigma = 1e-9;
    const double t = k * sigma;

    // Replacements of a row are written only after the next row was tested, so every test
    // reads input values; pixels of the first and last row and column are never hot (their
    // clamped neighbourhood holds the pixel itself).
    struct Fix {
        int col;
        double value;
    };
    std::vector<Fix> pending, current;
    int pendingRow = -1;
    int count = 0;
    double nb[8];
    for (int r = 1; r < h - 1; ++r) {
        const double* up = img[r - 1];
        const double* row = img[r];
        const double* down = img[r + 1];
        current.clear();
        for (int c = 1; c < w - 1; ++c) {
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
            if (v - mx <= 0.8 * (v - mn)) continue;
            QuickSortDoubles(nb, 0, 7);
            current.push_back({c, (nb[3] + nb[4]) / 2.0});
        }
        if (pendingRow >= 0)
            for (const Fix& f : pending) img[pendingRow][f.col] = f.value;
        count += static_cast<int>(current.size());
        std::swap(pending, current);
        pendingRow = r;
    }
    if (pendingRow >= 0)
        for (const Fix& f : pending) img[pendingRow][f.col] = f.value;
    return count;
}

bool SubtractDark(TDoubleImage& img, const TDoubleImage& dark, double maxValue, std::string& error) {
    error.clear();
    if (img.empty() || img.width() == 0 || !dark.sameShape(img)) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "the dark frame has a different size (%d x %d, image %d x %d)", dark.width(),
                      dark.height(), img.width(), img.height());
        error = buf;
        return false;
    }
    const double p = ImagePercentile(dark, 50.0);
    const bool limited = maxValue > 0;
    const double limit = 0.995 * maxValue;
    double* v = img.data();
    const double* d = dark.data();
    const size_t n = img.size();
    for (size_t i = 0; i < n; ++i) {
        if (limited && !(v[i] < limit)) continue;
        const double x = v[i] - d[i] + p;
        v[i] = x > 0 ? x : (std::isnan(x) ? x : 0.0);
    }
    return true;
}

int BinFactor(int width, int height, int limit) {
    if (limit < 16) return 1;
    const long long m = std::max(width, height);
    if (m <= limit) return 1;
    // ceil(m / d) <= limit exactly when d >= m / limit.
    return static_cast<int>((m + limit - 1) / limit);
}

TDoubleImage BinImage(const TDoubleImage& img, int factor) {
    if (factor <= 1) return img;
    const int w = img.width() / factor, h = img.height() / factor;
    TDoubleImage out;
    if (w <= 0 || h <= 0) return out;
    out.assign(w, h, 0.0);
    const double scale = static_cast<double>(1.0f / static_cast<float>(static_cast<double>(factor) * factor));
    for (int i = 0; i < h; ++i) {
        double* o = out[i];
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
    return out;
}

}  // namespace vexo
