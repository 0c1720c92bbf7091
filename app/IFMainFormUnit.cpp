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

TIFMainForm* MainForm = nullptr;

namespace {

const char* kInitialStatus =
    "Enter the optics and the test, add interferograms (Add images... or drop files) and press Analyze.";
const char* kPictureHint = "Mouse wheel: zoom, drag: move, double click: whole picture, right button: save";

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

std::string FileNameOnly(const std::string& path) { return fs::path(path).filename().string(); }
std::string FolderOf(const std::string& path) {
    std::string f = fs::path(path).parent_path().string();
    return f;
}

// Text of a screen message built from a format string ("%.1f" style fields).
std::string Fmt(const char* format, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// General number format of the setup page: up to 10 significant digits, '.', NaN empty.
std::string Gen10(double v) { return FloatToIni(v); }

std::string Trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && static_cast<unsigned char>(s[a]) <= ' ') ++a;
    while (b > a && static_cast<unsigned char>(s[b - 1]) <= ' ') --b;
    return s.substr(a, b - a);
}

// A typed number: the first ',' becomes '.', blanks are trimmed, then '.' is the only
// decimal separator (a second comma makes the text invalid).
bool ParseTypedNumber(const std::string& text, double& value) {
    std::string s = text;
    if (auto p = s.find(','); p != std::string::npos) s[p] = '.';
    s = Trim(s);
    if (s.empty() || s.find(',') != std::string::npos) return false;
    return TryStrToFloatInv(s, value);
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
    if (from.empty()) return s;
    size_t p = 0;
    while ((p = s.find(from, p)) != std::string::npos) {
        s.replace(p, from.size(), to);
        p += to.size();
    }
    return s;
}

std::string TrimTrailingBreaks(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    return s;
}

std::string ExecutablePath() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

int DefaultMessageBox(QWidget* parent, const QString& title, const QString& text, int icon, int buttons) {
    QMessageBox box(static_cast<QMessageBox::Icon>(icon), title, text,
                    static_cast<QMessageBox::StandardButtons>(buttons), parent);
    return box.exec();
}

QLabel* NewLabel(QWidget* parent, const char* text, bool wrap = false, bool grey = false) {
    auto* l = new QLabel(QString::fromUtf8(text), parent);
    // File names and messages are shown as they are; a name like "a<b>c.png" is no markup.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(wrap);
    if (wrap) l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (grey) l->setStyleSheet("color: gray;");
    return l;
}

TPictureControl* NewPicture(QWidget* parent, const char* name, QMenu* menu) {
    auto* p = new TPictureControl(parent);
    p->setObjectName(name);
    p->setToolTip(kPictureHint);
    p->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(p, &QWidget::customContextMenuRequested, p, [p, menu](const QPoint& pos) {
        // The menu is shared: it learns which picture it serves before it shows.
        menu->setProperty("vexoPopupImage", QVariant::fromValue<QObject*>(p));
        menu->popup(p->mapToGlobal(pos));
    });
    return p;
}

void MessagePicture(TPictureControl* picture, const std::string& text) { DrawMessagePicture(*picture, text); }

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

QTreeWidget* NewListView(QWidget* parent, const std::vector<std::pair<const char*, int>>& columns) {
    auto* lv = new QTreeWidget(parent);
    lv->setRootIsDecorated(false);
    lv->setUniformRowHeights(true);
    lv->setSelectionMode(QAbstractItemView::SingleSelection);
    lv->setSelectionBehavior(QAbstractItemView::SelectRows);
    lv->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lv->setAllColumnsShowFocus(true);
    QStringList labels;
    for (auto& c : columns) labels << c.first;
    lv->setHeaderLabels(labels);
    lv->header()->setStretchLastSection(false);
    for (size_t i = 0; i < columns.size(); ++i)
        lv->setColumnWidth(static_cast<int>(i), DesignPx(columns[i].second));
    return lv;
}

QPlainTextEdit* NewMemo(QWidget* parent) {
    auto* m = new QPlainTextEdit(parent);
    m->setReadOnly(true);
    m->setLineWrapMode(QPlainTextEdit::NoWrap);
    m->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QFont f("Courier New");
    f.setStyleHint(QFont::Monospace);
    f.setPixelSize(DesignPx(15));
    m->setFont(f);
    return m;
}

}  // namespace

TMainFormMessageBox MainFormMessageBox = DefaultMessageBox;
void ResetMainFormMessageBox() { MainFormMessageBox = DefaultMessageBox; }

namespace {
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
    TStringArray candidates;
    const std::string exe = ExecutablePath();
    if (!exe.empty()) {
        candidates.push_back(fs::path(exe).replace_extension(".ini").string());
        candidates.push_back((fs::path(exe).parent_path() / "Quarvo.ini").string());
    }
    return candidates;
}

std::string SettingsFileName() {
    const std::string target = ProgramConfigFile();
    MigrateLegacyFile(target, LegacySettingsFiles());
    return target;
}

std::string ExeFileVersion() { return Trim(ProgramFileVersion()); }

bool MainFormProgressHook(const std::string& stage, double fraction) {
    if (!MainForm) return false;
    return MainForm->AnalyzeProgress(stage, fraction);
}

std::string NoiseSentence(const TIFPhaseResult& r) {
    std::string s;
    if (std::isfinite(r.IntensityNoise))
        s +=
            Fmt(" Noise %.1f %% of the level, phase noise %.3f rad.", 100.0 * r.IntensityNoise, r.PhaseNoise);
    if (r.RemovedFraction > 0)
        s += Fmt(" %.1f %% of the pupil left out (low contrast).", 100.0 * r.RemovedFraction);
    if (r.StripeAmplitude > 0) s += Fmt(" Sensor banding %.1f %% removed.", 100.0 * r.StripeAmplitude);
    return s;
}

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

// ---- creation and destruction ------------------------------------------------------------

TIFMainForm::TIFMainForm(QWidget* parent) : QMainWindow(parent) {
    setObjectName("IFMainForm");
    setWindowTitle("VexoIF - evaluation of optics from interferograms");
    setAcceptDrops(true);
    setFont(DesignFont());
    CreateControls();
    CreateMenu();
    ConnectHandlers();
    ImageLogo->installEventFilter(this);

    // The client area keeps its design size; the menu bar comes on top of it.
    const QSize client = DesignSize(1200, 721);
    const int menuH = menuBar()->sizeHint().height();
    setMinimumSize(client.width(), client.height() + menuH);
    resize(client.width(), client.height() + menuH);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect avail = screen->availableGeometry();
        move(avail.center() - QPoint(width() / 2, height() / 2));
    }

    // creation in the order of the window's life cycle
    if (const std::string v = ExeFileVersion(); !v.empty())
        setWindowTitle(Q("VexoIF " + v + " - evaluation of optics from interferograms"));
    OpenImagesFilter =
        "Interferograms and wavefronts (*.fit *.fits *.fts *.png *.tif *.tiff *.jpg *.jpeg *.bmp *.wft);;"
        "FITS (*.fit *.fits *.fts);;Raster images (*.png *.tif *.tiff *.jpg *.jpeg *.bmp);;"
        "Wavefront DFTFringe (*.wft) (*.wft);;All files (*)";
    FSet = DefaultMeasurement();
    FResult = TIFResult();
    FSelected = -1;
    CreateZoomers();
    MainForm = this;
    IFProgressCallback = MainFormProgressHook;
    LoadSettings();
    SetupToControls();
    FillImageList();
    UpdateCalibLabel();
    ClearResult();
    FModified = false;
    PageMain->setCurrentWidget(tsSetup);
    UpdateButtons();
    FLayoutReady = true;
    for (QWidget* sheet : {tsImages, tsPhase, tsResult, tsAverage}) LayoutTab(sheet);
    StartGuiTour(this);
}

TIFMainForm::~TIFMainForm() {
    try {
        if (!Unattended()) SaveSettings();
    } catch (...) {
    }
    IFProgressCallback = nullptr;
    PictureHook = nullptr;
    for (TImageZoomer* z : FZoomers) delete z;
    FZoomers.clear();
    if (MainForm == this) MainForm = nullptr;
}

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
    mnStop->setEnabled(false);
    QMenu* help = menuBar()->addMenu("&Help");
    mnUserGuide = help->addAction("&User guide");
    mnAbout = help->addAction("&About");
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
        QIcon icon;
        for (int size : {16, 24, 32, 48, 64, 128}) icon.addPixmap(LogoPixmap(size));
        QApplication::setWindowIcon(icon);
    }
    tb->Place(ImageLogo, 6, 6, 32, 32);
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
    sp->Place(lbStatus, 6, 2, 900, 36, akLeft | akTop | akRight);
    pbProgress = new QProgressBar(PanelStatus);
    pbProgress->setObjectName("pbProgress");
    pbProgress->setRange(0, 1000);
    pbProgress->setTextVisible(false);
    pbProgress->hide();
    sp->Place(pbProgress, 912, 11, 200, 18, akTop | akRight);
    btStop = new QPushButton("Stop", PanelStatus);
    btStop->setObjectName("btStop");
    btStop->hide();
    sp->Place(btStop, 1120, 6, 74, 28, akTop | akRight);

    PageMain = new QTabWidget(central);
    PageMain->setObjectName("PageMain");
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
    for (QWidget* sheet : {tsImages, tsPhase, tsResult, tsAverage}) sheet->installEventFilter(this);

    tmTest = new QTimer(this);
    tmTest->setObjectName("tmTest");
    tmTest->setInterval(300);
    tmRedraw = new QTimer(this);
    tmRedraw->setObjectName("tmRedraw");
    tmRedraw->setInterval(150);
    tmRedraw->setSingleShot(true);
}

QWidget* TIFMainForm::CreateSetupPage() {
    auto* page = new QWidget;
    page->setObjectName("tsSetup");
    auto* L = new TFormLayout(page, 1190, 607);

    auto group = [&](QGroupBox*& g, const char* name, const char* title, int x, int y, int w, int h) {
        g = new QGroupBox(title, page);
        g->setObjectName(name);
        L->Place(g, x, y, w, h);
        return new TFormLayout(g, w, h);
    };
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
    combo(g, gbAnalysis, cbMethod, "cbMethod", "Method:", 24, 160, 235,
          {"FFT - carrier fringes", "PSI - phase shifted series"}, false);
    combo(g, gbAnalysis, cbZernOrder, "cbZernOrder", "Zernike radial order:", 52, 160, 70,
          {"4", "6", "8", "10", "12", "14"}, false);
    edit(g, gbAnalysis, edFilterRel, "edFilterRel", "Sideband filter [x carrier]:", 80, 230, 70);
    edit(g, gbAnalysis, edDCRadius, "edDCRadius", "DC region [fringes]:", 108, 230, 70);
    edit(g, gbAnalysis, edEdgeMask, "edEdgeMask", "Rim excluded [% of R]:", 136, 230, 70);
    edit(g, gbAnalysis, edSmooth, "edSmooth", "Smoothing sigma [map px]:", 164, 230, 70);
    edit(g, gbAnalysis, edMaxPupil, "edMaxPupil", "Max. pupil diameter [px]:", 192, 230, 70);
    edit(g, gbAnalysis, edExtrapIter, "edExtrapIter", "Fringe extrapolation iterations:", 220, 230, 70);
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
         "Astigmatism OPD PV D^2 s^2 / (8 R^3); autocollimation: R = focal length (system as one mirror)"},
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

