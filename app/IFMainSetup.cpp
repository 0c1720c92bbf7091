// The setup page of the main window: optics, test, analysis and display options, dark frames.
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

// Builds the page once and returns it without a parent. Positions are design coordinates of a 1190
// x 607 form that TFormLayout places. The widget pointers land in members that SetupToControls and
// ReadSetupFromControls use, so the page must exist before either of them runs. The values come
// later: fields stay empty until SetupToControls fills them from FSet.
QWidget* TIFMainForm::CreateSetupPage() {
    auto* page = new QWidget;
    page->setObjectName("tsSetup");
    auto* L = new TFormLayout(page, 1190, 607);

    // The width and height serve twice: they place the box on the page and set the design size of
    // its inner layout. Coordinates passed to the returned layout therefore count from the corner
    // of the box, not of the page.
    auto group = [&](QGroupBox*& g, const char* name, const char* title, int x, int y, int w, int h) {
        g = new QGroupBox(title, page);
        g->setObjectName(name);
        L->Place(g, x, y, w, h);
        return new TFormLayout(g, w, h);
    };
    // Puts label and field on one row. With x = 10 and labelW = 200 the field starts at 215; the
    // indented beam fields with x = 30 start at 235. The label sits 3 units lower to line up with
    // the text in the field. The optional lb hands out the label where UpdateTestTypeControls has
    // to grey it together with its field.
    auto edit = [](TFormLayout* gl, QWidget* parent, QLineEdit*& e, const char* name, const char* label,
                   int y, int labelW, int editW, QLabel** lb = nullptr, int x = 10) {
        QLabel* l = NewLabel(parent, label);
        gl->Place(l, x, y + 3, labelW, 18);
        e = new QLineEdit(parent);
        e->setObjectName(name);
        gl->Place(e, x + labelW + 5, y, editW, 22);
        if (lb) *lb = l;
    };
    auto check = [](TFormLayout* gl, QWidget* parent, QCheckBox*& c, const char* name, const char* text,
                    int x, int y, int w) {
        c = new QCheckBox(text, parent);
        c->setObjectName(name);
        gl->Place(c, x, y, w, 22);
    };
    // The field starts at 15 + labelW, the same column as an edit row with x = 10, so both kinds
    // line up within a group.
    auto combo = [](TFormLayout* gl, QWidget* parent, QComboBox*& c, const char* name, const char* label,
                    int y, int labelW, int w, const QStringList& items, bool editable) {
        gl->Place(NewLabel(parent, label), 10, y + 3, labelW, 18);
        c = new QComboBox(parent);
        c->setObjectName(name);
        c->setEditable(editable);
        // A typed value is only read, never added: the list keeps its own choices.
        c->setInsertPolicy(QComboBox::NoInsert);
        c->addItems(items);
        gl->Place(c, 15 + labelW, y, w, 23);
    };

    // optics
    TFormLayout* g = group(gbOptics, "gbOptics", "Optics", 4, 4, 470, 262);
    edit(g, gbOptics, edTitle, "edTitle", "Name of the optics:", 24, 200, 245);
    edit(g, gbOptics, edDiameter, "edDiameter", "Diameter [mm]:", 52, 200, 100);
    edit(g, gbOptics, edFocal, "edFocal", "Focal length [mm]:", 80, 200, 100, &lbFocal);
    edit(g, gbOptics, edRoc, "edRoc", "Radius of curvature [mm]:", 108, 200, 100, &lbRoc);
    edit(g, gbOptics, edConic, "edConic", "Target conic constant:", 136, 200, 100);
    edit(g, gbOptics, edObstruction, "edObstruction", "Central obstruction [%]:", 164, 200, 100);
    // Editable, so a laser missing from the list can be typed. ReadSetupFromControls takes the
    // text and not the index, and accepts 200 to 2000.
    combo(g, gbOptics, cbWavelength, "cbWavelength", "Wavelength [nm]:", 192, 200, 100,
          {"632.8", "532", "635", "650", "543.5", "594.1", "405"}, true);
    g->Place(NewLabel(gbOptics,
                      "Green fringes: usually a 532 nm laser - a wrong wavelength scales the whole result.",
                      true, true),
             10, 222, 450, 34);

    // test
    g = group(gbTest, "gbTest", "Test", 4, 270, 470, 252);
    rgTestType = new QGroupBox("Type of the test", gbTest);
    rgTestType->setObjectName("rgTestType");
    g->Place(rgTestType, 10, 20, 450, 96);
    auto* rl = new TFormLayout(rgTestType, 450, 96);
    const char* testTexts[3] = {"Autocollimation - Bath at the focus, flat mirror (double pass)",
                                "Centre of curvature - mirror (OPD = 2 x surface)",
                                "Single pass - flat with a reference / optical null"};
    // The index of the button is stored as Optics.TestType, and UpdateTestTypeControls tests it as
    // 0, 1 and 2. Reordering the texts would change the meaning of stored sets. The common parent
    // makes the three buttons exclusive. They stand at y = 20, 44 and 68.
    for (int i = 0; i < 3; ++i) {
        rbTestType[i] = new QRadioButton(testTexts[i], rgTestType);
        rbTestType[i]->setObjectName(Q("rbTestType" + std::to_string(i)));
        rl->Place(rbTestType[i], 10, 20 + 24 * i, 435, 22);
    }
    check(g, gbTest, cbArtificialNull, "cbArtificialNull",
          "Artificial null: subtract the target conic (centre of curvature)", 10, 122, 455);
    check(g, gbTest, cbAutoInvert, "cbAutoInvert",
          "Invert automatically when the spherical term has the wrong sign", 10, 146, 455);
    check(g, gbTest, cbBathCorr, "cbBathCorr", "Subtract the astigmatism of the Bath beam separation", 10,
          170, 455);
    edit(g, gbTest, edBeamSep, "edBeamSep", "Beam separation [mm]:", 196, 200, 90, &lbBeamSep, 30);
    edit(g, gbTest, edBeamAngle, "edBeamAngle", "Beam separation angle [deg]:", 222, 200, 90, &lbBeamAngle,
         30);

    // analysis
    g = group(gbAnalysis, "gbAnalysis", "Analysis", 480, 4, 420, 308);
    // The position in the list is the stored Options.Method, so new entries belong at the end.
    combo(g, gbAnalysis, cbMethod, "cbMethod", "Method:", 24, 160, 235,
          {"FFT - carrier fringes", "PSI - phase shifted series"}, false);
    // Here the text is stored, not the position: "8" is read back as order 8. An order n gives (n
    // + 1)(n + 2) / 2 modes, so the list runs from 15 modes for 4 to 120 for 14.
    combo(g, gbAnalysis, cbZernOrder, "cbZernOrder", "Zernike radial order:", 52, 160, 70,
          {"4", "6", "8", "10", "12", "14"}, false);
    edit(g, gbAnalysis, edFilterRel, "edFilterRel", "Sideband filter [x carrier]:", 80, 230, 70);
    edit(g, gbAnalysis, edDCRadius, "edDCRadius", "DC region [fringes]:", 108, 230, 70);
    edit(g, gbAnalysis, edEdgeMask, "edEdgeMask", "Rim excluded [% of R]:", 136, 230, 70);
    edit(g, gbAnalysis, edSmooth, "edSmooth", "Smoothing sigma [map px]:", 164, 230, 70);
    edit(g, gbAnalysis, edMaxPupil, "edMaxPupil", "Max. pupil diameter [px]:", 192, 230, 70);
    edit(g, gbAnalysis, edExtrapIter, "edExtrapIter", "Fringe extrapolation iterations:", 220, 230, 70);
    // Stored by position, 0 for automatic to 4 for blue. The bound of 5 in SetupToControls has to
    // follow the length of this list.
    combo(g, gbAnalysis, cbChannel, "cbChannel", "Colour channel:", 248, 160, 110,
          {"automatic", "luminance", "red", "green", "blue"}, false);
    check(g, gbAnalysis, cbRefine, "cbRefine", "Second pass (adaptive demodulation by the fitted phase)", 10,
          278, 405);

    // display and metrics
    g = group(gbDisplay, "gbDisplay", "Display and metrics", 480, 316, 420, 124);
    g->Place(NewLabel(gbDisplay, "Piston, tilt and defocus are always removed; remove also:"), 10, 22, 405,
             18);
    check(g, gbDisplay, cbRemoveAstig, "cbRemoveAstig", "astigmatism", 20, 42, 115);
    check(g, gbDisplay, cbRemoveComa, "cbRemoveComa", "coma", 140, 42, 70);
    check(g, gbDisplay, cbRemoveSph, "cbRemoveSph", "spherical aberration", 215, 42, 160);
    g->Place(NewLabel(gbDisplay, "Zernike coefficients:"), 10, 72, 365, 18);
    check(g, gbDisplay, cbShowFringe, "cbShowFringe", "Fringe / Wyant order", 20, 92, 170);
    check(g, gbDisplay, cbAnnular, "cbAnnular", "annular", 200, 92, 100);

    // calibration, noise and contrast
    g = group(gbDark, "gbDark", "Calibration frames, noise and contrast", 906, 4, 280, 214);
    check(g, gbDark, cbDark, "cbDark", "Calibrate the images", 10, 24, 165);
    btDark = new QPushButton("Calibration...", gbDark);
    btDark->setObjectName("btDark");
    g->Place(btDark, 175, 22, 95, 26);
    lbDarkFile = NewLabel(gbDark, "Calibration frames: not chosen", true);
    lbDarkFile->setObjectName("lbDarkFile");
    g->Place(lbDarkFile, 10, 52, 260, 34);
    check(g, gbDark, cbRemoveStripes, "cbRemoveStripes", "Remove sensor banding", 10, 90, 260);
    check(g, gbDark, cbAdaptiveFilter, "cbAdaptiveFilter", "Narrower sideband if noisy", 10, 114, 260);
    g->Place(NewLabel(gbDark, "Leave out fringe contrast below [x median]:", true), 10, 142, 260, 36);
    // Built by hand because its two-line label stands above the field, while the edit helper puts
    // the label to the left.
    edMinContrast = new QLineEdit(gbDark);
    edMinContrast->setObjectName("edMinContrast");
    g->Place(edMinContrast, 10, 182, 80, 22);

    lbSetupHelp = NewLabel(
        page,
        "Enter the optics and the type of the test, add the interferograms (Add images... or drop "
        "files onto the window) and press Analyze.\n\n"
        "Autocollimation: the system with a flat mirror in front of it - the light passes twice, "
        "the measured OPD is twice the wavefront error.\n\n"
        "Centre of curvature: the mirror alone; the OPD is twice the surface error, a paraboloid "
        "shows its spherical aberration - turn on the artificial null and enter the target conic.\n\n"
        "Several interferograms taken at different rotations of the optics are averaged (rotation "
        "entered for every image) - errors of the stand and of the interferometer are reduced.",
        true, true);
    lbSetupHelp->setObjectName("lbSetupHelp");
    L->Place(lbSetupHelp, 906, 226, 280, 377, akAll);

    // The array copies the pointers as they are now, so each widget named here has to be created
    // above this point.
    const std::pair<QWidget*, const char*> hints[] = {
        {edTitle, "Name of the tested optics (protocol, file names)"},
        {edDiameter, "Clear aperture of the tested optics"},
        {edFocal, "Focal length of the system (autocollimation test)"},
        {edRoc, "Radius of curvature of the mirror (test at the centre of curvature)"},
        {edConic, "-1 = paraboloid, 0 = sphere (artificial null and best fit conic)"},
        {edObstruction,
         "Diameter ratio in %; the shadow without fringes is also detected automatically - the larger value "
         "is masked"},
        {cbWavelength, "Wavelength of the laser: HeNe 632.8, green DPSS 532, red diodes 635 / 650 nm"},
        {cbArtificialNull,
         "The OPD of the target conic at the centre of curvature is subtracted (exact, not only Z8)"},
        {cbAutoInvert,
         "A single interferogram does not tell the sign; at the centre of curvature the sign of the "
         "spherical term is compared with the artificial null (as DFTFringe)"},
        {cbBathCorr,
         "Astigmatism OPD PV D^2 s^2 / (16 R^3); autocollimation: R = focal length (system as one mirror)"},
        {edBeamSep, "Distance of the reference and test beams at the interferometer"},
        {edBeamAngle, "Direction of the separation in the image (0 = x axis, counter-clockwise)"},
        {cbMethod,
         "FFT: every interferogram alone (carrier fringes needed). PSI: the used images in the order of the "
         "list are one phase shifted series (steps entered per image, empty = unknown - estimated)"},
        {cbZernOrder, "Radial order n of the fit (8 = 45 modes)"},
        {edFilterRel, "Radius of the sideband window relative to the carrier frequency (0.6)"},
        {edDCRadius, "Low frequencies excluded from the carrier search"},
        {edEdgeMask, "Rim of the pupil left out of the evaluation"},
        {edSmooth, "Gaussian smoothing of the map (0 = off)"},
        {edMaxPupil, "Larger pupils are binned (speed)"},
        {edExtrapIter, "Gerchberg iterations of the fringe extrapolation outside the pupil"},
        {cbChannel, "Channel of a colour image (automatic = the strongest)"},
        {cbRefine, "Recovers the rim of strongly aberrated wavefronts"},
        {cbRemoveAstig,
         "Map and metrics without astigmatism (e.g. astigmatism of the stand or of the Bath "
         "interferometer)"},
        {cbRemoveComa, "Map and metrics without coma (misalignment)"},
        {cbRemoveSph, "Map and metrics without the spherical aberration (n = 4, 6)"},
        {cbShowFringe, "Fringe / Wyant order as in DFTFringe; otherwise ANSI (n, m) with unit RMS"},
        {cbAnnular,
         "Annular Zernike coefficients for an obstructed pupil. Central obstruction of at least 10 %: "
         "coefficients of the Zernike modes orthonormalised on the annulus (the circle modes are not "
         "orthogonal there); the map and the metrics do not change"},
        {btDark, "Calibration frames: dark (laser off), flat, flat dark, bias"},
        {cbRemoveStripes,
         "Remove the banding of the sensor (column / row offsets). Measured outside the mirror; "
         "subtracted only when it runs through the whole image"},
        {cbAdaptiveFilter,
         "Only when the expected phase noise exceeds 0.05 rad: the window holds 95 % of the sideband"},
        {edMinContrast,
         "Dust, shadows, zones without fringes are left out of the evaluation (0 = off, default 0.35)"}};
    for (auto& h : hints) h.first->setToolTip(QString::fromUtf8(h.second));
    return page;
}

