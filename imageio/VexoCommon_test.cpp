/*
 * Checks the path, migration, rename and clock helpers against real files and real environment
 * variables. Tests that write files start from an emptied folder below the build folder, and
 * changed variables are put back when their scope ends, so leftovers do not influence later tests.
 * Some expectations contain the test program's own name, so the executable has to be called
 * VexoCommon_test.
 */
#include "VexoCommon.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace vexo;
namespace fs = std::filesystem;

namespace {

// Removing the folder first matters for the migration test: a target left by an earlier run would
// stop the copy.
fs::path TempDir(const char* name) {
    fs::path d = fs::path(VEXO_BINARY_DIR) / "test-tmp" / "common" / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// The stream closes when the function returns, so the text is in the file before the code under
// test opens it.
void WriteFile(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
}

std::string ReadFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Sets an environment variable for one scope and restores it afterwards.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied because the pointer from getenv may become invalid once the
        // variable is changed.
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        // A null value removes the variable, which is a different case from setting it to an empty
        // text.
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        // A variable that did not exist before is removed again, not left behind as an empty one.
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

  private:
    std::string name_, old_;
    bool had_ = false;
};

}  // namespace

// The table covers folding to the suite's spelling, removal of folder and extension, a name
// outside the suite that keeps its own spelling, and the empty name, which gives "VexoAnalyser".
TEST(VexoCommon, ProgramNamesFollowTheSuiteTable) {
    struct Case {
        const char* exe;
        const char* name;
    } cases[] = {{"vexoif.exe", "VexoIF"},
                 {"/opt/suite/VEXOANALYSER", "VexoAnalyser"},
                 {"C:/x/vexoshartman.exe", "VexoSHartman"},
                 {"tool.exe", "tool"},
                 {"/usr/bin/VexoIF", "VexoIF"},
                 {"", "VexoAnalyser"}};
    for (const auto& c : cases) EXPECT_EQ(SuiteProgramNameFor(c.exe), c.name) << c.exe;
    // Takes the name from the running executable, so renaming the test target breaks this line.
    EXPECT_EQ(SuiteProgramName(), "VexoCommon_test");
}

// The scopes follow the order of precedence: the suite's own variable first, then XDG_CONFIG_HOME,
// then the home folder.
TEST(VexoCommon, ConfigFolderFromEnvironment) {
    {
        ScopedEnv e("VEXO_CONFIG_DIR", "rel/cfg");
        const std::string expect = (fs::current_path() / "rel" / "cfg").string() + "/";
        EXPECT_EQ(SuiteConfigDir(), expect);
    }
    {
        // The doubled slash is collapsed and the result still ends in exactly one slash.
        ScopedEnv e("VEXO_CONFIG_DIR", "/tmp/abs//x/");
        EXPECT_EQ(SuiteConfigDir(), "/tmp/abs/x/");
    }
    {
        // An empty variable is treated like a missing one, so the next rule applies.
        ScopedEnv e("VEXO_CONFIG_DIR", "");
        ScopedEnv x("XDG_CONFIG_HOME", "/xdg/home");
        EXPECT_EQ(SuiteConfigDir(), "/xdg/home/VexoAnalyser/");
    }
    {
        ScopedEnv e("VEXO_CONFIG_DIR", nullptr);
        ScopedEnv x("XDG_CONFIG_HOME", nullptr);
        ScopedEnv h("HOME", "/home/someone");
        EXPECT_EQ(SuiteConfigDir(), "/home/someone/.config/VexoAnalyser/");
    }
}

TEST(VexoCommon, ProgramFilesInConfigFolder) {
    const fs::path dir = TempDir("cfg");
    // The "suite" folder does not exist yet, so finding it below proves that ProgramConfigFile
    // made it.
    ScopedEnv e("VEXO_CONFIG_DIR", (dir / "suite").c_str());
    const std::string base = (dir / "suite").string() + "/";
    EXPECT_EQ(ProgramConfigFile("VexoIF"), base + "VexoIF.cfg");
    EXPECT_TRUE(fs::is_directory(base)) << "the config folder is created";
    EXPECT_EQ(ProgramConfigFile(), base + "VexoCommon_test.cfg");
    EXPECT_EQ(ProgramDataDir("VexoIF"), base + "VexoIF/");
    EXPECT_TRUE(fs::is_directory(base + "VexoIF"));
    // The guide's path follows the executable's folder, not the configuration folder, and the file
    // need not exist.
    EXPECT_EQ(UserGuidePath("VexoIF"), ExecutableFolder() + "Help/VexoIF-UserGuide.pdf");
}

