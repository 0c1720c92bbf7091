// The interferogram page of the main window: the list, the item options, the preview and the outline editing
// on it.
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

// Builds the page and hands it back to the caller; the controls are kept in form members, which
// the methods below read and fill. Each control is a child of the page or of the group box on it,
// so Qt deletes them along with the page.
QWidget* TIFMainForm::CreateImagesPage() {
    auto* page = new QWidget;
    page->setObjectName("tsImages");
    // The order of the columns is a contract with FillImageList, which fills its cells by
    // position. A column added, dropped or moved here needs the same change there.
    lvImages = NewListView(page, {{"#", 26},
                                  {"File", 98},
                                  {"Use", 38},
                                  {"Rot.", 40},
                                  {"Inv.", 34},
                                  {"PSI", 36},
                                  {"Ser.", 36},
                                  {"Pupil x, y, r", 150},
                                  {"Obs.", 46},
                                  {"Fringes", 64},
                                  {"Contrast", 72},
                                  {"RMS [nm]", 80}});
    lvImages->setObjectName("lvImages");
    btRemoveImage = new QPushButton("Remove", page);
    btRemoveImage->setObjectName("btRemoveImage");
    btRemoveImage->setToolTip("Remove the selected interferogram from the set");
    btRemoveImage->setGeometry(DesignPx(4), DesignPx(314), DesignPx(120), DesignPx(26));
    btClearImages = new QPushButton("Remove all", page);
    btClearImages->setObjectName("btClearImages");
    btClearImages->setGeometry(DesignPx(130), DesignPx(314), DesignPx(120), DesignPx(26));
    lbImageCount = NewLabel(page, "", false, true);
    lbImageCount->setObjectName("lbImageCount");
    lbImageCount->setGeometry(DesignPx(262), DesignPx(319), DesignPx(466), DesignPx(18));

    gbItem = new QGroupBox("Selected interferogram", page);
    gbItem->setObjectName("gbItem");
    gbItem->setGeometry(DesignPx(4), DesignPx(346), DesignPx(730), DesignPx(257));
    // The layout gets the same design size as the geometry of the group box, 730 x 257, so the
    // numbers passed to Place are design positions inside that box.
    auto* g = new TFormLayout(gbItem, 730, 257);
    // The pointer is taken by reference, so the helper both creates the control and sets the form
    // member named in the call.
    auto check = [&](QCheckBox*& c, const char* name, const char* text, int x, int y, int w) {
        c = new QCheckBox(text, gbItem);
        c->setObjectName(name);
        g->Place(c, x, y, w, 22);
    };
    auto edit = [&](QLineEdit*& e, const char* name, int x, int y, int w) {
        e = new QLineEdit(gbItem);
        e->setObjectName(name);
        g->Place(e, x, y, w, 22);
    };
    // The label starts 3 units below the given y and is 18 high, so its text lines up with a 22
    // high edit field placed at the same y. Calls can therefore use one y for a whole row.
    auto label = [&](const char* text, int x, int y, int w) {
        g->Place(NewLabel(gbItem, text), x, y + 3, w, 18);
    };
    check(cbItemEnabled, "cbItemEnabled", "Use", 10, 22, 80);
    check(cbItemInvert, "cbItemInvert", "Invert the wavefront (sign of the carrier)", 100, 22, 400);
    label("Rotation of the optics [deg]:", 10, 50, 200);
    edit(edRotation, "edRotation", 215, 50, 70);
    label("PSI step [deg]:", 300, 50, 115);
    edit(edPsiStep, "edPsiStep", 420, 50, 70);
    label("PSI series:", 505, 50, 85);
    edit(edGroup, "edGroup", 595, 50, 50);
    label("Mirror outline x, y, r [px]:", 10, 80, 200);
    edit(edPupilX, "edPupilX", 215, 80, 62);
    edit(edPupilY, "edPupilY", 282, 80, 62);
    edit(edPupilR, "edPupilR", 349, 80, 62);
    label("Central shadow [% of the diameter]:", 420, 80, 248);
    edit(edPupilObs, "edPupilObs", 670, 80, 52);
    btPupilApply = new QPushButton("Use this outline", gbItem);
    btPupilApply->setObjectName("btPupilApply");
    g->Place(btPupilApply, 10, 110, 140, 26);
    btPupilAuto = new QPushButton("Detect automatically", gbItem);
    btPupilAuto->setObjectName("btPupilAuto");
    g->Place(btPupilAuto, 155, 110, 165, 26);
    check(cbEditOutline, "cbEditOutline", "Edit the outline with the mouse", 330, 112, 245);
    btShadowCentre = new QPushButton("Centre the shadow", gbItem);
    btShadowCentre->setObjectName("btShadowCentre");
    g->Place(btShadowCentre, 580, 110, 140, 26);
    lbItemInfo = NewLabel(gbItem, "", true, true);
    lbItemInfo->setObjectName("lbItemInfo");
    g->Place(lbItemInfo, 10, 144, 710, 106, akAll);
    cbItemEnabled->setToolTip("Use this interferogram in the result");
    cbItemInvert->setToolTip(
        "A single interferogram does not tell the sign: invert when e.g. a known hill shows as a hole");
    edRotation->setToolTip(
        "Rotation of the optics in the test (counter-clockwise); the maps are rotated back before averaging");
    edPsiStep->setToolTip(
        "Phase step of this frame (PSI); empty = unknown - estimated from the frames (AIA)");
    edGroup->setToolTip(
        "PSI: number of the series of this frame (frames of one series share it; several series, "
        "e.g. at different rotations of the optics, are averaged)");
    edPupilX->setToolTip("Centre x of the mirror in the image");
    edPupilY->setToolTip("Centre y of the mirror in the image");
    edPupilR->setToolTip("Radius of the mirror in the image");
    edPupilObs->setToolTip("Shadow without fringes in the centre (0 = none)");
    btPupilApply->setToolTip("The outline entered is used (kept in the set)");
    btPupilAuto->setToolTip("Outline and central shadow detected again");
    cbEditOutline->setToolTip(
        "In the picture: drag inside = move, drag the green / red circle = radius / central "
        "shadow, Shift + drag = move the central shadow off the centre, Ctrl + drag or drag "
        "outside = new outline, middle button = pan");
    btShadowCentre->setToolTip(
        "The central shadow moved back to the centre of the outline (Shift + drag in the "
        "picture moves it off the centre - decollimated system)");

    ImagePreview = NewPicture(page, "ImagePreview", pmImage);
    lbPreview =
        NewLabel(page, "Interferogram with the mirror outline (green) and the central shadow (red).", true);
    lbPreview->setObjectName("lbPreview");
    return page;
}

