/*
 * Fills a modal dialog with a protocol text, its header lines and a row of pictures, and prints
 * the same content on a printer or into a PDF file. CreateProtocolForm puts the data into the
 * form's widgets; ShowProtocol then runs the form as a dialog, while PrintProtocol prints it
 * without showing it. Printing reads its content back from those widgets, so the form must be
 * filled before PrintProtocolPages is called. That function opens the job on the form's own
 * QPrinter and hands the page layout and drawing to TPrintPages. Memo and printout both rely on
 * AlignTabColumns, which pads tab-separated tables with blanks for a fixed-pitch font.
 */
#include "VexoProtocolFormUnit.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QPushButton>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "VexoCommon.h"
#include "VexoShellServices.h"

namespace vexo {

namespace {

// Forms are designed at 120 dpi; the design lengths follow the screen's density and, once the
// font fit has enlarged the form, its fit factor, so a later resize keeps the fitted layout.
double FormScale() {
    // Without a primary screen the design density is assumed, which gives a scale of 1. A 96 dpi
    // screen gives 0.8, so the design width of 1375 becomes 1100 pixels.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInch() : 120.0;
    return dpi > 0 ? dpi / 120.0 : 1.0;
}

// Converts a design length to pixels. Without a form the length follows the screen density alone,
// as in the constructor; with a form its fit factor is multiplied in before the single rounding.
int D(double designPixels, const QWidget* form = nullptr) {
    return RoundToInt(designPixels * FormScale() * (form ? FormFitScale(form) : 1.0));
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

// CR LF (and lone CR) line ends as the toolkit's plain line feeds.
QString DisplayText(const std::string& s) {
    QString t = Q(s);
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return t;
}

// A font of the given family, or a stand-in of the same kind when the family is not installed.
QFont FamilyFont(const char* family, bool fixedPitch) {
    QFont f{QString::fromLatin1(family)};
    f.setStyleHint(fixedPitch ? QFont::TypeWriter : QFont::SansSerif);
    // QFontInfo describes the font Qt really resolved, not the one asked for. The columns are
    // aligned with blanks, so a proportional substitute would break them; the system's fixed font
    // replaces it.
    if (fixedPitch && !QFontInfo(f).fixedPitch()) f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    return f;
}

// For screen text: the size is a design length scaled by D, held at 1 or more because QFont
// rejects a pixel size of zero.
QFont PixelFont(const char* family, bool fixedPitch, int designPx, bool bold) {
    QFont f = FamilyFont(family, fixedPitch);
    f.setPixelSize(std::max(1, D(designPx)));
    f.setBold(bold);
    return f;
}

// For printed text: a size in points lets Qt scale the font to the printer's resolution, where a
// pixel size would come out tiny.
QFont PointFont(const char* family, bool fixedPitch, double pt, bool bold) {
    QFont f = FamilyFont(family, fixedPitch);
    f.setPointSizeF(pt);
    f.setBold(bold);
    return f;
}

// A 24-bit copy of a picture on white.
QImage GraphicToBitmap(const QImage& picture) {
    QImage out(picture.size(), QImage::Format_RGB888);
    // A null picture gives a null copy, and QPainter cannot begin on a null image. The white fill
    // that follows matters because RGB888 has no alpha channel: transparent parts show what was
    // there before.
    if (out.isNull()) return out;
    out.fill(Qt::white);
    QPainter p(&out);
    p.drawImage(0, 0, picture);
    return out;
}

// Strips bytes up to and including the blank from both ends, so control characters such as tabs go
// too. The cast to unsigned char keeps UTF-8 bytes from 0x80 upwards, which a signed char would
// make negative and so count as blank. A string of blanks gives an empty one.
std::string TrimBlanks(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

std::string RightTrimBlanks(std::string s) {
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.pop_back();
    return s;
}

// Counts UTF-8 characters by skipping continuation bytes, which have the bit pattern 10xxxxxx. An
// e with an acute accent is the bytes C3 A9: C3 counts, A9 does not, so the result is 1.
std::size_t CodePoints(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Lines split at CR LF, LF or CR; a final line break makes no extra empty line.
TStringArray SplitLines(const std::string& text) {
    TStringArray lines;
    std::string cur;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(cur);
            cur.clear();
            // Steps over the LF of a CR LF pair, which would otherwise end a second, empty line.
            // Thus "a", CR LF, CR LF, "b" gives the three lines "a", "" and "b".
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

// Returns one cell more than there are tabs, with the blanks around each cell removed. Empty cells
// are kept so that later ones stay in their column: "a", tab, tab, "b" gives "a", "" and "b".
TStringArray SplitTabs(const std::string& line) {
    TStringArray cells;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        cells.push_back(
            TrimBlanks(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return cells;
}

// A thumbnail: a picture that reports clicks with its tag.
class TThumbLabel : public QLabel {
  public:
    TThumbLabel(QWidget* parent, int tag, std::function<void(int)> onClick)
        : QLabel(parent), tag_(tag), onClick_(std::move(onClick)) {}

  protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && onClick_) {
            event->accept();
            onClick_(tag_);
            return;
        }
        QLabel::mousePressEvent(event);
    }

  private:
    int tag_;
    std::function<void(int)> onClick_;
};

// Scales the image to the largest size that fits the box without distortion, enlarging small ones
// as well: 1000 x 500 in a box of 80 x 80 becomes 80 x 40. A null image or an empty box gives a
// null pixmap.
QPixmap FitPixmap(const QImage& image, const QSize& box) {
    if (image.isNull() || box.width() < 1 || box.height() < 1) return {};
    return QPixmap::fromImage(image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

const QColor kPrintGrey(0x80, 0x80, 0x80);

// Draws Text with its top left corner at (x, y), as the printer canvas's text output does.
void TextOut(QPainter& p, int x, int y, const QString& text) {
    // QPainter places text by its baseline, so the ascent of the current font is added to turn the
    // top edge into a baseline.
    p.drawText(x, y + p.fontMetrics().ascent(), text);
}
// Measures in the painter's current font, so the font must be set before the call.
int TextWidth(QPainter& p, const QString& text) { return p.fontMetrics().horizontalAdvance(text); }

}  // namespace

// ---- the window ------------------------------------------------------------------------

TProtocolForm::TProtocolForm(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("ProtocolForm"));
    setModal(true);
    // Qt holds back the resize event of a hidden widget until it is shown, so this call does not
    // reach LayoutControls before the child widgets exist. The constructor calls LayoutControls
    // itself once they do.
    resize(D(1375), D(900));
    setMinimumSize(D(1125), D(700));

    PanelHeader = new QWidget(this);
    PanelHeader->setObjectName(QStringLiteral("PanelHeader"));
    PanelHeader->setAutoFillBackground(true);
    PanelHeader->resize(D(1375), D(82));
    ImageLogo = new QLabel(PanelHeader);
    ImageLogo->setObjectName(QStringLiteral("ImageLogo"));
    ImageLogo->setGeometry(D(12), D(10), D(40), D(40));
    ImageLogo->setAlignment(Qt::AlignCenter);
    lbTitle = new QLabel(PanelHeader);
    lbTitle->setObjectName(QStringLiteral("lbTitle"));
    lbTitle->setFont(PixelFont("Arial", false, 20, true));
    lbInfo = new QLabel(PanelHeader);
    lbInfo->setObjectName(QStringLiteral("lbInfo"));
    {
        QPalette pal = lbInfo->palette();
        pal.setColor(QPalette::WindowText, QColor(0x80, 0x80, 0x80));
        lbInfo->setPalette(pal);
    }
    lbWarning = new QLabel(PanelHeader);
    lbWarning->setObjectName(QStringLiteral("lbWarning"));
    {
        QPalette pal = lbWarning->palette();
        pal.setColor(QPalette::WindowText, Qt::red);
        lbWarning->setPalette(pal);
        QFont f = lbWarning->font();
        f.setBold(true);
        lbWarning->setFont(f);
    }
    lbWarning->hide();
    auto* results = new QFrame(PanelHeader);
    results->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    // The palette colour that CreateProtocolForm may set for the results is painted only if the
    // panel fills its own background.
    results->setAutoFillBackground(true);
    pnResults = results;
    pnResults->setObjectName(QStringLiteral("pnResults"));
    pnResults->resize(D(425), D(72));
    lbResults = new QLabel(pnResults);
    lbResults->setObjectName(QStringLiteral("lbResults"));
    lbResults->setFont(PixelFont("Arial", false, 18, true));
    lbResults->setAlignment(Qt::AlignCenter);
    lbResults->setWordWrap(true);
    lbResults->setGeometry(pnResults->rect());

    PanelImages = new QWidget(this);
    PanelImages->setObjectName(QStringLiteral("PanelImages"));
    lbBig = new QLabel(PanelImages);
    lbBig->setObjectName(QStringLiteral("lbBig"));
    {
        QFont f = lbBig->font();
        f.setBold(true);
        lbBig->setFont(f);
    }
    ImageBig = new QLabel(PanelImages);
    ImageBig->setObjectName(QStringLiteral("ImageBig"));
    ImageBig->setAlignment(Qt::AlignCenter);
    shThumbSel = new QFrame(PanelImages);
    shThumbSel->setObjectName(QStringLiteral("shThumbSel"));
    shThumbSel->setAutoFillBackground(true);
    {
        QPalette pal = shThumbSel->palette();
        pal.setColor(QPalette::Window, pal.color(QPalette::Highlight));
        shThumbSel->setPalette(pal);
    }
    shThumbSel->hide();
    for (int k = 0; k < 12; ++k) {
        // The tag is the thumbnail's slot number. SetPictures fills the slots from 0 without gaps,
        // so the tag is also the index into the picture lists that SelectPicture expects.
        auto* thumb = new TThumbLabel(PanelImages, k, [this](int tag) { ThumbClick(tag); });
        thumb->setObjectName(QStringLiteral("ImageThumb%1").arg(k + 1));
        thumb->setAlignment(Qt::AlignCenter);
        thumb->setCursor(Qt::PointingHandCursor);
        // Opaque, so the selection shape behind shows only as the frame around it.
        thumb->setAutoFillBackground(true);
        thumb->setProperty("Tag", k);
        thumb->hide();
        FThumbs[k] = thumb;
    }

    MemoProtocol = new QPlainTextEdit(this);
    MemoProtocol->setObjectName(QStringLiteral("MemoProtocol"));
    MemoProtocol->setFont(PixelFont("Consolas", true, 16, false));
    MemoProtocol->setReadOnly(true);
    MemoProtocol->setLineWrapMode(QPlainTextEdit::NoWrap);
    MemoProtocol->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MemoProtocol->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    PanelButtons = new QWidget(this);
    PanelButtons->setObjectName(QStringLiteral("PanelButtons"));
    auto button = [this](QPushButton*& b, const char* name, const char* caption, const char* hint) {
        b = new QPushButton(QString::fromUtf8(caption), PanelButtons);
        b->setObjectName(QString::fromLatin1(name));
        // In a QDialog push buttons are auto-default, so Enter could trigger one of them, such as
        // saving, without the user having chosen it.
        b->setAutoDefault(false);
        if (*hint) b->setToolTip(QString::fromUtf8(hint));
    };
    button(btSave, "btSave", "Save protocol + PNG...",
           "Text protocol of the result and PNG images (map, PSF, MTF, fits, tabs)");
    button(btCopy, "btCopy", "Copy text", "Copy the protocol text to the clipboard");
    button(btPrint, "btPrint", "Print...",
           "Print the protocol (header with the icon, map, PSF, MTF, fit of every image and the text)");
    button(btClose, "btClose", "Close", "");
    connect(btSave, &QPushButton::clicked, this, [this] { btSaveClick(); });
    connect(btCopy, &QPushButton::clicked, this, [this] { btCopyClick(); });
    connect(btPrint, &QPushButton::clicked, this, [this] { btPrintClick(); });
    connect(btClose, &QPushButton::clicked, this, [this] { reject(); });

    // Key preview: the form sees Escape before the focused control does.
    for (QWidget* w : findChildren<QWidget*>()) w->installEventFilter(this);
    // Gives the controls their sizes before the first show. SetLogo and SetPictures scale to the
    // label sizes set here, and the form that PrintProtocol makes is not shown at all.
    LayoutControls();
}

TProtocolForm::~TProtocolForm() = default;

// Creates the printer on first use and keeps it as long as the form. The printer name set by
// PrintProtocol and the choices made in the print dialog therefore reach PrintProtocolPages, which
// asks for the same object. A4 portrait is just the starting state and is not forced again later.
QPrinter& TProtocolForm::Printer() {
    if (!FPrinter) {
        FPrinter = std::make_unique<QPrinter>(QPrinter::HighResolution);
        FPrinter->setPageSize(QPageSize(QPageSize::A4));
        FPrinter->setPageOrientation(QPageLayout::Portrait);
    }
    return *FPrinter;
}

// Places the controls from the current window size; it runs in the constructor, on each resize and
// on first show. It can be repeated freely because positions are computed anew rather than
// shifted.
void TProtocolForm::LayoutControls() {
    // Hides the namespace function of the same name, so that lengths in this method include the
    // form's fit factor.
    const auto D = [this](double designPixels) { return vexo::D(designPixels, this); };
    const int w = width(), h = height();
    // The heights of the header and of the results panel are read back instead of computed, so a
    // height given to them elsewhere survives the next layout pass.
    const int headerH = PanelHeader->height();
    const int buttonsH = D(55);
    PanelHeader->setGeometry(0, 0, w, headerH);
    pnResults->setGeometry(w - D(425) - D(8), D(5), D(425), pnResults->height());
    lbResults->setGeometry(pnResults->rect());
    const int textW = std::max(D(100), w - D(64) - D(425) - D(24));
    lbTitle->setGeometry(D(64), D(6), textW, D(28));
    lbInfo->setGeometry(D(64), D(36), textW, D(20));
    lbWarning->setGeometry(D(64), D(56), textW, D(20));

    PanelButtons->setGeometry(0, h - buttonsH, w, buttonsH);
    btSave->setGeometry(D(12), D(12), D(240), D(32));
    btCopy->setGeometry(D(262), D(12), D(130), D(32));
    btPrint->setGeometry(D(402), D(12), D(130), D(32));
    btClose->setGeometry(w - D(12) - D(110), D(12), D(110), D(32));

    // Kept at 1 or more so that a very low window does not give the widgets below a negative
    // height.
    const int bodyH = std::max(1, h - headerH - buttonsH);
    PanelImages->setGeometry(0, headerH, D(562), bodyH);
    MemoProtocol->setGeometry(D(562), headerH, std::max(1, w - D(562)), bodyH);
    // The thumbnail rows keep their distance to the panel's bottom (y 585 and 675 at the
    // design height); the big picture takes the space above them.
    const int row1 = bodyH - D(900 - 82 - 55 - 585);
    // At the design height the body is 900 - 82 - 55 = 763 high. The first row starts 178 above
    // its bottom, at 585, and the second 88 above it, at 675, which leaves 8 below the 80 high
    // thumbnails.
    const int row2 = bodyH - D(900 - 82 - 55 - 675);
    lbBig->setGeometry(D(15), D(6), D(532), D(20));
    ImageBig->setGeometry(D(15), D(30), D(532), std::max(1, row1 - D(10) - D(30)));
    for (int k = 0; k < 12; ++k)
        FThumbs[k]->setGeometry(D(15 + 90 * (k % 6)), k < 6 ? row1 : row2, D(80), D(80));
    // The big picture and the selection frame depend on the geometry just set, so the selection is
    // applied again. A value of -1 means that there is nothing to rescale.
    if (FSelected >= 0) SelectPicture(FSelected);
}

void TProtocolForm::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    LayoutControls();
}

void TProtocolForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Qt sends a show event each time the form appears again; the flag limits FormShow to the
    // first time.
    if (!FShown) {
        FShown = true;
        FormShow();
    }
}

void TProtocolForm::FormShow() {
    FitLabelHeight(lbResults);
    // Runs again after the label fit so that the controls follow any size the fit has changed.
    LayoutControls();
}

void TProtocolForm::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        reject();
        return;
    }
    QDialog::keyPressEvent(event);
}

// Installed on the child widgets that exist at the end of the constructor; a control added later
// would need its own installEventFilter call. Returning true swallows the key, so the focused
// control does not see it. When the form itself has the focus, keyPressEvent does the same job.
bool TProtocolForm::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
            key->accept();
            reject();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TProtocolForm::SetLogo() {
    const QImage icon = ProgramIconBitmap(ImageLogo->width(), ImageLogo->height(),
                                          PanelHeader->palette().color(QPalette::Window));
    // Without an icon the label keeps no pixmap, and PrintProtocolPages then prints the header
    // without a logo.
    if (icon.isNull()) return;
    ImageLogo->setPixmap(FitPixmap(icon, ImageLogo->size()));
}

// Replaces the pictures shown. FPictures, FKinds and FCaptions are parallel lists: entry k of each
// belongs to thumbnail k, so they must be cleared and extended together.
void TProtocolForm::SetPictures(const TProtocolPictures& pictures) {
    FPictures.clear();
    FKinds.clear();
    FCaptions.clear();
    for (const TProtocolPicture& pic : pictures) {
        if (FPictures.size() >= FThumbs.size()) break;
        // An unusable picture is skipped before it takes a slot. If the first of three is null,
        // the second goes into thumbnail 0 and the third into thumbnail 1.
        if (pic.Picture.isNull() || pic.Picture.width() < 1 || pic.Picture.height() < 1) continue;
        const QImage copy = pic.Picture.toImage();
        if (copy.isNull()) continue;
        const std::size_t k = FPictures.size();
        FPictures.push_back(copy);
        FKinds.push_back(pic.Kind);
        FCaptions.push_back(pic.Caption);
        FThumbs[k]->setPixmap(FitPixmap(copy, FThumbs[k]->size()));
        FThumbs[k]->setToolTip(Q(pic.Caption));
        FThumbs[k]->show();
    }
    // Slots left from an earlier, longer list are emptied and hidden, so that no click can report
    // an index beyond the new lists.
    for (std::size_t k = FPictures.size(); k < FThumbs.size(); ++k) {
        FThumbs[k]->clear();
        FThumbs[k]->setToolTip({});
        FThumbs[k]->hide();
    }
    // With an empty list, index 0 is out of range and SelectPicture clears the big picture
    // instead.
    SelectPicture(0);
}

// Shows one picture large and marks its thumbnail. An index outside the list clears the selection,
// so callers need not check it first.
void TProtocolForm::SelectPicture(int index) {
    if (index >= 0 && index < PictureCount()) {
        FSelected = index;
        // Scaled from the full image, not from the pixmap on display, so repeated resizing does
        // not add up losses in quality.
        ImageBig->setPixmap(FitPixmap(FPictures[index], ImageBig->size()));
        lbBig->setText(Q(FCaptions[index]));
        const QRect r = FThumbs[index]->geometry();
        // The frame reaches 4 pixels beyond the thumbnail on each side, so 80 x 80 becomes 88 x
        // 88. It is lowered behind the opaque thumbnail, which leaves just this border in sight.
        shThumbSel->setGeometry(r.x() - 4, r.y() - 4, r.width() + 8, r.height() + 8);
        shThumbSel->show();
        shThumbSel->lower();
    } else {
        FSelected = -1;
        ImageBig->clear();
        lbBig->clear();
        shThumbSel->hide();
    }
}

// Returns the first picture of the kind in list order, or a null image if there is none;
// TPrintPages uses that null image to decide what goes on the first page. CaptionOfKind searches
// in the same order, so picture and caption belong together.
QImage TProtocolForm::PictureOfKind(TProtocolPictureKind kind) const {
    for (std::size_t i = 0; i < FKinds.size(); ++i)
        if (FKinds[i] == kind) return FPictures[i];
    return {};
}

std::string TProtocolForm::CaptionOfKind(TProtocolPictureKind kind) const {
    for (std::size_t i = 0; i < FKinds.size(); ++i)
        if (FKinds[i] == kind) return FCaptions[i];
    return {};
}

void TProtocolForm::ThumbClick(int tag) { SelectPicture(tag); }

void TProtocolForm::btSaveClick() {
    // ShowProtocol disables the button when it has no handler, but a form taken straight from
    // CreateProtocolForm has none either while its button is enabled.
    if (!FOnSave) return;
    // The caller's handler reports its own outcome; nothing may escape the button's event.
    try {
        FOnSave();
    } catch (const std::exception& e) {
        QMessageBox::critical(this, QStringLiteral("Save protocol"), QString::fromUtf8(e.what()));
    } catch (...) {
        QMessageBox::critical(this, QStringLiteral("Save protocol"), QStringLiteral("Saving failed."));
    }
}

void TProtocolForm::btCopyClick() {
    // Copies the text as it was handed in, not the memo's padded version, so tables keep their
    // tabs and paste into a spreadsheet as cells.
    if (QClipboard* cb = QGuiApplication::clipboard()) cb->setText(Q(FText));
}

void TProtocolForm::btPrintClick() {
    if (QPrinterInfo::availablePrinterNames().isEmpty()) {
        QMessageBox::information(this, QStringLiteral("Print"), QStringLiteral("No printer is installed."),
                                 QMessageBox::Ok);
        return;
    }
    // The dialog works on the form's own printer, so the choices made in it are in force when
    // PrintProtocolPages runs.
    QPrintDialog dialog(&Printer(), this);
    if (dialog.exec() != QDialog::Accepted) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // An empty string stands for success, which is why an exception without text is given one. The
    // message box waits until the wait cursor is gone.
    std::string failure;
    try {
        PrintProtocolPages(*this, {});
    } catch (const std::exception& e) {
        failure = e.what();
        if (failure.empty()) failure = "unknown error";
    } catch (...) {
        failure = "unknown error";
    }
    QApplication::restoreOverrideCursor();
    if (!failure.empty())
        QMessageBox::critical(this, QStringLiteral("Print"),
                              QStringLiteral("Printing failed: ") + Q(failure));
}

// ---- creation ----------------------------------------------------------------------------

TProtocolForm* CreateProtocolForm(QWidget* owner, const std::string& text, const TProtocolHeader& header,
                                  const TProtocolPictures& pictures) {
    // Held by a smart pointer until the last step, so that an exception while filling does not
    // leak the form.
    auto form = std::make_unique<TProtocolForm>(owner);
    const QString program = Q(SuiteProgramName());
    form->setWindowTitle(program + QStringLiteral(" protocol"));
    form->lbTitle->setText(program + QStringLiteral(" - protocol"));
    form->SetLogo();

    // The text is kept in its original form for the clipboard; the memo gets the aligned version.
    form->FText = text;
    QString memo = DisplayText(AlignTabColumns(text));
    // AlignTabColumns ends the last line with a line break too. Left in place, it would show as an
    // empty line in the memo and also be printed, since TPrintPages reads the memo.
    if (memo.endsWith(QLatin1Char('\n'))) memo.chop(1);
    form->MemoProtocol->setPlainText(memo);
    form->MemoProtocol->moveCursor(QTextCursor::Start);

    form->lbInfo->setText(Q(header.Info));
    form->lbWarning->setText(Q(header.Warning));
    form->lbWarning->setToolTip(Q(header.Warning));
    form->lbWarning->setVisible(!header.Warning.empty());
    form->lbResults->setText(DisplayText(header.Results));
    form->pnResults->setVisible(!header.Results.empty());
    // An invalid colour means that the caller has no preference, and the panel keeps the standard
    // background.
    if (header.ResultsColor.isValid()) {
        QPalette pal = form->pnResults->palette();
        pal.setColor(QPalette::Window, header.ResultsColor);
        form->pnResults->setPalette(pal);
    }
    form->SetPictures(pictures);
    return form.release();
}

// Blocks until the dialog is closed and deletes the form on return, so the save handler is called
// only while this function runs.
void ShowProtocol(QWidget* owner, const std::string& text, const TProtocolHeader& header,
                  const TProtocolPictures& pictures, const TProtocolSaveEvent& onSave) {
    std::unique_ptr<TProtocolForm> form(CreateProtocolForm(owner, text, header, pictures));
    form->FOnSave = onSave;
    form->btSave->setEnabled(static_cast<bool>(onSave));
    // The form is deleted when the function ends. As a QObject child it then also leaves its
    // owner, so it is not deleted a second time.
    form->exec();
}

// Reports the outcome in error, where an empty string means success, and lets no exception out. An
// empty printerName keeps the printer's default; an empty outputFile sends the job to the printer
// rather than to a file.
void PrintProtocol(std::string& error, QWidget* owner, const std::string& text, const TProtocolHeader& header,
                   const TProtocolPictures& pictures, const std::string& printerName,
                   const std::string& outputFile) {
    error.clear();
    try {
        std::unique_ptr<TProtocolForm> form(CreateProtocolForm(owner, text, header, pictures));
        if (!printerName.empty()) {
            // Checked before the name is set, so that an unknown printer gives a message naming
            // it.
            if (!QPrinterInfo::availablePrinterNames().contains(Q(printerName)))
                throw EVexoError("Printer \"" + printerName + "\" not found.");
            form->Printer().setPrinterName(Q(printerName));
        }
        PrintProtocolPages(*form, outputFile);
    } catch (const std::exception& e) {
        error = e.what();
        if (error.empty()) error = "Printing failed.";
    } catch (...) {
        error = "Printing failed.";
    }
}

// Returns an unshown form with sample content that touches the info, warning, results and table
// layout. It passes no pictures, so the thumbnails stay hidden. Ownership goes to the caller, as
// with CreateProtocolForm.
QWidget* CreateProtocolFormForTour(QWidget* owner) {
    TProtocolHeader header;
    header.Info = "Mirror 254 mm f/5.5, single pass, 532 nm (layout check)";
    header.Warning = "Reliability LIMITED: 2 image(s) not evaluated";
    header.Results = "RMS 0.045 waves\r\nPV 0.210 waves\r\nStrehl 0.923";
    const std::string text =
        "Protocol\r\n\r\nZernike\tValue\tUnit\r\nZ4 defocus\t0.012\twaves\r\nZ11 "
        "spherical\t-0.034\twaves\r\n";
    return CreateProtocolForm(owner, text, header, {});
}

namespace {
struct TTourRegistration {
    // Registers the function rather than a form: this runs during static initialisation, before
    // main has created the QApplication that a widget needs.
    TTourRegistration() { RegisterGuiTourDialog("Protocol", CreateProtocolFormForTour); }
} gTourRegistration;
}  // namespace

// ---- memo text -------------------------------------------------------------------------

std::string AlignTabColumns(const std::string& text) {
    const TStringArray lines = SplitLines(text);
    std::string out;
    std::size_t i = 0;
    while (i < lines.size()) {
        // A line without a tab is copied as it is and also ends a table, so two tables with such a
        // line between them get separate widths.
        if (lines[i].find('\t') == std::string::npos) {
            out += lines[i] + "\r\n";
            ++i;
            continue;
        }
        std::size_t end = i;
        std::vector<TStringArray> table;
        std::vector<std::size_t> widths;
        while (end < lines.size() && lines[end].find('\t') != std::string::npos) {
            table.push_back(SplitTabs(lines[end]));
            const TStringArray& cells = table.back();
            // Rows may differ in their number of cells; the width list grows to the longest row
            // and shorter rows use its beginning.
            if (widths.size() < cells.size()) widths.resize(cells.size(), 0);
            for (std::size_t c = 0; c < cells.size(); ++c)
                widths[c] = std::max(widths[c], CodePoints(cells[c]));
            ++end;
        }
        for (const TStringArray& cells : table) {
            std::string line;
            for (std::size_t c = 0; c < cells.size(); ++c) {
                line += cells[c];
                // The last cell needs no padding. The width is at least that of the widest cell in
                // its column, so the unsigned subtraction cannot wrap and leaves at least two
                // blanks.
                if (c + 1 < cells.size()) line.append(widths[c] + 2 - CodePoints(cells[c]), ' ');
            }
            // Padding in front of empty cells at the end of a row would leave trailing blanks, so
            // they are cut off.
            out += RightTrimBlanks(line) + "\r\n";
        }
        i = end;
    }
    return out;
}

// ---- printing ----------------------------------------------------------------------------

TStringArray WrapPrintLines(const TStringArray& lines, int charsPerLine) {
    // Positions and widths count characters, not UTF-8 bytes: a line with accented letters
    // keeps its width and a cut never splits a character.
    const std::size_t n = static_cast<std::size_t>(std::max(1, charsPerLine));
    auto rightTrimmed = [](std::u32string s) {
        while (!s.empty() && s.back() <= U' ') s.pop_back();
        return s;
    };
    auto utf8 = [](const std::u32string& s) { return QString::fromStdU32String(s).toStdString(); };
    TStringArray out;
    for (const std::string& source : lines) {
        std::u32string line = rightTrimmed(QString::fromStdString(source).toStdU32String());
        std::size_t lead = 0;
        while (lead < line.size() && line[lead] == U' ') ++lead;
        // Continuations stand 4 characters deeper than their source line, but at most a third of
        // the width. A break takes away more than half the width, or all of it, so the remainder
        // gets shorter with each pass and the loop ends.
        const std::size_t indent = std::min(lead + 4, n / 3);
        while (line.size() > n) {
            // The last blank at 1-based positions n + 1 down to just above n / 2.
            std::size_t brk = 0;
            // The search may start one beyond the limit because the blank itself is dropped: a
            // word that ends exactly at the limit still fits. It stops near the middle, since an
            // earlier break would leave a very short line.
            for (std::size_t pos = n + 1; pos > n / 2; --pos)
                if (pos <= line.size() && line[pos - 1] == U' ') {
                    brk = pos;
                    break;
                }
            std::u32string rest;
            if (brk) {
                out.push_back(utf8(rightTrimmed(line.substr(0, brk - 1))));
                rest = line.substr(brk);
            } else {
                // Without a suitable blank the line is cut hard at the full width.
                out.push_back(utf8(line.substr(0, n)));
                rest = line.substr(n);
            }
            // Leading blanks of the remainder are dropped so that the new indent alone decides
            // where it starts.
            const std::size_t first = rest.find_first_not_of(U' ');
            rest = first == std::u32string::npos ? std::u32string() : rest.substr(first);
            line = std::u32string(indent, U' ') + rest;
        }
        out.push_back(utf8(line));
    }
    return out;
}

namespace {

// Lays out and draws the pages in printer pixels. The painter must already be active on the
// printer, since Run measures fonts with it before drawing anything.
class TPrintPages {
  public:
    TPrintPages(TProtocolForm& form, QPrinter& printer, QPainter& painter)
        : form_(form), printer_(printer), p_(painter) {
        dpiX_ = printer.logicalDpiX();
        dpiY_ = printer.logicalDpiY();
        left_ = MmX(12);
        right_ = printer.width() - MmX(12);
        top_ = MmY(10);
        bottom_ = printer.height() - MmY(8);
    }

