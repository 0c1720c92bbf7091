/*
 * Tests the set file routines against real files, each test in its own folder. Round trips start
 * from RichSet, go through SaveMeasurement and LoadMeasurement, and are compared field by field by
 * ExpectSameSet using the two check tables. Other tests pin the exact written text, or write small
 * sets by hand to probe defaults, limits, error messages and path handling. The last one provokes
 * failing saves and checks that the old file survives. A new stored field needs a value in RichSet
 * and an entry in the matching table, otherwise the round trip does not cover it.
 */
#include "IFSet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "VexoCalibration.h"

using namespace vexo;
namespace fs = std::filesystem;

namespace {

// A fresh, empty folder per test under the build tree.
fs::path TestDir() {
    // The folder is named after the running test, so this must be called from inside a test body;
    // elsewhere there is no current test to ask.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path d = fs::path(VEXO_BINARY_DIR) / "test-tmp" / (std::string("ifset_") + info->name());
    // Removes what an earlier run left behind. A second call within the same test would wipe the
    // files made after the first.
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// Binary mode keeps line ends as given, so a test decides itself between "\n" and "\r\n". The
// string carries its length, so zero bytes are written too.
void WriteText(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
}

// Read without translating line ends, because the format checks compare "\r\n" literally.
std::string ReadTextFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A failed load is recorded but does not stop the test, so the caller goes on with whatever was
// read. The error text must be empty as well, not just the result true.
TIFMeasurement LoadOk(const fs::path& p) {
    TIFMeasurement m;
    std::string err;
    EXPECT_TRUE(LoadMeasurement(p.string(), m, err)) << err;
    EXPECT_EQ(err, "");
    return m;
}

// A set whose every stored field differs from its default, with doubles that need all
// 17 digits and texts that the INI layer alone would not keep.
TIFMeasurement RichSet(const fs::path& dir) {
    TIFMeasurement m = DefaultMeasurement();
    TIFOptics& o = m.Optics;
    // Combines what a plain INI line could lose or misread: blanks at both ends, quotes, an equals
    // sign, a real line break, a tab, and a backslash followed by n that must not turn into a line
    // break.
    o.Title = "  Newton 8\" f/5 = \"test\"\r\nsecond line\\n\tend ";
    // Doubles near 203 are about 2.8e-14 apart, so this sum differs from 203.2 in its last bits,
    // and a text of 15 digits would lose the difference.
    o.DiameterMm = 203.2 + 1e-13;
    o.FocalMm = 1000.0 / 3.0;
    o.RocMm = 2032.0000000000002;
    o.ConicTarget = -0.1 - 0.2;
    // The sum is 0.30000000000000004 rather than 0.3, so rounding in the written text would show
    // up.
    o.ObstructionRatio = 0.1 + 0.2;
    o.WavelengthNm = 632.80000000000007;
    o.TestType = 1;
    o.ArtificialNull = false;
    o.BathCorrection = true;
    o.BeamSepMm = 1.0 / 7.0;
    o.BeamAngleDeg = -123.456789012345678;

    TIFAnalysisOptions& a = m.Options;
    a.Method = 1;
    // The option values have to lie inside the reader's limits, or clamping would break the round
    // trip: 12 is even and between 4 and 14, and 1234 lies between 64 and 4096.
    a.ZernikeOrder = 12;
    a.MaxPupilPx = 1234;
    a.DCRadius = 2.0 / 3.0;
    a.FilterRel = 0.55555555555555558;
    a.ExtrapolateIter = 37;
    a.Refine = false;
    a.EdgeMaskPct = 1e-9;
    a.RemoveComa = true;
    a.RemoveAstig = true;
    a.RemoveSpherical = true;
    a.AutoInvert = false;
    a.SmoothPx = 1.25;
    a.Channel = 3;
    a.ShowFringe = true;
    a.AnnularZernike = false;
    a.RemoveStandAstig = false;
    a.RejectOutliers = false;
    a.AutoSignAgreement = false;
    a.RemoveStripes = false;
    a.AdaptiveFilter = false;
    a.MinContrastRel = 0.123456789012345;

    m.Dark.Enabled = true;
    m.Dark.File = (dir / "darks" / "dark 1.fits").string();
    // These become Dark2 and Dark3 in the file, because the separate File entry counts as the
    // first dark.
    m.Dark.Files[vckDark] = {(dir / "darks" / "dark2.fits").string(),
                             (dir / "darks" / "dark3.fits").string()};
    m.Dark.Files[vckFlat] = {(dir / "flats" / "flat1.fits").string()};
    m.Dark.Files[vckFlatDark] = {(dir / "flats" / "fd1.fits").string()};
    // One path lies beside the set's folder and one directly in it, which covers both
    // "../bias/b1.fits" and the bare "b2.fits".
    m.Dark.Files[vckBias] = {(dir.parent_path() / "bias" / "b1.fits").string(), (dir / "b2.fits").string()};

    TIFImageItem i1 = DefaultImageItem((dir / "img" / "a.fits").string());
    i1.RotationDeg = 90.1 + 1e-12;
    i1.PsiStepDeg = 91.7;
    i1.Group = 3;
    i1.Invert = true;
    // The values follow the member order Valid, CX, CY, R, Obstruction, ObsDX, ObsDY, Manual;
    // changing that order in the struct would shift them. One offset is zero and the other is not,
    // so both keys are written.
    i1.Pupil = {true, 512.3333333333333, 400.1, 300.00000000000006, 0.3, -0.125, 0.0, true};
    TIFImageItem i2 = DefaultImageItem((dir.parent_path() / "elsewhere" / "b.png").string());
    i2.Enabled = false;
    i2.Pupil = {true, 10, 20, 30, 0.2, 0, 0, true};  // offsets 0: keys left out
    // An empty file name must stay empty and not turn into the set's folder.
    TIFImageItem i3 = DefaultImageItem("");
    // The offsets sit exactly on the limits of -0.5 and 0.5, which must pass through the clamp
    // unchanged.
    i3.Pupil = {true, 1, 2, 3.5e-3 + 300, 0, 0.5, -0.5, true};
    m.Images = {i1, i2, i3};
    return m;
}

// Pairs a comparison with the name to print when it fails, so a mismatch points to its field and
// not just to the whole set.
struct FieldCheck {
    const char* name;
    std::function<bool(const TIFMeasurement&, const TIFMeasurement&)> same;
};

// Doubles compared bit for bit (NaN equal to NaN).
bool SameDouble(double a, double b) {
    // The sign is compared separately because 0.0 == -0.0 holds, and the NaN case because NaN is
    // not equal to itself.
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

// Turns the member name into both the label and the access, so the two cannot drift apart. Meant
// for members where plain equality is enough.
#define F_OPT(f)                                                                \
    {                                                                           \
        "Optics." #f, [](auto& a, auto& b) { return a.Optics.f == b.Optics.f; } \
    }
// The variant for doubles: plain equality would report two NaN values as different and miss a lost
// minus sign.
#define D_OPT(f)                                                                          \
    {                                                                                     \
        "Optics." #f, [](auto& a, auto& b) { return SameDouble(a.Optics.f, b.Optics.f); } \
    }
#define F_ANA(f)                                                                   \
    {                                                                              \
        "Options." #f, [](auto& a, auto& b) { return a.Options.f == b.Options.f; } \
    }
#define D_ANA(f)                                                                             \
    {                                                                                        \
        "Options." #f, [](auto& a, auto& b) { return SameDouble(a.Options.f, b.Options.f); } \
    }

// The list is kept by hand, and a field that is not in it is not compared. For the images just the
// number is checked here; their contents go through ItemFields.
std::vector<FieldCheck> MeasurementFields() {
    std::vector<FieldCheck> t = {
        F_OPT(Title),
        D_OPT(DiameterMm),
        D_OPT(FocalMm),
        D_OPT(RocMm),
        D_OPT(ConicTarget),
        D_OPT(ObstructionRatio),
        D_OPT(WavelengthNm),
        F_OPT(TestType),
        F_OPT(ArtificialNull),
        F_OPT(BathCorrection),
        D_OPT(BeamSepMm),
        D_OPT(BeamAngleDeg),
        F_ANA(Method),
        F_ANA(ZernikeOrder),
        F_ANA(MaxPupilPx),
        D_ANA(DCRadius),
        D_ANA(FilterRel),
        F_ANA(ExtrapolateIter),
        F_ANA(Refine),
        D_ANA(EdgeMaskPct),
        F_ANA(RemoveComa),
        F_ANA(RemoveAstig),
        F_ANA(RemoveSpherical),
        F_ANA(AutoInvert),
        D_ANA(SmoothPx),
        F_ANA(Channel),
        F_ANA(ShowFringe),
        F_ANA(AnnularZernike),
        F_ANA(RemoveStandAstig),
        F_ANA(RejectOutliers),
        F_ANA(AutoSignAgreement),
        F_ANA(RemoveStripes),
        F_ANA(AdaptiveFilter),
        D_ANA(MinContrastRel),
        {"Dark.Enabled", [](auto& a, auto& b) { return a.Dark.Enabled == b.Dark.Enabled; }},
        {"Dark.File", [](auto& a, auto& b) { return a.Dark.File == b.Dark.File; }},
        {"Dark.Files", [](auto& a, auto& b) { return a.Dark.Files == b.Dark.Files; }},
        {"Images.size", [](auto& a, auto& b) { return a.Images.size() == b.Images.size(); }},
    };
    return t;
}

// The argument is pasted after a dot, so a nested member such as Pupil.Valid works as well.
#define F_ITEM(f)                                       \
    {                                                   \
#f, [](auto& a, auto& b) { return a.f == b.f; } \
    }
#define D_ITEM(f)                                                 \
    {                                                             \
#f, [](auto& a, auto& b) { return SameDouble(a.f, b.f); } \
    }

struct ItemCheck {
    const char* name;
    std::function<bool(const TIFImageItem&, const TIFImageItem&)> same;
};

// PsiStepDeg in particular needs the double form, since NaN is an ordinary value for it.
std::vector<ItemCheck> ItemFields() {
    return {F_ITEM(File),        F_ITEM(Enabled),     D_ITEM(RotationDeg),       F_ITEM(Invert),
            D_ITEM(PsiStepDeg),  F_ITEM(Group),       F_ITEM(Pupil.Valid),       D_ITEM(Pupil.CX),
            D_ITEM(Pupil.CY),    D_ITEM(Pupil.R),     D_ITEM(Pupil.Obstruction), D_ITEM(Pupil.ObsDX),
            D_ITEM(Pupil.ObsDY), F_ITEM(Pupil.Manual)};
}

// The fields are checked without stopping, so one run lists every difference. The size check does
// stop this function, because the loop after it indexes both vectors by the same position.
void ExpectSameSet(const TIFMeasurement& want, const TIFMeasurement& got) {
    for (const FieldCheck& c : MeasurementFields()) EXPECT_TRUE(c.same(want, got)) << c.name;
    ASSERT_EQ(want.Images.size(), got.Images.size());
    for (std::size_t i = 0; i < want.Images.size(); ++i)
        for (const ItemCheck& c : ItemFields())
            EXPECT_TRUE(c.same(want.Images[i], got.Images[i])) << "item " << i + 1 << " " << c.name;
}

}  // namespace

// Checks the round trip twice over: the loaded values must equal the saved ones, and saving them
// again must give identical bytes.
TEST(IFSet, RoundTripKeepsEveryField) {
    const fs::path dir = TestDir();
    // Defaults cover empty texts and unset values, the rich set covers the rest. Both use the same
    // file name, so the second save also replaces an existing set.
    for (const TIFMeasurement& m : {DefaultMeasurement(), RichSet(dir)}) {
        const fs::path file = dir / "set.ifset";
        SaveMeasurement(m, file.string());
        // The temporary file must be gone after a successful save.
        EXPECT_FALSE(fs::exists(dir / "set.ifset.tmp"));
        ExpectSameSet(m, LoadOk(file));
        // Saving what was read gives the same file again.
        const std::string first = ReadTextFile(file);
        // Catches a value that compares equal after loading but would be written differently the
        // next time.
        SaveMeasurement(LoadOk(file), file.string());
        EXPECT_EQ(ReadTextFile(file), first);
    }
}

TEST(IFSet, WrittenFormat) {
    const fs::path dir = TestDir();
    TIFMeasurement m = RichSet(dir);
    m.Optics.Title = "a=b";
    // A step that is not given must appear as a key with an empty value.
    m.Images[0].PsiStepDeg = NAN;
    m.Images[1].Pupil.Manual = false;  // found automatically: not stored
    const fs::path file = dir / "set.ifset";
    SaveMeasurement(m, file.string());
    const std::string text = ReadTextFile(file);

    // Searching backwards from position 0 can match just at the start, so this asks whether the
    // text begins with these lines. The title shows that an equals sign needs no quotes.
    EXPECT_EQ(text.rfind("[IFSet]\r\nVersion=1\r\n\r\n[Optics]\r\nTitle=a=b\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("TestType=coc\r\n"), std::string::npos);
    EXPECT_NE(text.find("Method=psi\r\n"), std::string::npos);
    EXPECT_NE(text.find("Channel=green\r\n"), std::string::npos);
    // Fixes the order of the keys, their numbering and the relative paths: the dark list starts at
    // 2, the other lists at 1.
    EXPECT_NE(text.find("[Dark]\r\nEnabled=1\r\nFile=darks/dark 1.fits\r\nDark2=darks/dark2.fits\r\n"
                        "Dark3=darks/dark3.fits\r\nFlat1=flats/flat1.fits\r\nFlatDark1=flats/fd1.fits\r\n"
                        "Bias1=../bias/b1.fits\r\nBias2=b2.fits\r\n\r\n[Images]"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[Images]\r\nCount=3\r\n"), std::string::npos);
    EXPECT_NE(text.find("[Image1]\r\nFile=img/a.fits\r\n"), std::string::npos);
    EXPECT_NE(text.find("PsiStepDeg=\r\n"), std::string::npos);
    // The blank line straight after PupilValid=0 proves that no outline keys follow for an outline
    // that was not set by hand.
    EXPECT_NE(text.find("[Image2]\r\nFile=../elsewhere/b.png\r\nEnabled=0\r\nRotationDeg=0\r\n"
                        "Invert=0\r\nPsiStepDeg=\r\nGroup=1\r\nPupilValid=0\r\n\r\n[Image3]"),
              std::string::npos)
        << text;
    // Offsets only when one of them is set.
    EXPECT_NE(text.find("PupilObstruction=0.3\r\nPupilObsDX=-0.125\r\nPupilObsDY=0\r\n"), std::string::npos);

    const TIFMeasurement back = LoadOk(file);
    EXPECT_FALSE(back.Images[1].Pupil.Valid);
    EXPECT_FALSE(back.Images[1].Pupil.Manual);
    // The radius of 30 held before the save is not in the file, so the loaded item has the default
    // outline.
    EXPECT_EQ(back.Images[1].Pupil.R, 0.0);
    EXPECT_TRUE(std::isnan(back.Images[0].PsiStepDeg));
    EXPECT_EQ(back.Optics.Title, "a=b");
}

TEST(IFSet, LineBreaksInTextsInjectNoLines) {
    const fs::path dir = TestDir();
    TIFMeasurement m = DefaultMeasurement();
    // If the break were written raw, the title would start a new section and add a second diameter
    // line.
    m.Optics.Title = "x\r\n[IFSet]\r\nDiameterMm=5";
    // The same danger exists for file names, where a line break is legal on POSIX systems.
    m.Images.push_back(DefaultImageItem((dir / "odd\nname.fits").string()));
    const fs::path file = dir / "set.ifset";
    SaveMeasurement(m, file.string());
    const std::string text = ReadTextFile(file);
    // The characters DiameterMm=5 may still occur inside the encoded title; they just must not
    // stand at the beginning of a line.
    EXPECT_EQ(text.find("\r\nDiameterMm=5"), std::string::npos);
    const TIFMeasurement back = LoadOk(file);
    EXPECT_EQ(back.Optics.Title, m.Optics.Title);
    // 200 is the default diameter, so this shows that the 5 inside the title was not taken as a
    // value.
    EXPECT_EQ(back.Optics.DiameterMm, 200.0);
    EXPECT_EQ(back.Images[0].File, m.Images[0].File);
}

TEST(IFSet, HandWrittenSetWithCommaDecimalsAndOddCase) {
    const fs::path dir = TestDir();
    const fs::path file = dir / "hand.ifset";
    // Copied first because relative paths in the set resolve against the folder the file lies in,
    // which lets the checks below expect paths under the test's own folder.
    fs::copy_file(fs::path(VEXO_TEST_DATA_DIR) / "ifset_handwritten.ifset", file);
    const TIFMeasurement m = LoadOk(file);

    const TIFOptics& o = m.Optics;
    EXPECT_EQ(o.Title, "Newton 250/1200");
    EXPECT_EQ(o.DiameterMm, 250.5);
    EXPECT_EQ(o.FocalMm, 1200.25);
    EXPECT_EQ(o.RocMm, 2400.5);
    EXPECT_EQ(o.ConicTarget, -1.02);
    EXPECT_EQ(o.ObstructionRatio, 0.25);
    EXPECT_EQ(o.WavelengthNm, 532.0);
    EXPECT_EQ(o.TestType, 1);
    EXPECT_FALSE(o.ArtificialNull);
    EXPECT_TRUE(o.BathCorrection);
    EXPECT_EQ(o.BeamSepMm, 12.5);
    EXPECT_EQ(o.BeamAngleDeg, -45.0);

    const TIFAnalysisOptions& a = m.Options;
    EXPECT_EQ(a.Method, 1);
    EXPECT_EQ(a.ZernikeOrder, 12);  // 11 raised to even
    EXPECT_EQ(a.MaxPupilPx, 4096);  // 5000 clamped
    EXPECT_EQ(a.DCRadius, 0.5);     // 0,25 clamped
    EXPECT_EQ(a.FilterRel, 0.7);
    EXPECT_EQ(a.ExtrapolateIter, 100);  // 150 clamped
    EXPECT_FALSE(a.Refine);
    EXPECT_EQ(a.EdgeMaskPct, 2.5);
    EXPECT_TRUE(a.RemoveComa);
    EXPECT_FALSE(a.RemoveAstig);  // "yes" does not begin with '1'
    EXPECT_EQ(a.Channel, 3);
    EXPECT_EQ(a.MinContrastRel, 0.5);
    EXPECT_TRUE(a.AutoInvert);  // missing: default
    EXPECT_EQ(a.SmoothPx, 0.0);

    EXPECT_TRUE(m.Dark.Enabled);
    // A relative path from the file comes back joined to the folder of the copied set.
    EXPECT_EQ(m.Dark.File, (dir / "darks" / "dark1.fits").string());

    ASSERT_EQ(m.Images.size(), 3u);
    const TIFImageItem& i1 = m.Images[0];
    EXPECT_EQ(i1.File, (dir / "img" / "a.fits").string());
    EXPECT_TRUE(i1.Enabled);
    EXPECT_EQ(i1.RotationDeg, 90.5);
    EXPECT_TRUE(std::isnan(i1.PsiStepDeg));
    EXPECT_EQ(i1.Group, 1);  // 0 raised to 1
    EXPECT_TRUE(i1.Pupil.Valid);
    EXPECT_TRUE(i1.Pupil.Manual);
    EXPECT_EQ(i1.Pupil.CX, 512.25);
    EXPECT_EQ(i1.Pupil.CY, 400.75);
    EXPECT_EQ(i1.Pupil.R, 300.5);
    // 0.9 and, on the next line, 0.5 are the upper limits that ReadItem applies to these values.
    EXPECT_EQ(i1.Pupil.Obstruction, 0.9);
    EXPECT_EQ(i1.Pupil.ObsDX, 0.5);
    EXPECT_EQ(i1.Pupil.ObsDY, -0.1);

    const TIFImageItem& i2 = m.Images[1];
    // An absolute path is taken as it stands and not joined to the set's folder.
    EXPECT_EQ(i2.File, "/abs/b.fits");
    EXPECT_FALSE(i2.Enabled);
    EXPECT_TRUE(i2.Invert);
    EXPECT_EQ(i2.PsiStepDeg, 90.0);
    EXPECT_EQ(i2.Group, 2);
    EXPECT_FALSE(i2.Pupil.Valid);  // R 5 is not more than 5
    EXPECT_FALSE(i2.Pupil.Manual);

    // Count 3 with two item sections: the third is a default item.
    const TIFImageItem& i3 = m.Images[2];
    EXPECT_EQ(i3.File, "");
    EXPECT_TRUE(i3.Enabled);
    EXPECT_EQ(i3.Group, 1);
    EXPECT_FALSE(i3.Pupil.Valid);
}

TEST(IFSet, ReadRangesAndClamps) {
    const fs::path dir = TestDir();
    const fs::path file = dir / "s.ifset";
    // Rewrites the same file for each case and puts the section in front that LoadMeasurement
    // requires. The body brings its own section headers.
    auto load = [&](const std::string& body, TIFMeasurement& m, std::string& err) {
        WriteText(file, "[IFSet]\nVersion=1\n" + body);
        return LoadMeasurement(file.string(), m, err);
    };
    // The second member is the expected number; the MaxPupilPx cases below use the same struct.
    struct IntCase {
        const char* text;
        int order;
    };
    // Covers rounding up to even (7 to 8), both limits (15 to 14, 3 to 4) and unreadable text. The
    // last number does not fit an int, so it gives the default 8 and is not clamped to 4.
    for (const IntCase c :
         {IntCase{"7", 8}, {"15", 14}, {"3", 4}, {"13", 14}, {"4", 4}, {"x", 8}, {"-99999999999", 8}}) {
        TIFMeasurement m;
        std::string err;
        ASSERT_TRUE(load(std::string("[Options]\nZernikeOrder=") + c.text + "\n", m, err)) << err;
        EXPECT_EQ(m.Options.ZernikeOrder, c.order) << c.text;
    }
    // The window accepts 64 to 4096: every value it accepts reads back unchanged.
    for (const IntCase c :
         {IntCase{"100", 100}, {"64", 64}, {"63", 64}, {"-5", 64}, {"5000", 4096}, {"1000", 1000}}) {
        TIFMeasurement m;
        std::string err;
        ASSERT_TRUE(load(std::string("[Options]\nMaxPupilPx=") + c.text + "\n", m, err));
        EXPECT_EQ(m.Options.MaxPupilPx, c.order) << c.text;
    }

    struct OpticsCase {
        const char* body;
        bool ok;
        const char* error;
    };
    // A wavelength that is zero, negative or unreadable falls back to the default, whereas 150 is
    // a readable value outside the range and fails. Limits such as 2000 and 0 are accepted. With
    // two bad values just the first check reports, and in the last case all three values are
    // clamped instead of rejected.
    const OpticsCase cases[] = {
        {"WavelengthNm=0", true, ""},
        {"WavelengthNm=-5", true, ""},
        {"WavelengthNm=nan", true, ""},
        {"WavelengthNm=150", false, "Optics: wavelength 150 nm out of range 200 - 2000 nm"},
        {"WavelengthNm=2000", true, ""},
        {"DiameterMm=0", true, ""},
        {"DiameterMm=-1", false, "Optics: diameter -1 mm out of range"},
        {"DiameterMm=100000.5", false, "Optics: diameter 100000.5 mm out of range"},
        {"FocalMm=1e300", false, "Optics: focal length 1e+300 mm out of range"},
        {"RocMm=-0.5", false, "Optics: radius of curvature -0.5 mm out of range"},
        {"ConicTarget=101", false, "Optics: conic 101 out of range"},
        {"DiameterMm=-1\nConicTarget=101", false, "Optics: diameter -1 mm out of range"},
        {"ObstructionRatio=5\nBeamSepMm=-3\nBeamAngleDeg=400", true, ""},
    };
    for (const OpticsCase& c : cases) {
        TIFMeasurement m;
        std::string err;
        EXPECT_EQ(load(std::string("[Optics]\n") + c.body + "\n", m, err), c.ok) << c.body;
        EXPECT_EQ(err, c.error) << c.body;
        if (c.ok) {
            // Among the accepted cases the wavelength is either the default 632.8 or the 2000
            // given explicitly.
            EXPECT_TRUE(m.Optics.WavelengthNm == 632.8 || m.Optics.WavelengthNm == 2000.0);
            EXPECT_GE(m.Optics.ObstructionRatio, 0.0);
            EXPECT_LE(m.Optics.ObstructionRatio, 0.9);
            EXPECT_GE(m.Optics.BeamSepMm, 0.0);
            EXPECT_LE(m.Optics.BeamAngleDeg, 360.0);
        }
    }

    // Key words in any case; a word that is no key gives the first choice.
    struct WordCase {
        const char* body;
        // The numbers expected for Method, TestType and Channel, in that order.
        int method, test, channel;
    };
    for (const WordCase c :
         {WordCase{"[Options]\nMethod=PSI\nChannel=Blue\n[Optics]\nTestType=SinglePass", 1, 2, 4},
          {"[Options]\nMethod=FFT\nChannel=rgb\n[Optics]\nTestType=Single pass", 0, 0, 0},
          {"[Options]\nMethod=\nChannel=LUMINANCE\n[Optics]\nTestType=", 0, 0, 1}}) {
        TIFMeasurement m;
        std::string err;
        ASSERT_TRUE(load(std::string(c.body) + "\n", m, err));
        EXPECT_EQ(m.Options.Method, c.method) << c.body;
        // "SinglePass" is recognised as 2, but "Single pass" with a blank is no key and gives 0,
        // as the empty value does.
        EXPECT_EQ(m.Optics.TestType, c.test) << c.body;
        EXPECT_EQ(m.Options.Channel, c.channel) << c.body;
    }

    // Booleans: empty gives the default, otherwise the first character decides.
    struct BoolCase {
        const char* text;
        bool refine;
    };
    // The default is true, so the empty text shows the fallback, and "true" shows that a word not
    // beginning with '1' turns the option off.
    for (const BoolCase c : {BoolCase{"", true}, {"0", false}, {"1", true}, {"10", true}, {"true", false}}) {
        TIFMeasurement m;
        std::string err;
        ASSERT_TRUE(load(std::string("[Options]\nRefine=") + c.text + "\n", m, err));
        EXPECT_EQ(m.Options.Refine, c.refine) << c.text;
    }
}

TEST(IFSet, OutsideInputIsBounded) {
    const fs::path dir = TestDir();
    const fs::path file = dir / "s.ifset";
    // Shared by all loads below, so each call also has to clear the result and message of the one
    // before.
    TIFMeasurement m;
    std::string err;

    EXPECT_FALSE(LoadMeasurement((dir / "missing.ifset").string(), m, err));
    EXPECT_EQ(err, "file not found: " + (dir / "missing.ifset").string());

    // Well-formed INI text with a known section is still refused when the identifying section is
    // absent.
    WriteText(file, "[Optics]\nDiameterMm=100\n");
    EXPECT_FALSE(LoadMeasurement(file.string(), m, err));
    EXPECT_EQ(err, "not an VexoIF set (section [IFSet] missing)");

    const unsigned char binary[] = {0x89, 'P', 'N', 'G', 0, 0, 1, 2, '\n', 0xff, '[', 0};
    // The length is passed explicitly because the data contains zero bytes, at which a plain C
    // string would end.
    WriteText(file, std::string(reinterpret_cast<const char*>(binary), sizeof binary));
    EXPECT_FALSE(LoadMeasurement(file.string(), m, err));
    EXPECT_EQ(err, "not an VexoIF set (section [IFSet] missing)");

    // A folder is not a set.
    EXPECT_FALSE(LoadMeasurement(dir.string(), m, err));
    // The wording comes from the layer that opens the file, so the test just asks for some
    // message.
    EXPECT_NE(err, "");

    // A corrupt Count never allocates beyond the sections the file has.
    WriteText(file, "[IFSet]\n[Images]\nCount=2000000000\n[Image1]\nFile=a.fits\n");
    ASSERT_TRUE(LoadMeasurement(file.string(), m, err)) << err;
    // Three sections plus the margin of 16 allow at most 19 items out of the two billion claimed.
    EXPECT_LE(m.Images.size(), 3u + 16u);
    EXPECT_EQ(m.Images[0].File, (dir / "a.fits").string());
    WriteText(file, "[IFSet]\n[Images]\nCount=-4\n[Image1]\nFile=a.fits\n");
    ASSERT_TRUE(LoadMeasurement(file.string(), m, err));
    // A negative Count is treated as 0, even though a section Image1 exists.
    EXPECT_TRUE(m.Images.empty());

    // Absurd outlines are dropped (detected again); absurd angles are reduced modulo 360.
    WriteText(file,
              "[IFSet]\n[Images]\nCount=3\n"
              "[Image1]\nPupilValid=1\nPupilCX=1e300\nPupilCY=10\nPupilR=100\nRotationDeg=1e300\n"
              "[Image2]\nPupilValid=1\nPupilCX=10\nPupilCY=-1e12\nPupilR=100\nPsiStepDeg=-7e20\n"
              "[Image3]\nPupilValid=1\nPupilCX=10\nPupilCY=10\nPupilR=nan\nRotationDeg=inf\n");
    ASSERT_TRUE(LoadMeasurement(file.string(), m, err));
    ASSERT_EQ(m.Images.size(), 3u);
    for (const TIFImageItem& it : m.Images) {
        // The first two items have a centre beyond the limit, which resets the whole outline. The
        // third has an unreadable radius, which becomes 0 and fails the minimum.
        EXPECT_FALSE(it.Pupil.Valid);
        EXPECT_FALSE(it.Pupil.Manual);
        EXPECT_TRUE(std::isfinite(it.Pupil.CX) && std::fabs(it.Pupil.CX) <= 1e6);
        EXPECT_TRUE(std::isfinite(it.Pupil.CY) && std::fabs(it.Pupil.CY) <= 1e6);
        EXPECT_TRUE(std::isfinite(it.RotationDeg) && std::fabs(it.RotationDeg) < 360.0);
    }
    // -7e20 is reduced to a remainder below 360 in size and stays a given step rather than
    // becoming NaN.
    EXPECT_TRUE(std::isfinite(m.Images[1].PsiStepDeg) && std::fabs(m.Images[1].PsiStepDeg) < 360.0);
    EXPECT_EQ(m.Images[2].RotationDeg, 0.0);  // unreadable: default
}

TEST(IFSet, HandSetOutlineNeedsRadiusAboveFive) {
    const fs::path dir = TestDir();
    const fs::path file = dir / "s.ifset";
    // 5 lies exactly on the limit and is refused, 5.5 is accepted. No centre is given, so it
    // defaults to 0 and does not stand in the way of a valid outline.
    for (const auto& [r, valid] : {std::pair{"5", false}, {"5.5", true}, {"-3", false}}) {
        WriteText(file,
                  std::string("[IFSet]\n[Images]\nCount=1\n[Image1]\nPupilValid=1\nPupilR=") + r + "\n");
        const TIFMeasurement m = LoadOk(file);
        EXPECT_EQ(m.Images[0].Pupil.Valid, valid) << r;
        EXPECT_EQ(m.Images[0].Pupil.Manual, valid) << r;
    }
}

TEST(IFSet, TestTypeOutOfRangeKeepsItsFactor) {
    const fs::path dir = TestDir();
    const fs::path file = dir / "s.ifset";
    // 2 is single pass itself, while 5 and -1 are not known types and are saved under the single
    // pass key.
    for (int t : {2, 5, -1}) {
        TIFMeasurement m = DefaultMeasurement();
        m.Optics.TestType = t;
        SaveMeasurement(m, file.string());
        const TIFMeasurement back = LoadOk(file);
        EXPECT_EQ(back.Optics.TestType, 2) << t;
        // The factor must be the same before and after the save, or reopening a set would change
        // the scale of its results.
        EXPECT_EQ(TestFactor(back.Optics.TestType), TestFactor(t)) << t;
    }
}

TEST(IFSet, MovedSetFindsItsImages) {
    const fs::path dir = TestDir();
    TIFMeasurement m = DefaultMeasurement();
    m.Images.push_back(DefaultImageItem((dir / "a" / "set" / "img" / "1.fits").string()));
    // Lies outside the set's folder but inside the tree that is renamed, so it is stored as
    // "../shared/2.fits" and the name of the renamed folder does not occur in it.
    m.Images.push_back(DefaultImageItem((dir / "a" / "shared" / "2.fits").string()));
    m.Images.push_back(DefaultImageItem("C:\\frames\\3.fits"));  // another drive: kept as is
    fs::create_directories(dir / "a" / "set");
    SaveMeasurement(m, (dir / "a" / "set" / "s.ifset").string());
    // Renames the common parent, so the set and its images keep their positions relative to each
    // other. The image files need not exist, since the paths are handled as text.
    fs::rename(dir / "a", dir / "b");
    const TIFMeasurement back = LoadOk(dir / "b" / "set" / "s.ifset");
    EXPECT_EQ(back.Images[0].File, (dir / "b" / "set" / "img" / "1.fits").string());
    EXPECT_EQ(back.Images[1].File, (dir / "b" / "shared" / "2.fits").string());
    EXPECT_EQ(back.Images[2].File, "C:\\frames\\3.fits");

    EXPECT_EQ(RelativeToSet("", "/x"), "");
    EXPECT_EQ(AbsoluteFromSet("", "/x"), "");
    EXPECT_EQ(AbsoluteFromSet("/abs/a.fits", "/x"), "/abs/a.fits");
    // In the source each backslash is doubled; the actual value starts with two and must keep all
    // of them.
    EXPECT_EQ(AbsoluteFromSet("\\\\server\\share\\a.fits", "/x"), "\\\\server\\share\\a.fits");
    EXPECT_EQ(AbsoluteFromSet("D:/a.fits", "/x"), "D:/a.fits");
    EXPECT_EQ(AbsoluteFromSet("images\\flat1.fits", "/sets"), "/sets/images/flat1.fits");
    // The parts "." and ".." are resolved when reading, and the next line shows that relating goes
    // back to the short form.
    EXPECT_EQ(AbsoluteFromSet("../up/./a.fits", "/sets/s1"), "/sets/up/a.fits");
    EXPECT_EQ(RelativeToSet("/sets/up/a.fits", "/sets/s1"), "../up/a.fits");
}

// Paths read from a set are saved as they were read: another drive's calibration frame, an
// absolute path that relating would normalise or whose name holds a '\', a name beginning
// with a blank; every path reads back unchanged after the save.
TEST(IFSet, PathsReadFromASetAreSavedAsRead) {
    const fs::path dir = TestDir();
    const std::string set = (dir / "s.ifset").string();
    // The quotes keep the leading blank of a name, which would otherwise be trimmed from the
    // value.
    WriteText(set,
              "[IFSet]\r\nVersion=1\r\n[Dark]\r\nEnabled=1\r\nFile=\" dark 1.fits\"\r\n"
              "Dark2=C:\\darks\\d1.fits\r\nFlat1=/abs/../x.fits\r\nFlat2=\" flat.fits\"\r\n"
              "Bias1=/data/a\\b.fits\r\n[Images]\r\nCount=2\r\n[Image1]\r\nFile=/abs/../i.png\r\n"
              "[Image2]\r\nFile=D:\\img\\2.png\r\n");
    const TIFMeasurement m = LoadOk(set);
    EXPECT_EQ(m.Dark.File, (dir / " dark 1.fits").string());
    // Dark2 becomes the first entry of the list because number 1 is the File key.
    EXPECT_EQ(m.Dark.Files[vckDark], TStringArray{"C:\\darks\\d1.fits"});
    // The absolute path keeps its ".." part, while the relative one is joined to the set's folder
    // with its blank intact.
    EXPECT_EQ(m.Dark.Files[vckFlat], (TStringArray{"/abs/../x.fits", (dir / " flat.fits").string()}));
    EXPECT_EQ(m.Dark.Files[vckBias], TStringArray{"/data/a\\b.fits"});
    ASSERT_EQ(m.Images.size(), 2u);
    EXPECT_EQ(m.Images[0].File, "/abs/../i.png");
    EXPECT_EQ(m.Images[1].File, "D:\\img\\2.png");

    // Saved over the same file, so the base folder is unchanged and any difference in the text
    // comes from the conversion itself.
    SaveMeasurement(m, set);
    const std::string text = ReadTextFile(set);
    EXPECT_NE(text.find("File=\" dark 1.fits\"\r\nDark2=C:\\darks\\d1.fits\r\nFlat1=/abs/../x.fits\r\n"
                        "Flat2=\" flat.fits\"\r\nBias1=/data/a\\b.fits\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[Image1]\r\nFile=/abs/../i.png\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[Image2]\r\nFile=D:\\img\\2.png\r\n"), std::string::npos) << text;
    const TIFMeasurement back = LoadOk(set);
    EXPECT_EQ(back.Dark.File, m.Dark.File);
    EXPECT_EQ(back.Dark.Files, m.Dark.Files);
    EXPECT_EQ(back.Images[0].File, m.Images[0].File);
    EXPECT_EQ(back.Images[1].File, m.Images[1].File);
}

TEST(IFSet, ValueRoutines) {
    EXPECT_EQ(FloatText(NAN), "");
    EXPECT_EQ(FloatText(632.8), "632.8");
    EXPECT_EQ(FloatText(-1), "-1");
    EXPECT_EQ(FloatText(0.1 + 0.2), "0.30000000000000004");
    // Numbers 1 to 4 return unchanged, while -1, 0 and 5 pass through "auto" and come back as 0.
    for (int c = -1; c <= 5; ++c) EXPECT_EQ(ChannelFromKey(ChannelKey(c)), (c >= 1 && c <= 4) ? c : 0);
    EXPECT_EQ(ChannelKey(0), "auto");
    EXPECT_EQ(ChannelKey(9), "auto");
    EXPECT_EQ(ChannelFromKey("Red"), 2);
    EXPECT_EQ(ChannelFromKey("auto"), 0);

    // Built from text in memory, without a file: a decimal comma, an empty value, a word and a
    // number with blanks around it.
    TVexoIni ini = TVexoIni::FromText("[S]\nA=1,5\nB=\nC=abc\nD= 2.25 \n");
    EXPECT_EQ(ReadSetFloat(ini, "S", "A", 9), 1.5);
    EXPECT_EQ(ReadSetFloat(ini, "S", "B", 9), 9);
    EXPECT_EQ(ReadSetFloat(ini, "S", "C", 9), 9);
    EXPECT_EQ(ReadSetFloat(ini, "S", "D", 9), 2.25);
    EXPECT_EQ(ReadSetFloat(ini, "S", "E", 9), 9);
    // An absent section behaves like an absent key and gives the default.
    EXPECT_EQ(ReadSetFloat(ini, "T", "A", 9), 9);
}

TEST(IFSet, FailedSaveKeepsTheOldSet) {
    const fs::path dir = TestDir();
    const fs::path file = dir / "set.ifset";
    TIFMeasurement old = DefaultMeasurement();
    old.Optics.Title = "old";
    SaveMeasurement(old, file.string());
    const std::string oldText = ReadTextFile(file);
    TIFMeasurement next = old;
    next.Optics.Title = "new";

    // The temporary file cannot be created (a folder of that name is in the way).
    fs::create_directories(dir / "set.ifset.tmp" / "keep");
    // Caught by hand rather than with EXPECT_THROW because the message is checked too; the
    // explicit failure covers the case that nothing is thrown.
    try {
        SaveMeasurement(next, file.string());
        ADD_FAILURE() << "save did not fail";
    } catch (const EIFSetError& e) {
        // Just the beginning is compared, because the reason after the colon depends on the
        // system.
        EXPECT_EQ(std::string(e.what()).rfind("cannot write " + file.string() + ": ", 0), 0u) << e.what();
    }
    EXPECT_EQ(ReadTextFile(file), oldText);
    // The save may clear a stale temporary file, but it must not delete a folder that happens to
    // have that name.
    EXPECT_TRUE(fs::exists(dir / "set.ifset.tmp" / "keep"));
    // Must go before the next steps, since it would make the later saves in this test fail as
    // well.
    fs::remove_all(dir / "set.ifset.tmp");

    // A folder that does not exist.
    const fs::path nowhere = dir / "no such folder" / "set.ifset";
    EXPECT_THROW(SaveMeasurement(next, nowhere.string()), EIFSetError);
    // A save does not create the folder it is pointed at.
    EXPECT_FALSE(fs::exists(nowhere.parent_path()));

    // A read-only folder: only meaningful without root rights, which ignore the mode.
    if (::geteuid() != 0) {
        // Without write permission on the folder no temporary file can be created in it, although
        // the set file itself could still be opened.
        fs::permissions(dir, fs::perms::owner_write, fs::perm_options::remove);
        EXPECT_THROW(SaveMeasurement(next, file.string()), EIFSetError);
        // Restored straight away so that the steps below, and the clean-up at the start of the
        // next run, can change the folder again.
        fs::permissions(dir, fs::perms::owner_write, fs::perm_options::add);
        EXPECT_EQ(ReadTextFile(file), oldText);
    }

    // A stale temporary file from an earlier crash does not stop the save.
    WriteText(dir / "set.ifset.tmp", "half a set");
    SaveMeasurement(next, file.string());
    // The new title shows that the half-written leftover was replaced and did not end up in the
    // set.
    EXPECT_EQ(LoadOk(file).Optics.Title, "new");
    EXPECT_FALSE(fs::exists(dir / "set.ifset.tmp"));
}
