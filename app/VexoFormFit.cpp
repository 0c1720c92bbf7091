/*
 * Enlarges the program's own forms by a font factor from the environment, then repairs wrapped
 * labels that became too low, and can list layout faults as text. InstallFontFit reads the factor
 * and hooks an application-wide event filter; when a window is shown, the filter has it scaled
 * once, with a marker on the form recording that. Scaling first records the original bounds, then
 * resizes the form and its controls, and a label pass follows at once and again from the event
 * loop. The audit is separate and changes nothing, but walks the same control tree and uses the
 * same text measuring.
 */
#include "VexoFormFit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "VexoFormLayout.h"
#include "VexoTypes.h"

namespace vexo {

namespace {

// Stays at 1.0, meaning no scaling, until InstallFontFit has read the environment.
double gFactor = 1.0;
// Four times the design size is more than any system font setting asks for.
constexpr double kMaxFontFit = 4.0;
// Non-null means the filter is installed; InstallFontFit relies on this to do its work only once.
std::unique_ptr<TFontFitHandler> gHandler;

std::string S(const QString& s) { return s.toStdString(); }
QString Q(const std::string& s) { return QString::fromStdString(s); }

// The Qt class a widget is built on: the first class in its ancestry that the toolkit declares.
QString ToolkitBase(const QWidget* w) {
    // className() includes the namespace, so a form class in vexo starts with 'v' and is passed
    // over until, for example, QDialog is reached.
    for (const QMetaObject* m = w->metaObject(); m; m = m->superClass()) {
        const QString name = QString::fromLatin1(m->className());
        if (name.startsWith('Q')) return name;
    }
    return "QWidget";
}

// Qt gives inner helper widgets names such as qt_scrollarea_viewport; they belong to their control
// and are not handled on their own.
bool IsToolkitInternal(const QWidget* w) { return w->objectName().startsWith(QLatin1String("qt_")); }

// Containers whose children we walk; the toolkit's compound controls (edits, lists, combo
// boxes, ...) are leaves even though they have child widgets of their own.
bool IsContainer(const QWidget* w) {
    if (qobject_cast<const QTabWidget*>(w) || qobject_cast<const QStackedWidget*>(w) ||
        qobject_cast<const QScrollArea*>(w) || qobject_cast<const QGroupBox*>(w) ||
        qobject_cast<const QSplitter*>(w) || qobject_cast<const QToolBar*>(w))
        return true;
    // The names are compared exactly on purpose. A QLabel inherits QFrame, but its toolkit base is
    // "QLabel", so it remains a leaf; a qobject_cast to QFrame would take it for a container.
    const QString base = ToolkitBase(w);
    return base == "QWidget" || base == "QFrame" || base == "QDialog" || base == "QMainWindow";
}

std::vector<QWidget*> ChildControls(const QWidget* w) {
    std::vector<QWidget*> out;
    // The pages are not direct children of a tab widget, which keeps them in an inner stack, so
    // they are asked for by index. Pages that are not showing are included.
    if (auto* tabs = qobject_cast<const QTabWidget*>(w)) {
        for (int i = 0; i < tabs->count(); ++i) out.push_back(tabs->widget(i));
        return out;
    }
    if (auto* stack = qobject_cast<const QStackedWidget*>(w)) {
        for (int i = 0; i < stack->count(); ++i) out.push_back(stack->widget(i));
        return out;
    }
    if (auto* scroll = qobject_cast<const QScrollArea*>(w)) {
        if (scroll->widget()) out.push_back(scroll->widget());
        return out;
    }
    if (!IsContainer(w)) return out;
    for (QObject* o : w->children()) {
        auto* c = qobject_cast<QWidget*>(o);
        // A window owned by this widget is a form of its own and gets fitted when it is shown
        // itself.
        if (!c || c->isWindow() || IsToolkitInternal(c)) continue;
        out.push_back(c);
    }
    return out;
}

// Children that a container places itself: pages, tool bars, splitters and any layout of the
// toolkit. The design layout of the forms is scaled through the form's fit factor instead.
bool PlacedByParent(const QWidget* parent) {
    if (qobject_cast<const QTabWidget*>(parent) || qobject_cast<const QStackedWidget*>(parent) ||
        qobject_cast<const QScrollArea*>(parent) || qobject_cast<const QToolBar*>(parent) ||
        qobject_cast<const QSplitter*>(parent))
        return true;
    return parent->layout() != nullptr;
}

// True for controls placed by TFormLayout. Their parent has a layout, so PlacedByParent holds as
// well, but they must still be recorded to get their constraints and columns scaled.
bool InDesignLayout(const QWidget* w) {
    const QWidget* p = w->parentWidget();
    return p && dynamic_cast<const TFormLayout*>(p->layout()) != nullptr;
}

QRect WorkArea(const QWidget* w) {
    // Without any screen the area is 65536 pixels square, so that limiting a form to it has no
    // practical effect.
    const QScreen* s = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    return s ? s->availableGeometry() : QRect(0, 0, 1 << 16, 1 << 16);
}

int Scaled(int v, double f) { return RoundToInt(v * f); }

int ScaleConstraint(int v, double f) {
    // 0 and QWIDGETSIZE_MAX mean "no limit" and must stay exactly that. A real limit of 200
    // becomes 300 at factor 1.5.
    if (v <= 0 || v >= QWIDGETSIZE_MAX) return v;
    return std::min(QWIDGETSIZE_MAX, Scaled(v, f));
}

// A fixed size (minimum equal to maximum) stays fixed, since both go through the same rounding. A
// raised minimum can enlarge the widget at once, so callers that need the old bounds must take
// them beforehand.
void ScaleConstraints(QWidget* w, double f) {
    const QSize mn = w->minimumSize(), mx = w->maximumSize();
    w->setMinimumSize(ScaleConstraint(mn.width(), f), ScaleConstraint(mn.height(), f));
    w->setMaximumSize(ScaleConstraint(mx.width(), f), ScaleConstraint(mx.height(), f));
}

void ScaleColumns(QWidget* w, double f) {
    if (auto* tree = qobject_cast<QTreeView*>(w)) {
        QHeaderView* h = tree->header();
        for (int i = 0; i < h->count(); ++i) {
            const auto mode = h->sectionResizeMode(i);
            // Sections in the other modes get their width from the header itself, from the free
            // space or the contents.
            if (mode == QHeaderView::Interactive || mode == QHeaderView::Fixed)
                h->resizeSection(i, Scaled(h->sectionSize(i), f));
        }
    } else if (auto* table = qobject_cast<QTableView*>(w)) {
        QHeaderView* h = table->horizontalHeader();
        for (int i = 0; i < h->count(); ++i) h->resizeSection(i, Scaled(h->sectionSize(i), f));
    }
}

struct TRecorded {
    // Guarded, because resize handlers that run during scaling may delete controls.
    QPointer<QWidget> Control;
    QRect Bounds;
    bool Managed = false;  // placed by the design layout: only constraints and columns
};

// Collects the original bounds, parents before their children. Controls placed by a foreign
// container are left out but still descended into: a tab page is not recorded, while a label
// placed freely on it is.
void Record(const QWidget* container, std::vector<TRecorded>& out) {
    const bool placed = PlacedByParent(container);
    for (QWidget* c : ChildControls(container)) {
        const bool managed = InDesignLayout(c);
        if (!placed || managed) out.push_back({c, c->geometry(), managed});
        Record(c, out);
    }
}

// Runs the resize handlers although no size has changed (old and new size are equal), so that code
// placing controls by hand sees the new label heights. The event is sent, not posted: the handlers
// have finished when this returns, parents before children.
void SendResizeHandlers(QWidget* w) {
    QResizeEvent e(w->size(), w->size());
    QCoreApplication::sendEvent(w, &e);
    for (QWidget* c : ChildControls(w)) SendResizeHandlers(c);
}

bool FitSecondPass(QWidget* form) {
    if (!FitWrappedLabels(form)) return false;
    SendResizeHandlers(form);
    return true;
}

// ---- wrapped labels ----------------------------------------------------------------------

bool IsWrappedLabel(const QWidget* w) {
    auto* l = qobject_cast<const QLabel*>(w);
    // Empty labels are excluded because MeasureText reports one line's height even for empty text,
    // which would make them grow.
    return l && l->wordWrap() && !l->text().isEmpty();
}

// Container pass; returns whether anything changed and the height the form still lacks.
bool ContainerPass(QWidget* container, bool isForm, int& formLacking) {
    if (!isForm && container->layout() != nullptr) return false;  // arranges its children itself
    bool changed = false;
    // Inner containers go first: if one grows, the loop below sees its new height and pushes the
    // controls beneath it down.
    for (QWidget* c : ChildControls(container))
        if (IsContainer(c) && !c->isWindow() && ChildControls(c).size() > 0)
            changed |= ContainerPass(c, false, formLacking);
    if (container->layout() != nullptr) return changed;

    std::vector<QWidget*> flowing;
    for (QWidget* c : ChildControls(container)) {
        // isHidden is false for a control whose page is merely not showing, so the labels on
        // background tabs are fitted too. Controls hidden explicitly neither push nor get pushed.
        if (c->isHidden()) continue;
        if (IsWrappedLabel(c)) {
            auto* l = static_cast<QLabel*>(c);
            const int needed = MeasureText(l, S(l->text()), l->width()).Height;
            if (l->height() < needed) {
                // The 2 spare pixels are not part of the test above, so a label that was just
                // fitted is not enlarged again by the second pass.
                l->resize(l->width(), needed + 2);
                changed = true;
            }
        }
        flowing.push_back(c);
    }
    // Top to bottom, then left to right: each control is compared only with those before it, and a
    // shift moves only those from it onwards.
    std::stable_sort(flowing.begin(), flowing.end(), [](const QWidget* a, const QWidget* b) {
        return a->y() != b->y() ? a->y() < b->y() : a->x() < b->x();
    });
    for (size_t i = 0; i < flowing.size(); ++i) {
        QWidget* c = flowing[i];
        const int cTop = c->y();
        int shift = 0;
        for (size_t j = 0; j < i; ++j) {
            const QWidget* e = flowing[j];
            // Controls side by side, with up to 2 pixels of shared width, do not push each other.
            const bool apart = e->x() + e->width() <= c->x() + 2 || c->x() + c->width() <= e->x() + 2;
            if (apart) continue;
            const int eBottom = e->y() + e->height();
            // The first half asks whether c lies below e rather than beside it, the second whether
            // e reaches into it. With e at y 10 grown to height 60 and c at y 40 with height 20,
            // 10 + 10 <= 40 and 70 > 42, so c moves by 30. At y 12, c would count as the same row
            // and stay.
            if (e->y() + std::min(e->height(), c->height()) / 2 <= cTop && eBottom > cTop + 2)
                shift = std::max(shift, eBottom - cTop);
        }
        if (shift > 0) {
            // Everything later in the order moves by the same amount, also in other columns, so
            // rows stay aligned and the sort order stays valid.
            for (size_t k = i; k < flowing.size(); ++k)
                flowing[k]->move(flowing[k]->x(), flowing[k]->y() + shift);
            changed = true;
        }
    }
    if (changed) {
        int bottom = 0;
        for (const QWidget* c : flowing) bottom = std::max(bottom, c->y() + c->height());
        // Lowest edge plus 2 pixels of margin: controls down to 318 in a container 300 high lack
        // 20.
        const int lacking = bottom - container->height() + 2;
        if (lacking > 0) {
            const QWidget* parent = container->parentWidget();
            // A container may grow only where its parent does not dictate its size. Otherwise the
            // lack is handed up to the form, as the largest single value and not as a sum.
            if (!isForm && parent && parent->layout() == nullptr && !PlacedByParent(parent))
                container->resize(container->width(), container->height() + lacking);
            else
                formLacking = std::max(formLacking, lacking);
        }
    }
    return changed;
}

// ---- audit ---------------------------------------------------------------------------------

int M96(const QWidget* w, int x) {
    // Converts a length meant for 96 dpi to the widget's screen: 20 becomes 30 at 144 dpi.
    const QScreen* s = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    const double dpi = s ? s->logicalDotsPerInch() : 96.0;
    return RoundToInt(x * dpi / 96.0);
}

std::string Quoted(const QString& caption) { return "\"" + S(caption.left(60)) + "\""; }

std::string I(int v) { return std::to_string(v); }

std::string BoundsText(const QWidget* w) {
    return "(" + I(w->x()) + "," + I(w->y()) + " " + I(w->width()) + "x" + I(w->height()) + ")";
}

// Appends a line if the control's text does not fit. The control kinds are tried in turn, and
// other kinds yield nothing. Most tests let 2 pixels pass, so rounding is not reported.
void TextChecks(const QWidget* c, const std::string& prefix, TStringArray& list) {
    const std::string path = ControlPath(c);
    if (auto* l = qobject_cast<const QLabel*>(c)) {
        if (l->text().isEmpty()) return;
        if (l->wordWrap()) {
            const int needed = MeasureText(l, S(l->text()), l->width()).Height;
            if (l->height() + 2 < needed)
                list.push_back(FormatInv("%s: TEXT CUT %s (wrapped text needs %d px, height %d): ",
                                         {prefix, path, I(needed), I(l->height())}) +
                               Quoted(l->text()));
        } else {
            // Width 0 asks MeasureText for the unwrapped size.
            const int needed = MeasureText(l, S(l->text()), 0).Width;
            if (l->width() + 2 < needed)
                list.push_back(FormatInv("%s: TEXT CUT %s (one line needs %d px, width %d): ",
                                         {prefix, path, I(needed), I(l->width())}) +
                               Quoted(l->text()));
        }
        return;
    }
    if (qobject_cast<const QCheckBox*>(c) || qobject_cast<const QRadioButton*>(c)) {
        auto* b = static_cast<const QAbstractButton*>(c);
        // The '&' that marks a shortcut key is not drawn, so it must not count towards the width.
        const int needed = MeasureText(b, StripAccelChars(S(b->text())), 0).Width + M96(c, 20);
        if (b->width() + 2 < needed)
            list.push_back(FormatInv("%s: TEXT CUT %s (needs %d px, width %d): ",
                                     {prefix, path, I(needed), I(b->width())}) +
                           Quoted(b->text()));
        return;
    }
    if (auto* b = qobject_cast<const QPushButton*>(c)) {
        const int needed = MeasureText(b, StripAccelChars(S(b->text())), 0).Width + 6;
        if (b->width() < needed)
            list.push_back(FormatInv("%s: TEXT CUT %s (needs %d px, width %d): ",
                                     {prefix, path, I(needed), I(b->width())}) +
                           Quoted(b->text()));
        return;
    }
    if (auto* cb = qobject_cast<const QComboBox*>(c)) {
        // The widest item decides, not the selected one, so the finding does not depend on the
        // current choice.
        int widest = 0;
        for (int i = 0; i < cb->count(); ++i)
            widest = std::max(widest, MeasureText(cb, S(cb->itemText(i)), 0).Width);
        const int needed = widest + M96(c, 26);
        if (cb->count() > 0 && cb->width() + 2 < needed)
            list.push_back(FormatInv("%s: combo items wider than %s (needs %d px, width %d)",
                                     {prefix, path, I(needed), I(cb->width())}));
        return;
    }
    if (auto* g = qobject_cast<const QGroupBox*>(c)) {
        if (g->title().isEmpty()) return;
        const int needed = MeasureText(g, StripAccelChars(S(g->title())), 0).Width + 16;
        if (g->width() < needed)
            list.push_back(FormatInv("%s: TEXT CUT %s caption (needs %d px, width %d)",
                                     {prefix, path, I(needed), I(g->width())}));
    }
}

// Pages of a tab or stacked widget share one rectangle, and scrolled content may exceed its view,
// so overlaps and overhang mean nothing there. The direct children of a window are not checked for
// placement either, only for their texts.
bool ChecksPlacement(const QWidget* control) {
    return !(qobject_cast<const QTabWidget*>(control) || qobject_cast<const QStackedWidget*>(control) ||
             qobject_cast<const QScrollArea*>(control) || control->isWindow());
}

bool IsSplitter(const QWidget* w) {
    return qobject_cast<const QSplitter*>(w) || qobject_cast<const QSplitterHandle*>(w);
}

}  // namespace

double FontFitFactor() {
    const char* v = std::getenv("VEXO_FONT_FIT");
    if (!v || !*v) return 1.0;
    double f = 0;
    std::string text(v);
    // Surrounding blanks are forgiven; anything else that is not a '.' number counts as none.
    const size_t a = text.find_first_not_of(" \t"), b = text.find_last_not_of(" \t");
    // Only blanks: leave before substr, which would throw for a start of npos.
    if (a == std::string::npos) return 1.0;
    text = text.substr(a, b - a + 1);
    // Only '.' separates decimals here: "1,2" is no number.
    if (text.find(',') != std::string::npos || !TryStrToFloatInv(text, f)) return 1.0;
    // Far beyond any font size the design layouts scale controls to tens of thousands of
    // pixels, which the toolkit's painting cannot cope with (crashes, gigabytes of buffers).
    return std::min(f, kMaxFontFit);
}

// The factor as read, which may be below 1.03 although no filter was installed for it.
double InstalledFontFitFactor() { return gFactor; }

void InstallFontFit() {
    if (gHandler) return;
    gFactor = FontFitFactor();
    // Under 3 percent nothing is installed. Without an application object there is nothing to hook
    // into; as gHandler is still empty, a later call tries again.
    if (gFactor < 1.03 || !qApp) return;
    gHandler = std::make_unique<TFontFitHandler>();
    qApp->installEventFilter(gHandler.get());
}

// Exceptions must not travel through Qt's event dispatch, hence the catch-all. Returning false
// lets the event go on to the widget, whose own show handler therefore runs after the scaling.
bool TFontFitHandler::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        auto* w = static_cast<QWidget*>(watched);
        if (w->isWindow()) {
            try {
                FontFitFormVisible(w);
            } catch (...) {
                // Fitting is cosmetic; a failure leaves the form as designed.
            }
        }
    }
    return false;
}

