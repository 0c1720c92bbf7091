/*
 * Runs the dialog in which the user picks dark, flat, flat dark and bias frames, and hands the
 * choice back to the caller. ExecuteCalibDialog fills the four lists, runs the form modally and
 * writes the choice back only after OK. While the form is open, the list texts are the sole store
 * of that choice; SetLists and Lists convert to and from it. Each list and its buttons carry their
 * kind in a Tag property, so three slots serve all four kinds. Picking files goes through the
 * replaceable CalibChooseFiles, and a change to a list clears the memo.
 */
#include "VexoCalibFormUnit.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

#include "VexoCommon.h"
#include "VexoFormLayout.h"
#include "VexoShellServices.h"

namespace vexo {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

constexpr int kFormW = 760, kFormH = 640;
constexpr int kIntroH = 80;
constexpr int kMemoH = 110, kBottomH = 50;
// Design height left for the lists: 640 - (8 + 80 + 8) - 110 - 50 = 384. The same 96 above the
// lists reappears where pnLists is placed, so the two must change together.
constexpr int kListsH = kFormH - (8 + kIntroH + 8) - kMemoH - kBottomH;
constexpr int kGapX = 8, kGapY = 6;
// Two boxes and three gaps fill the width: (760 - 24) / 2 = 368. The height has one gap between
// the rows and one below them: (384 - 12) / 2 = 186. The grid's margins and spacings must match
// this.
constexpr int kBoxW = (kFormW - 3 * kGapX) / 2;
constexpr int kBoxH = (kListsH - 2 * kGapY) / 2;
constexpr int kBoxTop = 22;  // below the group box's caption
constexpr int kButtonsW = 96;

const char* const kIntroText =
    "Each image becomes (image - dark) / normalised flat + the median of the dark (the background level "
    "stays). "
    "Every part is optional: with a dark only, only the dark is subtracted (as before). One file of a kind "
    "is used "
    "directly; two files are averaged, more are combined by the per-pixel median. Each flat is reduced by "
    "the flat "
    "dark (or the bias) and normalised by its own median. With a bias the thermal part (dark - bias) is "
    "scaled to "
    "the EXPTIME of FITS images whose exposure differs. The frames must have the size, binning and "
    "orientation of "
    "the images (FITS, PNG, TIFF, ...).";

// Brings an out-of-range kind to the nearest valid one, so -1 becomes 0 and a too large number
// becomes the last kind.
int ClampKind(int kind) { return std::clamp(kind, 0, kVexoCalibKindCount - 1); }

// The report's lines end with CR LF or LF; the memo wants plain LF.
QString MemoText(const std::string& text) {
    QString t = Q(text);
    t.replace("\r\n", "\n");
    return t;
}

QString FolderOf(const QString& file) { return QFileInfo(file).absolutePath(); }

}  // namespace

const char* const kCalibFramesFilter =
    "Images "
    "(*.fits;*.fit;*.fts;*.png;*.tif;*.tiff;*.bmp;*.jpg;*.jpeg)|*.fits;*.fit;*.fts;*.png;*.tif;*.tiff;*.bmp;"
    "*.jpg;*.jpeg|All files (*.*)|*.*";

// Splits the filter at '|' into caption and pattern pairs and rebuilds each as one name filter.
// "Images (*.fits;*.fit)|*.fits;*.fit" becomes "Images (*.fits *.fit)". A last part without a
// partner is dropped by the loop's condition.
QStringList DialogNameFilters(const std::string& filter) {
    const QStringList parts = Q(filter).split('|');
    QStringList out;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString name = parts[i];
        // The toolkit shows the patterns from the brackets; "*.*" means every file here.
        const int open = name.indexOf('(');
        // The caption's own bracket is cut off because a new one with space-separated patterns is
        // appended below; a caption without a bracket stays whole.
        if (open >= 0) name = name.left(open).trimmed();
        QStringList patterns = parts[i + 1].split(';', Qt::SkipEmptyParts);
        // Read as a plain wildcard, "*.*" would demand a dot in the name, so files without an
        // extension would be hidden.
        for (QString& p : patterns)
            if (p == "*.*") p = "*";
        out << name + " (" + patterns.join(' ') + ")";
    }
    return out;
}

