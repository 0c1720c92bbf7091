/*
 * Runs the GUI tour against a small main window and dialogs registered for the purpose, then
 * checks what it wrote to disk. The tour takes its settings from environment variables, so a test
 * sets them first, then builds the window, starts the tour and, where it needs output, runs the
 * message loop until the tour quits it. The log and the findings file are read back as CR LF lines
 * and compared with the expected steps. The application object and the dialog registrations are
 * shared by the whole suite, while the output folder and the variables are reset before each test.
 */
#include "VexoGuiTour.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

using namespace vexo;
namespace fs = std::filesystem;

namespace {

class GuiTourTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char arg0[] = "VexoGuiTour_test";
        static char* argv[] = {arg0, nullptr};
        // QApplication keeps references to argc and argv, hence the statics above. The object is
        // never deleted, because widgets need it for as long as tests run.
        if (!qApp) new QApplication(argc, argv);
        // A dialog with two tab sheets, and one whose factory makes nothing.
        RegisterGuiTourDialog("Sample", [](QWidget*) -> QWidget* {
            auto* d = new QDialog;
            d->setObjectName("SampleDialog");
            d->resize(300, 200);
            auto* tabs = new QTabWidget(d);
            tabs->setObjectName("PageDlg");
            tabs->setGeometry(0, 0, 300, 200);
            tabs->addTab(new QWidget, "First");
            tabs->addTab(new QWidget, "Second");
            return d;
        });
        RegisterGuiTourDialog("Sample", [](QWidget*) -> QWidget* { return nullptr; });  // ignored
        RegisterGuiTourDialog("Broken", [](QWidget*) -> QWidget* { return nullptr; });
    }
    void SetUp() override {
        dir_ = fs::path(VEXO_BINARY_DIR) / "test-out" / "guitour" /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The tour appends to its files, so lines left from an earlier run would upset the step
        // numbers and the count of findings.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Environment variables belong to the process; without this, a value set by one test would
        // reach the next.
        unsetenv("VEXO_GUI_TOUR");
        unsetenv("VEXO_GUI_TOUR_MS");
        unsetenv("VEXO_LAYOUT_AUDIT");
    }
    fs::path dir_;
};

// The main window of the tests: two visible tab sheets (one with a sheet of its own), one
// hidden sheet, and a panel with two overlapping buttons that every step shows.
std::unique_ptr<QWidget> MainWindow() {
    // Everything below is parented to the form directly or through a tab widget, so deleting the
    // form frees it all.
    auto form = std::make_unique<QWidget>();
    form->setObjectName("TestMain");
    form->setWindowTitle("VexoIF tour");
    form->resize(500, 400);
    auto* panel = new QWidget(form.get());
    panel->setObjectName("pnTop");
    panel->setGeometry(0, 0, 500, 40);
    auto* a = new QPushButton("A", panel);
    a->setObjectName("btA");
    a->setGeometry(5, 5, 60, 30);
    auto* b = new QPushButton("B", panel);
    b->setObjectName("btB");
    // btA spans x 5 to 65 and btB starts at 40, so they share 25 pixels in the same rows: the
    // overlap the audit must report.
    b->setGeometry(40, 5, 60, 30);
    auto* tabs = new QTabWidget(form.get());
    tabs->setObjectName("PageMain");
    tabs->setGeometry(0, 40, 500, 360);
    tabs->addTab(new QWidget, "Optics and test");
    auto* result = new QWidget;
    tabs->addTab(result, "Result");
    auto* sub = new QTabWidget(result);
    sub->setObjectName("PageSub");
    sub->setGeometry(0, 0, 400, 300);
    sub->addTab(new QWidget, "Map");
    sub->addTab(new QWidget, "PSF");
    tabs->addTab(new QWidget, "Hidden");
    tabs->setTabVisible(2, false);
    return form;
}

