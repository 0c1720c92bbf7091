#include "VexoZoom.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <cmath>
#include <stdexcept>

#include "VexoTypes.h"

using namespace vexo;

namespace {

QApplication& App() {
    static int argc = 1;
    static char name[] = "VexoZoom_test";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}

// Left half red, right half blue.
QImage TwoHalves(int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(qRgb(0, 0, 255));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w / 2; ++x) img.setPixel(x, y, qRgb(255, 0, 0));
    return img;
}

class ZoomTest : public ::testing::Test {
  protected:
    QApplication& AppRef = App();  // before the control
    TPictureControl Ctl;

    void SetUp() override { Ctl.resize(400, 300); }
    QRgb Shown(int x, int y) const { return Ctl.Picture().pixel(x, y) & 0xFFFFFF; }
};

}  // namespace

TEST_F(ZoomTest, CreateAndEmptyZoomer) {
    TImageZoomer z(&Ctl, 0.5);
    EXPECT_EQ(z.MaxZoom, 1.0);
    EXPECT_EQ(z.Zoom, 1.0);
    EXPECT_EQ(z.CentreX, 0.0);
    EXPECT_TRUE(z.WholePicture().isNull());
    EXPECT_EQ(z.PictureWidth(), 400);  // the control's size while there is no picture
    EXPECT_EQ(z.PictureHeight(), 300);
    z.MouseWheel(200, 150, 3);  // no picture: nothing
    EXPECT_EQ(z.Zoom, 1.0);

    z.SetPicture(TwoHalves(400, 300));
    z.MouseWheel(200, 150, 3);  // maximum 1: never zooms
    EXPECT_EQ(z.Zoom, 1.0);
    EXPECT_FALSE(z.IsZoomed());
}

TEST_F(ZoomTest, WheelZoomsAboutTheMouseUpToTheMaximum) {
    int renders = 0;
    TImageZoomer z(&Ctl, 8.0, [&](TImageZoomer&) { ++renders; });
    z.SetPicture(TwoHalves(400, 300));
    EXPECT_EQ(z.CentreX, 200.0);
    EXPECT_EQ(z.CentreY, 150.0);

    // The picture point under the mouse stays under it.
    double px0 = 0, py0 = 0, px1 = 0, py1 = 0;
    z.ShownToPicture(130, 110, px0, py0);
    z.MouseWheel(130, 110, 1);
    EXPECT_DOUBLE_EQ(z.Zoom, 1.25);
    z.ShownToPicture(130, 110, px1, py1);
    EXPECT_NEAR(px1, px0, 1e-9);
    EXPECT_NEAR(py1, py0, 1e-9);
    for (int i = 0; i < 3; ++i) z.MouseWheel(130, 110, 1);
    EXPECT_NEAR(z.Zoom, std::pow(1.25, 4), 1e-12);
    EXPECT_EQ(renders, 4);

    z.MouseWheel(130, 110, 20);
    EXPECT_EQ(z.Zoom, 8.0);
    EXPECT_EQ(renders, 5);
    z.MouseWheel(130, 110, 1);  // already at the maximum: nothing, not even a render
    EXPECT_EQ(renders, 5);
    z.MouseWheel(130, 110, std::nan(""));
    EXPECT_EQ(z.Zoom, 8.0);
}

