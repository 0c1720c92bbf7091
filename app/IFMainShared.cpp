/*
 * Splits paths, reads typed numbers and creates labels, pictures, lists and text boxes with
 * uniform settings for the pages of the program. The widgets are created with the given parent,
 * which deletes them as usual in Qt. Widths and font sizes pass through DesignPx. The functions
 * keep no state of their own; the one shared item is the popup menu, which carries the picture it
 * was opened for as a property.
 */
#include "IFMainShared.h"

#include <QFont>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTreeWidget>
#include <QVariant>
#include <filesystem>

#include "VexoDraw.h"
#include "VexoFormLayout.h"
#include "VexoTypes.h"
#include "VexoZoom.h"

namespace fs = std::filesystem;

namespace vexo {

namespace {

const char* kPictureHint = "Mouse wheel: zoom, drag: move, double click: whole picture, right button: save";

}  // namespace

std::string FileNameOnly(const std::string& path) { return fs::path(path).filename().string(); }
// A bare name such as "b.png" has no folder and gives an empty string.
std::string FolderOf(const std::string& path) {
    std::string f = fs::path(path).parent_path().string();
    return f;
}

// A typed number: the first ',' becomes '.', blanks are trimmed, then '.' is the only
// decimal separator (a second comma makes the text invalid).
bool ParseTypedNumber(const std::string& text, double& value) {
    // "632,8" becomes 632.8. "1,234,5" becomes "1.234,5" and is refused for its second comma. An
    // empty text is refused too, and value is then left alone.
    std::string s = text;
    if (auto p = s.find(','); p != std::string::npos) s[p] = '.';
    s = TrimText(s);
    if (s.empty() || s.find(',') != std::string::npos) return false;
    return TryStrToFloatInv(s, value);
}

QLabel* NewLabel(QWidget* parent, const char* text, bool wrap, bool grey) {
    auto* l = new QLabel(QString::fromUtf8(text), parent);
    // File names and messages are shown as they are; a name like "a<b>c.png" is no markup.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(wrap);
    if (wrap) l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (grey) l->setStyleSheet("color: gray;");
    return l;
}

// The picture is also the context of the connection, so the handler ends with it. The menu is held
// as a plain pointer and must live as long as the picture can be clicked.
TPictureControl* NewPicture(QWidget* parent, const char* name, QMenu* menu) {
    auto* p = new TPictureControl(parent);
    p->setObjectName(name);
    p->setToolTip(kPictureHint);
    p->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(p, &QWidget::customContextMenuRequested, p, [p, menu](const QPoint& pos) {
        // The menu is shared: it learns which picture it serves before it shows.
        menu->setProperty("vexoPopupImage", QVariant::fromValue<QObject*>(p));
        // The click position is relative to the picture, while popup expects screen coordinates.
        menu->popup(p->mapToGlobal(pos));
    });
    return p;
}

void MessagePicture(TPictureControl* picture, const std::string& text) { DrawMessagePicture(*picture, text); }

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
    // The labels have to be set first: they create the columns whose widths are set here.
    for (size_t i = 0; i < columns.size(); ++i)
        lv->setColumnWidth(static_cast<int>(i), DesignPx(columns[i].second));
    return lv;
}

// Fixed pitch and no wrapping keep tabular text aligned; the style hint asks for another
// monospaced font if the named one is absent.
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

}  // namespace vexo