// ---- setup page ---------------------------------------------------------------------------

void TIFMainForm::SetupToControls() {
    // Copies FSet into the controls, the reverse of ReadSetupFromControls. Setting a control emits
    // its change signal; with FUpdating set, handlers such as SetupChange and DarkChange return at
    // once. Without it, showing a set would mark it as modified and could start a recombination or
    // a reload halfway through the filling.
    FUpdating = true;
    try {
        const TIFOptics& o = FSet.Optics;
        const TIFAnalysisOptions& a = FSet.Options;
        edTitle->setText(Q(o.Title));
        edDiameter->setText(Q(FloatToIni(o.DiameterMm)));
        edFocal->setText(Q(FloatToIni(o.FocalMm)));
        edRoc->setText(Q(FloatToIni(o.RocMm)));
        edConic->setText(Q(FloatToIni(o.ConicTarget)));
        // The set holds a ratio and the page shows percent: 0.25 appears as 25.
        edObstruction->setText(Q(FloatToIni(100.0 * o.ObstructionRatio)));
        cbWavelength->setEditText(Q(FloatToIni(o.WavelengthNm)));
        // A type outside 0 to 2 leaves the buttons as they are and keeps the index inside the
        // array.
        if (o.TestType >= 0 && o.TestType < 3) rbTestType[o.TestType]->setChecked(true);
        cbArtificialNull->setChecked(o.ArtificialNull);
        cbAutoInvert->setChecked(a.AutoInvert);
        cbBathCorr->setChecked(o.BathCorrection);
        edBeamSep->setText(Q(FloatToIni(o.BeamSepMm)));
        edBeamAngle->setText(Q(FloatToIni(o.BeamAngleDeg)));
        // An unknown method shows as no selection. ReadSetupFromControls skips an index of -1, so
        // the stored value survives until the user picks an entry. The colour channel below works
        // the same way.
        cbMethod->setCurrentIndex(a.Method >= 0 && a.Method < 2 ? a.Method : -1);
        // An order that is not in the list, such as 7, is shown as 8, and the next
        // ReadSetupFromControls then stores 8.
        int zi = cbZernOrder->findText(QString::number(a.ZernikeOrder));
        cbZernOrder->setCurrentIndex(zi >= 0 ? zi : cbZernOrder->findText("8"));
        edFilterRel->setText(Q(FloatToIni(a.FilterRel)));
        edDCRadius->setText(Q(FloatToIni(a.DCRadius)));
        edEdgeMask->setText(Q(FloatToIni(a.EdgeMaskPct)));
        edSmooth->setText(Q(FloatToIni(a.SmoothPx)));
        edMaxPupil->setText(QString::number(a.MaxPupilPx));
        edExtrapIter->setText(QString::number(a.ExtrapolateIter));
        cbChannel->setCurrentIndex(a.Channel >= 0 && a.Channel < 5 ? a.Channel : -1);
        cbRefine->setChecked(a.Refine);
        cbRemoveAstig->setChecked(a.RemoveAstig);
        cbRemoveComa->setChecked(a.RemoveComa);
        cbRemoveSph->setChecked(a.RemoveSpherical);
        cbShowFringe->setChecked(a.ShowFringe);
        cbAnnular->setChecked(a.AnnularZernike);
        cbDark->setChecked(FSet.Dark.Enabled);
        cbRemoveStripes->setChecked(a.RemoveStripes);
        cbAdaptiveFilter->setChecked(a.AdaptiveFilter);
        edMinContrast->setText(Q(FloatToIni(a.MinContrastRel)));
        // These three boxes and cbMapKind are not created by CreateSetupPage, so the widgets that
        // hold them must also exist before this method is called.
        cbStandAstig->setChecked(a.RemoveStandAstig);
        cbRejectOutliers->setChecked(a.RejectOutliers);
        cbSignAgreement->setChecked(a.AutoSignAgreement);
        if (cbMapKind->currentIndex() < 0) cbMapKind->setCurrentIndex(0);
        // Has to come last, since it reads the test type and the Bath box set above. SetupChange
        // does not do it here, because it returns while FUpdating is set.
        UpdateTestTypeControls();
    } catch (...) {
        // The flag must also be cleared on an exception; otherwise the handlers would go on
        // ignoring what the user changes.
        FUpdating = false;
        throw;
    }
    FUpdating = false;
}

