// Masters built from real frame files on disk and their application to image planes.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "VexoCalibration.h"

using namespace vexo;
namespace fs = std::filesystem;

namespace {

// A FITS file of 64-bit floats (one plane, or three for colour) with an optional EXPTIME.
// Every plane gets the values of Fill(plane, row, col).
void WriteFits(const std::string& path, int w, int h, bool colour, double exptime,
               const std::function<double(int, int, int)>& fill) {
    // The header is a run of 80-byte cards without line ends, filled up with blanks to a multiple
    // of 2880 bytes; the data block is filled with zero bytes in the same way, since FITS readers
    // look for the data at a block boundary.
    std::string hdr;
    auto card = [&](const std::string& s) {
        std::string c = s;
        c.resize(80, ' ');
        hdr += c;
    };
    // The key is padded to 8 characters and followed by "= ", and the value is right-aligned in
    // 20, so it ends in column 30 as the fixed FITS format wants. card() then pads the result to
    // 80.
    auto num = [](const std::string& key, const std::string& v) {
        std::string k = key;
        k.resize(8, ' ');
        std::string val = v;
        while (val.size() < 20) val = " " + val;
        return k + "= " + val;
    };
    // FITS prescribes this order: SIMPLE, BITPIX, NAXIS, then the axis lengths with the
    // fastest-varying one (the width) first. BITPIX -64 announces the 64-bit floats written below.
    card(num("SIMPLE", "T"));
    card(num("BITPIX", "-64"));
    card(num("NAXIS", colour ? "3" : "2"));
    card(num("NAXIS1", std::to_string(w)));
    card(num("NAXIS2", std::to_string(h)));
    if (colour) card(num("NAXIS3", "3"));
    // An exposure of 0 leaves the keyword out altogether, which is how a test gets a frame of
    // unknown exposure.
    if (exptime > 0) card(num("EXPTIME", FormatFloatInv(exptime)));
    card("END");
    while (hdr.size() % 2880) hdr += ' ';
    std::string data;
    for (int p = 0; p < (colour ? 3 : 1); ++p)
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                // FITS data is big-endian: the bits of the double are taken as an integer and
                // shifted out from the top byte down, so the file is the same whatever the byte
                // order of the machine.
                const std::uint64_t u = std::bit_cast<std::uint64_t>(fill(p, r, c));
                for (int b = 7; b >= 0; --b) data += static_cast<char>((u >> (8 * b)) & 0xff);
            }
    while (data.size() % 2880) data += '\0';
    // Binary mode is needed because a data byte may equal a line feed, which text mode on Windows
    // would expand, shifting everything after it.
    std::ofstream f(path, std::ios::binary);
    f << hdr << data;
}

// Gives each test that uses it a folder of its own for the frame files. The folder is emptied
// before the test and not after it, so the files of the last run stay on disk for inspection.
class CalibMastersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder carries the test's name without the suite's, so a second suite using this
        // root would need other test names.
        dir_ = fs::path(VEXO_BINARY_DIR) / "calib-masters-test" /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // Writes a frame with one value at every pixel, which makes expected medians and means plain
    // arithmetic, and returns its full path for use in Lists(). A second call with the same name
    // in one test overwrites the first file.
    std::string Frame(const std::string& name, double value, double exptime = 0, bool colour = false,
                      int w = 20, int h = 16) {
        const std::string p = (dir_ / name).string();
        WriteFits(p, w, h, colour, exptime, [value](int, int, int) { return value; });
        return p;
    }
    // Mono frame without EXPTIME whose pixels differ; fill gets the plane, row and column.
    std::string FrameFn(const std::string& name, const std::function<double(int, int, int)>& fill, int w = 20,
                        int h = 16) {
        const std::string p = (dir_ / name).string();
        WriteFits(p, w, h, false, 0, fill);
        return p;
    }
    fs::path dir_;
};

