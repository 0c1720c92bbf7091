/*
 * Turns wheel and drag input into a zoom factor and a view centre, and puts the matching part of a
 * picture on the control. Mouse positions pass through two maps, from control pixels to
 * shown-picture pixels and on to whole-picture pixels. Wheel, drag moves, reset and new pictures
 * set the view state freely and then call Render, which limits it and draws. A drag works from the
 * anchor saved at button press until release. The file writer at the end is independent of this
 * state.
 */
#include "VexoZoom.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageWriter>
#include <QPainter>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

#include "VexoAtomicWrite.h"
#include "VexoDrawInternal.h"
#include "VexoTypes.h"

namespace vexo {

using namespace draw_detail;

// NaN fails the comparison too, so it also gives a maximum of 1.
TImageZoomer::TImageZoomer(TPictureControl* Image_, double MaxZoom_, TZoomRenderEvent OnRender_)
    : Image(Image_), MaxZoom(MaxZoom_ >= 1.0 ? MaxZoom_ : 1.0), OnRender(std::move(OnRender_)) {}

TImageZoomer::~TImageZoomer() = default;

int TImageZoomer::PictureWidth() const {
    if (Whole.width() > 0) return Whole.width();
    return Image ? Image->width() : 0;
}

int TImageZoomer::PictureHeight() const {
    if (Whole.height() > 0) return Whole.height();
    return Image ? Image->height() : 0;
}

void TImageZoomer::ControlToShown(int X, int Y, double& SX, double& SY) const {
    SX = X;
    SY = Y;
    if (!Image) return;
    const QImage& shown = Image->Picture();
    const long long pw = shown.width();
    const long long ph = shown.height();
    const QRect r = Image->DestRect();
    const long long rl = r.x(), rt = r.y(), rr = r.x() + r.width(), rb = r.y() + r.height();
    if (pw > 0 && ph > 0 && rr > rl && rb > rt) {
        // With 400 pixels drawn 200 wide from x = 0, X = 100 gives 400 * 100 / 200 = 200. The
        // product is 64-bit so that it cannot overflow an int. Positions outside the drawn
        // rectangle give values outside the picture.
        SX = static_cast<double>(pw * (X - rl)) / static_cast<double>(rr - rl);
        SY = static_cast<double>(ph * (Y - rt)) / static_cast<double>(rb - rt);
    }
}

void TImageZoomer::ShownToPicture(double SX, double SY, double& PX, double& PY) const {
    const double W = PictureWidth();
    const double H = PictureHeight();
    // The middle of the shown picture maps to the centre: with W = 400, Zoom = 2 and CentreX =
    // 100, SX = 300 gives 50 + 100 = 150.
    PX = (SX - W / 2.0) / Zoom + CentreX;
    PY = (SY - H / 2.0) / Zoom + CentreY;
}

void TImageZoomer::ClampView() {
    if (!(Zoom >= 1.0)) Zoom = 1.0;  // NaN included
    Zoom = std::min(Zoom, MaxZoom);
    const double W = PictureWidth();
    const double H = PictureHeight();
    // Half the visible size, which is the least distance of the centre from each border. W = 400
    // at Zoom 1.25 gives 160, so CentreX stays in 160..240; at Zoom 1 both limits meet at W / 2
    // and the view is centred again.
    const double hw = (W / 2.0) / Zoom;
    const double hh = (H / 2.0) / Zoom;
    CentreX = std::min(std::max(CentreX, hw), W - hw);
    CentreY = std::min(std::max(CentreY, hh), H - hh);
}

void TImageZoomer::UpdateCursor() {
    if (!Image) return;
    if (IsZoomed()) {
        CursorSet = true;
        Image->setCursor(Dragging ? Qt::SizeAllCursor : Qt::PointingHandCursor);
    } else if (CursorSet) {
        Image->unsetCursor();
        CursorSet = false;
    }
}

void TImageZoomer::AssignToImage(const QImage& Bitmap) {
    if (Image) Image->SetPicture(Bitmap);
}

void TImageZoomer::Render() {
    ClampView();
    UpdateCursor();
    if (!IsZoomed()) {
        AssignToImage(Whole);
        return;
    }
    if (OnRender) {
        // While this is set, SetPicture does not call Render, which would run the event again
        // without end.
        InRender = true;
        try {
            OnRender(*this);
        } catch (...) {
            // A flag left set would make later SetPicture calls skip Render.
            InRender = false;
            throw;
        }
        InRender = false;
        return;
    }
    if (Whole.width() <= 0 || Whole.height() <= 0) return;

    const int W = PictureWidth();
    const int H = PictureHeight();
    const double sw = W / Zoom;
    const double sh = H / Zoom;
    // Source rectangle in whole-picture pixels: W = 400, Zoom = 2.5 and CentreX = 100 give
    // 20..180, stretched over the full width.
    const int left = RoundToInt(CentreX - sw / 2.0);
    const int top = RoundToInt(CentreY - sh / 2.0);
    const int right = RoundToInt(CentreX + sw / 2.0);
    const int bottom = RoundToInt(CentreY + sh / 2.0);

    QImage view(W, H, QImage::Format_RGB32);
    view.fill(Qt::white);
    {
        // The block ends the painter before the view is handed to the control.
        QPainter p;
        BeginPicturePainter(p, view);
        if (right > left && bottom > top)
            p.drawImage(QRect(0, 0, W, H), Whole, QRect(left, top, right - left, bottom - top));
        p.setFont(ArialFont(7));
        p.setPen(ToQColor(kGrey));
        const QString label = QStringLiteral("zoom %1x").arg(FormatSys1(Zoom));
        TextOut(p, W - 4 - TextWidth(p, label), 3, label);
    }
    AssignToImage(view);
}

void TImageZoomer::ResetZoom() {
    Zoom = 1.0;
    CentreX = PictureWidth() / 2.0;
    CentreY = PictureHeight() / 2.0;
    // A running drag ends here, so later moves cannot pan from its old anchor.
    Dragging = false;
    Render();
}

void TImageZoomer::SetPicture(const QImage& Bitmap) {
    // Compared before Whole is replaced below.
    const bool same = Bitmap.width() == Whole.width() && Bitmap.height() == Whole.height();
    Whole = Bitmap;
    if (InRender) {
        AssignToImage(Bitmap);
        return;
    }
    // The centre is in picture pixels, so it has no meaning for another size.
    if (!same) {
        Zoom = 1.0;
        CentreX = PictureWidth() / 2.0;
        CentreY = PictureHeight() / 2.0;
    }
    Render();
}

void TImageZoomer::MouseWheel(int X, int Y, double Steps) {
    if (Whole.width() <= 0 || Whole.height() <= 0) return;
    // NaN would slip through both limit checks below.
    if (!std::isfinite(Steps)) return;
    double SX = 0, SY = 0, PX = 0, PY = 0;
    ControlToShown(X, Y, SX, SY);
    ShownToPicture(SX, SY, PX, PY);
    double z = Zoom * std::pow(1.25, Steps);
    if (z < 1.0) z = 1.0;
    if (z > MaxZoom) z = MaxZoom;
    if (std::fabs(z - Zoom) < 1e-9) return;
    const double W = PictureWidth();
    const double H = PictureHeight();
    Zoom = z;
    // Solves ShownToPicture for the centre, so the point found with the old Zoom stays under the
    // mouse. With W = 400, CentreX = 200, SX = 100 and one step from Zoom 1, PX = 100 and the
    // centre becomes 100 + 100 / 1.25 = 180. ClampView may still shift it at a border.
    CentreX = PX - (SX - W / 2.0) / z;
    CentreY = PY - (SY - H / 2.0) / z;
    Render();
}

void TImageZoomer::MouseDown(Qt::MouseButton Button, int X, int Y) {
    if (Button != Qt::LeftButton && Button != Qt::MiddleButton) return;
    if (!IsZoomed()) return;
    Dragging = true;
    ControlToShown(X, Y, DragStartX, DragStartY);
    DragCentreX = CentreX;
    DragCentreY = CentreY;
    UpdateCursor();
}

void TImageZoomer::MouseMove(int X, int Y) {
    if (!Dragging) return;
    double SX = 0, SY = 0;
    ControlToShown(X, Y, SX, SY);
    // Measured from the drag start, not the last move, so clamped moves do not add up. At Zoom 2,
    // ten pixels to the left move the centre 5 to the right.
    CentreX = DragCentreX - (SX - DragStartX) / Zoom;
    CentreY = DragCentreY - (SY - DragStartY) / Zoom;
    Render();
}

void TImageZoomer::MouseUp() {
    if (!Dragging) return;
    Dragging = false;
    UpdateCursor();
}

// ---------------------------------------------------------------------------------------------

void SaveImageToFile(const QImage& Picture, const std::string& FileName) {
    std::string ext = std::filesystem::path(FileName).extension().string();
    // The cast matters because tolower is undefined for negative char values.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const char* format = "png";
    int quality = -1;
    if (ext == ".bmp") {
        format = "bmp";
    } else if (ext == ".jpg" || ext == ".jpeg") {
        format = "jpeg";
        quality = 95;
    }

    // Transparent parts of the picture come out white.
    QImage flat(Picture.width(), Picture.height(), QImage::Format_RGB888);
    if (!flat.isNull()) {
        flat.fill(Qt::white);
        if (!Picture.isNull()) {
            QPainter p(&flat);
            p.drawImage(0, 0, Picture);
        }
    }
    // A null or zero-sized picture ends here, as does a failed image allocation.
    if (flat.isNull()) throw EVexoError("cannot write " + FileName + ": the picture is empty");

    // Encoded in memory and written whole, so a failed write leaves the previous file.
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0) writer.setQuality(quality);
    if (!writer.write(flat))
        throw EVexoError("cannot write " + FileName + ": " + writer.errorString().toStdString());
    // The length is passed explicitly because encoded images can contain zero bytes.
    WriteFileAtomicOrThrow(FileName,
                           std::string_view(data.constData(), static_cast<std::size_t>(data.size())));
}

}  // namespace vexo