// Takes the number into field if it parses and lies within the limits, both included; otherwise
// field keeps its value. "632,8" with limits 200 and 2000 gives 632.8, while "2500" changes
// nothing and yields "Wavelength: enter a number from 200 to 2000." A NaN fails both comparisons
// and is refused as well.
void TIFMainForm::RangeErrorTextStr(const std::string& name, const std::string& text, double low, double high,
                                    double& field, std::string& error) {
    double v = 0;
    if (ParseTypedNumber(text, v) && v >= low && v <= high) {
        field = v;
        return;
    }
    // An earlier message is kept, so after a whole pass the user sees the first wrong field in
    // reading order.
    if (error.empty())
        error = name + ": enter a number from " + FloatToIni(low) + " to " + FloatToIni(high) + ".";
}

// The variant for a line edit, which also puts a refused text right. If Focal length holds "abc"
// and the value in use is 1200, the message is set and the field shows 1200 again.
void TIFMainForm::RangeErrorText(const std::string& name, QLineEdit* edit, double low, double high,
                                 double& field, std::string& error) {
    double v = 0;
    // Tested here as well because the error text cannot tell: it may already hold the message of
    // an earlier field.
    const bool taken = ParseTypedNumber(S(edit->text()), v) && v >= low && v <= high;
    RangeErrorTextStr(name, S(edit->text()), low, high, field, error);
    if (taken) return;
    // The field shows the value in use again; the message says what it accepts.
    const bool updating = FUpdating;
    // The former state is saved and restored instead of simply cleared, so a caller that has
    // already set FUpdating keeps its protection after this call.
    FUpdating = true;
    edit->setText(Q(FloatToIni(field)));
    FUpdating = updating;
}

