#include "VexoContract.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "VexoIni.h"

using namespace vexo;
namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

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

    ParseContract(c, {"--out=/tmp/out/", "--SETUP", "--Batch", "--setup", "--parent-pid=abc", "--job"});
    EXPECT_EQ(c.OutDir, "/tmp/out/") << "a given delimiter is not doubled";
    EXPECT_FALSE(c.Batch);
    EXPECT_TRUE(c.Setup);
    EXPECT_EQ(c.ParentPid, 0);
    EXPECT_TRUE(c.JobFile.empty());

    ParseContract(c, {"--parent-pid=-7", "--out=rel/dir", "--out=", "--job=x.ifset", "--job=y.ifset"});
    EXPECT_EQ(c.ParentPid, -7);
    EXPECT_TRUE(fs::path(c.OutDir).is_absolute());
    EXPECT_EQ(c.OutDir.back(), '/');
    EXPECT_EQ(fs::path(c.JobFile).filename(), "y.ifset") << "a later option overrides";

    std::string v;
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
    r.Warnings = "first\r\nsecond\nthird";
    r.WavelengthNm = 632.8;
    r.RmsNm = 21.5;
    r.SetFile = "/x/evil\r\n[Files]\r\nWft=hack";
    r.WftFile = "wavefront.wft";
    r.ProtocolFile = "protocol.txt";
    std::string err;
    ASSERT_TRUE(WriteContractResult(dir.string(), r, err)) << err;
    EXPECT_FALSE(fs::exists(dir / "result.ini.tmp"));
    const std::string text = ReadAll(dir / "result.ini");
    EXPECT_EQ(text.rfind("[Result]\r\nContract=1\r\nModule=VexoIF\r\nVersion=1.0.0.0\r\nStatus=ok\r\n", 0),
              0u)
        << text;
    EXPECT_NE(text.find("Warnings=first | second | third\r\n"), std::string::npos);
    EXPECT_NE(text.find("DiameterMm=\r\nSurface=0\r\nRmsNm=21.5\r\n"), std::string::npos);
    TVexoIni ini = TVexoIni::FromText(text);
    EXPECT_EQ(ini.ReadString("Files", "Wft", ""), "wavefront.wft") << "a value cannot inject keys";
    EXPECT_EQ(ini.ReadSections().size(), 2u);
    fs::remove_all(dir);
}

TEST(Contract, StatusAndStop) {
    const fs::path dir = TempDir("status");
    WriteContractStatus("", "loading", 0, "");  // nothing at all
    WriteContractStatus(dir.string(), "failed", 100, "bad\r\nthing");
    const std::string text = ReadAll(dir / "status.ini");
    EXPECT_EQ(text.rfind("[Status]\r\nPhase=failed\r\nPercent=100\r\nError=bad | thing\r\nTime=", 0), 0u)
        << text;
    EXPECT_FALSE(ContractStopRequested(dir.string()));
    EXPECT_FALSE(ContractStopRequested(""));
    fs::create_directory(dir / "stop");
    EXPECT_FALSE(ContractStopRequested(dir.string())) << "a folder named stop is no request";
    fs::remove(dir / "stop");
    std::ofstream(dir / "stop").close();
    EXPECT_TRUE(ContractStopRequested(dir.string()));
    // A status write into an impossible place is swallowed.
    WriteContractStatus((dir / "stop" / "sub").string(), "loading", 0, "");
    fs::remove_all(dir);
}
