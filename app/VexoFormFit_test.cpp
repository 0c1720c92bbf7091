/*
 * Exercises the font fitting and the layout audit on live widgets, while the factor parser and the
 * accelerator stripping are tested as plain calls. The fixture sets the environment factor,
 * creates the application and installs the handler once, so the program forms shown later are
 * enlarged by that handler. Tests that build a plain QWidget form rely on it keeping its pixel
 * sizes when shown, and call ScaleFormForFontFit, FitWrappedLabels or AuditLayout themselves.
 * Expected sizes come from the screen's work area or from measured text where fonts and screens
 * differ, and from fixed numbers elsewhere.
 */
#include "VexoFormFit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTest>
#include <cstdlib>
#include <memory>

#include "VexoAboutFormUnit.h"
#include "VexoCalibFormUnit.h"
#include "VexoFormLayout.h"

using namespace vexo;

namespace {

// Must equal the value SetUpTestSuite writes to VEXO_FONT_FIT; the expected sizes of the program
// forms are computed from it.
constexpr double kFit = 1.25;

class FormFitTest : public ::testing::Test {
  protected:
    // Runs once before the first test of the fixture. The variable has to be set before
    // InstallFontFit, which reads it a single time; setting it later would leave the handler with
    // the old factor.
    static void SetUpTestSuite() {
        // QApplication keeps a reference to argc and uses argv for as long as it lives, so both
        // are static rather than locals that end with this function.
        static int argc = 1;
        static char arg0[] = "VexoFormFit_test";
        static char* argv[] = {arg0, nullptr};
        setenv("VEXO_FONT_FIT", "1.25", 1);
        // A process may hold one application object; an existing one is reused.
        if (!qApp) new QApplication(argc, argv);
        InstallFontFit();
    }
};

QRect WorkArea() { return QGuiApplication::primaryScreen()->availableGeometry(); }

// The space after each word gives the word wrap its break points, so the number of lines grows
// with the number of words.
std::string LongText(int words) {
    std::string s;
    for (int i = 0; i < words; ++i) s += "interferogram ";
    return s;
}

// Searches for a part of a finding, because the full lines hold text sizes that depend on the
// installed fonts.
bool Contains(const TStringArray& list, const std::string& part) {
    for (const std::string& s : list)
        if (s.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace

// The factor is parsed afresh on each call, so one process can go through the table. A comma makes
// the text invalid and gives 1.0 instead of 1; "100" and "1e300" are cut to 4, but "inf" counts as
// no number and gives 1.0. "1.02" is returned as it is: the 1.03 threshold belongs to the scaling,
// not to the parser.
TEST(FontFitFactor, ReadsDotNumbersOnly) {
    struct Case {
        const char* value;
        double factor;
    } cases[] = {{"", 1.0},  {"abc", 1.0}, {"1,5", 1.0}, {"1.02", 1.02}, {"1.03", 1.03}, {" 1.25 ", 1.25},
                 {"2", 2.0}, {"4", 4.0},   {"100", 4.0}, {"1e300", 4.0}, {"inf", 1.0},   {"nan", 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("VEXO_FONT_FIT", c.value, 1);
        EXPECT_DOUBLE_EQ(FontFitFactor(), c.factor);
    }
    unsetenv("VEXO_FONT_FIT");
    EXPECT_DOUBLE_EQ(FontFitFactor(), 1.0);
    // The environment is shared by the whole process, so the fixture's value is put back for tests
    // that run afterwards.
    setenv("VEXO_FONT_FIT", "1.25", 1);
}

TEST(FontFitText, StripAccelChars) {
    EXPECT_EQ(StripAccelChars("&Open"), "Open");
    EXPECT_EQ(StripAccelChars("Save && close"), "Save & close");
    // The first two '&' become one, the third is dropped as the mark of x, and the last is dropped
    // although nothing follows it.
    EXPECT_EQ(StripAccelChars("&&&x&"), "&x");
    EXPECT_EQ(StripAccelChars(""), "");
}

// Pins the threshold from both sides: 1.02 returns 1.0 and leaves the geometry alone, 1.03 itself
// already scales. The form is never shown, so scaling does not depend on visibility.
TEST_F(FormFitTest, BelowThresholdNothingChanges) {
    QWidget form;
    form.resize(300, 200);
    auto* b = new QPushButton("OK", &form);
    b->setGeometry(10, 10, 80, 30);
    EXPECT_DOUBLE_EQ(ScaleFormForFontFit(&form, 1.02), 1.0);
    EXPECT_EQ(form.size(), QSize(300, 200));
    EXPECT_EQ(b->geometry(), QRect(10, 10, 80, 30));
    EXPECT_DOUBLE_EQ(ScaleFormForFontFit(&form, 1.03), 1.03);
    EXPECT_EQ(form.size(), QSize(309, 206));
    EXPECT_EQ(b->geometry(), QRect(10, 10, 82, 31));  // 10.3 -> 10, 82.4 -> 82, 30.9 -> 31
}

// The sizes are read before show(), because the handler enlarges the form when it first becomes
// visible; read later, they would already contain the factor.
TEST_F(FormFitTest, ProgramDialogIsEnlargedOnceAndCentred) {
    ASSERT_DOUBLE_EQ(InstalledFontFitFactor(), kFit);
    std::unique_ptr<TVexoAboutForm> f(CreateAboutForm(nullptr, "VexoIF", "Short.", "", "1"));
    const QSize size0 = f->size();
    const QRect title0 = f->lbTitle->geometry();
    const int font0 = f->lbTitle->font().pixelSize();
    f->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.get(), 5000));
    EXPECT_EQ(f->size(), QSize(RoundToInt(size0.width() * kFit), RoundToInt(size0.height() * kFit)));
    EXPECT_EQ(f->lbTitle->geometry(),
              QRect(RoundToInt(title0.x() * kFit), RoundToInt(title0.y() * kFit),
                    RoundToInt(title0.width() * kFit), RoundToInt(title0.height() * kFit)));
    EXPECT_EQ(f->lbTitle->font().pixelSize(), font0) << "fonts stay";
    EXPECT_DOUBLE_EQ(FormFitScale(f->btClose), kFit);
    const QRect work = WorkArea(), g = f->frameGeometry();
    // Centring uses the frame, title bar included. The max with 0 pins a frame larger than the
    // work area to its left or top edge, so that the title bar stays reachable.
    EXPECT_EQ(g.left(), work.left() + std::max(0, (work.width() - g.width()) / 2));
    EXPECT_EQ(g.top(), work.top() + std::max(0, (work.height() - g.height()) / 2));
    // Hidden and shown again: fitted once only.
    const QSize fitted = f->size();
    f->hide();
    f->show();
    QApplication::processEvents();
    EXPECT_EQ(f->size(), fitted);
}

// Here the sizes come from TFormLayout, which multiplies density and fit before it rounds once. At
// 120 dpi a width of 90 gives 112.5 and so 112, and a height of 30 gives 37.5 and so 38, both
// rounded half to even.
TEST_F(FormFitTest, DesignLayoutFormScalesItsControlsByTheFactor) {
    TVexoCalibForm f(nullptr);
    f.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f, 5000));
    QApplication::processEvents();
    EXPECT_DOUBLE_EQ(FormFitScale(&f), kFit);
    EXPECT_EQ(f.btOK->width(), FontFitPx(&f, 90));
    EXPECT_EQ(FontFitPx(&f, 90), RoundToInt(90 * DesignScale() * kFit));
    EXPECT_EQ(f.btCheck->height(), FontFitPx(&f, 30));
}

