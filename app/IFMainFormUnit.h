// The main window of VexoIF: the current measurement with its per-interferogram results and
// the combined result, the pages that edit and show them, the settings file, and the
// interactive run of the evaluation with progress, stop and one status sentence per outcome.
#pragma once

#include <QMainWindow>
#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "IFModel.h"
#include "VexoContract.h"
#include "VexoProtocolFormUnit.h"
#include "VexoTypes.h"

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTimer;
class QTreeWidget;
class QWidget;

namespace vexo {

class TPictureControl;
class TImageZoomer;

// Buttons and icons of the window's message boxes (values of QMessageBox).
// The window asks every question through this function so that unattended drivers and
// tests can answer without a modal loop; the default shows a QMessageBox.
using TMainFormMessageBox =
    std::function<int(QWidget* parent, const QString& title, const QString& text, int icon, int buttons)>;
extern TMainFormMessageBox MainFormMessageBox;
void ResetMainFormMessageBox();
// The save dialogs of the protocol and the DFTFringe export go through this function for the
// same reason; the result is the chosen name, empty when cancelled. The default is a save
// dialog that asks before overwriting and adds DefaultSuffix to a name without extension.
using TMainFormSaveDialog = std::function<QString(QWidget* parent, const QString& title, const QString& start,
                                                  const QString& filter, const QString& defaultSuffix)>;
extern TMainFormSaveDialog MainFormSaveDialog;
void ResetMainFormSaveDialog();

class TIFMainForm;
// The main window once it exists (the progress hook reaches it through this).
extern TIFMainForm* MainForm;

// Settings file: the program's .cfg in the suite's configuration folder, after the one-time
// copy of an older INI beside the executable.
std::string SettingsFileName();
// The older settings files copied once, in order: the executable's path with ".ini", then
// "Quarvo.ini" beside it.
TStringArray LegacySettingsFiles();
// Engine progress callback: forwards to the main window; false without one.
bool MainFormProgressHook(const std::string& stage, double fraction);
// Up to three sentences about the noise of a phase result, each beginning with a blank.
std::string NoiseSentence(const TIFPhaseResult& r);
// Colour of a reliability level as 0xBBGGRR.
std::uint32_t ReliabilityColor(int level);
// True while the process with this id runs.
bool IsProcessAlive(int pid);

// The drag modes of the outline editing on the preview.
enum TOutlineEditMode { oemNone, oemMove, oemRadius, oemShadowSize, oemShadowOffset, oemNewOutline };

class TIFMainForm : public QMainWindow {
    Q_OBJECT
  public:
    explicit TIFMainForm(QWidget* parent = nullptr);
    ~TIFMainForm() override;

    // ---- modes and commands --------------------------------------------------------------
    void StartTestSet(const std::string& value);
    void StartContract(const TVexoContract& contract);
    void ShowMainWindow();
    void OpenFiles(const TStringArray& names);
    // Opens a set; on failure the status line says why, and a message box too when
    // AskOnFailure (never in unattended runs).
    bool OpenSet(const std::string& fileName, bool askOnFailure = true);
    bool SaveSet(const std::string& fileName);
    void AddImages(const TStringArray& files, int highIndex);
    bool Analyze(bool silent);
    bool AnalyzePsi(bool silent);
    void CombineResults();
    void ClearResult();
    void InvalidateJobResult();
    void UpdateJobOutputs();
    bool ConfirmSaveChanges();
    void btNewClick();
    void btStopClick();
    bool AnalyzeProgress(const std::string& stage, double fraction);

    // ---- protocol, exports, jobs ------------------------------------------------------------
    void btShowProtocolClick();
    void btSaveProtocolClick();
    void btExportWftClick();
    void btAboutClick();
    void btCloseClick();
    void mnHelpClick();
    std::string BuildProtocolLines() const;
    void BuildProtocolPictures(TProtocolPictures& pictures, TProtocolHeader& header) const;
    void AddProtocolPicture(TProtocolPictures& list, TProtocolPictureKind kind, const std::string& caption,
                            const QImage& picture) const;
    void WriteTextProtocol(const std::string& fileName);
    void SavePictureAsPng(TPictureControl* image, const std::string& base, const std::string& suffix);
    void ProtocolSaveAction();
    void ContractTick();
    bool WriteJobOutputs(std::string& error);
    void CaptureTab(QWidget* sheet, const std::string& fileName);
    void RunSelfTest();

