// Drawing of every picture of the main window: XY graphs, false-colour maps with a colour bar,
// PSF pictures, Zernike bar charts and camera images with overlay marks.
//
// Each drawing paints into a fresh off-screen bitmap of the picture control's size (at least
// 40 x 40) and hands the finished bitmap to ShowPicture, which passes it to PictureHook when
// one is installed (the main window routes it into the control's zoomer) or shows it in the
// control directly. The drawing routines keep no state between calls; the hook is the module's
// only variable. Everything here runs in the GUI thread.
//
// Colours are 24-bit values with red in the low byte (0x00BBGGRR), as RgbColor builds them.
#pragma once

#include <QImage>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ImageTypes.h"

namespace vexo {

// ---------------------------------------------------------------------------------------------
// Picture control

// A control that shows one picture, centred in its client area and scaled down proportionally
// when the picture is larger than the control (never enlarged). Mouse input is passed to the
// optional handlers; an exception thrown by a handler is caught and logged, never passed on to
// Qt. The popup menu is the owner's: use the widget's context-menu policy and its
// customContextMenuRequested signal.
class TPictureControl : public QWidget {
  public:
    explicit TPictureControl(QWidget* parent = nullptr);

    // The picture the control displays (its own copy).
    const QImage& Picture() const { return FPicture; }
    void SetPicture(const QImage& picture);
    void ClearPicture();
    // The rectangle of the client area into which the picture is drawn (empty without picture).
    QRect DestRect() const;

