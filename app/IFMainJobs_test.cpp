// The program run as the host program and the self-test run it: a batch job with its outputs,
// result.ini and exit code, a job whose set is missing or that finds a stop file, and the
// self-test with its outputs and exit codes. Every run is a real process with a time-out.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "IFModel.h"
#include "IFSet.h"
#include "VexoIni.h"
#include "VexoWft.h"

using namespace vexo;
namespace fs = std::filesystem;

namespace {

// Returns the one application object, made on the first call. The variables are static because Qt
// keeps a reference to argc and the argv pointer for as long as the application object lives;
// locals on the stack would be gone after the return.
QCoreApplication* App() {
    static int argc = 1;
    static char name[] = "IFMainJobs_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return app;
}

// Outcome of one process run. The defaults describe a program that could not be started; ExitCode
// is also -1 after a crash or a kill, so it cannot be mistaken for the codes 0, 1, 2 and 4 that
// the tests expect.
struct TRun {
    int ExitCode = -1;
    bool Finished = false;
    std::string Output;
};

// Gives a test its own temporary folder, removed again with the fixture. Sets, pictures, outputs
// and the program's configuration folder lie in it, so that tests neither see each other's files
// nor the settings of the user.
class JobTest : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        ASSERT_TRUE(dir_.isValid());
    }
    std::string Dir() const { return dir_.path().toStdString(); }

    // Starts the program and blocks until it ends or timeoutMs has passed. Worst case is 10 s for
    // the start, the time-out itself and 5 s for the kill. Callers must check Finished before they
    // rely on ExitCode or on output files.
    TRun RunProgram(const QStringList& args, int timeoutMs = 90000) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The offscreen platform lets the windows of the program be laid out and drawn on a
        // machine without a display.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("VEXO_CONFIG_DIR", QString::fromStdString(Dir() + "/config"));
        p.setProcessEnvironment(env);
        // Error output goes into the same text as standard output, so the failure messages of the
        // tests, which print Output, show both.
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QString::fromStdString(std::string(VEXO_BINARY_DIR) + "/app/VexoIF"), args);
        TRun r;
        if (!p.waitForStarted(10000)) return r;
        r.Finished = p.waitForFinished(timeoutMs);
        // A run that hangs is killed and waited for, so that no process outlives the test.
        // Finished stays false, which is what makes the test fail.
        if (!r.Finished) {
            p.kill();
            p.waitForFinished(5000);
        }
        r.Output = p.readAll().toStdString();
        // exitCode() has a meaning only after a normal exit; a crashed or killed process gets -1
        // instead.
        r.ExitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return r;
    }

    // Carrier fringes of a wavefront with spherical aberration and coma over a bright disc.
    std::string MakeInterferogram(const std::string& name) {
        // The disc has its centre at (100, 100) and a radius of 80 pixels, which leaves a dark
        // margin of about 20 pixels around it. dy counts upwards while the image rows count
        // downwards.
        const int n = 200;
        QImage img(n, n, QImage::Format_RGB32);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const double dx = (x - 100.0) / 80.0, dy = (100.0 - y) / 80.0, r2 = dx * dx + dy * dy;
                int g = 8;
                if (r2 <= 1.0) {
                    // w is in waves, as the cosine below multiplies it by 2 pi: 0.3 waves of
                    // spherical aberration and 0.1 of coma. The carrier of 8 and 2 waves per
                    // radius gives 16 fringes across the disc horizontally and 4 vertically.
                    const double w = 0.3 * (6 * r2 * r2 - 6 * r2 + 1) + 0.1 * (3 * r2 - 2) * dy;
                    // The grey value stays between 30 and 210, clear of saturation and of the
                    // background of 8. At the centre w is 0.3, the cosine -0.309, and g becomes 20
                    // + 200 * 0.361 = 92.
                    g = static_cast<int>(20 +
                                         200 * (0.5 + 0.45 * std::cos(2 * M_PI * (8.0 * dx + 2.0 * dy + w))));
                }
                img.setPixel(x, y, qRgb(g, g, g));
            }
        const std::string file = Dir() + "/" + name;
        EXPECT_TRUE(img.save(QString::fromStdString(file)));
        return file;
    }
    // Saves a set with default settings for the given image files. Wavelength and diameter are set
    // explicitly because the batch test looks for these two numbers in the exported wavefront.
    std::string MakeSet(const std::string& name, const TStringArray& images) {
        TIFMeasurement m = DefaultMeasurement();
        m.Optics.WavelengthNm = 632.8;
        m.Optics.DiameterMm = 150;
        for (const auto& f : images) m.Images.push_back(DefaultImageItem(f));
        const std::string file = Dir() + "/" + name;
        SaveMeasurement(m, file);
        return file;
    }
    // A gtest ASSERT needs a function returning void, so a failed load is recorded with EXPECT and
    // the caller goes on with the object as it is.
    TVexoIni ReadIni(const std::string& file) {
        TVexoIni ini;
        std::string err;
        EXPECT_TRUE(ini.LoadFromFile(file, err)) << file << ": " << err;
        return ini;
    }

    QTemporaryDir dir_;
};

