// Helpers shared by the drawing sources of VexoDraw; not part of its interface.
#pragma once

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "VexoDraw.h"

namespace vexo::draw_detail {

inline QString Q(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

inline QColor ToQColor(TColor c) { return QColor(ColorRed(c), ColorGreen(c), ColorBlue(c)); }

inline constexpr TColor kWhite = RgbColor(255, 255, 255);
inline constexpr TColor kBlack = RgbColor(0, 0, 0);
inline constexpr TColor kGrid = RgbColor(232, 232, 232);
inline constexpr TColor kGrey = RgbColor(128, 128, 128);
inline constexpr TColor kMarker = RgbColor(192, 192, 192);
inline constexpr TColor kLegendBorder = RgbColor(208, 208, 208);

// A font of the pictures: point sizes are taken at 96 pixels per inch, as on the screen
// canvas the drawings were laid out for, whatever the bitmap's own resolution. An empty family
// is the application's default typeface.
QFont PictureFont(const QString& family, int pointSize, bool bold = false);
inline QFont ArialFont(int pointSize, bool bold = false) {
    return PictureFont(QStringLiteral("Arial"), pointSize, bold);
}

// Text with its cell's top-left corner at (x, y), on a transparent background.
void TextOut(QPainter& p, int x, int y, const QString& text);
int TextWidth(const QPainter& p, const QString& text);
// An axis caption centred at Centre but kept inside a picture of Width pixels: a caption
// wider than the picture is drawn one point smaller, and cut with "..." when still too wide.
void CaptionOut(QPainter& p, int centre, int y, const QString& text, int width);

// A painter on a bitmap of the drawings: no antialiasing of lines and shapes, so that they
// cover whole pixels as on the screen canvas, but smoothed text.
void BeginPicturePainter(QPainter& p, QImage& bitmap);

void SetPen(QPainter& p, TColor c, int width, Qt::PenStyle style = Qt::SolidLine);

// The plot geometry of a graph: value-to-pixel mapping on both axes.
struct TPlotFrame {
    int Left = 0, Right = 0, Top = 0, Bottom = 0;
    double XMin = 0, XMax = 1, YMin = 0, YMax = 1;
    int Col(double x) const;
    int Row(double y) const;
};

// Horizontal grid lines and right-aligned grey labels of the y axis (font already set).
void DrawYTicks(QPainter& p, const TPlotFrame& f);
// The grey frame around the plot area, right and bottom edges included.
void DrawPlotFrame(QPainter& p, const TPlotFrame& f);
// Tick values from the first multiple of the step at or above vmin up to vmax (at most 200).
std::vector<double> TickValues(double vmin, double vmax, int wantedCount, double& step);
// TickValues, made finer on a short axis: when fewer than three ticks fall in the range, the
// next smaller steps of the 1, 2, 5 ladder (at most three) are tried while the ticks stay at
// least MinSpacing(ticks, step) pixels apart over an axis of Pixels; the first giving three
// ticks wins, else the first giving two when the plain choice has only one.
std::vector<double> ReadableTickValues(
    double vmin, double vmax, int wantedCount, int pixels,
    const std::function<double(const std::vector<double>&, double)>& minSpacing, double& step);

// "%.1f" in the system's number format, without grouping.
QString FormatSys1(double v);

}  // namespace vexo::draw_detail
