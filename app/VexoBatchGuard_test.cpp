/*
 * Checks what happens to an exception that leaves an event handler, with and without an installed
 * batch guard, and what the written reports contain. The guard is process-wide and ends the
 * process, so it is installed only in the child processes of death tests; the parent then examines
 * the exit code and the files left behind. In the child one timer raises and a later one ends the
 * message loop with code 7, which tells continued running apart from the guard's exit code 1.
 */
#include "VexoBatchGuard.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "VexoTypes.h"

namespace fs = std::filesystem;
using namespace vexo;

namespace {

std::string ReadText(const fs::path& p) {
    // Binary mode keeps CR LF as written, which the line end checks rely on. A file that cannot be
    // opened gives an empty string, so the content checks fail instead.
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

fs::path FreshDir(const std::string& name) {
    const fs::path dir = fs::path(VEXO_BINARY_DIR) / "test-out" / ("batchguard-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TVexoContract Contract(bool active, bool batch, const std::string& outDir) {
    TVexoContract c;
    c.Active = active;
    c.Batch = batch;
    c.OutDir = outDir;
    c.JobFile = "/data/job.ifset";
    return c;
}

[[noreturn]] void RaiseDeepInside() { throw EVexoError("disk on fire"); }

// Runs the message loop of a fresh application in which a timer handler raises.
int RunLoopThatRaises(const TVexoContract& contract) {
    static int argc = 1;
    static char arg0[] = "VexoBatchGuard_test";
    static char* argv[] = {arg0, nullptr};
    // The notify() override of this class catches what a handler throws and passes it to
    // HandleApplicationException(), so the test needs this class and not a plain QApplication.
    TVexoApplication app(argc, argv);
    InstallBatchGuard(contract, "VexoIF");
    QTimer::singleShot(0, [] { RaiseDeepInside(); });
    // The default handling reports the error and goes on; the loop then ends normally.
    QTimer::singleShot(200, [] { QCoreApplication::exit(7); });
    return app.exec();
}

class BatchGuardTest : public ::testing::Test {
  protected:
    // In this style the child starts the test program anew and runs the test from its beginning up
    // to the death statement. FreshDir() therefore runs in the child too, before the child writes
    // its files, and the parent must not empty the folder afterwards.
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

TEST_F(BatchGuardTest, ExceptionInEventHandlerOfBatchJobWritesReportAndFails) {
    const fs::path dir = FreshDir("batch");
    EXPECT_EXIT(std::exit(RunLoopThatRaises(Contract(true, true, dir.string()))),
                ::testing::ExitedWithCode(1), "");

    const std::string report = ReadText(dir / "exception.txt");
    const std::string line = "unexpected error: vexo::EVexoError: disk on fire";
    ASSERT_EQ(report.rfind(line + "\r\n", 0), 0u) << report;
    // The raise site and the frames below it follow, each on its own CR LF line.
    int lines = 0;
    // Each match moves on by two characters, past the CR LF just counted. At least four lines
    // means the message line and three stack frames.
    for (size_t p = 0; (p = report.find("\r\n", p)) != std::string::npos; p += 2) ++lines;
    EXPECT_GE(lines, 4) << report;
    EXPECT_EQ(report.find("no stack trace"), std::string::npos);
    // The first LF must belong to the first CR LF: the message line has 48 characters, so CR is at
    // 48 and LF at 49. A bare LF before that would break the equality.
    EXPECT_EQ(report.find('\n'), report.find("\r\n") + 1);

    const std::string result = ReadText(dir / "result.ini");
    EXPECT_NE(result.find("Status=failed"), std::string::npos) << result;
    EXPECT_NE(result.find("Warnings=" + line), std::string::npos) << result;
    EXPECT_NE(result.find("Module=VexoIF"), std::string::npos);
    EXPECT_NE(result.find("Set=/data/job.ifset"), std::string::npos);
    EXPECT_NE(result.find("RmsNm=\r\n"), std::string::npos) << "figures are written as NaN (empty)";

    const std::string status = ReadText(dir / "status.ini");
    EXPECT_NE(status.find("Phase=failed"), std::string::npos) << status;
    EXPECT_NE(status.find("Percent=100"), std::string::npos);
    EXPECT_NE(status.find("Error=" + line), std::string::npos);
}

TEST_F(BatchGuardTest, OtherRunsKeepTheDefaultHandling) {
    struct Case {
        const char* name;
        bool active, batch, withDir;
    };
    // Each case breaks a condition of InstallBatchGuard(): the first has no output folder, the
    // second is no batch job, the third is neither active nor batch.
    for (const Case& c : {Case{"batch-no-dir", true, true, false}, Case{"interactive", true, false, true},
                          Case{"no-job", false, false, true}}) {
        SCOPED_TRACE(c.name);
        const fs::path dir = FreshDir(c.name);
        const TVexoContract contract = Contract(c.active, c.batch, c.withDir ? dir.string() : "");
        // The child exits with 0 only if the loop survived the exception and returned 7 and
        // neither guard nor handler was installed; otherwise it exits with 3. The pattern is
        // matched against stderr, where notify() reports the error.
        EXPECT_EXIT(
            {
                const int rc = RunLoopThatRaises(contract);
                std::exit(rc == 7 && BatchGuard() == nullptr && !ApplicationExceptionHandler ? 0 : 3);
            },
            ::testing::ExitedWithCode(0), "EVexoError: disk on fire");
        EXPECT_FALSE(fs::exists(dir / "exception.txt"));
        EXPECT_FALSE(fs::exists(dir / "result.ini"));
    }
}

TEST_F(BatchGuardTest, InstallingTwiceKeepsOneGuardWithNewFields) {
    const fs::path a = FreshDir("twice-a"), b = FreshDir("twice-b");
    // The second folder already ends in '/', and OutDir must equal it exactly, so no second slash
    // may be added. Comparing the pointers shows that the guard object is reused while its fields
    // are replaced.
    EXPECT_EXIT(
        {
            InstallBatchGuard(Contract(true, true, a.string()), "VexoIF");
            TVexoBatchGuard* first = BatchGuard();
            TVexoContract second = Contract(true, true, b.string() + "/");
            second.JobFile = "/other.ifset";
            InstallBatchGuard(second, "Other");
            const bool same = first && BatchGuard() == first;
            const bool fields = same && first->OutDir == b.string() + "/" && first->Module == "Other" &&
                                first->JobFile == "/other.ifset";
            // An interactive contract afterwards changes nothing.
            InstallBatchGuard(Contract(true, false, a.string()), "Third");
            std::exit(fields && BatchGuard()->Module == "Other" ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(BatchGuardTest, ExceptionReportWithoutRecordedThrowStillHasItsMessage) {
    const fs::path dir = FreshDir("report");
    // No guard is installed in this process, so throws are not recorded and the report has a
    // substitute line in place of the stack.
    WriteExceptionReport((dir / "exception.txt").string(), "unexpected error: X: y");
    const std::string text = ReadText(dir / "exception.txt");
    EXPECT_EQ(text.rfind("unexpected error: X: y\r\n", 0), 0u);
    // A lone LF, a CR LF pair and a lone CR each become one CR LF. The pair counts once, so the
    // message gives four lines and no blank one.
    WriteExceptionReport((dir / "lines.txt").string(), "unexpected error: X: one\ntwo\r\nthree\rfour");
    const std::string lines = ReadText(dir / "lines.txt");
    EXPECT_EQ(lines.rfind("unexpected error: X: one\r\ntwo\r\nthree\r\nfour\r\n", 0), 0u) << lines;
    // The folder "missing" does not exist. A direct caller gets the write error, whereas the
    // guard's own handler swallows it and goes on to report the failed job.
    EXPECT_THROW(WriteExceptionReport((dir / "missing" / "exception.txt").string(), "m"), EVexoError);
}