// Copies the controls into FSet. It does not stop at the first problem: valid fields are stored,
// refused ones keep their former value, and error names the first fault. FSet may therefore have
// changed even when error is not empty. An empty error means that the ranges and the combinations
// checked below are in order.
void TIFMainForm::ReadSetupFromControls(std::string& error) {
    error.clear();
    TIFOptics& o = FSet.Optics;
    TIFAnalysisOptions& a = FSet.Options;
    o.Title = TrimText(S(edTitle->text()));
    RangeErrorText("Diameter", edDiameter, 0, 100000, o.DiameterMm, error);
    RangeErrorText("Focal length", edFocal, 0, 10000000, o.FocalMm, error);
    RangeErrorText("Radius of curvature", edRoc, 0, 10000000, o.RocMm, error);
    RangeErrorText("Conic constant", edConic, -100, 100, o.ConicTarget, error);
    // The ratio is edited as percent and written back when the percentage differs. An unchanged 25
    // leaves 0.25 untouched, so multiplying and dividing by 100 cannot shift the last digits of
    // the stored ratio; a typed 30 gives 0.3.
    double obs = 100.0 * o.ObstructionRatio;
    const double obsBefore = obs;
    RangeErrorText("Central obstruction", edObstruction, 0, 90, obs, error);
    if (obs != obsBefore || std::isnan(obsBefore)) o.ObstructionRatio = obs / 100.0;
    // A combo box has no QLineEdit to pass, so the string variant is used. A refused text stays
    // visible in the box while the former wavelength remains in use.
    RangeErrorTextStr("Wavelength", S(cbWavelength->currentText()), 200, 2000, o.WavelengthNm, error);
    // If no button is checked, the stored type stays.
    for (int i = 0; i < 3; ++i)
        if (rbTestType[i]->isChecked()) o.TestType = i;
    o.ArtificialNull = cbArtificialNull->isChecked();
    o.BathCorrection = cbBathCorr->isChecked();
    RangeErrorText("Beam separation", edBeamSep, 0, 1000, o.BeamSepMm, error);
    RangeErrorText("Beam separation angle", edBeamAngle, -360, 360, o.BeamAngleDeg, error);
    // The ranges above admit 0, so a value that the chosen test needs is checked separately. These
    // checks wait until no range error is pending, since they would otherwise judge a former value
    // and not the one typed. They leave the fields as they are and just set the message.
    if (error.empty() && o.TestType == kTestCentreOfCurvature && (o.ArtificialNull || o.BathCorrection) &&
        o.RocMm <= 0)
        error = "Enter the radius of curvature (artificial null / Bath astigmatism).";
    // With a beam separation of 0 the focal length may stay 0 here; the centre of curvature check
    // above asks for the radius whatever the separation is.
    if (error.empty() && o.TestType == kTestAutocollimation && o.BathCorrection && o.BeamSepMm > 0 &&
        o.FocalMm <= 0)
        error = "Enter the focal length (Bath astigmatism).";
    if (error.empty() && o.TestType == kTestCentreOfCurvature && o.ArtificialNull && o.DiameterMm <= 0)
        error = "Enter the diameter (artificial null).";

    // An index of -1 means that nothing is selected, and the stored value is kept.
    if (cbMethod->currentIndex() >= 0) a.Method = cbMethod->currentIndex();
    if (cbZernOrder->currentIndex() >= 0) a.ZernikeOrder = cbZernOrder->currentText().toInt();
    RangeErrorText("Sideband filter", edFilterRel, 0.1, 0.95, a.FilterRel, error);
    RangeErrorText("DC region", edDCRadius, 0.5, 50, a.DCRadius, error);
    RangeErrorText("Rim excluded", edEdgeMask, 0, 20, a.EdgeMaskPct, error);
    RangeErrorText("Smoothing", edSmooth, 0, 50, a.SmoothPx, error);
    // RangeErrorText works on double, so the two whole numbers pass through copies. The copies
    // start with the stored values, and a refused text therefore rounds back to the same integer.
    double maxPupil = a.MaxPupilPx, iter = a.ExtrapolateIter;
    RangeErrorText("Max. pupil diameter", edMaxPupil, kMaxPupilPxLow, kMaxPupilPxHigh, maxPupil, error);
    a.MaxPupilPx = RoundToInt(maxPupil);
    RangeErrorText("Extrapolation iterations", edExtrapIter, 0, 100, iter, error);
    a.ExtrapolateIter = RoundToInt(iter);
    if (cbChannel->currentIndex() >= 0) a.Channel = cbChannel->currentIndex();
    a.Refine = cbRefine->isChecked();
    a.AutoInvert = cbAutoInvert->isChecked();
    a.RemoveAstig = cbRemoveAstig->isChecked();
    a.RemoveComa = cbRemoveComa->isChecked();
    a.RemoveSpherical = cbRemoveSph->isChecked();
    a.ShowFringe = cbShowFringe->isChecked();
    a.AnnularZernike = cbAnnular->isChecked();
    a.RemoveStandAstig = cbStandAstig->isChecked();
    a.RemoveStripes = cbRemoveStripes->isChecked();
    a.AdaptiveFilter = cbAdaptiveFilter->isChecked();
    RangeErrorText("Contrast limit", edMinContrast, 0, 0.9, a.MinContrastRel, error);
    a.RejectOutliers = cbRejectOutliers->isChecked();
    a.AutoSignAgreement = cbSignAgreement->isChecked();
    FSet.Dark.Enabled = cbDark->isChecked();
}