    // There are 25.4 mm to the inch, so 12 mm at 300 dpi is about 142 pixels. The vertical
    // conversion is separate because the two resolutions may differ.
    int MmX(double mm) const { return RoundToInt(mm * dpiX_ / 25.4); }
    int MmY(double mm) const { return RoundToInt(mm * dpiY_ / 25.4); }

    // First computes the space and the page count, then draws. The count must be known early
    // because the footer of the first page already shows it.
    void Run(const std::string& version, const QImage& logo) {
        version_ = version;
        logo_ = logo;
        const int w = right_ - left_;
        // The metrics below belong to the painter's current font, so the text font has to be set
        // first.
        SetPrintTextFont();
        const QFontMetrics fm = p_.fontMetrics();
        const int lineH = std::max(1, RoundToInt(fm.height() * 1.08));
        const int perLine = std::max(40, w / std::max(1, fm.horizontalAdvance(QLatin1Char('M'))));

        TStringArray memo;
        for (const QString& l : form_.MemoProtocol->toPlainText().split(QLatin1Char('\n')))
            memo.push_back(l.toStdString());
        const TStringArray lines = WrapPrintLines(memo, perLine);

        // Judged by the text, not by visibility: in PrintProtocol the form is not shown, so its
        // labels do not count as visible. A warning needs 3 mm more header for its own line.
        warning_ = !form_.lbWarning->text().isEmpty();
        headerH_ = MmY(warning_ ? 14 : 11);
        // Must match the value DrawPrintHeader returns; otherwise the page count would be computed
        // for a different text area from the one that is filled.
        const int headerEnd = top_ + headerH_ + MmY(5);
        const int pictureRow = MmY(62);
        const QImage fits = form_.PictureOfKind(ppkFits);
        const bool graphs =
            !form_.PictureOfKind(ppkProfile).isNull() || !form_.PictureOfKind(ppkGraph2).isNull();
        int extra = 0;
        if (!fits.isNull()) {
            // Prints the picture at a quarter of a millimetre per pixel, limited to the text width
            // and 100 mm of height. At 600 x 300 pixels that is 150 x 75 mm, and with 4.5 mm for
            // the caption and 4 mm of gap, extra comes to 83.5 mm.
            const double boxW = std::min<double>(MmX(fits.width() * 0.25), w);
            extra = std::min(RoundToInt(boxW * fits.height() / std::max(1, fits.width())), MmY(100)) +
                    MmY(4.5) + MmY(4);
        } else if (graphs) {
            extra = MmY(58) + MmY(4);
        }
        // Leaves 7 mm for the footer, whose rule lies 5 mm above the bottom margin.
        const int textBottom = bottom_ - MmY(7);
        const int onFirst = std::max(1, (textBottom - (headerEnd + pictureRow + MmY(4) + extra)) / lineH);
        const int onLater = std::max(1, (textBottom - headerEnd) / lineH);
        const int count = static_cast<int>(lines.size());
        // Rounds the remaining lines up to full pages. With 100 lines, 30 on the first page and 60
        // on later ones, 1 + (70 + 59) / 60 gives 3 pages.
        pageCount_ = count <= onFirst ? 1 : 1 + (count - onFirst + onLater - 1) / onLater;

        std::size_t next = 0;
        for (int page = 1; page <= pageCount_; ++page) {
            // Beginning the painter has already opened the first page, so a new one is requested
            // from page 2 on.
            if (page > 1 && !printer_.newPage())
                throw EVexoError("cannot start page " + std::to_string(page));
            int y = DrawPrintHeader();
            if (page == 1) {
                DrawPictureInBox(form_.PictureOfKind(ppkMap), "Wavefront", left_, y, RoundToInt(0.46 * w),
                                 pictureRow);
                DrawPictureInBox(form_.PictureOfKind(ppkPSF), "PSF", left_ + RoundToInt(0.48 * w), y,
                                 RoundToInt(0.25 * w), pictureRow);
                DrawPictureInBox(form_.PictureOfKind(ppkMTF), "MTF", left_ + RoundToInt(0.75 * w), y,
                                 RoundToInt(0.25 * w), pictureRow);
                y += pictureRow + MmY(4);
                if (!fits.isNull()) {
                    // The gap is taken off again because the box holds just the caption and the
                    // picture; adding the whole of extra below then restores it.
                    DrawPictureInBox(fits, form_.CaptionOfKind(ppkFits), left_, y, w, extra - MmY(4));
                } else if (graphs) {
                    const int boxW = RoundToInt(0.49 * w);
                    DrawPictureInBox(form_.PictureOfKind(ppkProfile), form_.CaptionOfKind(ppkProfile), left_,
                                     y, boxW, MmY(58));
                    DrawPictureInBox(form_.PictureOfKind(ppkGraph2), form_.CaptionOfKind(ppkGraph2),
                                     left_ + RoundToInt(0.51 * w), y, boxW, MmY(58));
                }
                y += extra;
            }
            // The header and the captions have changed font and pen, so the text font is set again
            // before the lines are drawn.
            SetPrintTextFont();
            while (next < lines.size() && y + lineH <= textBottom) {
                TextOut(p_, left_, y, QString::fromStdString(lines[next]));
                ++next;
                y += lineH;
            }
            DrawPrintFooter(page);
        }
    }