    // Positions are client pixels; Steps is the wheel delta divided by 120.
    std::function<void(TPictureControl& Sender, int X, int Y, double Steps)> OnMouseWheel;
    std::function<void(TPictureControl& Sender, Qt::MouseButton Button, int X, int Y)> OnMouseDown;
    std::function<void(TPictureControl& Sender, int X, int Y)> OnMouseMove;
    std::function<void(TPictureControl& Sender, Qt::MouseButton Button, int X, int Y)> OnMouseUp;
    std::function<void(TPictureControl& Sender)> OnDblClick;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    QImage FPicture;
};

// ---------------------------------------------------------------------------------------------
// Pictures and the picture hook

using TColor = int;  // 0x00BBGGRR

constexpr TColor RgbColor(int r, int g, int b) { return (r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16); }
inline int ColorRed(TColor c) { return c & 0xFF; }
inline int ColorGreen(TColor c) { return (c >> 8) & 0xFF; }
inline int ColorBlue(TColor c) { return (c >> 16) & 0xFF; }

// The off-screen bitmap of a drawing: a QImage of Format_RGB32 (24 bits of colour).
using TBitmap = QImage;

// Receives every finished drawing. Bitmap is freed by ShowPicture when the hook returns (also
// when it throws): a hook that keeps the picture copies it. Direct is true only for a zoomed
// camera view drawn at full detail, which is shown as it is rather than as a new whole picture.
using TPictureHook = std::function<void(TPictureControl& Image, TBitmap& Bitmap, bool Direct)>;

// Empty at start; the main window installs its handler for its whole lifetime.
extern TPictureHook PictureHook;

// A new white bitmap of the control's size, each side at least 40.
std::unique_ptr<TBitmap> NewPictureBitmap(const TPictureControl& Image);
// Hands the bitmap to PictureHook, or shows it in the control when no hook is installed; the
// bitmap is freed afterwards in either case, and an exception of the hook is passed on.
void ShowPicture(TPictureControl& Image, std::unique_ptr<TBitmap> Bitmap, bool Direct);
// A picture that only carries Text (grey, at (8, 8)).
void DrawMessagePicture(TPictureControl& Image, const std::string& Text);

// ---------------------------------------------------------------------------------------------
// XY graphs

struct TGraphSeries {
    TDoubleVector X;
    TDoubleVector Y;
    TDoubleVector Err;  // optional symmetric error bars; may be shorter than X and Y
    TColor Color = 0;
    int Style = 0;     // 0 line (width 2), 1 points, 2 line and points, 3 thin dashed line
    std::string Name;  // legend entry; none when empty
};
using TGraphSeriesArray = std::vector<TGraphSeries>;

struct TGraphOptions {
    std::string Title;
    std::string XLabel;
    std::string YLabel;
    bool IncludeZeroY = true;
    bool FixedY = false;
    double YMin = 0.0;
    double YMax = 0.0;
    bool FixedX = false;
    double XMin = 0.0;
    double XMax = 0.0;
    bool ZeroLine = true;
    TDoubleVector Markers;  // x positions of vertical marker lines
};

TGraphSeries MakeGraphSeries(const TDoubleVector& X, const TDoubleVector& Y, TColor Color, int Style,
                             const std::string& Name);
TGraphOptions InitGraphOptions(const std::string& Title, const std::string& XLabel,
                               const std::string& YLabel);
void DrawGraph(TPictureControl& Image, const TGraphSeriesArray& Series, const TGraphOptions& Options);

// 1 for a span <= 0, else 1, 2 or 5 times a power of ten near Span / WantedCount.
double NiceTickStep(double Span, int WantedCount);
// Value with as many decimals as Step needs (0..6); values within Step * 1e-6 of 0 read "0".
std::string TickLabel(double Value, double Step);
bool IsFiniteValue(double x);
double CeilValue(double x);

// ---------------------------------------------------------------------------------------------
// Maps, PSF pictures and Zernike bars

// MapIndex 0 rainbow, 1 blue-white-red, 2 grey, any other rainbow; v is clamped to 0..1.
TColor ColorMapColor(int MapIndex, double v);
TColor RainbowColor(double v);
TColor BlueWhiteRedColor(double v);

// A 24-bit raster with direct pixel writes (QImage::Format_RGB32, written through scanLine),
// and a colour in its pixel format.
QImage NewRgbIntfImage(int Width, int Height);
QRgb ColorToFPColor(TColor Color);

// False-colour map of the valid, finite cells of Map with a colour bar; Symmetric centres the
// range on 0 (and writes no PV line).
void DrawWavefrontMap(TPictureControl& Image, const TDoubleImage& Map, const TByteMask& Mask,
                      const std::string& Title, int ColourMap, const std::string& Unit, bool Symmetric);
// A square PSF on a square-root grey scale.
void DrawPSFPicture(TPictureControl& Image, const TDoubleImage& PSF, const std::string& Title);
// Bars of the ANSI coefficients from FirstIndex on (Fringe: in the Fringe order 1..37) with
// error bars from Sigma; removed terms grey.
void DrawZernikeBars(TPictureControl& Image, const TDoubleVector& Coefs, const TDoubleVector& Sigma,
                     const std::vector<bool>& Removed, int FirstIndex, bool Fringe, const std::string& Title,
                     const std::string& YLabel);

// ---------------------------------------------------------------------------------------------
// Camera images

// Marks over a camera image, in camera pixels ((c, r) = centre of the pixel in column c, row r).
struct TOverlayCircle {
    double X = 0.0;
    double Y = 0.0;
    double R = 0.0;
    TColor Color = 0;
};
struct TOverlayPoint {
    double X = 0.0;
    double Y = 0.0;
    TColor Color = 0;
};
struct TGrayOverlay {
    std::vector<TOverlayCircle> Circles;
    std::vector<TOverlayPoint> Points;
};

void AddOverlayCircle(TGrayOverlay& Overlay, double X, double Y, double R, TColor Color);
void AddOverlayPoint(TGrayOverlay& Overlay, double X, double Y, TColor Color);

// Scale (screen pixels per camera pixel) and top-left offset of an unzoomed W x H image in the
// control; scale 1 and offsets (0, 20) for an empty image.
void ImageFitLayout(const TPictureControl& Image, int W, int H, double& Scale, double& OffsetX,
                    double& OffsetY);

// One grey plane or three planes (red, green, blue) fitted into the control, or, with Zoom
// above 1.0001, the zoomed view centred on (CentreX, CentreY) of the unzoomed picture, which
// goes to the hook with Direct true. AutoStretch uses the screen transfer function, otherwise a
// linear stretch between the percentiles LowPct and HighPct (of ln(v + 1) with LogDisplay).
void DrawCameraImage(TPictureControl& Image, const std::vector<TDoubleImage>& Planes,
                     const std::string& Title, const TGrayOverlay& Overlay, double LowPct, double HighPct,
                     bool LogDisplay, double Zoom, double CentreX, double CentreY, bool AutoStretch,
                     bool CommonStretch);
void DrawGrayImage(TPictureControl& Image, const TDoubleImage& Plane, const std::string& Title,
                   const TGrayOverlay& Overlay, double LowPct, double HighPct, bool LogDisplay, double Zoom,
                   double CentreX, double CentreY, bool AutoStretch);

}  // namespace vexo
