/*
 * Draws message texts and XY graphs into off-screen bitmaps and shows them in a Qt widget that
 * also passes mouse input to optional handlers. A drawing function creates a white bitmap the size
 * of the control, paints it and closes the painter, then hands the bitmap to ShowPicture. From
 * there it goes either to the global PictureHook or to SetPicture, which stores it and requests a
 * repaint, and paintEvent places it by way of DestRect. A TPlotFrame ties data ranges to pixel
 * edges, so ticks, grid, markers and series all use the same mapping. The tick helpers return the
 * step along with the values, because label decimals depend on it.
 */
#include "VexoDraw.h"

#include <QLocale>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QWheelEvent>
#include <QtGlobal>
#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>

#include "VexoDrawInternal.h"
#include "VexoTypes.h"

namespace vexo {

using namespace draw_detail;

// ---------------------------------------------------------------------------------------------
// Shared helpers

namespace draw_detail {

QFont PictureFont(const QString& family, int pointSize, bool bold) {
    // Adding 36, half of 72, before the integer division rounds to the nearest pixel: 8 points
    // give 804 / 72 = 11 and 9 points give 900 / 72 = 12. The lower bound of 1 is there because Qt
    // rejects a pixel size of zero or less.
    QFont f = family.isEmpty() ? QFont() : QFont(family);
    // Pixel height as the screen canvas computes it: MulDiv(size, 96, 72).
    f.setPixelSize(std::max(1, (pointSize * 96 + 36) / 72));
    f.setBold(bold);
    return f;
}

void TextOut(QPainter& p, int x, int y, const QString& text) {
    // QPainter places text by its baseline; adding the ascent lets callers pass the top edge of
    // the text as y.
    const QFontMetrics fm = p.fontMetrics();
    p.drawText(x, y + fm.ascent(), text);
}

int TextWidth(const QPainter& p, const QString& text) { return p.fontMetrics().horizontalAdvance(text); }

// Centres a caption on a column but keeps it at least 2 pixels inside a picture of the given
// width. Text that is too wide is first tried in another font size of at least 6 points and is cut
// with an ellipsis only if it still does not fit. The caller's font is put back at the end.
void CaptionOut(QPainter& p, int centre, int y, const QString& text, int width) {
    const QFont font = p.font();
    const int room = std::max(width - 4, 1);
    QString shown = text;
    if (TextWidth(p, shown) > room) {
        QFont smaller = font;
        smaller.setPointSizeF(std::max(font.pointSizeF() - 1.0, 6.0));
        p.setFont(smaller);
        if (TextWidth(p, shown) > room) shown = p.fontMetrics().elidedText(text, Qt::ElideRight, room);
    }
    const int w = TextWidth(p, shown);
    // With width 300, centre 290 and a text 60 wide, the wanted start 260 is pulled back to 238.
    // The inner max keeps the upper bound from falling below 2, since std::clamp is undefined when
    // its bounds are reversed.
    TextOut(p, std::clamp(centre - w / 2, 2, std::max(2, width - 2 - w)), y, shown);
    p.setFont(font);
}

void BeginPicturePainter(QPainter& p, QImage& bitmap) {
    p.begin(&bitmap);
    // Lines stay on whole pixels without blended edges, which the pixel arithmetic of the drawings
    // relies on; only text is smoothed.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
}

// Flat caps leave out a line's end point, as the screen canvas's LineTo does, so the pixel
// coordinates of the drawings are those of that canvas. The painter leaves out the end with the
// larger coordinate whichever way a line runs: a line that must omit its smaller end is drawn
// the other way, shifted by one.
void SetPen(QPainter& p, TColor c, int width, Qt::PenStyle style) {
    QPen pen(ToQColor(c));
    pen.setWidth(width);
    pen.setStyle(style);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    p.setPen(pen);
}

namespace {
// Pixel coordinates stay far inside the int range (and the painter's fixed-point range).
int ClampPixel(double v) { return RoundToInt(std::clamp(v, -1.0e6, 1.0e6)); }
}  // namespace

// Linear map from data to pixels: with Left 60, Right 460 and a range of 0 to 10, x = 2.5 gives
// column 160. Values outside the range give columns outside the frame, so callers clip or filter.
// XMax must differ from XMin.
int TPlotFrame::Col(double x) const { return Left + ClampPixel((Right - Left) * (x - XMin) / (XMax - XMin)); }

// Pixel rows grow downwards, so the offset is subtracted from Bottom: YMin lands on Bottom and
// YMax on Top. The two must differ.
int TPlotFrame::Row(double y) const {
    return Bottom - ClampPixel((Bottom - Top) * (y - YMin) / (YMax - YMin));
}

namespace {
// Lists the multiples of step inside the range, starting with the first one at or above vmin. For
// -0.3 to 1.1 with step 0.5 this gives 0, 0.5 and 1. The step must be positive.
std::vector<double> TicksWithStep(double vmin, double vmax, double step) {
    std::vector<double> ticks;
    double t = CeilValue(vmin / step) * step;
    // The small tolerance keeps a last tick that repeated addition has pushed just past vmax. The
    // cap of 200 bounds the work when the step is tiny compared with the range.
    while (t <= vmax + step * 1e-9 && ticks.size() < 200) {
        ticks.push_back(t);
        const double next = t + step;
        // When the step is too small to change t in double precision, the loop would repeat the
        // same value.
        if (next == t) break;
        t = next;
    }
    return ticks;
}

// The next smaller step of the 1, 2, 5 ladder: 5 -> 2, 2 -> 1, 1 -> 0.5.
double SmallerNiceStep(double step) {
    // The 1e-9 keeps an exact power of ten from dropping a decade when log10 comes out slightly
    // low. The limits 4 and 1.5 below lie between the ladder values, so rounding cannot pick the
    // wrong rung: 0.5 has p = 0.1 and m = 5, giving 0.2.
    const double p = std::pow(10.0, std::floor(std::log10(step) + 1e-9));
    const double m = step / p;
    if (m > 4.0) return 2.0 * p;
    if (m > 1.5) return p;
    return 0.5 * p;
}
}  // namespace

std::vector<double> TickValues(double vmin, double vmax, int wantedCount, double& step) {
    step = NiceTickStep(vmax - vmin, wantedCount);
    return TicksWithStep(vmin, vmax, step);
}

// Returns the ordinary ticks unless there are fewer than three and a finer step still leaves room
// for the labels. For -1.5 to 1.5 with two wanted, the step is 2 and only 0 fits; the next step,
// 1, gives -1, 0 and 1. On return, step belongs to the list returned, so labels get matching
// decimals.
std::vector<double> ReadableTickValues(
    double vmin, double vmax, int wantedCount, int pixels,
    const std::function<double(const std::vector<double>&, double)>& minSpacing, double& step) {
    std::vector<double> ticks = TickValues(vmin, vmax, wantedCount, step);
    const double span = vmax - vmin;
    // The negated comparison also catches NaN. The pixel count can be negative when a small bitmap
    // leaves no room between the margins: a height of 40 puts Bottom at 6 and Top at 22.
    if (ticks.size() >= 3 || !(span > 0.0) || !std::isfinite(span) || pixels <= 0) return ticks;
    // A short axis asks for two ticks, and a step rounded up to the ladder may then leave a
    // single "0" in the range: take finer steps while their labels keep apart.
    std::vector<double> fallback;
    double fallbackStep = 0.0;
    double candidate = step;
    for (int k = 0; k < 3; ++k) {
        candidate = SmallerNiceStep(candidate);
        const std::vector<double> finer = TicksWithStep(vmin, vmax, candidate);
        // The left side is the pixel distance between neighbouring ticks. Further steps would only
        // bring them closer, so the search ends here.
        if (pixels * candidate / span < minSpacing(finer, candidate)) break;
        if (finer.size() >= 3) {
            step = candidate;
            return finer;
        }
        // The coarsest step that yields two ticks is remembered while the search goes on for
        // three.
        if (finer.size() >= 2 && fallback.empty()) {
            fallback = finer;
            fallbackStep = candidate;
        }
    }
    // The two-tick list replaces only an empty or single-tick result; an original pair stays,
    // together with its coarser step.
    if (ticks.size() < 2 && !fallback.empty()) {
        step = fallbackStep;
        return fallback;
    }
    return ticks;
}

// Draws horizontal grid lines and their labels, asking for about one tick per 40 pixels but at
// least two. Label widths come from the painter's current font, so that must be set beforehand.
void DrawYTicks(QPainter& p, const TPlotFrame& f) {
    double step = 1.0;
    // Labels are about 13 pixels high; 18 keeps a gap between them.
    const std::vector<double> ticks = ReadableTickValues(
        f.YMin, f.YMax, std::max(2, (f.Bottom - f.Top) / 40), f.Bottom - f.Top,
        [](const std::vector<double>&, double) { return 18.0; }, step);
    for (double t : ticks) {
        const int row = f.Row(t);
        // The pen is set again on each pass because the label below replaces it with its own
        // colour.
        SetPen(p, kGrid, 1);
        p.drawLine(f.Left, row, f.Right, row);
        const QString label = Q(TickLabel(t, step));
        p.setPen(ToQColor(kGrey));
        // Right-aligns the label so that it ends 4 pixels left of the frame; 7 rows up is about
        // half its height, which centres it on the grid line.
        TextOut(p, f.Left - 4 - TextWidth(p, label), row - 7, label);
    }
}

void DrawPlotFrame(QPainter& p, const TPlotFrame& f) {
    SetPen(p, kGrey, 1);
    p.setBrush(Qt::NoBrush);
    // A one-pixel outline reaches one pixel past the rectangle's width and height, so these
    // differences put the edges exactly on Right and Bottom.
    p.drawRect(QRect(f.Left, f.Top, f.Right - f.Left, f.Bottom - f.Top));
}

// Follows the user's system locale, so 1234.56 becomes 1234.6 or 1234,6 depending on its decimal
// sign, without a group separator.
QString FormatSys1(double v) {
    QLocale loc = QLocale::system();
    loc.setNumberOptions(QLocale::OmitGroupSeparator);
    return loc.toString(v, 'f', 1);
}

}  // namespace draw_detail

// ---------------------------------------------------------------------------------------------
// Picture control

namespace {

// Handlers run inside Qt's event dispatch, which must never see an exception.
template <class F>
void Guarded(const char* what, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        qWarning("picture control %s: %s", what, e.what());
    } catch (...) {
        qWarning("picture control %s: unknown exception", what);
    }
}

}  // namespace