// The order of the arguments must follow the values of TVexoCalibKind, because the array is
// indexed by them: dark 0, flat 1, flat dark 2, bias 3.
TVexoCalibFiles Lists(TStringArray dark, TStringArray flat, TStringArray flatDark, TStringArray bias) {
    return {std::move(dark), std::move(flat), std::move(flatDark), std::move(bias)};
}

TDoubleImage Plane(int w, int h, double v) { return TDoubleImage(w, h, v); }

}  // namespace

TEST(CalibCombine, MeanMedianAndDescriptions) {
    // The stack is shortened from the back by pop_back, so one set of planes runs through the
    // median of an even count, (2 + 10) / 2 = 6, the median of an odd count, the mean of two and
    // the plain copy.
    std::vector<TDoubleImage> planes;
    for (double v : {1.0, 2.0, 10.0, 20.0}) planes.push_back(Plane(3, 2, v));
    TDoubleImage m;
    std::string d;
    CombineFrames(m, planes, d);
    EXPECT_EQ(d, "4 files, median");
    EXPECT_DOUBLE_EQ(m[1][2], 6.0);
    planes.pop_back();
    CombineFrames(m, planes, d);
    EXPECT_EQ(d, "3 files, median");
    EXPECT_DOUBLE_EQ(m[0][0], 2.0);
    planes.pop_back();
    // 0.1 has no exact binary form, so a mean taken in single precision would differ from the
    // expected value by far more than EXPECT_DOUBLE_EQ allows.
    planes[0][0][0] = 0.1;  // the mean of two stays in double precision
    CombineFrames(m, planes, d);
    EXPECT_EQ(d, "2 files, mean");
    EXPECT_DOUBLE_EQ(m[0][0], (0.1 + 2.0) / 2.0);
    planes.pop_back();
    CombineFrames(m, planes, d);
    EXPECT_EQ(d, "1 file");
    EXPECT_EQ(m, planes[0]);
    // An empty stack must clear what the previous call left in the master and the description.
    CombineFrames(m, {}, d);
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(d, "");
    // Unsorted input and repeated values at many pixels.
    std::vector<TDoubleImage> many;
    // The values sort to 1, 3, 3, 5, 7, 9. The pixel checked is the very last one of the 700 x 400
    // plane, so a combination that stops short of the end is noticed.
    for (double v : {5.0, 3.0, 9.0, 3.0, 7.0, 1.0}) many.push_back(Plane(700, 400, v));
    CombineFrames(m, many, d);
    EXPECT_DOUBLE_EQ(m[399][699], 4.0);  // (3 + 5) / 2
}

TEST(CalibCombine, MedianFlatNormaliseAndThermalScale) {
    TDoubleImage img(10, 10, 4.0);
    // Ten of the 100 pixels are bright; the median stays 4, where a mean would give 13.6.
    for (int c = 0; c < 10; ++c) img[0][c] = 100.0;
    EXPECT_DOUBLE_EQ(ImageMedian(img), 4.0);
    EXPECT_DOUBLE_EQ(ImageMedian(TDoubleImage()), 0.0);
    // This cell is 0.03 of the median, below the 0.05 limit, so it becomes 1 and is counted. The
    // bright row gives 100 / 4 = 25 and is left alone, as there is no upper limit at that level.
    img[5][5] = 4.0 * 0.03;
    TDoubleImage n;
    double med = 0;
    int corrected = 0;
    NormaliseFlat(n, img, med, corrected);
    EXPECT_DOUBLE_EQ(med, 4.0);
    EXPECT_EQ(corrected, 1);
    EXPECT_DOUBLE_EQ(n[5][5], 1.0);
    EXPECT_DOUBLE_EQ(n[0][0], 25.0);
    EXPECT_DOUBLE_EQ(n[9][9], 1.0);
    try {
        NormaliseFlat(n, TDoubleImage(4, 4, -2.0), med, corrected);
        FAIL();
    } catch (const EVexoError& e) {
        EXPECT_STREQ(e.what(),
                     "The flat level (median -2) is not positive - flat dark brighter than the flat, "
                     "or an empty flat?");
    }
    // The bias exposure of 0.001 s keeps the factor slightly under one half, (30 - 0.001) / (60 -
    // 0.001) = 0.49999, hence the tolerance.
    EXPECT_NEAR(ThermalScale(60, 0.001, 30), 0.5, 1e-4);
    // 59 s against 60 s is a difference of 1.7 %, inside the 2 % within which no scaling is done.
    EXPECT_DOUBLE_EQ(ThermalScale(60, 0.001, 59), 1.0);
    EXPECT_DOUBLE_EQ(ThermalScale(60, 0, 0), 1.0);
    EXPECT_DOUBLE_EQ(ThermalScale(0, 0, 30), 1.0);
    // A bias exposed longer than the dark leaves no usable time span, and the factor falls back to
    // 1.
    EXPECT_DOUBLE_EQ(ThermalScale(10, 20, 30), 1.0);
    // An image shorter than the bias exposure would give (5 - 10) / (60 - 10) = -0.1; the factor
    // stops at 0, so the thermal part is never subtracted with the wrong sign.
    EXPECT_DOUBLE_EQ(ThermalScale(60, 10, 5), 0.0);
}

