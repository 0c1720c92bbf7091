// The phase, result and averaging pages of the main window, their layout and pictures.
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

namespace {

// The unwrapped phase with the pixels at unwrapping errors left blank (white), for both methods.
void DrawUnwrappedPhase(TPictureControl* picture, const TIFPhaseResult& r) {
    // Without unwrapped data the picture shows its title as a placeholder, which also replaces the
    // phase of an image shown before.
    if (r.Unwrapped.empty()) {
        MessagePicture(picture, "Unwrapped phase");
        return;
    }
    // The error pixels are cleared in this local mask, so that r.Mask keeps the full pupil for the
    // other pictures.
    TByteMask m = r.Mask;
    // The two masks are indexed alike, so blanking needs equal sizes; with an empty or differing
    // JumpMask the phase is drawn with the plain mask.
    if (!r.JumpMask.empty() && r.JumpMask.width() == m.width() && r.JumpMask.height() == m.height())
        for (int y = 0; y < m.height(); ++y)
            for (int x = 0; x < m.width(); ++x)
                if (r.JumpMask[y][x]) m[y][x] = 0;
    DrawWavefrontMap(*picture, r.Unwrapped, m, Fmt("Unwrapped phase - %d error pixels (white)", r.JumpPixels),
                     0, "rad", false);
}

// Replaces the occurrences from left to right in its own copy of the text. An empty search text
// would be found at every position and the loop would not end, hence the early return.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
    if (from.empty()) return s;
    size_t p = 0;
    while ((p = s.find(from, p)) != std::string::npos) {
        s.replace(p, from.size(), to);
        // The search goes on behind the inserted text. Replacing "a" by "aa" would otherwise find
        // its own result again and again.
        p += to.size();
    }
    return s;
}

std::string TrimTrailingBreaks(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    // Only breaks at the end are gone; those between the lines stay.
    return s;
}

}  // namespace

// Puts together the parts that apply, each with a leading blank so that they can be appended to
// one another. The result is empty if there is nothing to report, and the callers trim the first
// blank.
std::string NoiseSentence(const TIFPhaseResult& r) {
    std::string s;
    // A noise that could not be determined is not finite and is left out. The values are
    // fractions: 0.05 is shown as 5.0 %.
    if (std::isfinite(r.IntensityNoise))
        s +=
            Fmt(" Noise %.1f %% of the level, phase noise %.3f rad.", 100.0 * r.IntensityNoise, r.PhaseNoise);
    if (r.RemovedFraction > 0)
        s += Fmt(" %.1f %% of the pupil left out (low contrast).", 100.0 * r.RemovedFraction);
    if (r.StripeAmplitude > 0) s += Fmt(" Sensor banding %.1f %% removed.", 100.0 * r.StripeAmplitude);
    return s;
}

// Background colour for a reliability level, with blue in the high byte and red in the low one.
// The default 0xA0A0FF is therefore a light red (255, 160, 160), and it covers every level not
// listed. Callers must split the bytes in this order.
std::uint32_t ReliabilityColor(int level) {
    switch (level) {
        case kReliabilityLimited:
            return 0xA0F0FF;
        case kReliabilityNormal:
            return 0xD0F0C8;
        case kReliabilityHigh:
            return 0xB0F0B0;
        default:
            return 0xA0A0FF;
    }
}

// Creates the controls of the phase page. The four pictures and the help label get no geometry
// here; LayoutTab places them once the size of the page is known. It also widens lbPhaseInfo but
// keeps the position and height set here.
QWidget* TIFMainForm::CreatePhasePage() {
    auto* page = new QWidget;
    page->setObjectName("tsPhase");
    lbPhaseImage = NewLabel(page, "Interferogram:");
    lbPhaseImage->setObjectName("lbPhaseImage");
    lbPhaseImage->setGeometry(DesignPx(4), DesignPx(12), DesignPx(100), DesignPx(18));
    cbPhaseImage = new QComboBox(page);
    cbPhaseImage->setObjectName("cbPhaseImage");
    cbPhaseImage->setToolTip("Phase of which interferogram");
    cbPhaseImage->setGeometry(DesignPx(108), DesignPx(8), DesignPx(300), DesignPx(24));
    lbPhaseInfo = NewLabel(page, "", true, true);
    lbPhaseInfo->setObjectName("lbPhaseInfo");
    lbPhaseInfo->setGeometry(DesignPx(416), DesignPx(1), DesignPx(770), DesignPx(40));
    // The object name has a use beyond lookup: SavePicture cuts its first five characters,
    // "Image", to propose a file name, so picture names should keep this prefix.
    ImageSpectrum = NewPicture(page, "ImageSpectrum", pmImage);
    ImageWrapped = NewPicture(page, "ImageWrapped", pmImage);
    ImageModulation = NewPicture(page, "ImageModulation", pmImage);
    ImageUnwrapped = NewPicture(page, "ImageUnwrapped", pmImage);
    lbPhaseHelp =
        NewLabel(page,
                 "Spectrum: the sideband window (green) around the carrier, DC region (red). Wrapped phase "
                 "after the second pass is the residual against the fitted phase. Pixels at unwrapping "
                 "errors are left white.",
                 true, true);
    lbPhaseHelp->setObjectName("lbPhaseHelp");
    return page;
}

// Creates the controls of the result page without positions. LayoutTab places them, and ShowResult
// fills them or shows that there is no result yet.
QWidget* TIFMainForm::CreateResultPage() {
    auto* page = new QWidget;
    page->setObjectName("tsResult");
    pnReliability = new QWidget(page);
    pnReliability->setObjectName("pnReliability");
    pnReliability->setAutoFillBackground(true);
    lbReliability = NewLabel(pnReliability, "No result yet.", true);
    lbReliability->setObjectName("lbReliability");
    QFont bold = lbReliability->font();
    bold.setBold(true);
    lbReliability->setFont(bold);
    // The label follows its panel through the anchors, so LayoutTab has to size the panel only.
    auto* rl = new TFormLayout(pnReliability, 1182, 40);
    rl->Place(lbReliability, 8, 2, 1166, 36, akAll);
    ImageMap = NewPicture(page, "ImageMap", pmImage);
    ImageProfile = NewPicture(page, "ImageProfile", pmImage);
    ImagePSF = NewPicture(page, "ImagePSF", pmImage);
    ImageMTF = NewPicture(page, "ImageMTF", pmImage);
    ImageZernike = NewPicture(page, "ImageZernike", pmImage);
    lbMapKind = NewLabel(page, "Map:");
    lbMapKind->setObjectName("lbMapKind");
    cbMapKind = new QComboBox(page);
    cbMapKind->setObjectName("cbMapKind");
    cbMapKind->setToolTip("What the map shows");
    // ShowResult goes by the index of these entries: 1 is the surface, 2 the residual, 3 the
    // Zernike part, and other values show the wavefront. A changed order here needs the same
    // change there.
    cbMapKind->addItems({"Wavefront error", "Surface error (wavefront / 2)",
                         "Non-modal residual (map minus Zernike fit)", "Zernike part of the wavefront"});
    lbResultNotes = NewLabel(page, "", true, true);
    lbResultNotes->setObjectName("lbResultNotes");
    mmSummary = NewMemo(page);
    mmSummary->setObjectName("mmSummary");
    return page;
}