// Both ways of failing, an error text from LoadImageItem and an exception, end in the same state:
// Loaded is false and the reason is in item.Error as well as in the error parameter. ShowItemInfo
// and DrawPreview show that stored reason, so a caller may drop its own copy.
void TIFMainForm::LoadItemSafely(TIFImageItem& item, std::string& error) {
    // A reader that raises (a truncated FITS file) fails this item alone.
    error.clear();
    try {
        LoadImageItem(error, item, FSet.Options.Channel, CalibMastersForItems());
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error while loading";
    }
    if (!error.empty()) {
        item.Loaded = false;
        item.Error = error;
    }
}

// Reads the images of the set again from their files and brings the list, the fields and the
// preview up to date. An item that fails stays in the set with its error, so its settings are not
// lost when a file is away for a while.
void TIFMainForm::ReloadImages() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Qt stacks override cursors, so one set here needs exactly one restore. The destructor does
    // it on a normal return and also when something below throws; otherwise the wait cursor would
    // stay.
    struct Restore {
        ~Restore() { QApplication::restoreOverrideCursor(); }
    } restore;
    // The dark masters come before the loop because LoadItemSafely hands the calibration masters
    // to the loader. A failure is shown in the status line and the images are still read.
    if (FSet.Dark.Enabled) {
        std::string err;
        try {
            PrepareDarkMasters(err, FSet);
        } catch (const std::exception& e) {
            err = e.what();
        }
        if (!err.empty()) ShowStatus(err);
    }
    for (TIFImageItem& item : FSet.Images) {
        std::string err;
        LoadItemSafely(item, err);
        // An outline the user set survives the reload. A detected one belongs to the old picture,
        // so it is made invalid and ShowItemInfo then says that it is detected at the analysis.
        if (!item.Pupil.Manual) item.Pupil.Valid = false;
    }
    MarkAllDirty();
    UpdateCalibLabel();
    FillImageList();
    ShowItemInfo();
}

// ---- interferogram page ------------------------------------------------------------------

void TIFMainForm::EnsureResultArrays() {
    // FPhase, FWavefronts and FDirty run parallel to FSet.Images: one index means the same item in
    // all four. resize keeps the existing entries, and the value true goes to the new ones alone,
    // so growing from 3 to 5 items marks items 3 and 4 for evaluation and leaves 0 to 2 as they
    // were.
    const size_t n = FSet.Images.size();
    FPhase.resize(n);
    FWavefronts.resize(n);
    FDirty.resize(n, true);
}

// highIndex is the last index to use, not a count. It is cut to the last file present, so an empty
// list gives last = -1 and the loop does not run.
void TIFMainForm::AddImages(const TStringArray& files, int highIndex) {
    std::string err;
    // The controls are read before the first file because loading uses FSet.Options.Channel and
    // the detection uses FSet.Optics.ObstructionRatio.
    ReadSetupFromControls(err);
    if (FSet.Dark.Enabled && !FSet.Dark.Masters.Valid) {
        try {
            PrepareDarkMasters(err, FSet);
        } catch (...) {
        }
    }
    const size_t oldCount = FSet.Images.size();
    int failures = 0;
    std::string failureText;
    {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        struct Restore {
            ~Restore() { QApplication::restoreOverrideCursor(); }
        } restore;
        const int last = std::min<int>(highIndex, static_cast<int>(files.size()) - 1);
        for (int i = 0; i <= last; ++i) {
            std::error_code ec;
            // The path is made absolute so that the item does not depend on the current directory
            // later. lexically_normal works on the text alone: /data/x/../a.fits becomes
            // /data/a.fits. If the absolute path cannot be formed, the name is used as given.
            fs::path abs = fs::absolute(files[i], ec);
            TIFImageItem item = DefaultImageItem(ec ? files[i] : abs.lexically_normal().string());
            std::string loadError;
            LoadItemSafely(item, loadError);
            // A file that fails is left out of the set and the loop goes on with the next. The
            // text is overwritten each time, so the status line gives the number of failures and
            // the reason of the last one.
            if (!loadError.empty()) {
                ++failures;
                failureText = FileNameOnly(item.File) + ": " + loadError;
                continue;
            }
            // A .wft item gets no detection here, since it brings the outline of its file.
            if (!IsWftFile(item.File)) {
                ShowStatus(Fmt("Detecting the mirror outline of %s (%d / %d)...",
                               FileNameOnly(item.File).c_str(), i + 1, last + 1));
                // The loop runs in the GUI thread, so without this the progress text would not be
                // painted before the detection starts.
                QCoreApplication::processEvents();
                try {
                    item.Pupil = DetectPupil(item.Image, FSet.Optics.ObstructionRatio);
                } catch (const std::exception&) {
                    // An exception in the detection costs the outline and not the image: the item
                    // is still added, and the user can enter or draw an outline for it.
                    item.Pupil = TIFPupilInfo();
                }
                item.Pupil.Manual = false;
            }
            FSet.Images.push_back(std::move(item));
        }
    }
    EnsureResultArrays();
    const size_t added = FSet.Images.size() - oldCount;
    if (added > 0) {
        // The new items were appended, so the first of them has the old count as its index. With 4
        // items before, index 4 is selected. If nothing was added, the selection and the last
        // folder stay as they were.
        FSelected = static_cast<int>(oldCount);
        FLastDir = FolderOf(FSet.Images[oldCount].File);
        SetModified();
    }
    FillImageList();
    ShowItemInfo();
    if (failures == 0)
        ShowStatus(
            Fmt("%d interferogram(s) added - check the outline and press Analyze.", static_cast<int>(added)));
    else
        ShowStatus(Fmt("%d image(s) not loaded - %s", failures, failureText.c_str()));
    if (added > 0) PageMain->setCurrentWidget(tsImages);
    UpdateButtons();
}

void TIFMainForm::btAddImagesClick() {
    const QStringList names =
        QFileDialog::getOpenFileNames(this, "Add interferograms", Q(FLastDir), OpenImagesFilter);
    if (names.isEmpty()) return;
    TStringArray files;
    for (const QString& n : names) files.push_back(S(n));
    AddImages(files, static_cast<int>(files.size()) - 1);
}