// Without mouse tracking Qt delivers move events only while a button is held, and OnMouseMove
// would miss plain hovering.
TPictureControl::TPictureControl(QWidget* parent) : QWidget(parent) { setMouseTracking(true); }

void TPictureControl::SetPicture(const QImage& picture) {
    // QImage shares its pixels until one side writes, so this copy is cheap and outlives the
    // caller's bitmap.
    FPicture = picture;
    update();
}

void TPictureControl::ClearPicture() {
    FPicture = QImage();
    update();
}

// Computes where the picture goes, centred in the control. A 400 x 200 picture in a 200 x 150
// control has aspect 2, becomes 200 x 100 and starts at (0, 25). With no picture the result is
// empty and paintEvent draws nothing.
QRect TPictureControl::DestRect() const {
    int w = FPicture.width();
    int h = FPicture.height();
    const int cw = width();
    const int ch = height();
    if (w <= 0 || h <= 0) return QRect();
    if (w > cw || h > ch) {
        // Shrink to fit keeping the aspect ratio; a picture that fits keeps its size.
        const double aspect = static_cast<double>(w) / h;
        if (w > h) {
            w = cw;
            h = TruncToInt(cw / aspect);
            // Fitting the longer side may still leave the other too large: 400 x 300 in a 400 x
            // 100 control keeps height 300 at first, then becomes 133 x 100.
            if (h > ch) {
                h = ch;
                w = TruncToInt(ch * aspect);
            }
        } else {
            h = ch;
            w = TruncToInt(ch * aspect);
            if (w > cw) {
                w = cw;
                h = TruncToInt(cw / aspect);
            }
        }
    }
    return QRect((cw - w) / 2, (ch - h) / 2, w, h);
}

