// The analysis of the main window: the run over the items, progress and stop, combination.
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

// The constructor installs this plain function as IFProgressCallback, so the engine can report
// without holding a pointer to the window. The returned value travels back as the stop request:
// true asks the running evaluation to end. With no window there is nobody to press Stop, so false
// lets the work go on.
bool MainFormProgressHook(const std::string& stage, double fraction) {
    if (!MainForm) return false;
    return MainForm->AnalyzeProgress(stage, fraction);
}

// ---- analysis ---------------------------------------------------------------------------

void TIFMainForm::btAnalyzeClick() { Analyze(false); }

// Sets a flag and nothing more. The click gets here while an analysis runs because AnalyzeProgress
// pumps the messages, and that same call then hands the flag to the engine.
void TIFMainForm::btStopClick() { FStopRequested = true; }

// Entering and leaving the busy state must come in pairs around an analysis, on the error path
// too: while FBusy stays set, Analyze and OpenFiles return at once and the window refuses to
// close.
void TIFMainForm::SetBusy(bool busy) {
    const bool was = FBusy;
    FBusy = busy;
    pbProgress->setVisible(busy);
    btStop->setVisible(busy);
    pbProgress->setValue(0);
    // Qt keeps override cursors on a stack. Pushing and popping on a real change of state keeps
    // the stack balanced even if SetBusy is called twice with the same value.
    if (busy && !was)
        QApplication::setOverrideCursor(Qt::BusyCursor);
    else if (!busy && was)
        QApplication::restoreOverrideCursor();
    UpdateButtons();
}

// Turns the fraction of one item into a position of the whole run, base + span * fraction. In the
// second of four items base and span are both 0.25, so a fraction of 0.5 gives 0.375, which is 375
// on the bar's scale of 1000.
bool TIFMainForm::AnalyzeProgress(const std::string& stage, double fraction) {
    double overall = FProgressBase + FProgressSpan * fraction;
    // Written as a negated comparison so that NaN, for which every comparison is false, becomes 0
    // as well as negative values.
    if (!(overall >= 0)) overall = 0;
    if (overall > 1) overall = 1;
    pbProgress->setValue(RoundToInt(overall * 1000.0));
    ShowStatus(FProgressPrefix + stage + "...");
    // Without this the window would neither repaint nor receive the Stop click during a run. It
    // also means that other handlers can run in the middle of an evaluation, so shared state may
    // change across this call.
    QCoreApplication::processEvents();
    if (FContract.Active && FContract.Batch) {
        const auto now = static_cast<std::uint64_t>(ElapsedMs());
        // The stop request of a batch job is looked up at most once per second, because this hook
        // can be called far more often. FStopPolled is false at the start of a run, so the first
        // call checks at once.
        if (!FStopPolled || now - FLastStopPoll >= 1000) {
            FStopPolled = true;
            FLastStopPoll = now;
            // A batch job ends on the host's request or when its parent process has gone. A
            // ParentPid of 0 or less means that no parent is watched.
            if (ContractStopRequested(FContract.OutDir) ||
                (FContract.ParentPid > 0 && !IsProcessAlive(FContract.ParentPid)))
                FStopRequested = true;
        }
    }
    return FStopRequested;
}