// Clears the list and builds it again from FSet.Images, so a row index equals the item index.
// FUpdating is on meanwhile because clear and setCurrentItem can raise selection signals, which
// lvImagesSelectItem must not take for a choice by the user.
void TIFMainForm::FillImageList() {
    FUpdating = true;
    try {
        lvImages->setUpdatesEnabled(false);
        lvImages->clear();
        const std::vector<bool> removed = FResult.RemovedFlags;
        for (size_t i = 0; i < FSet.Images.size(); ++i) {
            const TIFImageItem& it = FSet.Images[i];
            const bool wft = IsWftFile(it.File);
            // The result arrays may be shorter than the set, so a missing entry becomes a null
            // pointer and the cells that need it stay blank.
            const TIFPhaseResult* ph = i < FPhase.size() ? &FPhase[i] : nullptr;
            const TIFWavefront* wf = i < FWavefronts.size() ? &FWavefronts[i] : nullptr;
            QStringList cells;
            // A row must get twelve cells in the order of the columns, with an empty text where
            // there is nothing to show. Leaving a cell out would shift the following ones to the
            // left under the wrong headings. An unknown PSI step is stored as NaN and shown blank.
            cells << QString::number(i + 1) << Q(FileNameOnly(it.File)) << (it.Enabled ? "yes" : "no")
                  << Q(FormatFixedInv(it.RotationDeg, 1)) << (it.Invert ? "yes" : "")
                  << (std::isnan(it.PsiStepDeg) ? QString() : Q(FormatFixedInv(it.PsiStepDeg, 1)))
                  << QString::number(it.Group);
            // The star marks an outline that was entered or drawn. Such an outline survives
            // ReloadImages, while one without the star is detected again.
            if (it.Pupil.Valid)
                cells << Q(FormatFixedInv(it.Pupil.CX, 1) + ", " + FormatFixedInv(it.Pupil.CY, 1) + ", " +
                           FormatFixedInv(it.Pupil.R, 1) + (it.Pupil.Manual ? " *" : ""));
            else
                cells << (it.Loaded ? "automatic" : "not loaded");
            // Obstruction is a fraction of the outline, so 0.25 is shown as 25 %. This is the
            // value of the item itself; the ratio from the optics settings is not mixed in here as
            // it is in DrawPreview.
            cells << (it.Pupil.Valid && it.Pupil.Obstruction > 0
                          ? Q(FormatFixedInv(100.0 * it.Pupil.Obstruction, 0) + " %")
                          : QString());
            if (wft)
                cells << ".wft";
            else if (ph && ph->Valid)
                cells << (ph->IsPsi ? QString("PSI") : Q(FormatFixedInv(ph->Fringes, 1)));
            else
                cells << "";
            cells << (!wft && ph && ph->Valid ? Q(FormatFixedInv(ph->Contrast, 2)) : QString());
            // The flags of the removed terms come from the result, so without a valid result there
            // is no RMS to show. The sum starts at 1 because coefficient 0 does not count, and a
            // term beyond the end of the flags counts as kept. Kept coefficients of 30 and 40 give
            // sqrt(900 + 1600) = 50.0.
            if (wf && wf->Valid && FResult.Valid) {
                // RMS of the terms the result keeps (the removed ones left out).
                double sum = 0;
                for (size_t j = 1; j < wf->Coefs.size(); ++j)
                    if (!(j < removed.size() && removed[j])) sum += wf->Coefs[j] * wf->Coefs[j];
                cells << Q(FormatFixedInv(std::sqrt(sum), 1));
            } else if (ph && !ph->Error.empty()) {
                cells << "failed";
            } else {
                cells << "";
            }
            auto* row = new QTreeWidgetItem(cells);
            lvImages->addTopLevelItem(row);
        }
        // clear() took the selection with the old rows, so it is set again from FSelected, which
        // outlives the rebuild.
        if (FSelected >= 0 && FSelected < lvImages->topLevelItemCount()) {
            QTreeWidgetItem* row = lvImages->topLevelItem(FSelected);
            row->setSelected(true);
            lvImages->setCurrentItem(row);
        }
        lvImages->setUpdatesEnabled(true);
        lbImageCount->setText(Q(
            Fmt("%d interferogram(s), %d used", static_cast<int>(FSet.Images.size()), UsedImageCount(FSet))));
    } catch (...) {
        // Both switches must be put back before the exception goes on. Otherwise the list would
        // stay frozen and the handlers that test FUpdating would ignore the user from then on.
        lvImages->setUpdatesEnabled(true);
        FUpdating = false;
        throw;
    }
    FUpdating = false;
    UpdateButtons();
}

void TIFMainForm::lvImagesSelectItem() {
    if (FUpdating) return;
    QTreeWidgetItem* row = lvImages->currentItem();
    // A current row that is not selected does not count as a choice, so FSelected keeps its value
    // and the fields go on showing the same item.
    if (!row || !row->isSelected()) return;
    FSelected = lvImages->indexOfTopLevelItem(row);
    ShowItemInfo();
    UpdateButtons();
}

// Copies the selected item into the fields. Setting a field raises the same change signals as
// typing does, so FUpdating is on to keep ItemChange from writing the values back and marking the
// set as modified. The guard clears the flag on the early return and on an exception too.
void TIFMainForm::ShowItemInfo() {
    FUpdating = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{FUpdating};
    // An index outside the set is turned into -1, the value for no selection, and the fields are
    // emptied so that nothing of a removed item stays on the page.
    if (FSelected < 0 || FSelected >= static_cast<int>(FSet.Images.size())) {
        FSelected = -1;
        cbItemEnabled->setChecked(false);
        cbItemInvert->setChecked(false);
        for (QLineEdit* e : {edRotation, edPsiStep, edGroup, edPupilX, edPupilY, edPupilR, edPupilObs})
            e->clear();
        lbItemInfo->clear();
        MessagePicture(ImagePreview, "Add interferograms (Add images... or drop files onto the window).");
        return;
    }
    const TIFImageItem& it = FSet.Images[FSelected];
    cbItemEnabled->setChecked(it.Enabled);
    cbItemInvert->setChecked(it.Invert);
    edRotation->setText(Q(FloatToIni(it.RotationDeg)));
    edPsiStep->setText(Q(FloatToIni(it.PsiStepDeg)));
    edGroup->setText(QString::number(it.Group));
    if (it.Pupil.Valid) {
        // The outline is shown with one decimal while the item keeps the full value. Pressing Use
        // this outline takes the text, so a detected centre of 512.34 becomes 512.3 even if
        // nothing was typed.
        edPupilX->setText(Q(FormatFixedInv(it.Pupil.CX, 1)));
        edPupilY->setText(Q(FormatFixedInv(it.Pupil.CY, 1)));
        edPupilR->setText(Q(FormatFixedInv(it.Pupil.R, 1)));
        edPupilObs->setText(Q(FormatFixedInv(100.0 * it.Pupil.Obstruction, 1)));
    } else {
        for (QLineEdit* e : {edPupilX, edPupilY, edPupilR, edPupilObs}) e->clear();
    }
    std::string text = FileNameOnly(it.File) + ": " + (it.Loaded ? it.Info : "not loaded - " + it.Error);
    if (IsWftFile(it.File)) {
        text += "; wavefront error taken as it is (rotation, inversion and averaging apply)";
    } else if (it.Pupil.Valid) {
        text += it.Pupil.Manual ? "; outline entered" : "; outline detected automatically";
        // ObsDX and ObsDY are fractions of the radius, so R turns them into pixels. With R = 200
        // and offsets 0.03 and 0.04 the shift is 6.0, 8.0 px and off is 10. Shifts below 0.05 px
        // would round to 0.0 in the text and are left out.
        const double off = std::hypot(it.Pupil.ObsDX, it.Pupil.ObsDY) * it.Pupil.R;
        if (std::max(FSet.Optics.ObstructionRatio, it.Pupil.Obstruction) > 0 && off >= 0.05)
            text += Fmt("; central shadow off the centre by %.1f, %.1f px", it.Pupil.ObsDX * it.Pupil.R,
                        it.Pupil.ObsDY * it.Pupil.R);
    } else if (it.Loaded) {
        text += "; the outline is detected at the analysis (or press Detect automatically)";
    } else {
        text += "; put the file back at " + it.File + " or remove it from the set";
    }
    // The order of the tests matters: a PSI frame and an imported wavefront are valid as well, so
    // they must be caught before the carrier text, which does not fit them. An entry that is
    // neither valid nor failed has not been analysed and adds nothing.
    if (FSelected < static_cast<int>(FPhase.size())) {
        const TIFPhaseResult& r = FPhase[FSelected];
        if (r.Valid && r.IsPsi)
            text +=
                Fmt("; first frame of the PSI series (%d frames, %s), contrast %.2f, unwrapping errors %d px",
                    r.PsiFrames, r.MethodText.c_str(), r.Contrast, r.JumpPixels);
        else if (r.Valid && r.ImportedWft)
            text += "; analysed";
        else if (r.Valid)
            text += Fmt("; carrier %.1f fringes at %.0f deg, contrast %.2f, unwrapping errors %d px",
                        r.Fringes, r.CarrierAngleDeg, r.Contrast, r.JumpPixels);
        else if (!r.Error.empty())
            text += "; analysis failed: " + r.Error;
    }
    lbItemInfo->setText(Q(text));
    FUpdating = false;
    DrawPreview(1, 0, 0);
}

