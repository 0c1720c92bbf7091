/*
 * Checks how lists of calibration frames are counted, named, summarised and stored as numbered
 * keys in an ini section. Most cases go round trip: a single dark is merged into the lists and
 * split off again, or lists are written relative to a base folder and read back as full paths. No
 * files are created, so the paths are just text and may follow Unix or Windows rules on the same
 * machine.
 */
#include "VexoCalibration.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace vexo;
namespace fs = std::filesystem;

namespace {

// The lists are positional and must keep the order in which vckDark, vckFlat, vckFlatDark and
// vckBias index them.
TVexoCalibFiles Files(TStringArray dark, TStringArray flat, TStringArray flatDark, TStringArray bias) {
    return {std::move(dark), std::move(flat), std::move(flatDark), std::move(bias)};
}

}  // namespace

TEST(CalibFiles, KindsNamesAndCounts) {
    EXPECT_EQ(CalibKindKey(vckDark), "Dark");
    EXPECT_EQ(CalibKindKey(vckFlatDark), "FlatDark");
    EXPECT_EQ(CalibKindName(vckFlat), "Flat");
    EXPECT_EQ(CalibKindName(vckFlatDark), "Flat dark");
    EXPECT_EQ(CalibKindName(vckBias), "Bias (offset)");
    // A value outside the enumeration falls through to the bias name instead of failing.
    EXPECT_EQ(CalibKindName(static_cast<TVexoCalibKind>(9)), "Bias (offset)");
    EXPECT_EQ(CalibFileCount(Files({"a", "b"}, {"c"}, {}, {"d"})), 4);
    EXPECT_EQ(CalibFileCount(TVexoCalibFiles{}), 0);
    const TVexoCalibMasters empty;
    EXPECT_FALSE(empty.Valid);
    EXPECT_TRUE(empty.Dark.R.empty());
}

TEST(CalibFiles, MergeAndSplitSingleDark) {
    const TVexoCalibFiles f = Files({"d2", "d3"}, {"f1"}, {}, {});
    // A name of blanks alone counts as no single dark, so the lists come back unchanged.
    EXPECT_EQ(MergeSingleDark(f, "  "), f);
    const TVexoCalibFiles m = MergeSingleDark(f, "d1");
    // The single dark goes to the front, which is where SplitSingleDark takes it from again.
    EXPECT_EQ(m[vckDark], (TStringArray{"d1", "d2", "d3"}));
    std::string single;
    TVexoCalibFiles back;
    SplitSingleDark(m, single, back);
    EXPECT_EQ(single, "d1");
    EXPECT_EQ(back, f);
    // With no darks to split, the single name is emptied, replacing the "d1" left from above, and
    // the other kinds pass through.
    SplitSingleDark(Files({}, {"f"}, {}, {}), single, back);
    EXPECT_EQ(single, "");
    EXPECT_EQ(back[vckFlat], TStringArray{"f"});
}

TEST(CalibFiles, Summary) {
    EXPECT_EQ(CalibFilesSummary("", {}), "not chosen");
    EXPECT_EQ(CalibFilesSummary("/x/dark1.fits", {}), "dark1.fits");
    EXPECT_EQ(CalibFilesSummary("C:\\x\\dark1.fits", {}), "dark1.fits") << "a name from a Windows set";
    EXPECT_EQ(CalibFilesSummary("", Files({}, {"/f.fits"}, {}, {})), "flat 1 file(s)");
    // The single dark is counted with the listed ones, 1 + 2 = 3, and kinds without files are left
    // out.
    EXPECT_EQ(CalibFilesSummary("d1", Files({"d2", "d3"}, {}, {"fd"}, {})), "dark 3, flat dark 1 file(s)");
    EXPECT_EQ(CalibFilesSummary("", Files({"d"}, {"f", "f", "f", "f", "f"}, {"a", "b"}, {"b"})),
              "dark 1, flat 5, flat dark 2, bias 1 file(s)");
}

TEST(CalibFiles, KeysWrittenRelativeAndReadBack) {
    TVexoIni ini;
    const std::string base = "/data/sets";
    const TVexoCalibFiles f = Files({"/data/sets/d2.fits", "/data/sets/sub/d3.fits"}, {"/data/flats/f1.fits"},
                                    {}, {"/other/b.fits"});
    WriteCalibFiles(ini, "Dark", base, f);
    // Listed darks are numbered from 2, while the other kinds start at 1.
    EXPECT_EQ(ini.ReadSection("Dark"), (std::vector<std::string>{"Dark2", "Dark3", "Flat1", "Bias1"}));
    EXPECT_EQ(ini.ReadString("Dark", "Dark2", ""), "d2.fits");
    EXPECT_EQ(ini.ReadString("Dark", "Dark3", ""), "sub/d3.fits");
    EXPECT_EQ(ini.ReadString("Dark", "Flat1", ""), "../flats/f1.fits");
    EXPECT_EQ(ini.ReadString("Dark", "Bias1", ""), "../../other/b.fits");
    TVexoCalibFiles back;
    // An entry left over from before must vanish, because reading replaces the lists and does not
    // append to them.
    back[vckFlatDark] = {"stale"};
    ReadCalibFiles(ini, "Dark", base + "/", back);
    EXPECT_EQ(back, f);

    // The set moved with its files: the relative names follow.
    ReadCalibFiles(ini, "Dark", "/mnt/usb/sets", back);
    EXPECT_EQ(back[vckDark][1], "/mnt/usb/sets/sub/d3.fits");

    TVexoIni plain;
    WriteCalibFiles(plain, "Dark", "", Files({}, {"rel/f.fits"}, {}, {}));
    EXPECT_EQ(plain.ReadString("Dark", "Flat1", ""), "rel/f.fits") << "no base folder: unchanged";
}

