// The protocol of an evaluation in a modal window (header with the main results, thumbnails of
// the result pictures with one enlarged, the text with its tab tables in columns) and its
// printing on A4-style pages laid out on the printer canvas.
#pragma once

#include <QColor>
#include <QDialog>
#include <QImage>
#include <QPixmap>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VexoTypes.h"

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPrinter;
class QPushButton;
class QWidget;

namespace vexo {

enum TProtocolPictureKind { ppkMap, ppkPSF, ppkMTF, ppkProfile, ppkGraph2, ppkFits, ppkImage };

// One picture of the caller; a null pixmap stands for an absent or empty picture. The window
// reads it while it is created and keeps its own copy.
struct TProtocolPicture {
    TProtocolPictureKind Kind = ppkMap;
    std::string Caption;
    QPixmap Picture;
};
using TProtocolPictures = std::vector<TProtocolPicture>;

// An invalid ResultsColor leaves the results box in the window's own colour.
struct TProtocolHeader {
    std::string Info, Warning, Results;
    QColor ResultsColor;
};

// The window's save command.
using TProtocolSaveEvent = std::function<void()>;

class TProtocolForm : public QDialog {
  public:
    explicit TProtocolForm(QWidget* owner);
    ~TProtocolForm() override;

    QWidget* PanelHeader = nullptr;
    QLabel* ImageLogo = nullptr;
    QLabel* lbTitle = nullptr;
    QLabel* lbInfo = nullptr;
    QLabel* lbWarning = nullptr;
    QWidget* pnResults = nullptr;
    QLabel* lbResults = nullptr;
    QWidget* PanelImages = nullptr;
    QLabel* lbBig = nullptr;
    QLabel* ImageBig = nullptr;
    QFrame* shThumbSel = nullptr;
    QPlainTextEdit* MemoProtocol = nullptr;
    QWidget* PanelButtons = nullptr;
    QPushButton* btSave = nullptr;
    QPushButton* btCopy = nullptr;
    QPushButton* btPrint = nullptr;
    QPushButton* btClose = nullptr;

    void SetLogo();
    void SetPictures(const TProtocolPictures& pictures);
    void SelectPicture(int index);
    // The first copy of a kind and its caption; a null image / "" when there is none.
    QImage PictureOfKind(TProtocolPictureKind kind) const;
    std::string CaptionOfKind(TProtocolPictureKind kind) const;

    void ThumbClick(int tag);
    void btSaveClick();
    void btCopyClick();
    void btPrintClick();

    // The window's state, read by the printing and by tests.
    const std::string& Text() const { return FText; }
    int PictureCount() const { return static_cast<int>(FPictures.size()); }
    int SelectedPicture() const { return FSelected; }
    QLabel* Thumb(int i) const { return FThumbs[i]; }
    QPrinter& Printer();

    TProtocolSaveEvent FOnSave;
    std::string FText;

  protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    std::vector<QImage> FPictures;
    std::vector<TProtocolPictureKind> FKinds;
    std::vector<std::string> FCaptions;
    std::array<QLabel*, 12> FThumbs{};
    std::unique_ptr<QPrinter> FPrinter;
    int FSelected = -1;
    bool FShown = false;

    void FormShow();
    void LayoutControls();
    void ShowBigPicture();
};

// Shows the protocol modally; btSave is enabled only with a save handler.
void ShowProtocol(QWidget* owner, const std::string& text, const TProtocolHeader& header,
                  const TProtocolPictures& pictures, const TProtocolSaveEvent& onSave);

// Prints without showing anything and without a dialog, on the named printer (empty: the
// default one) or into OutputFile (a PDF) when that is given. Error is empty on success.
void PrintProtocol(std::string& error, QWidget* owner, const std::string& text, const TProtocolHeader& header,
                   const TProtocolPictures& pictures, const std::string& printerName,
                   const std::string& outputFile);

// A new window (not shown), filled; the caller owns it.
TProtocolForm* CreateProtocolForm(QWidget* owner, const std::string& text, const TProtocolHeader& header,
                                  const TProtocolPictures& pictures);

// The sample window of the GUI tour.
QWidget* CreateProtocolFormForTour(QWidget* owner);

// The memo text: each run of lines with TABs laid out as a table of blank-padded columns.
std::string AlignTabColumns(const std::string& text);

// Lays out and prints the pages of the form's protocol on its printer; OutputFile empty: the
// printer as it is set up. Raises on failure, after aborting the job.
void PrintProtocolPages(TProtocolForm& form, const std::string& outputFile);

// The print lines of the memo's lines for CharsPerLine characters per line.
TStringArray WrapPrintLines(const TStringArray& lines, int charsPerLine);

}  // namespace vexo
