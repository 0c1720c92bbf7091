// The user guide that the build puts beside the program: it exists where the Help command
// looks for it, and it is a PDF that a reader opens, with the guide's text in it.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

// The output of a shell command, or nothing when it cannot run.
std::string RunCommand(const std::string& command, int& status) {
    std::string out;
    status = -1;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    status = ::pclose(p);
    return out;
}

// The value of a "Key:   value" line of pdfinfo, or "" when the key is missing.
std::string InfoValue(const std::string& info, const std::string& key) {
    const std::size_t at = info.find(key + ":");
    if (at == std::string::npos) return {};
    std::size_t b = at + key.size() + 1;
    while (b < info.size() && info[b] == ' ') ++b;
    const std::size_t e = info.find('\n', b);
    return info.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

bool HaveTool(const char* name) {
    int status = 0;
    RunCommand(std::string("command -v ") + name + " >/dev/null 2>&1", status);
    return status == 0;
}

}  // namespace

TEST(UserGuide, BuiltBesideTheProgramAndOpensAsPdf) {
    const fs::path guide = VEXO_USER_GUIDE_PDF;
    // Where the Help command of the program looks: its folder + "Help/VexoIF-UserGuide.pdf".
    EXPECT_EQ(guide.filename(), "VexoIF-UserGuide.pdf");
    EXPECT_EQ(guide.parent_path().filename(), "Help");
    EXPECT_TRUE(fs::exists(guide.parent_path().parent_path() / "VexoIF")) << guide;
    ASSERT_TRUE(fs::is_regular_file(guide)) << guide;
    EXPECT_GT(fs::file_size(guide), 2000u);

    if (!HaveTool("pdfinfo") || !HaveTool("pdftotext")) GTEST_SKIP() << "poppler-utils are not installed";
    int status = 0;
    const std::string info = RunCommand("pdfinfo '" + guide.string() + "' 2>&1", status);
    ASSERT_EQ(status, 0) << info;
    EXPECT_EQ(InfoValue(info, "Title"), "VexoIF user guide") << info;
    EXPECT_NE(InfoValue(info, "Page size").find("(A4)"), std::string::npos) << info;
    EXPECT_GE(std::atoi(InfoValue(info, "Pages").c_str()), 2) << info;

    const std::string text = RunCommand("pdftotext -layout '" + guide.string() + "' - 2>&1", status);
    ASSERT_EQ(status, 0) << text;
    for (const char* heading :
         {"QUICK START", "TOOLBAR AND MENU", "PAGE \"OPTICS AND TEST\"", "PAGE \"INTERFEROGRAMS\"",
          "PAGE \"PHASE\"", "PAGE \"RESULT\"", "PAGE \"AVERAGE\"", "SET FILES (.ifset)",
          "JOBS FOR VEXOANALYSER", "--batch", "result.ini"})
        EXPECT_NE(text.find(heading), std::string::npos) << heading;
}