void TPictureControl::paintEvent(QPaintEvent*) {
    Guarded("paint", [&] {
        const QRect r = DestRect();
        if (r.isEmpty()) return;
        QPainter p(this);
        if (r.size() == FPicture.size())
            p.drawImage(r.topLeft(), FPicture);
        else
            p.drawImage(r, FPicture);
    });
}

void TPictureControl::wheelEvent(QWheelEvent* event) {
    if (!OnMouseWheel) {
        // An ignored wheel event goes on to the parent, so an enclosing scroll area keeps working
        // when no handler is set.
        event->ignore();
        return;
    }
    event->accept();
    const QPoint pos = event->position().toPoint();
    // Qt reports 120 units per wheel notch, and fine-grained devices send fractions of that, so
    // steps may be 0.5. Purely horizontal scrolling gives 0 and is accepted without a call.
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0.0) return;
    Guarded("mouse wheel", [&] { OnMouseWheel(*this, pos.x(), pos.y(), steps); });
}

void TPictureControl::mousePressEvent(QMouseEvent* event) {
    // The base class ignores the press, which lets it reach the parent widget. With a handler set
    // the event stays accepted and stops here.
    if (!OnMouseDown) return QWidget::mousePressEvent(event);
    const QPoint pos = event->position().toPoint();
    Guarded("mouse down", [&] { OnMouseDown(*this, event->button(), pos.x(), pos.y()); });
}

