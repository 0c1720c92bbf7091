/*
 * Checks the image, matrix, statistics, rounding and text helpers with small inputs whose answers
 * can be worked out by hand. The image cases also watch the process: they count minor page faults
 * to tell whether a freed pixel block was reused or fetched again from the system. The text cases
 * switch the global C locale to one with a decimal comma and then put the saved one back, because
 * the setting is shared by the whole process.
 */
#include "VexoTypes.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using namespace vexo;

TEST(ImageTypes, EmptyAndAllocated) {
    TDoubleImage img;
    EXPECT_EQ(ImageWidth(img), 0);
    EXPECT_EQ(ImageHeight(img), 0);
    AllocDoubleImage(img, 3, 2, 1.5);
    EXPECT_EQ(ImageWidth(img), 3);
    EXPECT_EQ(ImageHeight(img), 2);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(img[r][c], 1.5);
    // The copy must own its pixels: the write to row 1, column 2 of the copy may not show in the
    // source, which still reads 1.5.
    TDoubleImage copy = img;
    copy[1][2] = 7;
    EXPECT_EQ(img[1][2], 1.5) << "value semantics";
}

namespace {

// Counts page faults served without disk access since the process began. Only the difference
// between two calls means anything, and faults from other work in between count too.
long MinorFaults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

}  // namespace

// A freed work image's block serves the next image of its size without new pages from the
// system, and still starts with the value it is given; the blocks kept idle are bounded.
TEST(ImageTypes, FreedBlocksServeTheNextImageOfTheirSize) {
    const int w = 2000, h = 2500;  // 40 MB
    TDoubleImage a(w, h, 1.0);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % (std::uintptr_t(2) << 20), 0u) << "2 MiB aligned";
    // Dirties the last cell, so that the later check for 2.5 there proves the reused block was
    // filled again.
    a[h - 1][w - 1] = 5.0;
    a.clear();
    const long before = MinorFaults();
    TDoubleImage b(w, h, 2.5);
    // Fresh memory for 40,000,000 bytes would cost nearly 10,000 faults with 4 KiB pages and about
    // 20 with 2 MiB pages, so a limit of 4 tells reuse apart in both cases.
    EXPECT_LE(MinorFaults() - before, 4) << "the idle block is taken again";
    EXPECT_EQ(b[0][0], 2.5);
    EXPECT_EQ(b[h - 1][w - 1], 2.5) << "a reused block holds the new value everywhere";
    b.clear();

    // 96 blocks of 4 MiB freed at once: at most 256 MiB stay idle, the rest go back, and
    // making them again costs pages.
    std::vector<TDoubleImage> many(96);
    for (auto& m : many) m.assign(700, 600, 0.0);
    many.clear();
    const long start = MinorFaults();
    std::vector<TDoubleImage> again(96);
    for (auto& m : again) m.assign(700, 600, 0.0);
    // 256 MiB holds 64 blocks of 4 MiB, so at least 32 of the 96 must come fresh from the system.
    // Each of those costs at least one fault, and 30 leaves a little room.
    EXPECT_GE(MinorFaults() - start, 30) << "no more than 256 MiB of idle blocks";
}

