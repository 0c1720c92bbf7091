/*
 * Checks how job options are read, how numbers and foreign text become single ini lines, and what
 * lands in result.ini and status.ini. The two tests that write files each start with a temp folder
 * that does not exist yet, so the writers have to create it, and remove it at the end. Files are
 * read back as raw bytes, because the CR LF line ends are part of what is checked.
 */
#include "VexoContract.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "VexoIni.h"

using namespace vexo;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps CR LF as written on platforms that translate line ends. A file that cannot be
// opened gives an empty string, so the comparison after it fails.
std::string ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Returns a path only; the folder is not created. The process id keeps parallel runs apart, and
// remove_all clears what an aborted run with the same id left behind.
fs::path TempDir(const char* name) {
    fs::path d =
        fs::temp_directory_path() / ("vexo_contract_" + std::string(name) + "_" + std::to_string(getpid()));
    fs::remove_all(d);
    return d;
}

}  // namespace

TEST(Contract, ParseOptions) {
    TVexoContract c;
    ParseContract(c, {"--out="});
    EXPECT_FALSE(c.Active);

    ParseContract(c, {"--job=/tmp/a.ifset", "--out=/tmp/out", "--batch", "--setup", "--parent-pid=123"});
    EXPECT_TRUE(c.Active);
    EXPECT_EQ(c.JobFile, "/tmp/a.ifset");
    EXPECT_EQ(c.OutDir, "/tmp/out/");
    EXPECT_TRUE(c.Batch);
    EXPECT_FALSE(c.Setup);
    EXPECT_EQ(c.ParentPid, 123);

    // The struct still holds JobFile, Batch and ParentPid from the call before, so these checks
    // also show that parsing starts from defaults. A bare --job without '=' gives no value, and
    // abc as a pid gives 0.
    ParseContract(c, {"--out=/tmp/out/", "--SETUP", "--Batch", "--setup", "--parent-pid=abc", "--job"});
    EXPECT_EQ(c.OutDir, "/tmp/out/") << "a given delimiter is not doubled";
    EXPECT_FALSE(c.Batch);
    EXPECT_TRUE(c.Setup);
    EXPECT_EQ(c.ParentPid, 0);
    EXPECT_TRUE(c.JobFile.empty());

    // The empty --out= must not wipe out rel/dir, while the second --job replaces the first.
    ParseContract(c, {"--parent-pid=-7", "--out=rel/dir", "--out=", "--job=x.ifset", "--job=y.ifset"});
    EXPECT_EQ(c.ParentPid, -7);
    EXPECT_TRUE(fs::path(c.OutDir).is_absolute());
    EXPECT_EQ(c.OutDir.back(), '/');
    EXPECT_EQ(fs::path(c.JobFile).filename(), "y.ifset") << "a later option overrides";

    std::string v;
    // An empty value is still a match, which only the return value tells apart from no match. The
    // name has to be followed directly by '=', and its case counts.
    EXPECT_TRUE(MatchOptionValue("--job=", "--job", v));
    EXPECT_EQ(v, "");
    EXPECT_FALSE(MatchOptionValue("--jobx=1", "--job", v));
    EXPECT_FALSE(MatchOptionValue("--JOB=1", "--job", v));
}

TEST(Contract, FloatToIni) {
    EXPECT_EQ(FloatToIni(NAN), "");
    EXPECT_EQ(FloatToIni(INFINITY), "");
    EXPECT_EQ(FloatToIni(632.8), "632.8");
    EXPECT_EQ(FloatToIni(1.0 / 3.0), "0.3333333333");
    EXPECT_EQ(FloatToIni(25), "25");
}