TEST_F(CalibMastersTest, OneDarkIsTheFrameAndIsNotBuiltTwice) {
    // With 20 columns, 100 + 20 * row + column is different at every pixel, so a flipped, swapped
    // or shifted plane could not equal the one loaded directly below.
    const std::string d = FrameFn("dark1.fits", [](int, int r, int c) { return 100.0 + r * 20 + c; });
    TVexoCalibMasters m;
    std::string err;
    BuildCalibMasters(err, Lists({d}, {}, {}, {}), m);
    ASSERT_EQ(err, "");
    EXPECT_TRUE(m.Valid);
    EXPECT_TRUE(m.HasDark);
    EXPECT_EQ(m.Description, "dark (1 file)");
    TVexoRawImage raw;
    ASSERT_TRUE(LoadRawImage(d, raw, err));
    EXPECT_EQ(m.Dark.R, raw.R);
    // Same files and times: the stored record comes back untouched.
    m.Description = "kept";
    BuildCalibMasters(err, Lists({d}, {}, {}, {}), m);
    EXPECT_EQ(m.Description, "kept");
    // A failed build is remembered as well.
    TVexoCalibMasters f;
    const auto lists = Lists({(dir_ / "missing.fits").string()}, {}, {}, {});
    BuildCalibMasters(err, lists, f);
    EXPECT_EQ(err, "Dark: file not found - missing.fits");
    EXPECT_FALSE(f.Valid);
    // The text is changed by hand to tell a remembered error from a new one: a second build would
    // report the missing file again.
    f.Error = "remembered";
    BuildCalibMasters(err, lists, f);
    EXPECT_EQ(err, "remembered");
}