TCalibChooseFiles CalibChooseFiles;

// Installs the default chooser, which runs the form's own dialog modally. On a cancelled dialog it
// returns false and leaves the file list as it was.
void ResetCalibChooseFiles() {
    CalibChooseFiles = [](TVexoCalibForm& form, QStringList& files) {
        if (form.OpenFramesDialog->exec() != QDialog::Accepted) return false;
        files = form.OpenFramesDialog->selectedFiles();
        return true;
    };
}

namespace {
// Installs the default during static initialisation. It has to stay below CalibChooseFiles:
// objects of one source file are constructed in the order of their definition, and the function
// object must exist before it is assigned.
struct TChooseFilesDefault {
    TChooseFilesDefault() { ResetCalibChooseFiles(); }
} gChooseFilesDefault;
}  // namespace

// Builds all widgets as children of the form, which deletes them with itself. Positions are given
// in design units to TFormLayout; values handed straight to Qt go through DesignPx or DesignSize
// first.
TVexoCalibForm::TVexoCalibForm(QWidget* owner) : QDialog(owner) {
    setObjectName("VexoCalibForm");
    setWindowTitle("Calibration frames");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    setSizeGripEnabled(true);
    setFont(DesignFont());
    setMinimumSize(DesignSize(600, 480));
    resize(DesignSize(kFormW, kFormH));

    auto* form = new TFormLayout(this, kFormW, kFormH);

    pnBottom = new QWidget(this);
    pnBottom->setObjectName("pnBottom");
    form->Align(pnBottom, alBottom, kBottomH);
    auto* bottom = new TFormLayout(pnBottom, kFormW, kBottomH);
    btCheck = new QPushButton("Check the frames", pnBottom);
    btCheck->setObjectName("btCheck");
    bottom->Place(btCheck, 10, 10, 160, 30);
    btOK = new QPushButton("OK", pnBottom);
    btOK->setObjectName("btOK");
    btOK->setDefault(true);
    // Counted from the right edge: Cancel starts at 760 - 10 - 90 = 660, and OK at 562 ends at
    // 652, which leaves a gap of 8.
    bottom->Place(btOK, kFormW - 10 - 90 - 8 - 90, 10, 90, 30, akTop | akRight);
    btCancel = new QPushButton("Cancel", pnBottom);
    btCancel->setObjectName("btCancel");
    // Push buttons in a QDialog are auto-default unless told otherwise, and one that has the focus
    // would take the Enter key from OK. Cancel, Check and the list buttons therefore switch it
    // off.
    btCancel->setAutoDefault(false);
    bottom->Place(btCancel, kFormW - 10 - 90, 10, 90, 30, akTop | akRight);
    btCheck->setAutoDefault(false);

    MemoInfo = new QPlainTextEdit(this);
    MemoInfo->setObjectName("MemoInfo");
    MemoInfo->setReadOnly(true);
    MemoInfo->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QFont mono = font();
    // The families are tried in this order; the style hint lets Qt look for another fixed-width
    // font if none is installed.
    mono.setFamilies({"Consolas", "DejaVu Sans Mono", "Liberation Mono", "Courier New"});
    mono.setStyleHint(QFont::Monospace);
    MemoInfo->setFont(mono);
    form->Align(MemoInfo, alBottom, kMemoH);

    lbIntro = new QLabel(Q(kIntroText), this);
    lbIntro->setObjectName("lbIntro");
    lbIntro->setWordWrap(true);
    lbIntro->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The intro keeps its design height unless the font on this system needs more lines; the
    // lists give up that height.
    const int introNeeded =
        lbIntro->fontMetrics()
            .boundingRect(QRect(0, 0, DesignPx(kFormW - 20), 100000), Qt::TextWordWrap, lbIntro->text())
            .height();
    // Converts the pixels back to design units, rounds up and adds 2 as a reserve. At a scale of
    // 1.5, 150 pixels give 100 + 2 = 102, which beats the minimum of 80.
    const int introH = std::max(kIntroH, static_cast<int>(std::ceil(introNeeded / DesignScale())) + 2);
    form->Place(lbIntro, 10, 8, kFormW - 20, introH, akLeft | akTop | akRight);

    pnLists = new QWidget(this);
    pnLists->setObjectName("pnLists");
    // The top moves down by as much as the height shrinks, so the lower edge stays at 480: 96 +
    // 384 with the normal intro, 118 + 362 with an intro of 102.
    form->Place(pnLists, 0, 8 + introH + 8, kFormW, kListsH - (introH - kIntroH), akAll);
    auto* grid = new QGridLayout(pnLists);
    grid->setContentsMargins(DesignPx(kGapX), 0, DesignPx(kGapX), DesignPx(kGapY));
    grid->setHorizontalSpacing(DesignPx(kGapX));
    grid->setVerticalSpacing(DesignPx(kGapY));
    // NewKindBox makes the boxes children of pnLists and fills the list and button fields through
    // its reference parameters, so pnLists must exist by now.
    gbDark = NewKindBox(vckDark, "gbDark", "Dark (same exposure and temperature as the images)", "lbDark",
                        "btDark", lbDark, btDarkAdd, btDarkRemove, btDarkClear);
    gbFlat = NewKindBox(vckFlat, "gbFlat", "Flat (evenly lit field)", "lbFlat", "btFlat", lbFlat, btFlatAdd,
                        btFlatRemove, btFlatClear);
    gbFlatDark = NewKindBox(vckFlatDark, "gbFlatDark", "Flat dark (exposure of the flats)", "lbFlatDark",
                            "btFlatDark", lbFlatDark, btFlatDarkAdd, btFlatDarkRemove, btFlatDarkClear);
    gbBias = NewKindBox(vckBias, "gbBias", "Bias / offset (shortest exposure, optional)", "lbBias", "btBias",
                        lbBias, btBiasAdd, btBiasRemove, btBiasClear);
    grid->addWidget(gbDark, 0, 0);
    grid->addWidget(gbFlat, 0, 1);
    grid->addWidget(gbFlatDark, 1, 0);
    grid->addWidget(gbBias, 1, 1);

    OpenFramesDialog = new QFileDialog(this);
    OpenFramesDialog->setObjectName("OpenFramesDialog");
    OpenFramesDialog->setFileMode(QFileDialog::ExistingFiles);
    OpenFramesDialog->setAcceptMode(QFileDialog::AcceptOpen);
    OpenFramesDialog->setNameFilters(DialogNameFilters(DialogFilterText(kCalibFramesFilter)));

    connect(btCheck, &QPushButton::clicked, this, &TVexoCalibForm::CheckClick);
    connect(btOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Builds one group box with its list on the left and a column of three buttons on the right, and
// stores the new widgets in the caller's fields. The prefix and a suffix form the button names,
// for example "btDark" and "Add".
QGroupBox* TVexoCalibForm::NewKindBox(int kind, const char* boxName, const char* caption,
                                      const char* listName, const char* prefix, QListWidget*& list,
                                      QPushButton*& add, QPushButton*& remove, QPushButton*& clear) {
    auto* box = new QGroupBox(caption, pnLists);
    box->setObjectName(boxName);
    auto* layout = new TFormLayout(box, kBoxW, kBoxH);
    list = new QListWidget(box);
    list->setObjectName(listName);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setProperty("Tag", kind);
    // The list is 368 - 6 - 96 - 6 = 260 wide and ends at 266, just where the button column
    // begins.
    layout->Place(list, 6, kBoxTop, kBoxW - 6 - kButtonsW - 6, kBoxH - kBoxTop - 6, akAll);
    auto* buttons = new QWidget(box);
    buttons->setObjectName(QString(prefix) + "Buttons");
    layout->Place(buttons, kBoxW - 6 - kButtonsW, kBoxTop, kButtonsW, kBoxH - kBoxTop - 6,
                  akTop | akRight | akBottom);
    auto* bl = new TFormLayout(buttons, kButtonsW, kBoxH - kBoxTop - 6);
    const char* texts[3] = {"Add...", "Remove", "Clear"};
    const char* suffixes[3] = {"Add", "Remove", "Clear"};
    // The three arrays run in parallel: entry i holds the caption, name suffix, target field and
    // slot of the same button, so their order must agree.
    QPushButton** targets[3] = {&add, &remove, &clear};
    void (TVexoCalibForm::*handlers[3])() = {&TVexoCalibForm::AddClick, &TVexoCalibForm::RemoveClick,
                                             &TVexoCalibForm::ClearClick};
    for (int i = 0; i < 3; ++i) {
        auto* b = new QPushButton(texts[i], buttons);
        b->setObjectName(QString(prefix) + suffixes[i]);
        // SenderKind reads this tag to find the list a button belongs to; without it every button
        // would act on kind 0.
        b->setProperty("Tag", kind);
        b->setAutoDefault(false);
        // Buttons of 30 at a step of 36 leave gaps of 6, and the offset of 3 centres a width of 90
        // in the column of 96.
        bl->Place(b, 3, 36 * i, 90, 30);
        connect(b, &QPushButton::clicked, this, handlers[i]);
        *targets[i] = b;
    }
    return box;
}

// Since the kind is clamped first, the default branch stands for bias alone.
QListWidget* TVexoCalibForm::KindList(int kind) const {
    switch (ClampKind(kind)) {
        case vckDark:
            return lbDark;
        case vckFlat:
            return lbFlat;
        case vckFlatDark:
            return lbFlatDark;
        default:
            return lbBias;
    }
}

// Replaces the content of all four lists. Entries are taken over in order and without the
// duplicate check that AddClick makes.
void TVexoCalibForm::SetLists(const TVexoCalibFiles& files) {
    for (int k = 0; k < kVexoCalibKindCount; ++k) {
        QListWidget* list = KindList(k);
        list->clear();
        for (const std::string& f : files[k]) list->addItem(Q(f));
    }
}

// Reads the paths back from the item texts, so an item must show the full path and nothing else.
// The order counts, because the first dark becomes the single dark.
TVexoCalibFiles TVexoCalibForm::Lists() const {
    TVexoCalibFiles files;
    for (int k = 0; k < kVexoCalibKindCount; ++k) {
        const QListWidget* list = KindList(k);
        for (int i = 0; i < list->count(); ++i) files[k].push_back(S(list->item(i)->text()));
    }
    return files;
}

// Works only inside a slot called by a signal. On a direct call sender() is null and the kind is
// 0, as it is for a sender without a Tag.
int TVexoCalibForm::SenderKind() const {
    const QObject* s = sender();
    return ClampKind(s ? s->property("Tag").toInt() : 0);
}

void TVexoCalibForm::AddClick() {
    const int kind = SenderKind();
    std::string name = CalibKindName(static_cast<TVexoCalibKind>(kind));
    // The cast to unsigned char matters, as tolower is undefined for negative char values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    OpenFramesDialog->setWindowTitle(Q("Add " + name + " frames"));
    QStringList chosen;
    // Leaves before anything is touched, so a cancelled choice keeps both the list and the report.
    // The first test avoids calling an empty function object, which would throw.
    if (!CalibChooseFiles || !CalibChooseFiles(*this, chosen)) return;
    QListWidget* list = KindList(kind);
    for (const QString& f : chosen) {
        bool present = false;
        // Compares the exact path text. Items added earlier in this loop are seen too, so a file
        // named twice in one choice is added once.
        for (int i = 0; i < list->count() && !present; ++i) present = list->item(i)->text() == f;
        if (!present) list->addItem(f);
    }
    // The next Add, of whichever kind, starts in the folder of the last chosen file, even if that
    // file was already listed.
    if (!chosen.isEmpty()) OpenFramesDialog->setDirectory(FolderOf(chosen.back()));
    MemoInfo->clear();
}

void TVexoCalibForm::RemoveClick() {
    QListWidget* list = KindList(SenderKind());
    // Runs from the end because taking an item shifts those after it; counting up would skip the
    // neighbour. takeItem passes ownership to the caller, hence the delete.
    for (int i = list->count() - 1; i >= 0; --i)
        if (list->item(i)->isSelected()) delete list->takeItem(i);
    MemoInfo->clear();
}

void TVexoCalibForm::ClearClick() {
    KindList(SenderKind())->clear();
    MemoInfo->clear();
}

// Builds a report from the current lists and shows it in the memo without changing the choice.
// Exceptions end here and become an error text, since Qt does not support them passing through its
// event loop.
void TVexoCalibForm::CheckClick() {
    const TVexoCalibFiles files = Lists();
    if (CalibFileCount(files) == 0) {
        MemoInfo->setPlainText("No calibration frame chosen - the images are used as loaded.");
        return;
    }
    // Override cursors form a stack, so each set needs one restore. The destructor does it during
    // unwinding too, before a handler runs.
    struct TWaitCursor {
        TWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
        ~TWaitCursor() { QApplication::restoreOverrideCursor(); }
    };
    std::string text;
    try {
        TWaitCursor wait;
        CalibReport(text, files);
    } catch (const std::exception& e) {
        // Replaces whatever part of the report was already written when the exception came.
        text = std::string("ERROR: ") + e.what();
    } catch (...) {
        text = "ERROR: the frames could not be combined";
    }
    MemoInfo->setPlainText(MemoText(text));
}

bool ExecuteCalibDialog(QWidget* owner, std::string& singleDark, TVexoCalibFiles& files,
                        const std::string& initialDir) {
    std::unique_ptr<TVexoCalibForm> form = std::make_unique<TVexoCalibForm>(owner);
    // The separately kept single dark is shown as the first entry of the dark list.
    form->SetLists(MergeSingleDark(files, singleDark));
    form->MemoInfo->clear();
    std::error_code ec;
    // The error_code overload does not throw for a missing folder, so a stale path falls through
    // to the folder of the single dark. With neither, the file dialog keeps its own start folder.
    if (!initialDir.empty() && std::filesystem::is_directory(initialDir, ec))
        form->OpenFramesDialog->setDirectory(Q(initialDir));
    else if (!singleDark.empty())
        form->OpenFramesDialog->setDirectory(FolderOf(Q(singleDark)));
    if (form->exec() != QDialog::Accepted) return false;
    // Reached only after OK. This is the one place that writes to the caller's variables, which is
    // why Cancel needs no undo.
    SplitSingleDark(form->Lists(), singleDark, files);
    return true;
}

// With a null owner the caller has to delete the returned form.
QWidget* CreateCalibFormForTour(QWidget* owner) { return new TVexoCalibForm(owner); }

namespace {
// Registers the factory before main runs; the form itself is created only when the factory is
// called.
struct TCalibTourRegistration {
    TCalibTourRegistration() { RegisterGuiTourDialog("Calibration frames", CreateCalibFormForTour); }
};
// The tour shows the dialogs in the order of the program's units: calibration frames, About,
// protocol. The linker's order of static initialisation is not that order, hence priorities
// (the protocol window registers with the default one, after these).
__attribute__((init_priority(60001))) TCalibTourRegistration gCalibTourRegistration;
}  // namespace

}  // namespace vexo
