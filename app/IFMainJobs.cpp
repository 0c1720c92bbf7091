// The jobs of the host program and the self-test of the main window.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QDateTime>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFont>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVariant>
#include <QWheelEvent>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "IFCore.h"
#include "IFMainFormUnit.h"
#include "IFMainShared.h"
#include "IFPupil.h"
#include "IFReport.h"
#include "IFSet.h"
#include "IFWavefrontMath.h"
#include "VexoAboutFormUnit.h"
#include "VexoAtomicWrite.h"
#include "VexoBatchGuard.h"
#include "VexoCalibFormUnit.h"
#include "VexoCalibration.h"
#include "VexoCommon.h"
#include "VexoDraw.h"
#include "VexoFormFit.h"
#include "VexoFormLayout.h"
#include "VexoGuiTour.h"
#include "VexoIFMain.h"
#include "VexoIni.h"
#include "VexoProtocolPdf.h"
#include "VexoZernike.h"
#include "VexoZoom.h"

namespace fs = std::filesystem;

namespace vexo {

// ---- jobs and the self-test ------------------------------------------------------------

bool IsProcessAlive(int pid) {
    // For kill(), zero and negative numbers address process groups or every reachable process, so
    // the answer would not be about a single process.
    if (pid < 1) return false;
    // Signal 0 delivers nothing and only tests whether the process can be addressed. EPERM means
    // that it exists but belongs to another user, so it still counts as alive.
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    // A process that has ended but is not reaped yet still answers the signal test; its
    // state tells it apart.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (stat && std::getline(stat, line)) {
        // The program name stands in parentheses and may itself contain spaces or parentheses, so
        // the last one is searched for. In "812 (a) b) Z 1" it is the one after b, and two
        // characters on stands the state Z.
        const size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size()) {
            const char state = line[close + 2];
            if (state == 'Z' || state == 'X') return false;
        }
    }
    // If the stat line cannot be read or is too short, the answer of the signal test stands.
    return true;
}

// Only stores the parameters; the run itself begins with the first tick of tmTest, when the window
// has been shown. The format of the value is taken apart in RunSelfTest.
void TIFMainForm::StartTestSet(const std::string& value) {
    FAutoRun = value;
    ShowMainWindow();
    tmTest->start();
}

// The contract must arrive with Active set, because tmTestTimer chooses between job and self-test
// by it. The 300 ms apply to the first tick only: ContractTick stops the timer and, for an
// interactive job with a host to watch, restarts it at 2000 ms.
void TIFMainForm::StartContract(const TVexoContract& contract) {
    FContract = contract;
    if (contract.Batch) FAutoRun = "--batch";
    ShowMainWindow();
    tmTest->setInterval(300);
    tmTest->start();
}

void TIFMainForm::tmTestTimer() {
    if (FContract.Active)
        ContractTick();
    else
        RunSelfTest();
}

