/*
 * Tests the dialog's texts, its result when closed, its growth for a long description, the program
 * icon picture and the registration with the GUI tour. The cases share one QApplication, which
 * widgets and pixmaps need. Texts can be read from a dialog that was never shown, but the growth
 * case needs a real show because the labels are fitted in showEvent(). The window icon belongs to
 * the whole application, so the cases that set it clear it again at their end.
 */
#include "VexoAboutFormUnit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <memory>

#include "VexoCalibFormUnit.h"
#include "VexoFormFit.h"
#include "VexoProtocolFormUnit.h"
#include "VexoShellServices.h"

using namespace vexo;

namespace {

class AboutFormTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // QApplication keeps references to argc and argv, so they are static and outlive this
        // function.
        static int argc = 1;
        static char arg0[] = "VexoAboutFormUnit_test";
        static char* argv[] = {arg0, nullptr};
        // Created only when no application object exists yet, and kept until the process ends.
        if (!qApp) app_ = new QApplication(argc, argv);
    }
    static QApplication* app_;
};
QApplication* AboutFormTest::app_ = nullptr;

// One icon image per size, each filled with its own colour, with a transparent left column
// and a half-transparent second column.
QIcon TestIcon() {
    QIcon icon;
    for (int s : {16, 30, 48, 256}) {
        QImage img(s, s, QImage::Format_ARGB32);
        // Only the 30 pixel image has red 200, the others have 10, so one pixel tells which image
        // was chosen.
        img.fill(QColor(s == 30 ? 200 : 10, 100, 50, 255));
        for (int y = 0; y < s; ++y) {
            img.setPixelColor(0, y, QColor(0, 0, 0, 0));
            img.setPixelColor(1, y, QColor(255, 255, 255, 128));
        }
        icon.addPixmap(QPixmap::fromImage(img));
    }
    return icon;
}

std::string Text(const QLabel* l) { return l->text().toStdString(); }

}  // namespace

TEST_F(AboutFormTest, EmptyVersionReadsNotSpecified) {
    std::unique_ptr<TVexoAboutForm> f(CreateAboutForm(nullptr, "VexoIF", "Description", "", ""));
    EXPECT_EQ(Text(f->lbVersion), "Version not specified");
    EXPECT_EQ(f->windowTitle().toStdString(), "About VexoIF");
    EXPECT_EQ(Text(f->lbTitle), "VexoIF");
    EXPECT_EQ(Text(f->lbBuild), BuildInfoText()) << "no subtitle, no separator";
    EXPECT_EQ(Text(f->lbWeb), ProgramWebAddress());
}

TEST_F(AboutFormTest, TourSampleShowsSampleTextsAndIsRegistered) {
    std::unique_ptr<QWidget> w(CreateAboutFormForTour(nullptr));
    auto* f = dynamic_cast<TVexoAboutForm*>(w.get());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Text(f->lbVersion), "Version 2.99.99.999");
    EXPECT_EQ(Text(f->lbBuild), "Module of VexoAnalyser; " + BuildInfoText());
    // rfind with start position 0 can match only at the beginning, so a result of 0 means that the
    // text starts with these words.
    EXPECT_EQ(Text(f->lbDescription).rfind("Optics evaluation suite: capture in VexoCapture", 0), 0u);
    bool registered = false;
    for (const TGuiTourDialogEntry& e : GuiTourDialogs()) registered |= e.Name == "About";
    EXPECT_TRUE(registered);
}

TEST_F(AboutFormTest, TourDialogsAreRegisteredCalibrationAboutProtocol) {
    // The three dialog units are all part of this program; the tour shows them in this order
    // whatever order the linker happens to initialise them in.
    ASSERT_TRUE(CreateCalibFormForTour && CreateAboutFormForTour && CreateProtocolFormForTour);
    std::vector<std::string> names;
    for (const TGuiTourDialogEntry& e : GuiTourDialogs()) names.push_back(e.Name);
    // Compares the whole list, so a missing, doubled or additional entry fails as well as a wrong
    // order.
    EXPECT_EQ(names, (std::vector<std::string>{"Calibration frames", "About", "Protocol"}));
}