void FontFitFormVisible(QWidget* form) {
    if (!form || !form->isVisible()) return;
    const Qt::WindowType type = form->windowType();
    if (type == Qt::ToolTip || type == Qt::Popup || type == Qt::SplashScreen) return;
    // A form is shown many times but must be scaled once, or it would grow with each showing.
    if (TFontFitMarker* m = FontFitMarker(form); m && m->Done) return;
    // The toolkit's own forms (message boxes, file and print dialogs, ...) stay as they are.
    if (QString::fromLatin1(form->metaObject()->className()).startsWith('Q')) return;
    auto* marker = new TFontFitMarker(form);
    // Set before the scaling, so that another Show event raised by it does not start a second run.
    marker->Done = true;
    // The design layout reads the factor while the form is resized.
    marker->Factor = gFactor;
    // The result replaces the provisional factor: 1.0 if the form was not scaled.
    marker->Factor = ScaleFormForFontFit(form, gFactor);
    if (marker->Factor <= 1.0) return;
    if (FitWrappedLabels(form)) SendResizeHandlers(form);
    // Resize handlers may have changed label widths; a second pass once they have run.
    QPointer<QWidget> guard(form);
    // Runs when control returns to the event loop. With the marker as context the call is dropped
    // if the marker is destroyed first, and the guard covers the form itself.
    QTimer::singleShot(0, marker, [guard] {
        if (guard) FitSecondPass(guard.data());
    });
}