std::vector<std::string> Lines(const fs::path& p) {
    // Binary mode keeps the CR LF pairs as written. A file that cannot be opened reads as empty
    // text and gives no lines, without a failure here.
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    const std::string text = s.str();
    std::vector<std::string> out;
    size_t pos = 0;
    // Text after the last CR LF is not returned; it leaves pos short of the size, which the check
    // below reports.
    for (size_t e; (e = text.find("\r\n", pos)) != std::string::npos; pos = e + 2)
        out.push_back(text.substr(pos, e - pos));
    EXPECT_EQ(pos, text.size()) << "every line ends with CR LF";
    return out;
}

// The step names of the log (without number and time), and whether the numbers count up.
std::vector<std::string> StepNames(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (size_t i = 0; i < log.size(); ++i) {
        // Indented lines carry no number or time, so they are kept whole, indent included.
        if (log[i].rfind("  ", 0) == 0) {
            out.push_back(log[i]);
            continue;
        }
        // In "3 12:00:05.250 extra step" the spaces at 1 and 14 enclose the time, and the name
        // starts at 15. With fewer than two spaces sp2 is npos, sp2 + 1 wraps to 0 and the whole
        // line is kept.
        const size_t sp1 = log[i].find(' '), sp2 = log[i].find(' ', sp1 + 1);
        out.push_back(log[i].substr(sp2 + 1));
    }
    return out;
}

// Runs the message loop until the tour quits it; false after the time-out.
bool RunUntilQuit(int timeoutMs) {
    bool timedOut = false;
    QTimer guard;
    guard.setSingleShot(true);
    // Both ways out end exec() by quitting; only this one sets the flag. The guard is local, so
    // its connection ends with the function.
    QObject::connect(&guard, &QTimer::timeout, [&] {
        timedOut = true;
        QCoreApplication::quit();
    });
    guard.start(timeoutMs);
    QCoreApplication::exec();
    return !timedOut;
}

}  // namespace

TEST_F(GuiTourTest, NoTourWithoutLogFile) {
    auto form = MainWindow();
    EXPECT_EQ(StartGuiTour(form.get()), nullptr);
    EXPECT_EQ(form->findChild<QTimer*>(), nullptr);
}

TEST_F(GuiTourTest, IntervalFromEnvironment) {
    struct Case {
        // The text must be a number as a whole ("12x" falls back), and a negative one falls back
        // too.
        const char* value;
        int ms;
    } cases[] = {{"", 2500}, {"abc", 2500}, {"12x", 2500}, {"40", 40}, {"-5", 2500}};
    for (const Case& c : cases) {
        setenv("VEXO_GUI_TOUR_MS", c.value, 1);
        EXPECT_EQ(GuiTourIntervalMs(), c.ms) << c.value;
    }
    setenv("VEXO_GUI_TOUR", (dir_ / "tour.log").c_str(), 1);
    setenv("VEXO_GUI_TOUR_MS", "abc", 1);
    auto form = MainWindow();
    TGuiTour* tour = StartGuiTour(form.get());
    ASSERT_NE(tour, nullptr);
    EXPECT_EQ(tour->Timer()->interval(), 2500);
    EXPECT_TRUE(tour->Timer()->isActive());
}