// Draws the selected item as a message, a wavefront map or a grey picture with the outline on it.
// zoom, cx and cy are handed on for the grey picture alone. An invalid outline leaves the picture
// without circles.
void TIFMainForm::DrawPreview(double zoom, double cx, double cy) {
    if (FSelected < 0 || FSelected >= static_cast<int>(FSet.Images.size())) return;
    const TIFImageItem& it = FSet.Images[FSelected];
    if (!it.Loaded) {
        // Never the picture of the item or set shown before.
        MessagePicture(ImagePreview, FileNameOnly(it.File) + " not loaded" +
                                         (it.Error.empty() ? std::string() : ": " + it.Error));
        return;
    }
    if (IsWftFile(it.File)) {
        DrawWavefrontMap(*ImagePreview, it.Image, it.Mask, FileNameOnly(it.File) + " - imported wavefront", 0,
                         "nm", false);
        return;
    }
    TGrayOverlay overlay;
    if (it.Pupil.Valid) {
        const TIFPupilInfo& p = it.Pupil;
        const TColor green = RgbColor(0, 255, 0), red = RgbColor(255, 0, 0);
        AddOverlayCircle(overlay, p.CX, p.CY, p.R, green);
        // The larger of the two ratios is drawn, with its centre shifted by the offsets times R.
        // For ratios 0.25 and 0.30 and R = 200 the red circle has a radius of 60 px.
        const double sh = std::max(FSet.Optics.ObstructionRatio, p.Obstruction);
        const double sx = p.CX + p.ObsDX * p.R, sy = p.CY + p.ObsDY * p.R;
        if (sh > 0) {
            AddOverlayCircle(overlay, sx, sy, sh * p.R, red);
            // The red point appears from half a pixel of shift on; below that it would lie under
            // the green centre point.
            if (std::hypot(p.ObsDX, p.ObsDY) * p.R >= 0.5) AddOverlayPoint(overlay, sx, sy, red);
        }
        AddOverlayPoint(overlay, p.CX, p.CY, green);
    }
    DrawGrayImage(*ImagePreview, it.Image, FileNameOnly(it.File), overlay, 0.5, 99.8, false, zoom, cx, cy,
                  false);
}

// Takes over one changed control into the selected item. Text that cannot be read, as happens
// halfway through typing, returns before SetModified and leaves the item as it was;
// ItemFieldFinished later puts the kept value back into the field. The outline fields end in the
// last branch, since they wait for btPupilApply.
void TIFMainForm::ItemChange(QObject* sender) {
    if (FUpdating || FSelected < 0 || FSelected >= static_cast<int>(FSet.Images.size())) return;
    TIFImageItem& it = FSet.Images[FSelected];
    const bool psi = FSet.Options.Method == kMethodPsi;
    if (sender == cbItemEnabled) {
        it.Enabled = cbItemEnabled->isChecked();
        // With PSI the frames of a series are evaluated together, so using or dropping one frame
        // changes the phase of the others. With the other methods the phase of an item does not
        // depend on whether it is used, and nothing has to be marked.
        if (psi) MarkAllDirty();
    } else if (sender == edGroup) {
        long long g = 0;
        const std::string t = TrimText(S(edGroup->text()));
        // The series number must fit into an int and start at 1, so 0 and 2147483648 are refused.
        // The character test also refuses other notations, such as a hexadecimal prefix, whatever
        // the parser makes of them.
        if (!TryStrToIntInv(t, g) || g < 1 || g > 2147483647LL ||
            t.find_first_not_of("+0123456789") != std::string::npos)
            return;
        it.Group = static_cast<int>(g);
        if (psi) MarkAllDirty();
    } else if (sender == edPsiStep) {
        const std::string t = TrimText(S(edPsiStep->text()));
        if (t.empty()) {
            // An empty field is a valid entry here: NaN stands for an unknown step.
            it.PsiStepDeg = kIFNaN;
        } else {
            double v = 0;
            if (!ParseTypedNumber(t, v)) return;
            it.PsiStepDeg = v;
        }
        MarkAllDirty();
    } else if (sender == cbItemInvert) {
        it.Invert = cbItemInvert->isChecked();
        if (FSelected < static_cast<int>(FDirty.size())) FDirty[FSelected] = true;
    } else if (sender == edRotation) {
        double v = 0;
        if (!ParseTypedNumber(S(edRotation->text()), v)) return;
        // The rotation marks nothing dirty: it is applied to the finished maps before averaging,
        // so the phase of the item stays usable.
        it.RotationDeg = v;
    } else {
        return;
    }
    SetModified();
    FillImageList();
    if (FResult.Valid) ShowStatus("Interferogram settings changed - press Analyze to update the result.");
}

