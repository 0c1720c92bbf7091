/*
 * Tests the calibration dialog through its real buttons, the replaceable file chooser and the GUI
 * tour's registry. Tests of ExecuteCalibDialog go through RunDialog, which drives the blocking
 * modal form from timers. The others build a form directly and click on it without a modal loop.
 * The sample paths serve mostly as list texts, so the frames need not exist.
 */
#include "VexoCalibFormUnit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>

#include "VexoFormFit.h"
#include "VexoShellServices.h"

using namespace vexo;

namespace {

// Gives the widget tests one QApplication and puts the default file chooser back after each test.
// A test's own chooser may capture its local variables by reference and must not outlive them.
class CalibFormTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // QApplication keeps references to argc and argv for its whole life, so they are static.
        // The application is created once and left alive until the process ends.
        static int argc = 1;
        static char arg0[] = "VexoCalibFormUnit_test";
        static char* argv[] = {arg0, nullptr};
        if (!qApp) new QApplication(argc, argv);
    }
    void TearDown() override { ResetCalibChooseFiles(); }
};

// Runs ExecuteCalibDialog and, once its modal form is up, Act on it; the form is closed with
// Cancel after 5 s at the latest.
bool RunDialog(std::string& single, TVexoCalibFiles& files, const std::function<void(TVexoCalibForm&)>& act,
               bool* timedOut = nullptr, const std::string& initialDir = "") {
    // ExecuteCalibDialog blocks in the form's own event loop, so the test can act only from a
    // timer that fires inside that loop. Every 10 ms it looks whether the active modal widget is
    // the form.
    QTimer poll;
    poll.setInterval(10);
    const auto started = std::chrono::steady_clock::now();
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* f = qobject_cast<TVexoCalibForm*>(QApplication::activeModalWidget())) {
            // Stopped before act runs, because clicks can process events and a further tick would
            // run act a second time.
            poll.stop();
            act(*f);
        } else if (std::chrono::steady_clock::now() - started > std::chrono::seconds(5)) {
            poll.stop();
            if (timedOut) *timedOut = true;
        }
    });
    poll.start();
    // A second timer, for the case that the form is up but act has not closed it: it rejects the
    // form so that the blocked call returns and the test can fail by its flag.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        if (timedOut) *timedOut = true;
        if (auto* f = qobject_cast<TVexoCalibForm*>(QApplication::activeModalWidget())) f->reject();
    });
    guard.start(5000);
    return ExecuteCalibDialog(nullptr, single, files, initialDir);
}

std::vector<std::string> Entries(const QListWidget* l) {
    std::vector<std::string> out;
    for (int i = 0; i < l->count(); ++i) out.push_back(l->item(i)->text().toStdString());
    return out;
}

// The dark list starts at dark2 because the tests pass dark1 separately as the single dark.
TVexoCalibFiles SampleFiles() {
    TVexoCalibFiles f;
    f[vckDark] = {"/frames/dark2.fits", "/frames/dark3.fits"};
    f[vckFlat] = {"/frames/flat1.fits"};
    return f;
}

}  // namespace

// Merging gives dark1, dark2, dark3 in the list; splitting on OK takes dark1 out again, so both
// variables end as they began.
TEST_F(CalibFormTest, SingleDarkComesFirstAndOkWithoutChangesKeepsTheChoice) {
    std::string single = "/frames/dark1.fits";
    TVexoCalibFiles files = SampleFiles();
    std::vector<std::string> shown;
    bool timedOut = false;
    const bool ok = RunDialog(
        single, files,
        [&](TVexoCalibForm& f) {
            // Copied while the form is alive, as it is destroyed before RunDialog returns.
            shown = Entries(f.lbDark);
            EXPECT_TRUE(f.MemoInfo->toPlainText().isEmpty());
            QTest::mouseClick(f.btOK, Qt::LeftButton);
        },
        &timedOut);
    // Checked first: after a timeout the remaining comparisons would only report consequences.
    ASSERT_FALSE(timedOut);
    EXPECT_TRUE(ok);
    EXPECT_EQ(shown,
              (std::vector<std::string>{"/frames/dark1.fits", "/frames/dark2.fits", "/frames/dark3.fits"}));
    EXPECT_EQ(single, "/frames/dark1.fits");
    EXPECT_EQ(files, SampleFiles());
}