// The first tick runs the job, and later ticks only watch the host process; FJobStarted separates
// the two roles. A batch job is finished within the first tick and does not restart the timer.
void TIFMainForm::ContractTick() {
    const TVexoContract& c = FContract;
    if (FJobStarted) {
        if (c.ParentPid > 0 && !IsProcessAlive(c.ParentPid)) {
            FHostGone = true;
            // A close during an analysis only stops it; the next tick closes the window then.
            if (close()) tmTest->stop();
        }
        return;
    }
    // Set before any work, so that a further tick can only reach the watch branch and never start
    // the job a second time.
    FJobStarted = true;
    tmTest->stop();
    if (c.ParentPid > 0) IsProcessAlive(c.ParentPid);
    const std::string out = c.OutDir;
    if (!out.empty()) {
        // The error_code overloads keep a file system failure from throwing out of the timer
        // handler. A result.ini that cannot be deleted does not end the job here; WriteJobOutputs
        // tries again and then treats it as an error.
        std::error_code ec;
        fs::create_directories(out, ec);
        fs::remove(fs::path(out) / "result.ini", ec);
        // A reused folder keeps the outputs of an earlier job; none of them may stand beside
        // this job's result (a stale picture beside a new protocol, an old exception report).
        const std::string protocol = (fs::path(out) / "protocol.txt").string();
        for (const std::string& file : ProtocolCompanionFiles(protocol)) fs::remove(file, ec);
        for (const char* name : {"protocol.txt", "wavefront.wft", "exception.txt"})
            fs::remove(fs::path(out) / name, ec);
        WriteContractStatus(out, "loading", 0, "");
    }
    // An interactive job opens the set and leaves the window to the user. Its outputs come later
    // through UpdateJobOutputs, and the exit code is not touched here.
    if (!c.Batch) {
        // No message box here: it would hold the job at "loading" and keep the host watch
        // from running. The host reads the failure in status.ini, the user on the status line.
        std::string openError;
        if (!c.JobFile.empty()) {
            FJobSetOpened = OpenSet(c.JobFile, false);
            if (!FJobSetOpened) {
                std::string reason = StatusText();
                // The prefix is 16 characters long and would otherwise appear twice. The status
                // "Set not opened: no access" for a.set becomes "set not opened: a.set (no
                // access)".
                if (reason.rfind("Set not opened: ", 0) == 0) reason.erase(0, 16);
                openError = "set not opened: " + c.JobFile + " (" + reason + ")";
            }
        }
        if (c.Setup) {
            PageMain->setCurrentWidget(tsSetup);
            // After a failed opening the hint is left out, since it would replace the reason on
            // the status line.
            if (openError.empty())
                ShowStatus(
                    "VexoAnalyser: complete the parameters of the test and evaluate - the set is saved into "
                    "the "
                    "job when this window is closed.");
        }
        if (!out.empty()) {
            if (openError.empty())
                WriteContractStatus(out, "open", 0, "");
            else
                WriteContractStatus(out, "failed", 100, openError);
        }
        tmTest->setInterval(2000);
        if (c.ParentPid > 0) tmTest->start();
        return;
    }
    // Exit codes of a batch job: 0 finished, 1 analysis failed, 2 set not opened, 3 outputs not
    // written, 4 stopped.
    int code = 0;
    std::string outputError;
    // A stop request is looked for before opening, after opening and after an analysis that
    // returned false. One that arrives during an analysis which still succeeds does not hold back
    // the outputs.
    if (ContractStopRequested(out)) {
        code = 4;
    } else if (c.JobFile.empty() || !OpenSet(c.JobFile)) {
        code = 2;
    } else {
        FJobSetOpened = true;
        WriteContractStatus(out, "analysing", 30, "");
        if (ContractStopRequested(out)) {
            code = 4;
        } else if (Analyze(true)) {
            // Without an output folder a successful analysis ends with code 0 and writes nothing.
            if (!out.empty()) code = WriteJobOutputs(outputError) ? 0 : 3;
        } else {
            // Analyze returns false for a stop as well as for a failure; only the stop marks tell
            // code 4 from code 1.
            code = (FStopRequested || ContractStopRequested(out)) ? 4 : 1;
        }
    }
    if (code != 0 && !out.empty()) {
        TVexoContractResult r;
        InitContractResult(r, "VexoIF", ExeFileVersion());
        r.SetFile = c.JobFile;
        std::string text;
        switch (code) {
            case 1:
                text = TrimText(StatusText());
                if (text.empty()) text = "analysis failed";
                break;
            case 2:
                text = "set not opened: " + c.JobFile;
                break;
            case 3:
                text = "outputs not written: " + outputError;
                break;
            default:
                break;
        }
        // A stop leaves the text empty, so only real failures carry a reason.
        r.Status = code == 4 ? "stopped" : "failed";
        r.Warnings = text;
        std::string err;
        // The result is written before the final status, so a host that waits for the status does
        // not look for the result too early.
        WriteContractResult(out, r, err);
        WriteContractStatus(out, r.Status, 100, text);
    }
    VexoExitCode = code;
    FModified = false;
    close();
}