// Enables the fields that the chosen test uses; without a checked button, type 0 is assumed.
// Disabled fields keep their text, and ReadSetupFromControls still reads them, so switching the
// test type back and forth loses nothing.
void TIFMainForm::UpdateTestTypeControls() {
    int t = 0;
    for (int i = 0; i < 3; ++i)
        if (rbTestType[i]->isChecked()) t = i;
    edFocal->setEnabled(t == 0);
    lbFocal->setEnabled(t == 0);
    edRoc->setEnabled(t == 1);
    lbRoc->setEnabled(t == 1);
    cbArtificialNull->setEnabled(t == 1);
    cbAutoInvert->setEnabled(t == 1);
    cbBathCorr->setEnabled(t == 0 || t == 1);
    // A disabled check box keeps its tick, so both states are tested. With single pass (t = 2) the
    // Bath box may still be ticked, yet the beam fields are off.
    const bool beam = cbBathCorr->isEnabled() && cbBathCorr->isChecked();
    edBeamSep->setEnabled(beam);
    edBeamAngle->setEnabled(beam);
    lbBeamSep->setEnabled(beam);
    lbBeamAngle->setEnabled(beam);
}

// Derives the state of the commands anew from FBusy, FSet, FResult and FSelected, so it can be
// called at any time and in any order. It has to run after a change to one of them, as nothing
// here watches those members.
void TIFMainForm::UpdateButtons() {
    const bool busy = FBusy, images = !FSet.Images.empty(), valid = FResult.Valid;
    // Disabling a group box blocks the controls inside it, and on enabling, Qt leaves those off
    // that UpdateTestTypeControls turned off. gbDisplay is not in the list: its options may change
    // during an analysis, which RecombineAfterOptionChange takes into account.
    for (QWidget* w :
         std::initializer_list<QWidget*>{btNew, btOpenSet, btAddImages, gbOptics, gbTest, gbAnalysis, gbDark})
        w->setEnabled(!busy);
    mnDark->setEnabled(!busy);
    btSaveSet->setEnabled(!busy && images);
    btClearImages->setEnabled(!busy && images);
    // Loaded images are not enough; at least one must count as used.
    btAnalyze->setEnabled(!busy && UsedImageCount(FSet) > 0);
    for (QPushButton* b : {btShowProtocol, btSaveProtocol, btExportWft}) b->setEnabled(!busy && valid);
    // A negative FSelected means that no image is selected.
    btRemoveImage->setEnabled(!busy && FSelected >= 0);
    gbItem->setEnabled(!busy && FSelected >= 0);
    // The menu entries copy the state of their buttons, so the rules stand in one place. This
    // block must follow the button settings above, or the menu would lag one call behind.
    mnNew->setEnabled(btNew->isEnabled());
    mnOpenSet->setEnabled(btOpenSet->isEnabled());
    mnSaveSet->setEnabled(btSaveSet->isEnabled());
    mnAddImages->setEnabled(btAddImages->isEnabled());
    mnAnalyze->setEnabled(btAnalyze->isEnabled());
    mnShowProtocol->setEnabled(btShowProtocol->isEnabled());
    mnSaveProtocol->setEnabled(btSaveProtocol->isEnabled());
    mnExportWft->setEnabled(btExportWft->isEnabled());
    mnStop->setEnabled(busy);
}

