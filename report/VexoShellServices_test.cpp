/*
 * Checks the icon flattening, the label fitting and the dialog registry against real Qt objects.
 * Each test that touches icons or widgets first calls a helper that creates the one application
 * object. The window icon and the registry are process-wide, so the tests reset the former and
 * count relative to the latter.
 */
#include "VexoShellServices.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QWidget>

using namespace vexo;

namespace {

// QApplication keeps a reference to argc and uses argv for its whole life, so both are static. The
// object is never deleted, which avoids tearing it down during static destruction.
QApplication& App() {
    static int argc = 1;
    static char arg0[] = "VexoShellServices_test";
    static char* argv[] = {arg0, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

QPixmap IconImage(int size, int alpha) {
    QImage im(size, size, QImage::Format_ARGB32);
    im.fill(QColor(0, 0, 255, alpha));
    im.setPixelColor(0, 0, QColor(255, 0, 0, 0));  // fully transparent corner
    return QPixmap::fromImage(im);
}

}  // namespace

TEST(ShellServices, ProgramIconOnBackground) {
    App();
    QGuiApplication::setWindowIcon(QIcon());
    EXPECT_TRUE(ProgramIconBitmap(32, 32, Qt::white).isNull());

    QIcon icon;
    // Only the 32-pixel image is half transparent, so the blended colour below also proves which
    // image was chosen.
    icon.addPixmap(IconImage(16, 255));
    icon.addPixmap(IconImage(32, 128));
    icon.addPixmap(IconImage(64, 255));
    QGuiApplication::setWindowIcon(icon);
    const QImage im = ProgramIconBitmap(30, 34, QColor(200, 100, 0));
    ASSERT_FALSE(im.isNull());
    EXPECT_EQ(im.size(), QSize(32, 32));  // the closest of the icon's images
    EXPECT_FALSE(im.hasAlphaChannel());
    EXPECT_EQ(im.pixelColor(0, 0), QColor(200, 100, 0));
    // Half transparent blue over (200, 100, 0): each channel mixed by alpha 128/255.
    const QColor mid = im.pixelColor(10, 10);
    // The expected red is about 99.6; the tolerance leaves room for rounding in the pixel format
    // conversions.
    EXPECT_NEAR(mid.red(), 200 * (127.0 / 255), 1.5);
    EXPECT_NEAR(mid.green(), 100 * (127.0 / 255), 1.5);
    EXPECT_NEAR(mid.blue(), 255 * (128.0 / 255), 1.5);
    QGuiApplication::setWindowIcon(QIcon());
}

TEST(ShellServices, FitLabelHeightGrowsAndPushesDown) {
    App();
    QWidget form;
    form.resize(300, 200);
    auto* panel = new QWidget(&form);
    panel->setGeometry(0, 0, 300, 100);
    auto* label = new QLabel(panel);
    label->setWordWrap(true);
    label->setGeometry(10, 10, 120, 20);
    auto* below = new QWidget(panel);
    // One sibling starts below the label's lower edge at 30 and must move; the other starts above
    // it and must stay.
    below->setGeometry(10, 40, 50, 20);
    auto* beside = new QWidget(panel);
    beside->setGeometry(200, 5, 50, 20);
    label->setText("short");
    // The form must be shown first, since an invisible label is left alone and returns 0.
    form.show();
    EXPECT_EQ(FitLabelHeight(label), 0);
    EXPECT_EQ(label->height(), 20);

    label->setText("a text of many words that needs several lines at this narrow width of the label");
    const int growth = FitLabelHeight(label);
    EXPECT_GT(growth, 0);
    EXPECT_EQ(label->height(), 20 + growth);
    EXPECT_EQ(below->y(), 40 + growth);
    EXPECT_EQ(beside->y(), 5);
    EXPECT_EQ(panel->height(), 100 + growth);
    EXPECT_EQ(FitLabelHeight(label), 0);  // fits now, and it never shrinks

    QLabel hidden;
    hidden.setText("text");
    EXPECT_EQ(FitLabelHeight(&hidden), 0);
    EXPECT_EQ(FitLabelHeight(nullptr), 0);
}

TEST(ShellServices, TourRegistry) {
    // Other registrations may already exist in this process, so only the increase is checked: the
    // duplicate and the empty factory add nothing.
    const std::size_t before = GuiTourDialogs().size();
    RegisterGuiTourDialog("Sample", [](QWidget*) -> QWidget* { return nullptr; });
    RegisterGuiTourDialog("Sample", [](QWidget*) -> QWidget* { return nullptr; });
    RegisterGuiTourDialog("Empty", {});
    ASSERT_EQ(GuiTourDialogs().size(), before + 1);
    EXPECT_EQ(GuiTourDialogs().back().Name, "Sample");
}