// Returns f if the form was scaled, otherwise 1.0. The test is written as !(f >= 1.03) so that NaN
// is refused too.
double ScaleFormForFontFit(QWidget* form, double f) {
    if (!form || form->width() <= 0 || form->height() <= 0 || !(f >= 1.03)) return 1.0;
    const QRect work = WorkArea(form);
    const QRect frame = form->frameGeometry();
    const int extraW = std::max(0, frame.width() - form->width());
    const int extraH = std::max(0, frame.height() - form->height());
    // The frame has to fit as well: 800 wide at 1.5 would be 1200, but a work area of 1024 with 16
    // of frame leaves 1008. The controls are still scaled by the full f.
    const int newW = std::max(1, std::min(Scaled(form->width(), f), work.width() - extraW));
    const int newH = std::max(1, std::min(Scaled(form->height(), f), work.height() - extraH));

    // Must happen before the first resize, since layouts and handlers move controls from then on.
    // Scaling starts from these bounds, so nothing is enlarged twice.
    std::vector<TRecorded> recorded;
    Record(form, recorded);

    ScaleConstraints(form, f);
    // The enlarged minimum must still fit the work area, like the size itself.
    form->setMinimumSize(std::min(form->minimumWidth(), newW), std::min(form->minimumHeight(), newH));
    form->resize(newW, newH);

    for (TRecorded& r : recorded) {
        if (!r.Control) continue;
        QWidget* c = r.Control.data();
        ScaleConstraints(c, f);
        ScaleColumns(c, f);
        // The design layout sets these bounds itself from the form's factor; setting them here
        // would compete with it.
        if (r.Managed) continue;
        c->setGeometry(Scaled(r.Bounds.left(), f), Scaled(r.Bounds.top(), f),
                       std::max(1, Scaled(r.Bounds.width(), f)), std::max(1, Scaled(r.Bounds.height(), f)));
    }
    // Let the design layouts place their controls at the new factor now.
    for (QWidget* w : form->findChildren<QWidget*>())
        if (w->layout() && !w->isWindow()) w->layout()->activate();
    if (form->layout()) form->layout()->activate();

    const QRect g = form->frameGeometry();
    // Measured again after the layouts have run. Dialogs are centred; other windows are moved only
    // as far as needed. QRect::right() is the last pixel inside, hence the + 1: 600 wide at left
    // 1500 on a 1920 wide area moves to 1320. The outer max keeps the left and top edges visible
    // when a window is too large.
    int left = g.left(), top = g.top();
    if (qobject_cast<QDialog*>(form)) {
        left = work.left() + std::max(0, (work.width() - g.width()) / 2);
        top = work.top() + std::max(0, (work.height() - g.height()) / 2);
    } else {
        left = std::max(work.left(), std::min(left, work.right() + 1 - g.width()));
        top = std::max(work.top(), std::min(top, work.bottom() + 1 - g.height()));
    }
    form->move(left, top);
    return f;
}