// The buttons are refreshed too, because a change of the set can alter which commands apply.
void TIFMainForm::SetModified() {
    FModified = true;
    UpdateButtons();
}

// Sets the existing flags and does not change their number; an empty list stays empty.
void TIFMainForm::MarkAllDirty() { std::fill(FDirty.begin(), FDirty.end(), true); }

// Handles settings that need a new analysis. It does not copy the controls into FSet; that is left
// to ReadSetupFromControls. The result on display stays and becomes outdated, which the status
// line tells the user.
void TIFMainForm::SetupChange(QObject* sender) {
    if (FUpdating) return;
    if (sender == cbBathCorr || sender == rgTestType) UpdateTestTypeControls();
    MarkAllDirty();
    SetModified();
    if (FResult.Valid) ShowStatus("Settings changed - press Analyze to update the result.");
}

// Refreshes the enabled fields even while FUpdating is set, when SetupChange would return before
// doing so. A second refresh inside SetupChange gives the same state.
void TIFMainForm::TestTypeClick(QObject* sender) {
    UpdateTestTypeControls();
    SetupChange(sender);
}

// Display options act on the combination of the results, so nothing is marked dirty and no new
// analysis is needed.
void TIFMainForm::DisplayChange() { RecombineAfterOptionChange(false); }