// From dark1, dark2, dark3 the first is removed. Of the remaining two, dark2 moves up to the
// single dark and only dark3 stays in the files; the flats are not affected.
TEST_F(CalibFormTest, RemovingTheFirstDarkMakesTheSecondTheSingleDark) {
    std::string single = "/frames/dark1.fits";
    TVexoCalibFiles files = SampleFiles();
    bool timedOut = false;
    EXPECT_TRUE(RunDialog(
        single, files,
        [&](TVexoCalibForm& f) {
            // Remove acts on selected items, so the item must be selected before the click.
            f.lbDark->item(0)->setSelected(true);
            QTest::mouseClick(f.btDarkRemove, Qt::LeftButton);
            QTest::mouseClick(f.btOK, Qt::LeftButton);
        },
        &timedOut));
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(single, "/frames/dark2.fits");
    EXPECT_EQ(files[vckDark], (TStringArray{"/frames/dark3.fits"}));
    EXPECT_EQ(files[vckFlat], (TStringArray{"/frames/flat1.fits"}));
}

// Clear empties the form's lists at once, which the count inside act confirms, yet the caller's
// values are compared after Cancel and must be the old ones.
TEST_F(CalibFormTest, CancelAfterChangesLeavesTheChoiceUnchanged) {
    std::string single = "/frames/dark1.fits";
    TVexoCalibFiles files = SampleFiles();
    bool timedOut = false;
    EXPECT_FALSE(RunDialog(
        single, files,
        [&](TVexoCalibForm& f) {
            QTest::mouseClick(f.btDarkClear, Qt::LeftButton);
            QTest::mouseClick(f.btFlatClear, Qt::LeftButton);
            EXPECT_EQ(f.lbDark->count(), 0);
            QTest::mouseClick(f.btCancel, Qt::LeftButton);
        },
        &timedOut));
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(single, "/frames/dark1.fits");
    EXPECT_EQ(files, SampleFiles());
}

TEST_F(CalibFormTest, AddAppendsNewFilesOnlyWithTheKindsTitle) {
    TVexoCalibForm f(nullptr);
    f.SetLists(SampleFiles());
    f.MemoInfo->setPlainText("old report");
    QString title;
    const QString folder = QDir(VEXO_BINARY_DIR).absolutePath();
    const std::string other = (folder + "/dark9.fits").toStdString();
    // Stands in for the file dialog. It records the title, which AddClick must have set before
    // calling it, and offers one path that is already listed and one new one.
    CalibChooseFiles = [&](TVexoCalibForm& form, QStringList& chosen) {
        title = form.OpenFramesDialog->windowTitle();
        chosen = {"/frames/dark3.fits", QString::fromStdString(other)};
        return true;
    };
    // A click rather than a direct call of the slot, since the kind is taken from the sending
    // button.
    QTest::mouseClick(f.btDarkAdd, Qt::LeftButton);
    EXPECT_EQ(title.toStdString(), "Add dark frames");
    // Two entries plus two offered paths give three, because dark3 was there already.
    EXPECT_EQ(Entries(f.lbDark),
              (std::vector<std::string>{"/frames/dark2.fits", "/frames/dark3.fits", other}));
    EXPECT_EQ(f.OpenFramesDialog->directory().absolutePath(), folder);
    EXPECT_TRUE(f.MemoInfo->toPlainText().isEmpty());

    // The same two paths are both new to the empty bias list, so here the count is 2; duplicates
    // are judged per list.
    QTest::mouseClick(f.btBiasAdd, Qt::LeftButton);
    EXPECT_EQ(title.toStdString(), "Add bias (offset) frames");
    EXPECT_EQ(f.lbBias->count(), 2);

    // Cancelling the file dialog changes nothing.
    CalibChooseFiles = [](TVexoCalibForm&, QStringList& chosen) {
        // A file is supplied despite the false result, to show that the result decides and not the
        // content of the list.
        chosen = {"/x.fits"};
        return false;
    };
    f.MemoInfo->setPlainText("kept");
    QTest::mouseClick(f.btFlatAdd, Qt::LeftButton);
    EXPECT_EQ(f.lbFlat->count(), 1);
    EXPECT_EQ(f.MemoInfo->toPlainText().toStdString(), "kept");
}

