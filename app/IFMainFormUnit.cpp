/*
 * Builds the main window and looks after the measurement set it shows, from creation through
 * opening and saving to closing. The constructor creates the controls, connects them, fills them
 * from a default set with the stored settings, and only then lets resize events lay out the pages.
 * User actions run through Guard, which turns exceptions into status text and, in attended runs, a
 * message box. FSet, the result arrays and FSelected have to be replaced together, and FModified
 * is cleared after the controls are filled. Closing, New and Open ask ConfirmSaveChanges before a
 * changed set is given up.
 */
#include "IFMainFormUnit.h"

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

// Set by the constructor and cleared by the destructor of the same window. Code that reaches the
// window from outside, such as the progress hook, has to test it for null.
TIFMainForm* MainForm = nullptr;

namespace {

const char* kInitialStatus =
    "Enter the optics and the test, add interferograms (Add images... or drop files) and press Analyze.";

// On Linux this link points to the running program, whatever the current folder is. The error_code
// form reports a failure as an empty string instead of throwing.
std::string ExecutablePath() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

// Icon and buttons come as plain int and are cast back to Qt's enums here. The return value is the
// standard button that closed the box.
int DefaultMessageBox(QWidget* parent, const QString& title, const QString& text, int icon, int buttons) {
    QMessageBox box(static_cast<QMessageBox::Icon>(icon), title, text,
                    static_cast<QMessageBox::StandardButtons>(buttons), parent);
    return box.exec();
}

// Draws the logo at the wanted size instead of scaling one picture. For size 32 the rings have
// radii of 4, 8 and 12 and a pen of 2; below 16 the integer division would give a pen of 0, so at
// least 1 is used.
QPixmap LogoPixmap(int size) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(20, 60, 120));
    p.setPen(Qt::NoPen);
    p.drawEllipse(0, 0, size - 1, size - 1);
    p.setPen(QPen(QColor(120, 230, 120), std::max(1, size / 16)));
    for (int k = 1; k <= 3; ++k) {
        const int r = size * k / 8;
        p.drawEllipse(QPoint(size / 2, size / 2), r, r);
    }
    return pm;
}

}  // namespace

// Ask sends its questions through this variable, so another function can answer them without a box
// on the screen. The reset routine puts the normal box back.
TMainFormMessageBox MainFormMessageBox = DefaultMessageBox;
void ResetMainFormMessageBox() { MainFormMessageBox = DefaultMessageBox; }

namespace {
// A dialog object is used because it can be given a default suffix, which Qt appends to a name
// typed without one. Cancelling gives an empty string, and callers have to take that as no file.
QString DefaultSaveDialog(QWidget* parent, const QString& title, const QString& start, const QString& filter,
                          const QString& defaultSuffix) {
    QFileDialog dialog(parent, title, QString(), filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.selectFile(start);  // a proposal with a folder opens in that folder
    dialog.setDefaultSuffix(defaultSuffix);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
    return dialog.selectedFiles().constFirst();
}
}  // namespace

TMainFormSaveDialog MainFormSaveDialog = DefaultSaveDialog;
void ResetMainFormSaveDialog() { MainFormSaveDialog = DefaultSaveDialog; }

// ---- unit routines ---------------------------------------------------------------------

TStringArray LegacySettingsFiles() {
    // Both candidates lie next to the program: one named like the program with .ini, and one with
    // a fixed name. If the program's own path is not known, the list is empty.
    TStringArray candidates;
    const std::string exe = ExecutablePath();
    if (!exe.empty()) {
        candidates.push_back(fs::path(exe).replace_extension(".ini").string());
        candidates.push_back((fs::path(exe).parent_path() / "Quarvo.ini").string());
    }
    return candidates;
}

// Loading and saving the settings both get the name from here, so the older places are considered
// before the file is first read or written.
std::string SettingsFileName() {
    const std::string target = ProgramConfigFile();
    MigrateLegacyFile(target, LegacySettingsFiles());
    return target;
}

// ---- creation and destruction ------------------------------------------------------------

TIFMainForm::TIFMainForm(QWidget* parent) : QMainWindow(parent) {
    setObjectName("IFMainForm");
    setWindowTitle("VexoIF - evaluation of optics from interferograms");
    setAcceptDrops(true);
    setFont(DesignFont());
    // The order matters: the menu and the connections use pointers that exist only once the
    // controls have been created.
    CreateControls();
    CreateMenu();
    ConnectHandlers();
    // A QLabel has no click signal, so the logo's mouse release is picked up in eventFilter.
    ImageLogo->installEventFilter(this);

    // The client area keeps its design size; the menu bar comes on top of it.
    const QSize client = DesignSize(1200, 721);
    const int menuH = menuBar()->sizeHint().height();
    setMinimumSize(client.width(), client.height() + menuH);
    resize(client.width(), client.height() + menuH);
    // Centres the window on the area that panels and docks leave free. Without a screen the
    // position is left to the system.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect avail = screen->availableGeometry();
        move(avail.center() - QPoint(width() / 2, height() / 2));
    }