TEST_F(CalibMastersTest, DescriptionsAndFlatOffsets) {
    const std::string d1 = Frame("d1.fits", 100, 30), d2 = Frame("d2.fits", 104, 30),
                      d3 = Frame("d3.fits", 101, 30);
    const std::string b1 = Frame("b1.fits", 50, 0.001), b2 = Frame("b2.fits", 52, 0.001);
    const std::string f1 = Frame("f1.fits", 1000), f2 = Frame("f2.fits", 2000), f3 = Frame("f3.fits", 1500);
    TVexoCalibMasters m;
    std::string err;
    // With the bias mean of 51 taken off, the flats have levels 949, 1949 and 1449. Each is
    // divided by its own median before they are combined, so lamps of different brightness still
    // give a flat of 1.
    BuildCalibMasters(err, Lists({d1, d2, d3}, {f1, f2, f3}, {}, {b1, b2}), m);
    ASSERT_EQ(err, "");
    EXPECT_EQ(m.Description,
              "dark (3 files, median), bias (2 files, mean), flat (3 files, median, minus bias)");
    EXPECT_DOUBLE_EQ(m.Dark.R[3][3], 101.0);
    EXPECT_DOUBLE_EQ(m.Bias.R[3][3], 51.0);
    EXPECT_DOUBLE_EQ(m.Flat.R[3][3], 1.0);
    EXPECT_DOUBLE_EQ(m.DarkExposure, 30.0);
    EXPECT_DOUBLE_EQ(m.BiasExposure, 0.001);
    // Flats without any offset: normalised by their own medians, with the warning.
    TVexoCalibMasters w;
    BuildCalibMasters(err, Lists({}, {f1, f2, f3}, {}, {}), w);
    ASSERT_EQ(err, "");
    EXPECT_EQ(
        w.Description,
        "flat (3 files, median, no flat dark) - WARNING: flat without flat dark or bias, the vignetting is "
        "under-corrected (add flat darks or bias frames)");
    // Flat darks alone build nothing.
    TVexoCalibMasters fd;
    BuildCalibMasters(err, Lists({}, {}, {d1}, {}), fd);
    EXPECT_EQ(err, "No calibration frame chosen.");
    EXPECT_FALSE(fd.Valid);
    // A flat dark brighter than the second flat names that flat.
    const std::string dim = Frame("dim.fits", 90);
    TVexoCalibMasters bad;
    // The first flat passes at 1000 - 100 = 900 and the second fails at 90 - 100 = -10. The
    // failure drops the whole flat, not just the frame at fault.
    BuildCalibMasters(err, Lists({}, {f1, dim}, {d1}, {}), bad);
    EXPECT_EQ(
        err,
        "Flat dim.fits: level (median -10) not positive - flat dark brighter than the flat, or an empty "
        "flat?");
    EXPECT_FALSE(bad.Valid);
    EXPECT_FALSE(bad.HasFlat);
    // Flat darks named in the description.
    TVexoCalibMasters ok;
    BuildCalibMasters(err, Lists({}, {f1, f2}, {d1}, {}), ok);
    EXPECT_EQ(ok.Description, "flat (2 files, mean, flat dark 1 file)");
}

TEST_F(CalibMastersTest, MismatchedFrames) {
    const std::string d = Frame("d.fits", 100);
    const std::string bc = Frame("bc.fits", 50, 0, true);
    TVexoCalibMasters m;
    std::string err;
    // Both kinds load without trouble and fail when compared with each other. HasDark must be
    // false afterwards too: a failed build leaves no half-filled record behind.
    BuildCalibMasters(err, Lists({d}, {}, {}, {bc}), m);
    EXPECT_EQ(err, "Bias 20 x 16 colour differs from the dark 20 x 16 mono");
    EXPECT_FALSE(m.Valid);
    EXPECT_FALSE(m.HasDark);
    const std::string big = Frame("big.fits", 100, 0, false, 24, 16);
    TVexoCalibMasters s;
    BuildCalibMasters(err, Lists({d, big}, {}, {}, {}), s);
    EXPECT_EQ(err, "Dark: big.fits is 24 x 16 mono, the first file 20 x 16 mono");
    const std::string junk = (dir_ / "junk.png").string();
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the build reads it.
    std::ofstream(junk) << "not an image";
    TVexoCalibMasters j;
    BuildCalibMasters(err, Lists({}, {junk}, {}, {}), j);
    // Only the start and the end of the message are checked; the middle comes from the image
    // loader.
    EXPECT_EQ(err.rfind("Flat: ", 0), 0u) << err;
    EXPECT_NE(err.find(" - junk.png"), std::string::npos) << err;

    // A flat that does not match the other masters, and a flat dark that does not match the flat.
    const std::string wideFlat = Frame("wf.fits", 500, 0, false, 24, 16);
    const std::string flat = Frame("f.fits", 500);
    const std::string colourFlatDark = Frame("fdc.fits", 10, 0, true);
    const std::string bias = Frame("b.fits", 5);
    const struct {
        TVexoCalibFiles files;
        const char* error;
    } cases[] = {
        {Lists({d}, {wideFlat}, {}, {}), "Flat 24 x 16 mono differs from the dark 20 x 16 mono"},
        {Lists({}, {wideFlat}, {}, {bias}), "Flat 24 x 16 mono differs from the bias 20 x 16 mono"},
        {Lists({}, {flat}, {colourFlatDark}, {}),
         "Flat dark 20 x 16 colour differs from the flat 20 x 16 mono"},
    };
    for (const auto& c : cases) {
        // A new record per case, so that neither flags nor a remembered error carry over from the
        // case before.
        TVexoCalibMasters f;
        BuildCalibMasters(err, c.files, f);
        EXPECT_EQ(err, c.error);
        EXPECT_FALSE(f.Valid);
        EXPECT_FALSE(f.HasFlat);
    }
}