void TPictureControl::mouseMoveEvent(QMouseEvent* event) {
    if (!OnMouseMove) return QWidget::mouseMoveEvent(event);
    const QPoint pos = event->position().toPoint();
    Guarded("mouse move", [&] { OnMouseMove(*this, pos.x(), pos.y()); });
}

void TPictureControl::mouseReleaseEvent(QMouseEvent* event) {
    if (!OnMouseUp) return QWidget::mouseReleaseEvent(event);
    const QPoint pos = event->position().toPoint();
    Guarded("mouse up", [&] { OnMouseUp(*this, event->button(), pos.x(), pos.y()); });
}

void TPictureControl::mouseDoubleClickEvent(QMouseEvent* event) {
    // Qt's default double-click handling calls mousePressEvent, so without OnDblClick the second
    // press arrives at OnMouseDown; with it, OnMouseDown does not see that press.
    if (!OnDblClick) return QWidget::mouseDoubleClickEvent(event);
    Guarded("double click", [&] { OnDblClick(*this); });
}

// ---------------------------------------------------------------------------------------------
// Pictures and the hook

TPictureHook PictureHook;

std::unique_ptr<TBitmap> NewPictureBitmap(const TPictureControl& Image) {
    // The minimum of 40 gives a valid bitmap even while the control has no size yet.
    const int w = std::max(Image.width(), 40);
    const int h = std::max(Image.height(), 40);
    auto bmp = std::make_unique<TBitmap>(w, h, QImage::Format_RGB32);
    // A new QImage has uninitialised pixels, so the fill is required as well as setting the
    // background.
    bmp->fill(Qt::white);
    return bmp;
}

void ShowPicture(TPictureControl& Image, std::unique_ptr<TBitmap> Bitmap, bool Direct) {
    // Bitmap is owned here: it is freed on return and when the hook throws.
    if (!Bitmap) return;
    // A hook replaces the normal display: the control changes only if the hook sets the picture
    // itself. It gets a reference that is valid just for the call, and Direct matters only to it.
    if (PictureHook)
        PictureHook(Image, *Bitmap, Direct);
    else
        Image.SetPicture(*Bitmap);
}

void DrawMessagePicture(TPictureControl& Image, const std::string& Text) {
    auto bmp = NewPictureBitmap(Image);
    {
        // The block ends the painter before the bitmap is handed on; a painter must not outlive
        // the image it paints on.
        QPainter p;
        BeginPicturePainter(p, *bmp);
        p.setFont(PictureFont(QString(), 9));
        p.setPen(ToQColor(kGrey));
        TextOut(p, 8, 8, Q(Text));
    }
    ShowPicture(Image, std::move(bmp), false);
}

// ---------------------------------------------------------------------------------------------
// Ticks

bool IsFiniteValue(double x) { return std::isfinite(x); }

double CeilValue(double x) { return std::ceil(x); }

// Rounds the raw step up to 1, 2, 5 or 10 times a power of ten, so the range holds no more steps
// than wanted. Span 7 with 3 wanted gives 2.33, hence 5. An empty, negative or non-finite span
// falls back to 1.
double NiceTickStep(double Span, int WantedCount) {
    if (!(Span > 0.0) || !std::isfinite(Span)) return 1.0;
    const double d = Span / std::max(WantedCount, 1);
    const double p = std::pow(10.0, std::floor(std::log10(d)));
    const double r = d / p;
    if (r <= 1.0) return p;
    if (r <= 2.0) return 2.0 * p;
    if (r <= 5.0) return 5.0 * p;
    return 10.0 * p;
}

