/*
 * Keeps a process-wide list of dialog factories, fits labels to their wrapped text and flattens
 * the application icon onto a solid colour. These services share no state with one another. Both
 * registration functions end in one that drops duplicate names, and readers get a reference to the
 * live list. The font-fit scale comes from a marker object stored as a child of the window, so it
 * lives no longer than its form.
 */
#include "VexoShellServices.h"

#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QRgba64>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace vexo {

namespace {

// The function-local static is built on first use, so registrations made while other globals are
// being constructed still find a valid list.
std::vector<TGuiTourDialogEntry>& Registry() {
    static std::vector<TGuiTourDialogEntry> entries;
    return entries;
}

bool FillsParent(const QWidget* w) {
    const QWidget* parent = w->parentWidget();
    return parent && w->geometry() == parent->rect();
}

}  // namespace

void RegisterGuiTourDialogEx(const std::string& name, const QMetaObject* formClass,
                             const TGuiTourDialogFactory& factory,
                             const TGuiTourDialogFactory& factoryMethod) {
    // The first registration of a name wins; a later one is dropped silently, even when its
    // factory differs.
    for (const TGuiTourDialogEntry& e : Registry())
        if (e.Name == name) return;
    Registry().push_back({name, formClass, factory, factoryMethod});
}

void RegisterGuiTourDialog(const std::string& name, const TGuiTourDialogFactory& factory) {
    if (!factory) return;
    RegisterGuiTourDialogEx(name, nullptr, factory, {});
}

const std::vector<TGuiTourDialogEntry>& GuiTourDialogs() { return Registry(); }

TFontFitMarker::TFontFitMarker(QWidget* form) : QObject(form) { setObjectName("VexoFontFitDone"); }

TFontFitMarker* FontFitMarker(const QWidget* form) {
    if (!form) return nullptr;
    // Searches direct children only. The cast is a dynamic_cast because the marker class has no
    // Q_OBJECT, which qobject_cast needs.
    for (QObject* o : form->children())
        if (o->objectName() == QLatin1String("VexoFontFitDone"))
            if (auto* m = dynamic_cast<TFontFitMarker*>(o)) return m;
    return nullptr;
}

double FormFitScale(const QWidget* control) {
    const TFontFitMarker* m = control ? FontFitMarker(control->window()) : nullptr;
    return m && m->Done && m->Factor > 0 ? m->Factor : 1.0;
}

int FitLabelHeight(QLabel* label) {
    if (!label || !label->isVisible() || label->text().isEmpty()) return 0;
    const QRect need =
        label->fontMetrics().boundingRect(QRect(0, 0, std::max(1, label->width()), INT_MAX / 2),
                                          Qt::TextWordWrap | label->alignment(), label->text());
    const int growth = need.height() - label->height() + 2;
    if (growth <= 0) return 0;
    // A label that fills its container grows the container instead.
    QWidget* grower = FillsParent(label) ? label->parentWidget() : static_cast<QWidget*>(label);
    QWidget* parent = grower->parentWidget();
    // QRect::bottom() is y + height - 1, hence the + 1. For a label at y 10 with height 20 the
    // edge is 30: a sibling at 40 moves, one at 5 stays.
    const int bottom = grower->geometry().bottom() + 1;
    if (parent) {
        for (QObject* o : parent->children()) {
            auto* sibling = qobject_cast<QWidget*>(o);
            if (!sibling || sibling == grower || sibling->isWindow()) continue;
            if (sibling->y() >= bottom) sibling->move(sibling->x(), sibling->y() + growth);
        }
    }
    grower->resize(grower->width(), grower->height() + growth);
    // The form grows by its client height, a container in its column by its height.
    if (parent) parent->resize(parent->width(), parent->height() + growth);
    return growth;
}

QImage ProgramIconBitmap(int width, int height, const QColor& background) {
    const QIcon icon = QGuiApplication::windowIcon();
    if (icon.isNull()) return {};
    QSize best;
    long bestCost = LONG_MAX;
    for (const QSize& s : icon.availableSizes()) {
        // Sum of the width and height differences. For 30 x 34, sizes 16, 32 and 64 cost 32, 4 and
        // 64, so 32 is taken; on a tie the earlier size stays.
        const long cost = std::labs(long(s.width()) - width) + std::labs(long(s.height()) - height);
        if (cost < bestCost) {
            bestCost = cost;
            best = s;
        }
    }
    // An icon may list no sizes, which leaves best invalid; the requested size, at least 1 x 1, is
    // then rendered.
    if (!best.isValid()) best = QSize(std::max(1, width), std::max(1, height));
    const QImage src = icon.pixmap(best).toImage().convertToFormat(QImage::Format_RGBA64);
    if (src.isNull()) return {};
    const QColor bg = background.isValid() ? background.toRgb() : QColor(Qt::white);
    QImage out(src.size(), QImage::Format_RGB888);
    for (int y = 0; y < src.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgba64*>(src.constScanLine(y));
        for (int x = 0; x < src.width(); ++x) {
            // Straight alpha: each channel blended with the background by its alpha.
            const QRgba64 p = line[x];
            const double a = p.alpha() / 65535.0;
            // Dividing by 257 maps 0..65535 to 0..255. Icon value 0 at alpha 128/255 over 200
            // gives 99.6, rounded to 100.
            auto mix = [a](int back, int icon16) {
                return static_cast<int>(std::nearbyint((1 - a) * back + a * (icon16 / 257.0)));
            };
            out.setPixelColor(
                x, y, QColor(mix(bg.red(), p.red()), mix(bg.green(), p.green()), mix(bg.blue(), p.blue())));
        }
    }
    return out;
}

}  // namespace vexo
