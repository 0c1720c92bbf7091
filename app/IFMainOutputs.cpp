// The protocol and the exports of the main window.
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

// ---- protocol and exports -------------------------------------------------------------

std::string TIFMainForm::BuildProtocolLines() const {
    // Both the protocol window and the saved file take their text from here, so the two agree for
    // the same state of the form.
    return BuildProtocolText(FSet, FPhase, FWavefronts, FResult, FOpticsResult, ExeFileVersion());
}

void TIFMainForm::AddProtocolPicture(TProtocolPictures& list, TProtocolPictureKind kind,
                                     const std::string& caption, const QImage& picture) const {
    // A picture that was not drawn is left out of the list, so the protocol has no empty frame or
    // caption for it.
    if (picture.isNull() || picture.width() <= 0) return;
    TProtocolPicture p;
    p.Kind = kind;
    p.Caption = caption;
    p.Picture = QPixmap::fromImage(picture);
    list.push_back(std::move(p));
}

// Fills the pictures and the header for the protocol window. The pictures are taken as they were
// last drawn, so LayoutPages and RedrawResizedPictures must run first, as btShowProtocolClick
// does. The three ppkImage entries differ by caption alone.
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
    // Title "Mirror" at 632.8 nm gives "Mirror - <test type>, 632.8 nm, <time>"; an empty title
    // also drops the dash.
    header.Info = (FSet.Optics.Title.empty() ? std::string() : FSet.Optics.Title + " - ") +
                  TestTypeName(FSet.Optics.TestType) + ", " + FormatFixedInv(FSet.Optics.WavelengthNm, 1) +
                  " nm, " + S(now.toString("yyyy-MM-dd HH:mm"));
    header.Warning = ReliabilityLine(FResult);
    header.Results = ResultSummaryText(FResult, FSet.Optics);
    const std::uint32_t bgr = ReliabilityColor(FResult.Reliability);
    // ReliabilityColor has red in the lowest byte: 0xA0F0FF is red 255, green 240, blue 160.
    header.ResultsColor = QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
}

namespace {
// The protocol's pictures, by the suffix of their file name, and the table's suffix.
const char* const kPictureSuffixes[] = {"_MAP", "_PSF", "_MTF", "_PROFILE", "_ZERN", "_IGRAM", "_PHASE"};
// Holds its extension, unlike the picture suffixes, to which ".png" is added on use.
const char* const kZernikeTableSuffix = "_ZERNIKE.csv";

// Folder and name without the last extension: "d/m1_protocol.txt" gives "d/m1_protocol", and
// "d/a.b.txt" gives "d/a.b".
std::string ProtocolBase(const std::string& protocolFile) {
    return (fs::path(protocolFile).parent_path() / fs::path(protocolFile).stem()).string();
}
}  // namespace

// Names the seven pictures and the table that belong to a protocol, without checking that they
// exist. It uses the same suffixes as WriteTextProtocol, so a suffix added there appears here too.
std::vector<std::string> ProtocolCompanionFiles(const std::string& protocolFile) {
    const std::string base = ProtocolBase(protocolFile);
    std::vector<std::string> files;
    for (const char* suffix : kPictureSuffixes) files.push_back(base + suffix + ".png");
    files.push_back(base + kZernikeTableSuffix);
    return files;
}

void TIFMainForm::SavePictureAsPng(TPictureControl* image, const std::string& base,
                                   const std::string& suffix) {
    // The whole picture, also while the user has zoomed into a part of it.
    const QImage& pic = WholePictureOf(image);
    const std::string file = base + suffix + ".png";
    if (pic.isNull() || pic.width() <= 0) {
        // A picture of an earlier protocol under this name would pass for this one's.
        std::error_code ec;
        // With the error_code overload a file that is not there, or cannot be removed, does not
        // end the export.
        fs::remove(file, ec);
        return;
    }
    SaveImageToFile(pic, file);
}