    // creation in the order of the window's life cycle
    SetDefaultCaption();
    OpenImagesFilter =
        "Interferograms and wavefronts (*.fit *.fits *.fts *.png *.tif *.tiff *.jpg *.jpeg *.bmp *.wft);;"
        "FITS (*.fit *.fits *.fts);;Raster images (*.png *.tif *.tiff *.jpg *.jpeg *.bmp);;"
        "Wavefront DFTFringe (*.wft) (*.wft);;All files (*)";
    // The default set has to be there before LoadSettings, which takes its values as the fallback
    // for entries missing from the file.
    FSet = DefaultMeasurement();
    FResult = TIFResult();
    FSelected = -1;
    CreateZoomers();
    // The window pointer comes before the callback, since the hook goes through MainForm and
    // answers false while it is null.
    MainForm = this;
    IFProgressCallback = MainFormProgressHook;
    // The stored wavelength and test type go into FSet first, and the controls are then filled
    // from FSet. The other way round they would show the defaults.
    LoadSettings();
    SetupToControls();
    FillImageList();
    UpdateCalibLabel();
    ClearResult();
    // Filling the controls can set off the change handlers connected above, so the flag is cleared
    // after that; a fresh window must not count as changed.
    FModified = false;
    PageMain->setCurrentWidget(tsSetup);
    UpdateButtons();
    // Up to here eventFilter ignored the resize events of the pages. The four pages are now laid
    // out once by hand to make up for it.
    FLayoutReady = true;
    for (QWidget* sheet : {tsImages, tsPhase, tsResult, tsAverage}) LayoutTab(sheet);
    StartGuiTour(this);
}

TIFMainForm::~TIFMainForm() {
    // An exception leaving a destructor would end the program, so a failed save is dropped.
    // Unattended runs do not write the user's settings.
    try {
        if (!Unattended()) SaveSettings();
    } catch (...) {
    }
    // The hooks are taken away before the zoomers are deleted, so no callback can reach a window
    // that is being taken apart.
    IFProgressCallback = nullptr;
    PictureHook = nullptr;
    for (TImageZoomer* z : FZoomers) delete z;
    FZoomers.clear();
    // Another window may have taken over the pointer by now; then it must stay.
    if (MainForm == this) MainForm = nullptr;
}

// Creates the actions without behaviour; ConnectHandlers gives most of them the same handler as
// the toolbar button of the same name, so both ways do the same thing.
void TIFMainForm::CreateMenu() {
    QMenu* file = menuBar()->addMenu("&File");
    mnNew = file->addAction("&New");
    mnOpenSet = file->addAction("&Open set...");
    mnOpenSet->setShortcut(QKeySequence("Ctrl+O"));
    mnSaveSet = file->addAction("&Save set...");
    mnSaveSet->setShortcut(QKeySequence("Ctrl+S"));
    mnAddImages = file->addAction("&Add images...");
    mnDark = file->addAction("&Calibration frames...");
    mnShowProtocol = file->addAction("&Protocol...");
    mnSaveProtocol = file->addAction("Save p&rotocol...");
    mnExportWft = file->addAction("&Export DFTFringe...");
    file->addSeparator();
    mnExit = file->addAction("E&xit");
    QMenu* proc = menuBar()->addMenu("&Processing");
    mnAnalyze = proc->addAction("&Analyze");
    mnStop = proc->addAction("S&top");
    // There is nothing to stop before the first analysis.
    mnStop->setEnabled(false);
    QMenu* help = menuBar()->addMenu("&Help");
    mnUserGuide = help->addAction("&User guide");
    mnAbout = help->addAction("&About");
    // Object names let findChild reach an action by its name, independent of the visible text.
    const std::pair<QAction*, const char*> names[] = {{mnNew, "mnNew"},
                                                      {mnOpenSet, "mnOpenSet"},
                                                      {mnSaveSet, "mnSaveSet"},
                                                      {mnAddImages, "mnAddImages"},
                                                      {mnDark, "mnDark"},
                                                      {mnShowProtocol, "mnShowProtocol"},
                                                      {mnSaveProtocol, "mnSaveProtocol"},
                                                      {mnExportWft, "mnExportWft"},
                                                      {mnExit, "mnExit"},
                                                      {mnAnalyze, "mnAnalyze"},
                                                      {mnStop, "mnStop"},
                                                      {mnUserGuide, "mnUserGuide"},
                                                      {mnAbout, "mnAbout"}};
    for (auto& n : names) n.first->setObjectName(n.second);
}