    // ---- pictures ---------------------------------------------------------------------------
    TImageZoomer* ZoomerOfImage(const TPictureControl* image) const;
    TImageZoomer* ZoomerAtMouse() const;
    const QImage& WholePictureOf(const TPictureControl* image) const;
    void PictureHookHandler(TPictureControl& image, QImage& bitmap, bool direct);
    void RenderPreviewZoomed(TImageZoomer& zoomer);
    bool PictureSizeChanged(const TPictureControl* image) const;
    void ZoomImageMouseWheel(TPictureControl& sender, int x, int y, double steps);
    void ZoomImageMouseDown(TPictureControl& sender, Qt::MouseButton button, Qt::KeyboardModifiers shift,
                            int x, int y);
    void ZoomImageMouseMove(TPictureControl& sender, Qt::KeyboardModifiers shift, int x, int y);
    void ZoomImageMouseUp(TPictureControl& sender, Qt::KeyboardModifiers shift, int x, int y);
    void ZoomImageDblClick(TPictureControl& sender);
    void pmImagePopup(TPictureControl* image);
    void SavePicture(TImageZoomer* zoomer, bool whole);
    const std::vector<TImageZoomer*>& Zoomers() const { return FZoomers; }

    // ---- outline editing --------------------------------------------------------------------
    void btPupilApplyClick();
    void btPupilAutoClick();
    void btShadowCentreClick();
    void cbEditOutlineClick();
    bool OutlineEditingActive() const;
    bool PreviewToImage(int x, int y, double& ix, double& iy, double& pxPerScreen) const;
    TOutlineEditMode OutlineHitTest(double ix, double iy, double tolerance, bool ctrl, bool shift) const;
    void SetOutlineCursor(TOutlineEditMode mode);
    void OutlineMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
    void OutlineMouseMove(Qt::KeyboardModifiers shift, int x, int y);
    void OutlineMouseUp();
    int OutlineEditSelfCheck(TStringArray& log);
    void SimulateOutlineDrag(int x0, int y0, int x1, int y1, Qt::KeyboardModifiers shift);
    TOutlineEditMode OutlineMode() const { return FOutlineMode; }

    // ---- pages ---------------------------------------------------------------------------
    void SetupToControls();
    void ReadSetupFromControls(std::string& error);
    void ShowStatus(const std::string& text);
    void SetModified();
    void UpdateButtons();
    void UpdateTestTypeControls();
    void MarkAllDirty();
    void UpdateCalibLabel();
    void ReloadImages();
    void EnsureResultArrays();
    void FillImageList();
    void ShowItemInfo();
    void DrawPreview(double zoom, double cx, double cy);
    void FillPhaseImageCombo();
    void ShowPhase();
    void ShowPsiPhase(const TIFPhaseResult& r);
    void ShowResult();
    void ShowAverage();
    void LayoutTab(QWidget* sheet);
    // Gives every page the size of the shown one and lays it out: a page that is not shown
    // keeps its pictures at the size a user sees, so jobs and saves write those pictures.
    void LayoutPages();
    // Redraws every picture whose control no longer has the size it was drawn at.
    void RedrawResizedPictures();
    void LoadSettings();
    void SaveSettings();
    void SetBusy(bool busy);

    // ---- state, read by drivers and tests --------------------------------------------------
    const TIFMeasurement& Set() const { return FSet; }
    TIFMeasurement& SetForEdit() { return FSet; }
    const std::vector<TIFPhaseResult>& Phases() const { return FPhase; }
    const std::vector<TIFWavefront>& Wavefronts() const { return FWavefronts; }
    const std::vector<bool>& Dirty() const { return FDirty; }
    const TIFResult& Result() const { return FResult; }
    const TOpticsResult& OpticsResult() const { return FOpticsResult; }
    int Selected() const { return FSelected; }
    bool Busy() const { return FBusy; }
    bool Modified() const { return FModified; }
    bool StopRequested() const { return FStopRequested; }
    const std::string& SetFile() const { return FSetFile; }
    const std::string& LastDir() const { return FLastDir; }
    const std::string& AutoRun() const { return FAutoRun; }
    const TVexoContract& Contract() const { return FContract; }
    bool StartMaximized() const { return FStartMaximized; }
    void SetHostGone(bool gone) { FHostGone = gone; }
    std::string StatusText() const;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