TEST(CalibApply, Cases) {
    // Makes a mono record in memory without any files; a negative value leaves that part out. The
    // flat is stored as given, so its value is directly the divisor, and the dark and bias get
    // exposures of 60 s and 0.001 s.
    auto masters = [](double dark, double bias, double flat) {
        TVexoCalibMasters m;
        m.Valid = true;
        if (dark >= 0) {
            m.HasDark = true;
            m.Dark.R = Plane(8, 6, dark);
            m.DarkExposure = 60;
        }
        if (bias >= 0) {
            m.HasBias = true;
            m.Bias.R = Plane(8, 6, bias);
            m.BiasExposure = 0.001;
        }
        if (flat >= 0) {
            m.HasFlat = true;
            m.Flat.R = Plane(8, 6, flat);
        }
        return m;
    };
    std::string err;
    TDoubleImage p = Plane(8, 6, 1500);
    // This pixel is darker than the dark frame. It passes through 900 - 1000 = -100 and returns to
    // 900 once the median is added; a cut at zero in between would give 1000.
    p[0][0] = 900;
    ASSERT_TRUE(ApplyCalibration(p, masters(1000, -1, -1), false, 1, 0, 0, err)) << err;
    EXPECT_DOUBLE_EQ(p[1][1], 1500);
    EXPECT_DOUBLE_EQ(p[0][0], 900);
    // Thermal part scaled to the image's exposure: offset (1100 - 100) * 0.5 + 100 = 600.
    p = Plane(8, 6, 2000);
    ASSERT_TRUE(ApplyCalibration(p, masters(1100, 100, -1), false, 1, 0, 30, err));
    EXPECT_NEAR(p[2][2], 2000 - 600 + 600, 1e-9);  // the offset's own median is added back
    EXPECT_NEAR(ThermalScale(60, 0.001, 30) * 1000 + 100, 600, 0.01);
    // Saturated pixels stay; others are calibrated.
    p = Plane(8, 6, 1000);
    // The limit is 0.995 * 4095 = 4074.5, so 4080 counts as saturated.
    p[0][0] = 4080;
    ASSERT_TRUE(ApplyCalibration(p, masters(100, -1, 2.0), false, 1, 4095, 0, err));
    EXPECT_DOUBLE_EQ(p[0][0], 4080);
    // The median is added after the division: 900 / 2 + 100 = 550. Added before it, the result
    // would be 500.
    EXPECT_DOUBLE_EQ(p[1][1], (1000 - 100) / 2.0 + 100);
    // Flat only: divided, no pedestal, negatives stay negative.
    p = Plane(8, 6, -10);
    ASSERT_TRUE(ApplyCalibration(p, masters(-1, -1, 2.0), false, 1, 0, 0, err));
    EXPECT_DOUBLE_EQ(p[3][3], -5);
    // Refusals leave the plane alone.
    const TDoubleImage before = p;
    TVexoCalibMasters colour = masters(100, -1, -1);
    colour.Dark.IsColour = true;
    // All three planes are filled with the right size, so the colour flag is the one thing left to
    // refuse.
    colour.Dark.G = colour.Dark.B = colour.Dark.R;
    EXPECT_FALSE(ApplyCalibration(p, colour, false, 1, 0, 0, err));
    EXPECT_EQ(err, "colour / mono differs from the image");
    TDoubleImage other = Plane(9, 6, 5);
    EXPECT_FALSE(ApplyCalibration(other, masters(100, -1, -1), false, 1, 0, 0, err));
    EXPECT_EQ(err, "the dark frame has a different size (8 x 6, image 9 x 6)");
    EXPECT_FALSE(ApplyCalibration(other, masters(-1, -1, 1.0), false, 1, 0, 0, err));
    EXPECT_EQ(err, "the flat has a different size (8 x 6, image 9 x 6)");
    // A record without any error text gets a general message, while one that holds the error of
    // its build passes that on, as the next case shows.
    EXPECT_FALSE(ApplyCalibration(p, TVexoCalibMasters{}, false, 1, 0, 0, err));
    EXPECT_EQ(err, "no calibration frame");
    TVexoCalibMasters none;
    none.Error = "No calibration frame chosen.";
    EXPECT_FALSE(ApplyCalibration(p, none, false, 1, 0, 0, err));
    EXPECT_EQ(err, "No calibration frame chosen.");
    EXPECT_EQ(p, before);
    // A colour master gives the plane of the image's channel.
    TVexoCalibMasters c = masters(-1, -1, -1);
    c.HasDark = true;
    c.Dark.IsColour = true;
    c.Dark.R = Plane(8, 6, 10);
    c.Dark.G = Plane(8, 6, 20);
    c.Dark.B = Plane(8, 6, 30);
    p = Plane(8, 6, 100);
    ASSERT_TRUE(ApplyCalibration(p, c, true, 3, 0, 0, err));
    EXPECT_DOUBLE_EQ(p[0][0], 100 - 20 + 20);
}