// Returns true if a label grew or a control moved, even when the form keeps its size. Maximized,
// minimized and full-screen forms are not resized.
bool FitWrappedLabels(QWidget* form) {
    if (!form) return false;
    int lacking = 0;
    const bool changed = ContainerPass(form, true, lacking);
    if (changed && lacking > 0 && form->windowState() == Qt::WindowNoState) {
        const int h = std::min(form->height() + lacking, WorkArea(form).height());
        if (h > form->height()) {
            const int maxH = form->maximumHeight();
            // The maximum must rise before resize, which would otherwise be cut off at it. If the
            // minimum equalled the old maximum, it follows, so a form fixed at 300 and lacking 40
            // is then fixed at 340.
            if (maxH < h) form->setMaximumHeight(h);
            if (form->minimumHeight() == maxH) form->setMinimumHeight(h);
            form->resize(form->width(), h);
        }
    }
    return changed;
}

int FontFitPx(const QWidget* control, double designPixels) {
    return RoundToInt(designPixels * DesignScale() * FormFitScale(control));
}

// A maxWidth of 0 or less measures without wrapping. Empty text has width 0 but the height of one
// line, and without a control the application font is used.
TTextMeasure MeasureText(const QWidget* control, const std::string& text, int maxWidth) {
    const QFontMetrics fm(control ? control->font() : QApplication::font());
    int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextExpandTabs;
    if (maxWidth > 0) flags |= Qt::TextWordWrap;
    const QRect box(0, 0, maxWidth > 0 ? maxWidth : 10000, 10000);
    const QRect r = text.empty() ? QRect(0, 0, 0, fm.height()) : fm.boundingRect(box, flags, Q(text));
    return {r.width(), r.height()};
}