  private:
    TProtocolForm& form_;
    QPrinter& printer_;
    QPainter& p_;
    int dpiX_ = 300, dpiY_ = 300;
    int left_ = 0, right_ = 0, top_ = 0, bottom_ = 0;
    int headerH_ = 0, pageCount_ = 1;
    bool warning_ = false;
    std::string version_;
    QImage logo_;

    void SetPrintTextFont() {
        p_.setFont(PointFont("Consolas", true, 8, false));
        p_.setPen(Qt::black);
    }

    void SetFont(double pt, bool bold, const QColor& color) {
        p_.setFont(PointFont("Arial", false, pt, bold));
        p_.setPen(color);
    }

    void GreyLine(int y) {
        p_.setPen(QPen(kPrintGrey, std::max(1, MmX(0.2))));
        p_.drawLine(left_, y, right_, y);
    }

    int DrawPrintHeader() {
        if (!logo_.isNull()) p_.drawImage(QRect(left_, top_, MmX(11), MmY(11)), logo_);
        const QString title = form_.lbTitle->text();
        SetFont(14, true, Qt::black);
        TextOut(p_, left_ + MmX(14), top_, title);

        QString results = form_.lbResults->text().trimmed();
        // The results are one line on paper, so their line breaks become four blanks.
        results.replace(QStringLiteral("\r\n"), QStringLiteral("    "));
        results.replace(QLatin1Char('\n'), QStringLiteral("    "));
        if (!results.isEmpty()) {
            SetFont(10, true, Qt::black);
            // The title is measured in the 10 pt font now in force and scaled by 14/10 to estimate
            // its printed width at 14 pt. With 4 mm of gap this gives the left limit for the
            // results, which are reduced point by point, down to 6 pt at the least, to respect it.
            const int titleAt10 = TextWidth(p_, title);
            const int limit = left_ + MmX(14) + titleAt10 * 14 / 10 + MmX(4);
            int size = 10;
            while (size > 6 && right_ - TextWidth(p_, results) < limit) {
                --size;
                SetFont(size, true, Qt::black);
            }
            TextOut(p_, right_ - TextWidth(p_, results), top_ + MmY(1), results);
        }

        SetFont(8, false, kPrintGrey);
        TextOut(p_, left_ + MmX(14), top_ + MmY(6.5), form_.lbInfo->text());
        if (warning_) {
            SetFont(8, true, Qt::red);
            TextOut(p_, left_ + MmX(14), top_ + MmY(10.5), form_.lbWarning->text());
        }
        GreyLine(top_ + headerH_ + MmY(2));
        return top_ + headerH_ + MmY(5);
    }