QWidget* TIFMainForm::CreateImagesPage() {
    auto* page = new QWidget;
    page->setObjectName("tsImages");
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
    auto* g = new TFormLayout(gbItem, 730, 257);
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
    cbMapKind->addItems({"Wavefront error", "Surface error (wavefront / 2)",
                         "Non-modal residual (map minus Zernike fit)", "Zernike part of the wavefront"});
    lbResultNotes = NewLabel(page, "", true, true);
    lbResultNotes->setObjectName("lbResultNotes");
    mmSummary = NewMemo(page);
    mmSummary->setObjectName("mmSummary");
    return page;
}

QWidget* TIFMainForm::CreateAveragePage() {
    auto* page = new QWidget;
    page->setObjectName("tsAverage");
    gbAverage = new QGroupBox("Averaging of several interferograms / PSI series", page);
    gbAverage->setObjectName("gbAverage");
    gbAverage->setGeometry(DesignPx(4), DesignPx(4), DesignPx(724), DesignPx(96));
    auto* g = new TFormLayout(gbAverage, 724, 96);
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

void TIFMainForm::ConnectHandlers() {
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
    auto popupZoomer = [this] { return ZoomerOfImage(FPopupImage); };
    connect(miImageFit, &QAction::triggered, this, on("Picture", [popupZoomer] {
                if (TImageZoomer* z = popupZoomer()) z->ResetZoom();
            }));
    connect(miImageSave, &QAction::triggered, this,
            on("Picture", [this, popupZoomer] { SavePicture(popupZoomer(), false); }));
    connect(miImageSaveFull, &QAction::triggered, this,
            on("Picture", [this, popupZoomer] { SavePicture(popupZoomer(), true); }));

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
    for (QLineEdit* e : {edRotation, edPsiStep, edGroup})
        connect(e, &QLineEdit::textChanged, this, on("Interferogram", [this, e] { ItemChange(e); }));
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
            VexoExitCode = 1;
            FModified = false;
            close();
        }
    });
}

void TIFMainForm::Guard(const char* what, const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        // In a batch job with an output folder the guard writes the job files and ends the run.
        if (HandleApplicationException(this, std::current_exception())) return;
        ShowStatus(std::string(what) + ": " + e.what());
        if (!Unattended())
            Ask("VexoIF", Q(std::string(what) + ": " + e.what()), QMessageBox::Critical, QMessageBox::Ok);
    } catch (...) {
        if (HandleApplicationException(this, std::current_exception())) return;
        ShowStatus(std::string(what) + ": unknown error");
    }
}

int TIFMainForm::Ask(const QString& title, const QString& text, int icon, int buttons) {
    return MainFormMessageBox ? MainFormMessageBox(this, title, text, icon, buttons) : QMessageBox::Cancel;
}

std::string TIFMainForm::StatusText() const { return S(lbStatus->text()); }

void TIFMainForm::ShowStatus(const std::string& text) { lbStatus->setText(Q(text)); }

void TIFMainForm::ShowMainWindow() {
    if (FStartMaximized)
        showMaximized();
    else
        show();
}

void TIFMainForm::SetCaptionFor(const std::string& fileName) {
    const std::string v = ExeFileVersion();
    setWindowTitle(Q("VexoIF " + v + " - " + FileNameOnly(fileName)));
}

// ---- close ----------------------------------------------------------------------------