// True for a regular file with content; an empty file counts as missing. The error_code overloads
// report a missing path as false instead of throwing.
bool Exists(const std::string& f) {
    std::error_code ec;
    return fs::is_regular_file(f, ec) && fs::file_size(f, ec) > 0;
}

}  // namespace

TEST_F(JobTest, BatchJobWritesEveryOutputAndReportsOk) {
    const std::string set = MakeSet("job.ifset", {MakeInterferogram("a.png")});
    const std::string out = Dir() + "/out";
    const TRun r = RunProgram(
        {QString::fromStdString("--job=" + set), QString::fromStdString("--out=" + out), "--batch"});
    // ASSERT rather than EXPECT: without a finished run the files read below would be missing or
    // incomplete.
    ASSERT_TRUE(r.Finished) << r.Output;
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    for (const char* f :
         {"protocol.txt", "protocol_MAP.png", "protocol_PSF.png", "protocol_MTF.png", "protocol_PROFILE.png",
          "protocol_ZERN.png", "protocol_IGRAM.png", "protocol_PHASE.png", "protocol_ZERNIKE.csv",
          "wavefront.wft", "result.ini", "status.ini"})
        EXPECT_TRUE(Exists(out + "/" + f)) << f;
    // The pictures have the sizes of the pages a user sees, also of pages never shown.
    struct MinSize {
        const char* file;
        int width, height;
    };
    for (const MinSize& m : {MinSize{"protocol_IGRAM.png", 300, 300}, MinSize{"protocol_PHASE.png", 300, 200},
                             MinSize{"protocol_MAP.png", 300, 250}, MinSize{"protocol_PSF.png", 250, 140},
                             MinSize{"protocol_MTF.png", 250, 140}, MinSize{"protocol_PROFILE.png", 250, 140},
                             MinSize{"protocol_ZERN.png", 250, 140}}) {
        // A missing or unreadable file gives a null image of width 0, so the size check catches
        // that case too. The sizes are lower bounds, since the exact size depends on fonts and
        // screen density.
        const QImage pic(QString::fromStdString(out + "/" + m.file));
        EXPECT_GE(pic.width(), m.width) << m.file << " " << pic.width() << "x" << pic.height();
        EXPECT_GE(pic.height(), m.height) << m.file << " " << pic.width() << "x" << pic.height();
    }
    TVexoIni result = ReadIni(out + "/result.ini");
    EXPECT_EQ(result.ReadString("Result", "Status", ""), "ok");
    EXPECT_EQ(result.ReadString("Result", "Module", ""), "VexoIF");
    EXPECT_EQ(result.ReadString("Result", "Set", ""), set);
    EXPECT_EQ(result.ReadString("Files", "Wft", ""), "wavefront.wft");
    EXPECT_EQ(result.ReadString("Files", "Protocol", ""), "protocol.txt");
    EXPECT_FALSE(result.ReadString("Result", "Reliability", "").empty());
    double rms = 0;
    // rms must be parsed before the test goes on, as it is both the expected value and part of the
    // tolerance of the last check.
    ASSERT_TRUE(TryStrToFloatInv(result.ReadString("Result", "RmsNm", ""), rms));
    EXPECT_GT(rms, 1.0);
    EXPECT_EQ(ReadIni(out + "/status.ini").ReadString("Status", "Phase", ""), "done");

    // The exported wavefront reads back with the job's wavelength and diameter, and its
    // Zernike fit carries the RMS that result.ini reports (piston, tilt and defocus removed).
    TVexoWftData wft;
    std::string err;
    ReadWftFile(err, out + "/wavefront.wft", 0, 8, wft);
    ASSERT_TRUE(err.empty()) << err;
    EXPECT_NEAR(wft.LambdaNm, 632.8, 1e-6);
    EXPECT_NEAR(wft.DiamMm, 150.0, 1e-6);
    ASSERT_GT(wft.N, 10);
    // Sum of the squares over the cells inside the mask; cells outside carry no wavefront and
    // would pull the RMS down.
    double sum = 0;
    int cells = 0;
    for (int y = 0; y < wft.N; ++y)
        for (int x = 0; x < wft.N; ++x)
            if (wft.Mask[y][x]) {
                sum += wft.Map[y][x] * wft.Map[y][x];
                ++cells;
            }
    // Also guards the divisions by cells below.
    ASSERT_GT(cells, 100);
    double mean = 0;
    for (int y = 0; y < wft.N; ++y)
        for (int x = 0; x < wft.N; ++x)
            if (wft.Mask[y][x]) mean += wft.Map[y][x];
    mean /= cells;
    // Mean of the squares minus the square of the mean, which takes the piston out. Values 1 and 3
    // give 10 / 2 - 2 * 2 = 1. The max() keeps a rounding error below zero away from the square
    // root.
    const double fileRms = std::sqrt(std::max(0.0, sum / cells - mean * mean));
    // The tolerance is 10 % plus 1 nm, so an RMS of 50 nm may differ by 6 nm.
    EXPECT_NEAR(fileRms, rms, 0.1 * rms + 1.0);
}