// A toolkit dialog passes through the same handler but gets no marker, and without one its scale
// reads as 1.0.
TEST_F(FormFitTest, ToolkitMessageBoxKeepsItsSize) {
    QMessageBox box(QMessageBox::Information, "VexoIF", "Text");
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box, 5000));
    EXPECT_EQ(FontFitMarker(&box), nullptr);
    EXPECT_DOUBLE_EQ(FormFitScale(&box), 1.0);
}

// The cap applies to the form's own size, not to the factor: 2.0 is returned and the controls are
// doubled although the form's width stops at the work area. The height of 200 has room to double
// to 400.
TEST_F(FormFitTest, FormLargerThanWorkAreaGetsWorkAreaSizeWithControlsFullyScaled) {
    const QRect work = WorkArea();
    QWidget form;
    form.setObjectName("Big");
    form.resize(work.width() - 100, 200);
    form.setMinimumSize(work.width() - 100, 150);
    auto* panel = new QWidget(&form);
    panel->setObjectName("pnMain");
    panel->setGeometry(0, 0, work.width() - 100, 200);
    auto* b = new QPushButton("Far", panel);
    b->setObjectName("btFar");
    b->setGeometry(work.width() - 200, 10, 90, 30);
    EXPECT_DOUBLE_EQ(ScaleFormForFontFit(&form, 2.0), 2.0);
    EXPECT_EQ(form.width(), work.width());
    EXPECT_EQ(form.height(), 400);
    EXPECT_EQ(b->geometry(), QRect(2 * (work.width() - 200), 20, 180, 60));
    EXPECT_LE(form.minimumWidth(), work.width());  // its minimum was work width - 100 before
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, 5000));
    // After scaling the panel is wider than the form. Shrinking it leaves the button, whose right
    // edge is at twice the work width less 220, beyond the panel's edge, which is the finding
    // expected below.
    panel->resize(form.size());  // the panel now fits the form; its button does not
    TStringArray findings;
    AuditLayout(&form, "Big", findings);
    EXPECT_TRUE(Contains(findings, "Big: OUTSIDE pnMain.btFar (")) << (findings.empty() ? "" : findings[0]);
}