// Creates the averaging page: the options on top, the list and the text below them, and the plot
// of the astigmatism at the right. LayoutTab gives the final sizes.
QWidget* TIFMainForm::CreateAveragePage() {
    auto* page = new QWidget;
    page->setObjectName("tsAverage");
    gbAverage = new QGroupBox("Averaging of several interferograms / PSI series", page);
    gbAverage->setObjectName("gbAverage");
    gbAverage->setGeometry(DesignPx(4), DesignPx(4), DesignPx(724), DesignPx(96));
    auto* g = new TFormLayout(gbAverage, 724, 96);
    // Creates one option row. The pointer is taken by reference so that the member variable of the
    // form receives the new check box. The rows stand 24 design units apart (20, 44, 68).
    auto check = [&](QCheckBox*& c, const char* name, const char* text, int y, const char* hint) {
        c = new QCheckBox(text, gbAverage);
        c->setObjectName(name);
        c->setToolTip(hint);
        g->Place(c, 10, y, 704, 22, akLeft | akTop | akRight);
    };
    check(cbStandAstig, "cbStandAstig",
          "Separate the astigmatism of the stand / interferometer (rotations of the optics differing by 45 "
          "or 90 deg)",
          20,
          "Astigmatism fixed in the lab (stand, Bath beams, air) is separated from the astigmatism rotating "
          "with the "
          "optics (fit of a circle as DFTFringe)");
    check(cbRejectOutliers, "cbRejectOutliers", "Reject outlying interferograms (at least 4)", 44,
          "An interferogram whose coefficients differ from the median of the others by more than max(3 "
          "sigma, 10 nm) "
          "is left out");
    check(cbSignAgreement, "cbSignAgreement",
          "Invert interferograms of the opposite sign (carrier in the opposite direction)", 68,
          "A single interferogram does not tell the sign of the wavefront");
    // ShowAverage fills the cells in this order and renames the header of column 3; LayoutTab
    // widens column 1 and the last one. Moving a column means changing these places as well.
    lvAverage = NewListView(page, {{"#", 30},
                                   {"File", 180},
                                   {"Rotation", 74},
                                   {"RMS [nm]", 84},
                                   {"Astig 0 [nm]", 104},
                                   {"Astig 45 [nm]", 112},
                                   {"Status", 110}});
    lvAverage->setObjectName("lvAverage");
    mmAverage = NewMemo(page);
    mmAverage->setObjectName("mmAverage");
    ImageAstig = NewPicture(page, "ImageAstig", pmImage);
    lbAverageHelp =
        NewLabel(page,
                 "Astigmatism of every interferogram as measured (0 and 45 deg components). The stand "
                 "astigmatism is the centre of the fitted circle, the astigmatism of the optics its "
                 "radius. Take the interferograms at rotations 0 / 90 / 45 / 135 deg (DFTFringe).",
                 true, true);
    lbAverageHelp->setObjectName("lbAverageHelp");
    return page;
}

// ---- phase, result and average pages ------------------------------------------------------

void TIFMainForm::FillPhaseImageCombo() {
    // Remembers the image index behind the current row rather than the row itself, because rows
    // shift when images are added, removed or skipped.
    int remembered = -1;
    const int cur = cbPhaseImage->currentIndex();
    if (cur >= 0 && cur < static_cast<int>(FPhaseComboItems.size())) remembered = FPhaseComboItems[cur];
    // Clearing and filling the combo box emits change signals. The flag makes cbPhaseImageChange
    // ignore them, so the page is drawn once, by the call at the end.
    FUpdating = true;
    cbPhaseImage->clear();
    FPhaseComboItems.clear();
    // FPhase can be shorter than the list of images, for instance before an analysis, so both
    // lengths limit the loop.
    for (size_t i = 0; i < FSet.Images.size() && i < FPhase.size(); ++i) {
        const TIFPhaseResult& r = FPhase[i];
        // Images without a valid phase and imported wavefronts have no phase pictures.
        // FPhaseComboItems maps a row back to its image: with image 1 of 0 to 2 left out it holds
        // 0 and 2.
        if (!r.Valid || r.ImportedWft) continue;
        const std::string name = FileNameOnly(FSet.Images[i].File);
        cbPhaseImage->addItem(Q(r.IsPsi ? Fmt("PSI series of %d frames (%d: %s ...)", r.PsiFrames,
                                              static_cast<int>(i + 1), name.c_str())
                                        : Fmt("%d: %s", static_cast<int>(i + 1), name.c_str())));
        FPhaseComboItems.push_back(static_cast<int>(i));
    }
    // The first row is the default, -1 stands for an empty list. If image 2 was shown before and
    // the rows hold images 0 and 2, row 1 is selected again.
    int sel = FPhaseComboItems.empty() ? -1 : 0;
    for (size_t k = 0; k < FPhaseComboItems.size(); ++k)
        if (FPhaseComboItems[k] == remembered) sel = static_cast<int>(k);
    cbPhaseImage->setCurrentIndex(sel);
    FUpdating = false;
    ShowPhase();
}

void TIFMainForm::cbPhaseImageChange() {
    if (FUpdating) return;
    ShowPhase();
}

// Draws the four phase pictures and the texts for the selected row, or placeholders if there is
// none. FillPhaseImageCombo, the combo box and RedrawResizedPictures come here, so it must work
// from the stored results alone.
void TIFMainForm::ShowPhase() {
    const int cur = cbPhaseImage->currentIndex();
    if (cur < 0 || cur >= static_cast<int>(FPhaseComboItems.size())) {
        MessagePicture(ImageSpectrum, "Spectrum - analyse the interferograms first.");
        MessagePicture(ImageWrapped, "Wrapped phase");
        MessagePicture(ImageModulation, "Fringe contrast");
        MessagePicture(ImageUnwrapped, "Unwrapped phase");
        lbPhaseInfo->clear();
        return;
    }
    // The index was checked against FPhase when the combo box was filled. Whoever shortens FPhase
    // has to call FillPhaseImageCombo before the page is drawn again.
    const TIFPhaseResult& r = FPhase[FPhaseComboItems[cur]];
    if (r.IsPsi) {
        ShowPsiPhase(r);
        return;
    }
    // The phase pictures come from the drawing routines; the texts stand already.
    const int N = r.FftSize;
    // A spectrum that was not kept, or whose size differs from the FFT size, is replaced by a
    // message; the other three pictures do not depend on it.
    if (N > 0 && r.Spectrum.width() == N && r.Spectrum.height() == N) {
        // Half the width of the part of the spectrum shown: wide enough for both sidebands plus a
        // margin, at least 16 and at most half the FFT. A carrier of (16, 4) with a window radius
        // of 8 gives 1.6 * (16.5 + 8) = 39.2, rounded up to 40, so 80 x 80 pixels are shown.
        const int h = std::min(
            N / 2, std::max(16, static_cast<int>(std::ceil(
                                    1.6 * (std::hypot(r.CarrierX, r.CarrierY) + r.SidebandRadius)))));
        TDoubleImage crop;
        AllocDoubleImage(crop, 2 * h, 2 * h, 0.0);
        // Copies the middle of the spectrum, so that its centre N / 2 lands on h. As h is at most
        // N / 2, the indices already lie within 0 to N - 1 and the clamp is a mere guard.
        for (int i = 0; i < 2 * h; ++i)
            for (int j = 0; j < 2 * h; ++j)
                crop[i][j] =
                    r.Spectrum[std::clamp(N / 2 + i - h, 0, N - 1)][std::clamp(N / 2 + j - h, 0, N - 1)];
        TGrayOverlay ov;
        // Circles are given in pixels of the crop, hence the offset h. Green is the sideband in
        // use, yellow its mirror image on the other side of the centre, which the spectrum of a
        // real image has as well, and red the region around zero frequency.
        AddOverlayCircle(ov, h + r.CarrierX, h + r.CarrierY, r.SidebandRadius, RgbColor(0, 255, 0));
        AddOverlayCircle(ov, h - r.CarrierX, h - r.CarrierY, r.SidebandRadius, RgbColor(255, 255, 0));
        AddOverlayCircle(ov, h, h, r.LowCut, RgbColor(255, 0, 0));
        DrawGrayImage(*ImageSpectrum, crop,
                      Fmt("Spectrum (log), centre %d x %d of FFT %d x %d", 2 * h, 2 * h, N, N), ov, 1, 99.9,
                      false, 1, 0, 0, false);
    } else {
        MessagePicture(ImageSpectrum, "Spectrum - analyse the interferograms first.");
    }
    DrawWavefrontMap(*ImageWrapped, r.Phase, r.Mask,
                     r.Refined ? "Wrapped phase (residual of the second pass)" : "Wrapped phase", 2, "rad",
                     true);
    DrawWavefrontMap(*ImageModulation, r.Modulation, r.Mask, Fmt("Fringe contrast (mean %.2f)", r.Contrast),
                     0, "", false);
    DrawUnwrappedPhase(ImageUnwrapped, r);
    lbPhaseInfo->setText(
        Q(Fmt("Carrier %.1f fringes across the pupil at %.0f deg; sideband window radius %.1f%s, DC "
              "region %.1f spectrum px (FFT %d, binning %d); mean contrast %.2f, saturated %.1f %%; "
              "unwrapping errors %d px, residues %d.",
              r.Fringes, r.CarrierAngleDeg, r.SidebandRadius, r.NarrowedWindow ? " (narrowed: noise)" : "",
              r.LowCut, r.FftSize, r.BinFactor, r.Contrast, 100.0 * r.SaturatedFraction, r.JumpPixels,
              r.Residues)));
    lbPhaseInfo->setToolTip(lbPhaseInfo->text());
    // Replaces the general help text set in CreatePhasePage. NoiseSentence starts with a blank or
    // is empty, so the joined text is trimmed.
    lbPhaseHelp->setText(
        Q(TrimText(NoiseSentence(r) + " Spectrum: sideband window (green), DC region (red); " +
                   "pixels at unwrapping errors white.")));
}