// Checks the setup first, then the calibration masters, then whether there are images, and only
// then goes busy. The result is true when a valid combined result is on display; refusal, stop and
// failure all return false. With silent set the same messages go to the status line without a box.
bool TIFMainForm::Analyze(bool silent) {
    // The message pump in AnalyzeProgress can deliver another Analyze click during a run; a nested
    // run would write into the same arrays.
    if (FBusy) return false;
    const bool boxes = !silent && FAutoRun.empty();
    std::string err;
    ReadSetupFromControls(err);
    if (!err.empty()) {
        ShowStatus(err);
        if (boxes) Ask("Analyze", Q(err), QMessageBox::Warning, QMessageBox::Ok);
        return false;
    }
    if (FSet.Dark.Enabled) {
        // An exception is turned into err here, so a thrown and a reported failure leave through
        // the same message below.
        try {
            PrepareDarkMasters(err, FSet);
        } catch (const std::exception& e) {
            err = e.what();
        }
        // Masters that are invalid without a stated reason also stop the analysis. Going on would
        // evaluate the images uncorrected although the setup asks for calibration.
        if (err.empty() && !FSet.Dark.Masters.Valid) err = "dark frame: not available";
        if (!err.empty()) {
            ShowStatus("Analysis not started - " + err);
            if (boxes) Ask("Analyze", Q(err), QMessageBox::Warning, QMessageBox::Ok);
            return false;
        }
    }
    // FDirty is indexed by image number below, so the arrays have to match the image list first.
    EnsureResultArrays();
    int n = 0;
    for (size_t i = 0; i < FSet.Images.size(); ++i)
        if (FSet.Images[i].Enabled && FDirty[i]) ++n;
    if (UsedImageCount(FSet) == 0) {
        ShowStatus("No interferogram to analyse - add images.");
        return false;
    }
    // A stop left over from an earlier run would otherwise end this one at its first progress
    // call.
    FStopRequested = false;
    FStopPolled = false;
    // PSI evaluates series of frames instead of single images, so it branches off once the checks
    // common to both are done.
    if (FSet.Options.Method == kMethodPsi) return AnalyzePsi(silent);

    // The engine works on copies of the optics and options: a handler run by the message
    // pump must not change them under an evaluation.
    const TIFOptics optics = FSet.Optics;
    const TIFAnalysisOptions options = FSet.Options;
    int failures = 0;
    bool stopped = false;
    SetBusy(true);
    try {
        // The items run side by side in the engine; the outcome is the one of a run in order.
        TIntArray todo;
        for (size_t i = 0; i < FSet.Images.size(); ++i)
            if (FSet.Images[i].Enabled && FDirty[i]) todo.push_back(static_cast<int>(i));
        const auto current = [&](int k) {
            FProgressBase = static_cast<double>(k) / std::max(n, 1);
            FProgressSpan = 1.0 / std::max(n, 1);
            FProgressPrefix = Fmt("Interferogram %d of %d (%s): ", k + 1, n,
                                  FileNameOnly(FSet.Images[todo[k]].File).c_str());
        };
        std::vector<TIFItemRun> runs;
        EvaluateInterferograms(FSet.Images, todo, FSet.Options.Channel, CalibMastersForItems(), optics,
                               options, current, runs);
        // Each run carries the number of its image in Index. It ends in one of three ways: not
        // done because of a stop, failed with an error, or evaluated with Ok telling whether the
        // result is usable.
        for (TIFItemRun& run : runs) {
            const int i = run.Index;
            if (!run.Done) {
                // Where a run in order would have stopped: this item and the later ones stay dirty.
                FPhase[i] = TIFPhaseResult();
                FWavefronts[i] = TIFWavefront();
                stopped = true;
                break;
            }
            // A failed item is marked as up to date too. It keeps its error and is not evaluated
            // again until something marks it dirty.
            FDirty[i] = false;
            if (!run.LoadError.empty() || !run.Error.empty()) {
                // An image that cannot be read fails with the reader's message, not with
                // whatever the evaluation makes of an empty image.
                ++failures;
                FPhase[i] = TIFPhaseResult();
                FWavefronts[i] = TIFWavefront();
                FPhase[i].Error = run.LoadError.empty() ? run.Error : run.LoadError;
                continue;
            }
            // The phase of an unsuccessful run is kept for display, while its wavefront is marked
            // invalid so that it stays out of the combination. An empty error gets a general text,
            // as the failure message of the window looks for a non-empty one.
            FPhase[i] = std::move(run.Phase);
            FWavefronts[i] = std::move(run.Wavefront);
            if (!run.Ok) {
                ++failures;
                FWavefronts[i].Valid = false;
                if (FPhase[i].Error.empty()) FPhase[i].Error = "analysis failed";
            }
        }
        // After a stop FResult is left as it was; a combination now would mix finished items with
        // ones still to do.
        if (!stopped) CombineResults();
    } catch (...) {
        // Brings back the cursor, the buttons and FBusy before the exception travels on to Guard,
        // which may open a message box.
        SetBusy(false);
        throw;
    }
    SetBusy(false);

    FillImageList();
    ShowItemInfo();
    FillPhaseImageCombo();
    if (stopped) {
        ShowStatus("Stopped.");
        ShowResult();
        return false;
    }
    ShowResult();
    UpdateButtons();
    if (!FResult.Valid) {
        // The host must not read the figures of a result the window no longer has.
        InvalidateJobResult();
        std::string msg = "No interferogram could be analysed.";
        // One reason is enough for the status line, so the loop ends at the first image that has
        // an error.
        for (size_t i = 0; i < FSet.Images.size(); ++i)
            if (i < FPhase.size() && !FPhase[i].Error.empty()) {
                msg += " " + FileNameOnly(FSet.Images[i].File) + ": " + FPhase[i].Error;
                break;
            }
        ShowStatus(msg);
        if (boxes) Ask("Analyze", Q(msg), QMessageBox::Warning, QMessageBox::Ok);
        return false;
    }
    PageMain->setCurrentWidget(tsResult);
    // The lambda figure is the wavelength divided by the RMS: 550 nm and an RMS of 11 nm read as
    // lambda/50.0. The floor of 1e-9 keeps a perfect wavefront from dividing by zero.
    std::string done = "Done: wavefront RMS " + FormatFixedInv(FResult.RMS, 1) + " nm (lambda/" +
                       FormatFixedInv(optics.WavelengthNm / std::max(FResult.RMS, 1e-9), 1) +
                       "), PV of the map " + FormatFixedInv(FResult.PV, 1) + " nm, Strehl " +
                       FormatFixedInv(FResult.Strehl, 3) + ", reliability " +
                       ReliabilityName(FResult.Reliability) +
                       Fmt(" (%d interferogram(s)).", FResult.UsedCount);
    if (failures > 0) done += Fmt(" %d interferogram(s) failed.", failures);
    ShowStatus(done);
    UpdateJobOutputs();
    return true;
}

