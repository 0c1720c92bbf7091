/*
 * Turns bounds drawn in design pixels into widget geometry. Place and Align record an entry for
 * each child; when Qt calls setGeometry, Compute cuts the aligned strips in entry order, then
 * gives the anchored and client children their rectangles. BoundsFor runs the same calculation
 * without moving a widget. The layout owns its layout items, while the widgets belong to their
 * parent.
 */
#include "VexoFormLayout.h"

#include <QFont>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "VexoShellServices.h"
#include "VexoTypes.h"

namespace vexo {

// At 96 dpi this is 0.8, so a design length of 90 becomes 72 pixels.
double DesignScale() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return 1.0;
    const double dpi = screen->logicalDotsPerInch();
    return dpi > 0 ? dpi / kFormDesignDpi : 1.0;
}

int DesignPx(double designPixels) { return RoundToInt(designPixels * DesignScale()); }

QSize DesignSize(int w, int h) { return QSize(DesignPx(w), DesignPx(h)); }

QFont DesignFont() {
    QFont f;
    // Qt tries the families in this order and takes the first one installed.
    f.setFamilies({"Segoe UI", "Liberation Sans", "Arial", "Helvetica", "DejaVu Sans"});
    // Qt rejects a pixel size of 0 or less, hence the lower bound of 1.
    f.setPixelSize(std::max(1, DesignPx(15)));
    return f;
}

TFormLayout::TFormLayout(QWidget* parent, int designWidth, int designHeight)
    : QLayout(parent), designW_(designWidth), designH_(designHeight) {
    setContentsMargins(0, 0, 0, 0);
    setSpacing(0);
}

// Deleting a QWidgetItem leaves its widget alive; the parent widget deletes that.
TFormLayout::~TFormLayout() {
    for (auto& e : entries_) delete e.item;
}

// addChildWidget makes the widget a child of the layout's parent and takes it out of any earlier
// layout. The item is built here because addWidget would go through addItem, which has no bounds
// to record.
QWidget* TFormLayout::Place(QWidget* w, int x, int y, int width, int height, int anchors) {
    addChildWidget(w);
    Entry e;
    e.item = new QWidgetItem(w);
    e.design = QRect(x, y, width, height);
    e.anchors = anchors;
    entries_.push_back(e);
    invalidate();
    return w;
}

// The order of calls decides the result: a top strip added before a left one runs the full width,
// added after it only the width left over.
QWidget* TFormLayout::Align(QWidget* w, TFormAlign align, int size) {
    addChildWidget(w);
    Entry e;
    e.item = new QWidgetItem(w);
    e.align = align;
    e.size = size;
    entries_.push_back(e);
    invalidate();
    return w;
}

void TFormLayout::addItem(QLayoutItem* item) {
    Entry e;
    e.item = item;
    entries_.push_back(e);
}

QLayoutItem* TFormLayout::itemAt(int index) const {
    return index >= 0 && index < static_cast<int>(entries_.size()) ? entries_[index].item : nullptr;
}

// Ownership of the item passes to the caller, since the destructor no longer sees it.
QLayoutItem* TFormLayout::takeAt(int index) {
    if (index < 0 || index >= static_cast<int>(entries_.size())) return nullptr;
    QLayoutItem* item = entries_[index].item;
    entries_.erase(entries_.begin() + index);
    return item;
}

int TFormLayout::count() const { return static_cast<int>(entries_.size()); }

QSize TFormLayout::sizeHint() const { return DesignSize(designW_, designH_); }

// The children set no lower limit, so the container may become smaller than its design; Compute
// then clamps sizes to 0.
QSize TFormLayout::minimumSize() const { return QSize(0, 0); }

void TFormLayout::Compute(const QRect& r, std::vector<QRect>& out) const {
    // A form enlarged by the font fit scales its design on top of the screen's density.
    const double fit = FormFitScale(parentWidget());
    // Hides the namespace's DesignPx so that density and fit are multiplied before one rounding;
    // rounding twice could be a pixel off.
    auto DesignPx = [fit](double designPixels) {
        return RoundToInt(designPixels * vexo::DesignScale() * fit);
    };
    out.assign(entries_.size(), QRect());
    QRect client = r;
    // Surplus over the scaled design size, negative when the container is smaller. The anchors
    // below distribute it.
    const int dx = r.width() - DesignPx(designW_);
    const int dy = r.height() - DesignPx(designH_);
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        const int s = DesignPx(e.size);
        switch (e.align) {
            case alTop:
                out[i] = QRect(client.left(), client.top(), client.width(), std::min(s, client.height()));
                client.setTop(client.top() + out[i].height());
                break;
            case alBottom:
                // QRect::bottom() is top + height - 1, hence the + 1: in a client area from 0 to
                // 99 a strip of 20 starts at 80. The min keeps a strip within what is left.
                out[i] = QRect(client.left(), client.bottom() + 1 - std::min(s, client.height()),
                               client.width(), std::min(s, client.height()));
                client.setBottom(client.bottom() - out[i].height());
                break;
            case alLeft:
                out[i] = QRect(client.left(), client.top(), std::min(s, client.width()), client.height());
                client.setLeft(client.left() + out[i].width());
                break;
            case alRight:
                out[i] = QRect(client.right() + 1 - std::min(s, client.width()), client.top(),
                               std::min(s, client.width()), client.height());
                client.setRight(client.right() - out[i].width());
                break;
            case alClient:
            case alNone:
                break;
        }
    }
    // Needs a second pass because the client area is final only after all strips are cut, wherever
    // the alClient child stands in the order.
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        if (e.align == alClient) {
            out[i] = client;
            continue;
        }
        if (e.align != alNone) continue;
        int x = DesignPx(e.design.x()), y = DesignPx(e.design.y());
        int w = DesignPx(e.design.width()), h = DesignPx(e.design.height());
        const bool l = e.anchors & akLeft, rt = e.anchors & akRight;
        const bool t = e.anchors & akTop, b = e.anchors & akBottom;
        // With 100 pixels of surplus width, a child anchored left and right grows by 100, one
        // anchored right moves by 100, one with neither moves by 50, and one anchored left stays.
        // Height works the same way.
        if (l && rt)
            w += dx;
        else if (rt)
            x += dx;
        else if (!l)
            x += dx / 2;
        if (t && b)
            h += dy;
        else if (b)
            y += dy;
        else if (!t)
            y += dy / 2;
        out[i] = QRect(r.left() + x, r.top() + y, std::max(w, 0), std::max(h, 0));
    }
}

QRect TFormLayout::BoundsFor(const QWidget* w, const QRect& parent) const {
    std::vector<QRect> rects;
    Compute(parent, rects);
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].item->widget() == w) return rects[i];
    return {};
}

void TFormLayout::setGeometry(const QRect& r) {
    QLayout::setGeometry(r);
    // Design bounds count from the container's own corner, as in a designed form: a group
    // box's title and frame margins are part of the design, not an offset on top of it.
    const QRect area = parentWidget() ? parentWidget()->rect() : r;
    std::vector<QRect> rects;
    Compute(area, rects);
    for (size_t i = 0; i < entries_.size(); ++i) {
        // Widgets take their bounds as given, like the controls of a designed form; a style's
        // layout margins would otherwise shift them off the design.
        if (QWidget* w = entries_[i].item->widget())
            w->setGeometry(rects[i]);
        else
            entries_[i].item->setGeometry(rects[i]);
    }
}

}  // namespace vexo