// The phase page for a phase-shifting series. It has no carrier and no spectrum, so the place of
// the spectrum lists the steps, and the info line tells how well the steps were determined.
void TIFMainForm::ShowPsiPhase(const TIFPhaseResult& r) {
    std::string given, estimated;
    for (size_t k = 0; k < r.StepsEstimated.size(); ++k) {
        // A step that was not entered becomes NaN and is shown as "?". Two entered steps and three
        // estimated ones give "0.0 90.0 ?" beside three numbers, so both lists have the same
        // length.
        const double g = k < r.StepsGiven.size() ? r.StepsGiven[k] : kIFNaN;
        given += std::isnan(g) ? "? " : FormatFixedInv(g, 1) + " ";
        estimated += FormatFixedInv(r.StepsEstimated[k], 1) + " ";
    }
    given = TrimText(given);
    estimated = TrimText(estimated);
    MessagePicture(ImageSpectrum, "PSI series - no spectrum. Steps entered: " + given +
                                      " deg; estimated: " + estimated + " deg.");
    DrawWavefrontMap(*ImageWrapped, r.Phase, r.Mask, "Wrapped phase (PSI)", 2, "rad", true);
    DrawWavefrontMap(*ImageModulation, r.Modulation, r.Mask, Fmt("Fringe contrast (mean %.2f)", r.Contrast),
                     0, "", false);
    DrawUnwrappedPhase(ImageUnwrapped, r);
    lbPhaseHelp->setText(Q(TrimText(NoiseSentence(r) + " Pixels at unwrapping errors white.")));
    std::string info = Fmt("PSI: %d frames, %s; steps estimated %s deg", r.PsiFrames, r.MethodText.c_str(),
                           estimated.c_str());
    // The scale is NaN if it could not be determined; the remark is then left out together with
    // the residual.
    if (!std::isnan(r.StepScale))
        info += Fmt(" (real / entered steps %.3f, residual %.1f deg)", r.StepScale, r.StepRmsDeg);
    if (!r.AiaConverged) info += " - the estimate did not converge";
    // A shift is a comparison between frames, so fewer than two measured frames count as not
    // measured.
    if (r.FrameShiftFrames < 2)
        info += "; frame shift not measured";
    else
        info += Fmt("; frame shift %.1f px", r.FrameShiftPx);
    // With 3 of 5 frames measured the text adds "(2 of 5 frames not measurable)". It can follow
    // either of the two texts above.
    if (r.FrameShiftFrames < r.PsiFrames)
        info += Fmt(" (%d of %d frames not measurable)", r.PsiFrames - r.FrameShiftFrames, r.PsiFrames);
    info += Fmt("; mean contrast %.2f, saturated %.1f %%", r.Contrast, 100.0 * r.SaturatedFraction);
    lbPhaseInfo->setText(Q(info));
    lbPhaseInfo->setToolTip(lbPhaseInfo->text());
}

// Changing the map kind redraws the page from the stored result; nothing is computed anew except
// the map to show.
void TIFMainForm::cbMapKindChange() {
    if (FUpdating) return;
    ShowResult();
}