// The outcome of a series is stored under the image number of its first frame, and the entries of
// its other frames stay empty. Wavefront files are evaluated one by one after the series, and
// everything is combined at the end.
bool TIFMainForm::AnalyzePsi(bool silent) {
    const bool boxes = !silent && FAutoRun.empty();
    // Every series is walked (the engine refuses the short ones with its reason); only the
    // count of usable ones decides whether there is anything to do.
    const TIntArrays series = GroupPsiSeries(FSet.Images);
    // Wavefront files count on their own because they need no frames: a set holding just one of
    // them can be analysed.
    int usable = 0, wftItems = 0;
    for (const TIntArray& s : series)
        if (s.size() >= 3) ++usable;
    for (const TIFImageItem& it : FSet.Images)
        if (it.Enabled && IsWftFile(it.File)) ++wftItems;
    if (usable == 0 && wftItems == 0) {
        const std::string msg =
            "PSI needs at least 3 used images in a series (the frames; series = the PSI series number).";
        ShowStatus(msg);
        if (boxes) Ask("Analyze", Q(msg), QMessageBox::Warning, QMessageBox::Ok);
        return false;
    }
    // The engine works on copies of the optics and options: a handler run by the message
    // pump must not change them under an evaluation.
    const TIFOptics optics = FSet.Optics;
    const TIFAnalysisOptions options = FSet.Options;
    const int S = static_cast<int>(series.size());
    bool stopped = false;
    SetBusy(true);
    try {
        EnsureResultArrays();
        // PSI does not reuse earlier results. Everything is emptied, whatever FDirty says, and
        // marked as up to date in advance; a stop has to undo that mark.
        for (size_t i = 0; i < FSet.Images.size(); ++i) {
            FPhase[i] = TIFPhaseResult();
            FWavefronts[i] = TIFWavefront();
            FDirty[i] = false;
        }
        for (int k = 0; k < S && !stopped; ++k) {
            const TIntArray& frames = series[k];
            // Relies on each series having at least one frame.
            const int f = frames[0];
            FProgressBase = static_cast<double>(k) / S;
            FProgressSpan = 1.0 / S;
            FProgressPrefix =
                Fmt("PSI series %d of %d (%d frames): ", k + 1, S, static_cast<int>(frames.size()));
            LoadPsiSeries(FSet.Images, frames, FSet.Options.Channel, CalibMastersForItems());
            try {
                // The engine writes into locals that are moved into the arrays after it has
                // returned, so an exception cannot leave a half-filled entry there.
                TIFPhaseResult phase;
                TIFWavefront wf;
                const bool ok = EvaluatePsiSeries(FSet.Images, frames, optics, options, phase, wf);
                FPhase[f] = std::move(phase);
                FWavefronts[f] = std::move(wf);
                if (!ok) {
                    FWavefronts[f].Valid = false;
                    if (FPhase[f].Error.empty()) FPhase[f].Error = "PSI analysis failed";
                }
            } catch (const EIFStopped&) {
                // FDirty was cleared for all images before the loop, so all of them are marked
                // again and the next run starts from the beginning.
                FPhase[f] = TIFPhaseResult();
                FWavefronts[f] = TIFWavefront();
                MarkAllDirty();
                stopped = true;
            } catch (const std::exception& e) {
                // The failure of one series is kept as its error and the loop goes on with the
                // next one.
                FPhase[f] = TIFPhaseResult();
                FWavefronts[f] = TIFWavefront();
                FPhase[f].Error = e.what();
            }
        }
        if (!stopped) {
            // Wavefront files take the single-image evaluation with the same copied optics and
            // options, and are read here if they are not loaded yet.
            for (size_t i = 0; i < FSet.Images.size(); ++i) {
                TIFImageItem& item = FSet.Images[i];
                if (!item.Enabled || !IsWftFile(item.File)) continue;
                if (!item.Loaded) {
                    std::string lerr;
                    LoadItemSafely(item, lerr);
                }
                EvaluateInterferogram(item, optics, options, FPhase[i], FWavefronts[i]);
            }
            CombineResults();
        }
    } catch (...) {
        SetBusy(false);
        throw;
    }
    SetBusy(false);

    FillImageList();
    ShowItemInfo();
    FillPhaseImageCombo();
    ShowResult();
    UpdateButtons();
    if (stopped) {
        ShowStatus("Stopped.");
        return false;
    }
    if (!FResult.Valid) {
        InvalidateJobResult();
        std::string msg = "PSI analysis failed";
        // With nothing but wavefront files there may be no series at all, so series[0] is read
        // only when S is above 0. The same holds for the method text and the frame count further
        // down.
        if (S > 0) msg += ": " + FPhase[series[0][0]].Error;
        ShowStatus(msg);
        if (boxes) Ask("Analyze", Q(msg), QMessageBox::Warning, QMessageBox::Ok);
        return false;
    }
    PageMain->setCurrentWidget(tsResult);
    const std::string method = S > 0 ? FPhase[series[0][0]].MethodText : std::string();
    ShowStatus(Fmt("Done (PSI, %d series, %d frames in the first, %s): ", S,
                   S > 0 ? static_cast<int>(series[0].size()) : 0, method.c_str()) +
               "wavefront RMS " + FormatFixedInv(FResult.RMS, 1) + " nm (lambda/" +
               FormatFixedInv(optics.WavelengthNm / std::max(FResult.RMS, 1e-9), 1) + "), PV of the map " +
               FormatFixedInv(FResult.PV, 1) + " nm, Strehl " + FormatFixedInv(FResult.Strehl, 3) +
               ", reliability " + ReliabilityName(FResult.Reliability) + ".");
    UpdateJobOutputs();
    return true;
}