// Each block uses its own output folder or none, so that a result.ini left by one run cannot
// satisfy the checks of the next.
TEST_F(JobTest, FailedJobsReportTheirReasonAndExitCode) {
    const std::string set = MakeSet("job.ifset", {MakeInterferogram("a.png")});
    {  // a set that does not exist
        const std::string out = Dir() + "/missing";
        const std::string missing = Dir() + "/nothing.ifset";
        const TRun r = RunProgram(
            {QString::fromStdString("--job=" + missing), QString::fromStdString("--out=" + out), "--batch"});
        ASSERT_TRUE(r.Finished) << r.Output;
        EXPECT_EQ(r.ExitCode, 2) << r.Output;
        TVexoIni result = ReadIni(out + "/result.ini");
        EXPECT_EQ(result.ReadString("Result", "Status", ""), "failed");
        EXPECT_EQ(result.ReadString("Result", "Warnings", ""), "set not opened: " + missing);
        // With "x" as the fallback, an absent RmsNm key cannot pass for an empty one: a failed job
        // must write the key without a value.
        EXPECT_EQ(result.ReadString("Result", "RmsNm", "x"), "");
        TVexoIni status = ReadIni(out + "/status.ini");
        EXPECT_EQ(status.ReadString("Status", "Phase", ""), "failed");
        EXPECT_EQ(status.ReadString("Status", "Percent", ""), "100");
    }
    {  // a stop file before the start: stopped before the set is opened
        const std::string out = Dir() + "/stopped";
        fs::create_directories(out);
        // The temporary stream is closed at the end of the statement, so the file is complete on
        // disk before the program starts.
        std::ofstream(out + "/stop") << "stop";
        std::ofstream(out + "/result.ini") << "[Result]\r\nStatus=ok\r\n";  // from an earlier run
        // Outputs of the earlier run: none may stand beside this job's result.
        const char* stale[] = {"protocol.txt",         "protocol_PHASE.png", "protocol_MAP.png",
                               "protocol_ZERNIKE.csv", "wavefront.wft",      "exception.txt"};
        for (const char* f : stale) std::ofstream(out + "/" + f) << "old";
        std::ofstream(out + "/notes.txt") << "the user's own";
        const TRun r = RunProgram(
            {QString::fromStdString("--job=" + set), QString::fromStdString("--out=" + out), "--batch"});
        ASSERT_TRUE(r.Finished) << r.Output;
        // A stopped job has a code of its own, apart from 2 for a set that does not open, and its
        // result carries no warning.
        EXPECT_EQ(r.ExitCode, 4) << r.Output;
        TVexoIni result = ReadIni(out + "/result.ini");
        EXPECT_EQ(result.ReadString("Result", "Status", ""), "stopped");
        EXPECT_EQ(result.ReadString("Result", "Warnings", "x"), "");
        EXPECT_EQ(ReadIni(out + "/status.ini").ReadString("Status", "Phase", ""), "stopped");
        for (const char* f : stale) EXPECT_FALSE(fs::exists(out + "/" + f)) << f;
        EXPECT_TRUE(fs::exists(out + "/notes.txt")) << "only the job's own outputs are cleared";
    }
    {  // without an output folder only the exit code reports
        const TRun r = RunProgram({QString::fromStdString("--job=" + set), "--batch"});
        ASSERT_TRUE(r.Finished) << r.Output;
        EXPECT_EQ(r.ExitCode, 0) << r.Output;
    }
}