// Follows one growth through two levels: the label grows, the button below it moves down, the box
// grows around that button, and the button below the box moves in turn.
TEST_F(FormFitTest, WrappedLabelInGroupBoxPushesControlsDownAndGrowsTheBox) {
    QWidget form;
    form.resize(420, 300);
    auto* gb = new QGroupBox("Box", &form);
    gb->setGeometry(10, 10, 200, 90);
    auto* lbl = new QLabel(QString::fromStdString(LongText(12)), gb);
    lbl->setWordWrap(true);
    lbl->setGeometry(8, 20, 180, 20);
    auto* below = new QPushButton("Below", gb);
    below->setGeometry(8, 50, 80, 25);
    auto* after = new QPushButton("After the box", &form);
    after->setGeometry(10, 110, 120, 30);
    auto* beside = new QPushButton("Beside", &form);
    beside->setGeometry(300, 10, 100, 30);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, 5000));

    // Measured at the label's own width of 180. FitWrappedLabels adds 2 pixels to this height.
    const int needed = MeasureText(lbl, lbl->text().toStdString(), 180).Height;
    ASSERT_GT(needed, 40) << "the test text needs more lines";
    EXPECT_TRUE(FitWrappedLabels(&form));
    EXPECT_EQ(lbl->height(), needed + 2);
    // The old gap of 10 pixels is used up first, so the button ends directly under the label
    // instead of moving by the label's full growth.
    EXPECT_EQ(below->y(), lbl->y() + lbl->height());
    EXPECT_GE(gb->height(), below->y() + below->height());
    EXPECT_EQ(after->y(), gb->y() + gb->height()) << "the control below the box follows it";
    // This button starts level with the top of the box, not below it, so the growth must not move
    // it.
    EXPECT_EQ(beside->geometry(), QRect(300, 10, 100, 30));
    EXPECT_FALSE(FitWrappedLabels(&form)) << "a second pass finds nothing to do";
}

