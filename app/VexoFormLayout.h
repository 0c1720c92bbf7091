// Design-pixel geometry for the program's forms. Every form is drawn up at 120 dpi; its
// sizes and positions are scaled by the screen's logical density / 120, and a control keeps
// its distances to the edges of its parent the way its anchors or its alignment say, so a
// larger window grows the controls that are meant to grow.
#pragma once

#include <QFont>
#include <QLayout>
#include <QRect>
#include <QSize>
#include <vector>

class QWidget;

namespace vexo {

inline constexpr double kFormDesignDpi = 120.0;

// Logical density of the primary screen / 120; 1 without a screen.
double DesignScale();
// A length in design pixels on this screen, rounded half to even.
int DesignPx(double designPixels);
QSize DesignSize(int w, int h);
// The forms' design font (a 9 pt UI font at 120 dpi), scaled like every design size.
QFont DesignFont();

// Anchors keep the distance to the parent's edge (akLeft | akTop is a fixed position;
// akLeft | akRight stretches with the parent's width; neither keeps the control centred).
enum TFormAnchor : int { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };
inline constexpr int akTopLeft = akLeft | akTop;
inline constexpr int akAll = akLeft | akTop | akRight | akBottom;

// Alignment takes a strip of the remaining client area, in the order of the calls.
enum TFormAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

// The layout of one container: its design client size plus the design bounds and anchors
// (or the alignment) of each child.
class TFormLayout : public QLayout {
  public:
    TFormLayout(QWidget* parent, int designWidth, int designHeight);
    ~TFormLayout() override;

    // Child at design bounds (x, y, w, h) with the given anchors; returns the widget.
    QWidget* Place(QWidget* w, int x, int y, int width, int height, int anchors = akTopLeft);
    // Child aligned to an edge; Size is its design height (top/bottom) or width (left/right).
    QWidget* Align(QWidget* w, TFormAlign align, int size = 0);

    // The bounds the layout gives W for a parent rectangle; empty when W is not managed here.
    QRect BoundsFor(const QWidget* w, const QRect& parent) const;

    void addItem(QLayoutItem* item) override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int count() const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& r) override;

  private:
    struct Entry {
        QLayoutItem* item = nullptr;
        QRect design;
        int anchors = akTopLeft;
        TFormAlign align = alNone;
        int size = 0;
    };
    std::vector<Entry> entries_;
    int designW_, designH_;
    void Compute(const QRect& r, std::vector<QRect>& out) const;
};

}  // namespace vexo