TEST_F(ZoomTest, ZoomedViewWithLabelAndWheelBackToWhole) {
    TImageZoomer z(&Ctl, 8.0);
    z.SetPicture(TwoHalves(400, 300));
    EXPECT_EQ(Ctl.Picture().size(), QSize(400, 300));
    EXPECT_EQ(Ctl.cursor().shape(), Qt::ArrowCursor);
    // Four steps at the left edge's middle: 2.44x, the view entirely inside the red half.
    for (int i = 0; i < 4; ++i) z.MouseWheel(0, 150, 1);
    ASSERT_TRUE(z.IsZoomed());
    EXPECT_EQ(Ctl.Picture().size(), QSize(400, 300));
    EXPECT_EQ(Shown(10, 150), qRgb(255, 0, 0) & 0xFFFFFF);
    EXPECT_EQ(Shown(390, 250), qRgb(255, 0, 0) & 0xFFFFFF);
    int grey = 0;  // the "zoom 2.4x" label at the top right
    for (int y = 3; y < 14; ++y)
        for (int x = 340; x < 397; ++x)
            if (Shown(x, y) != (qRgb(255, 0, 0) & 0xFFFFFF)) ++grey;
    EXPECT_GT(grey, 10);
    EXPECT_EQ(Ctl.cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(z.CursorSet);

    z.MouseWheel(0, 150, -10);
    EXPECT_EQ(z.Zoom, 1.0);
    EXPECT_EQ(z.CentreX, 200.0);
    EXPECT_EQ(z.CentreY, 150.0);
    EXPECT_FALSE(z.CursorSet);
    EXPECT_EQ(Ctl.cursor().shape(), Qt::ArrowCursor);  // back to the default cursor
    EXPECT_EQ(Shown(390, 250), qRgb(0, 0, 255) & 0xFFFFFF);
}

TEST_F(ZoomTest, OwnersCursorIsLeftAloneAtZoomOne) {
    Ctl.setCursor(Qt::CrossCursor);
    TImageZoomer z(&Ctl, 4.0);
    z.SetPicture(TwoHalves(400, 300));
    z.ResetZoom();
    EXPECT_EQ(Ctl.cursor().shape(), Qt::CrossCursor);
}

TEST_F(ZoomTest, DragPansAndStopsAtTheBorder) {
    TImageZoomer z(&Ctl, 8.0);
    z.SetPicture(TwoHalves(400, 300));
    z.MouseDown(Qt::LeftButton, 100, 100);  // zoom 1: no drag
    EXPECT_FALSE(z.Dragging);
    z.MouseWheel(200, 150, 2);
    z.MouseDown(Qt::RightButton, 100, 100);
    EXPECT_FALSE(z.Dragging);

    z.MouseDown(Qt::MiddleButton, 100, 100);
    ASSERT_TRUE(z.Dragging);
    EXPECT_EQ(Ctl.cursor().shape(), Qt::SizeAllCursor);
    const double zoom = z.Zoom;
    z.MouseMove(90, 120);  // the picture follows the mouse
    EXPECT_NEAR(z.CentreX, 200 + 10 / zoom, 1e-9);
    EXPECT_NEAR(z.CentreY, 150 - 20 / zoom, 1e-9);
    z.MouseMove(5000, -5000);  // far beyond the top-left corner: the view stops at the border
    EXPECT_NEAR(z.CentreX, 200 / zoom, 1e-9);
    EXPECT_NEAR(z.CentreY, 300 - 150 / zoom, 1e-9);
    z.MouseUp();
    EXPECT_FALSE(z.Dragging);
    EXPECT_EQ(Ctl.cursor().shape(), Qt::PointingHandCursor);
    z.MouseMove(100, 100);  // no drag: nothing moves
    EXPECT_NEAR(z.CentreX, 200 / zoom, 1e-9);
}

TEST_F(ZoomTest, NewPictureKeepsOrResetsTheView) {
    TImageZoomer z(&Ctl, 8.0);
    z.SetPicture(TwoHalves(400, 300));
    z.MouseWheel(50, 50, 3);
    const double zoom = z.Zoom, cx = z.CentreX, cy = z.CentreY;
    z.SetPicture(TwoHalves(400, 300));  // same size: the user's view stays
    EXPECT_EQ(z.Zoom, zoom);
    EXPECT_EQ(z.CentreX, cx);
    EXPECT_EQ(z.CentreY, cy);
    z.SetPicture(TwoHalves(300, 200));  // another size: whole picture
    EXPECT_EQ(z.Zoom, 1.0);
    EXPECT_EQ(z.CentreX, 150.0);
    EXPECT_EQ(z.CentreY, 100.0);
    EXPECT_EQ(Ctl.Picture().size(), QSize(300, 200));
}

// The control shrinks a larger picture into its client area; control positions are mapped back
// to pixels of the shown picture.
TEST_F(ZoomTest, ControlToShownOfScaledPicture) {
    Ctl.resize(200, 300);
    TImageZoomer z(&Ctl, 8.0);
    z.SetPicture(TwoHalves(400, 300));  // drawn into (0, 75) .. (200, 225)
    EXPECT_EQ(Ctl.DestRect(), QRect(0, 75, 200, 150));
    double sx = 0, sy = 0;
    z.ControlToShown(100, 150, sx, sy);
    EXPECT_DOUBLE_EQ(sx, 200.0);
    EXPECT_DOUBLE_EQ(sy, 150.0);
    z.ControlToShown(1, 76, sx, sy);
    EXPECT_DOUBLE_EQ(sx, 2.0);
    EXPECT_DOUBLE_EQ(sy, 2.0);
    TImageZoomer empty(new TPictureControl, 2.0);
    empty.ControlToShown(7, 9, sx, sy);  // no picture: unchanged
    EXPECT_EQ(sx, 7.0);
    EXPECT_EQ(sy, 9.0);
    delete empty.Image;
}

TEST_F(ZoomTest, RenderEventDrawsTheZoomedView) {
    TImageZoomer* seen = nullptr;
    bool inRender = false;
    const QImage direct = TwoHalves(50, 40);
    TImageZoomer z(&Ctl, 40.0, [&](TImageZoomer& zz) {
        seen = &zz;
        inRender = zz.InRender;
        zz.SetPicture(direct);  // a drawing during the event goes to the control unchanged
    });
    z.SetPicture(TwoHalves(400, 300));
    z.MouseWheel(200, 150, 2);
    EXPECT_EQ(seen, &z);
    EXPECT_TRUE(inRender);
    EXPECT_FALSE(z.InRender);
    EXPECT_EQ(Ctl.Picture().size(), QSize(50, 40));
    EXPECT_NEAR(z.Zoom, 1.5625, 1e-12);  // no view reset from inside the event

    z.OnRender = [](TImageZoomer&) { throw std::runtime_error("render failed"); };
    EXPECT_THROW(z.MouseWheel(200, 150, 1), std::runtime_error);
    EXPECT_FALSE(z.InRender);
}

// ---------------------------------------------------------------------------------------------

namespace {

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

TEST_F(ZoomTest, SaveImageToFileByExtension) {
    const QString dir = QDir::tempPath() + "/vexo_zoom_test";
    QDir().mkpath(dir);
    const QImage pic = TwoHalves(64, 48);

    SaveImageToFile(pic, (dir + "/a.bmp").toStdString());
    const QByteArray bmp = ReadAll(dir + "/a.bmp");
    ASSERT_GT(bmp.size(), 54);
    EXPECT_EQ(bmp.left(2), QByteArray("BM"));
    EXPECT_EQ(static_cast<unsigned char>(bmp[28]), 24);  // bits per pixel
    const QImage backBmp(dir + "/a.bmp");
    EXPECT_EQ(backBmp.pixel(10, 10) & 0xFFFFFF, qRgb(255, 0, 0) & 0xFFFFFF);
    EXPECT_EQ(backBmp.pixel(50, 40) & 0xFFFFFF, qRgb(0, 0, 255) & 0xFFFFFF);

    // JPEG of quality 95, also for a capital extension.
    SaveImageToFile(pic, (dir + "/b.JPEG").toStdString());
    SaveImageToFile(pic, (dir + "/c.jpg").toStdString());
    QByteArray expected;
    {
        QBuffer buf(&expected);
        buf.open(QIODevice::WriteOnly);
        ASSERT_TRUE(pic.convertToFormat(QImage::Format_RGB888).save(&buf, "JPEG", 95));
    }
    EXPECT_EQ(ReadAll(dir + "/b.JPEG"), expected);
    EXPECT_EQ(ReadAll(dir + "/c.jpg"), expected);
    EXPECT_EQ(QImageReader(dir + "/b.JPEG").format(), QByteArray("jpeg"));

    // Anything else is PNG under the name as given.
    SaveImageToFile(pic, (dir + "/d.tif").toStdString());
    SaveImageToFile(pic, (dir + "/e").toStdString());
    EXPECT_EQ(ReadAll(dir + "/d.tif").mid(1, 3), QByteArray("PNG"));
    EXPECT_EQ(ReadAll(dir + "/e").mid(1, 3), QByteArray("PNG"));
    QImageReader png(dir + "/d.tif");
    png.setFormat("png");
    const QImage backPng = png.read();
    ASSERT_EQ(backPng.size(), pic.size());
    for (int y = 0; y < 48; y += 7)
        for (int x = 0; x < 64; x += 5) ASSERT_EQ(backPng.pixel(x, y) & 0xFFFFFF, pic.pixel(x, y) & 0xFFFFFF);

    // Transparent parts come out white.
    QImage clear(8, 8, QImage::Format_ARGB32);
    clear.fill(Qt::transparent);
    SaveImageToFile(clear, (dir + "/f.png").toStdString());
    EXPECT_EQ(QImage(dir + "/f.png").pixel(3, 3) & 0xFFFFFF, qRgb(255, 255, 255) & 0xFFFFFF);

    // Writer errors reach the caller; a failed write leaves an existing file alone.
    EXPECT_THROW(SaveImageToFile(pic, (dir + "/no/such/folder/g.png").toStdString()), EVexoError);
    EXPECT_THROW(SaveImageToFile(QImage(), (dir + "/a.bmp").toStdString()), EVexoError);
    EXPECT_EQ(ReadAll(dir + "/a.bmp"), bmp);
    QDir(dir).removeRecursively();
}