// Positions are given in a fixed design of 1200 by 721 and handed to TFormLayout instead of being
// set on the widgets directly. The pages are created last, in the order of their tabs.
void TIFMainForm::CreateControls() {
    auto* central = new QWidget(this);
    central->setObjectName("ClientArea");
    setCentralWidget(central);
    auto* form = new TFormLayout(central, 1200, 721);

    pmImage = new QMenu(this);
    pmImage->setObjectName("pmImage");
    miImageFit = pmImage->addAction("Whole picture");
    miImageSave = pmImage->addAction("Save picture as shown...");
    miImageSaveFull = pmImage->addAction("Save the whole picture...");
    miImageFit->setObjectName("miImageFit");
    miImageSave->setObjectName("miImageSave");
    miImageSaveFull->setObjectName("miImageSaveFull");
    // The menu is shared by all pictures. Whoever opens it leaves the picture in the property
    // vexoPopupImage; if that is missing or of another type, the cast gives null and pmImagePopup
    // receives null.
    connect(pmImage, &QMenu::aboutToShow, this, [this] {
        pmImagePopup(dynamic_cast<TPictureControl*>(pmImage->property("vexoPopupImage").value<QObject*>()));
    });

    // toolbar
    PanelToolbar = new QWidget(central);
    PanelToolbar->setObjectName("PanelToolbar");
    form->Align(PanelToolbar, alTop, 44);
    auto* tb = new TFormLayout(PanelToolbar, 1200, 44);
    ImageLogo = new QLabel(PanelToolbar);
    ImageLogo->setObjectName("ImageLogo");
    ImageLogo->setToolTip("About VexoIF");
    ImageLogo->setPixmap(LogoPixmap(DesignPx(32)));
    // The logo is the program's icon too (window, About box, protocol window).
    if (QGuiApplication::windowIcon().isNull()) {
        // Several sizes are drawn so that small icons need not be scaled down from a large one.
        // The test for an existing icon keeps a second window from doing this again.
        QIcon icon;
        for (int size : {16, 24, 32, 48, 64, 128}) icon.addPixmap(LogoPixmap(size));
        QApplication::setWindowIcon(icon);
    }
    tb->Place(ImageLogo, 6, 6, 32, 32);
    // Takes the member pointer by reference, so one call creates the button, names it and stores
    // it. Only the left edge and the width differ; top and height are the same for the whole row.
    auto button = [&](QPushButton*& b, const char* name, const char* text, int x, int w) {
        b = new QPushButton(text, PanelToolbar);
        b->setObjectName(name);
        tb->Place(b, x, 7, w, 30);
    };
    button(btNew, "btNew", "New", 48, 70);
    button(btOpenSet, "btOpenSet", "Open set...", 122, 100);
    button(btSaveSet, "btSaveSet", "Save set...", 226, 100);
    button(btAddImages, "btAddImages", "Add images...", 330, 115);
    button(btAnalyze, "btAnalyze", "Analyze", 455, 100);
    QFont bold = btAnalyze->font();
    bold.setBold(true);
    btAnalyze->setFont(bold);
    button(btShowProtocol, "btShowProtocol", "Protocol...", 565, 100);
    button(btSaveProtocol, "btSaveProtocol", "Save protocol...", 669, 125);
    button(btExportWft, "btExportWft", "Export DFTFringe...", 798, 145);

    // status panel
    PanelStatus = new QWidget(central);
    PanelStatus->setObjectName("PanelStatus");
    form->Align(PanelStatus, alBottom, 40);
    auto* sp = new TFormLayout(PanelStatus, 1200, 40);
    lbStatus = NewLabel(PanelStatus, kInitialStatus, true);
    lbStatus->setObjectName("lbStatus");
    lbStatus->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Anchored left and right, the text takes up the extra width of a wider window, while the bar
    // and the Stop button keep their distance from the right edge.
    sp->Place(lbStatus, 6, 2, 900, 36, akLeft | akTop | akRight);
    pbProgress = new QProgressBar(PanelStatus);
    pbProgress->setObjectName("pbProgress");
    // AnalyzeProgress sets the value in thousandths of the run, so this range and its factor of
    // 1000 belong together.
    pbProgress->setRange(0, 1000);
    pbProgress->setTextVisible(false);
    // The bar and the Stop button are shown by SetBusy for the time of an analysis.
    pbProgress->hide();
    sp->Place(pbProgress, 912, 11, 200, 18, akTop | akRight);
    btStop = new QPushButton("Stop", PanelStatus);
    btStop->setObjectName("btStop");
    btStop->hide();
    sp->Place(btStop, 1120, 6, 74, 28, akTop | akRight);

    PageMain = new QTabWidget(central);
    PageMain->setObjectName("PageMain");
    // Aligned last, after the toolbar of 44 and the status panel of 40 have taken their share; of
    // the design height of 721 that leaves 637 for the tabs.
    form->Align(PageMain, alClient);
    tsSetup = CreateSetupPage();
    tsImages = CreateImagesPage();
    tsPhase = CreatePhasePage();
    tsResult = CreateResultPage();
    tsAverage = CreateAveragePage();
    PageMain->addTab(tsSetup, "Optics and test");
    PageMain->addTab(tsImages, "Interferograms");
    PageMain->addTab(tsPhase, "Phase");
    PageMain->addTab(tsResult, "Result");
    PageMain->addTab(tsAverage, "Average");
    // These are the pages whose resize events eventFilter answers with a new layout. The setup
    // page is not among them.
    for (QWidget* sheet : {tsImages, tsPhase, tsResult, tsAverage}) sheet->installEventFilter(this);

    tmTest = new QTimer(this);
    tmTest->setObjectName("tmTest");
    // This timer repeats every 300 ms once started. Nothing here starts it.
    tmTest->setInterval(300);
    tmRedraw = new QTimer(this);
    tmRedraw->setObjectName("tmRedraw");
    tmRedraw->setInterval(150);
    // A single-shot timer that is started again on each resize fires once, 150 ms after the last
    // one. Dragging the window edge therefore costs one redraw instead of many.
    tmRedraw->setSingleShot(true);
}

