/*
 * Turns a one-plane Bayer mosaic into three full-size colour planes. The pattern text is expanded
 * into a 2 x 2 table of colour indices (0 red, 1 green, 2 blue), which repeats over the image by
 * the parity of row and column. The outputs are cleared before the mosaic is looked at, so none of
 * them may be the mosaic itself.
 */
#include "VexoDebayer.h"

#include <algorithm>

#include "VexoTypes.h"

namespace vexo {

namespace {

int ColourOf(char letter) { return letter == 'R' ? 0 : (letter == 'B' ? 2 : 1); }

}  // namespace

bool IsBayerPattern(std::string_view text) {
    const std::string u = UpperText(std::string(text));
    return u == "RGGB" || u == "BGGR" || u == "GRBG" || u == "GBRG";
}

bool DebayerImage(const TDoubleImage& mosaic, std::string_view pattern, TDoubleImage& r, TDoubleImage& g,
                  TDoubleImage& b) {
    r.clear();
    g.clear();
    b.clear();
    const int w = mosaic.width(), h = mosaic.height();
    if (!IsBayerPattern(pattern) || w < 2 || h < 2) return false;
    const std::string pat = UpperText(std::string(pattern));
    int colour[2][2];
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) colour[y][x] = ColourOf(pat[2 * y + x]);

    r.assign(w, h);
    g.assign(w, h);
    b.assign(w, h);
    for (int y = 0; y < h; ++y) {
        const int y0 = std::max(0, y - 1), y1 = std::min(h - 1, y + 1);
        const double* row = mosaic[y];
        double* o[3] = {r[y], g[y], b[y]};
        for (int x = 0; x < w; ++x) {
            const int x0 = std::max(0, x - 1), x1 = std::min(w - 1, x + 1);
            double sum[3] = {0, 0, 0};
            int cnt[3] = {0, 0, 0};
            for (int yy = y0; yy <= y1; ++yy) {
                const double* src = mosaic[yy];
                const int* cm = colour[yy & 1];
                for (int xx = x0; xx <= x1; ++xx) {
                    const int c = cm[xx & 1];
                    sum[c] += src[xx];
                    ++cnt[c];
                }
            }
            const int k = colour[y & 1][x & 1];
            const double v = row[x];
            // For a cell 10, 20 / 30, 40 under RGGB, green at (0,0) is (20 + 30) / 2 = 25. With
            // both sides at least 2, even a clipped block holds a whole cell, so each colour has a
            // sample.
            for (int c = 0; c < 3; ++c) o[c][x] = (c == k || cnt[c] == 0) ? v : sum[c] / cnt[c];
        }
    }
    return true;
}

}  // namespace vexo