// Brings the field back in line with the item when an entry ends. If the text already means the
// stored value it is left as typed, so +2 stays for series 2. If ItemChange refused the text, say
// 0 while the item has series 2, the field goes back to 2.
void TIFMainForm::ItemFieldFinished(QLineEdit* edit) {
    if (FUpdating || FSelected < 0 || FSelected >= static_cast<int>(FSet.Images.size())) return;
    const TIFImageItem& it = FSet.Images[FSelected];
    const std::string t = TrimText(S(edit->text()));
    double v = 0;
    long long g = 0;
    std::string kept;
    if (edit == edGroup) {
        if (TryStrToIntInv(t, g) && g == it.Group && t.find_first_not_of("+0123456789") == std::string::npos)
            return;
        kept = FormatIntInv(it.Group);
    } else if (edit == edPsiStep) {
        // An empty text agrees with an unknown step, and a number has to equal the stored one. NaN
        // equals nothing, not even itself, so the empty case needs isnan.
        if (t.empty() ? std::isnan(it.PsiStepDeg) : (ParseTypedNumber(t, v) && v == it.PsiStepDeg)) return;
        kept = FloatToIni(it.PsiStepDeg);
    } else if (edit == edRotation) {
        if (ParseTypedNumber(t, v) && v == it.RotationDeg) return;
        kept = FloatToIni(it.RotationDeg);
    } else {
        return;
    }
    // The flag keeps this setText from coming back through ItemChange as a new entry.
    FUpdating = true;
    edit->setText(Q(kept));
    FUpdating = false;
}

void TIFMainForm::btRemoveImageClick() {
    if (FSelected < 0 || FSelected >= static_cast<int>(FSet.Images.size())) return;
    // The same position must go from the set and from the three parallel arrays, or the results
    // behind it would slide to the wrong files. An array may be shorter, hence a test for each
    // one; EnsureResultArrays then evens out the lengths.
    FSet.Images.erase(FSet.Images.begin() + FSelected);
    if (FSelected < static_cast<int>(FPhase.size())) FPhase.erase(FPhase.begin() + FSelected);
    if (FSelected < static_cast<int>(FWavefronts.size())) FWavefronts.erase(FWavefronts.begin() + FSelected);
    if (FSelected < static_cast<int>(FDirty.size())) FDirty.erase(FDirty.begin() + FSelected);
    EnsureResultArrays();
    // The index stays, so the item after the removed one is selected. Removing the last of 3 moves
    // the selection from 2 to 1, and removing the sole item gives -1, which ShowItemInfo shows as
    // no selection.
    if (FSelected >= static_cast<int>(FSet.Images.size()))
        FSelected = static_cast<int>(FSet.Images.size()) - 1;
    // A kept result counts its items by position: after a removal its averaging rows and
    // protocol would name other files, so it goes (with the job's result.ini).
    if (FResult.Valid) {
        ClearResult();
        ShowStatus("Interferogram removed - press Analyze to evaluate the rest.");
    }
    SetModified();
    FillImageList();
    ShowItemInfo();
    FillPhaseImageCombo();
    UpdateButtons();
}