// Applies an option to the per-item results already at hand. The error text is dropped on purpose
// of a smooth display: a refused number keeps its former value, and RangeErrorText shows that
// value again. With refreshList the image list is filled anew as well.
void TIFMainForm::RecombineAfterOptionChange(bool refreshList) {
    if (FUpdating) return;
    SetModified();
    std::string err;
    ReadSetupFromControls(err);
    // While an analysis runs the engine holds the per-item results; the new options take
    // effect in the combination that ends the analysis.
    if (FResult.Valid && !FBusy) {
        CombineResults();
        ShowResult();
        if (refreshList) FillImageList();
        // Tested again because CombineResults works on FResult and validity may be gone
        // afterwards. The outputs of the job are then invalidated instead of updated.
        if (FResult.Valid)
            UpdateJobOutputs();
        else
            InvalidateJobResult();
    }
}

// The controls are read before the images are reloaded, so that FSet already holds the new channel
// when ReloadImages runs.
void TIFMainForm::ChannelChange() {
    if (FUpdating) return;
    std::string err;
    ReadSetupFromControls(err);
    SetModified();
    ReloadImages();
}

// Ticking the box without any calibration file opens the dialog first. If there are still no files
// afterwards, the tick is taken back and the method ends without a reload. Otherwise, and also
// when the box is unticked, the images are reloaded.
void TIFMainForm::DarkChange() {
    if (FUpdating) return;
    FSet.Dark.Enabled = cbDark->isChecked();
    // The single dark file and the file lists are merged before counting, so either of them is
    // enough.
    if (FSet.Dark.Enabled && CalibFileCount(MergeSingleDark(FSet.Dark.Files, FSet.Dark.File)) == 0) {
        // The argument false stops btDarkClick from reloading, because this method does so at its
        // end; the images would otherwise be loaded twice.
        btDarkClick(false);
        if (CalibFileCount(MergeSingleDark(FSet.Dark.Files, FSet.Dark.File)) == 0) {
            // The guard keeps the change signal of the box from running this method again.
            FUpdating = true;
            cbDark->setChecked(false);
            FUpdating = false;
            FSet.Dark.Enabled = false;
            return;
        }
    }
    SetModified();
    ReloadImages();
}