void TIFMainForm::ConnectHandlers() {
    // Wraps a handler in Guard, since exceptions must not pass through Qt's event loop. The text
    // is kept as a bare pointer, so it has to be a string literal. The wrapper takes no arguments,
    // and Qt drops those of the signal.
    auto on = [this](const char* what, std::function<void()> f) {
        return [this, what, f] { Guard(what, f); };
    };
    connect(btNew, &QPushButton::clicked, this, on("New", [this] { btNewClick(); }));
    connect(mnNew, &QAction::triggered, this, on("New", [this] { btNewClick(); }));
    connect(btOpenSet, &QPushButton::clicked, this, on("Open set", [this] { btOpenSetClick(); }));
    connect(mnOpenSet, &QAction::triggered, this, on("Open set", [this] { btOpenSetClick(); }));
    connect(btSaveSet, &QPushButton::clicked, this, on("Save set", [this] { btSaveSetClick(); }));
    connect(mnSaveSet, &QAction::triggered, this, on("Save set", [this] { btSaveSetClick(); }));
    connect(btAddImages, &QPushButton::clicked, this, on("Add images", [this] { btAddImagesClick(); }));
    connect(mnAddImages, &QAction::triggered, this, on("Add images", [this] { btAddImagesClick(); }));
    connect(btAnalyze, &QPushButton::clicked, this, on("Analyze", [this] { btAnalyzeClick(); }));
    connect(mnAnalyze, &QAction::triggered, this, on("Analyze", [this] { btAnalyzeClick(); }));
    // Stop goes without Guard: it sets one flag and has nothing to throw.
    connect(btStop, &QPushButton::clicked, this, [this] { btStopClick(); });
    connect(mnStop, &QAction::triggered, this, [this] { btStopClick(); });
    connect(mnExit, &QAction::triggered, this, [this] { close(); });
    connect(btDark, &QPushButton::clicked, this, on("Calibration", [this] { btDarkClick(true); }));
    connect(mnDark, &QAction::triggered, this, on("Calibration", [this] { btDarkClick(true); }));
    connect(btShowProtocol, &QPushButton::clicked, this, on("Protocol", [this] { btShowProtocolClick(); }));
    connect(mnShowProtocol, &QAction::triggered, this, on("Protocol", [this] { btShowProtocolClick(); }));
    connect(btSaveProtocol, &QPushButton::clicked, this,
            on("Save protocol", [this] { btSaveProtocolClick(); }));
    connect(mnSaveProtocol, &QAction::triggered, this,
            on("Save protocol", [this] { btSaveProtocolClick(); }));
    connect(btExportWft, &QPushButton::clicked, this, on("Export", [this] { btExportWftClick(); }));
    connect(mnExportWft, &QAction::triggered, this, on("Export", [this] { btExportWftClick(); }));
    connect(mnUserGuide, &QAction::triggered, this, on("User guide", [this] { mnHelpClick(); }));
    connect(mnAbout, &QAction::triggered, this, on("About", [this] { btAboutClick(); }));
    connect(btPupilApply, &QPushButton::clicked, this, on("Outline", [this] { btPupilApplyClick(); }));
    connect(btPupilAuto, &QPushButton::clicked, this, on("Outline", [this] { btPupilAutoClick(); }));
    connect(btShadowCentre, &QPushButton::clicked, this, on("Outline", [this] { btShadowCentreClick(); }));
    connect(cbEditOutline, &QCheckBox::toggled, this, on("Outline", [this] { cbEditOutlineClick(); }));
    // Looks the zoomer up when an entry is chosen, not when it is connected, as FPopupImage
    // changes with each picture the menu is opened on.
    auto popupZoomer = [this] { return ZoomerOfImage(FPopupImage); };
    connect(miImageFit, &QAction::triggered, this, on("Picture", [popupZoomer] {
                if (TImageZoomer* z = popupZoomer()) z->ResetZoom();
            }));
    connect(miImageSave, &QAction::triggered, this,
            on("Picture", [this, popupZoomer] { SavePicture(popupZoomer(), false); }));
    connect(miImageSaveFull, &QAction::triggered, this,
            on("Picture", [this, popupZoomer] { SavePicture(popupZoomer(), true); }));

    // textChanged is sent for text set by the program as well as for typing. The field is passed
    // along so that one handler can tell which input changed.
    for (QLineEdit* e :
         {edTitle, edDiameter, edFocal, edRoc, edConic, edObstruction, edBeamSep, edBeamAngle, edFilterRel,
          edDCRadius, edEdgeMask, edSmooth, edMaxPupil, edExtrapIter, edMinContrast})
        connect(e, &QLineEdit::textChanged, this, on("Setup", [this, e] { SetupChange(e); }));
    connect(cbWavelength, &QComboBox::currentTextChanged, this,
            on("Setup", [this] { SetupChange(cbWavelength); }));
    for (QComboBox* c : {cbMethod, cbZernOrder})
        connect(c, &QComboBox::currentIndexChanged, this, on("Setup", [this, c] { SetupChange(c); }));
    for (QCheckBox* c :
         {cbArtificialNull, cbAutoInvert, cbBathCorr, cbRefine, cbRemoveStripes, cbAdaptiveFilter})
        connect(c, &QCheckBox::toggled, this, on("Setup", [this, c] { SetupChange(c); }));
    // Choosing another button sends two signals, one from the button going off and one from the
    // button going on. Only the second is passed on, so one choice is handled once.
    for (QRadioButton* r : rbTestType)
        connect(r, &QRadioButton::toggled, this, [this](bool checked) {
            if (checked) Guard("Setup", [this] { TestTypeClick(rgTestType); });
        });
    connect(cbChannel, &QComboBox::currentIndexChanged, this, on("Channel", [this] { ChannelChange(); }));
    for (QCheckBox* c : {cbRemoveAstig, cbRemoveComa, cbRemoveSph, cbShowFringe, cbAnnular})
        connect(c, &QCheckBox::toggled, this, on("Display", [this] { DisplayChange(); }));
    connect(cbDark, &QCheckBox::toggled, this, on("Calibration", [this] { DarkChange(); }));

    connect(cbItemEnabled, &QCheckBox::toggled, this,
            on("Interferogram", [this] { ItemChange(cbItemEnabled); }));
    connect(cbItemInvert, &QCheckBox::toggled, this,
            on("Interferogram", [this] { ItemChange(cbItemInvert); }));
    // These fields report twice: at each change of the text, and once more when the input ends
    // with Enter or the loss of focus.
    for (QLineEdit* e : {edRotation, edPsiStep, edGroup}) {
        connect(e, &QLineEdit::textChanged, this, on("Interferogram", [this, e] { ItemChange(e); }));
        connect(e, &QLineEdit::editingFinished, this,
                on("Interferogram", [this, e] { ItemFieldFinished(e); }));
    }
    connect(lvImages, &QTreeWidget::itemSelectionChanged, this,
            on("Interferogram", [this] { lvImagesSelectItem(); }));
    connect(btRemoveImage, &QPushButton::clicked, this, on("Remove", [this] { btRemoveImageClick(); }));
    connect(btClearImages, &QPushButton::clicked, this, on("Remove all", [this] { btClearImagesClick(); }));

    connect(cbPhaseImage, &QComboBox::currentIndexChanged, this,
            on("Phase", [this] { cbPhaseImageChange(); }));
    connect(cbMapKind, &QComboBox::currentIndexChanged, this, on("Result", [this] { cbMapKindChange(); }));
    for (QCheckBox* c : {cbStandAstig, cbRejectOutliers, cbSignAgreement})
        connect(c, &QCheckBox::toggled, this, on("Average", [this] { AverageChange(); }));

    connect(tmRedraw, &QTimer::timeout, this, on("Redraw", [this] { tmRedrawTimer(); }));
    connect(tmTest, &QTimer::timeout, this, [this] {
        // A batch job leaves its exceptions to the batch guard, which reports them to the host.
        if (FContract.Active && FContract.Batch && BatchGuard()) {
            tmTestTimer();
            return;
        }
        // Guard swallows the exception, so the failure is noted inside and the exception thrown
        // again. That way it is reported as usual and the code below still learns of it.
        bool failed = false;
        Guard("Job", [&] {
            try {
                tmTestTimer();
            } catch (...) {
                failed = true;
                throw;
            }
        });
        // Nobody can answer a batch job without an output folder or the self-test: an error
        // that escaped them ends the run as failed instead of leaving the window open.
        if (failed && ((FContract.Active && FContract.Batch) || (!FContract.Active && !FAutoRun.empty()))) {
            // The exit code tells the caller about the failure. FModified is cleared so that
            // closing finds nothing to save and asks nothing.
            VexoExitCode = 1;
            FModified = false;
            close();
        }
    });
}