void TIFMainForm::btClearImagesClick() {
    // Without a user at the screen nobody could answer the question, so an unattended run goes
    // straight on.
    if (!Unattended() && Ask("VexoIF", "Remove all interferograms from the set?", QMessageBox::Question,
                             QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    FSet.Images.clear();
    EnsureResultArrays();
    FSelected = -1;
    ClearResult();
    SetModified();
    FillImageList();
    ShowItemInfo();
}

// ---- outline editing on the preview -------------------------------------------------------

namespace {

const char* kWftOutline = "An imported wavefront has the outline of its file.";

// The shadow in force, as a fraction of the outline radius. The optics ratio is the lower limit:
// with 0.30 there, an item value of 0.20 still gives 0.30. The hit test and the limit of the
// offset must use this value to agree with the red circle DrawPreview draws.
double ShadowRatio(const TIFOptics& optics, const TIFPupilInfo& p) {
    return std::max(optics.ObstructionRatio, p.Obstruction);
}

}  // namespace

// Editing needs the box checked, no analysis running and a loaded picture with an outline of its
// own to change. An imported wavefront has the outline of its file and is left out.
bool TIFMainForm::OutlineEditingActive() const {
    if (!cbEditOutline->isChecked() || FBusy || FSelected < 0 ||
        FSelected >= static_cast<int>(FSet.Images.size()))
        return false;
    const TIFImageItem& it = FSet.Images[FSelected];
    return it.Loaded && !IsWftFile(it.File);
}

// Turns a position in the control into image coordinates. The zoom is undone first and the fit of
// the picture into the control second. False is returned for no selection, no loaded picture or no
// usable scale, and the outputs are then untouched. The range test on FSelected here also covers
// the mouse handlers, which index the set after this call.
bool TIFMainForm::PreviewToImage(int x, int y, double& ix, double& iy, double& pxPerScreen) const {
    if (FSelected < 0 || FSelected >= static_cast<int>(FSet.Images.size())) return false;
    const TIFImageItem& it = FSet.Images[FSelected];
    if (!it.Loaded || it.Image.width() <= 0 || it.Image.height() <= 0) return false;
    double X = x, Y = y;
    const TImageZoomer* z = ZoomerOfImage(ImagePreview);
    if (z) {
        double sx = 0, sy = 0;
        z->ControlToShown(x, y, sx, sy);
        z->ShownToPicture(sx, sy, X, Y);
    }
    double c = 0, left = 0, top = 0;
    ImageFitLayout(*ImagePreview, it.Image.width(), it.Image.height(), c, left, top);
    if (c <= 0) return false;
    // Whole numbers are pixel centres, hence the 0.5: pixel 0 reaches from -0.5 to 0.5. With c =
    // 0.5, left = 10 and X = 60 the result is 50 / 0.5 - 0.5 = 99.5.
    ix = (X - left) / c - 0.5;
    iy = (Y - top) / c - 0.5;
    pxPerScreen = 1.0 / c;
    // One screen pixel covers fewer image pixels when zoomed in: with c = 0.5 it is 2, and at zoom
    // 4 it is 0.5. The lower limit of 1 keeps a smaller zoom value from enlarging the result or
    // dividing by zero.
    if (z) pxPerScreen /= std::max(z->Zoom, 1.0);
    return true;
}

// Decides what a press at this point would do; the first match wins. Shift is tested before the
// circles, so it moves the shadow from near a ring too, and the outer circle goes before the
// shadow. With R = 200, a centred shadow of 0.3 and tolerance 16, a distance of 190 is the radius,
// 70 the shadow size, 120 a move and 230 a new outline. FSelected must be valid.
TOutlineEditMode TIFMainForm::OutlineHitTest(double ix, double iy, double tolerance, bool ctrl,
                                             bool shift) const {
    const TIFPupilInfo& p = FSet.Images[FSelected].Pupil;
    if (ctrl || !p.Valid || p.R <= 0) return oemNewOutline;
    const double s = ShadowRatio(FSet.Optics, p);
    const double d1 = std::hypot(ix - p.CX, iy - p.CY);
    const double d2 = std::hypot(ix - (p.CX + p.ObsDX * p.R), iy - (p.CY + p.ObsDY * p.R));
    if (shift && s > 0 && d1 < p.R) return oemShadowOffset;
    if (std::fabs(d1 - p.R) <= tolerance) return oemRadius;
    if (s > 0 && std::fabs(d2 - s * p.R) <= tolerance) return oemShadowSize;
    return d1 < p.R ? oemMove : oemNewOutline;
}

void TIFMainForm::SetOutlineCursor(TOutlineEditMode mode) {
    Qt::CursorShape shape = Qt::CrossCursor;
    if (mode == oemMove || mode == oemShadowOffset)
        shape = Qt::SizeAllCursor;
    else if (mode == oemRadius || mode == oemShadowSize)
        shape = Qt::SizeFDiagCursor;
    ImagePreview->setCursor(shape);
}

// Starts a drag. The outline is saved first, because OutlineMouseMove measures shifts from it and
// OutlineMouseUp goes back to it when the drag comes to nothing.
void TIFMainForm::OutlineMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y) {
    if (button != Qt::LeftButton) return;
    double ix = 0, iy = 0, pp = 0;
    if (!PreviewToImage(x, y, ix, iy, pp)) return;
    TIFPupilInfo& p = FSet.Images[FSelected].Pupil;
    FOutlineStart = p;
    // The grip of a circle is 8 screen pixels wide to either side, whatever the scale: at 2 image
    // pixels per screen pixel the tolerance is 16.
    FOutlineMode = OutlineHitTest(ix, iy, 8 * pp, shift & Qt::ControlModifier, shift & Qt::ShiftModifier);
    FOutlineStartX = ix;
    FOutlineStartY = iy;
    // A new outline starts with radius 0 and is invalid until the drag reaches 10 px, so a plain
    // click cannot leave an outline behind. The size of the shadow is kept if there was a valid
    // outline before; otherwise it starts at 0.
    if (FOutlineMode == oemNewOutline) {
        const bool wasValid = p.Valid;
        p.CX = ix;
        p.CY = iy;
        p.R = 0;
        p.Valid = false;
        if (!wasValid) p.Obstruction = 0;
    }
    SetOutlineCursor(FOutlineMode);
}

void TIFMainForm::OutlineMouseMove(Qt::KeyboardModifiers shift, int x, int y) {
    double ix = 0, iy = 0, pp = 0;
    if (!PreviewToImage(x, y, ix, iy, pp)) return;
    // With no drag going on, the move just shows by the cursor what a press here would do. It uses
    // the same test and tolerance as OutlineMouseDown, so the two agree.
    if (FOutlineMode == oemNone) {
        SetOutlineCursor(
            OutlineHitTest(ix, iy, 8 * pp, shift & Qt::ControlModifier, shift & Qt::ShiftModifier));
        return;
    }
    TIFPupilInfo& p = FSet.Images[FSelected].Pupil;
    switch (FOutlineMode) {
        case oemMove:
            // The shift is added to the saved outline and not to the last position, so errors do
            // not add up and the grabbed point stays under the cursor. Start 300, grabbed at 320
            // and now at 350 gives 330.
            p.CX = FOutlineStart.CX + ix - FOutlineStartX;
            p.CY = FOutlineStart.CY + iy - FOutlineStartY;
            break;
        case oemRadius:
            p.R = std::max(10.0, std::hypot(ix - p.CX, iy - p.CY));
            break;
        case oemShadowSize:
            if (p.R > 0) {
                // The distance is taken from the centre of the shadow, which may be off that of
                // the outline. Below 0.03 the size snaps to 0, which lets the user drag the shadow
                // away; with R = 200 that is less than 6 px. The upper limit of 0.9 is the same as
                // in btPupilApplyClick.
                double f = std::hypot(ix - (p.CX + p.ObsDX * p.R), iy - (p.CY + p.ObsDY * p.R)) / p.R;
                if (f < 0.03) f = 0;
                p.Obstruction = std::clamp(f, 0.0, 0.9);
            }
            break;
        case oemShadowOffset:
            if (p.R > 0) {
                p.ObsDX = FOutlineStart.ObsDX + (ix - FOutlineStartX) / p.R;
                p.ObsDY = FOutlineStart.ObsDY + (iy - FOutlineStartY) / p.R;
                // Offset plus shadow ratio may not exceed 1, so the shadow stays inside the
                // outline, and the offset alone stops at 0.5. Too long a vector is shortened in
                // its own direction: with ratio 0.7 the limit is 0.3, so (0.3, 0.4) of length 0.5
                // becomes (0.18, 0.24).
                const double L = std::min(0.5, 1.0 - ShadowRatio(FSet.Optics, p));
                const double len = std::hypot(p.ObsDX, p.ObsDY);
                if (len > L && len > 0) {
                    p.ObsDX *= L / len;
                    p.ObsDY *= L / len;
                }
            }
            break;
        case oemNewOutline:
            p.R = std::hypot(ix - p.CX, iy - p.CY);
            // Pulling back below 10 px makes the outline invalid again, so releasing there cancels
            // the drawing.
            p.Valid = p.R >= 10;
            break;
        default:
            break;
    }
    FUpdating = true;
    edPupilX->setText(Q(FormatFixedInv(p.CX, 1)));
    edPupilY->setText(Q(FormatFixedInv(p.CY, 1)));
    edPupilR->setText(Q(FormatFixedInv(p.R, 1)));
    edPupilObs->setText(Q(FormatFixedInv(100.0 * p.Obstruction, 1)));
    FUpdating = false;
    DrawPreview(1, 0, 0);
    SetOutlineCursor(FOutlineMode);
}

// Ends the drag and decides whether it counts. The mode is cleared first so that no return below
// leaves a drag open.
void TIFMainForm::OutlineMouseUp() {
    const TOutlineEditMode mode = FOutlineMode;
    FOutlineMode = oemNone;
    if (mode == oemNone || FSelected < 0 || FSelected >= static_cast<int>(FSet.Images.size())) return;
    TIFPupilInfo& p = FSet.Images[FSelected].Pupil;
    const TIFPupilInfo& o = FOutlineStart;
    // Too small a new outline is given up and the one from before the press comes back, also in
    // the fields and the preview.
    if (!p.Valid || p.R < 10) {
        p = o;
        ShowItemInfo();
        return;
    }
    // A press and release without a change returns here. Otherwise a mere click would turn a
    // detected outline into a manual one and ask for a new analysis.
    if (o.Valid && p.CX == o.CX && p.CY == o.CY && p.R == o.R && p.Obstruction == o.Obstruction &&
        p.ObsDX == o.ObsDX && p.ObsDY == o.ObsDY)
        return;
    // From here on the outline counts as set by the user, so ReloadImages leaves it alone. The
    // item is marked dirty because its phase was found inside the old outline.
    p.Manual = true;
    EnsureResultArrays();
    FDirty[FSelected] = true;
    SetModified();
    FillImageList();
    ShowItemInfo();
    const TIFPupilInfo& q = FSet.Images[FSelected].Pupil;
    switch (mode) {
        case oemMove:
            ShowStatus("Outline moved - it is kept in the set; press Analyze.");
            break;
        case oemRadius:
            ShowStatus("Outline radius changed - it is kept in the set; press Analyze.");
            break;
        case oemShadowSize:
            ShowStatus("Central shadow changed - it is kept in the set; press Analyze.");
            break;
        case oemShadowOffset:
            ShowStatus(Fmt(
                "Central shadow moved off the centre by %.1f, %.1f px (Centre the shadow returns it) - it "
                "is kept in the set; press Analyze.",
                q.ObsDX * q.R, q.ObsDY * q.R));
            break;
        default:
            ShowStatus("New outline drawn - it is kept in the set; press Analyze.");
            break;
    }
}

// Switching the editing on or off drops a drag that was under way, so the next move over the
// picture does not go on changing the outline.
void TIFMainForm::cbEditOutlineClick() {
    FOutlineMode = oemNone;
    if (cbEditOutline->isChecked()) {
        lbPreview->setText(
            "Outline editing: drag inside = move, drag the green / red circle = radius / central "
            "shadow, Shift + drag = move the shadow, Ctrl + drag or outside = new outline; wheel = "
            "zoom, middle = pan.");
        ImagePreview->setCursor(Qt::CrossCursor);
    } else {
        lbPreview->setText("Interferogram with the mirror outline (green) and the central shadow (red).");
        ImagePreview->unsetCursor();
        DrawPreview(1, 0, 0);
    }
}

void TIFMainForm::btPupilApplyClick() {
    if (FSelected < 0 || FSelected >= static_cast<int>(FSet.Images.size())) return;
    TIFImageItem& it = FSet.Images[FSelected];
    if (IsWftFile(it.File)) {
        ShowStatus(kWftOutline);
        return;
    }
    double x = 0, y = 0, r = 0, obs = 0;
    // The radius test is written as !(r >= 10) because a comparison with NaN is false, so NaN is
    // refused as well. The limit of 10 px is the one the mouse editing uses.
    if (!ParseTypedNumber(S(edPupilX->text()), x) || !ParseTypedNumber(S(edPupilY->text()), y) ||
        !ParseTypedNumber(S(edPupilR->text()), r) || !(r >= 10) || !std::isfinite(x) || !std::isfinite(y) ||
        !std::isfinite(r)) {
        ShowStatus("Enter the centre x, y and the radius (at least 10 px) of the mirror outline.");
        return;
    }
    // The shadow is optional: an empty or unreadable field means 0. The percentage becomes a
    // fraction within 0 to 0.9, so 25 gives 0.25 and 95 gives 0.9. The offset of the shadow has no
    // field and is not changed here.
    if (!ParseTypedNumber(S(edPupilObs->text()), obs) || !std::isfinite(obs)) obs = 0;
    it.Pupil.Obstruction = std::clamp(obs / 100.0, 0.0, 0.9);
    it.Pupil.CX = x;
    it.Pupil.CY = y;
    it.Pupil.R = r;
    it.Pupil.Valid = true;
    it.Pupil.Manual = true;
    EnsureResultArrays();
    FDirty[FSelected] = true;
    SetModified();
    FillImageList();
    ShowItemInfo();
    ShowStatus("Outline entered - it is kept in the set.");
}

void TIFMainForm::btPupilAutoClick() {
    if (FSelected < 0 || FSelected >= static_cast<int>(FSet.Images.size())) return;
    TIFImageItem& it = FSet.Images[FSelected];
    if (!it.Loaded) return;
    if (IsWftFile(it.File)) {
        ShowStatus(kWftOutline);
        return;
    }
    std::string err;
    // The detection takes the obstruction ratio from FSet, so a value just typed into the setup
    // has to be read first.
    ReadSetupFromControls(err);
    {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        struct Restore {
            ~Restore() { QApplication::restoreOverrideCursor(); }
        } restore;
        it.Pupil = DetectPupil(it.Image, FSet.Optics.ObstructionRatio);
    }
    // The result replaces an entered outline and is no longer manual, so a later ReloadImages
    // drops it. The item is marked for evaluation even if no outline was found, because the old
    // one is gone in that case too.
    it.Pupil.Manual = false;
    EnsureResultArrays();
    FDirty[FSelected] = true;
    SetModified();
    FillImageList();
    ShowItemInfo();
    ShowStatus(FSet.Images[FSelected].Pupil.Valid ? "Outline detected."
                                                  : "The outline was not found - enter it.");
}

void TIFMainForm::btShadowCentreClick() {
    if (FSelected < 0 || FSelected >= static_cast<int>(FSet.Images.size())) return;
    TIFImageItem& it = FSet.Images[FSelected];
    if (IsWftFile(it.File)) {
        ShowStatus(kWftOutline);
        return;
    }
    if (!it.Pupil.Valid) return;
    // An exact comparison with 0 is right here, because this method stores exactly 0. A shadow
    // already centred leaves a detected outline detected and the set unmodified.
    if (it.Pupil.ObsDX != 0 || it.Pupil.ObsDY != 0) {
        it.Pupil.ObsDX = 0;
        it.Pupil.ObsDY = 0;
        it.Pupil.Manual = true;
        EnsureResultArrays();
        FDirty[FSelected] = true;
        SetModified();
        FillImageList();
        ShowItemInfo();
        ShowStatus("Central shadow moved back to the centre of the outline - press Analyze.");
    } else {
        ShowStatus("The central shadow is in the centre of the outline.");
    }
}

// Plays a drag through the mouse handlers of the zoomable picture instead of calling the outline
// methods, so the way from the picture to the outline is tested too. The stop halfway makes two
// moves, which would reveal a shift that is added up from move to move.
void TIFMainForm::SimulateOutlineDrag(int x0, int y0, int x1, int y1, Qt::KeyboardModifiers shift) {
    ZoomImageMouseDown(*ImagePreview, Qt::LeftButton, shift, x0, y0);
    ZoomImageMouseMove(*ImagePreview, shift, (x0 + x1) / 2, (y0 + y1) / 2);
    ZoomImageMouseMove(*ImagePreview, shift, x1, y1);
    ZoomImageMouseUp(*ImagePreview, shift, x1, y1);
}

// Edits the outline of the first item that is not a .wft file with simulated drags, writes a line
// per step into the log and returns the number of failed checks. A skipped check returns 0 as
// well, so the log tells the two apart. The steps build on each other: each starts from the
// outline the one before left.
int TIFMainForm::OutlineEditSelfCheck(TStringArray& log) {
    int item = -1;
    for (size_t i = 0; i < FSet.Images.size(); ++i)
        if (!IsWftFile(FSet.Images[i].File)) {
            item = static_cast<int>(i);
            break;
        }
    if (item < 0 || !FSet.Images[item].Loaded || !FSet.Images[item].Pupil.Valid) {
        log.push_back("outline editing: no outline - skipped");
        return 0;
    }
    PageMain->setCurrentWidget(tsImages);
    FSelected = item;
    ShowItemInfo();
    // The positions below are computed from the fit of the picture alone, so the zoom has to be
    // reset or the presses would land elsewhere.
    if (TImageZoomer* z = ZoomerOfImage(ImagePreview)) z->ResetZoom();
    QCoreApplication::processEvents();
    const TIFPupilInfo saved = FSet.Images[item].Pupil;
    const std::string savedStatus = StatusText();
    cbEditOutline->setChecked(true);
    int failures = 0;
    auto fail = [&](const char* name) {
        ++failures;
        log.push_back(std::string("outline editing FAILED: ") + name);
    };
    const TIFImageItem& it = FSet.Images[item];
    double c = 0, left = 0, top = 0;
    ImageFitLayout(*ImagePreview, it.Image.width(), it.Image.height(), c, left, top);
    // The reverse of the last step of PreviewToImage: with c = 0.5 and left = 10, image x 99.5
    // gives screen x 60. Rounding to whole screen pixels can shift a press by up to half a pixel,
    // which the tolerances below allow for.
    auto sx = [&](double x) { return RoundToInt((x + 0.5) * c + left); };
    auto sy = [&](double y) { return RoundToInt((y + 0.5) * c + top); };
    // A reference, so P shows the outline after each drag, while the copies p0 hold the state
    // before it.
    const TIFPupilInfo& P = FSet.Images[item].Pupil;
    auto s0of = [&] { return ShadowRatio(FSet.Optics, P); };
    {  // move
        const TIFPupilInfo p0 = P;
        // Halfway between the edge of a centred shadow and the outline, away from both grips, so
        // that the press means a move. With a ratio of 0.3, m is 0.65; the factors 0.6 and 0.8
        // form a direction of length 1.
        const double m = (1 + s0of()) / 2;
        const int X = sx(p0.CX - 0.6 * m * p0.R), Y = sy(p0.CY + 0.8 * m * p0.R);
        SimulateOutlineDrag(X, Y, X + 20, Y + 10, Qt::NoModifier);
        log.push_back(Fmt("outline move: %.1f, %.1f -> %.1f, %.1f (expected +%.1f, +%.1f px), manual %s",
                          p0.CX, p0.CY, P.CX, P.CY, 20 / c, 10 / c, P.Manual ? "True" : "False"));
        // A move is the difference of two pointer positions, so the rounding of the start cancels
        // out and the match can be tight. 20 screen pixels are 20 / c image pixels.
        if (std::fabs(P.CX - p0.CX - 20 / c) > 1e-6 || std::fabs(P.CY - p0.CY - 10 / c) > 1e-6 ||
            std::fabs(P.R - p0.R) > 1e-9 || !P.Manual)
            fail("move");
    }
    {  // radius
        const TIFPupilInfo p0 = P;
        const int X = sx(p0.CX + p0.R), Y = sy(p0.CY);
        SimulateOutlineDrag(X, Y, X + 15, Y, Qt::NoModifier);
        log.push_back(Fmt("outline radius: %.1f -> %.1f (expected about +%.1f px)", p0.R, P.R, 15 / c));
        // The radius follows from the position of the pointer itself, so the rounding of the start
        // point stays in it. About two screen pixels are therefore allowed.
        if (std::fabs((P.R - p0.R) - 15 / c) > 2.02 / c || std::fabs(P.CX - p0.CX) > 1e-9) fail("radius");
    }
    // With hardly any shadow there is no red circle apart from the centre to grab, so its size,
    // its offset and the centring are not tested.
    if (s0of() > 0.05) {
        {  // shadow size
            const TIFPupilInfo p0 = P;
            const double s0 = s0of();
            const int X = sx(p0.CX - s0 * p0.R), Y = sy(p0.CY);
            SimulateOutlineDrag(X, Y, X - 10, Y, Qt::NoModifier);
            log.push_back(Fmt("outline shadow: %.3f -> %.3f (expected about +%.3f)", s0, P.Obstruction,
                              10 / (c * p0.R)));
            if (std::fabs((P.Obstruction - s0) - 10 / (c * p0.R)) > 2.02 / (c * p0.R)) fail("central shadow");
        }
        {  // shadow offset
            const TIFPupilInfo p0 = P;
            const double m = (1 + s0of()) / 2;
            const int X = sx(p0.CX + m * p0.R), Y = sy(p0.CY);
            SimulateOutlineDrag(X, Y, X + 12, Y - 8, Qt::ShiftModifier);
            const double ox = P.ObsDX * P.R - p0.ObsDX * p0.R, oy = P.ObsDY * P.R - p0.ObsDY * p0.R;
            log.push_back(Fmt("outline shadow off the centre: %.2f, %.2f px (expected %.2f, %.2f px)", ox, oy,
                              12 / c, -8 / c));
            // The offset is relative like the move and is tested as tightly. The centre, radius
            // and size must be exactly unchanged, since a Shift drag may touch the offset alone.
            if (std::fabs(ox - 12 / c) > 1e-6 || std::fabs(oy + 8 / c) > 1e-6 || P.CX != p0.CX ||
                P.CY != p0.CY || P.R != p0.R || P.Obstruction != p0.Obstruction)
                fail("central shadow off the centre");
        }
        {  // centre the shadow
            const double cx = P.CX;
            btShadowCentre->click();
            if (P.ObsDX != 0 || P.ObsDY != 0 || P.CX != cx) fail("centre the shadow");
        }
    }
    {  // click without a drag
        const TIFPupilInfo p0 = P;
        const int X = sx(p0.CX + 0.5 * p0.R), Y = sy(p0.CY);
        // Ctrl starts a new outline with radius 0; releasing at the same point has to bring the
        // old outline back.
        ZoomImageMouseDown(*ImagePreview, Qt::LeftButton, Qt::ControlModifier, X, Y);
        ZoomImageMouseUp(*ImagePreview, Qt::ControlModifier, X, Y);
        if (!P.Valid || P.CX != p0.CX || P.R != p0.R) fail("click without a drag");
    }
    {  // new outline
        const double w2 = it.Image.width() / 2.0, h2 = it.Image.height() / 2.0;
        const int X = sx(w2), Y = sy(h2);
        SimulateOutlineDrag(X, Y, X + 100, Y, Qt::ControlModifier);
        log.push_back(
            Fmt("outline new: centre %.1f, %.1f, r %.1f (expected r about %.1f)", P.CX, P.CY, P.R, 100 / c));
        // The drag starts at the middle of the picture, and its length becomes the radius. The
        // centre is where the rounded press landed, hence a tolerance of about one screen pixel
        // for it.
        if (!P.Valid || std::fabs(P.R - 100 / c) > 2.02 / c || std::fabs(P.CX - w2) > 1.01 / c)
            fail("new outline");
    }
    // The drags changed the real item, so its outline is put back before ShowItemInfo fills the
    // fields and draws the preview again.
    FSet.Images[item].Pupil = saved;
    if (item < static_cast<int>(FDirty.size())) FDirty[item] = false;
    cbEditOutline->setChecked(false);
    ShowItemInfo();
    ShowStatus(savedStatus);
    log.push_back(Fmt("outline editing: %d failure(s)", failures));
    return failures;
}

}  // namespace vexo