TEST_F(CalibMastersTest, ReportLines) {
    const std::string d = Frame("d.fits", 1000, 30);
    const std::string b1 = Frame("b1.fits", 100, 0.001), b2 = Frame("b2.fits", 102, 0.001);
    std::string text;
    CalibReport(text, Lists({d}, {}, {}, {b1, b2}));
    EXPECT_EQ(text,
              "Masters: dark (1 file), bias (2 files, mean).\n"
              "Size 20 x 16 mono.\n"
              "Dark EXPTIME 30 s.\n"
              "Bias EXPTIME 0.001 s.\n"
              "The thermal part (dark - bias) is scaled to the EXPTIME of each FITS image when it differs.");
    CalibReport(text, Lists({}, {}, {d}, {}));
    EXPECT_EQ(text, "ERROR: No calibration frame chosen.");
    // Without a bias the line on scaling the thermal part is missing, and the unused flat dark is
    // mentioned instead of being dropped silently.
    CalibReport(text, Lists({d}, {}, {b1}, {}));
    EXPECT_EQ(text,
              "Masters: dark (1 file).\nSize 20 x 16 mono.\nDark EXPTIME 30 s.\nFlat dark without a flat is "
              "not used.");
}

TEST_F(CalibMastersTest, MedianOfStacksWithWholeAndFractionalCounts) {
    // Whole counts are held as 16-bit words, anything else as floats; the median is the same.
    struct Case {
        std::vector<double> values;
        double median;
    } cases[] = {
        {{100, 104, 101}, 101}, {{100, 104, 100.5}, 100.5}, {{-3, 7, 2, 9}, 4.5}, {{65535, 0, 65535}, 65535}};
    // Runs on across the cases, so no frame overwrites another one's file.
    int k = 0;
    for (const Case& c : cases) {
        TStringArray darks;
        for (double v : c.values) darks.push_back(Frame("s" + std::to_string(k++) + ".fits", v));
        TVexoCalibMasters m;
        std::string err;
        BuildCalibMasters(err, Lists(darks, {}, {}, {}), m);
        ASSERT_EQ(err, "");
        EXPECT_DOUBLE_EQ(m.Dark.R[5][7], c.median);
    }
}