std::string TickLabel(double Value, double Step) {
    // Repeated addition can leave a tiny remainder where 0 is meant, and rounding up a small
    // negative quotient gives -0; both become plain 0.
    if (std::fabs(Value) < Step * 1e-6) Value = 0.0;
    int decimals = 0;
    // The decimals follow the size of the step: 0.5 needs one, 0.02 two and 20 none, with a limit
    // of six. The 1e-9 guards exact powers of ten against a slightly low logarithm.
    if (Step > 0.0 && std::isfinite(Step)) decimals = std::clamp(-FloorToInt(std::log10(Step) + 1e-9), 0, 6);
    return FormatFixedInv(Value, decimals);
}

// ---------------------------------------------------------------------------------------------
// XY graph

TGraphSeries MakeGraphSeries(const TDoubleVector& X, const TDoubleVector& Y, TColor Color, int Style,
                             const std::string& Name) {
    // Err is not filled here; a caller that wants error bars assigns it afterwards.
    TGraphSeries s;
    s.X = X;
    s.Y = Y;
    s.Color = Color;
    s.Style = Style;
    s.Name = Name;
    return s;
}

TGraphOptions InitGraphOptions(const std::string& Title, const std::string& XLabel,
                               const std::string& YLabel) {
    TGraphOptions o;
    o.Title = Title;
    o.XLabel = XLabel;
    o.YLabel = YLabel;
    o.IncludeZeroY = true;
    o.ZeroLine = true;
    o.FixedY = false;
    o.FixedX = false;
    // These limits have no effect until FixedX or FixedY is switched on.
    o.YMin = o.YMax = o.XMin = o.XMax = 0.0;
    o.Markers.clear();
    return o;
}

namespace {

// If X and Y differ in length, the surplus values are ignored.
std::size_t PointCount(const TGraphSeries& s) { return std::min(s.X.size(), s.Y.size()); }

// Err may be shorter than the data or hold non-finite entries; such points count as having no
// error, and e is left unchanged.
bool PointError(const TGraphSeries& s, std::size_t i, double& e) {
    if (i >= s.Err.size() || !std::isfinite(s.Err[i])) return false;
    e = s.Err[i];
    return true;
}

// Style 0 draws a solid line, 1 points, 2 both and 3 a thin dashed line; other values draw
// nothing. Points outside the ranges are still mapped, so the caller must set a clip rectangle.
void DrawSeries(QPainter& p, const TPlotFrame& f, const TGraphSeries& s) {
    const int lineWidth = s.Style == 3 ? 1 : 2;
    const Qt::PenStyle lineStyle = s.Style == 3 ? Qt::DashLine : Qt::SolidLine;
    const bool lines = s.Style == 0 || s.Style == 2 || s.Style == 3;
    const bool points = s.Style == 1 || s.Style == 2;
    const double span = f.YMax - f.YMin;
    // Limits y to ten spans beyond the range, so 0 to 10 allows -100 to 110. Extreme values still
    // leave the plot but keep moderate pixel rows.
    const double lowY = f.YMin - 10.0 * span;
    const double highY = f.YMax + 10.0 * span;
    const QColor colour = ToQColor(s.Color);

    SetPen(p, s.Color, lineWidth, lineStyle);
    bool havePrev = false;
    QPoint prev;
    const std::size_t n = PointCount(s);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = s.X[i];
        const double y = s.Y[i];
        if (!std::isfinite(x) || !std::isfinite(y)) {
            // A non-finite point breaks the line, so its neighbours are not joined across the gap.
            havePrev = false;
            continue;
        }
        const double yc = std::clamp(y, lowY, highY);
        // x keeps its true column (the mapping itself keeps pixels in range), so a line from a
        // point outside a fixed x range keeps its slope where it crosses the plot.
        const QPoint pt(f.Col(x), f.Row(yc));
        if (lines) {
            if (havePrev) p.drawLine(prev, pt);
            prev = pt;
            havePrev = true;
        }
        if (points) {
            // The dot outline and error bar need a thin solid pen; the line pen is restored after
            // them for the next segment.
            SetPen(p, s.Color, 1);
            p.setBrush(colour);
            p.drawEllipse(QRect(pt.x() - 3, pt.y() - 3, 6, 6));
            p.setBrush(Qt::NoBrush);
            double e = 0.0;
            if (PointError(s, i, e) && e > 0.0) {
                const int r1 = f.Row(std::clamp(y - e, lowY, highY));
                const int r2 = f.Row(std::clamp(y + e, lowY, highY));
                p.drawLine(pt.x(), r1, pt.x(), r2);
                // The flat cap leaves out the right end, so -3 to +4 paints columns -3 to +3,
                // symmetrical about the point.
                p.drawLine(pt.x() - 3, r1, pt.x() + 4, r1);
                p.drawLine(pt.x() - 3, r2, pt.x() + 4, r2);
            }
            SetPen(p, s.Color, lineWidth, lineStyle);
        }
    }
}

}  // namespace