// Shows FResult on the result page and, through ShowAverage, on the averaging page; both the early
// return and the normal end also update the buttons. It reads the result without altering it, so
// it can be called again after a resize or a change of the map kind.
void TIFMainForm::ShowResult() {
    if (!FResult.Valid) {
        ShowAverage();
        // The default palette takes back the colour of an earlier result.
        pnReliability->setPalette(QPalette());
        lbReliability->setText("No result yet - add interferograms and press Analyze.");
        for (TPictureControl* p : {ImageMap, ImageProfile, ImagePSF, ImageMTF, ImageZernike})
            MessagePicture(p, "");
        mmSummary->clear();
        lbResultNotes->clear();
        UpdateButtons();
        return;
    }
    const double lambda = FSet.Optics.WavelengthNm;
    const std::uint32_t bgr = ReliabilityColor(FResult.Reliability);
    QPalette pal = pnReliability->palette();
    // Red is the low byte of the colour and blue the third one, the reverse of the usual web
    // notation.
    pal.setColor(QPalette::Window, QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF));
    pnReliability->setPalette(pal);
    // Turns the list of notes into one line: "- a\r\n- b\r\n" becomes "a; b; ", and after trimming
    // and dropping the last semicolon "a; b".
    std::string notes = ReplaceAll(ReplaceAll(FResult.ReliabilityNotes, "- ", ""), "\r\n", "; ");
    notes = TrimText(notes);
    if (!notes.empty() && notes.back() == ';') notes.pop_back();
    // The lower limit of 1e-9 keeps a perfect wavefront with RMS 0 from dividing by zero. At 632.8
    // nm an RMS of 31.64 nm is shown as lambda/20.0.
    lbReliability->setText(Q("Reliability " + ReliabilityName(FResult.Reliability) + " - " + notes +
                             ".   RMS " + FormatFixedInv(FResult.RMS, 1) + " nm (lambda/" +
                             FormatFixedInv(lambda / std::max(FResult.RMS, 1e-9), 1) +
                             "), PV (Zernike part) " + FormatFixedInv(FResult.ZernikePV, 1) + " nm, Strehl " +
                             FormatFixedInv(FResult.Strehl, 3)));
    // map points either into FResult or at scaled. scaled is declared out here because the pointer
    // is still used for the drawing and the cross-sections after the branches below.
    const TDoubleImage* map = &FResult.ResidualMap;
    TDoubleImage scaled;
    std::string title = "Wavefront error: PV Zernike " + FormatFixedInv(FResult.ZernikePV, 1) + " / map " +
                        FormatFixedInv(FResult.PV, 1) + " nm, RMS " + FormatFixedInv(FResult.RMS, 1) + " nm";
    if (cbMapKind->currentIndex() == 1) {
        // Works on a separate copy: halving the stored map itself would halve it again at the next
        // redraw. The figures in the title come from the result and not from this map.
        scaled = CopyDoubleImage(FResult.ResidualMap);
        for (int y = 0; y < scaled.height(); ++y)
            for (int x = 0; x < scaled.width(); ++x) scaled[y][x] *= 0.5;
        map = &scaled;
        title = "Surface error (wavefront / 2): PV " + FormatFixedInv(FResult.SurfacePV, 1) + " nm, RMS " +
                FormatFixedInv(FResult.SurfaceRMS, 1) + " nm";
    } else if (cbMapKind->currentIndex() == 2) {
        map = &FResult.NonZernikeMap;
        title = "Non-modal residual: RMS " + FormatFixedInv(FResult.NonZernikeRMS, 1) + " nm";
    } else if (cbMapKind->currentIndex() == 3) {
        // Modes taken out of the result are set to zero before the map is built, so the picture
        // shows the Zernike part without them. Coefficients beyond the end of RemovedFlags count
        // as kept.
        TDoubleVector coefs = FResult.Wavefront.Coefs;
        for (size_t j = 0; j < coefs.size() && j < FResult.RemovedFlags.size(); ++j)
            if (FResult.RemovedFlags[j]) coefs[j] = 0;
        scaled = ZernikeToMap(coefs, FResult.Wavefront.N, FResult.Wavefront.Mask);
        map = &scaled;
        title = "Zernike part: PV " + FormatFixedInv(FResult.ZernikePV, 1) + " nm, RMS " +
                FormatFixedInv(FResult.ZernikeRMS, 1) + " nm";
    }
    DrawWavefrontMap(*ImageMap, *map, FResult.Wavefront.Mask, title, 0, "nm", false);
    const int N = map->width();
    // The sections index map and mask with the same row and column numbers, so a square map and a
    // mask of the same width are required; otherwise a message takes the place of the graph.
    if (N > 0 && map->height() == N && FResult.Wavefront.Mask.width() == N) {
        TDoubleVector X(N), hor(N), ver(N);
        const int c = N / 2;
        for (int i = 0; i < N; ++i) {
            // Pixel centres on a scale from -1 to 1 across the map: for N = 200 the first is at
            // -0.995 and the last at 0.995.
            X[i] = (i + 0.5) / N * 2 - 1;
            // NaN marks points outside the mask, so they are not taken for a measured 0 nm. The
            // horizontal section follows the middle row, the vertical one the middle column from
            // row 0 on.
            hor[i] = FResult.Wavefront.Mask[c][i] ? (*map)[c][i] : kIFNaN;
            ver[i] = FResult.Wavefront.Mask[i][c] ? (*map)[i][c] : kIFNaN;
        }
        TGraphSeriesArray series{MakeGraphSeries(X, hor, RgbColor(0, 0, 255), 0, "horizontal"),
                                 MakeGraphSeries(X, ver, RgbColor(255, 0, 0), 0, "vertical")};
        TGraphOptions go = InitGraphOptions("Cross-sections", "radius", "nm");
        go.ZeroLine = true;
        DrawGraph(*ImageProfile, series, go);
    } else {
        MessagePicture(ImageProfile, "Cross-sections");
    }
    // The optics result has its own validity: the wavefront can be shown while PSF and MTF are not
    // available.
    if (FOpticsResult.Valid) {
        DrawPSFPicture(*ImagePSF, FOpticsResult.PSF,
                       "PSF (Strehl " + FormatFixedInv(FResult.Strehl, 3) + ")");
        TGraphSeriesArray series{
            MakeGraphSeries(FOpticsResult.Freq, FOpticsResult.PerfectMTF, RgbColor(128, 128, 128), 3,
                            "perfect"),
            MakeGraphSeries(FOpticsResult.Freq, FOpticsResult.MTF, RgbColor(0, 0, 255), 0, "measured")};
        TGraphOptions go = InitGraphOptions("MTF", "spatial frequency / cut-off", "MTF");
        // The fixed range from 0 to 1 keeps the curves of different results comparable by eye.
        go.FixedY = true;
        go.YMin = 0;
        go.YMax = 1;
        DrawGraph(*ImageMTF, series, go);
    } else {
        MessagePicture(ImagePSF, "PSF not available");
        MessagePicture(ImageMTF, "MTF not available");
    }
    const bool fringe = FSet.Options.ShowFringe;
    // Fringe numbers start at 1, the vector at 0: term k is found at k - 1.
    const TDoubleVector fringeCoefs = AnsiToFringe(FResult.ShownCoefs);
    TDoubleVector bars = FResult.ShownCoefs;
    if (fringe) {
        // The bars stay at the positions of the ANSI index and only take the Fringe values.
        // RemovedFlags uses the same index, so the marks for removed modes still fit. Positions
        // without a Fringe term among the first 37 stay at 0.
        std::fill(bars.begin(), bars.end(), 0.0);
        for (int k = 1; k <= 37 && k <= static_cast<int>(fringeCoefs.size()); ++k) {
            int n = 0, m = 0;
            if (!FringeNM(k, n, m)) continue;
            const int j = ZernikeIndex(n, m);
            if (j >= 0 && j < static_cast<int>(bars.size())) bars[j] = fringeCoefs[k - 1];
        }
    }
    // The scatter belongs to ShownCoefs and exists for several interferograms, so an empty vector
    // is passed for a single one and for the Fringe values, which are scaled differently.
    DrawZernikeBars(
        *ImageZernike, bars, FResult.UsedCount > 1 && !fringe ? FResult.ShownCoefSigma : TDoubleVector(),
        FResult.RemovedFlags, 1, fringe,
        FResult.AnnularObstruction > 0 ? "Annular Zernike coefficients" : "Zernike coefficients", "nm");
    QStringList lines;
    lines << Q(ReplaceAll(ResultSummaryText(FResult, FSet.Optics), "\r\n", ",  "));
    lines << Q("PV of the map " + FormatFixedInv(FResult.PV, 1) + " nm, RMS of the Zernike part " +
               FormatFixedInv(FResult.ZernikeRMS, 1) + " nm, non-modal residual " +
               FormatFixedInv(FResult.NonZernikeRMS, 1) + " nm");
    // Surface figures are listed for the test at the centre of curvature alone; the conic is added
    // if the fit gave one.
    if (FSet.Optics.TestType == kTestCentreOfCurvature) {
        std::string s = "Surface PV " + FormatFixedInv(FResult.SurfacePV, 1) + " nm, RMS " +
                        FormatFixedInv(FResult.SurfaceRMS, 1) + " nm";
        if (!std::isnan(FResult.BestFitConic))
            s += ", best fit conic " + FormatFixedInv(FResult.BestFitConic, 4);
        lines << Q(s);
    }
    lines << Q(Fmt("Interferograms used: %d, Zernike radial order %d", FResult.UsedCount,
                   FSet.Options.ZernikeOrder));
    if (FResult.AnnularObstruction > 0)
        lines << Q("Annular Zernike coefficients (obstruction " +
                   FormatFixedInv(FResult.AnnularObstruction, 3) + ", orthonormal on the pupil)");
    lines << "";
    // An index outside RemovedFlags means not removed, so a short or empty vector needs no special
    // case in the tables.
    auto removed = [this](int j) {
        return j >= 0 && j < static_cast<int>(FResult.RemovedFlags.size()) && FResult.RemovedFlags[j];
    };
    // The number of fitted terms limits both tables, so that no row appears for a mode that was
    // not part of the fit.
    const int terms = FResult.Wavefront.Terms;
    if (fringe) {
        lines << "Fringe  term                         nm        waves";
        for (int k = 1; k <= 25 && k <= static_cast<int>(fringeCoefs.size()); ++k) {
            int n = 0, m = 0;
            if (!FringeNM(k, n, m)) continue;
            const int j = ZernikeIndex(n, m);
            // The test uses |m|, so the partners +m and -m of a mode are listed or left out
            // together. j without the absolute value is the position of this very term and finds
            // its removed mark.
            if (ZernikeIndex(n, std::abs(m)) >= terms || j < 0) continue;
            const double v = fringeCoefs[k - 1];
            lines << Q(Fmt("Z%-5d %-28s %9s %9s%s", k, ZernikeName(n, m).c_str(),
                           FormatFixedInv(v, 1).c_str(), FormatFixedInv(v / lambda, 4).c_str(),
                           removed(j) ? "  removed" : ""));
        }
    } else {
        lines << " n   m  term                         nm        waves";
        // Starts at 1 to skip the piston at index 0. Index 27 is the last term of radial order 6,
        // so a fit of 45 terms lists 1 to 27 and one of 15 terms lists 1 to 14.
        for (int j = 1; j <= std::min(terms - 1, 27) && j < static_cast<int>(FResult.ShownCoefs.size());
             ++j) {
            int n = 0, m = 0;
            ZernikeNM(j, n, m);
            const double v = FResult.ShownCoefs[j];
            lines << Q(Fmt("%2d %3d  %-28s %9s %9s%s", n, m, ZernikeName(n, m).c_str(),
                           FormatFixedInv(v, 1).c_str(), FormatFixedInv(v / lambda, 4).c_str(),
                           removed(j) ? "  removed" : ""));
        }
    }
    mmSummary->setPlainText(lines.join("\n"));
    std::string rn;
    const std::string warn = TrimTrailingBreaks(FResult.Warnings), nt = TrimTrailingBreaks(FResult.Notes);
    // Warnings come first and notes follow on a new line; the line break is added only if there
    // are both. Warnings colour the whole label dark red, notes alone leave it gray.
    if (!warn.empty()) rn = "Warnings: " + warn;
    if (!nt.empty()) rn += (warn.empty() ? "" : "\n") + nt;
    lbResultNotes->setText(Q(rn));
    lbResultNotes->setStyleSheet(warn.empty() ? "color: gray;" : "color: rgb(128,0,0);");
    // The averaging page shows the same result, so it is refreshed here. RedrawResizedPictures
    // relies on this and does not call ShowAverage a second time.
    ShowAverage();
    UpdateButtons();
}