// "Save && E&xit" becomes "Save & Exit"; a single '&' at the end is dropped.
std::string StripAccelChars(const std::string& caption) {
    std::string out;
    out.reserve(caption.size());
    for (size_t i = 0; i < caption.size(); ++i) {
        if (caption[i] == '&') {
            if (i + 1 < caption.size() && caption[i + 1] == '&') {
                out += '&';
                ++i;
            }
            continue;
        }
        out += caption[i];
    }
    return out;
}

// isVisible also requires visible ancestors, so AuditLayout covers only the pages currently
// showing.
bool IsShownControl(const QWidget* control) {
    return control && control->isVisible() && control->width() > 0 && control->height() > 0;
}

// Joins the names from the outermost control below the window down to this one, such as
// "Tabs.Page.Edit". The window's own name is left out, and a control without a name appears as its
// class without namespace in angle brackets.
std::string ControlPath(const QWidget* control) {
    if (!control) return {};
    std::string name = S(control->objectName());
    if (name.empty()) {
        std::string cls = control->metaObject()->className();
        const size_t colons = cls.rfind("::");
        if (colons != std::string::npos) cls = cls.substr(colons + 2);
        name = "<" + cls + ">";
    }
    const QWidget* parent = control->parentWidget();
    // The toolkit's inner containers (a tab widget's page stack) are no part of the path.
    while (parent && !parent->isWindow() && IsToolkitInternal(parent)) parent = parent->parentWidget();
    if (!parent || parent->isWindow() || control->isWindow()) return name;
    return ControlPath(parent) + "." + name;
}