void TIFMainForm::CombineResults() {
    EnsureResultArrays();
    // Unused and outdated items are switched off in a copy. The stored wavefronts keep their own
    // Valid flag, so an item that is used again later can be combined without a new evaluation as
    // long as it is not dirty.
    std::vector<TIFWavefront> copy = FWavefronts;
    for (size_t i = 0; i < copy.size(); ++i)
        if (!FSet.Images[i].Enabled || FDirty[i]) copy[i].Valid = false;
    // Both results are emptied first, so a failed combination cannot leave old figures behind. The
    // optics are derived from the combined result and stay empty when that is invalid.
    FResult = TIFResult();
    FOpticsResult = TOpticsResult();
    EvaluateMeasurement(FResult, FSet.Images, FPhase, copy, FSet.Optics, FSet.Options);
    if (FResult.Valid) FOpticsResult = EvaluateOptics(FResult, FSet.Optics);
}

// Empties the combined result and its display, and withdraws it from the host. The stored phases
// and wavefronts of the items are not touched; callers that replace the set clear those
// themselves.
void TIFMainForm::ClearResult() {
    FResult = TIFResult();
    FOpticsResult = TOpticsResult();
    ShowResult();
    FillPhaseImageCombo();
    InvalidateJobResult();
}

// Concerns an interactive job with an output folder. A batch job is left alone here.
void TIFMainForm::InvalidateJobResult() {
    if (!FContract.Active || FContract.Batch || FContract.OutDir.empty()) return;
    std::error_code ec;
    // Without a result.ini nothing has been handed over, so the status file needs no change
    // either.
    if (!fs::exists(fs::path(FContract.OutDir) / "result.ini", ec)) return;
    fs::remove(fs::path(FContract.OutDir) / "result.ini", ec);
    // The host reads "done" as "result.ini holds the outcome": the job is open again.
    WriteContractStatus(FContract.OutDir, "open", 0, "");
}

}  // namespace vexo