// Fills the list, the astigmatism plot and the text of the averaging page from FResult. Without a
// valid result, or without entries for the interferograms, it empties them and shows a hint.
void TIFMainForm::ShowAverage() {
    // Removes the rows but keeps the header, so the title of column 3 has to be set in both
    // directions below.
    lvAverage->clear();
    // With the stand's astigmatism separated the per-item RMS leaves astigmatism out; the star
    // refers to the line saying so below the list.
    const bool noAstig = FResult.Valid && FResult.StandSeparated;
    if (QTreeWidgetItem* header = lvAverage->headerItem())
        header->setText(3, noAstig ? "RMS* [nm]" : "RMS [nm]");
    if (!FResult.Valid || FResult.ItemIndex.empty()) {
        MessagePicture(ImageAstig, "Astigmatism of the interferograms - analyse several interferograms.");
        mmAverage->clear();
        return;
    }
    const TIFResult& r = FResult;
    for (size_t k = 0; k < r.ItemIndex.size(); ++k) {
        // The k-th analysed entry belongs to image i of the set, and the Item vectors go by k, not
        // by i. An entry that no longer fits the list of images is skipped.
        const int i = r.ItemIndex[k];
        if (i < 0 || i >= static_cast<int>(FSet.Images.size())) continue;
        const std::string name = FileNameOnly(FSet.Images[i].File);
        const bool psi = i < static_cast<int>(FPhase.size()) && FPhase[i].IsPsi;
        // A missing flag counts as used, here and in the plot below.
        const bool used = k < r.ItemUsed.size() ? r.ItemUsed[k] : true;
        // Entries beyond the end of a vector read as NaN, so a shorter vector does not lose the
        // whole row.
        auto at = [](const TDoubleVector& v, size_t k) { return k < v.size() ? v[k] : kIFNaN; };
        std::string status = used ? "used" : "rejected (outlier)";
        // The inversion is recognised by the wording of the warning, as the row looks at no flag
        // for it. Changing that warning text requires the same change here.
        if (r.Warnings.find(name + ": wavefront inverted to agree") != std::string::npos)
            status += ", inverted";
        QStringList cells;
        cells << QString::number(i + 1)
              << Q(psi ? Fmt("PSI series %d (%s ...)", FSet.Images[i].Group, name.c_str()) : name)
              << Q(FormatFixedInv(at(r.ItemRotationDeg, k), 1)) << Q(FormatFixedInv(at(r.ItemRms, k), 1))
              << Q(FormatFixedInv(at(r.ItemAstig0, k), 1)) << Q(FormatFixedInv(at(r.ItemAstig45, k), 1))
              << Q(status);
        lvAverage->addTopLevelItem(new QTreeWidgetItem(cells));
    }
    TGraphSeriesArray series;
    // Largest coordinate in the plot, from which the axis range follows. Starting at 1.0 keeps the
    // range open when the values are 0, and grow passes over values that are not finite.
    double big = 1.0;
    auto grow = [&big](double x, double y) {
        if (std::isfinite(x)) big = std::max(big, std::fabs(x));
        if (std::isfinite(y)) big = std::max(big, std::fabs(y));
    };
    if (r.StandSeparated) {
        TDoubleVector cx, cy;
        // The centre is the astigmatism of the stand and the radius that of the optics. Optics
        // (30, 40) give a radius of 50; with the stand at (10, 0) the circle reaches from -40 to
        // 60 in x. The 181 points in steps of 2 degrees end where they began, which closes the
        // line.
        const double rad = std::hypot(r.OpticsAstig0, r.OpticsAstig45);
        for (int k = 0; k <= 180; ++k) {
            const double t = 2 * M_PI * k / 180.0;
            cx.push_back(r.StandAstig0 + rad * std::cos(t));
            cy.push_back(r.StandAstig45 + rad * std::sin(t));
            grow(cx.back(), cy.back());
        }
        series.push_back(MakeGraphSeries(cx, cy, RgbColor(128, 128, 128), 0, "fitted circle"));
        series.push_back(
            MakeGraphSeries({r.StandAstig0}, {r.StandAstig45}, RgbColor(255, 0, 0), 1, "stand (centre)"));
        grow(r.StandAstig0, r.StandAstig45);
    }
    // Used and rejected interferograms go into separate series to get their own colour and legend;
    // an empty series is not added.
    TDoubleVector ux, uy, rx, ry;
    for (size_t k = 0; k < r.ItemIndex.size() && k < r.ItemAstig0.size() && k < r.ItemAstig45.size(); ++k) {
        const bool used = k < r.ItemUsed.size() ? r.ItemUsed[k] : true;
        (used ? ux : rx).push_back(r.ItemAstig0[k]);
        (used ? uy : ry).push_back(r.ItemAstig45[k]);
        grow(r.ItemAstig0[k], r.ItemAstig45[k]);
    }
    if (!ux.empty()) series.push_back(MakeGraphSeries(ux, uy, RgbColor(0, 0, 255), 1, "interferograms"));
    if (!rx.empty()) series.push_back(MakeGraphSeries(rx, ry, RgbColor(128, 0, 0), 1, "rejected"));
    TGraphOptions go =
        InitGraphOptions("Astigmatism as measured", "astigmatism 0 deg [nm]", "astigmatism 45 deg [nm]");
    go.ZeroLine = true;
    // Same symmetric range on both axes, with 10 % margin: a largest value of 60 gives -66 to 66.
    // As LayoutTab makes the picture square, the fitted circle is not stretched by unequal scales.
    const double lim = 1.1 * big;
    go.FixedX = go.FixedY = true;
    go.XMin = go.YMin = -lim;
    go.XMax = go.YMax = lim;
    DrawGraph(*ImageAstig, series, go);
    QStringList lines;
    lines << Q(Fmt("Interferograms / series analysed: %d, used: %d, rejected: %d",
                   static_cast<int>(r.ItemIndex.size()), r.UsedCount,
                   static_cast<int>(r.RejectedItems.size())));
    // The standard error is NaN if there is no scatter to derive it from, and the text then says
    // so.
    if (!std::isnan(r.RmsStdError))
        lines << Q("Wavefront RMS " + FormatFixedInv(r.RMS, 1) + " +- " + FormatFixedInv(r.RmsStdError, 1) +
                   " nm (standard error from the scatter of the interferograms)");
    else
        lines << Q("Wavefront RMS " + FormatFixedInv(r.RMS, 1) + " nm (one interferogram - no scatter)");
    if (r.StandSeparated)
        lines
            << "* RMS of each interferogram without the removed modes and without astigmatism (taken apart "
               "from the stand's); the standard error counts the optics' astigmatism, as the wavefront RMS.";
    if (r.StandSeparated) {
        // Size and direction of an astigmatism from its two components. The angle is halved
        // because astigmatism repeats after 180 degrees: components (0, 50) give 50.0 nm at 45
        // deg, and (-10, 0) give 10.0 nm at 90 deg.
        auto astig = [](double a0, double a45) {
            return FormatFixedInv(std::hypot(a0, a45), 1) + " nm RMS at " +
                   FormatFixedInv(0.5 * std::atan2(a45, a0) * 180.0 / M_PI, 0) + " deg";
        };
        lines << Q("Astigmatism of the stand / interferometer: " + astig(r.StandAstig0, r.StandAstig45) +
                   " (0 deg " + FormatFixedInv(r.StandAstig0, 1) + ", 45 deg " +
                   FormatFixedInv(r.StandAstig45, 1) + " nm)");
        lines << Q("Astigmatism of the optics: " + astig(r.OpticsAstig0, r.OpticsAstig45) +
                   " (frame of the optics, rotation 0)");
        if (!std::isnan(r.StandFitResidual))
            lines << Q("Residual of the fit: " + FormatFixedInv(r.StandFitResidual, 1) + " nm RMS");
    } else if (FSet.Options.RemoveStandAstig) {
        // Appears only if the separation was asked for but not reached, so the user learns which
        // rotations are needed.
        lines << "Astigmatism of the stand not separated (needs rotations of the optics differing by 45 or "
                 "90 deg).";
    }
    if (!r.Warnings.empty()) lines << "" << Q(TrimTrailingBreaks(r.Warnings));
    mmAverage->setPlainText(lines.join("\n"));
}