  private:
    void CreateControls();
    void CreateMenu();
    void CreateZoomers();
    void AddZoomer(TPictureControl* image, double maxZoom, std::function<void(TImageZoomer&)> onRender);
    QWidget* CreateSetupPage();
    QWidget* CreateImagesPage();
    QWidget* CreatePhasePage();
    QWidget* CreateResultPage();
    QWidget* CreateAveragePage();
    void ConnectHandlers();
    // Runs a handler so that no exception reaches the event loop; a failure goes to the
    // status line (and, in attended use, a message box).
    void Guard(const char* what, const std::function<void()>& handler);
    bool FormCloseQuery();
    void FormDropFiles(const TStringArray& names);
    void LoadItemSafely(TIFImageItem& item, std::string& error);
    TVexoCalibMasters CalibMastersForItems() const;
    bool Unattended() const { return !FAutoRun.empty(); }
    int Ask(const QString& title, const QString& text, int icon, int buttons);
    void SetCaptionFor(const std::string& fileName);
    // The title without a set: the program, its version and what it does.
    void SetDefaultCaption();
    void RangeErrorText(const std::string& name, QLineEdit* edit, double low, double high, double& field,
                        std::string& error);
    void RangeErrorTextStr(const std::string& name, const std::string& text, double low, double high,
                           double& field, std::string& error);

    // handlers
    void SetupChange(QObject* sender);
    void TestTypeClick(QObject* sender);
    void DisplayChange();
    // Reads the setup and recombines a valid result (not while busy); refreshList also refills the list.
    void RecombineAfterOptionChange(bool refreshList);
    void ChannelChange();
    void DarkChange();
    void btDarkClick(bool fromControl);
    void ItemChange(QObject* sender);
    // After editing: a typed value the item did not take is replaced by the one it keeps.
    void ItemFieldFinished(QLineEdit* edit);
    void lvImagesSelectItem();
    void btAddImagesClick();
    void btRemoveImageClick();
    void btClearImagesClick();
    void btOpenSetClick();
    void btSaveSetClick();
    void btAnalyzeClick();
    void cbPhaseImageChange();
    void cbMapKindChange();
    void AverageChange();
    void tmRedrawTimer();
    void tmTestTimer();

  public:
    // ---- controls (names as the form's design) ---------------------------------------------
    QWidget* PanelToolbar = nullptr;
    QLabel* ImageLogo = nullptr;
    QPushButton *btNew = nullptr, *btOpenSet = nullptr, *btSaveSet = nullptr, *btAddImages = nullptr,
                *btAnalyze = nullptr, *btShowProtocol = nullptr, *btSaveProtocol = nullptr,
                *btExportWft = nullptr;
    QWidget* PanelStatus = nullptr;
    QLabel* lbStatus = nullptr;
    QProgressBar* pbProgress = nullptr;
    QPushButton* btStop = nullptr;
    QTabWidget* PageMain = nullptr;
    QWidget *tsSetup = nullptr, *tsImages = nullptr, *tsPhase = nullptr, *tsResult = nullptr,
            *tsAverage = nullptr;
    QTimer* tmTest = nullptr;
    QTimer* tmRedraw = nullptr;
    QMenu* pmImage = nullptr;
    QAction *mnNew = nullptr, *mnOpenSet = nullptr, *mnSaveSet = nullptr, *mnAddImages = nullptr,
            *mnDark = nullptr, *mnShowProtocol = nullptr, *mnSaveProtocol = nullptr, *mnExportWft = nullptr,
            *mnExit = nullptr, *mnAnalyze = nullptr, *mnStop = nullptr, *mnUserGuide = nullptr,
            *mnAbout = nullptr;
    QAction *miImageFit = nullptr, *miImageSave = nullptr, *miImageSaveFull = nullptr;
    QString OpenImagesFilter;

