/*
 * Checks the FITS readers through both entry points, file names and streams, and pins exact sample
 * values and error texts. Small builders assemble header cards and padded data blocks in memory,
 * and the FitsTest fixture writes them to a per-test directory for the readers to open. The
 * remaining tests read prepared files from the test data directory and recompute the expected
 * pixels from formulas. Failure cases go through two helpers that turn the raised EVexoError into
 * its message, so a test compares plain strings.
 */
#include "FitsSimple.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace vexo;

namespace {

std::string Fixture(const std::string& name) { return std::string(VEXO_TEST_DATA_DIR) + "/" + name; }

// Cuts or blank-fills to exactly 80 characters. A card of any other length would shift all cards
// after it, since the header has no separators.
std::string Card(const std::string& text) {
    std::string c = text.substr(0, 80);
    c.resize(80, ' ');
    return c;
}
// "KEYWORD = value" in the fixed FITS columns.
std::string KV(const std::string& key, const std::string& value) {
    // A keyword is cut or padded to 8 characters, so the "= " lands in columns 9 and 10 and the
    // value starts in column 11. String values must bring their own quotes.
    std::string k = key;
    k.resize(8, ' ');
    return Card(k + "= " + value);
}

// Rounds the length up to whole 2880-byte blocks: 4 bytes become 2880, 2881 become 5760, and an
// empty string or an exact multiple keeps its length. Callers fill headers with blanks and data
// with zero bytes.
std::string Pad(std::string s, char fill) {
    s.resize((s.size() + 2879) / 2880 * 2880, fill);
    return s;
}

// Joins ready-made cards in the given order, which matters because the strict scan expects SIMPLE
// first. With withEnd false the block is still filled with blanks, so a scan runs out of input
// without meeting END.
std::string Header(std::vector<std::string> cards, bool withEnd = true) {
    std::string h;
    for (auto& c : cards) h += c;
    if (withEnd) h += Card("END");
    return Pad(h, ' ');
}

// Stores the low 16 bits of each value, high byte first. 0x8000 becomes the bytes 80 00, which
// FITS reads as the signed sample -32768.
std::string BE16(const std::vector<int>& v) {
    std::string s;
    for (int x : v) {
        s += static_cast<char>((x >> 8) & 255);
        s += static_cast<char>(x & 255);
    }
    return s;
}

// Gives each test its own scratch directory. The test name in the path keeps tests of one run from
// overwriting each other's files, and TearDown removes the directory with its contents even after
// a failed ASSERT.
class FitsTest : public ::testing::Test {
  protected:
    std::filesystem::path dir;
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("fits_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string Write(const std::string& name, const std::string& bytes) {
        std::string p = (dir / name).string();
        // Binary mode keeps bytes of value 10 from being expanded on Windows. The stream is a
        // temporary that closes at the end of this statement, so the file is complete before its
        // path is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

// Returns the reader's message, or an empty string when nothing was raised, so an unexpected
// success fails the caller's comparison. It also requires the image to be empty after a failure;
// exceptions of other types pass through to the test.
std::string GrayError(const std::string& file) {
    TDoubleImage img;
    TFitsHeader h;
    try {
        ReadFitsGray(file, img, h);
    } catch (const EVexoError& e) {
        EXPECT_TRUE(img.empty());
        return e.what();
    }
    return "";
}

// Counterpart of GrayError for the colour reader with automatic layout. The red plane stands for
// the result when checking that a failure leaves no pixels behind.
std::string ColorError(const std::string& file) {
    TFitsRGBImage rgb;
    TFitsHeader h;
    TFitsColorInfo info;
    try {
        ReadFitsColor(file, rgb, h, info);
    } catch (const EVexoError& e) {
        EXPECT_TRUE(rgb.R.empty());
        return e.what();
    }
    return "";
}

// Width and height shared by the astropy fixture files. They differ, so exchanged axes show up in
// the size checks.
constexpr int W = 20, H = 17;

}  // namespace

TEST(FitsSimple, Extensions) {
    EXPECT_TRUE(IsFitsFile("a.fit"));
    EXPECT_TRUE(IsFitsFile("/x/a.FITS"));
    EXPECT_TRUE(IsFitsFile("a.Fts"));
    // Only the last suffix counts, so a compressed file is refused. The next two cases need a real
    // dot in the file name itself: a bare "fits" has none, and in "/x.fits/a" it belongs to the
    // directory.
    EXPECT_FALSE(IsFitsFile("a.fits.gz"));
    EXPECT_FALSE(IsFitsFile("fits"));
    EXPECT_FALSE(IsFitsFile("/x.fits/a"));
}

// Files written by astropy: every sample type, values recomputed from the generator's formulas.
TEST(FitsSimple, ReadsAstropyGreyFiles) {
    // The value functions capture nothing and therefore convert to plain function pointers. Each
    // takes x and y with row 0 at the top and returns the sample after scaling, not the stored
    // integer.
    struct Case {
        const char* file;
        int bitpix;
        double (*value)(int x, int y);
    };
    const Case cases[] = {
        {"fits_u8_gray.fits", 8,
         [](int x, int y) { return x == 1 && y == 0 ? 255.0 : double((7 * x + 13 * y) % 256); }},
        {"fits_u16_gray.fits", 16,
         [](int x, int y) {
             // The first two pixels pin both ends of the unsigned range: with BZERO 32768 they are
             // stored as 32767 and -32768. Elsewhere the ramp wraps, for example x=19, y=16 gives
             // 67016 - 65536 = 1480.
             if (y == 0 && x == 0) return 65535.0;
             if (y == 0 && x == 1) return 0.0;
             return double((1000 * x + 3001 * y) % 65536);
         }},
        {"fits_i32_gray.fits", 32, [](int x, int y) { return 100003.0 * x - 7000019.0 * y; }},
        {"fits_f32_gray.fits", -32,
         [](int x, int y) { return x == 3 && y == 2 ? NAN : double(float(0.25 * x - 1.5 * y)); }},
        {"fits_f64_gray.fits", -64, [](int x, int y) { return x * 1e-3 + y * 1e5; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TDoubleImage img;
        TFitsHeader h;
        ASSERT_TRUE(ReadFitsGray(Fixture(c.file), img, h));
        EXPECT_EQ(h.BITPIX, c.bitpix);
        ASSERT_EQ(img.width(), W);
        ASSERT_EQ(img.height(), H);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                double e = c.value(x, y);
                // NaN is unequal to itself, so the pixel that holds it needs its own check. The
                // others are compared exactly, without a tolerance.
                if (std::isnan(e))
                    EXPECT_TRUE(std::isnan(img[y][x]));
                else
                    ASSERT_EQ(img[y][x], e) << x << "," << y;
            }
    }
    TDoubleImage img;
    TFitsHeader h;
    ReadFitsGray(Fixture("fits_u16_gray.fits"), img, h);
    EXPECT_EQ(h.BZERO, 32768.0);
    EXPECT_EQ(h.BSCALE, 1.0);
    ReadFitsGray(Fixture("fits_u8_gray.fits"), img, h);
    EXPECT_EQ(h.EXPTIME, 1.5);
    EXPECT_EQ(h.OBJECT, "mirror  ");  // astropy pads strings to 8 characters
}

TEST(FitsSimple, ReadsAstropyColourCubes) {
    for (const char* f : {"fits_u16_rgb.fits", "fits_f32_rgb.fits"}) {
        SCOPED_TRACE(f);
        const bool isFloat = std::string(f).find("f32") != std::string::npos;
        TFitsRGBImage rgb;
        TFitsHeader h;
        TFitsColorInfo info;
        ASSERT_TRUE(ReadFitsColor(Fixture(f), rgb, h, info));
        EXPECT_EQ(info.Layout, fclPlanarRGB);
        EXPECT_EQ(info.NAXIS3, 3);
        EXPECT_EQ(h.NAXIS1, W);
        EXPECT_EQ(h.NAXIS2, H);
        const TDoubleImage* p[3] = {&rgb.R, &rgb.G, &rgb.B};
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    // The term in c gives each plane its own offset, so exchanged planes are
                    // noticed. The sum can pass 65535: x=1, y=15 in the blue plane gives 46015 +
                    // 20000 = 66015, which wraps to 479.
                    double e = isFloat ? double(float(0.5 * x - 2.0 * y + 100.0 * c))
                                       : double(((1000 * x + 3001 * y) % 50000 + 10000 * c) % 65536);
                    ASSERT_EQ((*p[c])[y][x], e);
                }
        // The grey reader of the same file gives its first plane and NAXIS3.
        TDoubleImage g;
        ASSERT_TRUE(ReadFitsGray(Fixture(f), g, h));
        EXPECT_EQ(h.NAXIS3, 3);
        EXPECT_EQ(g, rgb.R);
    }
}

// A one-plane cube carrying a Bayer pattern is a mosaic: demosaiced, not three equal planes.
TEST(FitsSimple, SinglePlaneCubeWithPatternIsDemosaiced) {
    TFitsRGBImage rgb;
    TFitsHeader h;
    TFitsColorInfo info;
    ASSERT_TRUE(ReadFitsColor(Fixture("fits_bayer_cube.fits"), rgb, h, info));
    EXPECT_EQ(info.Layout, fclBayer);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // Each colour has one constant value in the mosaic, so interpolating from neighbours
            // of the same colour returns that constant everywhere, borders included. Treating the
            // file as a single plane would instead mix the three values in each channel.
            ASSERT_EQ(rgb.R[y][x], 1000.0);
            ASSERT_EQ(rgb.G[y][x], 2000.0);
            ASSERT_EQ(rgb.B[y][x], 3000.0);
        }
    TDoubleImage g;
    ASSERT_TRUE(ReadFitsGray(Fixture("fits_bayer_cube.fits"), g, h));
    EXPECT_EQ(h.NAXIS3, 1);
    EXPECT_EQ(h.BAYERPAT, "RGGB");
}

TEST_F(FitsTest, HeaderValueForms) {
    std::vector<std::string> cards = {
        KV("SIMPLE", "T"),
        KV("BITPIX", "8"),
        KV("NAXIS", "2"),
        KV("NAXIS1", "2"),
        KV("NAXIS2", "2"),
        KV("OBJECT", "'it''s   '"),
        KV("BZERO", "1.5D2 / a D exponent"),
        KV("EXPOSURE", "3.0"),
        KV("EXPTIME", "2.0"),
        KV("EXPOSURE", "9.0"),
        KV("ROWORDER", "'bottom-up '"),
        KV("BAYERPAT", "' rggb '"),
        KV("XPIXSZ", "3,8"),
        KV("XBINNING", "2"),
    };
    // Four samples 1 to 4 form a 2x2 image. With BZERO 150 they become 151 to 154, and the
    // BOTTOM-UP order puts 153 and 154 into row 0.
    std::string f = Write("a.fits", Header(cards) + Pad(std::string("\x01\x02\x03\x04", 4), '\0'));
    TDoubleImage img;
    TFitsHeader h;
    ASSERT_TRUE(ReadFitsGray(f, img, h));
    EXPECT_EQ(h.OBJECT, "it's   ");  // lenient: trailing blanks kept
    EXPECT_EQ(h.BZERO, 150.0);
    EXPECT_EQ(h.EXPTIME, 2.0);  // EXPTIME replaces EXPOSURE; a later EXPOSURE does not
    EXPECT_EQ(h.XPIXSZ, 0.0);   // a comma is no decimal separator
    EXPECT_EQ(h.XBINNING, 2);
    EXPECT_EQ(h.BAYERPAT, "RGGB");
    EXPECT_EQ(h.ROWORDER, "BOTTOM-UP");
    // BOTTOM-UP: the first stored row is the bottom row.
    EXPECT_EQ(img[0][0], 153.0);
    EXPECT_EQ(img[0][1], 154.0);
    EXPECT_EQ(img[1][0], 151.0);
    EXPECT_EQ(img[1][1], 152.0);

    TFitsRGBImage rgb;
    TFitsColorInfo info;
    TFitsColorOptions single;
    // The layout is forced because the BAYERPAT card would otherwise select demosaicing. The comma
    // in XPIXSZ does not stop the strict reader here, while the same form in BSCALE does.
    single.Layout = fclSinglePlane;
    ASSERT_TRUE(ReadFitsColor(f, single, rgb, h, info));
    EXPECT_EQ(h.OBJECT, "it's");  // strict: trailing blanks removed
    EXPECT_EQ(rgb.R[0][0], 153.0);
    EXPECT_EQ(rgb.B, rgb.R);

    // An EXPTIME of 0 leaves the exposure at 0.
    cards = {KV("BITPIX", "8"), KV("NAXIS", "2"), KV("NAXIS1", "1"), KV("NAXIS2", "1"), KV("EXPTIME", "0")};
    // There is no SIMPLE card in this file; the lenient scan does without it, whereas the strict
    // one insists on it.
    f = Write("b.fits", Header(cards) + Pad("x", '\0'));
    ASSERT_TRUE(ReadFitsGray(f, img, h));
    EXPECT_EQ(h.EXPTIME, 0.0);
    // The header object was already filled from a file with BOTTOM-UP, so an empty value also
    // requires the reader to drop what an earlier call left behind.
    EXPECT_EQ(h.ROWORDER, "");
}

TEST_F(FitsTest, BlankCellsAndNaN) {
    std::vector<std::string> cards = {KV("SIMPLE", "T"),    KV("BITPIX", "16"), KV("NAXIS", "2"),
                                      KV("NAXIS1", "3"),    KV("NAXIS2", "1"),  KV("BZERO", "32768"),
                                      KV("BLANK", "-32768")};
    std::string f = Write("blank.fits", Header(cards) + Pad(BE16({0x8000, 0x7fff, 0x0000}), '\0'));
    TDoubleImage img;
    TFitsHeader h;
    ASSERT_TRUE(ReadFitsGray(f, img, h));
    EXPECT_TRUE(h.HasBlank);
    // The stored sample equals BLANK, yet it is expected to be scaled like any other: -32768 +
    // 32768 = 0. The header reports the keyword through HasBlank, and the grey reader leaves the
    // pixel as a number.
    EXPECT_EQ(img[0][0], 0.0);
    EXPECT_EQ(img[0][1], 65535.0);
    EXPECT_EQ(img[0][2], 32768.0);
}

TEST_F(FitsTest, InterleavedAndBayerLayouts) {
    // Interleaved: NAXIS1 = 3 samples per pixel, 2 x 1 pixels.
    std::vector<std::string> cards = {KV("SIMPLE", "T"), KV("BITPIX", "8"), KV("NAXIS", "3"),
                                      KV("NAXIS1", "3"), KV("NAXIS2", "2"), KV("NAXIS3", "1")};
    // The colour axis comes first in the file, so pixel 0 holds 1, 2, 3 and pixel 1 holds 4, 5, 6.
    // Image width is taken from NAXIS2 and height from NAXIS3.
    std::string f = Write("il.fits", Header(cards) + Pad(std::string("\x01\x02\x03\x04\x05\x06", 6), '\0'));
    TFitsRGBImage rgb;
    TFitsHeader h;
    TFitsColorInfo info;
    TFitsColorOptions opt;
    opt.Layout = fclInterleavedRGB;
    ASSERT_TRUE(ReadFitsColor(f, opt, rgb, h, info));
    ASSERT_EQ(rgb.R.width(), 2);
    ASSERT_EQ(rgb.R.height(), 1);
    EXPECT_EQ(rgb.R[0][1], 4.0);
    EXPECT_EQ(rgb.G[0][1], 5.0);
    EXPECT_EQ(rgb.B[0][0], 3.0);
    // The header returns the pixel width of the result, not the 3 samples per pixel that the card
    // holds.
    EXPECT_EQ(h.NAXIS1, 2);

    // 2 x 2 RGGB: every missing colour is the mean of its 3 x 3 neighbours.
    cards = {KV("SIMPLE", "T"), KV("BITPIX", "8"), KV("NAXIS", "2"),
             KV("NAXIS1", "2"), KV("NAXIS2", "2"), KV("BAYERPAT", "'RGGB'")};
    f = Write("bayer.fits", Header(cards) + Pad(std::string("\x0a\x14\x1e\x28", 4), '\0'));
    ASSERT_TRUE(ReadFitsColor(f, rgb, h, info));
    EXPECT_EQ(info.Layout, fclBayer);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) {
            EXPECT_EQ(rgb.R[y][x], 10.0);
            EXPECT_EQ(rgb.B[y][x], 40.0);
        }
    // The stored values are red 10, green 20 and 30, blue 40. At the red and blue sites green is
    // (20 + 30) / 2 = 25, while the two green sites keep their own sample.
    EXPECT_EQ(rgb.G[0][0], 25.0);
    EXPECT_EQ(rgb.G[0][1], 20.0);
    EXPECT_EQ(rgb.G[1][0], 30.0);
    EXPECT_EQ(rgb.G[1][1], 25.0);
    // An odd X offset turns RGGB into GRBG at the origin.
    opt = {};
    // Options start from defaults again, since the interleaved layout left from above would be
    // refused for this file. Shifted by one column, the top row reads green, red and the bottom
    // row blue, green, so red is 20 and blue 30.
    opt.XBayerOffset = 1;
    ASSERT_TRUE(ReadFitsColor(f, opt, rgb, h, info));
    EXPECT_EQ(rgb.R[0][0], 20.0);
    EXPECT_EQ(rgb.B[0][0], 30.0);