// The barrier between the handlers and Qt: nothing thrown by a handler gets past it. The text in
// front of the message tells which action failed.
void TIFMainForm::Guard(const char* what, const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        // In a batch job with an output folder the guard writes the job files and ends the run.
        if (HandleApplicationException(this, std::current_exception())) return;
        ShowStatus(std::string(what) + ": " + e.what());
        // A box in an unattended run would wait for an answer that nobody gives; the status line
        // has to do there.
        if (!Unattended())
            Ask("VexoIF", Q(std::string(what) + ": " + e.what()), QMessageBox::Critical, QMessageBox::Ok);
    } catch (...) {
        // Exceptions that do not derive from std::exception carry no readable text, so just the
        // action can be named.
        if (HandleApplicationException(this, std::current_exception())) return;
        ShowStatus(std::string(what) + ": unknown error");
    }
}

// Without a box function the answer is Cancel, which ConfirmSaveChanges takes as a refusal, so no
// changes are lost by default.
int TIFMainForm::Ask(const QString& title, const QString& text, int icon, int buttons) {
    return MainFormMessageBox ? MainFormMessageBox(this, title, text, icon, buttons) : QMessageBox::Cancel;
}

std::string TIFMainForm::StatusText() const { return S(lbStatus->text()); }

void TIFMainForm::ShowStatus(const std::string& text) { lbStatus->setText(Q(text)); }