    void DrawPrintFooter(int page) {
        SetFont(7, false, kPrintGrey);
        GreyLine(bottom_ - MmY(5));
        // GreyLine leaves its thicker pen behind; this puts back a plain one for the text.
        p_.setPen(kPrintGrey);
        QString left = Q(SuiteProgramName());
        if (!version_.empty()) left += QLatin1Char(' ') + Q(version_);
        left +=
            QStringLiteral(" - ") + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm"));
        TextOut(p_, left_, bottom_ - MmY(4), left);
        const QString pages = QStringLiteral("%1 / %2").arg(page).arg(pageCount_);
        TextOut(p_, right_ - TextWidth(p_, pages), bottom_ - MmY(4), pages);
    }

    // Draws the caption with the picture below it, against the left and top edges of the box. A
    // missing picture draws nothing, not even its caption, and its place stays empty because the
    // caller advances by fixed amounts.
    void DrawPictureInBox(const QImage& picture, const std::string& caption, int x, int y, int boxW,
                          int boxH) {
        if (picture.isNull() || picture.width() < 1 || picture.height() < 1) return;
        SetFont(8, true, Qt::black);
        TextOut(p_, x, y, Q(caption));
        const QImage bitmap = GraphicToBitmap(picture);
        // The smaller ratio fits both directions; the 4.5 mm of the caption are taken off the
        // height first. A box too low for that gives a scale that is not positive, and the picture
        // is left out.
        const double s = std::min(double(boxH - MmY(4.5)) / picture.height(), double(boxW) / picture.width());
        if (!(s > 0)) return;
        p_.drawImage(
            QRect(x, y + MmY(4.5), RoundToInt(picture.width() * s), RoundToInt(picture.height() * s)),
            bitmap);
    }
};

}  // namespace

void PrintProtocolPages(TProtocolForm& form, const std::string& outputFile) {
    const QString info = form.lbInfo->text();
    std::string version;
    if (info.startsWith(QStringLiteral("Version "))) {
        // Takes the text after the 8 characters of "Version " up to the first semicolon: "Version
        // 2.1; demo" gives "2.1". For any other info text the version stays empty and the footer
        // shows the program name alone.
        version = info.mid(8).toStdString();
        const std::size_t semi = version.find(';');
        if (semi != std::string::npos) version.resize(semi);
    }
    QImage logo;
    if (!form.ImageLogo->pixmap().isNull()) logo = GraphicToBitmap(form.ImageLogo->pixmap().toImage());

    QPrinter& printer = form.Printer();
    printer.setDocName(form.windowTitle());
    // A file target is written under a temporary name and moved into place when complete,
    // so a failed job never leaves a truncated document.
    const bool toFile = !outputFile.empty();
    const std::string temp = toFile ? outputFile + ".tmp" : std::string();
    // Clears the file target and removes the temporary file on every way out of the function. It
    // is declared before the painter and so destroyed after it, when the painter has let go of the
    // file. After a successful move there is nothing left to remove, and the error code overload
    // keeps the destructor from throwing.
    struct TReset {
        QPrinter& printer;
        bool toFile;
        std::string temp;
        ~TReset() {
            if (!toFile) return;
            printer.setOutputFileName(QString());
            std::error_code ec;
            std::filesystem::remove(temp, ec);
        }
    } reset{printer, toFile, temp};
    if (toFile) {
        // Set explicitly because Qt derives PDF output from a .pdf ending, and the temporary name
        // ends in .tmp.
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(Q(temp));
    }

    QPainter painter;
    if (!painter.begin(&printer))
        throw EVexoError(toFile ? "cannot write " + outputFile
                                : std::string("the printer cannot start the job"));
    try {
        TPrintPages pages(form, printer, painter);
        pages.Run(version, logo);
    } catch (...) {
        // The job is aborted before the painter ends, so that the unfinished pages are not
        // completed as a normal job. The original exception then goes on to the caller, which
        // turns it into a message.
        printer.abort();
        painter.end();
        throw;
    }
    // Ending the painter finishes the document, so it has to come before the file is moved to its
    // final name.
    if (!painter.end())
        throw EVexoError(toFile ? "cannot write " + outputFile : std::string("the print job failed"));
    if (toFile) {
        std::string error;
        if (!ReplaceFileAtomic(temp, outputFile, error)) throw EVexoError(error);
    }
}

}  // namespace vexo