    // 4 x 4 interior pixel (1, 1) of an RGGB mosaic is blue: green from the four sides,
    // red from the four diagonals.
    std::string px;
    for (int i = 0; i < 16; ++i) px += static_cast<char>(i * 3 + 1);
    // The card list is reused by position: index 3 is NAXIS1 and index 4 is NAXIS2, so reordering
    // the list above would break this.
    cards[3] = KV("NAXIS1", "4");
    cards[4] = KV("NAXIS2", "4");
    f = Write("bayer4.fits", Header(cards) + Pad(px, '\0'));
    ASSERT_TRUE(ReadFitsColor(f, rgb, h, info));
    auto v = [](int x, int y) { return double((y * 4 + x) * 3 + 1); };
    EXPECT_EQ(rgb.B[1][1], v(1, 1));
    EXPECT_EQ(rgb.G[1][1], (v(1, 0) + v(0, 1) + v(2, 1) + v(1, 2)) / 4);
    EXPECT_EQ(rgb.R[1][1], (v(0, 0) + v(2, 0) + v(0, 2) + v(2, 2)) / 4);
    // Traced with the ramp 1, 4, 7 up to 46: the reds above and below are 7 and 31, so the result
    // is 19.
    EXPECT_EQ(rgb.R[1][2], (v(2, 0) + v(2, 2)) / 2);  // green pixel in a blue row: red above/below
}