TEST(VexoCommon, MigrateLegacyFileCopiesOnlyOnce) {
    const fs::path dir = TempDir("migrate");
    WriteFile(dir / "old1.ini", "first");
    WriteFile(dir / "old2.ini", "second");
    const std::string target = (dir / "new" / "sub" / "VexoIF.cfg").string();
    // The empty name, the missing file and the target itself have to be passed over before
    // old1.ini is reached; old2.ini shows that the search stops at the first hit.
    const TStringArray cands = {"", (dir / "missing.ini").string(), target, (dir / "old1.ini").string(),
                                (dir / "old2.ini").string()};
    EXPECT_EQ(MigrateLegacyFile(target, cands), (dir / "old1.ini").string());
    // The content also proves that the two missing folder levels "new" and "sub" were created.
    EXPECT_EQ(ReadFile(target), "first");
    // The target exists now: nothing more is copied.
    WriteFile(dir / "old1.ini", "changed");
    EXPECT_EQ(MigrateLegacyFile(target, cands), "");
    EXPECT_EQ(ReadFile(target), "first");
    EXPECT_EQ(MigrateLegacyFile("", cands), "");
    EXPECT_EQ(MigrateLegacyFile((dir / "t2").string(), {(dir / "none").string()}), "");
    EXPECT_FALSE(fs::exists(dir / "t2"));
    // A copy that cannot be completed leaves nothing under the target's name.
    fs::create_directories(dir / "t3.cfg.tmp");
    EXPECT_EQ(MigrateLegacyFile((dir / "t3.cfg").string(), {(dir / "old2.ini").string()}), "");
    EXPECT_FALSE(fs::exists(dir / "t3.cfg"));
}

TEST(VexoCommon, ReplaceFileAtomic) {
    const fs::path dir = TempDir("replace");
    const std::string tmp = (dir / "r.ini.tmp").string(), fin = (dir / "r.ini").string();
    // Starts with a text so that a message left from before would be noticed.
    std::string err = "stale";
    EXPECT_FALSE(ReplaceFileAtomic(tmp, fin, err));
    EXPECT_EQ(err, "cannot write " + tmp);

    WriteFile(fin, "old");
    WriteFile(tmp, "new");
    EXPECT_TRUE(ReplaceFileAtomic(tmp, fin, err));
    EXPECT_TRUE(err.empty());
    EXPECT_EQ(ReadFile(fin), "new");
    // The temporary name is gone because the file is moved, not copied.
    EXPECT_FALSE(fs::exists(tmp));

    // A folder in the final place cannot be replaced; the temporary file is removed.
    fs::create_directories(dir / "busy" / "x");
    WriteFile(tmp, "new");
    const std::string busy = (dir / "busy").string();
    EXPECT_FALSE(ReplaceFileAtomic(tmp, busy, err));
    EXPECT_EQ(err, "cannot replace " + busy);
    EXPECT_FALSE(fs::exists(tmp));
}

TEST(VexoCommon, ClockVersionPlatformLibraries) {
    const double t0 = ElapsedMs();
    EXPECT_GE(t0, 0.0);
    // A bound of one minute is generous for a test start and still catches a wrong unit.
    EXPECT_LT(t0, 60000.0);
    EXPECT_GE(ElapsedMs(), t0);

    EXPECT_EQ(ProgramFileVersion(), VEXO_VERSION_TEXT);
    EXPECT_FALSE(ProgramFileVersion().empty());
    // This path is a link to the running program, so it tests recognition by file identity.
    EXPECT_EQ(GetFileVersionText("/proc/self/exe"), VEXO_VERSION_TEXT);
    EXPECT_EQ(GetFileVersionText("/no/such/file"), "");
    // Gives an empty text whether the file is absent or present, so the test does not depend on
    // the machine.
    EXPECT_EQ(GetFileVersionText("/etc/hostname"), "");

#if defined(__x86_64__)
    EXPECT_EQ(PlatformName(), "Linux x86_64");
#endif
    const TStringArray libs = LibRawCandidates();
    // Stops the test here if the list is too short for the indexed reads that follow.
    ASSERT_GE(libs.size(), 3u);
    EXPECT_EQ(libs[0], ExecutableFolder() + "lib/libraw.so");
    EXPECT_EQ(libs[1], ExecutableFolder() + "libraw.so");
    EXPECT_EQ(libs.back(), "libraw.so");
    EXPECT_EQ(ProgramLoadAddress(), 0u);
    EXPECT_EQ(DialogFilterText("Images|*.png"), "Images|*.png");
}