void TIFMainForm::closeEvent(QCloseEvent* event) {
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
    if (FBusy) {
        FStopRequested = true;
        return false;
    }
    if (FContract.Setup && !FContract.JobFile.empty() && FJobSetOpened) {
        if (SaveSet(FContract.JobFile) || FHostGone) return true;
        return Ask("Save set",
                   "The set was not saved into the VexoAnalyser job.\r\nClose anyway (the changes are lost)?",
                   QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    }
    return ConfirmSaveChanges();
}

bool TIFMainForm::ConfirmSaveChanges() {
    if (!FModified || Unattended() || FHostGone || FSet.Images.empty()) return true;
    const int answer = Ask("VexoIF", "The set was changed. Save it?", QMessageBox::Question,
                           QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    if (answer == QMessageBox::No) return true;
    if (answer != QMessageBox::Yes) return false;
    if (!FSetFile.empty()) return SaveSet(FSetFile);
    btSaveSetClick();
    return !FModified;
}

// ---- settings ---------------------------------------------------------------------------

void TIFMainForm::LoadSettings() {
    try {
        TVexoIni ini;
        std::string err;
        if (!ini.LoadFromFile(SettingsFileName(), err)) return;
        FLastDir = ini.ReadString("Main", "LastDir", "");
        FStartMaximized = ini.ReadBool("Window", "Maximized", false);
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
        ini.LoadFromFile(file, err);
        ini.WriteString("Main", "LastDir", FLastDir);
        ini.WriteString("Window", "Maximized", isMaximized() ? "1" : "0");
        ini.WriteString("Optics", "WavelengthNm", FloatToIni(FSet.Optics.WavelengthNm));
        ini.WriteString("Optics", "TestType", TestTypeKey(FSet.Optics.TestType));
        ini.SaveToFile(file, err);
    } catch (...) {
    }
}

// ---- setup page ---------------------------------------------------------------------------

void TIFMainForm::SetupToControls() {
    FUpdating = true;
    try {
        const TIFOptics& o = FSet.Optics;
        const TIFAnalysisOptions& a = FSet.Options;
        edTitle->setText(Q(o.Title));
        edDiameter->setText(Q(Gen10(o.DiameterMm)));
        edFocal->setText(Q(Gen10(o.FocalMm)));
        edRoc->setText(Q(Gen10(o.RocMm)));
        edConic->setText(Q(Gen10(o.ConicTarget)));
        edObstruction->setText(Q(Gen10(100.0 * o.ObstructionRatio)));
        cbWavelength->setEditText(Q(Gen10(o.WavelengthNm)));
        if (o.TestType >= 0 && o.TestType < 3) rbTestType[o.TestType]->setChecked(true);
        cbArtificialNull->setChecked(o.ArtificialNull);
        cbAutoInvert->setChecked(a.AutoInvert);
        cbBathCorr->setChecked(o.BathCorrection);
        edBeamSep->setText(Q(Gen10(o.BeamSepMm)));
        edBeamAngle->setText(Q(Gen10(o.BeamAngleDeg)));
        cbMethod->setCurrentIndex(a.Method >= 0 && a.Method < 2 ? a.Method : -1);
        int zi = cbZernOrder->findText(QString::number(a.ZernikeOrder));
        cbZernOrder->setCurrentIndex(zi >= 0 ? zi : cbZernOrder->findText("8"));
        edFilterRel->setText(Q(Gen10(a.FilterRel)));
        edDCRadius->setText(Q(Gen10(a.DCRadius)));
        edEdgeMask->setText(Q(Gen10(a.EdgeMaskPct)));
        edSmooth->setText(Q(Gen10(a.SmoothPx)));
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
        edMinContrast->setText(Q(Gen10(a.MinContrastRel)));
        cbStandAstig->setChecked(a.RemoveStandAstig);
        cbRejectOutliers->setChecked(a.RejectOutliers);
        cbSignAgreement->setChecked(a.AutoSignAgreement);
        if (cbMapKind->currentIndex() < 0) cbMapKind->setCurrentIndex(0);
        UpdateTestTypeControls();
    } catch (...) {
        FUpdating = false;
        throw;
    }
    FUpdating = false;
}

void TIFMainForm::RangeErrorTextStr(const std::string& name, const std::string& text, double low, double high,
                                    double& field, std::string& error) {
    double v = 0;
    if (ParseTypedNumber(text, v) && v >= low && v <= high) {
        field = v;
        return;
    }
    if (error.empty()) error = name + ": enter a number from " + Gen10(low) + " to " + Gen10(high) + ".";
}

void TIFMainForm::RangeErrorText(const std::string& name, const QLineEdit* edit, double low, double high,
                                 double& field, std::string& error) {
    RangeErrorTextStr(name, S(edit->text()), low, high, field, error);
}

void TIFMainForm::ReadSetupFromControls(std::string& error) {
    error.clear();
    TIFOptics& o = FSet.Optics;
    TIFAnalysisOptions& a = FSet.Options;
    o.Title = Trim(S(edTitle->text()));
    RangeErrorText("Diameter", edDiameter, 0, 100000, o.DiameterMm, error);
    RangeErrorText("Focal length", edFocal, 0, 10000000, o.FocalMm, error);
    RangeErrorText("Radius of curvature", edRoc, 0, 10000000, o.RocMm, error);
    RangeErrorText("Conic constant", edConic, -100, 100, o.ConicTarget, error);
    double obs = 100.0 * o.ObstructionRatio;
    const double obsBefore = obs;
    RangeErrorText("Central obstruction", edObstruction, 0, 90, obs, error);
    if (obs != obsBefore || std::isnan(obsBefore)) o.ObstructionRatio = obs / 100.0;
    RangeErrorTextStr("Wavelength", S(cbWavelength->currentText()), 200, 2000, o.WavelengthNm, error);
    for (int i = 0; i < 3; ++i)
        if (rbTestType[i]->isChecked()) o.TestType = i;
    o.ArtificialNull = cbArtificialNull->isChecked();
    o.BathCorrection = cbBathCorr->isChecked();
    RangeErrorText("Beam separation", edBeamSep, 0, 1000, o.BeamSepMm, error);
    RangeErrorText("Beam separation angle", edBeamAngle, -360, 360, o.BeamAngleDeg, error);
    if (error.empty() && o.TestType == kTestCentreOfCurvature && (o.ArtificialNull || o.BathCorrection) &&
        o.RocMm <= 0)
        error = "Enter the radius of curvature (artificial null / Bath astigmatism).";
    if (error.empty() && o.TestType == kTestAutocollimation && o.BathCorrection && o.BeamSepMm > 0 &&
        o.FocalMm <= 0)
        error = "Enter the focal length (Bath astigmatism).";
    if (error.empty() && o.TestType == kTestCentreOfCurvature && o.ArtificialNull && o.DiameterMm <= 0)
        error = "Enter the diameter (artificial null).";

    if (cbMethod->currentIndex() >= 0) a.Method = cbMethod->currentIndex();
    if (cbZernOrder->currentIndex() >= 0) a.ZernikeOrder = cbZernOrder->currentText().toInt();
    RangeErrorText("Sideband filter", edFilterRel, 0.1, 0.95, a.FilterRel, error);
    RangeErrorText("DC region", edDCRadius, 0.5, 50, a.DCRadius, error);
    RangeErrorText("Rim excluded", edEdgeMask, 0, 20, a.EdgeMaskPct, error);
    RangeErrorText("Smoothing", edSmooth, 0, 50, a.SmoothPx, error);
    double maxPupil = a.MaxPupilPx, iter = a.ExtrapolateIter;
    RangeErrorText("Max. pupil diameter", edMaxPupil, 64, 4096, maxPupil, error);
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
    const bool beam = cbBathCorr->isEnabled() && cbBathCorr->isChecked();
    edBeamSep->setEnabled(beam);
    edBeamAngle->setEnabled(beam);
    lbBeamSep->setEnabled(beam);
    lbBeamAngle->setEnabled(beam);
}

void TIFMainForm::UpdateButtons() {
    const bool busy = FBusy, images = !FSet.Images.empty(), valid = FResult.Valid;
    for (QWidget* w :
         std::initializer_list<QWidget*>{btNew, btOpenSet, btAddImages, gbOptics, gbTest, gbAnalysis, gbDark})
        w->setEnabled(!busy);
    mnDark->setEnabled(!busy);
    btSaveSet->setEnabled(!busy && images);
    btClearImages->setEnabled(!busy && images);
    btAnalyze->setEnabled(!busy && UsedImageCount(FSet) > 0);
    for (QPushButton* b : {btShowProtocol, btSaveProtocol, btExportWft}) b->setEnabled(!busy && valid);
    btRemoveImage->setEnabled(!busy && FSelected >= 0);
    gbItem->setEnabled(!busy && FSelected >= 0);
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

void TIFMainForm::SetModified() {
    FModified = true;
    UpdateButtons();
}

void TIFMainForm::MarkAllDirty() { std::fill(FDirty.begin(), FDirty.end(), true); }

void TIFMainForm::SetupChange(QObject* sender) {
    if (FUpdating) return;
    if (sender == cbBathCorr || sender == rgTestType) UpdateTestTypeControls();
    MarkAllDirty();
    SetModified();
    if (FResult.Valid) ShowStatus("Settings changed - press Analyze to update the result.");
}

void TIFMainForm::TestTypeClick(QObject* sender) {
    UpdateTestTypeControls();
    SetupChange(sender);
}

void TIFMainForm::DisplayChange() { RecombineAfterOptionChange(false); }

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
        if (FResult.Valid)
            UpdateJobOutputs();
        else
            InvalidateJobResult();
    }
}

void TIFMainForm::ChannelChange() {
    if (FUpdating) return;
    std::string err;
    ReadSetupFromControls(err);
    SetModified();
    ReloadImages();
}

void TIFMainForm::DarkChange() {
    if (FUpdating) return;
    FSet.Dark.Enabled = cbDark->isChecked();
    if (FSet.Dark.Enabled && CalibFileCount(MergeSingleDark(FSet.Dark.Files, FSet.Dark.File)) == 0) {
        btDarkClick(false);
        if (CalibFileCount(MergeSingleDark(FSet.Dark.Files, FSet.Dark.File)) == 0) {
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

void TIFMainForm::btDarkClick(bool fromControl) {
    std::string single = FSet.Dark.File;
    TVexoCalibFiles files = FSet.Dark.Files;
    if (!ExecuteCalibDialog(this, single, files, FLastDir)) return;
    FSet.Dark.File = single;
    FSet.Dark.Files = files;
    FSet.Dark.Masters = TVexoCalibMasters();
    const int n = CalibFileCount(MergeSingleDark(FSet.Dark.Files, FSet.Dark.File));
    FSet.Dark.Enabled = n > 0;
    FUpdating = true;
    cbDark->setChecked(n > 0);
    FUpdating = false;
    SetModified();
    if (fromControl) ReloadImages();
    UpdateCalibLabel();
}

void TIFMainForm::UpdateCalibLabel() {
    std::string text = "Calibration frames: " + CalibFilesSummary(FSet.Dark.File, FSet.Dark.Files);
    const TVexoCalibMasters& m = FSet.Dark.Masters;
    if (m.Valid && m.HasDark && !m.Dark.R.empty())
        text += Fmt(" (%d x %d)", m.Dark.R.width(), m.Dark.R.height());
    lbDarkFile->setText(Q(text));
}

TVexoCalibMasters TIFMainForm::CalibMastersForItems() const {
    return FSet.Dark.Enabled ? FSet.Dark.Masters : TVexoCalibMasters();
}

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

void TIFMainForm::ReloadImages() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    struct Restore {
        ~Restore() { QApplication::restoreOverrideCursor(); }
    } restore;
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
        if (!item.Pupil.Manual) item.Pupil.Valid = false;
    }
    MarkAllDirty();
    UpdateCalibLabel();
    FillImageList();
    ShowItemInfo();
}

// ---- interferogram page ------------------------------------------------------------------

void TIFMainForm::EnsureResultArrays() {
    const size_t n = FSet.Images.size();
    FPhase.resize(n);
    FWavefronts.resize(n);
    FDirty.resize(n, true);
}

void TIFMainForm::AddImages(const TStringArray& files, int highIndex) {
    std::string err;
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
            fs::path abs = fs::absolute(files[i], ec);
            TIFImageItem item = DefaultImageItem(ec ? files[i] : abs.lexically_normal().string());
            std::string loadError;
            LoadItemSafely(item, loadError);
            if (!loadError.empty()) {
                ++failures;
                failureText = FileNameOnly(item.File) + ": " + loadError;
                continue;
            }
            if (!IsWftFile(item.File)) {
                ShowStatus(Fmt("Detecting the mirror outline of %s (%d / %d)...",
                               FileNameOnly(item.File).c_str(), i + 1, last + 1));
                QCoreApplication::processEvents();
                try {
                    item.Pupil = DetectPupil(item.Image, FSet.Optics.ObstructionRatio);
                } catch (const std::exception&) {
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

void TIFMainForm::FillImageList() {
    FUpdating = true;
    try {
        lvImages->setUpdatesEnabled(false);
        lvImages->clear();
        const std::vector<bool> removed = FResult.RemovedFlags;
        for (size_t i = 0; i < FSet.Images.size(); ++i) {
            const TIFImageItem& it = FSet.Images[i];
            const bool wft = IsWftFile(it.File);
            const TIFPhaseResult* ph = i < FPhase.size() ? &FPhase[i] : nullptr;
            const TIFWavefront* wf = i < FWavefronts.size() ? &FWavefronts[i] : nullptr;
            QStringList cells;
            cells << QString::number(i + 1) << Q(FileNameOnly(it.File)) << (it.Enabled ? "yes" : "no")
                  << Q(FormatFixedInv(it.RotationDeg, 1)) << (it.Invert ? "yes" : "")
                  << (std::isnan(it.PsiStepDeg) ? QString() : Q(FormatFixedInv(it.PsiStepDeg, 1)))
                  << QString::number(it.Group);
            if (it.Pupil.Valid)
                cells << Q(FormatFixedInv(it.Pupil.CX, 1) + ", " + FormatFixedInv(it.Pupil.CY, 1) + ", " +
                           FormatFixedInv(it.Pupil.R, 1) + (it.Pupil.Manual ? " *" : ""));
            else
                cells << (it.Loaded ? "automatic" : "not loaded");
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
        if (FSelected >= 0 && FSelected < lvImages->topLevelItemCount()) {
            QTreeWidgetItem* row = lvImages->topLevelItem(FSelected);
            row->setSelected(true);
            lvImages->setCurrentItem(row);
        }
        lvImages->setUpdatesEnabled(true);
        lbImageCount->setText(Q(
            Fmt("%d interferogram(s), %d used", static_cast<int>(FSet.Images.size()), UsedImageCount(FSet))));
    } catch (...) {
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
    if (!row || !row->isSelected()) return;
    FSelected = lvImages->indexOfTopLevelItem(row);
    ShowItemInfo();
    UpdateButtons();
}

void TIFMainForm::ShowItemInfo() {
    FUpdating = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{FUpdating};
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
    edRotation->setText(Q(Gen10(it.RotationDeg)));
    edPsiStep->setText(Q(Gen10(it.PsiStepDeg)));
    edGroup->setText(QString::number(it.Group));
    if (it.Pupil.Valid) {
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
        const double off = std::hypot(it.Pupil.ObsDX, it.Pupil.ObsDY) * it.Pupil.R;
        if (std::max(FSet.Optics.ObstructionRatio, it.Pupil.Obstruction) > 0 && off >= 0.05)
            text += Fmt("; central shadow off the centre by %.1f, %.1f px", it.Pupil.ObsDX * it.Pupil.R,
                        it.Pupil.ObsDY * it.Pupil.R);
    } else {
        text += "; the outline is detected at the analysis (or press Detect automatically)";
    }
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

void TIFMainForm::DrawPreview(double zoom, double cx, double cy) {
    if (FSelected < 0 || FSelected >= static_cast<int>(FSet.Images.size())) return;
    const TIFImageItem& it = FSet.Images[FSelected];
    if (!it.Loaded) return;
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
        const double sh = std::max(FSet.Optics.ObstructionRatio, p.Obstruction);
        const double sx = p.CX + p.ObsDX * p.R, sy = p.CY + p.ObsDY * p.R;
        if (sh > 0) {
            AddOverlayCircle(overlay, sx, sy, sh * p.R, red);
            if (std::hypot(p.ObsDX, p.ObsDY) * p.R >= 0.5) AddOverlayPoint(overlay, sx, sy, red);
        }
        AddOverlayPoint(overlay, p.CX, p.CY, green);
    }
    DrawGrayImage(*ImagePreview, it.Image, FileNameOnly(it.File), overlay, 0.5, 99.8, false, zoom, cx, cy,
                  false);
}

void TIFMainForm::ItemChange(QObject* sender) {
    if (FUpdating || FSelected < 0 || FSelected >= static_cast<int>(FSet.Images.size())) return;
    TIFImageItem& it = FSet.Images[FSelected];
    const bool psi = FSet.Options.Method == kMethodPsi;
    if (sender == cbItemEnabled) {
        it.Enabled = cbItemEnabled->isChecked();
        if (psi) MarkAllDirty();
    } else if (sender == edGroup) {
        long long g = 0;
        const std::string t = Trim(S(edGroup->text()));
        if (!TryStrToIntInv(t, g) || g < 1 || g > 2147483647LL ||
            t.find_first_not_of("+0123456789") != std::string::npos)
            return;
        it.Group = static_cast<int>(g);
        if (psi) MarkAllDirty();
    } else if (sender == edPsiStep) {
        const std::string t = Trim(S(edPsiStep->text()));
        if (t.empty()) {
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
        it.RotationDeg = v;
    } else {
        return;
    }
    SetModified();
    FillImageList();
    if (FResult.Valid) ShowStatus("Interferogram settings changed - press Analyze to update the result.");
}

void TIFMainForm::btRemoveImageClick() {
    if (FSelected < 0 || FSelected >= static_cast<int>(FSet.Images.size())) return;
    FSet.Images.erase(FSet.Images.begin() + FSelected);
    if (FSelected < static_cast<int>(FPhase.size())) FPhase.erase(FPhase.begin() + FSelected);
    if (FSelected < static_cast<int>(FWavefronts.size())) FWavefronts.erase(FWavefronts.begin() + FSelected);
    if (FSelected < static_cast<int>(FDirty.size())) FDirty.erase(FDirty.begin() + FSelected);
    EnsureResultArrays();
    if (FSelected >= static_cast<int>(FSet.Images.size()))
        FSelected = static_cast<int>(FSet.Images.size()) - 1;
    SetModified();
    FillImageList();
    ShowItemInfo();
    FillPhaseImageCombo();
}

void TIFMainForm::btClearImagesClick() {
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

// ---- dropped files ----------------------------------------------------------------------

void TIFMainForm::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData() && event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TIFMainForm::dropEvent(QDropEvent* event) {
    TStringArray names;
    for (const QUrl& u : event->mimeData()->urls())
        if (u.isLocalFile()) names.push_back(S(u.toLocalFile()));
    event->acceptProposedAction();
    Guard("Open", [&] { FormDropFiles(names); });
}

void TIFMainForm::FormDropFiles(const TStringArray& names) { OpenFiles(names); }

void TIFMainForm::OpenFiles(const TStringArray& names) {
    if (FBusy) return;
    TStringArray images;
    for (const std::string& n : names) {
        if (Lower(fs::path(n).extension().string()) == ".ifset") {
            if (ConfirmSaveChanges()) OpenSet(n);
            return;
        }
        std::error_code ec;
        if (fs::is_regular_file(n, ec)) images.push_back(n);
    }
    if (!images.empty()) AddImages(images, static_cast<int>(images.size()) - 1);
}

// ---- sets -------------------------------------------------------------------------------

void TIFMainForm::btNewClick() {
    if (!ConfirmSaveChanges()) return;
    FSet = DefaultMeasurement();
    LoadSettings();
    FSetFile.clear();
    FSelected = -1;
    FPhase.clear();
    FWavefronts.clear();
    FDirty.clear();
    SetupToControls();
    ClearResult();
    FillImageList();
    ShowItemInfo();
    UpdateCalibLabel();
    FModified = false;
    PageMain->setCurrentWidget(tsSetup);
    ShowStatus("New set: enter the optics and add interferograms.");
    UpdateButtons();
}

void TIFMainForm::btOpenSetClick() {
    if (!ConfirmSaveChanges()) return;
    const QString name = QFileDialog::getOpenFileName(this, "Open set", Q(FLastDir),
                                                      "Interferogram set (*.ifset);;All files (*)");
    if (!name.isEmpty()) OpenSet(S(name));
}

bool TIFMainForm::OpenSet(const std::string& fileName) {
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
        if (!Unattended()) Ask("Open set", Q(err), QMessageBox::Critical, QMessageBox::Ok);
        return false;
    }
    FSet = std::move(m);
    FSetFile = fileName;
    FLastDir = FolderOf(fileName);
    FPhase.clear();
    FWavefronts.clear();
    FDirty.clear();
    EnsureResultArrays();
    SetupToControls();
    int notLoaded = 0;
    {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        struct Restore {
            ~Restore() { QApplication::restoreOverrideCursor(); }
        } restore;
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
            if (!lerr.empty()) ++notLoaded;
        }
    }
    FSelected = FSet.Images.empty() ? -1 : 0;
    ClearResult();
    UpdateCalibLabel();
    FillImageList();
    ShowItemInfo();
    FModified = false;
    SetCaptionFor(fileName);
    if (notLoaded == 0)
        ShowStatus(Fmt("Set opened: %s (%d interferograms) - press Analyze.", fileName.c_str(),
                       static_cast<int>(FSet.Images.size())));
    else
        ShowStatus(Fmt("Set opened: %s - %d image(s) not loaded.", fileName.c_str(), notLoaded));
    UpdateButtons();
    return true;
}

void TIFMainForm::btSaveSetClick() {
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
    if (fs::path(S(chosen)).extension().empty()) chosen += ".ifset";
    SaveSet(S(chosen));
}

bool TIFMainForm::SaveSet(const std::string& fileName) {
    std::string err;
    ReadSetupFromControls(err);
    if (!err.empty()) ShowStatus("Note: " + err);
    try {
        SaveMeasurement(FSet, fileName);
    } catch (const std::exception& e) {
        ShowStatus(std::string("Set not saved: ") + e.what());
        if (!Unattended() && !FHostGone) Ask("Save set", e.what(), QMessageBox::Critical, QMessageBox::Ok);
        return false;
    }
    FSetFile = fileName;
    FLastDir = FolderOf(fileName);
    FModified = false;
    SetCaptionFor(fileName);
    ShowStatus("Set saved: " + fileName);
    UpdateButtons();
    return true;
}

// ---- analysis ---------------------------------------------------------------------------

void TIFMainForm::btAnalyzeClick() { Analyze(false); }

void TIFMainForm::btStopClick() { FStopRequested = true; }

void TIFMainForm::SetBusy(bool busy) {
    const bool was = FBusy;
    FBusy = busy;
    pbProgress->setVisible(busy);
    btStop->setVisible(busy);
    pbProgress->setValue(0);
    if (busy && !was)
        QApplication::setOverrideCursor(Qt::BusyCursor);
    else if (!busy && was)
        QApplication::restoreOverrideCursor();
    UpdateButtons();
}

bool TIFMainForm::AnalyzeProgress(const std::string& stage, double fraction) {
    double overall = FProgressBase + FProgressSpan * fraction;
    if (!(overall >= 0)) overall = 0;
    if (overall > 1) overall = 1;
    pbProgress->setValue(RoundToInt(overall * 1000.0));
    ShowStatus(FProgressPrefix + stage + "...");
    QCoreApplication::processEvents();
    if (FContract.Active && FContract.Batch) {
        const auto now = static_cast<std::uint64_t>(ElapsedMs());
        if (!FStopPolled || now - FLastStopPoll >= 1000) {
            FStopPolled = true;
            FLastStopPoll = now;
            if (ContractStopRequested(FContract.OutDir) ||
                (FContract.ParentPid > 0 && !IsProcessAlive(FContract.ParentPid)))
                FStopRequested = true;
        }
    }
    return FStopRequested;
}

bool TIFMainForm::Analyze(bool silent) {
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
        try {
            PrepareDarkMasters(err, FSet);
        } catch (const std::exception& e) {
            err = e.what();
        }
        if (err.empty() && !FSet.Dark.Masters.Valid) err = "dark frame: not available";
        if (!err.empty()) {
            ShowStatus("Analysis not started - " + err);
            if (boxes) Ask("Analyze", Q(err), QMessageBox::Warning, QMessageBox::Ok);
            return false;
        }
    }
    EnsureResultArrays();
    int n = 0;
    for (size_t i = 0; i < FSet.Images.size(); ++i)
        if (FSet.Images[i].Enabled && FDirty[i]) ++n;
    if (UsedImageCount(FSet) == 0) {
        ShowStatus("No interferogram to analyse - add images.");
        return false;
    }
    FStopRequested = false;
    FStopPolled = false;
    if (FSet.Options.Method == kMethodPsi) return AnalyzePsi(silent);

    // The engine works on copies of the optics and options: a handler run by the message
    // pump must not change them under an evaluation.
    const TIFOptics optics = FSet.Optics;
    const TIFAnalysisOptions options = FSet.Options;
    int failures = 0;
    bool stopped = false;
    SetBusy(true);
    try {
        int k = 0;
        for (size_t i = 0; i < FSet.Images.size() && !stopped; ++i) {
            if (!FSet.Images[i].Enabled || !FDirty[i]) continue;
            TIFImageItem& item = FSet.Images[i];
            FProgressBase = static_cast<double>(k) / std::max(n, 1);
            FProgressSpan = 1.0 / std::max(n, 1);
            FProgressPrefix = Fmt("Interferogram %d of %d (%s): ", k + 1, n, FileNameOnly(item.File).c_str());
            ++k;
            try {
                if (!item.Loaded) {
                    std::string lerr;
                    LoadItemSafely(item, lerr);
                    if (!lerr.empty()) {
                        // An image that cannot be read fails with the reader's message, not
                        // with whatever the evaluation makes of an empty image.
                        ++failures;
                        FPhase[i] = TIFPhaseResult();
                        FWavefronts[i] = TIFWavefront();
                        FPhase[i].Error = lerr;
                        FDirty[i] = false;
                        continue;
                    }
                }
                TIFPhaseResult phase;
                TIFWavefront wf;
                const bool ok = EvaluateInterferogram(item, optics, options, phase, wf);
                FPhase[i] = std::move(phase);
                FWavefronts[i] = std::move(wf);
                if (!ok) {
                    ++failures;
                    FWavefronts[i].Valid = false;
                    if (FPhase[i].Error.empty()) FPhase[i].Error = "analysis failed";
                }
                FDirty[i] = false;
            } catch (const EIFStopped&) {
                FPhase[i] = TIFPhaseResult();
                FWavefronts[i] = TIFWavefront();
                stopped = true;
            } catch (const std::exception& e) {
                ++failures;
                FPhase[i] = TIFPhaseResult();
                FWavefronts[i] = TIFWavefront();
                FPhase[i].Error = e.what();
                FDirty[i] = false;
            }
        }
        if (!stopped) CombineResults();
    } catch (...) {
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
    std::string done = "Done: wavefront RMS " + FormatFixedInv(FResult.RMS, 1) + " nm (lambda/" +
                       FormatFixedInv(optics.WavelengthNm / std::max(FResult.RMS, 1e-9), 1) + "), PV " +
                       FormatFixedInv(FResult.PV, 1) + " nm, Strehl " + FormatFixedInv(FResult.Strehl, 3) +
                       ", reliability " + ReliabilityName(FResult.Reliability) +
                       Fmt(" (%d interferogram(s)).", FResult.UsedCount);
    if (failures > 0) done += Fmt(" %d interferogram(s) failed.", failures);
    ShowStatus(done);
    UpdateJobOutputs();
    return true;
}

bool TIFMainForm::AnalyzePsi(bool silent) {
    const bool boxes = !silent && FAutoRun.empty();
    // Every series is walked (the engine refuses the short ones with its reason); only the
    // count of usable ones decides whether there is anything to do.
    const TIntArrays series = GroupPsiSeries(FSet.Images);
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
        for (size_t i = 0; i < FSet.Images.size(); ++i) {
            FPhase[i] = TIFPhaseResult();
            FWavefronts[i] = TIFWavefront();
            FDirty[i] = false;
        }
        for (int k = 0; k < S && !stopped; ++k) {
            const TIntArray& frames = series[k];
            const int f = frames[0];
            FProgressBase = static_cast<double>(k) / S;
            FProgressSpan = 1.0 / S;
            FProgressPrefix =
                Fmt("PSI series %d of %d (%d frames): ", k + 1, S, static_cast<int>(frames.size()));
            for (int idx : frames) {
                if (idx < 0 || idx >= static_cast<int>(FSet.Images.size()) || FSet.Images[idx].Loaded)
                    continue;
                std::string lerr;
                LoadItemSafely(FSet.Images[idx], lerr);
            }
            try {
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
                FPhase[f] = TIFPhaseResult();
                FWavefronts[f] = TIFWavefront();
                MarkAllDirty();
                stopped = true;
            } catch (const std::exception& e) {
                FPhase[f] = TIFPhaseResult();
                FWavefronts[f] = TIFWavefront();
                FPhase[f].Error = e.what();
            }
        }
        if (!stopped) {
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
               FormatFixedInv(optics.WavelengthNm / std::max(FResult.RMS, 1e-9), 1) + "), PV " +
               FormatFixedInv(FResult.PV, 1) + " nm, Strehl " + FormatFixedInv(FResult.Strehl, 3) +
               ", reliability " + ReliabilityName(FResult.Reliability) + ".");
    UpdateJobOutputs();
    return true;
}

void TIFMainForm::CombineResults() {
    EnsureResultArrays();
    std::vector<TIFWavefront> copy = FWavefronts;
    for (size_t i = 0; i < copy.size(); ++i)
        if (!FSet.Images[i].Enabled || FDirty[i]) copy[i].Valid = false;
    FResult = TIFResult();
    FOpticsResult = TOpticsResult();
    EvaluateMeasurement(FResult, FSet.Images, FPhase, copy, FSet.Optics, FSet.Options);
    if (FResult.Valid) FOpticsResult = EvaluateOptics(FResult, FSet.Optics);
}

void TIFMainForm::ClearResult() {
    FResult = TIFResult();
    FOpticsResult = TOpticsResult();
    ShowResult();
    FillPhaseImageCombo();
    InvalidateJobResult();
}

void TIFMainForm::InvalidateJobResult() {
    if (!FContract.Active || FContract.Batch || FContract.OutDir.empty()) return;
    std::error_code ec;
    fs::remove(fs::path(FContract.OutDir) / "result.ini", ec);
}

// ---- phase, result and average pages ------------------------------------------------------

void TIFMainForm::FillPhaseImageCombo() {
    int remembered = -1;
    const int cur = cbPhaseImage->currentIndex();
    if (cur >= 0 && cur < static_cast<int>(FPhaseComboItems.size())) remembered = FPhaseComboItems[cur];
    FUpdating = true;
    cbPhaseImage->clear();
    FPhaseComboItems.clear();
    for (size_t i = 0; i < FSet.Images.size() && i < FPhase.size(); ++i) {
        const TIFPhaseResult& r = FPhase[i];
        if (!r.Valid || r.ImportedWft) continue;
        const std::string name = FileNameOnly(FSet.Images[i].File);
        cbPhaseImage->addItem(Q(r.IsPsi ? Fmt("PSI series of %d frames (%d: %s ...)", r.PsiFrames,
                                              static_cast<int>(i + 1), name.c_str())
                                        : Fmt("%d: %s", static_cast<int>(i + 1), name.c_str())));
        FPhaseComboItems.push_back(static_cast<int>(i));
    }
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
    const TIFPhaseResult& r = FPhase[FPhaseComboItems[cur]];
    if (r.IsPsi) {
        ShowPsiPhase(r);
        return;
    }
    // The phase pictures come from the drawing routines; the texts stand already.
    const int N = r.FftSize;
    if (N > 0 && r.Spectrum.width() == N && r.Spectrum.height() == N) {
        const int h = std::min(
            N / 2, std::max(16, static_cast<int>(std::ceil(
                                    1.6 * (std::hypot(r.CarrierX, r.CarrierY) + r.SidebandRadius)))));
        TDoubleImage crop;
        AllocDoubleImage(crop, 2 * h, 2 * h, 0.0);
        for (int i = 0; i < 2 * h; ++i)
            for (int j = 0; j < 2 * h; ++j)
                crop[i][j] =
                    r.Spectrum[std::clamp(N / 2 + i - h, 0, N - 1)][std::clamp(N / 2 + j - h, 0, N - 1)];
        TGrayOverlay ov;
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
    if (!r.Unwrapped.empty()) {
        TByteMask m = r.Mask;
        if (!r.JumpMask.empty() && r.JumpMask.width() == m.width() && r.JumpMask.height() == m.height())
            for (int y = 0; y < m.height(); ++y)
                for (int x = 0; x < m.width(); ++x)
                    if (r.JumpMask[y][x]) m[y][x] = 0;
        DrawWavefrontMap(*ImageUnwrapped, r.Unwrapped, m,
                         Fmt("Unwrapped phase - %d error pixels (white)", r.JumpPixels), 0, "rad", false);
    } else {
        MessagePicture(ImageUnwrapped, "Unwrapped phase");
    }
    lbPhaseInfo->setText(
        Q(Fmt("Carrier %.1f fringes across the pupil at %.0f deg; sideband window radius %.1f%s, DC "
              "region %.1f spectrum px (FFT %d, binning %d); mean contrast %.2f, saturated %.1f %%; "
              "unwrapping errors %d px, residues %d.",
              r.Fringes, r.CarrierAngleDeg, r.SidebandRadius, r.NarrowedWindow ? " (narrowed: noise)" : "",
              r.LowCut, r.FftSize, r.BinFactor, r.Contrast, 100.0 * r.SaturatedFraction, r.JumpPixels,
              r.Residues)));
    lbPhaseInfo->setToolTip(lbPhaseInfo->text());
    lbPhaseHelp->setText(Q(Trim(NoiseSentence(r) + " Spectrum: sideband window (green), DC region (red); " +
                                "pixels at unwrapping errors white.")));
}

void TIFMainForm::ShowPsiPhase(const TIFPhaseResult& r) {
    std::string given, estimated;
    for (size_t k = 0; k < r.StepsEstimated.size(); ++k) {
        const double g = k < r.StepsGiven.size() ? r.StepsGiven[k] : kIFNaN;
        given += std::isnan(g) ? "? " : FormatFixedInv(g, 1) + " ";
        estimated += FormatFixedInv(r.StepsEstimated[k], 1) + " ";
    }
    given = Trim(given);
    estimated = Trim(estimated);
    MessagePicture(ImageSpectrum, "PSI series - no spectrum. Steps entered: " + given +
                                      " deg; estimated: " + estimated + " deg.");
    DrawWavefrontMap(*ImageWrapped, r.Phase, r.Mask, "Wrapped phase (PSI)", 2, "rad", true);
    DrawWavefrontMap(*ImageModulation, r.Modulation, r.Mask, Fmt("Fringe contrast (mean %.2f)", r.Contrast),
                     0, "", false);
    if (!r.Unwrapped.empty()) {
        TByteMask m = r.Mask;
        if (!r.JumpMask.empty() && r.JumpMask.width() == m.width() && r.JumpMask.height() == m.height())
            for (int y = 0; y < m.height(); ++y)
                for (int x = 0; x < m.width(); ++x)
                    if (r.JumpMask[y][x]) m[y][x] = 0;
        DrawWavefrontMap(*ImageUnwrapped, r.Unwrapped, m,
                         Fmt("Unwrapped phase - %d error pixels (white)", r.JumpPixels), 0, "rad", false);
    } else {
        MessagePicture(ImageUnwrapped, "Unwrapped phase");
    }
    lbPhaseHelp->setText(Q(Trim(NoiseSentence(r) + " Pixels at unwrapping errors white.")));
    std::string info = Fmt("PSI: %d frames, %s; steps estimated %s deg", r.PsiFrames, r.MethodText.c_str(),
                           estimated.c_str());
    if (!std::isnan(r.StepScale))
        info += Fmt(" (real / entered steps %.3f, residual %.1f deg)", r.StepScale, r.StepRmsDeg);
    if (!r.AiaConverged) info += " - the estimate did not converge";
    info += Fmt("; frame shift %.1f px; mean contrast %.2f, saturated %.1f %%", r.FrameShiftPx, r.Contrast,
                100.0 * r.SaturatedFraction);
    lbPhaseInfo->setText(Q(info));
    lbPhaseInfo->setToolTip(lbPhaseInfo->text());
}

void TIFMainForm::cbMapKindChange() {
    if (FUpdating) return;
    ShowResult();
}

void TIFMainForm::ShowResult() {
    if (!FResult.Valid) {
        ShowAverage();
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
    pal.setColor(QPalette::Window, QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF));
    pnReliability->setPalette(pal);
    std::string notes = ReplaceAll(ReplaceAll(FResult.ReliabilityNotes, "- ", ""), "\r\n", "; ");
    notes = Trim(notes);
    if (!notes.empty() && notes.back() == ';') notes.pop_back();
    lbReliability->setText(Q("Reliability " + ReliabilityName(FResult.Reliability) + " - " + notes +
                             ".   RMS " + FormatFixedInv(FResult.RMS, 1) + " nm (lambda/" +
                             FormatFixedInv(lambda / std::max(FResult.RMS, 1e-9), 1) + "), PV " +
                             FormatFixedInv(FResult.ZernikePV, 1) + " nm, Strehl " +
                             FormatFixedInv(FResult.Strehl, 3)));
    const TDoubleImage* map = &FResult.ResidualMap;
    TDoubleImage scaled;
    std::string title = "Wavefront error: PV " + FormatFixedInv(FResult.ZernikePV, 1) + " nm (map " +
                        FormatFixedInv(FResult.PV, 1) + "), RMS " + FormatFixedInv(FResult.RMS, 1) + " nm";
    if (cbMapKind->currentIndex() == 1) {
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
    if (N > 0 && map->height() == N && FResult.Wavefront.Mask.width() == N) {
        TDoubleVector X(N), hor(N), ver(N);
        const int c = N / 2;
        for (int i = 0; i < N; ++i) {
            X[i] = (i + 0.5) / N * 2 - 1;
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
    if (FOpticsResult.Valid) {
        DrawPSFPicture(*ImagePSF, FOpticsResult.PSF,
                       "PSF (Strehl " + FormatFixedInv(FResult.Strehl, 3) + ")");
        TGraphSeriesArray series{
            MakeGraphSeries(FOpticsResult.Freq, FOpticsResult.PerfectMTF, RgbColor(128, 128, 128), 3,
                            "perfect"),
            MakeGraphSeries(FOpticsResult.Freq, FOpticsResult.MTF, RgbColor(0, 0, 255), 0, "measured")};
        TGraphOptions go = InitGraphOptions("MTF", "spatial frequency / cut-off", "MTF");
        go.FixedY = true;
        go.YMin = 0;
        go.YMax = 1;
        DrawGraph(*ImageMTF, series, go);
    } else {
        MessagePicture(ImagePSF, "PSF not available");
        MessagePicture(ImageMTF, "MTF not available");
    }
    const bool fringe = FSet.Options.ShowFringe;
    const TDoubleVector fringeCoefs = AnsiToFringe(FResult.ShownCoefs);
    TDoubleVector bars = FResult.ShownCoefs;
    if (fringe) {
        std::fill(bars.begin(), bars.end(), 0.0);
        for (int k = 1; k <= 37 && k <= static_cast<int>(fringeCoefs.size()); ++k) {
            int n = 0, m = 0;
            if (!FringeNM(k, n, m)) continue;
            const int j = ZernikeIndex(n, m);
            if (j >= 0 && j < static_cast<int>(bars.size())) bars[j] = fringeCoefs[k - 1];
        }
    }
    DrawZernikeBars(
        *ImageZernike, bars, FResult.UsedCount > 1 && !fringe ? FResult.ShownCoefSigma : TDoubleVector(),
        FResult.RemovedFlags, 1, fringe,
        FResult.AnnularObstruction > 0 ? "Annular Zernike coefficients" : "Zernike coefficients", "nm");
    QStringList lines;
    lines << Q(ReplaceAll(ResultSummaryText(FResult, FSet.Optics), "\r\n", ",  "));
    lines << Q("PV of the map " + FormatFixedInv(FResult.PV, 1) + " nm, RMS of the Zernike part " +
               FormatFixedInv(FResult.ZernikeRMS, 1) + " nm, non-modal residual " +
               FormatFixedInv(FResult.NonZernikeRMS, 1) + " nm");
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
    auto removed = [this](int j) {
        return j >= 0 && j < static_cast<int>(FResult.RemovedFlags.size()) && FResult.RemovedFlags[j];
    };
    const int terms = FResult.Wavefront.Terms;
    if (fringe) {
        lines << "Fringe  term                         nm        waves";
        for (int k = 1; k <= 25 && k <= static_cast<int>(fringeCoefs.size()); ++k) {
            int n = 0, m = 0;
            if (!FringeNM(k, n, m)) continue;
            const int j = ZernikeIndex(n, m);
            if (ZernikeIndex(n, std::abs(m)) >= terms || j < 0) continue;
            const double v = fringeCoefs[k - 1];
            lines << Q(Fmt("Z%-5d %-28s %9s %9s%s", k, ZernikeName(n, m).c_str(),
                           FormatFixedInv(v, 1).c_str(), FormatFixedInv(v / lambda, 4).c_str(),
                           removed(j) ? "  removed" : ""));
        }
    } else {
        lines << " n   m  term                         nm        waves";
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
    if (!warn.empty()) rn = "Warnings: " + warn;
    if (!nt.empty()) rn += (warn.empty() ? "" : "\n") + nt;
    lbResultNotes->setText(Q(rn));
    lbResultNotes->setStyleSheet(warn.empty() ? "color: gray;" : "color: rgb(128,0,0);");
    ShowAverage();
    UpdateButtons();
}

void TIFMainForm::ShowAverage() {
    lvAverage->clear();
    if (!FResult.Valid || FResult.ItemIndex.empty()) {
        MessagePicture(ImageAstig, "Astigmatism of the interferograms - analyse several interferograms.");
        mmAverage->clear();
        return;
    }
    const TIFResult& r = FResult;
    for (size_t k = 0; k < r.ItemIndex.size(); ++k) {
        const int i = r.ItemIndex[k];
        if (i < 0 || i >= static_cast<int>(FSet.Images.size())) continue;
        const std::string name = FileNameOnly(FSet.Images[i].File);
        const bool psi = i < static_cast<int>(FPhase.size()) && FPhase[i].IsPsi;
        const bool used = k < r.ItemUsed.size() ? r.ItemUsed[k] : true;
        auto at = [](const TDoubleVector& v, size_t k) { return k < v.size() ? v[k] : kIFNaN; };
        std::string status = used ? "used" : "rejected (outlier)";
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
    double big = 1.0;
    auto grow = [&big](double x, double y) {
        if (std::isfinite(x)) big = std::max(big, std::fabs(x));
        if (std::isfinite(y)) big = std::max(big, std::fabs(y));
    };
    if (r.StandSeparated) {
        TDoubleVector cx, cy;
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
    const double lim = 1.1 * big;
    go.FixedX = go.FixedY = true;
    go.XMin = go.YMin = -lim;
    go.XMax = go.YMax = lim;
    DrawGraph(*ImageAstig, series, go);
    QStringList lines;
    lines << Q(Fmt("Interferograms / series analysed: %d, used: %d, rejected: %d",
                   static_cast<int>(r.ItemIndex.size()), r.UsedCount,
                   static_cast<int>(r.RejectedItems.size())));
    if (!std::isnan(r.RmsStdError))
        lines << Q("Wavefront RMS " + FormatFixedInv(r.RMS, 1) + " +- " + FormatFixedInv(r.RmsStdError, 1) +
                   " nm (standard error from the scatter of the interferograms)");
    else
        lines << Q("Wavefront RMS " + FormatFixedInv(r.RMS, 1) + " nm (one interferogram - no scatter)");
    if (r.StandSeparated) {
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
        lines << "Astigmatism of the stand not separated (needs rotations of the optics differing by 45 or "
                 "90 deg).";
    }
    if (!r.Warnings.empty()) lines << "" << Q(TrimTrailingBreaks(r.Warnings));
    mmAverage->setPlainText(lines.join("\n"));
}

// The averaging options change which items count as used or rejected: the list shows that.
void TIFMainForm::AverageChange() { RecombineAfterOptionChange(true); }

// ---- layout -----------------------------------------------------------------------------

bool TIFMainForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ImageLogo && event->type() == QEvent::MouseButtonRelease) {
        Guard("About", [this] { btAboutClick(); });
        return true;
    }
    if (event->type() == QEvent::Resize && FLayoutReady) {
        QWidget* sheet = qobject_cast<QWidget*>(watched);
        if (sheet == tsImages || sheet == tsPhase || sheet == tsResult || sheet == tsAverage) {
            try {
                LayoutTab(sheet);
            } catch (...) {
            }
            tmRedraw->start();
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void TIFMainForm::LayoutTab(QWidget* sheet) {
    if (!FLayoutReady || !sheet) return;
    const int W = sheet->width(), H = sheet->height();
    if (W < 1 || H < 1) return;
    // Design lengths follow the form's font fit on top of the screen's density.
    auto px = [sheet](double v) { return FontFitPx(sheet, v); };
    const int dx = std::max(0, W - px(1190)), dy = std::max(0, H - px(607));
    if (sheet == tsImages) {
        const int L = px(730) + (2 * dx) / 5;
        lvImages->setGeometry(px(4), px(4), L, px(304) + dy);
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
        const int T = px(42), B = H - px(43), C = (W - px(10)) / 2, Q2 = (B - T - px(8)) / 2;
        ImageSpectrum->setGeometry(px(4), T, C, Q2);
        ImageWrapped->setGeometry(px(8) + C, T, C, Q2);
        ImageModulation->setGeometry(px(4), T + Q2 + px(4), C, Q2);
        ImageUnwrapped->setGeometry(px(8) + C, T + Q2 + px(4), C, Q2);
        lbPhaseHelp->setGeometry(px(4), B, W - px(6), px(40));
    } else if (sheet == tsResult) {
        pnReliability->setGeometry(px(4), px(4), W - px(8), px(40));
        const int M = px(470) + (2 * dx) / 5, N = px(372) + (3 * dy) / 5;
        ImageMap->setGeometry(px(4), px(48), M, N);
        const int x = px(4) + M + px(6), C = (W - x - px(6)) / 2, Q2 = (N - px(4)) / 2;
        ImageProfile->setGeometry(x, px(48), C, Q2);
        ImagePSF->setGeometry(x + C + px(4), px(48), C, Q2);
        ImageMTF->setGeometry(x, px(48) + Q2 + px(4), C, Q2);
        ImageZernike->setGeometry(x + C + px(4), px(48) + Q2 + px(4), C, Q2);
        const int y = px(48) + N + px(4);
        lbMapKind->setGeometry(px(4), y + px(4), px(40), px(18));
        cbMapKind->setGeometry(px(48), y, std::min(px(330), std::max(M - px(44), px(40))), px(24));
        lbResultNotes->setGeometry(px(4), y + px(32), M, std::max(H - y - px(32) - px(25), px(20)));
        mmSummary->setGeometry(x, y, W - x - px(2), std::max(H - y - px(23), px(40)));
    } else if (sheet == tsAverage) {
        const int S = std::max(std::min(std::max(H - px(155), px(40)), W - px(738)), px(452));
        const int L = std::max(W - S - px(14), px(40));
        gbAverage->setGeometry(gbAverage->x(), gbAverage->y(), L, gbAverage->height());
        const int T = std::max(gbAverage->geometry().bottom() + 1 + px(4), px(104));
        lvAverage->setGeometry(px(4), T, L, std::max(px(344) + dy / 2 - T, px(40)));
        mmAverage->setGeometry(px(4), px(348) + dy / 2, L, px(236) + dy - dy / 2);
        const int cols = lvAverage->columnCount();
        if (cols >= 3) {
            lvAverage->setColumnWidth(1, px(180) + (L - px(724)) / 2);
            int others = 0;
            for (int c = 0; c < cols - 1; ++c) others += lvAverage->columnWidth(c);
            lvAverage->setColumnWidth(cols - 1, std::max(L - others - px(30), px(110)));
        }
        ImageAstig->setGeometry(L + px(10), px(4), S, S);
        lbAverageHelp->setGeometry(L + px(10), px(10) + S, S, std::max(H - px(14) - S, px(20)));
    }
}

void TIFMainForm::tmRedrawTimer() {
    tmRedraw->stop();
    if (FBusy) {
        tmRedraw->start();
        return;
    }
    auto changed = [this](const TPictureControl* p) { return PictureSizeChanged(p); };
    if (changed(ImagePreview)) {
        if (FSelected >= 0 && FSelected < static_cast<int>(FSet.Images.size()) &&
            FSet.Images[FSelected].Loaded)
            DrawPreview(1, 0, 0);
        else
            ShowItemInfo();
    }
    if (changed(ImageSpectrum) || changed(ImageWrapped) || changed(ImageModulation) ||
        changed(ImageUnwrapped))
        ShowPhase();
    if (changed(ImageMap) || changed(ImageProfile) || changed(ImagePSF) || changed(ImageMTF) ||
        changed(ImageZernike))
        ShowResult();
    else if (changed(ImageAstig))
        ShowAverage();
}

// ---- jobs and the self-test ------------------------------------------------------------

bool IsProcessAlive(int pid) {
    if (pid < 1) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    // A process that has ended but is not reaped yet still answers the signal test; its
    // state tells it apart.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (stat && std::getline(stat, line)) {
        const size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size()) {
            const char state = line[close + 2];
            if (state == 'Z' || state == 'X') return false;
        }
    }
    return true;
}

void TIFMainForm::StartTestSet(const std::string& value) {
    FAutoRun = value;
    ShowMainWindow();
    tmTest->start();
}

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
    FJobStarted = true;
    tmTest->stop();
    if (c.ParentPid > 0) IsProcessAlive(c.ParentPid);
    const std::string out = c.OutDir;
    if (!out.empty()) {
        std::error_code ec;
        fs::create_directories(out, ec);
        fs::remove(fs::path(out) / "result.ini", ec);
        WriteContractStatus(out, "loading", 0, "");
    }
    if (!c.Batch) {
        if (!c.JobFile.empty()) FJobSetOpened = OpenSet(c.JobFile);
        if (c.Setup) {
            PageMain->setCurrentWidget(tsSetup);
            ShowStatus(
                "VexoAnalyser: complete the parameters of the test and evaluate - the set is saved into the "
                "job when this window is closed.");
        }
        if (!out.empty()) WriteContractStatus(out, "open", 0, "");
        tmTest->setInterval(2000);
        if (c.ParentPid > 0) tmTest->start();
        return;
    }
    int code = 0;
    std::string outputError;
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
            if (!out.empty()) code = WriteJobOutputs(outputError) ? 0 : 3;
        } else {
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
                text = Trim(StatusText());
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
        r.Status = code == 4 ? "stopped" : "failed";
        r.Warnings = text;
        std::string err;
        WriteContractResult(out, r, err);
        WriteContractStatus(out, r.Status, 100, text);
    }
    VexoExitCode = code;
    FModified = false;
    close();
}

bool TIFMainForm::WriteJobOutputs(std::string& error) {
    error.clear();
    const std::string out = FContract.OutDir;
    WriteContractStatus(out, "writing", 90, "");
    bool ok = false;
    try {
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

void TIFMainForm::UpdateJobOutputs() {
    if (!FContract.Active || FContract.Batch || FContract.OutDir.empty()) return;
    std::string err;
    if (!WriteJobOutputs(err)) ShowStatus("Outputs for VexoAnalyser not written: " + err);
}

void TIFMainForm::CaptureTab(QWidget* sheet, const std::string& fileName) {
    PageMain->setCurrentWidget(sheet);
    QCoreApplication::processEvents();
    for (int k = 0; k < 6; ++k) {
        QThread::msleep(50);
        QCoreApplication::processEvents();
    }
    update();
    repaint();
    QCoreApplication::processEvents();
    QPixmap shot;
    if (QScreen* scr = screen()) shot = scr->grabWindow(winId());
    if (shot.width() <= 0 || shot.height() <= 0) shot = grab();
    const QImage image = shot.toImage();
    SaveImageToFile(image.isNull() ? QImage(1, 1, QImage::Format_RGB32) : image, fileName);
}

void TIFMainForm::RunSelfTest() {
    tmTest->stop();
    if (FJobStarted) return;
    FJobStarted = true;
    TStringArray parts;
    {
        size_t start = 0;
        while (true) {
            const size_t semi = FAutoRun.find(';', start);
            parts.push_back(
                Trim(FAutoRun.substr(start, semi == std::string::npos ? std::string::npos : semi - start)));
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
            z->ResetZoom();
        }
        if (OutlineEditSelfCheck(log) > 0) VexoExitCode = 4;
        if (!printer.empty()) {
            TProtocolPictures pictures;
            TProtocolHeader header;
            BuildProtocolPictures(pictures, header);
            std::string err;
            PrintProtocol(err, this, BuildProtocolLines(), header, pictures, printer,
                          outDir + "if_gui_protocol_print.pdf");
            if (!err.empty()) {
                log.push_back("print: " + err);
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
    std::ofstream(statusFile, std::ios::binary | std::ios::trunc) << text;
    FModified = false;
    close();
}

// ---- protocol and exports -------------------------------------------------------------

std::string TIFMainForm::BuildProtocolLines() const {
    return BuildProtocolText(FSet, FPhase, FWavefronts, FResult, FOpticsResult, ExeFileVersion());
}

void TIFMainForm::AddProtocolPicture(TProtocolPictures& list, TProtocolPictureKind kind,
                                     const std::string& caption, const QImage& picture) const {
    if (picture.isNull() || picture.width() <= 0) return;
    TProtocolPicture p;
    p.Kind = kind;
    p.Caption = caption;
    p.Picture = QPixmap::fromImage(picture);
    list.push_back(std::move(p));
}

void TIFMainForm::BuildProtocolPictures(TProtocolPictures& pictures, TProtocolHeader& header) const {
    pictures.clear();
    AddProtocolPicture(pictures, ppkMap, "Wavefront map", WholePictureOf(ImageMap));
    AddProtocolPicture(pictures, ppkPSF, "PSF", WholePictureOf(ImagePSF));
    AddProtocolPicture(pictures, ppkMTF, "MTF", WholePictureOf(ImageMTF));
    AddProtocolPicture(pictures, ppkProfile, "Cross-sections", WholePictureOf(ImageProfile));
    AddProtocolPicture(pictures, ppkGraph2, "Zernike coefficients", WholePictureOf(ImageZernike));
    AddProtocolPicture(pictures, ppkImage, "Interferogram", WholePictureOf(ImagePreview));
    AddProtocolPicture(pictures, ppkImage, "Wrapped phase", WholePictureOf(ImageWrapped));
    AddProtocolPicture(pictures, ppkImage, "Spectrum", WholePictureOf(ImageSpectrum));
    const QDateTime now = QDateTime::currentDateTime();
    header = TProtocolHeader();
    header.Info = (FSet.Optics.Title.empty() ? std::string() : FSet.Optics.Title + " - ") +
                  TestTypeName(FSet.Optics.TestType) + ", " + FormatFixedInv(FSet.Optics.WavelengthNm, 1) +
                  " nm, " + S(now.toString("yyyy-MM-dd HH:mm"));
    header.Warning = ReliabilityLine(FResult);
    header.Results = ResultSummaryText(FResult, FSet.Optics);
    const std::uint32_t bgr = ReliabilityColor(FResult.Reliability);
    header.ResultsColor = QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
}

void TIFMainForm::SavePictureAsPng(TPictureControl* image, const std::string& base,
                                   const std::string& suffix) {
    const QImage& pic = WholePictureOf(image);
    if (pic.isNull() || pic.width() <= 0) return;
    SaveImageToFile(pic, base + suffix + ".png");
}

void TIFMainForm::WriteTextProtocol(const std::string& fileName) {
    const std::string text = BuildProtocolLines();
    const std::string temp = fileName + ".tmp";
    {
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        f << text;
        f.flush();
        if (!f) {
            f.close();
            std::error_code ec;
            fs::remove(temp, ec);
            throw EVexoError("cannot write " + fileName);
        }
    }
    std::string err;
    if (!ReplaceFileAtomic(temp, fileName, err)) throw EVexoError(err);
    const std::string base = (fs::path(fileName).parent_path() / fs::path(fileName).stem()).string();
    SavePictureAsPng(ImageMap, base, "_MAP");
    SavePictureAsPng(ImagePSF, base, "_PSF");
    SavePictureAsPng(ImageMTF, base, "_MTF");
    SavePictureAsPng(ImageProfile, base, "_PROFILE");
    SavePictureAsPng(ImageZernike, base, "_ZERN");
    SavePictureAsPng(ImagePreview, base, "_IGRAM");
    SavePictureAsPng(ImageWrapped, base, "_PHASE");
    ExportZernikeCsv(base + "_ZERNIKE.csv", FResult, FSet.Optics, FSet.Options.ShowFringe);
}

void TIFMainForm::ProtocolSaveAction() { btSaveProtocolClick(); }

void TIFMainForm::btShowProtocolClick() {
    if (!FResult.Valid) return;
    TProtocolPictures pictures;
    TProtocolHeader header;
    BuildProtocolPictures(pictures, header);
    ShowProtocol(this, BuildProtocolLines(), header, pictures, [this] { ProtocolSaveAction(); });
}

namespace {

// The proposed name of a file derived from the set: beside the set file with its name and
// Suffix, else in LastDir with the title and Suffix, else Fallback.
QString ProposedName(const std::string& setFile, const std::string& lastDir, const std::string& title,
                     const std::string& suffix, const std::string& fallback) {
    if (!setFile.empty()) {
        const fs::path p(setFile);
        return Q((p.parent_path() / (p.stem().string() + suffix)).string());
    }
    const std::string name = title.empty() ? fallback : title + suffix;
    return Q(lastDir.empty() ? name : (fs::path(lastDir) / name).string());
}

// A typed name without extension gets the dialog's default one.
std::string WithDefaultExtension(const std::string& file, const std::string& extension) {
    return fs::path(file).extension().empty() ? file + extension : file;
}

}  // namespace

void TIFMainForm::btSaveProtocolClick() {
    if (!FResult.Valid) return;
    const QString start =
        ProposedName(FSetFile, FLastDir, FSet.Optics.Title, "_protocol.txt", "protocol.txt");
    const QString chosen = MainFormSaveDialog
                               ? MainFormSaveDialog(this, "Save protocol", start, "Protocol (*.txt)", "txt")
                               : QString();
    if (chosen.isEmpty()) return;
    const std::string file = WithDefaultExtension(S(chosen), ".txt");
    std::string message, error;
    bool ok = false;
    try {
        ok = ExportProtocol(
            file, "VexoIF protocol", [this](const std::string& f) { WriteTextProtocol(f); }, message, error);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (ok) {
        FLastDir = FolderOf(file);
        ShowStatus("Protocol saved: " + message);
    } else {
        ShowStatus("Protocol not saved: " + error);
    }
}

void TIFMainForm::btExportWftClick() {
    if (!FResult.Valid) return;
    const QString start = ProposedName(FSetFile, FLastDir, FSet.Optics.Title, ".wft", "wavefront.wft");
    const QString chosen = MainFormSaveDialog ? MainFormSaveDialog(this, "Export for DFTFringe", start,
                                                                   "DFTFringe wavefront (*.wft)", "wft")
                                              : QString();
    if (chosen.isEmpty()) return;
    const std::string file = WithDefaultExtension(S(chosen), ".wft");
    try {
        ExportWftFile(file, FResult, FSet.Optics);
        FLastDir = FolderOf(file);
        ShowStatus("Wavefront exported for DFTFringe: " + file);
    } catch (const std::exception& e) {
        ShowStatus(std::string("Export failed: ") + e.what());
    }
}

void TIFMainForm::mnHelpClick() {
    const std::string path = UserGuidePath("VexoIF");
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        Ask("User guide", Q("User guide not found:\r\n" + path), QMessageBox::Critical, QMessageBox::Ok);
        return;
    }
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(Q(path))))
        Ask("User guide", "PDF extension not associated.", QMessageBox::Critical, QMessageBox::Ok);
}

void TIFMainForm::btAboutClick() { ShowModuleAbout(this); }

void TIFMainForm::btCloseClick() { close(); }

// ---- pictures: zoomers, hook, mouse and popup ---------------------------------------------

void TIFMainForm::AddZoomer(TPictureControl* image, double maxZoom,
                            std::function<void(TImageZoomer&)> onRender) {
    FZoomers.push_back(new TImageZoomer(image, maxZoom, std::move(onRender)));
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

void TIFMainForm::CreateZoomers() {
    AddZoomer(ImagePreview, 40, [this](TImageZoomer& z) { RenderPreviewZoomed(z); });
    for (TPictureControl* p : {ImageSpectrum, ImageWrapped, ImageModulation, ImageUnwrapped})
        AddZoomer(p, 16, {});
    for (TPictureControl* p : {ImageMap, ImageProfile, ImagePSF, ImageMTF, ImageZernike, ImageAstig})
        AddZoomer(p, 8, {});
    PictureHook = [this](TPictureControl& image, TBitmap& bitmap, bool direct) {
        PictureHookHandler(image, bitmap, direct);
    };
}

TImageZoomer* TIFMainForm::ZoomerOfImage(const TPictureControl* image) const {
    for (TImageZoomer* z : FZoomers)
        if (z->Image == image) return z;
    return nullptr;
}

TImageZoomer* TIFMainForm::ZoomerAtMouse() const {
    for (TImageZoomer* z : FZoomers) {
        if (!z->Image || !z->Image->isVisible()) continue;
        const QPoint p = z->Image->mapFromGlobal(QCursor::pos());
        if (p.x() >= 0 && p.x() < z->Image->width() && p.y() >= 0 && p.y() < z->Image->height()) return z;
    }
    return nullptr;
}

const QImage& TIFMainForm::WholePictureOf(const TPictureControl* image) const {
    if (const TImageZoomer* z = ZoomerOfImage(image)) return z->WholePicture();
    return image->Picture();
}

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

bool TIFMainForm::PictureSizeChanged(const TPictureControl* image) const {
    const TImageZoomer* z = ZoomerOfImage(image);
    if (!z) return false;
    const QImage& im = z->WholePicture();
    return im.width() > 0 &&
           (im.width() != std::max(image->width(), 40) || im.height() != std::max(image->height(), 40));
}

void TIFMainForm::ZoomImageMouseWheel(TPictureControl& sender, int x, int y, double steps) {
    if (TImageZoomer* z = ZoomerOfImage(&sender)) z->MouseWheel(x, y, steps);
}

void TIFMainForm::wheelEvent(QWheelEvent* event) {
    try {
        if (TImageZoomer* z = ZoomerAtMouse()) {
            const QPoint p = z->Image->mapFromGlobal(QCursor::pos());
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
    if (preview && FOutlineMode != oemNone) {
        OutlineMouseMove(shift, x, y);
        return;
    }
    if (TImageZoomer* z = ZoomerOfImage(&sender)) z->MouseMove(x, y);
    if (preview) OutlineMouseMove(shift, x, y);
}

void TIFMainForm::ZoomImageMouseUp(TPictureControl& sender, Qt::KeyboardModifiers shift, int x, int y) {
    if (&sender == ImagePreview && FOutlineMode != oemNone) {
        OutlineMouseUp();
        return;
    }
    if (TImageZoomer* z = ZoomerOfImage(&sender)) z->MouseUp();
    if (&sender == ImagePreview && OutlineEditingActive()) OutlineMouseMove(shift, x, y);
}

void TIFMainForm::ZoomImageDblClick(TPictureControl& sender) {
    TImageZoomer* z = ZoomerOfImage(&sender);
    if (z && z->IsZoomed()) z->ResetZoom();
}

void TIFMainForm::pmImagePopup(TPictureControl* image) {
    FPopupImage = image;
    const TImageZoomer* z = ZoomerOfImage(image);
    miImageSave->setEnabled(z != nullptr);
    miImageSaveFull->setEnabled(z && z->IsZoomed());
    miImageFit->setEnabled(z && z->IsZoomed());
}

void TIFMainForm::SavePicture(TImageZoomer* zoomer, bool whole) {
    if (!zoomer || !zoomer->Image) return;
    const QImage picture = whole ? zoomer->WholePicture() : zoomer->Image->Picture();
    if (picture.width() <= 0 || picture.height() <= 0) return;
    std::string name =
        Lower(S(zoomer->Image->objectName()).substr(std::min<size_t>(5, zoomer->Image->objectName().size())));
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
    const std::string ext = Lower(fs::path(file).extension().string());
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

// ---- outline editing on the preview -------------------------------------------------------

namespace {

const char* kWftOutline = "An imported wavefront has the outline of its file.";

double ShadowRatio(const TIFOptics& optics, const TIFPupilInfo& p) {
    return std::max(optics.ObstructionRatio, p.Obstruction);
}

}  // namespace

bool TIFMainForm::OutlineEditingActive() const {
    if (!cbEditOutline->isChecked() || FBusy || FSelected < 0 ||
        FSelected >= static_cast<int>(FSet.Images.size()))
        return false;
    const TIFImageItem& it = FSet.Images[FSelected];
    return it.Loaded && !IsWftFile(it.File);
}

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
    ix = (X - left) / c - 0.5;
    iy = (Y - top) / c - 0.5;
    pxPerScreen = 1.0 / c;
    if (z) pxPerScreen /= std::max(z->Zoom, 1.0);
    return true;
}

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

void TIFMainForm::OutlineMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y) {
    if (button != Qt::LeftButton) return;
    double ix = 0, iy = 0, pp = 0;
    if (!PreviewToImage(x, y, ix, iy, pp)) return;
    TIFPupilInfo& p = FSet.Images[FSelected].Pupil;
    FOutlineStart = p;
    FOutlineMode = OutlineHitTest(ix, iy, 8 * pp, shift & Qt::ControlModifier, shift & Qt::ShiftModifier);
    FOutlineStartX = ix;
    FOutlineStartY = iy;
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
    if (FOutlineMode == oemNone) {
        SetOutlineCursor(
            OutlineHitTest(ix, iy, 8 * pp, shift & Qt::ControlModifier, shift & Qt::ShiftModifier));
        return;
    }
    TIFPupilInfo& p = FSet.Images[FSelected].Pupil;
    switch (FOutlineMode) {
        case oemMove:
            p.CX = FOutlineStart.CX + ix - FOutlineStartX;
            p.CY = FOutlineStart.CY + iy - FOutlineStartY;
            break;
        case oemRadius:
            p.R = std::max(10.0, std::hypot(ix - p.CX, iy - p.CY));
            break;
        case oemShadowSize:
            if (p.R > 0) {
                double f = std::hypot(ix - (p.CX + p.ObsDX * p.R), iy - (p.CY + p.ObsDY * p.R)) / p.R;
                if (f < 0.03) f = 0;
                p.Obstruction = std::clamp(f, 0.0, 0.9);
            }
            break;
        case oemShadowOffset:
            if (p.R > 0) {
                p.ObsDX = FOutlineStart.ObsDX + (ix - FOutlineStartX) / p.R;
                p.ObsDY = FOutlineStart.ObsDY + (iy - FOutlineStartY) / p.R;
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

void TIFMainForm::OutlineMouseUp() {
    const TOutlineEditMode mode = FOutlineMode;
    FOutlineMode = oemNone;
    if (mode == oemNone || FSelected < 0 || FSelected >= static_cast<int>(FSet.Images.size())) return;
    TIFPupilInfo& p = FSet.Images[FSelected].Pupil;
    const TIFPupilInfo& o = FOutlineStart;
    if (!p.Valid || p.R < 10) {
        p = o;
        ShowItemInfo();
        return;
    }
    if (o.Valid && p.CX == o.CX && p.CY == o.CY && p.R == o.R && p.Obstruction == o.Obstruction &&
        p.ObsDX == o.ObsDX && p.ObsDY == o.ObsDY)
        return;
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
    if (!ParseTypedNumber(S(edPupilX->text()), x) || !ParseTypedNumber(S(edPupilY->text()), y) ||
        !ParseTypedNumber(S(edPupilR->text()), r) || !(r >= 10) || !std::isfinite(x) || !std::isfinite(y) ||
        !std::isfinite(r)) {
        ShowStatus("Enter the centre x, y and the radius (at least 10 px) of the mirror outline.");
        return;
    }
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
    ReadSetupFromControls(err);
    {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        struct Restore {
            ~Restore() { QApplication::restoreOverrideCursor(); }
        } restore;
        it.Pupil = DetectPupil(it.Image, FSet.Optics.ObstructionRatio);
    }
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

void TIFMainForm::SimulateOutlineDrag(int x0, int y0, int x1, int y1, Qt::KeyboardModifiers shift) {
    ZoomImageMouseDown(*ImagePreview, Qt::LeftButton, shift, x0, y0);
    ZoomImageMouseMove(*ImagePreview, shift, (x0 + x1) / 2, (y0 + y1) / 2);
    ZoomImageMouseMove(*ImagePreview, shift, x1, y1);
    ZoomImageMouseUp(*ImagePreview, shift, x1, y1);
}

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
    auto sx = [&](double x) { return RoundToInt((x + 0.5) * c + left); };
    auto sy = [&](double y) { return RoundToInt((y + 0.5) * c + top); };
    const TIFPupilInfo& P = FSet.Images[item].Pupil;
    auto s0of = [&] { return ShadowRatio(FSet.Optics, P); };
    {  // move
        const TIFPupilInfo p0 = P;
        const double m = (1 + s0of()) / 2;
        const int X = sx(p0.CX - 0.6 * m * p0.R), Y = sy(p0.CY + 0.8 * m * p0.R);
        SimulateOutlineDrag(X, Y, X + 20, Y + 10, Qt::NoModifier);
        log.push_back(Fmt("outline move: %.1f, %.1f -> %.1f, %.1f (expected +%.1f, +%.1f px), manual %s",
                          p0.CX, p0.CY, P.CX, P.CY, 20 / c, 10 / c, P.Manual ? "True" : "False"));
        if (std::fabs(P.CX - p0.CX - 20 / c) > 1e-6 || std::fabs(P.CY - p0.CY - 10 / c) > 1e-6 ||
            std::fabs(P.R - p0.R) > 1e-9 || !P.Manual)
            fail("move");
    }
    {  // radius
        const TIFPupilInfo p0 = P;
        const int X = sx(p0.CX + p0.R), Y = sy(p0.CY);
        SimulateOutlineDrag(X, Y, X + 15, Y, Qt::NoModifier);
        log.push_back(Fmt("outline radius: %.1f -> %.1f (expected about +%.1f px)", p0.R, P.R, 15 / c));
        if (std::fabs((P.R - p0.R) - 15 / c) > 2.02 / c || std::fabs(P.CX - p0.CX) > 1e-9) fail("radius");
    }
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
        if (!P.Valid || std::fabs(P.R - 100 / c) > 2.02 / c || std::fabs(P.CX - w2) > 1.01 / c)
            fail("new outline");
    }
    FSet.Images[item].Pupil = saved;
    if (item < static_cast<int>(FDirty.size())) FDirty[item] = false;
    cbEditOutline->setChecked(false);
    ShowItemInfo();
    ShowStatus(savedStatus);
    log.push_back(Fmt("outline editing: %d failure(s)", failures));
    return failures;
}

}  // namespace vexo