TEST(InvariantText, ParseTable) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"  3,25 \t", true, 3.25}, {"12.5", true, 12.5},  {"1e3", true, 1000}, {"-0.5", true, -0.5},
        {"+2", true, 2},           {"nan", false, 0},     {"inf", false, 0},   {"", false, 0},
        {"   ", false, 0},         {"1,234.5", false, 0}, {"abc", false, 0},   {"1.5x", false, 0},
        {"1e999", false, 0},
    };
    // A single comma counts as the decimal mark, but a comma together with a point is refused, as
    // are trailing letters, nan, inf, and 1e999, which overflows a double.
    for (const auto& c : cases) {
        double v = -99;
        EXPECT_EQ(TryStrToFloatInv(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
    }
    EXPECT_EQ(StrToFloatInvDef("abc", 7), 7);
}

TEST(InvariantText, FormatFixedIgnoresLocale) {
    // A comma locale must not leak into file text.
    const char* old = std::setlocale(LC_ALL, nullptr);
    // Copied into a string because a later setlocale call may overwrite the text its earlier
    // result points to.
    std::string saved = old ? old : "C";
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    EXPECT_EQ(FormatFixedInv(1234.5678, 2), "1234.57");
    // A negative value that rounds to zero loses its sign here, whereas FormatInv is compared with
    // printf, which keeps it.
    EXPECT_EQ(FormatFixedInv(-0.001, 2), "0.00");
    EXPECT_EQ(FormatFixedInv(2.0, 0), "2");
    double v;
    EXPECT_TRUE(TryStrToFloatInv("0.25", v));
    EXPECT_EQ(v, 0.25);
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(FormatFloatInv(0.1), "0.1");
}

TEST(SolveLinear, Cases) {
    TDoubleMatrix a;
    TDoubleVector x;
    AllocDoubleMatrix(a, 2, 2);
    a[0][0] = 1;
    a[0][1] = 2;
    a[1][0] = 1;
    a[1][1] = 2;
    // Both rows are (1, 2), so elimination leaves a zero pivot and there is no single solution.
    EXPECT_FALSE(SolveLinear(a, {1, 2}, x));
    EXPECT_TRUE(x.empty());
    // The zero in the top left corner makes a row exchange necessary. The rows then read x[1] = 3
    // and x[0] = 4.
    a[0][0] = 0;
    a[0][1] = 1;
    a[1][0] = 1;
    a[1][1] = 0;
    ASSERT_TRUE(SolveLinear(a, {3, 4}, x));
    EXPECT_DOUBLE_EQ(x[0], 4);
    EXPECT_DOUBLE_EQ(x[1], 3);
    EXPECT_FALSE(SolveLinear(a, {}, x));
    EXPECT_FALSE(SolveLinear(a, {1, 2, 3}, x));
    // A failed call also empties the result that the earlier successful call had left in x.
    EXPECT_TRUE(x.empty());
}

TEST(Statistics, MedianSortMarechal) {
    EXPECT_EQ(MedianOfVector({3, 1, 2}), 2);
    // With an even count the two middle values are averaged: (2 + 3) / 2 = 2.5.
    EXPECT_EQ(MedianOfVector({4, 1, 3, 2}), 2.5);
    EXPECT_TRUE(std::isnan(MedianOfVector({})));
    std::vector<double> v = {5, 3, 9, 1, 1, 7, -2, 4};
    // The upper bound is inclusive: 7 is the index of the last of the eight values.
    QuickSortDoubles(v, 0, 7);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    EXPECT_EQ(MarechalStrehl(0, 632.8), 1);
    EXPECT_EQ(MarechalStrehl(10, 0), 0);
    // An error of wavelength / (2 pi) is a phase error of one radian, so the ratio is exp(-1).
    EXPECT_NEAR(MarechalStrehl(632.8 / (2 * M_PI), 632.8), std::exp(-1.0), 1e-15);
}

TEST(Rounding, HalfToEven) {
    EXPECT_EQ(RoundToInt(2.5), 2);
    EXPECT_EQ(RoundToInt(3.5), 4);
    EXPECT_EQ(RoundToInt(-2.5), -2);
    // Values beyond the int range stop at its limit and NaN gives 0, since a plain cast would be
    // undefined for both.
    EXPECT_EQ(RoundToInt(1e300), std::numeric_limits<int>::max());
    EXPECT_EQ(RoundToInt(NAN), 0);
    // The result takes the range 0 to 7, where the % operator would give -1.
    EXPECT_EQ(WrapMod(-1, 8), 7);
    EXPECT_NEAR(WrapPhase(3 * M_PI / 2), -M_PI / 2, 1e-12);
}

TEST(InvariantText, FormatInvWritesWhatPrintfWritesInTheCLocale) {
    char buf[512];
    struct Case {
        const char* format;
        double value;
    };
    // Every double field against the C library in the C locale (the independent truth).
    for (const Case& c : {Case{"%.1f", 318.45}, Case{"%.2f", -0.004}, Case{"%.3f", 2.0005}, Case{"%.0f", 2.5},
                          Case{"%.0f", 3.5}, Case{"%f", 1e-7}, Case{"%8.2f", -3.14159}, Case{"%-8.1f|", 2.25},
                          Case{"%08.2f", -1.5}, Case{"%g", 0.0001234}, Case{"%.3g", 123456.0},
                          Case{"x = %.1f %%", 99.95}, Case{"%.1f", 1e300}}) {
        std::snprintf(buf, sizeof buf, c.format, c.value);
        EXPECT_EQ(FormatInv(c.format, {c.value}), buf) << c.format << " " << c.value;
    }
    // 4000000000 does not fit a signed 32-bit int, so this also checks that an unsigned argument
    // keeps its full value.
    std::snprintf(buf, sizeof buf, "%d|%3d|%-5d|%2d|%x|%u", -42, 7, 12, 123, 255, 4000000000u);
    EXPECT_EQ(FormatInv("%d|%3d|%-5d|%2d|%x|%u", {-42, 7, 12, 123, 255, 4000000000u}), buf);
    std::snprintf(buf, sizeof buf, "[%-28s][%9s][%s][%.2s]", "left", "right", "", "abc");
    EXPECT_EQ(FormatInv("[%-28s][%9s][%s][%.2s]", {"left", std::string("right"), "", "abc"}), buf);
    EXPECT_EQ(FormatInv("%.1f %s", {std::nan(""), std::string("x")}), "nan x");
    // A field without its argument stays as written; an unknown one too.
    EXPECT_EQ(FormatInv("%d and %d", {1}), "1 and %d");
    EXPECT_EQ(FormatInv("100%", {}), "100%");
    // The unknown field uses up no argument, so 5 is still there for %d.
    EXPECT_EQ(FormatInv("%q %d", {5}), "%q 5");

    // A comma locale does not reach the text.
    const char* old = std::setlocale(LC_ALL, nullptr);
    const std::string saved = old ? old : "C";
    // The check runs only where one of these comma locales is installed; setlocale returns null
    // for a missing one.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
        EXPECT_EQ(FormatInv("outline move: %.1f, %.1f", {318.44, 297.2}), "outline move: 318.4, 297.2");
        std::setlocale(LC_ALL, saved.c_str());
    }
}

TEST(Text, TrimAndCase) {
    EXPECT_EQ(TrimText(" \t a b \r\n"), "a b");
    // Control characters are trimmed like blanks.
    EXPECT_EQ(TrimText("\x01\x1f"), "");
    EXPECT_EQ(TrimText(""), "");
    EXPECT_EQ(LowerText("AbC.PNG \xc3\x84"), "abc.png \xc3\x84");
    EXPECT_EQ(UpperText("rgGb \xE4z"), "RGGB \xE4Z");  // ASCII only: other bytes stay
    EXPECT_TRUE(SameTextNoCase("Normal", "nORMAL"));
    EXPECT_FALSE(SameTextNoCase("Normal", "Norma"));
    EXPECT_FALSE(SameTextNoCase("[", "{"));  // letters only are folded
}
