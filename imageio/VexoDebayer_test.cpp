/*
 * Checks pattern recognition, the interpolation on values that can be worked out by hand, and the
 * fallback to one plane when a mosaic cannot be split into colours.
 */
#include "VexoDebayer.h"

#include <gtest/gtest.h>

#include "VexoImageLoad.h"

using namespace vexo;

TEST(Debayer, Patterns) {
    for (const char* ok : {"RGGB", "rggb", "GbRg", "BGGR", "GRBG"}) EXPECT_TRUE(IsBayerPattern(ok)) << ok;
    // RGBG uses valid letters but is none of the four cells, so a test of the letters alone would
    // not do.
    for (const char* bad : {"RGBG", "RGB", "", "XYZW", "RGGBX"}) EXPECT_FALSE(IsBayerPattern(bad)) << bad;
    EXPECT_EQ(ChooseBayerPattern("gbrg"), "GBRG");
    EXPECT_EQ(ChooseBayerPattern("XYZW"), "");
}

TEST(Debayer, TwoByTwoCell) {
    TDoubleImage m;
    AllocDoubleImage(m, 2, 2, 0);
    m[0][0] = 10;  // R
    m[0][1] = 20;  // G
    m[1][0] = 30;  // G
    m[1][1] = 40;  // B
    TDoubleImage r, g, b;
    ASSERT_TRUE(DebayerImage(m, "RGGB", r, g, b));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) {
            // The cell has a single red and a single blue sample, and the clipped block of each
            // pixel covers the whole cell, so these planes are constant.
            EXPECT_EQ(r[y][x], 10);
            EXPECT_EQ(b[y][x], 40);
        }
    // Red and blue pixels get the mean of both greens, (20 + 30) / 2.
    EXPECT_EQ(g[0][0], 25);
    EXPECT_EQ(g[1][1], 25);
    // A green pixel keeps its measured value and is not averaged with the other green.
    EXPECT_EQ(g[0][1], 20);
    EXPECT_EQ(g[1][0], 30);
}

TEST(Debayer, InteriorIsBilinearOnEveryPattern) {
    // A smooth plane f = 3x + 5y + 7 sampled through any pattern: bilinear interpolation of a
    // linear function is exact inside the image, for every colour.
    const int w = 8, h = 6;
    TDoubleImage m;
    AllocDoubleImage(m, w, h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) m[y][x] = 3.0 * x + 5.0 * y + 7.0;
    for (const char* p : {"RGGB", "BGGR", "GRBG", "GBRG"}) {
        TDoubleImage r, g, b;
        ASSERT_TRUE(DebayerImage(m, p, r, g, b)) << p;
        // The border is left out because a clipped block is lopsided, and its mean is then off the
        // plane.
        for (int y = 1; y < h - 1; ++y)
            for (int x = 1; x < w - 1; ++x) {
                // Inside, the samples of a missing colour lie symmetrically around the pixel, so
                // their mean equals the plane's value there.
                EXPECT_DOUBLE_EQ(r[y][x], m[y][x]) << p << " " << y << "," << x;
                EXPECT_DOUBLE_EQ(g[y][x], m[y][x]) << p;
                EXPECT_DOUBLE_EQ(b[y][x], m[y][x]) << p;
            }
    }
    // Corner (0, 0) of RGGB: red itself, green from (0,1) and (1,0), blue from (1,1).
    TDoubleImage r, g, b;
    ASSERT_TRUE(DebayerImage(m, "rggb", r, g, b));
    EXPECT_EQ(r[0][0], 7);
    // The plane gives 3 + 7 = 10 at x = 1 and 5 + 7 = 12 at y = 1.
    EXPECT_EQ(g[0][0], (10.0 + 12.0) / 2);
    EXPECT_EQ(b[0][0], 15);
}

TEST(Debayer, RefusedMosaicsStayMonochrome) {
    TDoubleImage line;
    AllocDoubleImage(line, 5, 1, 3);
    TDoubleImage r, g, b;
    // Starts with a pixel in it, so the test can tell that a refusal also empties the outputs.
    AllocDoubleImage(r, 1, 1, 0);
    EXPECT_FALSE(DebayerImage(line, "RGGB", r, g, b));
    EXPECT_TRUE(r.empty() && g.empty() && b.empty());

    TVexoRawImage img;
    img.MaxValue = 77;
    ApplyBayerPattern(line, "RGGB", img);
    EXPECT_FALSE(img.IsColour);
    // The refused mosaic arrives unchanged as the only plane.
    EXPECT_EQ(img.R, line);
    EXPECT_TRUE(img.G.empty());
    EXPECT_EQ(img.MaxValue, 77) << "left to the caller";

    TDoubleImage sq;
    AllocDoubleImage(sq, 4, 4, 1);
    ApplyBayerPattern(sq, ChooseBayerPattern("XYZW"), img);
    EXPECT_FALSE(img.IsColour);
    // The same image object switches from one plane to three, so no state of the earlier call gets
    // in the way.
    ApplyBayerPattern(sq, "GRBG", img);
    EXPECT_TRUE(img.IsColour);
    EXPECT_EQ(img.B.width(), 4);
}