TEST(Contract, ResultIniIsCompleteAndOneLinePerValue) {
    const fs::path dir = TempDir("result");
    TVexoContractResult r;
    InitContractResult(r, "VexoIF", "1.0.0.0");
    EXPECT_EQ(r.Status, "failed");
    EXPECT_TRUE(std::isnan(r.RmsNm));
    r.Status = "ok";
    r.Reliability = "HIGH";
    r.Warnings = "first\r\nsecond\nthird\r\n";
    // Every number differs from the others, so a value written under another key shows.
    r.WavelengthNm = 632.8;
    r.DiameterMm = 254;
    r.RmsNm = 21.5;
    r.PvNm = 98.25;
    r.Strehl = 0.9375;
    r.RmsUncNm = 1.125;
    // Unjoined, these breaks would open a [Files] section too early and plant a key in it; the
    // expected line keeps all three pieces inside the value of Set.
    r.SetFile = "/x/evil\r\n[Files]\r\nWft=hack";
    r.WftFile = "wavefront.wft";
    r.ProtocolFile = "protocol.txt";
    std::string err;
    ASSERT_TRUE(WriteContractResult(dir.string(), r, err)) << err;
    EXPECT_FALSE(fs::exists(dir / "result.ini.tmp"));
    const std::string text = ReadAll(dir / "result.ini");

    // Line by line as the host reads it; only the time is checked by its form.
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find("\r\n", at);
        // This has to be an assert: going on with npos would wrap end + 2 round to 1, and the loop
        // would never finish.
        ASSERT_NE(end, std::string::npos) << "every line ends with CR LF: " << text;
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    const std::vector<std::string> expected = {"[Result]",
                                               "Contract=1",
                                               "Module=VexoIF",
                                               "Version=1.0.0.0",
                                               "Status=ok",
                                               "Reliability=HIGH",
                                               "Warnings=first | second | third",
                                               "WavelengthNm=632.8",
                                               "DiameterMm=254",
                                               "Surface=0",
                                               "RmsNm=21.5",
                                               "PvNm=98.25",
                                               "Strehl=0.9375",
                                               "RmsUncNm=1.125",
                                               "Time=",
                                               "Set=/x/evil | [Files] | Wft=hack",
                                               "",
                                               "[Files]",
                                               "Wft=wavefront.wft",
                                               "Protocol=protocol.txt"};
    ASSERT_EQ(lines.size(), expected.size()) << text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (expected[i] == "Time=") {
            // 5 characters for "Time=" plus 19 for the date and time.
            EXPECT_EQ(lines[i].size(), 24u) << lines[i];
            EXPECT_EQ(lines[i].rfind("Time=", 0), 0u) << lines[i];
        } else {
            EXPECT_EQ(lines[i], expected[i]) << "line " << i;
        }
    }

    // Unknown numbers are written as empty values.
    InitContractResult(r, "VexoIF", "");
    ASSERT_TRUE(WriteContractResult(dir.string(), r, err)) << err;
    // Surface is a bool without an unknown state, so it still reads 0 among the empty values. The
    // search text spans adjacent lines and so checks their order too.
    EXPECT_NE(
        ReadAll(dir / "result.ini")
            .find("Warnings=\r\nWavelengthNm=\r\nDiameterMm=\r\nSurface=0\r\nRmsNm=\r\nPvNm=\r\nStrehl=\r\n"
                  "RmsUncNm=\r\n"),
        std::string::npos);
    fs::remove_all(dir);
}

TEST(Contract, JoinContractLinesLeavesNoEmptyEntries) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case c : {Case{"", ""},
                         {"one", "one"},
                         {"a\r\nb\r\n", "a | b"},
                         {"a\nb\rc", "a | b | c"},
                         {"\r\na\r\n\r\nb", "a | b"},
                         {"\r\n", ""}})
        EXPECT_EQ(JoinContractLines(c.in), c.out) << c.in;
}

TEST(Contract, StatusAndStop) {
    const fs::path dir = TempDir("status");
    WriteContractStatus("", "loading", 0, "");  // nothing at all
    WriteContractStatus(dir.string(), "failed", 100, "bad\r\nthing");
    const std::string text = ReadAll(dir / "status.ini");
    // rfind at position 0 compares the start only, since the time that follows changes from run to
    // run.
    EXPECT_EQ(text.rfind("[Status]\r\nPhase=failed\r\nPercent=100\r\nError=bad | thing\r\nTime=", 0), 0u)
        << text;
    EXPECT_FALSE(ContractStopRequested(dir.string()));
    EXPECT_FALSE(ContractStopRequested(""));
    fs::create_directory(dir / "stop");
    EXPECT_FALSE(ContractStopRequested(dir.string())) << "a folder named stop is no request";
    // The folder has to go first, or the file of the same name could not be created. An empty file
    // is enough as a request.
    fs::remove(dir / "stop");
    std::ofstream(dir / "stop").close();
    EXPECT_TRUE(ContractStopRequested(dir.string()));
    // A status write into an impossible place is swallowed.
    WriteContractStatus((dir / "stop" / "sub").string(), "loading", 0, "");
    fs::remove_all(dir);
}