// The averaging options change which items count as used or rejected: the list shows that.
void TIFMainForm::AverageChange() { RecombineAfterOptionChange(true); }

// ---- layout -----------------------------------------------------------------------------

void TIFMainForm::LayoutTab(QWidget* sheet) {
    // Before the controls are ready, or while the page has no size, there is nothing to place; a
    // later call does it.
    if (!FLayoutReady || !sheet) return;
    const int W = sheet->width(), H = sheet->height();
    if (W < 1 || H < 1) return;
    // Design lengths follow the form's font fit on top of the screen's density.
    auto px = [sheet](double v) { return FontFitPx(sheet, v); };
    // Space beyond the design size of 1190 x 607 units. On a smaller page both are 0, so the
    // controls keep their design sizes instead of shrinking with it.
    const int dx = std::max(0, W - px(1190)), dy = std::max(0, H - px(607));
    if (sheet == tsImages) {
        // The list takes two fifths of the extra width and the preview the rest. At one pixel per
        // unit, a page 1290 wide gives dx = 100, L = 770, and a preview 508 wide instead of 448.
        const int L = px(730) + (2 * dx) / 5;
        lvImages->setGeometry(px(4), px(4), L, px(304) + dy);
        // The file column takes the whole extra width of the list.
        lvImages->setColumnWidth(1, px(98) + L - px(730));
        btRemoveImage->move(btRemoveImage->x(), px(314) + dy);
        btClearImages->move(btClearImages->x(), px(314) + dy);
        lbImageCount->setGeometry(px(262), px(319) + dy, L - px(264), lbImageCount->height());
        gbItem->setGeometry(px(4), px(346) + dy, L, gbItem->height());
        const int x = px(4) + L + px(6), R = std::max(W - x - px(2), px(40));
        ImagePreview->setGeometry(x, px(4), R, px(540) + dy);
        lbPreview->setGeometry(x, px(548) + dy, R, px(42));
    } else if (sheet == tsPhase) {
        lbPhaseInfo->setGeometry(lbPhaseInfo->x(), lbPhaseInfo->y(),
                                 std::max(W - lbPhaseInfo->x() - px(4), px(40)), lbPhaseInfo->height());
        // Two rows of two equal pictures between the info line and the help text. At the design
        // size T is 42 and B is 564, so a picture is 590 x 257. Unlike on the other pages, the
        // size follows W and H directly.
        const int T = px(42), B = H - px(43), C = (W - px(10)) / 2, Q2 = (B - T - px(8)) / 2;
        ImageSpectrum->setGeometry(px(4), T, C, Q2);
        ImageWrapped->setGeometry(px(8) + C, T, C, Q2);
        ImageModulation->setGeometry(px(4), T + Q2 + px(4), C, Q2);
        ImageUnwrapped->setGeometry(px(8) + C, T + Q2 + px(4), C, Q2);
        lbPhaseHelp->setGeometry(px(4), B, W - px(6), px(40));
    } else if (sheet == tsResult) {
        pnReliability->setGeometry(px(4), px(4), W - px(8), px(40));
        // The map gets two fifths of the extra width and three fifths of the extra height. What
        // remains widens the four graphs at its right and heightens the texts below.
        const int M = px(470) + (2 * dx) / 5, N = px(372) + (3 * dy) / 5;
        ImageMap->setGeometry(px(4), px(48), M, N);
        // The graphs share the space right of the map, and Q2 makes two of them with their gap as
        // high as the map, so that the lower edges line up.
        const int x = px(4) + M + px(6), C = (W - x - px(6)) / 2, Q2 = (N - px(4)) / 2;
        ImageProfile->setGeometry(x, px(48), C, Q2);
        ImagePSF->setGeometry(x + C + px(4), px(48), C, Q2);
        ImageMTF->setGeometry(x, px(48) + Q2 + px(4), C, Q2);
        ImageZernike->setGeometry(x + C + px(4), px(48) + Q2 + px(4), C, Q2);
        const int y = px(48) + N + px(4);
        lbMapKind->setGeometry(px(4), y + px(4), px(40), px(18));
        // At most 330 units and no wider than the map allows, but at least 40, so the box stays
        // usable on a narrow page.
        cbMapKind->setGeometry(px(48), y, std::min(px(330), std::max(M - px(44), px(40))), px(24));
        lbResultNotes->setGeometry(px(4), y + px(32), M, std::max(H - y - px(32) - px(25), px(20)));
        mmSummary->setGeometry(x, y, W - x - px(2), std::max(H - y - px(23), px(40)));
    } else if (sheet == tsAverage) {
        // Side of the square plot. Height and width both limit it, so it grows only if both have
        // room: at 1190 x 607 both limits are 452, and a page that is only wider gives the extra
        // width to the list instead.
        const int S = std::max(std::min(std::max(H - px(155), px(40)), W - px(738)), px(452));
        const int L = std::max(W - S - px(14), px(40));
        gbAverage->setGeometry(gbAverage->x(), gbAverage->y(), L, gbAverage->height());
        // The group box keeps its own height, so the list starts below its actual lower edge. The
        // + 1 is needed because QRect::bottom() is the last row inside: 4 + 96 + 4 gives 104 at
        // the design size.
        const int T = std::max(gbAverage->geometry().bottom() + 1 + px(4), px(104));
        // List and text share the extra height. The text gets dy - dy / 2, so an odd pixel is not
        // lost: 7 is split into 3 and 4.
        lvAverage->setGeometry(px(4), T, L, std::max(px(344) + dy / 2 - T, px(40)));
        mmAverage->setGeometry(px(4), px(348) + dy / 2, L, px(236) + dy - dy / 2);
        const int cols = lvAverage->columnCount();
        if (cols >= 3) {
            // The file column takes half of the extra width; the status column then fills what the
            // others leave, less 30 units for the frame and a scroll bar, but no less than 110.
            lvAverage->setColumnWidth(1, px(180) + (L - px(724)) / 2);
            int others = 0;
            for (int c = 0; c < cols - 1; ++c) others += lvAverage->columnWidth(c);
            lvAverage->setColumnWidth(cols - 1, std::max(L - others - px(30), px(110)));
        }
        ImageAstig->setGeometry(L + px(10), px(4), S, S);
        lbAverageHelp->setGeometry(L + px(10), px(10) + S, S, std::max(H - px(14) - S, px(20)));
    }
}