TEST_F(FitsTest, BadFilesGiveClearErrors) {
    // One zero-filled block, enough data for the small images below, so their errors come from the
    // header and not from missing samples.
    const std::string tiny = Pad(std::string(8, '\0'), '\0');
    auto img8 = [](const std::string& n1, const std::string& n2) {
        return std::vector<std::string>{KV("SIMPLE", "T"), KV("BITPIX", "8"), KV("NAXIS", "2"),
                                        KV("NAXIS1", n1), KV("NAXIS2", n2)};
    };
    // Hostile sizes in a 10 KB file: refused before any allocation.
    std::vector<std::string> cube = {KV("SIMPLE", "T"),      KV("BITPIX", "16"),     KV("NAXIS", "3"),
                                     KV("NAXIS1", "100000"), KV("NAXIS2", "100000"), KV("NAXIS3", "3")};
    // Header block and zeros make 10240 bytes, while one plane alone would claim 100000 x 100000 x
    // 2 = 20 billion bytes.
    std::string hostile = Header(cube) + std::string(10240 - 2880, '\0');
    std::string f = Write("hostile.fits", hostile);
    EXPECT_EQ(GrayError(f), "The FITS image is too large for this application.");
    EXPECT_EQ(ColorError(f), "The FITS color image is too large for this application.");
    // 400 million one-byte samples are within the size limit, so the shortage of data is what gets
    // reported. The next size, about 4.6e18 samples, fails on the limit itself.
    f = Write("big.fits", Header(img8("20000", "20000")) + tiny);
    EXPECT_EQ(GrayError(f), "Unexpected end of FITS data.");
    EXPECT_EQ(ColorError(f), "Unexpected end of FITS data.");
    f = Write("huge.fits", Header(img8("2147483647", "2147483647")) + tiny);
    EXPECT_EQ(GrayError(f), "The FITS image is too large for this application.");

    f = Write("empty.fits", "");
    EXPECT_EQ(GrayError(f), "The file does not contain a supported FITS header or image data.");
    EXPECT_EQ(ColorError(f), "Unexpected end of FITS header.");
    f = Write("noend.fits", Header(img8("2", "2"), false));
    EXPECT_EQ(GrayError(f), "The file does not contain a supported FITS header or image data.");
    f = Write("cut.fits", Header(img8("4", "4")) + "abc");
    EXPECT_EQ(GrayError(f), "Unexpected end of FITS data.");
    EXPECT_EQ(ColorError(f), "Unexpected end of FITS data.");
    std::string h = Header(img8("4", "4"));
    // Keeps the five cards, END and 10 blanks, 490 bytes in all. END is found, but its block is
    // not complete, which the strict scan treats as an error.
    f = Write("cuthdr.fits", h.substr(0, 6 * 80 + 10));
    EXPECT_EQ(ColorError(f), "Truncated FITS header padding.");

    f = Write("nonaxis.fits",
              Header({KV("SIMPLE", "T"), KV("BITPIX", "8"), KV("NAXIS1", "2"), KV("NAXIS2", "2")}) + tiny);
    EXPECT_EQ(GrayError(f), "The FITS file does not contain a 2D image (NAXIS < 2).");
    EXPECT_EQ(ColorError(f), "Missing mandatory FITS image keywords.");

    struct Case {
        std::vector<std::string> cards;
        const char* message;
    };
    // One defect per entry, with the exact text expected. Several lists stop before the size
    // cards: a bad value is reported as it is scanned, ahead of the check for missing keywords.
    const Case cases[] = {
        {{KV("SIMPLE", "F"), KV("BITPIX", "8")}, "Only an uncompressed primary FITS image is supported."},
        {{KV("BITPIX", "8"), KV("SIMPLE", "T")}, "Only an uncompressed primary FITS image is supported."},
        {{KV("SIMPLE", "T"), KV("BITPIX", "x8")}, "Invalid FITS integer: BITPIX"},
        {{KV("SIMPLE", "T"), KV("BSCALE", "1,0")}, "Invalid FITS number: BSCALE"},
        {{KV("SIMPLE", "T"), KV("OBJECT", "'open")}, "Unterminated FITS string."},
        {{KV("SIMPLE", "T"), KV("BITPIX", "8"), KV("NAXIS", "4"), KV("NAXIS1", "2"), KV("NAXIS2", "2")},
         "Color API supports only NAXIS=2 or NAXIS=3."},
        {{KV("SIMPLE", "T"), KV("BITPIX", "8"), KV("NAXIS", "3"), KV("NAXIS1", "2"), KV("NAXIS2", "2")},
         "Invalid NAXIS3."},
        {{KV("SIMPLE", "T"), KV("BITPIX", "8"), KV("NAXIS", "2"), KV("NAXIS1", "0"), KV("NAXIS2", "2")},
         "Invalid FITS dimensions."},
        {{KV("SIMPLE", "T"), KV("BITPIX", "12"), KV("NAXIS", "2"), KV("NAXIS1", "2"), KV("NAXIS2", "2")},
         "Unsupported FITS BITPIX."},
        {{KV("SIMPLE", "T"), KV("BITPIX", "8"), KV("NAXIS", "2"), KV("NAXIS1", "2"), KV("NAXIS2", "2"),
          KV("BAYERPAT", "'RGBG'")},
         "Missing or unsupported Bayer pattern."},
        {{KV("SIMPLE", "T"), KV("BITPIX", "8"), KV("NAXIS", "2"), KV("NAXIS1", "1"), KV("NAXIS2", "5"),
          KV("BAYERPAT", "'RGGB'")},
         "Bayer image must be at least 2x2 pixels."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(ColorError(Write("case.fits", Header(c.cards) + tiny)), c.message);
    }

    TFitsRGBImage rgb;
    TFitsHeader hd;
    TFitsColorInfo info;
    TFitsColorOptions opt;
    std::string two = Write("two.fits", Header(img8("2", "2")) + tiny);
    // Reads the same plain 2x2 file with a given layout and returns the message, or an empty
    // string on success. The file has no NAXIS3 and its NAXIS1 is 2, so neither colour layout
    // below can fit.
    auto forced = [&](int layout) {
        opt.Layout = layout;
        try {
            ReadFitsColor(two, opt, rgb, hd, info);
        } catch (const EVexoError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(forced(fclPlanarRGB), "Planar RGB requires NAXIS3 >= 3.");
    EXPECT_EQ(forced(fclInterleavedRGB), "Interleaved RGB requires NAXIS1=3.");
    EXPECT_EQ(forced(9), "Invalid FITS color layout.");

    EXPECT_THROW(
        {
            TDoubleImage i;
            ReadFitsGray((dir / "missing.fits").string(), i, hd);
        },
        EVexoError);
}

TEST(FitsSimple, LenientHeaderFromStream) {
    // The header has no SIMPLE card and repeats NAXIS with text that is not a number. "DATA"
    // follows the padded block directly, so reading it back proves that the scan consumed the
    // blanks after END too.
    std::string h = Header({KV("BITPIX", "-32"), KV("NAXIS", "2"), KV("NAXIS1", "5"), KV("NAXIS2", "7"),
                            KV("NAXIS", "two")}) +
                    "DATA";
    std::istringstream s(h);
    TFitsHeader hd;
    ASSERT_TRUE(ReadFitsHeader(s, hd));
    EXPECT_EQ(hd.NAXIS, 2);  // an unparsable repeat leaves the value
    char data[4];
    s.read(data, 4);
    EXPECT_EQ(std::string(data, 4), "DATA");
    // An unsupported BITPIX makes the lenient scan return false instead of raising.
    std::istringstream bad(Header({KV("BITPIX", "7"), KV("NAXIS1", "5"), KV("NAXIS2", "7")}));
    EXPECT_FALSE(ReadFitsHeader(bad, hd));
}

// Big enough to be decoded in several chunks by several threads; every row must land in place.
TEST_F(FitsTest, LargeImageDecodesEveryRow) {
    const int w = 1500, h = 1400;
    std::vector<int> v;
    v.reserve(std::size_t(w) * h);
    // The largest value is 1499 * 7 + 1399 * 13 = 28680, so samples stay positive as signed 16-bit
    // numbers and the mask changes none of them.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) v.push_back((x * 7 + y * 13) & 0x7fff);
    std::string f = Write(
        "large.fits",
        Header({KV("SIMPLE", "T"), KV("BITPIX", "16"), KV("NAXIS", "2"), KV("NAXIS1", std::to_string(w)),
                KV("NAXIS2", std::to_string(h)), KV("ROWORDER", "'BOTTOM-UP'")}) +
            Pad(BE16(v), '\0'));
    TDoubleImage img;
    TFitsHeader hd;
    ASSERT_TRUE(ReadFitsGray(f, img, hd));
    // Stored row 0 must arrive in image row 1399 and the last one in row 0. Neighbouring rows
    // differ by 13, so a row one place off is noticed, and ASSERT stops at the first mismatch
    // instead of reporting millions.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ASSERT_EQ(img[h - 1 - y][x], double((x * 7 + y * 13) & 0x7fff));
}

TEST_F(FitsTest, LargeMosaicDemosaicsEveryRow) {
    const int w = 1100, h = 1000;  // enough for the multi-threaded demosaicing
    std::string px(std::size_t(w) * h, '\0');
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            px[std::size_t(y) * w + x] = char((y & 1) ? ((x & 1) ? 30 : 20) : ((x & 1) ? 20 : 10));
    std::string f = Write("mosaic.fits", Header({KV("SIMPLE", "T"), KV("BITPIX", "8"), KV("NAXIS", "2"),
                                                 KV("NAXIS1", std::to_string(w)),
                                                 KV("NAXIS2", std::to_string(h)), KV("BAYERPAT", "'RGGB'")}) +
                                             Pad(px, '\0'));
    TFitsRGBImage rgb;
    TFitsHeader hd;
    TFitsColorInfo info;
    ASSERT_TRUE(ReadFitsColor(f, rgb, hd, info));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            ASSERT_EQ(rgb.R[y][x], 10.0);
            ASSERT_EQ(rgb.G[y][x], 20.0);
            ASSERT_EQ(rgb.B[y][x], 30.0);
        }
}
