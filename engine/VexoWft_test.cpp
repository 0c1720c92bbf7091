#include "VexoWft.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "VexoTypes.h"
#include "VexoZernike.h"

using namespace vexo;

namespace {

namespace fs = std::filesystem;

class WftTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("vexowft_" + std::to_string(getpid()) + "_" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    std::string Put(const std::string& name, const std::string& text) const {
        std::ofstream f(Path(name), std::ios::binary);
        f << text;
        return Path(name);
    }
    static std::string Slurp(const std::string& file) {
        std::ifstream f(file, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    fs::path dir_;
};

// A .wft text of W x H stored values given by f(storedRow, column), with an optional trailer.
template <class F>
std::string WftText(int w, int h, F f, const std::string& trailer = "") {
    std::string s = std::to_string(w) + "\n" + std::to_string(h) + "\n";
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) s += FormatFixedInv(f(r, c), 10) + "\n";
    return s + trailer;
}

std::string ZeroWft(int w, int h, const std::string& trailer = "") {
    return WftText(
        w, h, [](int, int) { return 0.0; }, trailer);
}

void DiscMap(int n, TDoubleImage& map, TByteMask& mask, double (*f)(double, double)) {
    AllocDoubleImage(map, n, n, 0.0);
    mask.assign(n, n, 0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double x = (j + 0.5) / n * 2 - 1, y = 1 - (i + 0.5) / n * 2;
            if (x * x + y * y <= 1) {
                map[i][j] = f(x, y);
                mask[i][j] = 1;
            }
        }
}

// Defocus 100 nm and tilt X 30 nm (unit-RMS terms), plus a term odd in y so a flip shows.
double TestSurface(double x, double y) {
    return 100 * std::sqrt(3.0) * (2 * (x * x + y * y) - 1) + 30 * 2 * x + 40 * y * y * y;
}

}  // namespace

TEST_F(WftTest, WriterLayoutIsTopRowFirstWithTrailer) {
    TDoubleImage map;
    AllocDoubleImage(map, 2, 3, 0.0);
    TByteMask mask(2, 3, 1);
    map[0][0] = 100;  // top row
    map[0][1] = -50;
    map[1][0] = NAN;    // written as zero
    map[1][1] = 1e-13;  // below the precision: no "-0"
    map[2][0] = 200;
    map[2][1] = 7;
    mask[2][1] = 0;  // masked: zero
    WriteWftFile(Path("a.wft"), map, mask, 500, 150, 2400, 0.25, 0.5, -0.5, true);
    const std::string expected =
        "2\r\n3\r\n"
        "0.2000000000\r\n-0.1000000000\r\n"
        "0.0000000000\r\n0.0000000000\r\n"
        "0.4000000000\r\n0.0000000000\r\n"
        "outside ellipse 0.5000000000 1.0000000000 0.5000000000 1.0000000000\r\n"
        "obstruction ellipse 1.0000000000 0.2500000000 0.1250000000 0.2500000000\r\n"
        "DIAM 150.0000000000\r\nROC 2400.0000000000\r\nLambda 500.0000000000\r\n"
        "Do Not use null1\r\n";
    EXPECT_EQ(Slurp(Path("a.wft")), expected);

    // Lambda 0 falls back to 632.8 for the values and the key; no obstruction, no marker.
    TByteMask none(2, 3, 0);
    WriteWftFile(Path("b.wft"), map, none, 0, 0, 0, 0, 0, 0, false);
    const std::string b = Slurp(Path("b.wft"));
    std::string zeros = "2\r\n3\r\n";
    for (int k = 0; k < 6; ++k) zeros += "0.0000000000\r\n";
    EXPECT_EQ(b.substr(0, zeros.size()), zeros);
    EXPECT_EQ(b.substr(zeros.size(), 9), "outside e");
    EXPECT_NE(b.find("Lambda 632.8000000000\r\n"), std::string::npos);
    EXPECT_EQ(b.find("obstruction"), std::string::npos);
    EXPECT_EQ(b.find("null1"), std::string::npos);
    map[0][0] = 632.8;
    WriteWftFile(Path("c.wft"), map, mask, -1, 0, 0, 0, 0, 0, false);
    EXPECT_EQ(Slurp(Path("c.wft")).substr(6, 14), "1.0000000000\r\n");
}

TEST_F(WftTest, WriterRefusesBadInputAndUnwritablePath) {
    TDoubleImage map;
    TByteMask mask;
    auto message = [&](const TDoubleImage& m, const TByteMask& k, const std::string& file) {
        try {
            WriteWftFile(file, m, k, 632.8, 0, 0, 0, 0, 0, false);
        } catch (const EVexoError& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(message(map, mask, Path("x.wft")), "No wavefront to export.");
    AllocDoubleImage(map, 1, 5, 0.0);
    EXPECT_EQ(message(map, TByteMask(1, 5, 1), Path("x.wft")), "No wavefront to export.");
    AllocDoubleImage(map, 4, 4, 0.0);
    EXPECT_EQ(message(map, TByteMask(4, 3, 1), Path("x.wft")), "The mask does not match the wavefront map.");
    EXPECT_EQ(message(map, TByteMask(3, 4, 1), Path("x.wft")), "The mask does not match the wavefront map.");
    EXPECT_FALSE(fs::exists(Path("x.wft")));
    const std::string bad = Path("no/such/folder/x.wft");
    EXPECT_EQ(message(map, TByteMask(4, 4, 1), bad).rfind("cannot write " + bad + ": ", 0), 0u);

    // A write that fails keeps the previous good file whole, and leaves no temporary file.
    AllocDoubleImage(map, 4, 4, 7.0);
    WriteWftFile(Path("good.wft"), map, TByteMask(4, 4, 1), 632.8, 100, 1000, 0, 0, 0, false);
    const std::string good = Slurp(Path("good.wft"));
    ASSERT_FALSE(good.empty());
    fs::create_directories(Path("good.wft.tmp"));  // the temporary file cannot be created
    AllocDoubleImage(map, 6, 6, -3.0);
    EXPECT_EQ(message(map, TByteMask(6, 6, 1), Path("good.wft")).rfind("cannot write " + Path("good.wft"), 0),
              0u);
    EXPECT_EQ(Slurp(Path("good.wft")), good);
    fs::remove(Path("good.wft.tmp"));
    WriteWftFile(Path("good.wft"), map, TByteMask(6, 6, 1), 632.8, 100, 1000, 0, 0, 0, false);
    EXPECT_NE(Slurp(Path("good.wft")), good);
    EXPECT_FALSE(fs::exists(Path("good.wft.tmp")));
}

TEST_F(WftTest, WriteReadRoundTripKeepsValuesAndKeys) {
    TDoubleImage map;
    TByteMask mask;
    DiscMap(100, map, mask, TestSurface);
    WriteWftFile(Path("r.wft"), map, mask, 600, 254, 2032, 0, 0, 0, true);
    std::string err;
    TVexoWftData d;
    // The automatic grid of a 100 x 100 file: 2 * round(49.5) = 100.
    ReadWftFile(err, Path("r.wft"), 0, 0, d);
    ASSERT_EQ(err, "");
    EXPECT_EQ(d.N, 100);
    EXPECT_EQ(d.FileWidth, 100);
    EXPECT_EQ(d.FileHeight, 100);
    EXPECT_DOUBLE_EQ(d.LambdaNm, 600);
    EXPECT_DOUBLE_EQ(d.DiamMm, 254);
    EXPECT_DOUBLE_EQ(d.RocMm, 2032);
    EXPECT_TRUE(d.DoNotUseNull);
    EXPECT_EQ(d.ObstructionRatio, 0);
    EXPECT_TRUE(d.Coefficients.empty());
    EXPECT_EQ(d.TermCount, 0);
    int compared = 0;
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 100; ++j) {
            double x = (j + 0.5) / 100 * 2 - 1, y = 1 - (i + 0.5) / 100 * 2;
            bool inner = std::hypot(x, y) < 0.95;
            if (inner) {
                ASSERT_EQ(d.Mask[i][j], 1) << i << "," << j;
                ASSERT_NEAR(d.Map[i][j], map[i][j], 1e-7) << i << "," << j;
                ++compared;
            }
            if (!d.Mask[i][j]) {
                EXPECT_EQ(d.Map[i][j], 0);
            }
        }
    EXPECT_GT(compared, 6000);

    // Another grid size: interpolation of a smooth surface, still no flip.
    ReadWftFile(err, Path("r.wft"), 64, 0, d);
    ASSERT_EQ(err, "");
    EXPECT_EQ(d.N, 64);
    for (int i = 0; i < 64; i += 7)
        for (int j = 0; j < 64; j += 7)
            if (d.Mask[i][j]) {
                double x = (j + 0.5) / 64 * 2 - 1, y = 1 - (i + 0.5) / 64 * 2;
                EXPECT_NEAR(d.Map[i][j], TestSurface(x, y), 1.0) << i << "," << j;
            }

    // The obstruction survives the round trip in its own convention (offsets y up).
    WriteWftFile(Path("o.wft"), map, mask, 600, 254, 2032, 0.3, 0.1, 0.2, false);
    ReadWftFile(err, Path("o.wft"), 0, 0, d);
    ASSERT_EQ(err, "");
    EXPECT_NEAR(d.ObstructionRatio, 0.3, 1e-9);
    EXPECT_NEAR(d.ObsOffsetX, 0.1, 1e-9);
    EXPECT_NEAR(d.ObsOffsetY, 0.2, 1e-9);
    EXPECT_FALSE(d.DoNotUseNull);
    // The hole sits above the centre and to the right, where the offsets say.
    const int hi = RoundToInt((1 - 0.2) / 2 * 100 - 0.5), hj = RoundToInt((1 + 0.1) / 2 * 100 - 0.5);
    EXPECT_EQ(d.Mask[hi][hj], 0);
    EXPECT_EQ(d.Mask[100 - 1 - hi][hj], 1);
}

TEST_F(WftTest, ReadsDftFringeLayoutTopRowFirst) {
    // A 32 x 32 file as DFTFringe writes it: the first stored rows are the top of the mirror.
    // A bump of 1 wave in stored rows 5..9, columns 5..9 (upper left) on a level of 0.25 waves
    // (a cell of exactly 0 would be outside the data).
    auto f = [](int r, int c) { return (r >= 5 && r <= 9 && c >= 5 && c <= 9) ? 1.0 : 0.25; };
    const std::string trailer =
        "outside ellipse 15.5 15.5 15.5 15.5\nobstruction ellipse 15.5 20.5 3.1 3.1\nLambda 500\n";
    std::string err;
    TVexoWftData d;
    ReadWftFile(err, Put("dft.wft", WftText(32, 32, f, trailer)), 64, 0, d);
    ASSERT_EQ(err, "");
    // Stored cell (7, 7) is map row 14.5-ish of 64 from the top, column 14.5-ish.
    EXPECT_NEAR(d.Map[15][15], 500.0, 1e-9);
    EXPECT_EQ(d.Mask[15][15], 1);
    EXPECT_NEAR(d.Map[64 - 1 - 15][15], 125.0, 1e-9);  // bottom left stays flat
    double maxTop = 0, maxBottom = 0;
    for (int i = 0; i < 64; ++i)
        for (int j = 0; j < 64; ++j) {
            double& m = i < 32 ? maxTop : maxBottom;
            m = std::max(m, d.Map[i][j]);
        }
    EXPECT_GT(maxTop, 125.0 + 1e-9);
    EXPECT_NEAR(maxBottom, 125.0, 1e-9);
    // cy 20.5 lies above the centre 15.5 in the trailer's upward frame.
    EXPECT_NEAR(d.ObsOffsetY, 5.0 / 16.0, 1e-12);
    EXPECT_NEAR(d.ObsOffsetX, 0.0, 1e-12);
    EXPECT_NEAR(d.ObstructionRatio, 0.2, 1e-12);
    // The hole is in the upper half of our map.
    EXPECT_EQ(d.Mask[RoundToInt(32 - 32 * 5.0 / 16.0)][32], 0);
    EXPECT_EQ(d.Mask[RoundToInt(32 + 32 * 5.0 / 16.0)][32], 1);
}

TEST_F(WftTest, BadFilesGiveErrorTexts) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    std::string shortValues = ZeroWft(5, 5);
    shortValues.resize(shortValues.size() - 13 * 2);  // two value lines missing
    std::string comma = ZeroWft(4, 4);
    comma.replace(comma.find("0.0000000000", 4), 12, "0,5");  // the third line
    std::string junk = ZeroWft(4, 4);
    junk.replace(junk.rfind("0.0000000000"), 12, "abc");  // line 18
    const Case cases[] = {
        {"empty", "", "not a .wft file"},
        {"two lines", "10\r\n10\r\n", "not a .wft file"},
        {"three by three", ZeroWft(3, 3), "not a .wft file (size)"},
        {"four by three", ZeroWft(4, 3), "not a .wft file (size)"},
        {"too few values", shortValues, "not a .wft file (size)"},
        {"absurd size", "2000000000\n2000000000\n0\n0\n", "not a .wft file (size)"},
        {"above limit", "20001\n4\n0\n", "not a .wft file (size)"},
        {"overflowing product", "9223372036854775807\n9223372036854775807\n0\n", "not a .wft file (size)"},
        {"negative", "-8\n-8\n0\n", "not a .wft file (size)"},
        {"text size", "abc\n4\n0\n", "not a .wft file (size)"},
        {"decimal comma", comma, "bad value on line 3"},
        {"junk value", junk, "bad value on line 18"},
        {"tiny outline", ZeroWft(8, 8, "outside ellipse 3.5 3.5 1 4\n"), "bad outline"},
        {"negative outline", ZeroWft(8, 8, "outside ellipse 3.5 3.5 4 -2\n"), "bad outline"},
        {"scrambled", std::string(kWftScrambledHeader) + "\r\nAAAA\r\n",
         "scrambled .wft file: this program has no key for the suite's scrambled variant"},
    };
    for (const Case& c : cases) {
        std::string err;
        TVexoWftData d;
        d.N = 77;
        ReadWftFile(err, Put("bad.wft", c.text), 0, 0, d);
        EXPECT_EQ(err, c.error) << c.name;
        EXPECT_EQ(d.N, 0) << c.name;  // the record is reset by every read
    }
    std::string err;
    TVexoWftData d;
    ReadWftFile(err, Path("missing.wft"), 0, 0, d);
    EXPECT_EQ(err, "file not found");
    ReadWftFile(err, dir_.string(), 0, 0, d);
    EXPECT_EQ(err, "file not found");
    ReadWftFile(err, Put("big.wft", ZeroWft(8, 8)), 100000, 0, d);
    EXPECT_EQ(err, "bad grid size");
    // A file far beyond any real grid is refused before it is read (sparse, so it costs no disk).
    const std::string huge = Put("huge.wft", "20000\n20000\n");
    std::error_code ec;
    fs::resize_file(huge, 600ull * 1024 * 1024, ec);
    if (!ec) {
        ReadWftFile(err, huge, 0, 0, d);
        EXPECT_EQ(err, "not a .wft file (size)");
    }
}

TEST_F(WftTest, NonFiniteValuesAndOutlinesAreHarmless) {
    // Value lines spelled as NaN or infinity read as 0; so do numbers beyond the double range.
    const char* words[] = {"NaN",  "-nan",     "+NAN",      "inf",   "-Inf",
                           "+inf", "Infinity", "-INFINITY", "1e999", "-1e999"};
    std::string text = "4\r\n4\r\n";
    for (int k = 0; k < 16; ++k) text += (k < 10 ? std::string(words[k]) : std::string("+0.25")) + "\r\n";
    text += "lambda 400\r\n";
    std::string err;
    TVexoWftData d;
    ReadWftFile(err, Put("nf.wft", text), 64, 0, d);
    ASSERT_EQ(err, "");
    for (int i = 0; i < 64; ++i)
        for (int j = 0; j < 64; ++j) ASSERT_TRUE(std::isfinite(d.Map[i][j]));
    // A stored 1e-999 underflows to 0 rather than being refused.
    std::string under = "4\n4\n1e-999\n";
    for (int k = 1; k < 16; ++k) under += "0\n";
    ReadWftFile(err, Put("uf.wft", under), 0, 0, d);
    EXPECT_EQ(err, "");

    // NaN, infinity or text in the outline line leave the full-grid outline; in the obstruction
    // line they drop the obstruction; in a key they give 0.
    auto f = [](int r, int c) { return 0.01 * r - 0.02 * c; };
    TVexoWftData ref;
    ReadWftFile(err, Put("ref.wft", WftText(20, 20, f)), 0, 0, ref);
    ASSERT_EQ(err, "");
    for (const char* bad : {"nan", "inf", "-infinity", "x", "1e999"}) {
        const std::string b(bad);
        const std::string trailer = "outside ellipse 9.5 " + b + " 9.5 9.5\n" +
                                    "obstruction ellipse 9.5 9.5 " + b + " 2\n" + "DIAM " + b + "\nROC " + b +
                                    "\nLambda " + b + "\n";
        ReadWftFile(err, Put("o.wft", WftText(20, 20, f, trailer)), 0, 0, d);
        ASSERT_EQ(err, "") << bad;
        EXPECT_EQ(d.N, 64) << bad;
        EXPECT_EQ(d.ObstructionRatio, 0) << bad;
        EXPECT_EQ(d.DiamMm, 0) << bad;
        EXPECT_EQ(d.RocMm, 0) << bad;
        EXPECT_EQ(d.LambdaNm, 0) << bad;
        EXPECT_TRUE(d.Map == ref.Map) << bad;
        EXPECT_TRUE(d.Mask == ref.Mask) << bad;
    }
    // An enormous but finite outline puts every cell outside the file: an empty map, no crash.
    ReadWftFile(err, Put("h.wft", WftText(20, 20, f, "outside ellipse 1e300 -1e300 1e300 1e300\n")), 0, 0, d);
    EXPECT_EQ(err, "");
    EXPECT_EQ(d.N, 512);
    ReadWftFile(err, Put("h.wft", WftText(20, 20, f, "outside ellipse 1e300 -1e300 1e300 1e300\n")), 0, 4, d);
    EXPECT_EQ(err, "too small map");
}

TEST_F(WftTest, TrailerKeysAndDefaults) {
    auto f = [](int, int) { return 0.5; };
    std::string err;
    TVexoWftData d;
    // No Lambda: scaled with 550, reported as 0; keys in any letter case; CR-only line ends.
    std::string text = WftText(40, 40, f, "  dIaM   203.2 mm \r\rroc 1600\rDO NOT USE NULL\r");
    for (char& c : text)
        if (c == '\n') c = '\r';
    ReadWftFile(err, Put("k.wft", text), 0, 0, d);
    ASSERT_EQ(err, "");
    EXPECT_EQ(d.N, 64);  // automatic size of a 40 x 40 file is raised to 64
    EXPECT_EQ(d.LambdaNm, 0);
    EXPECT_DOUBLE_EQ(d.DiamMm, 203.2);
    EXPECT_DOUBLE_EQ(d.RocMm, 1600);
    EXPECT_TRUE(d.DoNotUseNull);
    EXPECT_NEAR(d.Map[32][32], 0.5 * 550, 1e-9);
    for (const char* lam : {"Lambda 0\n", "LAMBDA -3\n"}) {
        ReadWftFile(err, Put("l.wft", WftText(40, 40, f, lam)), 0, 0, d);
        ASSERT_EQ(err, "");
        EXPECT_EQ(d.LambdaNm, 0);
        EXPECT_NEAR(d.Map[32][32], 0.5 * 550, 1e-9);
    }
    // Obstruction ratio clamped to 0.95; one with rx 0 is ignored; a later line replaces one.
    ReadWftFile(err, Put("c.wft", WftText(40, 40, f, "Obstruction Ellipse 19.5 19.5 30 30\n")), 0, 0, d);
    EXPECT_DOUBLE_EQ(d.ObstructionRatio, 0.95);
    ReadWftFile(err, Put("c.wft", WftText(40, 40, f, "obstruction ellipse 19.5 19.5 0 8\n")), 0, 0, d);
    EXPECT_EQ(d.ObstructionRatio, 0);
    ReadWftFile(
        err,
        Put("c.wft", WftText(40, 40, f,
                             "obstruction ellipse 19.5 19.5 30 30\nobstruction ellipse 21.5 19.5 3.9 3.9\n")),
        0, 0, d);
    EXPECT_NEAR(d.ObstructionRatio, 0.2, 1e-12);
    EXPECT_NEAR(d.ObsOffsetX, 0.1, 1e-12);
    // Given grid sizes are taken as they are, an odd one made even.
    ReadWftFile(err, Put("g.wft", WftText(40, 40, f)), 255, 0, d);
    EXPECT_EQ(d.N, 256);
    ReadWftFile(err, Put("g.wft", WftText(40, 40, f)), 10, 0, d);
    EXPECT_EQ(d.N, 10);
    // An elliptical outline fills the round pupil.
    ReadWftFile(err, Put("e.wft", WftText(60, 30, f, "outside ellipse 29.5 14.5 29.5 14.5\n")), 0, 0, d);
    ASSERT_EQ(err, "");
    EXPECT_EQ(d.N, 64);
    EXPECT_EQ(d.Mask[32][2], 1);
    EXPECT_EQ(d.Mask[2][32], 1);
    // A UTF-8 byte order mark in front is skipped.
    ReadWftFile(err, Put("b.wft", "\xEF\xBB\xBF" + WftText(8, 8, f)), 0, 0, d);
    EXPECT_EQ(err, "");
}

TEST_F(WftTest, ZernikeFitOfReadMap) {
    TDoubleImage map;
    TByteMask mask;
    DiscMap(120, map, mask, [](double x, double y) {
        return 100 * std::sqrt(3.0) * (2 * (x * x + y * y) - 1) + 30 * 2 * x + 20 * 2 * y;
    });
    WriteWftFile(Path("z.wft"), map, mask, 632.8, 0, 0, 0, 0, 0, false);
    std::string err;
    TVexoWftData d;
    for (int order : {1, 2}) {  // order 1 is raised to 2
        ReadWftFile(err, Path("z.wft"), 0, order, d);
        ASSERT_EQ(err, "");
        EXPECT_EQ(d.TermCount, 6);
        ASSERT_EQ(d.Coefficients.size(), 6u);
        EXPECT_NEAR(d.Coefficients[0], 0, 1e-6);
        EXPECT_NEAR(d.Coefficients[1], -20, 1e-6);  // tilt Y is sin(atan2(-y, x))
        EXPECT_NEAR(d.Coefficients[2], 30, 1e-6);
        EXPECT_NEAR(d.Coefficients[3], 0, 1e-6);
        EXPECT_NEAR(d.Coefficients[4], 100, 1e-6);
        EXPECT_NEAR(d.Coefficients[5], 0, 1e-6);
    }
    ReadWftFile(err, Path("z.wft"), 0, 99, d);  // clamped to order 14
    ASSERT_EQ(err, "");
    EXPECT_EQ(d.TermCount, 120);
    EXPECT_NEAR(d.Coefficients[4], 100, 1e-3);
}

// Files whose data ends inside the declared outline, with 0 in the cells between (this
// program's export: full-grid outline, data ending about 2 cells inside the rim; DFTFringe:
// 0 outside its mask and in a central hole). The zeros are no data: the import keeps every
// term and the RMS of the terms within 0.5 % of the wavefront written.
TEST_F(WftTest, ZeroCellsAroundTheDataStayOutOfTheImport) {
    struct TTerm {
        int J;
        double Waves;
    };
    // Astigmatism 45 and 0 deg, coma Y, spherical aberration (ANSI, unit RMS), in waves.
    const TTerm terms[] = {{3, -0.03}, {5, 0.108}, {7, 0.05}, {12, 0.285}};
    const double lambda = 632.8;
    auto wave = [&](double x, double y) {
        double v = 0;
        for (const TTerm& t : terms) v += t.Waves * ZernikeValue(t.J, x, y);
        return v;
    };
    double truthRms = 0;
    for (const TTerm& t : terms) truthRms += t.Waves * t.Waves;
    truthRms = std::sqrt(truthRms) * lambda;

    struct TCase {
        const char* Name;
        std::string File;
    };
    std::vector<TCase> cases;
    {  // the export: an N x N map whose mask ends 2 cells inside the grid's rim
        const int n = 200;
        TDoubleImage map;
        TByteMask mask;
        AllocDoubleImage(map, n, n, 0.0);
        mask.assign(n, n, 0);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                const double x = (j + 0.5) / n * 2 - 1, y = 1 - (i + 0.5) / n * 2;
                if (std::hypot(x, y) > 1 - 2.0 / (n / 2)) continue;
                map[i][j] = wave(x, y) * lambda;
                mask[i][j] = 1;
            }
        WriteWftFile(Path("export.wft"), map, mask, lambda, 150, 2400, 0, 0, 0, true);
        cases.push_back({"export", Path("export.wft")});
    }
    {  // a declared outline of radius 140 whose data ends at 136, around a hole of radius 30
        const int w = 300, h = 300;
        const double c = (w - 1) / 2.0, r = 140;
        auto f = [&](int row, int col) {
            const double x = (col - c) / (r + 0.5), y = ((h - 1 - row) - c) / (r + 0.5);
            const double rho = std::hypot(x, y) * (r + 0.5);
            return rho > 136 || rho < 30 ? 0.0 : wave(x, y);
        };
        const std::string trailer = "outside ellipse 149.5 149.5 140 140\nLambda 632.8\n";
        cases.push_back({"outline and hole", Put("dft.wft", WftText(w, h, f, trailer))});
    }
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string err;
        TIFWftData d;
        ImportWftFile(err, c.File, 0, 8, d);
        ASSERT_EQ(err, "");
        const TDoubleVector& k = d.Wavefront.Coefs;
        ASSERT_EQ(k.size(), 45u);
        double rms = 0;
        for (std::size_t j = 1; j < k.size(); ++j) rms += k[j] * k[j];
        rms = std::sqrt(rms);
        EXPECT_NEAR(rms, truthRms, 0.005 * truthRms);
        for (const TTerm& t : terms) EXPECT_NEAR(k[t.J], t.Waves * lambda, 0.005 * truthRms) << t.J;
    }
}