// Needs a finished analysis in FResult and a non-empty OutDir, which both callers check; with an
// empty one the files would go to the current directory. Exceptions end up in the error text, and
// the last status is "done" or "failed" to match the return value.
bool TIFMainForm::WriteJobOutputs(std::string& error) {
    error.clear();
    const std::string out = FContract.OutDir;
    WriteContractStatus(out, "writing", 90, "");
    bool ok = false;
    try {
        // The host must never read an older result beside new (or half-written) outputs:
        // result.ini goes first and is written again last, once everything it names exists.
        std::error_code ec;
        fs::remove(fs::path(out) / "result.ini", ec);
        // Removing a file that does not exist is no error, so this is reached only when the
        // deletion itself failed. The throw comes before any new output is written.
        if (ec) throw std::runtime_error("cannot delete " + (fs::path(out) / "result.ini").string());
        WriteTextProtocol((fs::path(out) / "protocol.txt").string());
        ExportWftFile((fs::path(out) / "wavefront.wft").string(), FResult, FSet.Optics);
        TVexoContractResult r;
        InitContractResult(r, "VexoIF", ExeFileVersion());
        r.Status = "ok";
        r.Reliability = ReliabilityName(FResult.Reliability);
        r.Warnings = FResult.Warnings;
        r.WavelengthNm = FSet.Optics.WavelengthNm;
        r.DiameterMm = FSet.Optics.DiameterMm;
        r.RmsNm = FResult.RMS;
        r.PvNm = FResult.PV;
        r.Strehl = FResult.Strehl;
        r.RmsUncNm = FResult.RmsStdError;
        r.SetFile = FContract.JobFile;
        r.WftFile = "wavefront.wft";
        r.ProtocolFile = "protocol.txt";
        ok = WriteContractResult(out, r, error);
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    if (ok) {
        WriteContractStatus(out, "done", 100, "");
        return true;
    }
    if (error.empty()) error = "unknown error";
    WriteContractStatus(out, "failed", 100, error);
    return false;
}

// Batch jobs are excluded because ContractTick writes their outputs itself.
void TIFMainForm::UpdateJobOutputs() {
    if (!FContract.Active || FContract.Batch || FContract.OutDir.empty()) return;
    std::string err;
    if (!WriteJobOutputs(err)) ShowStatus("Outputs for VexoAnalyser not written: " + err);
}

void TIFMainForm::CaptureTab(QWidget* sheet, const std::string& fileName) {
    PageMain->setCurrentWidget(sheet);
    QCoreApplication::processEvents();
    // Six rounds of 50 ms give the window system about 300 ms to show the new tab, while events
    // are still handled so that layout and painting can go on.
    for (int k = 0; k < 6; ++k) {
        QThread::msleep(50);
        QCoreApplication::processEvents();
    }
    update();
    repaint();
    QCoreApplication::processEvents();
    QPixmap shot;
    if (QScreen* scr = screen()) shot = scr->grabWindow(winId());
    // Some platforms do not allow reading the screen and return an empty picture; the widget is
    // then rendered directly.
    if (shot.width() <= 0 || shot.height() <= 0) shot = grab();
    const QImage image = shot.toImage();
    SaveImageToFile(image.isNull() ? QImage(1, 1, QImage::Format_RGB32) : image, fileName);
}

void TIFMainForm::RunSelfTest() {
    tmTest->stop();
    if (FJobStarted) return;
    // CaptureTab handles events in the middle of the run, so the flag guards against a second
    // start.
    FJobStarted = true;
    TStringArray parts;
    {
        size_t start = 0;
        while (true) {
            // Splits "set;folder;printer". Empty parts are kept so that positions hold: "a.set;;p"
            // gives "a.set", "" and "p". At least one part always results, which makes parts[0]
            // valid.
            const size_t semi = FAutoRun.find(';', start);
            parts.push_back(TrimText(
                FAutoRun.substr(start, semi == std::string::npos ? std::string::npos : semi - start)));
            if (semi == std::string::npos) break;
            start = semi + 1;
        }
    }
    const std::string setFile = parts[0];
    std::string outDir = parts.size() > 1 && !parts[1].empty() ? parts[1] : fs::current_path().string();
    if (outDir.back() != '/') outDir += '/';
    const std::string printer = parts.size() > 2 ? parts[2] : std::string();
    FTestOutDir = outDir;
    {
        std::error_code ec;
        fs::create_directories(outDir, ec);
    }
    VexoExitCode = 0;
    TStringArray log;
    // A lambda, so that an early return skips the remaining steps but still reaches the status
    // file below.
    auto run = [&] {
        if (!OpenSet(setFile)) {
            VexoExitCode = 2;
            return;
        }
        CaptureTab(tsSetup, outDir + "if_gui_setup.png");
        if (!Analyze(true)) {
            VexoExitCode = 1;
            return;
        }
        CaptureTab(tsImages, outDir + "if_gui_images.png");
        CaptureTab(tsPhase, outDir + "if_gui_phase.png");
        CaptureTab(tsResult, outDir + "if_gui_result.png");
        CaptureTab(tsAverage, outDir + "if_gui_average.png");
        WriteTextProtocol(outDir + "if_gui_protocol.txt");
        ExportWftFile(outDir + "if_gui.wft", FResult, FSet.Optics);
        PageMain->setCurrentWidget(tsResult);
        QCoreApplication::processEvents();
        if (TImageZoomer* z = ZoomerOfImage(ImageMap)) {
            z->MouseWheel(ImageMap->width() / 3, ImageMap->height() / 3, 4);
            log.push_back(Fmt("zoom map: %.2fx, whole picture %dx%d", z->Zoom, z->WholePicture().width(),
                              z->WholePicture().height()));
            // The zoom values are logged first, because the reset would undo them.
            z->ResetZoom();
        }
        if (OutlineEditSelfCheck(log) > 0) VexoExitCode = 4;
        if (!printer.empty()) {
            TProtocolPictures pictures;
            TProtocolHeader header;
            LayoutPages();
            RedrawResizedPictures();
            BuildProtocolPictures(pictures, header);
            std::string err;
            PrintProtocol(err, this, BuildProtocolLines(), header, pictures, printer,
                          outDir + "if_gui_protocol_print.pdf");
            if (!err.empty()) {
                log.push_back("print: " + err);
                // Replaces a code 4 from the outline check; the log still holds what both steps
                // added.
                VexoExitCode = 3;
            }
        }
    };
    run();
    log.push_back(StatusText());
    auto tf = [](const QWidget* w) { return w->isEnabled() ? "True" : "False"; };
    log.push_back(Fmt("buttons: protocol %s, export %s, analyze %s", tf(btShowProtocol), tf(btExportWft),
                      tf(btAnalyze)));
    std::string text;
    for (const std::string& l : log) text += l + "\r\n";
    const std::string statusFile = outDir + "if_gui_status.txt";
    std::string writeError;
    if (!WriteFileAtomic(statusFile, text, writeError)) ShowStatus(writeError);
    FModified = false;
    close();
}

}  // namespace vexo