// The pages are laid out after showing, when a maximised window is no longer held to the size set
// in the constructor.
void TIFMainForm::ShowMainWindow() {
    if (FStartMaximized)
        showMaximized();
    else
        show();
    LayoutPages();
}

void TIFMainForm::SetDefaultCaption() {
    if (const std::string v = ExeFileVersion(); !v.empty())
        setWindowTitle(Q("VexoIF " + v + " - evaluation of optics from interferograms"));
    else
        setWindowTitle("VexoIF");
}

void TIFMainForm::SetCaptionFor(const std::string& fileName) {
    const std::string v = ExeFileVersion();
    setWindowTitle(Q("VexoIF " + v + " - " + FileNameOnly(fileName)));
}

// ---- close ----------------------------------------------------------------------------

void TIFMainForm::closeEvent(QCloseEvent* event) {
    // Starts from a refusal: if the query throws, the window stays open and the user can try
    // again. An unattended run closes all the same, as nobody is there for a second attempt.
    bool may = false;
    try {
        may = FormCloseQuery();
    } catch (const std::exception& e) {
        ShowStatus(std::string("Close: ") + e.what());
        may = Unattended();
    } catch (...) {
        may = Unattended();
    }
    if (may)
        event->accept();
    else
        event->ignore();
}

bool TIFMainForm::FormCloseQuery() {
    // The running analysis works on members of this window, so the window must outlive it. The
    // close request is turned into a stop, and the window has to be closed again once the run has
    // ended.
    if (FBusy) {
        FStopRequested = true;
        return false;
    }
    if (FContract.Setup && !FContract.JobFile.empty() && FJobSetOpened) {
        // A setup job writes its set back into the job file without asking. A question comes up
        // only when that fails while the host is still there and the guided tour is not closing
        // the window.
        if (SaveSet(FContract.JobFile) || FHostGone || GuiTourClosing()) return true;
        return Ask("Save set",
                   "The set was not saved into the VexoAnalyser job.\r\nClose anyway (the changes are lost)?",
                   QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    }
    if (GuiTourClosing()) return true;  // the tour's own end: no one to ask
    return ConfirmSaveChanges();
}

// True means that the caller may give up the current set. Without images nothing is asked, even if
// the optics were changed.
bool TIFMainForm::ConfirmSaveChanges() {
    if (!FModified || Unattended() || FHostGone || FSet.Images.empty()) return true;
    const int answer = Ask("VexoIF", "The set was changed. Save it?", QMessageBox::Question,
                           QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    if (answer == QMessageBox::No) return true;
    // Cancel and a box closed without a choice both keep the set and break off the action of the
    // caller.
    if (answer != QMessageBox::Yes) return false;
    if (!FSetFile.empty()) return SaveSet(FSetFile);
    // The save dialog returns nothing, so FModified tells how it went: SaveSet clears it on
    // success, while a cancelled or failed save leaves it set and the answer is false.
    btSaveSetClick();
    return !FModified;
}

// ---- settings ---------------------------------------------------------------------------

void TIFMainForm::LoadSettings() {
    try {
        TVexoIni ini;
        std::string err;
        // With no readable file everything keeps its present value, including the optics in FSet.
        if (!ini.LoadFromFile(SettingsFileName(), err)) return;
        FLastDir = ini.ReadString("Main", "LastDir", "");
        FStartMaximized = ini.ReadBool("Window", "Maximized", false);
        // The value already in FSet serves as the default, so a missing entry changes nothing.
        FSet.Optics.WavelengthNm =
            StrToFloatInvDef(ini.ReadString("Optics", "WavelengthNm", ""), FSet.Optics.WavelengthNm);
        FSet.Optics.TestType =
            TestTypeFromKey(ini.ReadString("Optics", "TestType", TestTypeKey(FSet.Optics.TestType)));
    } catch (...) {
        // settings are a convenience: the defaults stay
    }
}

void TIFMainForm::SaveSettings() {
    try {
        const std::string file = SettingsFileName();
        TVexoIni ini;
        std::string err;
        // The file is read before it is written, so entries that this routine does not set are
        // kept.
        ini.LoadFromFile(file, err);
        ini.WriteString("Main", "LastDir", FLastDir);
        ini.WriteString("Window", "Maximized", isMaximized() ? "1" : "0");
        ini.WriteString("Optics", "WavelengthNm", FloatToIni(FSet.Optics.WavelengthNm));
        ini.WriteString("Optics", "TestType", TestTypeKey(FSet.Optics.TestType));
        ini.SaveToFile(file, err);
    } catch (...) {
    }
}

bool TIFMainForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ImageLogo && event->type() == QEvent::MouseButtonRelease) {
        Guard("About", [this] { btAboutClick(); });
        // The release is used up here. Resize events below are passed on, because the pages still
        // need them themselves.
        return true;
    }
    // Resize events arrive while the window is being built, before all pages can be laid out;
    // FLayoutReady holds them off.
    if (event->type() == QEvent::Resize && FLayoutReady) {
        QWidget* sheet = qobject_cast<QWidget*>(watched);
        if (sheet == tsImages || sheet == tsPhase || sheet == tsResult || sheet == tsAverage) {
            try {
                if (sheet == PageMain->currentWidget())
                    LayoutPages();  // the hidden pages follow the shown one
                else
                    LayoutTab(sheet);
            } catch (...) {
            }
            // Laying out is done at once, while the costly redraw waits until the resizing has
            // paused.
            tmRedraw->start();
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// ---- dropped files ----------------------------------------------------------------------

void TIFMainForm::dragEnterEvent(QDragEnterEvent* event) {
    // Qt delivers the drop only if the drag was accepted on entering. Here any list of URLs will
    // do; which of them are local files is sorted out in dropEvent.
    if (event->mimeData() && event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TIFMainForm::dropEvent(QDropEvent* event) {
    TStringArray names;
    // Links to web pages and the like have no local path and are left out.
    for (const QUrl& u : event->mimeData()->urls())
        if (u.isLocalFile()) names.push_back(S(u.toLocalFile()));
    event->acceptProposedAction();
    Guard("Open", [&] { FormDropFiles(names); });
}

void TIFMainForm::FormDropFiles(const TStringArray& names) { OpenFiles(names); }

void TIFMainForm::OpenFiles(const TStringArray& names) {
    // A running analysis addresses the images by number, so the list must not change under it.
    if (FBusy) return;
    TStringArray images;
    for (const std::string& n : names) {
        // A set takes the place of everything else in the list. Of a.png, b.ifset and c.png only
        // b.ifset is opened, and a second set is not looked at. If the user refuses to give up the
        // current set, nothing is opened.
        if (LowerText(fs::path(n).extension().string()) == ".ifset") {
            if (ConfirmSaveChanges()) OpenSet(n);
            return;
        }
        std::error_code ec;
        // Folders and names that do not exist are passed over; the error_code form keeps one bad
        // path from throwing and losing the rest.
        if (fs::is_regular_file(n, ec)) images.push_back(n);
    }
    if (!images.empty()) AddImages(images, static_cast<int>(images.size()) - 1);
}

// ---- sets -------------------------------------------------------------------------------

void TIFMainForm::btNewClick() {
    // Asked before anything is touched, so that a refusal leaves the current set whole.
    if (!ConfirmSaveChanges()) return;
    FSet = DefaultMeasurement();
    // A new set starts with the stored wavelength and test type. This has to follow the default
    // set, which would overwrite them.
    LoadSettings();
    FSetFile.clear();
    FSelected = -1;
    // The three arrays run parallel to the image list and are emptied with it; otherwise old
    // results would appear under the numbers of new images.
    FPhase.clear();
    FWavefronts.clear();
    FDirty.clear();
    SetupToControls();
    ClearResult();
    FillImageList();
    ShowItemInfo();
    UpdateCalibLabel();
    // Comes after the controls are filled, whose change handlers may mark the set as changed.
    FModified = false;
    PageMain->setCurrentWidget(tsSetup);
    SetDefaultCaption();
    ShowStatus("New set: enter the optics and add interferograms.");
    UpdateButtons();
}

void TIFMainForm::btOpenSetClick() {
    if (!ConfirmSaveChanges()) return;
    const QString name = QFileDialog::getOpenFileName(this, "Open set", Q(FLastDir),
                                                      "Interferogram set (*.ifset);;All files (*)");
    if (!name.isEmpty()) OpenSet(S(name));
}

// Reads into a set of its own, so a failed load leaves the current one as it is. The result is
// true as soon as the set itself was read, even if some of its images could not be loaded.
bool TIFMainForm::OpenSet(const std::string& fileName, bool askOnFailure) {
    TIFMeasurement m = DefaultMeasurement();
    std::string err;
    bool ok = false;
    try {
        ok = LoadMeasurement(fileName, m, err);
    } catch (const std::exception& e) {
        err = e.what();
    }
    if (!ok) {
        ShowStatus("Set not opened: " + err);
        if (askOnFailure && !Unattended()) Ask("Open set", Q(err), QMessageBox::Critical, QMessageBox::Ok);
        return false;
    }
    FSet = std::move(m);
    FSetFile = fileName;
    FLastDir = FolderOf(fileName);
    FPhase.clear();
    FWavefronts.clear();
    FDirty.clear();
    // Gives the emptied arrays the length of the new image list before the code below can use them
    // by number.
    EnsureResultArrays();
    SetupToControls();
    int notLoaded = 0;
    std::string missing;  // the first few files that did not load, with their reasons
    {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        // The destructor restores the cursor however the block is left, also when an exception
        // gets out of it.
        struct Restore {
            ~Restore() { QApplication::restoreOverrideCursor(); }
        } restore;
        // An error of the masters is not reported here. Analyze prepares them again, shows the
        // reason and does not start without them.
        if (FSet.Dark.Enabled) {
            std::string derr;
            try {
                PrepareDarkMasters(derr, FSet);
            } catch (...) {
            }
        }
        for (TIFImageItem& item : FSet.Images) {
            std::string lerr;
            LoadItemSafely(item, lerr);
            // All failures are counted, but three at most are named to keep the status line
            // readable. With five the text says 5, lists three and ends with dots.
            if (!lerr.empty() && ++notLoaded <= 3)
                missing += (missing.empty() ? "" : "; ") + FileNameOnly(item.File) + " (" + lerr + ")";
        }
    }
    // The first image is selected; -1 stands for no selection.
    FSelected = FSet.Images.empty() ? -1 : 0;
    ClearResult();
    UpdateCalibLabel();
    FillImageList();
    ShowItemInfo();
    // Comes last among the changes, so that filling the controls and the list does not leave the
    // opened set marked as changed.
    FModified = false;
    SetCaptionFor(fileName);
    if (notLoaded == 0)
        ShowStatus(Fmt("Set opened: %s (%d interferograms) - press Analyze.", fileName.c_str(),
                       static_cast<int>(FSet.Images.size())));
    else
        ShowStatus(
            Fmt("Set opened: %s - %d image(s) not loaded: %s%s. Put the files back where the set "
                "names them and open the set again, or remove them on the Interferograms page.",
                fileName.c_str(), notLoaded, missing.c_str(), notLoaded > 3 ? " ..." : ""));
    UpdateButtons();
    return true;
}

void TIFMainForm::btSaveSetClick() {
    // Proposes the file the set came from. A set without one is named after its title, or
    // interferograms.ifset when it has none, in the last used folder if that is known.
    QString start;
    if (!FSetFile.empty())
        start = Q(FSetFile);
    else {
        const std::string name =
            FSet.Optics.Title.empty() ? "interferograms.ifset" : FSet.Optics.Title + ".ifset";
        start = Q(FLastDir.empty() ? name : (fs::path(FLastDir) / name).string());
    }
    QString chosen = QFileDialog::getSaveFileName(this, "Save set", start, "Interferogram set (*.ifset)");
    if (chosen.isEmpty()) return;
    // A name typed without an extension gets .ifset, by which OpenFiles recognises a dropped set.
    // Any other extension the user typed is kept.
    if (fs::path(S(chosen)).extension().empty()) chosen += ".ifset";
    SaveSet(S(chosen));
}

// Takes over what stands in the controls before writing. An unreadable input is mentioned in the
// status line but does not prevent saving.
bool TIFMainForm::SaveSet(const std::string& fileName) {
    std::string err;
    ReadSetupFromControls(err);
    if (!err.empty()) ShowStatus("Note: " + err);
    try {
        SaveMeasurement(FSet, fileName);
    } catch (const std::exception& e) {
        ShowStatus(std::string("Set not saved: ") + e.what());
        // With the host gone or in an unattended run nobody would answer a box; the caller learns
        // of the failure from the return value.
        if (!Unattended() && !FHostGone) Ask("Save set", e.what(), QMessageBox::Critical, QMessageBox::Ok);
        return false;
    }
    // File name, folder and FModified change only after the set has been written, so a failed save
    // still counts as unsaved when the window is closed.
    FSetFile = fileName;
    FLastDir = FolderOf(fileName);
    FModified = false;
    SetCaptionFor(fileName);
    ShowStatus("Set saved: " + fileName);
    UpdateButtons();
    return true;
}

void TIFMainForm::mnHelpClick() {
    const std::string path = UserGuidePath("VexoIF");
    std::error_code ec;
    // Checked separately, because openUrl gives the same false for a missing file as for a missing
    // viewer, and the two need different messages.
    if (!fs::is_regular_file(path, ec)) {
        Ask("User guide", Q("User guide not found:\r\n" + path), QMessageBox::Critical, QMessageBox::Ok);
        return;
    }
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(Q(path))))
        Ask("User guide", "PDF extension not associated.", QMessageBox::Critical, QMessageBox::Ok);
}

void TIFMainForm::btAboutClick() { ShowModuleAbout(this); }

// Goes through closeEvent like the window's own close button, so the questions about saving apply
// here too.
void TIFMainForm::btCloseClick() { close(); }

}  // namespace vexo