// Gives the hidden pages the size of the shown one and places their controls, so that their
// pictures can be drawn as if they were open. Call it before RedrawResizedPictures, as the
// protocol routines do.
void TIFMainForm::LayoutPages() {
    QWidget* current = PageMain->currentWidget();
    if (!FLayoutReady || !current) return;
    // The tab widget sizes only the page it shows; the others keep the size they had when
    // they were last shown (or their first default), and their pictures would be drawn so.
    const QRect r = current->parentWidget() ? current->parentWidget()->rect() : current->geometry();
    if (r.width() < 1 || r.height() < 1) return;
    for (QWidget* sheet : {tsSetup, tsImages, tsPhase, tsResult, tsAverage}) {
        // An unchanged page is not resized again. tsSetup gets the size too but no LayoutTab call,
        // which has no branch for it.
        if (sheet->geometry() != r) sheet->setGeometry(r);
        // A hidden page gets its resize event only when shown: lay it out now.
        if (sheet != tsSetup) LayoutTab(sheet);
    }
}

// The timer is stopped first, so it fires once per start. While the form is busy it is started
// again, which postpones the redraw until the work is over.
void TIFMainForm::tmRedrawTimer() {
    tmRedraw->stop();
    if (FBusy) {
        tmRedraw->start();
        return;
    }
    RedrawResizedPictures();
}

// Redraws the pages on which a picture no longer has the size of its control. One changed picture
// is enough to redraw its whole page, since the Show methods draw their pictures together.
void TIFMainForm::RedrawResizedPictures() {
    auto changed = [this](const TPictureControl* p) { return PictureSizeChanged(p); };
    if (changed(ImagePreview)) {
        // A loaded image is drawn whole, at zoom 1; otherwise ShowItemInfo takes care of the
        // preview.
        if (FSelected >= 0 && FSelected < static_cast<int>(FSet.Images.size()) &&
            FSet.Images[FSelected].Loaded)
            DrawPreview(1, 0, 0);
        else
            ShowItemInfo();
    }
    if (changed(ImageSpectrum) || changed(ImageWrapped) || changed(ImageModulation) ||
        changed(ImageUnwrapped))
        ShowPhase();
    // ShowResult ends with ShowAverage, so the astigmatism plot needs a call of its own only if no
    // picture of the result page has changed.
    if (changed(ImageMap) || changed(ImageProfile) || changed(ImagePSF) || changed(ImageMTF) ||
        changed(ImageZernike))
        ShowResult();
    else if (changed(ImageAstig))
        ShowAverage();
}

// ---- pictures: zoomers, hook, mouse and popup ---------------------------------------------

void TIFMainForm::AddZoomer(TPictureControl* image, double maxZoom,
                            std::function<void(TImageZoomer&)> onRender) {
    FZoomers.push_back(new TImageZoomer(image, maxZoom, std::move(onRender)));
    // The callbacks of the picture control do not carry the modifier keys, so they are read at the
    // moment the event is handled.
    auto mods = [] { return QApplication::keyboardModifiers(); };
    image->OnMouseWheel = [this](TPictureControl& c, int x, int y, double steps) {
        ZoomImageMouseWheel(c, x, y, steps);
    };
    image->OnMouseDown = [this, mods](TPictureControl& c, Qt::MouseButton b, int x, int y) {
        ZoomImageMouseDown(c, b, mods(), x, y);
    };
    image->OnMouseMove = [this, mods](TPictureControl& c, int x, int y) {
        ZoomImageMouseMove(c, mods(), x, y);
    };
    image->OnMouseUp = [this, mods](TPictureControl& c, Qt::MouseButton, int x, int y) {
        ZoomImageMouseUp(c, mods(), x, y);
    };
    image->OnDblClick = [this](TPictureControl& c) { ZoomImageDblClick(c); };
}

// Attaches the zoomers, so the pages with their pictures must exist by then. The preview alone has
// a render function and is drawn anew from the image when zoomed, which is why it may go up to 40;
// the others get an empty one and lower limits.
void TIFMainForm::CreateZoomers() {
    AddZoomer(ImagePreview, 40, [this](TImageZoomer& z) { RenderPreviewZoomed(z); });
    for (TPictureControl* p : {ImageSpectrum, ImageWrapped, ImageModulation, ImageUnwrapped})
        AddZoomer(p, 16, {});
    for (TPictureControl* p : {ImageMap, ImageProfile, ImagePSF, ImageMTF, ImageZernike, ImageAstig})
        AddZoomer(p, 8, {});
    // From here on finished drawings pass through PictureHookHandler, which hands them to the
    // zoomer of the picture.
    PictureHook = [this](TPictureControl& image, TBitmap& bitmap, bool direct) {
        PictureHookHandler(image, bitmap, direct);
    };
}

// Finds the zoomer by the address of its control and returns null for a control without one, which
// the callers have to check.
TImageZoomer* TIFMainForm::ZoomerOfImage(const TPictureControl* image) const {
    for (TImageZoomer* z : FZoomers)
        if (z->Image == image) return z;
    return nullptr;
}

TImageZoomer* TIFMainForm::ZoomerAtMouse() const {
    for (TImageZoomer* z : FZoomers) {
        // Pictures on hidden pages cover the same area of the window, so without this test a
        // zoomer that cannot be seen could be found.
        if (!z->Image || !z->Image->isVisible()) continue;
        const QPoint p = z->Image->mapFromGlobal(QCursor::pos());
        if (p.x() >= 0 && p.x() < z->Image->width() && p.y() >= 0 && p.y() < z->Image->height()) return z;
    }
    return nullptr;
}