// The dialog edits copies, so cancelling leaves the files in FSet as they were. On acceptance the
// number of files decides whether calibration is on: choosing a frame turns it on, removing the
// last one turns it off. fromControl is false when DarkChange calls and does the reload itself.
void TIFMainForm::btDarkClick(bool fromControl) {
    std::string single = FSet.Dark.File;
    TVexoCalibFiles files = FSet.Dark.Files;
    if (!ExecuteCalibDialog(this, single, files, FLastDir)) return;
    FSet.Dark.File = single;
    FSet.Dark.Files = files;
    // The masters belong to the former files and must not be applied with the new ones.
    FSet.Dark.Masters = TVexoCalibMasters();
    const int n = CalibFileCount(MergeSingleDark(FSet.Dark.Files, FSet.Dark.File));
    FSet.Dark.Enabled = n > 0;
    FUpdating = true;
    cbDark->setChecked(n > 0);
    FUpdating = false;
    SetModified();
    if (fromControl) ReloadImages();
    // Placed after the reload because the label shows the masters as they stand at that moment.
    UpdateCalibLabel();
}

// Adds the size of the master dark when there is one with pixels, for example " (4000 x 3000)".
// After btDarkClick has cleared the masters, the summary stands alone until they are valid again.
void TIFMainForm::UpdateCalibLabel() {
    std::string text = "Calibration frames: " + CalibFilesSummary(FSet.Dark.File, FSet.Dark.Files);
    const TVexoCalibMasters& m = FSet.Dark.Masters;
    if (m.Valid && m.HasDark && !m.Dark.R.empty())
        text += Fmt(" (%d x %d)", m.Dark.R.width(), m.Dark.R.height());
    lbDarkFile->setText(Q(text));
}

// With calibration off, callers get an empty set and need not test the switch themselves. The
// masters in FSet are left in place.
TVexoCalibMasters TIFMainForm::CalibMastersForItems() const {
    return FSet.Dark.Enabled ? FSet.Dark.Masters : TVexoCalibMasters();
}

}  // namespace vexo