TEST_F(GuiTourTest, StepsOfWindowThenDialogsWithAuditWrittenOnce) {
    const fs::path log = dir_ / "tour.log", audit = dir_ / "audit.txt";
    setenv("VEXO_GUI_TOUR", log.c_str(), 1);
    setenv("VEXO_GUI_TOUR_MS", "5", 1);
    setenv("VEXO_LAYOUT_AUDIT", audit.c_str(), 1);
    auto form = MainWindow();
    form->show();
    // Counts how often step 0 is asked for; the empty name returned for step 1 ends this phase.
    int extra = 0;
    ASSERT_NE(StartGuiTour(form.get(),
                           [&](int step) { return step == 0 ? (++extra, std::string("extra step")) : ""; }),
              nullptr);
    ASSERT_TRUE(RunUntilQuit(20000));
    EXPECT_FALSE(form->isVisible()) << "the tour closes the window";

    const std::vector<std::string> lines = Lines(log);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("0 ", 0), 0u);
    EXPECT_NE(lines[0].find(" VexoIF tour (start, 500x400)"), std::string::npos) << lines[0];
    // With the one-digit number 0 the time starts at index 2, so hh:mm:ss.zzz has its first colon
    // at 4 and its point at 10.
    EXPECT_EQ(lines[0][4], ':');
    EXPECT_EQ(lines[0][10], '.');
    std::vector<std::string> names = StepNames(lines);
    // Drops the start line, which is checked above.
    names.erase(names.begin());
    // Dialogs registered by other units of the program may stand between ours; keep ours.
    std::vector<std::string> ours;
    for (const std::string& n : names)
        if (n.find("Sample") != std::string::npos || n.find("Broken") != std::string::npos ||
            n.rfind("/Page", 0) == 0 || n == "extra step" || n == "end")
            ours.push_back(n);
    // A sheet comes before the sheets nested in it, and the hidden sheet is absent. Broken leaves
    // an indented note instead of a step.
    EXPECT_EQ(ours, (std::vector<std::string>{"/PageMain:Optics and test", "/PageMain:Result",
                                              "/PageMain:Result/PageSub:Map", "/PageMain:Result/PageSub:PSF",
                                              "extra step", "dialog Sample", "Sample/PageDlg:First",
                                              "Sample/PageDlg:Second", "  Broken: not created", "end"}));
    EXPECT_EQ(extra, 1);
    // Numbers count up, the end line one beyond the last step.
    int expected = 0;
    for (const std::string& l : lines) {
        // Notes have no number and must not advance the expected one.
        if (l.rfind("  ", 0) == 0) continue;
        EXPECT_EQ(l.substr(0, l.find(' ')), std::to_string(expected)) << l;
        ++expected;
    }

    const std::vector<std::string> findings = Lines(audit);
    int overlap = 0;
    for (const std::string& f : findings)
        if (f.find("OVERLAP pnTop.btA") != std::string::npos) {
            ++overlap;
            EXPECT_EQ(f, "TestMain: OVERLAP pnTop.btA (5,5 60x30) x pnTop.btB (40,5 60x30)   [start]");
        }
    // The buttons are visible at every step, yet the finding is written once, tagged with the step
    // that first saw it.
    EXPECT_EQ(overlap, 1);
    bool note = false;
    for (const std::string& f : findings) note |= f == "Broken: cannot show: not created";
    EXPECT_TRUE(note);
    ASSERT_FALSE(findings.empty());
    // The closing line counts the lines before it, notes included: four lines in all end with "3
    // finding(s)".
    EXPECT_EQ(findings.back(), std::to_string(findings.size() - 1) + " finding(s)");
}

TEST_F(GuiTourTest, WithoutAuditFileOnlyTheLogIsWritten) {
    const fs::path log = dir_ / "tour.log";
    setenv("VEXO_GUI_TOUR", log.c_str(), 1);
    setenv("VEXO_GUI_TOUR_MS", "1", 1);
    auto form = MainWindow();
    form->show();
    ASSERT_NE(StartGuiTour(form.get()), nullptr);
    ASSERT_TRUE(RunUntilQuit(20000));
    const std::vector<std::string> lines = Lines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(" end"), std::string::npos);
    for (const fs::directory_entry& e : fs::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename(), "tour.log");
}

TEST_F(GuiTourTest, FirstRegistrationOfANameStays) {
    int samples = 0;
    for (const TGuiTourDialogEntry& e : GuiTourDialogs()) samples += e.Name == "Sample";
    EXPECT_EQ(samples, 1);
    std::unique_ptr<QWidget> w(GuiTourDialogs()[0].Factory ? nullptr : nullptr);
    // No parent is passed, so w owns the dialog. The second Sample factory returns null, so a
    // non-null result shows which registration was kept.
    for (const TGuiTourDialogEntry& e : GuiTourDialogs())
        if (e.Name == "Sample") w.reset(e.Factory(nullptr));
    ASSERT_NE(w, nullptr) << "the first factory, which makes a dialog";
}