// Returns a reference into the zoomer or the control, so it must be copied if it is to outlast the
// next drawing. For a control without a zoomer the shown picture is the whole one.
const QImage& TIFMainForm::WholePictureOf(const TPictureControl* image) const {
    if (const TImageZoomer* z = ZoomerOfImage(image)) return z->WholePicture();
    return image->Picture();
}

// A direct picture, or one without a zoomer, goes straight to the control. Otherwise the zoomer
// takes it as the new whole picture and decides which part is shown.
void TIFMainForm::PictureHookHandler(TPictureControl& image, QImage& bitmap, bool direct) {
    TImageZoomer* z = ZoomerOfImage(&image);
    if (!z || direct)
        image.SetPicture(bitmap);
    else
        z->SetPicture(bitmap);
}

void TIFMainForm::RenderPreviewZoomed(TImageZoomer& zoomer) {
    DrawPreview(zoomer.Zoom, zoomer.CentreX, zoomer.CentreY);
}

// Compares the last whole picture with the control. A picture that was not drawn yet, or has no
// zoomer, does not count as changed.
bool TIFMainForm::PictureSizeChanged(const TPictureControl* image) const {
    const TImageZoomer* z = ZoomerOfImage(image);
    if (!z) return false;
    const QImage& im = z->WholePicture();
    // The limit of 40 stands for the smallest picture drawn: a control 25 wide with a picture 40
    // wide is up to date. Without it such a control would be redrawn on each check.
    return im.width() > 0 &&
           (im.width() != std::max(image->width(), 40) || im.height() != std::max(image->height(), 40));
}

void TIFMainForm::ZoomImageMouseWheel(TPictureControl& sender, int x, int y, double steps) {
    if (TImageZoomer* z = ZoomerOfImage(&sender)) z->MouseWheel(x, y, steps);
}

// Handles wheel events that reach the form itself, by looking for the picture under the cursor.
// Exceptions are caught here because they must not pass through Qt's event loop; after one, the
// event goes to the base class.
void TIFMainForm::wheelEvent(QWheelEvent* event) {
    try {
        if (TImageZoomer* z = ZoomerAtMouse()) {
            const QPoint p = z->Image->mapFromGlobal(QCursor::pos());
            // Qt reports 120 units per notch of a usual wheel, so 240 means two steps; fine wheels
            // give fractions.
            z->MouseWheel(p.x(), p.y(), event->angleDelta().y() / 120.0);
            event->accept();
            return;
        }
    } catch (const std::exception& e) {
        ShowStatus(std::string("Zoom: ") + e.what());
    } catch (...) {
    }
    QMainWindow::wheelEvent(event);
}

// While the outline is edited, the left and right buttons belong to the editor on the preview. The
// middle button is passed to the zoomer as the left one, so the picture can still be moved.
void TIFMainForm::ZoomImageMouseDown(TPictureControl& sender, Qt::MouseButton button,
                                     Qt::KeyboardModifiers shift, int x, int y) {
    TImageZoomer* z = ZoomerOfImage(&sender);
    if (&sender == ImagePreview && OutlineEditingActive()) {
        if (button != Qt::MiddleButton) {
            OutlineMouseDown(button, shift, x, y);
            return;
        }
        if (z) z->MouseDown(Qt::LeftButton, x, y);
        return;
    }
    if (z) z->MouseDown(button, x, y);
}

void TIFMainForm::ZoomImageMouseMove(TPictureControl& sender, Qt::KeyboardModifiers shift, int x, int y) {
    const bool preview = &sender == ImagePreview && OutlineEditingActive();
    // During an outline drag the zoomer gets no moves, or the picture would slide along with the
    // outline. Without a drag the zoomer moves first and the outline code then sees the new
    // position.
    if (preview && FOutlineMode != oemNone) {
        OutlineMouseMove(shift, x, y);
        return;
    }
    if (TImageZoomer* z = ZoomerOfImage(&sender)) z->MouseMove(x, y);
    if (preview) OutlineMouseMove(shift, x, y);
}

void TIFMainForm::ZoomImageMouseUp(TPictureControl& sender, Qt::KeyboardModifiers shift, int x, int y) {
    // Tests the drag itself and not OutlineEditingActive, so a drag that has begun is ended even
    // if editing was switched off in the meantime.
    if (&sender == ImagePreview && FOutlineMode != oemNone) {
        OutlineMouseUp();
        return;
    }
    if (TImageZoomer* z = ZoomerOfImage(&sender)) z->MouseUp();
    // The zoomer may just have ended a move of the picture, so the outline code is told where the
    // mouse now stands.
    if (&sender == ImagePreview && OutlineEditingActive()) OutlineMouseMove(shift, x, y);
}

void TIFMainForm::ZoomImageDblClick(TPictureControl& sender) {
    TImageZoomer* z = ZoomerOfImage(&sender);
    if (z && z->IsZoomed()) z->ResetZoom();
}

// Prepares the popup menu and remembers its picture. Saving the full picture and fitting make
// sense only while zoomed, since otherwise the shown part is the whole.
void TIFMainForm::pmImagePopup(TPictureControl* image) {
    FPopupImage = image;
    const TImageZoomer* z = ZoomerOfImage(image);
    miImageSave->setEnabled(z != nullptr);
    miImageSaveFull->setEnabled(z && z->IsZoomed());
    miImageFit->setEnabled(z && z->IsZoomed());
}

// Saves the whole picture or, with whole false, the part shown at present. A missing zoomer, an
// empty picture or a cancelled dialog ends it without a message.
void TIFMainForm::SavePicture(TImageZoomer* zoomer, bool whole) {
    if (!zoomer || !zoomer->Image) return;
    // Held by value: the form may redraw the picture while the dialog is open, and the file should
    // get the one the user chose.
    const QImage picture = whole ? zoomer->WholePicture() : zoomer->Image->Picture();
    if (picture.width() <= 0 || picture.height() <= 0) return;
    // "ImageSpectrum" gives "spectrum"; with the set "m1.ifset" the proposal is "m1_spectrum.png".
    // The min() matters for names shorter than five characters, where substr would throw.
    std::string name = LowerText(
        S(zoomer->Image->objectName()).substr(std::min<size_t>(5, zoomer->Image->objectName().size())));
    if (!FSetFile.empty())
        name = fs::path(FSetFile).stem().string() + "_" + name;
    else if (!FSet.Optics.Title.empty())
        name = FSet.Optics.Title + "_" + name;
    name += ".png";
    const QString start = Q(FLastDir.empty() ? name : (fs::path(FLastDir) / name).string());
    QString filter;
    const QString chosen = QFileDialog::getSaveFileName(this, "Save picture", start,
                                                        "PNG (*.png);;BMP (*.bmp);;JPEG (*.jpg)", &filter);
    if (chosen.isEmpty()) return;
    std::string file = S(chosen);
    const std::string ext = LowerText(fs::path(file).extension().string());
    // Without a known picture extension the chosen filter decides, and the extension is appended
    // rather than exchanged: "a.tif" with the BMP filter becomes "a.tif.bmp".
    if (ext != ".png" && ext != ".bmp" && ext != ".jpg" && ext != ".jpeg")
        file += filter.startsWith("BMP") ? ".bmp" : filter.startsWith("JPEG") ? ".jpg" : ".png";
    try {
        SaveImageToFile(picture, file);
        FLastDir = FolderOf(file);
        ShowStatus("Picture saved: " + file);
    } catch (const std::exception& e) {
        ShowStatus(std::string("Picture not saved: ") + e.what());
    }
}

}  // namespace vexo
