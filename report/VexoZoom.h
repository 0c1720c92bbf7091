// Zoom and pan of a picture control: the zoomer keeps the whole (unzoomed) drawing made for its
// control and shows either all of it or an enlarged part; the mouse wheel zooms about the point
// under the mouse and a left or middle drag pans while zoomed. An owner may supply a render
// event that draws the zoomed view itself at full detail. Also the picture file writer.
#pragma once

#include <QImage>
#include <functional>
#include <string>

#include "VexoDraw.h"

namespace vexo {

class TImageZoomer;

// Draws the zoomed view (Zoom, CentreX, CentreY of the zoomer) into the control itself.
using TZoomRenderEvent = std::function<void(TImageZoomer& Zoomer)>;

class TImageZoomer {
  public:
    // MaxZoom below 1 is taken as 1. The control is not owned and must outlive the zoomer.
    TImageZoomer(TPictureControl* Image, double MaxZoom, TZoomRenderEvent OnRender = {});
    virtual ~TImageZoomer();
    TImageZoomer(const TImageZoomer&) = delete;
    TImageZoomer& operator=(const TImageZoomer&) = delete;

    TPictureControl* Image;  // served, not owned
    QImage Whole;            // the whole picture; empty until the first SetPicture
    double Zoom = 1.0;       // 1 = whole picture; 1..MaxZoom after ClampView
    double CentreX = 0.0;    // view centre in whole-picture pixels (x right, y down)
    double CentreY = 0.0;
    double MaxZoom = 1.0;
    TZoomRenderEvent OnRender;
    bool InRender = false;
    bool Dragging = false;
    double DragStartX = 0.0;  // drag start in shown-picture pixels
    double DragStartY = 0.0;
    double DragCentreX = 0.0;
    double DragCentreY = 0.0;
    bool CursorSet = false;  // the zoomer set the control's cursor and owes it a reset

    const QImage& WholePicture() const { return Whole; }
    bool IsZoomed() const { return Zoom > 1.0001; }
    // The whole picture's size, or the control's while there is none.
    int PictureWidth() const;
    int PictureHeight() const;

    // A new whole picture (copied). A picture of the same size keeps zoom and position.
    void SetPicture(const QImage& Bitmap);
    void ResetZoom();
    void Render();

    void ControlToShown(int X, int Y, double& SX, double& SY) const;
    void ShownToPicture(double SX, double SY, double& PX, double& PY) const;

    // X, Y in client pixels of the control; Steps = wheel delta / 120.
    void MouseWheel(int X, int Y, double Steps);
    void MouseDown(Qt::MouseButton Button, int X, int Y);
    void MouseMove(int X, int Y);
    void MouseUp();

    void ClampView();
    void UpdateCursor();
    void AssignToImage(const QImage& Bitmap);
};

// Writes Picture by the lower-case extension of FileName: ".bmp" BMP, ".jpg" / ".jpeg" JPEG of
// quality 95, anything else PNG, under the name as given; transparent parts come out white.
// Throws EVexoError when the file cannot be written (an existing file is then left unchanged).
void SaveImageToFile(const QImage& Picture, const std::string& FileName);

}  // namespace vexo