// A page gets its size from its tab widget, so missing height has to be added to the form. The
// short text gives the form exactly what is lacking; the long one would need more than the screen
// offers and stops at the work area's height.
TEST_F(FormFitTest, WrappedLabelOnAPageGrowsTheFormUpToTheWorkArea) {
    const int workH = WorkArea().height();
    struct Case {
        int words;
        bool capped;  // the text needs more than the work area
    } cases[] = {{100, false}, {3000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        QWidget form;
        form.resize(420, 200);
        auto* tabs = new QTabWidget(&form);
        tabs->setGeometry(0, 0, 420, 200);
        auto* page = new QWidget;
        tabs->addTab(page, "Page");
        auto* lbl = new QLabel(QString::fromStdString(LongText(c.words)), page);
        lbl->setWordWrap(true);
        lbl->setGeometry(8, 8, 380, 20);
        auto* below = new QPushButton("Below", page);
        below->setGeometry(8, 40, 80, 25);
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, 5000));
        const int pageH = page->height();
        EXPECT_TRUE(FitWrappedLabels(&form));
        EXPECT_EQ(page->height(), pageH) << "a page cannot grow itself";
        // What the page lacks after the fit: the bottom of the pushed button less the unchanged
        // page height, plus 2 pixels to spare.
        const int lacking = below->y() + below->height() - pageH + 2;
        ASSERT_GT(lacking, 0);
        EXPECT_EQ(form.height(), c.capped ? workH : 200 + lacking);
    }
}

// A label with room to spare reports 0 and keeps its height, so the button below it stays where it
// is.
TEST_F(FormFitTest, FitLabelHeightOfAFittingLabelReturnsZero) {
    QWidget form;
    form.resize(300, 200);
    auto* l = new QLabel("Short", &form);
    l->setWordWrap(true);
    l->setGeometry(10, 10, 200, 60);
    auto* b = new QPushButton("B", &form);
    b->setGeometry(10, 80, 60, 25);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, 5000));
    EXPECT_EQ(FitLabelHeight(l), 0);
    EXPECT_EQ(l->height(), 60) << "never shrinks";
    EXPECT_EQ(b->y(), 80);
}

// One panel holds a case for each finding. btA covers x 10 to 50 and y 10 to 40, the unnamed
// button x 30 to 70 and y 20 to 50, so they share a 20x20 square.
TEST_F(FormFitTest, AuditFindsOverlapsCutTextsAndNarrowCombos) {
    QWidget form;
    form.resize(400, 300);
    auto* panel = new QWidget(&form);
    panel->setObjectName("pnTest");
    panel->setGeometry(0, 0, 400, 300);
    auto* a = new QPushButton("A very long caption of a button", panel);
    a->setObjectName("btA");
    a->setGeometry(10, 10, 40, 30);
    auto* unnamed = new QPushButton("x", panel);
    unnamed->setGeometry(30, 20, 40, 30);
    auto* l = new QLabel("A label whose single line is far too long", panel);
    l->setObjectName("lbOne");
    l->setGeometry(10, 100, 50, 20);
    auto* cb = new QComboBox(panel);
    cb->setObjectName("cbWide");
    cb->addItems({"short", "a much wider item than the box"});
    cb->setGeometry(10, 150, 60, 24);
    auto* ok = new QLabel("ok", panel);
    ok->setObjectName("lbOk");
    ok->setGeometry(200, 100, 100, 20);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, 5000));
    TStringArray findings;
    AuditLayout(&form, "Test", findings);
    // Positions are set by the test and can be compared in full; the expected texts for cut
    // captions stop at "needs " because the number after it depends on the font.
    EXPECT_TRUE(
        Contains(findings, "Test: OVERLAP pnTest.btA (10,10 40x30) x pnTest.<QPushButton> (30,20 40x30)"));
    EXPECT_TRUE(Contains(findings, "Test: TEXT CUT pnTest.btA (needs "));
    EXPECT_TRUE(Contains(findings, "Test: TEXT CUT pnTest.lbOne (one line needs "));
    EXPECT_TRUE(Contains(findings, "\"A label whose single line is far too long\""));
    EXPECT_TRUE(Contains(findings, "Test: combo items wider than pnTest.cbWide (needs "));
    EXPECT_FALSE(Contains(findings, "lbOk"));
    EXPECT_EQ(ControlPath(unnamed), "pnTest.<QPushButton>");
}