// Covers the order of choice: an existing given folder wins over the single dark's folder, a
// missing one gives way to it, and without a single dark the dialog is left at its default.
TEST_F(CalibFormTest, FileDialogStartsInTheGivenFolderElseInTheSingleDarksFolder) {
    const QString given = QDir(VEXO_SOURCE_DIR).absolutePath(), darks = QDir(VEXO_BINARY_DIR).absolutePath();
    const std::string missing = (given + "/no-such-folder").toStdString();
    const std::string dark = (darks + "/dark1.fits").toStdString();
    struct Case {
        const char* name;
        std::string initialDir, singleDark;
        QString expected;
    } cases[] = {{"given folder", given.toStdString(), dark, given},
                 {"missing folder", missing, dark, darks},
                 {"no single dark", missing, "", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the call takes the single dark by a non-const reference while the case
        // is const.
        std::string single = c.singleDark;
        TVexoCalibFiles files;
        QString start, unset;
        RunDialog(
            single, files,
            [&](TVexoCalibForm& f) {
                start = f.OpenFramesDialog->directory().absolutePath();
                // What an untouched dialog reports depends on the environment, so it is asked at
                // the same moment instead of being written down as a fixed path.
                unset = QFileDialog().directory().absolutePath();
                f.reject();
            },
            nullptr, c.initialDir);
        EXPECT_EQ(start.toStdString(), (c.expected.isEmpty() ? unset : c.expected).toStdString());
    }
}

TEST_F(CalibFormTest, CheckReportsEmptyListsAndBuildErrors) {
    TVexoCalibForm f(nullptr);
    // With all lists empty the fixed sentence appears without the ERROR prefix, as no report is
    // built.
    QTest::mouseClick(f.btCheck, Qt::LeftButton);
    EXPECT_EQ(f.MemoInfo->toPlainText().toStdString(),
              "No calibration frame chosen - the images are used as loaded.");

    const std::string flatDark = std::string(VEXO_SOURCE_DIR) + "/imageio/testdata/none-such-flatdark.fits";
    TVexoCalibFiles only;
    // A flat dark alone counts as a file and gets past the first check, so this message comes from
    // the exception handler.
    only[vckFlatDark] = {flatDark};
    f.SetLists(only);
    QTest::mouseClick(f.btCheck, Qt::LeftButton);
    EXPECT_EQ(f.MemoInfo->toPlainText().toStdString(), "ERROR: No calibration frame chosen.");
    // A null pointer means the stack of override cursors is empty, so the cursor was restored
    // although the build threw.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the wait cursor is restored";

    TVexoCalibFiles missing;
    missing[vckDark] = {"/nowhere/dark1.fits"};
    f.SetLists(missing);
    QTest::mouseClick(f.btCheck, Qt::LeftButton);
    EXPECT_EQ(f.MemoInfo->toPlainText().toStdString(), "ERROR: Dark: file not found - dark1.fits");
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(CalibFormTest, TourCopyIsRegisteredEmptyAndLooksRight) {
    const TGuiTourDialogEntry* entry = nullptr;
    // The entry was added during static initialisation, so the test only has to look it up by
    // name.
    for (const TGuiTourDialogEntry& e : GuiTourDialogs())
        if (e.Name == "Calibration frames") entry = &e;
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->Factory);
    // The factory gets no owner, so the test owns the form and deletes it through the smart
    // pointer.
    std::unique_ptr<QWidget> w(entry->Factory(nullptr));
    auto* f = qobject_cast<TVexoCalibForm*>(w.get());
    ASSERT_NE(f, nullptr);
    for (int k = 0; k < kVexoCalibKindCount; ++k) EXPECT_EQ(f->KindList(k)->count(), 0);
    EXPECT_EQ(f->windowTitle().toStdString(), "Calibration frames");

    TVexoCalibFiles sample = SampleFiles();
    sample[vckDark].insert(sample[vckDark].begin(), "/frames/dark1.fits");
    sample[vckBias] = {"/frames/bias1.fits"};
    f->SetLists(sample);
    f->show();
    // Geometry is final only once the window is shown and laid out, so the comparisons below must
    // wait for this.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f, 5000));
    // Fills the memo with text, so that the layout audit and the picture show the form in use.
    QTest::mouseClick(f->btCheck, Qt::LeftButton);
    // The four boxes share the lists panel two by two.
    EXPECT_LT(f->gbDark->geometry().right(), f->gbFlat->x());
    EXPECT_LT(f->gbDark->geometry().bottom(), f->gbFlatDark->y());
    EXPECT_GT(f->lbDark->width(), f->btDarkAdd->width());
    TStringArray findings;
    AuditLayout(f, "VexoCalibForm", findings);
    // The streamed part is evaluated only on failure, when the list has an entry, so front() is
    // not called on an empty list.
    EXPECT_TRUE(findings.empty()) << findings.front();
    const std::filesystem::path out = std::filesystem::path(VEXO_BINARY_DIR) / "test-out";
    std::filesystem::create_directories(out);
    EXPECT_TRUE(f->grab().save(QString::fromStdString((out / "calibration-frames.png").string())));
}

// Needs no fixture, as only strings are converted. The four parts between the bars make two
// filters, and "*.*" comes out as "*".
TEST(CalibFilter, FramesFilterBecomesTheToolkitsNameFilters) {
    const QStringList f = DialogNameFilters(kCalibFramesFilter);
    ASSERT_EQ(f.size(), 2);
    EXPECT_EQ(f[0].toStdString(), "Images (*.fits *.fit *.fts *.png *.tif *.tiff *.bmp *.jpg *.jpeg)");
    EXPECT_EQ(f[1].toStdString(), "All files (*)");
}