// Finds the data range, fixes the axes, then paints from back to front: grid, frame, zero line,
// markers, series and finally the legend, which may cover data.
void DrawGraph(TPictureControl& Image, const TGraphSeriesArray& Series, const TGraphOptions& Options) {
    auto bmp = NewPictureBitmap(Image);
    {
        QPainter p;
        BeginPicturePainter(p, *bmp);
        p.setFont(ArialFont(8));

        // Data range over the finite points, error bars included.
        double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin;
        double ymin = xmin, ymax = -xmin;
        bool any = false;
        for (const TGraphSeries& s : Series) {
            const std::size_t n = PointCount(s);
            for (std::size_t i = 0; i < n; ++i) {
                const double x = s.X[i];
                const double y = s.Y[i];
                if (!std::isfinite(x) || !std::isfinite(y)) continue;
                any = true;
                xmin = std::min(xmin, x);
                xmax = std::max(xmax, x);
                double e = 0.0;
                if (PointError(s, i, e)) {
                    // Taking both y - e and y + e makes the range correct for a negative error
                    // too.
                    ymin = std::min({ymin, y - e, y + e});
                    ymax = std::max({ymax, y - e, y + e});
                } else {
                    ymin = std::min(ymin, y);
                    ymax = std::max(ymax, y);
                }
            }
        }
        if (!any) {
            p.setPen(ToQColor(kGrey));
            TextOut(p, 8, 8, Q(Options.Title + ": no data"));
            // This early exit is still inside the painter's block, so the painter is ended by hand
            // before the bitmap is given away.
            p.end();
            ShowPicture(Image, std::move(bmp), false);
            return;
        }

        if (Options.IncludeZeroY) {
            ymin = std::min(ymin, 0.0);
            ymax = std::max(ymax, 0.0);
        }
        // Fixed limits come after the data range and the zero rule so that they override both;
        // they may be given in either order.
        if (Options.FixedY) {
            ymin = std::min(Options.YMin, Options.YMax);
            ymax = std::max(Options.YMin, Options.YMax);
        }
        if (Options.FixedX) {
            xmin = std::min(Options.XMin, Options.XMax);
            xmax = std::max(Options.XMin, Options.XMax);
        }
        // A range of practically zero width would make Col and Row divide by zero, so it grows by
        // 1 on each side: a single point at 5 gives 4 to 6. The negated test also catches NaN.
        if (!(xmax - xmin >= 1e-12)) {
            xmin -= 1.0;
            xmax += 1.0;
        }
        if (!(ymax - ymin >= 1e-12)) {
            ymin -= 1.0;
            ymax += 1.0;
        }
        if (!Options.FixedY) {
            // Six percent of air keeps curves off the frame, turning 0 to 10 into -0.6 to 10.6;
            // fixed limits are kept exactly. When zero is the lowest value, this also puts it
            // inside the range, so the zero line is drawn.
            const double pad = 0.06 * (ymax - ymin);
            ymin -= pad;
            ymax += pad;
        }

        TPlotFrame f;
        // The left margin is measured from a sample label in the regular font, which therefore has
        // to be selected already.
        f.Left = TextWidth(p, QStringLiteral("-00000.0")) + 14;
        f.Right = bmp->width() - 10;
        f.Top = 22;
        f.Bottom = bmp->height() - 34;
        f.XMin = xmin;
        f.XMax = xmax;
        f.YMin = ymin;
        f.YMax = ymax;

        // Title.
        p.setFont(ArialFont(8, true));
        p.setPen(ToQColor(kBlack));
        TextOut(p, f.Left, 4, Q(Options.Title));
        // The regular font must be back before the ticks, since the label spacing is measured with
        // the painter's current font.
        p.setFont(ArialFont(8));

        // X ticks.
        double step = 1.0;
        // X labels need their own width and a gap between neighbours.
        const auto xSpacing = [&p](const std::vector<double>& ticks, double s) {
            int widest = 0;
            // Labels are measured with the candidate step because a finer step can add decimals
            // and make them wider.
            for (double t : ticks) widest = std::max(widest, TextWidth(p, Q(TickLabel(t, s))));
            return widest + 8.0;
        };
        for (double t : ReadableTickValues(xmin, xmax, std::max(2, (f.Right - f.Left) / 70), f.Right - f.Left,
                                           xSpacing, step)) {
            const int col = f.Col(t);
            SetPen(p, kGrid, 1);
            p.drawLine(col, f.Top, col, f.Bottom);
            const QString label = Q(TickLabel(t, step));
            p.setPen(ToQColor(kGrey));
            TextOut(p, col - TextWidth(p, label) / 2, f.Bottom + 3, label);
        }
        DrawYTicks(p, f);
        DrawPlotFrame(p, f);

        if (Options.ZeroLine && ymin < 0.0 && 0.0 < ymax) {
            SetPen(p, kGrey, 1);
            const int row = f.Row(0.0);
            p.drawLine(f.Left, row, f.Right, row);
        }
        for (double m : Options.Markers) {
            // Markers on or beyond the frame edges are skipped, as are NaN values.
            if (!(xmin < m && m < xmax)) continue;
            SetPen(p, kMarker, 1, Qt::DotLine);
            const int col = f.Col(m);
            p.drawLine(col, f.Top, col, f.Bottom);
        }

        // Axis captions.
        p.setPen(ToQColor(kBlack));
        const QString xl = Q(Options.XLabel);
        // The caption is centred under the plot but may use the whole bitmap width, margins
        // included.
        CaptionOut(p, (f.Left + f.Right) / 2, f.Bottom + 17, xl, bmp->width());
        p.setPen(ToQColor(kGrey));
        const QString yl = Q(Options.YLabel);
        TextOut(p, f.Right - TextWidth(p, yl), 4, yl);

        // Series inside the plot area.
        p.save();
        // A QRect built from two points includes both, so the right and bottom frame lines belong
        // to the clip area. The surrounding save and restore keep this clip away from the legend.
        p.setClipRect(QRect(QPoint(f.Left, f.Top), QPoint(f.Right, f.Bottom)));
        for (const TGraphSeries& s : Series) DrawSeries(p, f, s);
        p.restore();

        // Legend.
        p.setFont(ArialFont(7));
        // Unnamed series get no legend entry, and without any names the box is left out.
        int named = 0;
        int wName = 0;
        for (const TGraphSeries& s : Series) {
            if (s.Name.empty()) continue;
            ++named;
            wName = std::max(wName, TextWidth(p, Q(s.Name)));
        }
        if (named > 0) {
            SetPen(p, kLegendBorder, 1);
            p.setBrush(Qt::white);
            // A stroked rectangle covers one pixel beyond its corner point; the box ends one
            // pixel before (left + w + 32, top + 13 k + 5), as on the screen canvas.
            p.drawRect(
                QRect(QPoint(f.Left + 2, f.Top + 2), QPoint(f.Left + wName + 30, f.Top + 13 * named + 3)));
            p.setBrush(Qt::NoBrush);
            int y = f.Top + 4;
            for (const TGraphSeries& s : Series) {
                if (s.Name.empty()) continue;
                SetPen(p, s.Color, 2);
                p.drawLine(f.Left + 6, y + 6, f.Left + 22, y + 6);
                p.setPen(ToQColor(s.Color));
                TextOut(p, f.Left + 26, y, Q(s.Name));
                // The row height of 13 must match the one used for the box height above.
                y += 13;
            }
        }
    }
    ShowPicture(Image, std::move(bmp), false);
}

}  // namespace vexo