void AuditLayout(const QWidget* control, const std::string& prefix, TStringArray& list) {
    if (!control) return;
    std::vector<QWidget*> shown;
    for (QWidget* c : ChildControls(control))
        if (IsShownControl(c)) shown.push_back(c);
    const bool placement = ChecksPlacement(control);
    const int cw = control->width(), ch = control->height();
    for (size_t i = 0; i < shown.size(); ++i) {
        const QWidget* c = shown[i];
        if (placement) {
            const QRect b = c->geometry();
            if (b.x() + b.width() > cw + 2 || b.y() + b.height() > ch + 2 || b.x() < -2 || b.y() < -2)
                list.push_back(FormatInv("%s: OUTSIDE %s %s parent client %dx%d",
                                         {prefix, ControlPath(c), BoundsText(c), I(cw), I(ch)}));
            // Starting at i + 1 reports each pair once. The shared area must exceed 2 pixels both
            // ways, so touching borders do not count, and splitters with their handles are exempt.
            for (size_t j = i + 1; j < shown.size(); ++j) {
                const QWidget* s = shown[j];
                if (IsSplitter(c) || IsSplitter(s)) continue;
                const QRect x = b.intersected(s->geometry());
                if (x.width() > 2 && x.height() > 2)
                    list.push_back(
                        FormatInv("%s: OVERLAP %s %s x %s %s",
                                  {prefix, ControlPath(c), BoundsText(c), ControlPath(s), BoundsText(s)}));
            }
        }
        TextChecks(c, prefix, list);
        if (IsContainer(c)) AuditLayout(c, prefix, list);
    }
}

}  // namespace vexo