TEST_F(AboutFormTest, ProgramIconPicksClosestImageAndComposesAlpha) {
    QApplication::setWindowIcon(QIcon());
    EXPECT_TRUE(ProgramIconBitmap(32, 32, Qt::white).isNull());
    QApplication::setWindowIcon(TestIcon());
    // For a wanted size of 32 the nearest image is 30 (2 away, against 16 for both 16 and 48). It
    // comes back at its own size and is not enlarged to 32.
    const QImage img = ProgramIconBitmap(32, 32, QColor(0, 0, 255));
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.size(), QSize(30, 30));
    EXPECT_FALSE(img.hasAlphaChannel());
    EXPECT_EQ(img.pixelColor(5, 5), QColor(200, 100, 50));
    EXPECT_EQ(img.pixelColor(0, 3), QColor(0, 0, 255)) << "transparent: the background";
    const QColor half = img.pixelColor(1, 3);
    // White with alpha 128 over blue (0, 0, 255): red and green become 255 * 128 / 255 = 128, and
    // blue stays 255. The tolerance of 1 allows for rounding.
    EXPECT_NEAR(half.red(), 128, 1);
    EXPECT_NEAR(half.green(), 128, 1);
    EXPECT_EQ(half.blue(), 255);
    QApplication::setWindowIcon(QIcon());
}

TEST_F(AboutFormTest, CloseButtonEndsTheModalBoxWithOk) {
    std::unique_ptr<TVexoAboutForm> f(CreateAboutForm(nullptr, "VexoIF", "Short.", "Sub", "1.2.3.4"));
    bool timedOut = false;
    // exec() blocks in its own event loop, so the click is scheduled beforehand and arrives while
    // the box is open. The dialog is the timer's context object, so a pending timer is dropped
    // when the dialog is destroyed.
    QTimer::singleShot(50, f.get(), [&] { QTest::mouseClick(f->btClose, Qt::LeftButton); });
    // If the click does not close the box, this ends it after five seconds with 99, so the test
    // fails instead of hanging.
    QTimer::singleShot(5000, f.get(), [&] {
        timedOut = true;
        f->done(99);
    });
    EXPECT_EQ(f->exec(), QDialog::Accepted);
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(f->btClose->isDefault());
    // Escape (the cancel key) ends it the same way.
    QTimer::singleShot(50, f.get(), [&] { QTest::keyClick(f.get(), Qt::Key_Escape); });
    QTimer::singleShot(5000, f.get(), [&] { f->done(99); });
    EXPECT_EQ(f->exec(), QDialog::Accepted);
}

TEST_F(AboutFormTest, LongDescriptionGrowsAndPushesTheLowerControlsDown) {
    const std::string longText(700, 'x');
    std::string words;
    // Gives 600 characters with blanks between the words, so the text can wrap into more lines
    // than the label's design height holds.
    for (int i = 0; i < 60; ++i) words += "wavefront ";
    std::unique_ptr<TVexoAboutForm> f(CreateAboutForm(nullptr, "VexoIF", words, "", "1"));
    // Taken before show(), since the first show already changes the layout.
    const int h0 = f->height(), web0 = f->lbWeb->y(), close0 = f->btClose->y(),
              desc0 = f->lbDescription->height();
    f->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.get(), 5000));
    const int growth = f->lbDescription->height() - desc0;
    EXPECT_GT(growth, 0);
    EXPECT_EQ(f->lbWeb->y(), web0 + growth);
    // The build label is fitted too, so an equal shift here also means that the short build line
    // added no height of its own.
    EXPECT_EQ(f->btClose->y(), close0 + growth);
    EXPECT_EQ(f->height(), h0 + growth);
    EXPECT_GE(f->btClose->geometry().bottom(), f->lbDescription->geometry().bottom());
}

TEST_F(AboutFormTest, ModuleAboutPicture) {
    QApplication::setWindowIcon(TestIcon());
    std::unique_ptr<TVexoAboutForm> f(CreateAboutForm(
        nullptr, "VexoIF",
        "Interferograms of optical systems (Bath interferometer in autocollimation or at the centre of "
        "curvature): FFT / PSI phase, unwrapping, Zernike, wavefront, Strehl, PSF, MTF.",
        "Companion of VexoRonchi, VexoRoddier, VexoFoucault and VexoSHartman", "1.0.0.0"));
    f->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.get(), 5000));
    EXPECT_NE(f->ImageIcon->pixmap().isNull(), true);
    TStringArray findings;
    AuditLayout(f.get(), "VexoAboutForm", findings);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(findings.empty()) << findings.front();
    const std::filesystem::path out = std::filesystem::path(VEXO_BINARY_DIR) / "test-out";
    std::filesystem::create_directories(out);
    EXPECT_TRUE(f->grab().save(QString::fromStdString((out / "about-box.png").string())));
    QApplication::setWindowIcon(QIcon());
}