// A list read from a set and written back keeps every path: another system's paths, paths that
// relating would normalise, names with a '\' or beginning with a blank; quoted where needed.
TEST(CalibFiles, PathsReadAndWrittenBackStayThePaths) {
    // Stored is the ini text, Read the path it gives with base folder /sets, and Written the value
    // put back for that path. Quotes belong to the stored value and protect blanks at either end.
    struct TCase {
        std::string Stored, Read, Written;
    };
    // A '\' becomes '/' only in relative values: flats\f1.fits turns into /sets/flats/f1.fits,
    // while /data/a\b.fits keeps its backslash as part of the name.
    const TCase cases[] = {
        {"C:\\darks\\d1.fits", "C:\\darks\\d1.fits", "C:\\darks\\d1.fits"},
        {"\\\\server\\share\\d.fits", "\\\\server\\share\\d.fits", "\\\\server\\share\\d.fits"},
        {"/abs/../x.fits", "/abs/../x.fits", "/abs/../x.fits"},
        {"/data/a\\b.fits", "/data/a\\b.fits", "/data/a\\b.fits"},
        {"\" d1.fits\"", "/sets/ d1.fits", "\" d1.fits\""},
        {"\"sub/trail .fits \"", "/sets/sub/trail .fits ", "\"sub/trail .fits \""},
        {"flats\\f1.fits", "/sets/flats/f1.fits", "flats/f1.fits"},
        {"/sets/img/./f.fits", "/sets/img/./f.fits", "/sets/img/./f.fits"},
        {"/sets/img/f.fits", "/sets/img/f.fits", "img/f.fits"},
        {"../up/f.fits", "/up/f.fits", "../up/f.fits"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Stored);
        // The same value is used for Dark2 and Flat1, so both numbering starts are covered.
        const TVexoIni ini =
            TVexoIni::FromText("[Dark]\r\nDark2=" + c.Stored + "\r\nFlat1=" + c.Stored + "\r\n");
        TVexoCalibFiles f;
        ReadCalibFiles(ini, "Dark", "/sets", f);
        ASSERT_EQ(f[vckDark], TStringArray{c.Read});
        ASSERT_EQ(f[vckFlat], TStringArray{c.Read});
        TVexoIni out;
        WriteCalibFiles(out, "Dark", "/sets", f);
        EXPECT_EQ(out.ReadString("Dark", "Dark2", ""), c.Written);
        // Going through ToText and FromText shows that the quoting survives the text form, not
        // just the values in memory.
        const TVexoIni again = TVexoIni::FromText(out.ToText());
        TVexoCalibFiles back;
        ReadCalibFiles(again, "Dark", "/sets", back);
        EXPECT_EQ(back, f);
    }
}

TEST(CalibFiles, ReadingStopsAtGapAndResolvesValues) {
    // Dark1 is not part of the list and Dark5 lies behind the gap. The empty Flat3 ends the flats,
    // so Flat4 is not reached, and the blanks around Flat2's value are dropped.
    const TVexoIni ini = TVexoIni::FromText(
        "[Dark]\r\nDark1=ignored.fits\r\nDark2=a.fits\r\nDark3=b.fits\r\nDark5=c.fits\r\n"
        "Flat1=images\\flat1.fits\r\nFlat2= images/flat2.fits \r\nFlat3=\r\nFlat4=x.fits\r\n"
        "FlatDark1=/frames/fd.fits\r\nBias1=C:\\frames\\bias.fits\r\nBias2=..\\up\\b.fits\r\n");
    TVexoCalibFiles f;
    ReadCalibFiles(ini, "Dark", "/sets", f);
    EXPECT_EQ(f[vckDark], (TStringArray{"/sets/a.fits", "/sets/b.fits"})) << "stops at the missing Dark4";
    EXPECT_EQ(f[vckFlat], (TStringArray{"/sets/images/flat1.fits", "/sets/images/flat2.fits"}));
    EXPECT_EQ(f[vckFlatDark], TStringArray{"/frames/fd.fits"});
    EXPECT_EQ(f[vckBias], (TStringArray{"C:\\frames\\bias.fits", "/up/b.fits"}))
        << "a drive path stays as it is";

    // Without a base folder a relative value is taken from the current folder.
    ReadCalibFiles(ini, "Dark", "", f);
    EXPECT_EQ(f[vckDark][0], (fs::current_path() / "a.fits").string());
    // A missing section still empties the lists filled by the previous read.
    ReadCalibFiles(ini, "Missing", "/sets", f);
    EXPECT_EQ(CalibFileCount(f), 0);
}