TEST_F(JobTest, SelfTestWritesItsOutputsAndExitCodes) {
    const std::string set = MakeSet("self.ifset", {MakeInterferogram("a.png")});
    const std::string out = Dir() + "/self";
    // The blanks around the semicolon and at the end are deliberate. The outputs are looked for
    // under the path without them, so the program has to trim both parts of the argument.
    TRun r = RunProgram({QString::fromStdString("--test-set=" + set + " ; " + out + " ")});
    ASSERT_TRUE(r.Finished) << r.Output;
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    for (const char* f : {"if_gui_setup.png", "if_gui_images.png", "if_gui_phase.png", "if_gui_result.png",
                          "if_gui_average.png", "if_gui_protocol.txt", "if_gui_protocol_MAP.png",
                          "if_gui_protocol_ZERNIKE.csv", "if_gui.wft", "if_gui_status.txt"})
        EXPECT_TRUE(Exists(out + "/" + f)) << f;
    EXPECT_FALSE(fs::exists(out + "/if_gui_protocol_print.pdf"));
    // Binary mode keeps the "\r\n" that the searches below include; text mode would turn it into
    // "\n" on Windows.
    std::ifstream in(out + "/if_gui_status.txt", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string log = ss.str();
    EXPECT_NE(log.find("zoom map: "), std::string::npos) << log;
    EXPECT_NE(log.find("outline editing: 0 failure(s)\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\r\nDone: wavefront RMS "), std::string::npos) << log;
    EXPECT_NE(log.find("buttons: protocol True, export True, analyze True\r\n"), std::string::npos) << log;
    // One "FAILED" anywhere in the log fails the test, whichever step wrote it.
    EXPECT_EQ(log.find("FAILED"), std::string::npos) << log;
    QImage shot(QString::fromStdString(out + "/if_gui_result.png"));
    EXPECT_GT(shot.width(), 400);

    // a set that does not open: 2, and the log is still written
    const std::string out2 = Dir() + "/self2";
    r = RunProgram({QString::fromStdString("--test-set=" + Dir() + "/none.ifset;" + out2)});
    ASSERT_TRUE(r.Finished) << r.Output;
    EXPECT_EQ(r.ExitCode, 2) << r.Output;
    EXPECT_TRUE(Exists(out2 + "/if_gui_status.txt"));

    // an analysis that fails: 1, with the status line and the button states in the log
    const std::string bad = Dir() + "/bad.png";
    // Plain text under a .png name: the set itself opens, and the run fails later, when the image
    // is needed. That separates exit code 1 from the 2 above.
    std::ofstream(bad, std::ios::binary) << "not an image";
    const std::string out3 = Dir() + "/self3";
    r = RunProgram({QString::fromStdString("--test-set=" + MakeSet("bad.ifset", {bad}) + ";" + out3)});
    ASSERT_TRUE(r.Finished) << r.Output;
    EXPECT_EQ(r.ExitCode, 1) << r.Output;
    std::ifstream in3(out3 + "/if_gui_status.txt", std::ios::binary);
    std::stringstream ss3;
    ss3 << in3.rdbuf();
    // After a failed analysis there is nothing to save or export, while Analyze stays available
    // for another attempt.
    EXPECT_NE(ss3.str().find("buttons: protocol False, export False, analyze True\r\n"), std::string::npos)
        << ss3.str();

    // an output "folder" that is a file: the first screenshot cannot be written, and the run
    // ends with 1 instead of waiting for somebody to close the window
    const std::string blocked = Dir() + "/blocked";
    std::ofstream(blocked) << "x";
    // Shorter time-out than the default 90 s, as this run has to give up early; a window left open
    // would show as Finished false.
    r = RunProgram({QString::fromStdString("--test-set=" + set + ";" + blocked)}, 60000);
    ASSERT_TRUE(r.Finished) << r.Output;
    EXPECT_EQ(r.ExitCode, 1) << r.Output;
}
