/*
 * Google Test cases that fix the INI class's behaviour: parsing, typed reads with defaults,
 * editing, number format under another locale, and files. The first four work on text in memory;
 * the last two write below VEXO_BINARY_DIR, each in a folder of its own that TempDir empties
 * first. Expected texts are compared with their CR LF line ends, so a change to ToText's layout
 * shows up here.
 */
#include "VexoIni.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

using namespace vexo;
namespace fs = std::filesystem;

namespace {

// Removes what an earlier run left before creating the folder anew, so the checks for missing
// files start from an empty one. Two tests sharing a name would delete each other's files.
fs::path TempDir(const char* name) {
    fs::path d = fs::path(VEXO_BINARY_DIR) / "test-tmp" / "ini" / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// Binary mode hands back the bytes unchanged for the CR LF comparison. A file that cannot be
// opened gives an empty string, so the comparison fails rather than this helper.
std::string ReadFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

// The text mixes CR LF, LF and, after Diameter=200,5, a lone CR, so the line splitting is tested
// along with the key rules.
TEST(VexoIni, ProfileTextRules) {
    const TVexoIni ini = TVexoIni::FromText(
        "\xEF\xBB\xBF"
        "orphan=before any section\r\n"
        "; a comment\r\n"
        "[Optics]\r\n"
        "  Name  =  Mirror 200  \r\n"
        "name=second is ignored\n"
        "Diameter=200,5\r"
        "Focal=1200.25\n"
        "no equals sign here\n"
        "=no key\n"
        "Title=a=b\n"
        "[ images ]\n"
        "Count=2\n"
        "[no closing bracket=kept as a key\n"
        "[OPTICS]\n"
        "Extra=from the repeated section\n"
        "Diameter=99\n");
    EXPECT_EQ(ini.ReadString("optics", "NAME", "x"), "Mirror 200");
    // The comma is read as the decimal point. The 99 of the repeated section would show up here if
    // a later section overrode the first.
    EXPECT_EQ(ini.ReadFloat("Optics", "Diameter", 0), 200.5);
    EXPECT_EQ(ini.ReadFloat("Optics", "Focal", 0), 1200.25);
    EXPECT_EQ(ini.ReadString("Optics", "Title", ""), "a=b");
    // Only the first of two equal section names is looked up; the second stays in the file.
    EXPECT_EQ(ini.ReadString("Optics", "Extra", "def"), "def");
    EXPECT_EQ(ini.ReadInteger("Images", "count", 0), 2);
    EXPECT_EQ(ini.ReadString("images", "[no closing bracket", ""), "kept as a key");
    EXPECT_EQ(ini.ReadString("Optics", "orphan", "def"), "def");
    // Names are trimmed, as for [ images ], but keep the case they were written in.
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Optics", "images", "OPTICS"}));
    EXPECT_EQ(ini.ReadSection("optics"), (std::vector<std::string>{"Name", "Diameter", "Focal", "Title"}));
    EXPECT_NE(ini.ToText().find("[OPTICS]\r\nExtra=from the repeated section\r\n"), std::string::npos);
    EXPECT_FALSE(ini.SectionExists("Missing"));
    EXPECT_TRUE(ini.ValueExists("OPTICS", "focal"));
    EXPECT_FALSE(ini.ValueExists("Optics", "Missing"));
}

TEST(VexoIni, TypedReadsAndDefaults) {
    const TVexoIni ini = TVexoIni::FromText(
        "[S]\nhex1=$1F\nhex2=0x10\nneg=-7\nbig=99999999999\nbad=12a\nempty=\n"
        "f1= 3,25 \nf2=1e3\nfnan=nan\nb1=1\nb0=0\nbt=True\nbf=false\nbx=yes\nb5=5\n");
    EXPECT_EQ(ini.ReadInteger("S", "hex1", 0), 31);
    EXPECT_EQ(ini.ReadInteger("S", "hex2", 0), 16);
    EXPECT_EQ(ini.ReadInteger("S", "neg", 0), -7);
    // 99999999999 fits long long; the range test in ReadInteger turns it down.
    EXPECT_EQ(ini.ReadInteger("S", "big", 4), 4) << "out of int range";
    EXPECT_EQ(ini.ReadInteger("S", "bad", 4), 4);
    EXPECT_EQ(ini.ReadInteger("S", "empty", 4), 4);
    EXPECT_EQ(ini.ReadInteger("S", "missing", 4), 4);
    EXPECT_EQ(ini.ReadFloat("S", "f1", 0), 3.25);
    EXPECT_EQ(ini.ReadFloat("S", "f2", 0), 1000.0);
    EXPECT_EQ(ini.ReadFloat("S", "fnan", 9), 9);
    EXPECT_EQ(ini.ReadFloat("S", "empty", 9), 9);
    EXPECT_TRUE(ini.ReadBool("S", "b1", false));
    EXPECT_FALSE(ini.ReadBool("S", "b0", true));
    EXPECT_TRUE(ini.ReadBool("S", "bt", false));
    EXPECT_FALSE(ini.ReadBool("S", "bf", true));
    // bx is read with both defaults, because a single read could not tell a returned default from
    // a fixed answer.
    EXPECT_TRUE(ini.ReadBool("S", "bx", true)) << "unparsable gives the default";
    EXPECT_FALSE(ini.ReadBool("S", "bx", false));
    EXPECT_TRUE(ini.ReadBool("S", "b5", false));
    EXPECT_TRUE(ini.ReadBool("S", "missing", true));
}

TEST(VexoIni, WriteReadBackAndEditing) {
    TVexoIni ini;
    ini.WriteString("Main", "Title", "two\r\nlines");
    ini.WriteFloat("Main", "Pi", 3.141592653589793);
    ini.WriteFloat("Main", "Tiny", 1e-300);
    ini.WriteFloat("Main", "Nan", std::numeric_limits<double>::quiet_NaN());
    ini.WriteInteger("Main", "Big", 5000000000LL);
    ini.WriteBool("Main", "On", true);
    ini.WriteString("Other", "K", "v");
    ini.WriteString("MAIN", "title", "replaced");  // same key, other case: replaces in place
    EXPECT_EQ(ini.ToText(),
              "[Main]\r\nTitle=replaced\r\nPi=3.141592653589793\r\nTiny=1e-300\r\nNan=\r\n"
              "Big=5000000000\r\nOn=1\r\n\r\n[Other]\r\nK=v\r\n");
    TVexoIni back = TVexoIni::FromText(ini.ToText());
    EXPECT_EQ(back.ReadFloat("Main", "Pi", 0), 3.141592653589793);
    EXPECT_EQ(back.ReadFloat("Main", "Tiny", 0), 1e-300);
    // The empty value is no number, so the NaN comes from the default; the next check shows that
    // the key itself was stored.
    EXPECT_TRUE(std::isnan(back.ReadFloat("Main", "Nan", std::numeric_limits<double>::quiet_NaN())));
    EXPECT_TRUE(back.ValueExists("Main", "Nan"));
    EXPECT_TRUE(back.ReadBool("Main", "On", false));

    ini.WriteString("Main", "Title", "a\nb");
    EXPECT_EQ(ini.ReadString("Main", "Title", ""), "a b") << "no line can be injected";
    ini.DeleteKey("main", "PI");
    EXPECT_FALSE(ini.ValueExists("Main", "Pi"));
    ini.EraseSection("other");
    EXPECT_EQ(ini.ReadSections(), std::vector<std::string>{"Main"});
    ini.Clear();
    EXPECT_TRUE(ini.ReadSections().empty());
}

TEST(VexoIni, NumbersStayInvariantUnderCommaLocale) {
    // Asks for the current locale without changing it. The string is copied because a later
    // setlocale may overwrite it.
    const char* old = std::setlocale(LC_ALL, nullptr);
    std::string saved = old ? old : "C";
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
    TVexoIni ini;
    // Formatted while the decimal sign of the locale is a comma; output that followed the locale
    // would be 1234,5.
    ini.WriteFloat("S", "x", 1234.5);
    const std::string text = ini.ToText();
    TVexoIni back = TVexoIni::FromText("[S]\nx=1234.5\ny=2,5\n");
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(text, "[S]\r\nx=1234.5\r\n");
    EXPECT_EQ(back.ReadFloat("S", "x", 0), 1234.5);
    EXPECT_EQ(back.ReadFloat("S", "y", 0), 2.5);
}

TEST(VexoIni, FilesSavedAtomicallyAndLoaded) {
    const fs::path dir = TempDir("files");
    const std::string name = (dir / "set.ifset").string();
    TVexoIni ini;
    std::string err;
    ASSERT_TRUE(ini.LoadFromFile(name, err)) << "a missing file is an empty INI";
    EXPECT_TRUE(err.empty());
    EXPECT_TRUE(ini.ReadSections().empty());

    ini.WriteString("IFSet", "Version", "1");
    ASSERT_TRUE(ini.SaveToFile(name, err)) << err;
    EXPECT_FALSE(fs::exists(name + ".tmp"));
    EXPECT_EQ(ReadFile(name), "[IFSet]\r\nVersion=1\r\n");

    // Saving over an existing file replaces it whole.
    ini.WriteString("IFSet", "Version", "2");
    ASSERT_TRUE(ini.SaveToFile(name, err)) << err;
    TVexoIni back;
    ASSERT_TRUE(back.LoadFromFile(name, err)) << err;
    EXPECT_EQ(back.ReadInteger("IFSet", "Version", 0), 2);

    // A folder cannot be loaded; a file in a missing folder cannot be saved.
    EXPECT_FALSE(back.LoadFromFile(dir.string(), err));
    EXPECT_FALSE(err.empty());
    // Two folder levels are missing, and saving is expected to fail rather than create them.
    const std::string bad = (dir / "no" / "such" / "x.ini").string();
    EXPECT_FALSE(ini.SaveToFile(bad, err));
    // rfind from position 0 is a test for the prefix; the reason after it is left open.
    EXPECT_EQ(err.rfind("cannot write " + bad + ": ", 0), 0u) << err;
}

TEST(VexoIni, SaveOverUnwritableTargetLeavesNoTemporary) {
    const fs::path dir = TempDir("blocked");
    // A folder in the target's place cannot be replaced by a file.
    const fs::path target = dir / "target.ini";
    // The subfolder makes the target a folder with content, so it cannot be swapped out as an
    // empty one could.
    fs::create_directories(target / "sub");
    TVexoIni ini;
    ini.WriteString("A", "b", "c");
    std::string err;
    EXPECT_FALSE(ini.SaveToFile(target.string(), err));
    EXPECT_EQ(err, "cannot replace " + target.string() + ": it is a folder");
    EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}