// Writes the text first and then its pictures and table beside it. Exceptions pass to the caller;
// btSaveProtocolClick shows them in the status line.
void TIFMainForm::WriteTextProtocol(const std::string& fileName) {
    // The pictures as a shown page has them, also those of pages never opened.
    LayoutPages();
    // Must follow LayoutPages, because it compares the pictures with the sizes the controls have
    // just been given.
    RedrawResizedPictures();
    const std::string text = BuildProtocolLines();
    WriteFileAtomicOrThrow(fileName, text);
    const std::string base = ProtocolBase(fileName);
    // In the order of kPictureSuffixes.
    TPictureControl* const pictures[] = {ImageMap,     ImagePSF,     ImageMTF,    ImageProfile,
                                         ImageZernike, ImagePreview, ImageWrapped};
    // Compares the counts only. The order of the two lists has to be kept in step by hand, or a
    // picture is saved under another one's suffix.
    static_assert(std::size(pictures) == std::size(kPictureSuffixes));
    for (std::size_t i = 0; i < std::size(pictures); ++i)
        SavePictureAsPng(pictures[i], base, kPictureSuffixes[i]);
    ExportZernikeCsv(base + kZernikeTableSuffix, FResult, FSet.Optics, FSet.Options.ShowFringe);
}

void TIFMainForm::ProtocolSaveAction() { btSaveProtocolClick(); }

// Does nothing without a valid result. The callback handed to the window leads to the same save
// routine as the button of the main form.
void TIFMainForm::btShowProtocolClick() {
    if (!FResult.Valid) return;
    TProtocolPictures pictures;
    TProtocolHeader header;
    LayoutPages();
    RedrawResizedPictures();
    BuildProtocolPictures(pictures, header);
    ShowProtocol(this, BuildProtocolLines(), header, pictures, [this] { ProtocolSaveAction(); });
}

namespace {

// The proposed name of a file derived from the set: beside the set file with its name and
// Suffix, else in LastDir with the title and Suffix, else Fallback.
QString ProposedName(const std::string& setFile, const std::string& lastDir, const std::string& title,
                     const std::string& suffix, const std::string& fallback) {
    // "d/m1.ifset" with the suffix ".wft" proposes "d/m1.wft". Without a set file the title "M1"
    // gives "M1.wft" in the last folder used, and an empty title gives the fallback as it stands,
    // without the suffix.
    if (!setFile.empty()) {
        const fs::path p(setFile);
        return Q((p.parent_path() / (p.stem().string() + suffix)).string());
    }
    const std::string name = title.empty() ? fallback : title + suffix;
    return Q(lastDir.empty() ? name : (fs::path(lastDir) / name).string());
}

// A typed name without extension gets the dialog's default one.
std::string WithDefaultExtension(const std::string& file, const std::string& extension) {
    // "result" becomes "result.txt", while "result.dat" keeps what was typed.
    return fs::path(file).extension().empty() ? file + extension : file;
}

}  // namespace

void TIFMainForm::btSaveProtocolClick() {
    if (!FResult.Valid) return;
    const QString start =
        ProposedName(FSetFile, FLastDir, FSet.Optics.Title, "_protocol.txt", "protocol.txt");
    // The dialog is called through a replaceable function; if none is set, the empty name counts
    // as a cancelled dialog.
    const QString chosen = MainFormSaveDialog
                               ? MainFormSaveDialog(this, "Save protocol", start, "Protocol (*.txt)", "txt")
                               : QString();
    if (chosen.isEmpty()) return;
    const std::string file = WithDefaultExtension(S(chosen), ".txt");
    std::string message, error;
    bool ok = false;
    try {
        // A failure can arrive as false with a text in error or as an exception; both end in the
        // same status message.
        ok = ExportProtocol(
            file, "VexoIF protocol", [this](const std::string& f) { WriteTextProtocol(f); }, message, error);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (ok) {
        // The folder is remembered only after a successful save, so a failed attempt does not
        // change the next proposal.
        FLastDir = FolderOf(file);
        ShowStatus("Protocol saved: " + message);
    } else {
        ShowStatus("Protocol not saved: " + error);
    }
}

// Here an exception is the sole sign of failure: reaching the line after ExportWftFile means that
// the file was written.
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

}  // namespace vexo