    // setup page
    QGroupBox *gbOptics = nullptr, *gbTest = nullptr, *gbAnalysis = nullptr, *gbDisplay = nullptr,
              *gbDark = nullptr;
    QLineEdit *edTitle = nullptr, *edDiameter = nullptr, *edFocal = nullptr, *edRoc = nullptr,
              *edConic = nullptr, *edObstruction = nullptr, *edBeamSep = nullptr, *edBeamAngle = nullptr,
              *edFilterRel = nullptr, *edDCRadius = nullptr, *edEdgeMask = nullptr, *edSmooth = nullptr,
              *edMaxPupil = nullptr, *edExtrapIter = nullptr, *edMinContrast = nullptr;
    QLabel *lbFocal = nullptr, *lbRoc = nullptr, *lbBeamSep = nullptr, *lbBeamAngle = nullptr,
           *lbDarkFile = nullptr, *lbSetupHelp = nullptr;
    QComboBox *cbWavelength = nullptr, *cbMethod = nullptr, *cbZernOrder = nullptr, *cbChannel = nullptr;
    QGroupBox* rgTestType = nullptr;
    QRadioButton* rbTestType[3] = {nullptr, nullptr, nullptr};
    QCheckBox *cbArtificialNull = nullptr, *cbAutoInvert = nullptr, *cbBathCorr = nullptr,
              *cbRefine = nullptr, *cbRemoveAstig = nullptr, *cbRemoveComa = nullptr, *cbRemoveSph = nullptr,
              *cbShowFringe = nullptr, *cbAnnular = nullptr, *cbDark = nullptr, *cbRemoveStripes = nullptr,
              *cbAdaptiveFilter = nullptr;
    QPushButton* btDark = nullptr;

    // interferogram page
    QTreeWidget* lvImages = nullptr;
    QPushButton *btRemoveImage = nullptr, *btClearImages = nullptr;
    QLabel* lbImageCount = nullptr;
    QGroupBox* gbItem = nullptr;
    QCheckBox *cbItemEnabled = nullptr, *cbItemInvert = nullptr, *cbEditOutline = nullptr;
    QLineEdit *edRotation = nullptr, *edPsiStep = nullptr, *edGroup = nullptr, *edPupilX = nullptr,
              *edPupilY = nullptr, *edPupilR = nullptr, *edPupilObs = nullptr;
    QPushButton *btPupilApply = nullptr, *btPupilAuto = nullptr, *btShadowCentre = nullptr;
    QLabel *lbItemInfo = nullptr, *lbPreview = nullptr;
    TPictureControl* ImagePreview = nullptr;

    // phase page
    QLabel *lbPhaseImage = nullptr, *lbPhaseInfo = nullptr, *lbPhaseHelp = nullptr;
    QComboBox* cbPhaseImage = nullptr;
    TPictureControl *ImageSpectrum = nullptr, *ImageWrapped = nullptr, *ImageModulation = nullptr,
                    *ImageUnwrapped = nullptr;

    // result page
    QWidget* pnReliability = nullptr;
    QLabel *lbReliability = nullptr, *lbMapKind = nullptr, *lbResultNotes = nullptr;
    TPictureControl *ImageMap = nullptr, *ImageProfile = nullptr, *ImagePSF = nullptr, *ImageMTF = nullptr,
                    *ImageZernike = nullptr;
    QComboBox* cbMapKind = nullptr;
    QPlainTextEdit* mmSummary = nullptr;

    // average page
    QGroupBox* gbAverage = nullptr;
    QCheckBox *cbStandAstig = nullptr, *cbRejectOutliers = nullptr, *cbSignAgreement = nullptr;
    QTreeWidget* lvAverage = nullptr;
    QPlainTextEdit* mmAverage = nullptr;
    QLabel* lbAverageHelp = nullptr;
    TPictureControl* ImageAstig = nullptr;

  private:
    TIFMeasurement FSet;
    std::vector<TIFPhaseResult> FPhase;
    std::vector<TIFWavefront> FWavefronts;
    std::vector<bool> FDirty;
    TIFResult FResult;
    TOpticsResult FOpticsResult;
    std::string FSetFile;
    std::string FLastDir;
    bool FModified = false;
    bool FUpdating = false;
    bool FBusy = false;
    bool FStopRequested = false;
    std::uint64_t FLastStopPoll = 0;
    bool FStopPolled = false;
    int FSelected = -1;
    double FProgressBase = 0.0;
    double FProgressSpan = 1.0;
    std::string FProgressPrefix;
    std::string FAutoRun;
    std::string FTestOutDir;
    TVexoContract FContract;
    bool FJobStarted = false;
    bool FJobSetOpened = false;
    bool FHostGone = false;
    bool FLayoutReady = false;
    bool FStartMaximized = false;
    std::vector<int> FPhaseComboItems;
    std::vector<TImageZoomer*> FZoomers;
    TPictureControl* FPopupImage = nullptr;
    TOutlineEditMode FOutlineMode = oemNone;
    TIFPupilInfo FOutlineStart;
    double FOutlineStartX = 0, FOutlineStartY = 0;
};

}  // namespace vexo