TEST(WftScramble, DescrambleIsTheGeneratorXor) {
    // Multiplier 1 and increment 1 << 16: the generator's bits 16..23 count 1, 2, 3, ...
    EXPECT_EQ(DescrambleWftText("AAAA", 0, 1, 1u << 16), std::string("@CBE"));
    const std::string text = "4\r\n4\r\n0.5\r\n";
    const std::string once = DescrambleWftText(text, 12345u, 1103515245u, 12345u);
    EXPECT_EQ(once.size(), text.size());
    EXPECT_NE(once, text);
    EXPECT_EQ(DescrambleWftText(once, 12345u, 1103515245u, 12345u), text);
    EXPECT_EQ(DescrambleWftText("", 1, 2, 3), "");
}

TEST(VexoWftHostile, HugeClaimedGridOverBlankLinesFailsWithoutReservingIt) {
    // 20000 x 20000 claimed, 400 million blank lines would be needed; a file of blank lines
    // that passes the line count must fail on line 3 without reserving 3.2 GB.
    const std::string file =
        (std::filesystem::temp_directory_path() / ("vexo_wft_hostile_" + std::to_string(getpid()) + ".wft"))
            .string();
    {
        std::ofstream f(file, std::ios::binary);
        f << "5000\n5000\n";
        const std::string blanks(1 << 20, '\n');
        for (int i = 0; i < 24; ++i) f << blanks;  // 25.2 million lines for 25 million values
    }
    std::string error;
    TVexoWftData data;
    ReadWftFile(error, file, 0, 8, data);
    EXPECT_EQ(error, "bad value on line 3");
    std::filesystem::remove(file);
    // The claimed grid (200 MB of doubles) was never written; ctest runs each test in a
    // process of its own, so the peak is this test's.
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    EXPECT_LT(ru.ru_maxrss, 150 * 1024) << "peak resident kB";
}
