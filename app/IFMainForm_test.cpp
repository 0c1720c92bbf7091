// The main window driven headless: start-up modes, settings, opening sets from the command
// line, the analysis with its messages, stop and close, and the design layout.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "IFCore.h"
#include "IFMainFormUnit.h"
#include "IFSet.h"
#include "VexoAboutFormUnit.h"
#include "VexoCommon.h"
#include "VexoDraw.h"
#include "VexoFormLayout.h"
#include "VexoIFMain.h"
#include "VexoIni.h"
#include "VexoProtocolPdf.h"
#include "VexoZoom.h"

using namespace vexo;
namespace fs = std::filesystem;

namespace {

// Every GUI test runs against a deadline: a modal loop or a hang ends the program.
class Watchdog {
  public:
    // The thread starts in the constructor body, after quit_, deadline_ and thread_ have been
    // initialised, so the loop cannot read an unset flag. It wakes every 50 ms and compares the
    // clock with the deadline, so an overrun is noticed up to about 50 ms late.
    Watchdog() {
        thread_ = std::thread([this] {
            while (!quit_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // One load into a local: the zero test and the comparison must see the same value,
                // because Arm and Disarm may change deadline_ from the test thread between them.
                const auto d = deadline_.load();
                if (d != 0 && std::chrono::steady_clock::now().time_since_epoch().count() > d) {
                    std::fprintf(stderr, "GUI test timed out\n");
                    // _Exit runs no destructors and no exit handlers. That matters here, since the
                    // GUI thread may be stuck in a modal loop and an orderly shutdown would have
                    // to wait for it. The code 3 marks the run as failed.
                    std::_Exit(3);
                }
            }
        });
    }
    // quit_ has to be set before join, otherwise the loop would not end and join would block for
    // good. The wait lasts at most about one 50 ms sleep.
    ~Watchdog() {
        quit_ = true;
        thread_.join();
    }
    // Counts from the moment of the call and replaces any deadline already running. The value is
    // kept in ticks of steady_clock, the same unit the thread compares with, and a change of the
    // system time does not move it.
    void Arm(int seconds) {
        deadline_ =
            (std::chrono::steady_clock::now() + std::chrono::seconds(seconds)).time_since_epoch().count();
    }
    void Disarm() { deadline_ = 0; }

  private:
    std::atomic<bool> quit_{false};
    // Ticks of steady_clock since its epoch; 0 means that no deadline is running.
    std::atomic<long long> deadline_{0};
    std::thread thread_;
};

// One watchdog and one thread serve the whole process. It is built at the first call, and its
// destructor joins the thread at normal program end. Forked children leave through _exit and so
// skip that destructor; the thread itself does not exist in them, because fork copies just the
// calling thread.
Watchdog& Dog() {
    static Watchdog dog;
    return dog;
}

// Qt allows one application object per process, so the tests share this one. It is created at the
// first call and deliberately not deleted, which keeps it alive for windows and static objects of
// later tests.
QApplication* App() {
    static QApplication* app = [] {
        // A screen of a real monitor's size: the default offscreen screen is narrower than the
        // main window's minimum.
        // One file per test process: ctest runs many of them at once, and a file another process
        // is rewriting reads as broken JSON.
        static std::string cfg =
            (fs::temp_directory_path() / ("vexo_offscreen_screen_" + std::to_string(getpid()) + ".json"))
                .string();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement. QApplication reads it a few lines further down and would find an incomplete
        // file if the stream were still open.
        std::ofstream(cfg) << R"({"screens":[{"name":"s","x":0,"y":0,"width":1920,"height":1080,)"
                           << R"("logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})";
        const std::string platform = "offscreen:configfile=" + cfg;
        // The platform plugin is chosen while QApplication is being constructed, so the variable
        // must be set before that; the 1 overwrites a value from the calling environment.
        setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
        // QApplication keeps references to argc and argv for its whole life. They are static for
        // that reason; locals would dangle as soon as the lambda returns.
        static int argc = 1;
        static char name[] = "IFMainForm_test";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return app;
}

// One question the window asked, recorded by the message box replacement; tests check the number
// of entries as well as their wording and buttons.
struct Asked {
    QString title, text;
    int buttons = 0;
};

class MainFormTest : public ::testing::Test {
  protected:
    // Order matters: the application object must exist before a test builds a widget, and the
    // configuration folder must be set before a window reads its settings. Each test gets 60
    // seconds from here.
    void SetUp() override {
        App();
        Dog().Arm(60);
        ASSERT_TRUE(dir_.isValid());
        // Points the settings at the test's own temporary folder, so the user's real settings are
        // neither read nor overwritten, and no test sees values left by another one.
        setenv("VEXO_CONFIG_DIR", (Dir() + "/config").c_str(), 1);
        asked_.clear();
        answer_ = QMessageBox::No;
        // The replacement answers at once with answer_ instead of opening a modal box, which
        // nobody could close here. It captures the fixture, so it must not outlive it; TearDown
        // puts the default back.
        MainFormMessageBox = [this](QWidget*, const QString& title, const QString& text, int, int buttons) {
            asked_.push_back({title, text, buttons});
            return answer_;
        };
        // A process-wide variable: without the reset a test of the exit code could pass on the
        // value an earlier test left behind.
        VexoExitCode = 0;
    }
    // Runs after the test body, so the windows declared in it are already destroyed, and before
    // the fixture's members go. A save dialog replaced by a test may refer to locals of its body
    // and is dropped here too.
    void TearDown() override {
        ResetMainFormMessageBox();
        ResetMainFormSaveDialog();
        Dog().Disarm();
    }
    std::string Dir() const { return dir_.path().toStdString(); }

    // Carrier fringes over a bright disc with a central shadow.
    std::string MakeInterferogram(const std::string& name, double tilt = 0.0) {
        // The disc has its centre at pixel 100, 100 and a radius of 80 pixels. dx and dy are in
        // units of that radius, with dy positive upwards: row 20 gives dy = 1, row 180 gives dy =
        // -1.
        const int n = 200;
        QImage img(n, n, QImage::Format_RGB32);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const double dx = (x - 100.0) / 80.0, dy = (100.0 - y) / 80.0, r2 = dx * dx + dy * dy;
                int g = 8;
                // r2 is the squared radius, so 0.04 stands for a radius of 0.2, which is a shadow
                // of 16 pixels. Outside the ring the grey value stays at 8.
                if (r2 <= 1.0 && r2 >= 0.04) {
                    // The wavefront in waves: a spherical aberration term that is 0.3 at the edge
                    // (r2 = 1) and -0.15 at r2 = 0.5, plus a tilt that adds its full value at the
                    // top edge and subtracts it at the bottom.
                    const double w = 0.3 * (6 * r2 * r2 - 6 * r2 + 1) + tilt * dy;
                    // The cosine part runs from 0.05 to 0.95, so the grey values lie between 30
                    // and 210: no clipping, and the darkest fringe is still brighter than the
                    // background of 8. The carrier of 8 waves per radius in x gives 16 fringes
                    // across the horizontal diameter.
                    g = static_cast<int>(20 +
                                         200 * (0.5 + 0.45 * std::cos(2 * M_PI * (8.0 * dx + 2.0 * dy + w))));
                }
                img.setPixel(x, y, qRgb(g, g, g));
            }
        const std::string file = Dir() + "/" + name;
        // QImage takes the file format from the extension of the name, so the name must carry one
        // it can write. EXPECT is used because ASSERT cannot return from a function with a result.
        EXPECT_TRUE(img.save(QString::fromStdString(file)));
        return file;
    }
    // Writes a file that starts like FITS but stops after one 80-character header card. A FITS
    // header needs an END card and is padded to blocks of 2880 bytes, so the reader recognises the
    // type and then fails.
    std::string MakeTruncatedFits(const std::string& name) {
        const std::string file = Dir() + "/" + name;
        std::string card = "SIMPLE  =                    T";
        card.resize(80, ' ');
        std::ofstream(file, std::ios::binary) << card;
        return file;
    }
    // Writes a set that names the images by path without opening them, so a path may point to a
    // file that is unreadable or absent. The default of 532 nm differs from the program's 632.8
    // nm, which shows whether a value came from the file.
    std::string MakeSet(const std::string& name, const TStringArray& images, double wavelength = 532.0) {
        TIFMeasurement m = DefaultMeasurement();
        m.Optics.WavelengthNm = wavelength;
        for (const auto& f : images) m.Images.push_back(DefaultImageItem(f));
        const std::string file = Dir() + "/" + name;
        SaveMeasurement(m, file);
        return file;
    }
    // Has to be called before the window is constructed, because the window takes its defaults
    // from this file while it is being built. The texts are written as given, so tests can store
    // values that cannot be parsed. A failed ASSERT here leaves just this helper, not the calling
    // test.
    void WriteSettings(const std::string& wavelength, const std::string& testType) {
        fs::create_directories(Dir() + "/config");
        TVexoIni ini;
        ini.WriteString("Optics", "WavelengthNm", wavelength);
        ini.WriteString("Optics", "TestType", testType);
        std::string err;
        ASSERT_TRUE(ini.SaveToFile(SettingsFileName(), err)) << err;
    }

    // A fresh folder per test, deleted with the fixture. Windows are locals of the test body and
    // so are destroyed earlier, while the folder they write their settings into still exists.
    QTemporaryDir dir_;
    std::vector<Asked> asked_;
    int answer_ = QMessageBox::No;
};

// The arguments are passed without the program name: the first entry is already the first real
// argument. Each one is copied into a string, so a pointer into a temporary is fine for the
// duration of the call.
TVexoCommandLine Cmd(std::initializer_list<const char*> args) {
    std::vector<std::string> v;
    for (const char* a : args) v.emplace_back(a);
    return ScanCommandLine(v);
}

}  // namespace

// The table fixes the precedence: a named test set wins over a job, a job or an output folder over
// plain files, and files over the empty start. An option with an empty value counts as not given,
// so "--test-set=" followed by a.png opens the file. Option names are case sensitive, a word with
// a leading dash is not taken as a file, and an empty argument is skipped.
TEST(StartMode, CommandLineChoosesOneMode) {
    struct Case {
        std::vector<const char*> args;
        TVexoStartMode mode;
        size_t files;
    };
    const Case cases[] = {
        {{}, smEmpty, 0},
        {{"--test-set="}, smEmpty, 0},
        {{"--test-set=", "a.png"}, smFiles, 1},
        {{"--test-set=", "--job=j.ifset"}, smContract, 0},
        {{"--test-set=s.ifset", "--job=j.ifset", "--batch"}, smTestSet, 0},
        {{"--TEST-SET=s.ifset"}, smEmpty, 0},
        {{"-a.png"}, smEmpty, 0},
        {{"", "a.png", "b.ifset"}, smFiles, 2},
        {{"a.png", "--out=/tmp/out"}, smContract, 1},
        {{"--out="}, smEmpty, 0},
        {{"--unknown", "--batch"}, smEmpty, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> v(c.args.begin(), c.args.end());
        const TVexoCommandLine cmd = ScanCommandLine(v);
        EXPECT_EQ(ChooseStartMode(cmd), c.mode) << (v.empty() ? "(none)" : v[0]);
        EXPECT_EQ(cmd.Files.size(), c.files) << (v.empty() ? "(none)" : v[0]);
    }
    // Of a repeated option the last one counts, and the value is kept whole at this stage,
    // including what follows the semicolon.
    EXPECT_EQ(Cmd({"--test-set=a", "--test-set=b;out"}).TestSet, "b;out");
}

// Guards the set-up in App(): if Qt did not take the screen description, the layout tests would
// fail with widths that are hard to explain, while this one names the cause.
TEST_F(MainFormTest, OffscreenScreenHasAMonitorsSize) {
    const QScreen* s = QGuiApplication::primaryScreen();
    ASSERT_NE(s, nullptr);
    EXPECT_GE(s->geometry().width(), 1920);
    EXPECT_GE(s->geometry().height(), 1080);
}

TEST_F(MainFormTest, CreationShowsTheDefaultSetWithDesignSize) {
    TIFMainForm form;
    EXPECT_EQ(form.windowTitle().toStdString(),
              "VexoIF " + ExeFileVersion() + " - evaluation of optics from interferograms");
    EXPECT_EQ(
        form.StatusText(),
        "Enter the optics and the test, add interferograms (Add images... or drop files) and press Analyze.");
    EXPECT_EQ(form.PageMain->currentWidget(), form.tsSetup);
    EXPECT_EQ(form.Selected(), -1);
    EXPECT_FALSE(form.Modified());
    // Without an image there is nothing to analyse or to save, so these two commands start
    // disabled while New stays available.
    EXPECT_FALSE(form.btAnalyze->isEnabled());
    EXPECT_FALSE(form.btSaveSet->isEnabled());
    EXPECT_TRUE(form.btNew->isEnabled());
    EXPECT_FALSE(form.mnStop->isEnabled());
    EXPECT_FALSE(form.btStop->isVisible());
    // The minimum width belongs to the window, not to its central widget; a second minimum on the
    // inner widget could work against the scaled one.
    EXPECT_EQ(form.centralWidget()->minimumSize().width(), 0);
    EXPECT_EQ(form.minimumWidth(), DesignPx(1200));
    ASSERT_NE(form.findChild<QWidget*>("lbStatus"), nullptr);
    // Drivers and tests find controls by object name, so the names are part of the interface:
    // renaming a control means changing its users as well.
    for (const char* name :
         {"edTitle", "cbWavelength", "rgTestType", "cbMethod", "lvImages", "gbItem", "cbPhaseImage",
          "ImageMap", "mmSummary", "lvAverage", "ImageAstig", "pbProgress", "btStop"})
        EXPECT_NE(form.findChild<QWidget*>(name), nullptr) << name;
    EXPECT_EQ(form.edDiameter->text().toStdString(), "200");
    EXPECT_EQ(form.cbWavelength->currentText().toStdString(), "632.8");
}

TEST_F(MainFormTest, TabLayoutGivesTwoFifthsOfExtraWidthToTheList) {
    TIFMainForm form;
    form.show();
    form.PageMain->setCurrentWidget(form.tsImages);
    // A resize reaches the controls through events; without this the widths below would be those
    // from before the layout.
    QApplication::processEvents();
    const int list0 = form.lvImages->width(), preview0 = form.ImagePreview->width();
    EXPECT_NEAR(list0, DesignPx(730), 3);  // the sheet is a few pixels above its design width
    form.resize(form.width() + 500, form.height());
    QApplication::processEvents();
    // Of 500 extra pixels the list takes 2/5, which is 200, and the preview takes the other 300.
    // Differences are compared, so the few pixels of tolerance in the starting width do not
    // matter.
    EXPECT_EQ(form.lvImages->width() - list0, 200);
    EXPECT_EQ(form.ImagePreview->width() - preview0, 300);
    // the average picture never gets smaller than its design minimum
    form.PageMain->setCurrentWidget(form.tsAverage);
    QApplication::processEvents();
    EXPECT_GE(form.ImageAstig->width(), DesignPx(452));
}

TEST_F(MainFormTest, SettingsDecideTheDefaultsOfNewSets) {
    struct Case {
        const char* wavelength;
        const char* testType;
        double expectNm;
        int expectType;
    };
    // The first row shows that a decimal comma is accepted in the file. The second shows that an
    // unreadable number and an unknown test type each fall back to the built-in default instead of
    // failing the start.
    const Case cases[] = {{"532,0", "coc", 532.0, kTestCentreOfCurvature},
                          {"not a number", "nonsense", 632.8, kTestAutocollimation},
                          {"543.5", "singlepass", 543.5, kTestSinglePass}};
    for (const Case& c : cases) {
        // The window writes its own settings when it is destroyed at the end of each pass, so the
        // file has to be written anew before the next window is built.
        WriteSettings(c.wavelength, c.testType);
        TIFMainForm form;
        EXPECT_DOUBLE_EQ(form.Set().Optics.WavelengthNm, c.expectNm) << c.wavelength;
        EXPECT_EQ(form.Set().Optics.TestType, c.expectType) << c.testType;
        // A new set takes the values from the settings again, not the built-in ones: the
        // wavelength must survive New.
        form.btNewClick();
        EXPECT_DOUBLE_EQ(form.Set().Optics.WavelengthNm, c.expectNm);
        EXPECT_EQ(form.StatusText(), "New set: enter the optics and add interferograms.");
    }
}

TEST_F(MainFormTest, SettingsAreWrittenOnDestructionExceptUnattended) {
    {
        TIFMainForm form;
        form.cbWavelength->setEditText("532");
        form.rbTestType[1]->setChecked(true);
        std::string err;
        // Brings the texts of the controls into the set before the window goes. The closing brace
        // then destroys the window, and that is what writes the file read below.
        form.ReadSetupFromControls(err);
    }
    TVexoIni ini;
    std::string err;
    ASSERT_TRUE(ini.LoadFromFile(SettingsFileName(), err));
    EXPECT_EQ(ini.ReadString("Optics", "WavelengthNm", ""), "532");
    EXPECT_EQ(ini.ReadString("Optics", "TestType", ""), "coc");
    EXPECT_EQ(ini.ReadString("Window", "Maximized", ""), "0");
    EXPECT_TRUE(ini.ValueExists("Main", "LastDir"));

    // A batch job leaves the file untouched.
    const std::string before = [] {
        // The bytes are compared, not single values, so a rewrite with the same values but another
        // order or layout would be noticed too.
        std::ifstream f(SettingsFileName(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }();
    {
        TIFMainForm form;
        TVexoContract job;
        job.Active = true;
        job.Batch = true;
        job.OutDir = Dir() + "/out/";
        // Giving the window a contract is enough to make it unattended. The changed wavelength
        // below must then not reach the settings, although the same steps saved it in the first
        // half of the test.
        form.StartContract(job);  // not started: the timer never runs here
        form.cbWavelength->setEditText("650");
        std::string e2;
        form.ReadSetupFromControls(e2);
        form.hide();
    }
    std::ifstream f(SettingsFileName(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), before);
}

TEST(Settings, LegacyFilesAreTheExecutablesIniThenQuarvoIni) {
    // The link leads to the file really being run, whatever name or relative path it was started
    // with. The program has no extension here, so replace_extension appends one: IFMainForm_test
    // becomes IFMainForm_test.ini.
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    const TStringArray c = LegacySettingsFiles();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0], fs::path(exe).replace_extension(".ini").string());
    EXPECT_EQ(c[1], (exe.parent_path() / "Quarvo.ini").string());
}

TEST_F(MainFormTest, SetupValuesAreCheckedInReadingOrder) {
    TIFMainForm form;
    std::string err;
    // Surrounding blanks are ignored and a comma works as the decimal separator, so this is read
    // as 250.5.
    form.edDiameter->setText(" 250,5 ");
    form.edMaxPupil->setText("64.5");
    form.edExtrapIter->setText("65.5");
    form.ReadSetupFromControls(err);
    EXPECT_EQ(err, "");
    EXPECT_DOUBLE_EQ(form.Set().Optics.DiameterMm, 250.5);
    // Halves are rounded to the even neighbour: 64.5 gives 64 and 65.5 gives 66, in both
    // whole-number fields. Rounding halves up would give 65 for the first, so replacing the
    // rounding function changes what a typed value means.
    EXPECT_EQ(form.Set().Options.MaxPupilPx, 64);
    EXPECT_EQ(form.Set().Options.ExtrapolateIter, 66);
    form.edExtrapIter->setText("5.5");
    form.edMaxPupil->setText("65.5");
    form.ReadSetupFromControls(err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(form.Set().Options.MaxPupilPx, 66);
    EXPECT_EQ(form.Set().Options.ExtrapolateIter, 6);

    // Two fields are wrong at once. The one read first is reported, and both stored values stay as
    // they were: the diameter keeps 250.5 and the wavelength 632.8.
    form.edDiameter->setText("1,5,3");
    form.cbWavelength->setEditText("100");
    form.ReadSetupFromControls(err);
    EXPECT_EQ(err, "Diameter: enter a number from 0 to 100000.");
    EXPECT_DOUBLE_EQ(form.Set().Optics.DiameterMm, 250.5);
    EXPECT_DOUBLE_EQ(form.Set().Optics.WavelengthNm, 632.8);
    form.edDiameter->setText("200");
    // The wavelength text was not touched since the first read, so its error comes up as soon as
    // the diameter is right: errors appear one at a time, in reading order.
    form.ReadSetupFromControls(err);
    EXPECT_EQ(err, "Wavelength: enter a number from 200 to 2000.");
    form.edFilterRel->setText("0.05");
    form.cbWavelength->setEditText("632.8");
    form.ReadSetupFromControls(err);
    EXPECT_EQ(err, "Sideband filter: enter a number from 0.1 to 0.95.");
    form.edFilterRel->setText("0.6");

    form.rbTestType[1]->setChecked(true);
    form.cbArtificialNull->setChecked(true);
    // 0 lies inside the permitted range of 0 to 100000 and passes the range check. It is refused
    // by a rule that applies when the artificial null is switched on, since that needs a real
    // diameter.
    form.edDiameter->setText("0");
    form.ReadSetupFromControls(err);
    EXPECT_EQ(err, "Enter the diameter (artificial null).");
    // Choosing the third test type disables fields at once through its handler, without a read of
    // the setup in between.
    form.rbTestType[2]->setChecked(true);
    EXPECT_FALSE(form.cbBathCorr->isEnabled());
    EXPECT_FALSE(form.edBeamSep->isEnabled());
    EXPECT_FALSE(form.edFocal->isEnabled());
}

TEST_F(MainFormTest, TypedWavelengthIsReadButNotAddedToTheList) {
    TIFMainForm form;
    form.show();
    const QStringList list = {"632.8", "532", "635", "650", "543.5", "594.1", "405"};
    QStringList items;
    for (int i = 0; i < form.cbWavelength->count(); ++i) items << form.cbWavelength->itemText(i);
    EXPECT_EQ(items, list);
    form.cbWavelength->lineEdit()->selectAll();
    QTest::keyClicks(form.cbWavelength->lineEdit(), "520,5");
    // An editable combo box normally appends a typed text to its list when Return is pressed. The
    // list must keep its seven entries, while the typed value still counts as the current one.
    QTest::keyClick(form.cbWavelength->lineEdit(), Qt::Key_Return);
    EXPECT_EQ(form.cbWavelength->count(), list.size());
    std::string err;
    form.ReadSetupFromControls(err);
    EXPECT_EQ(err, "");
    EXPECT_DOUBLE_EQ(form.Set().Optics.WavelengthNm, 520.5);
    form.hide();
}

TEST_F(MainFormTest, FileNamesInTheTextsAreNotMarkup) {
    TIFMainForm form;
    // With automatic text detection a label could treat "<b>" in a file name as bold markup and
    // swallow it. The labels that show names or messages are therefore fixed to plain text.
    form.AddImages({MakeInterferogram("a<b>c.png")}, 0);
    ASSERT_EQ(form.Set().Images.size(), 1u);
    EXPECT_TRUE(form.lbItemInfo->text().startsWith("a<b>c.png: ")) << form.lbItemInfo->text().toStdString();
    for (const QLabel* label : {form.lbItemInfo, form.lbStatus, form.lbResultNotes, form.lbReliability})
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
}

TEST_F(MainFormTest, AddingImagesFailsOnlyTheFileThatRaises) {
    TIFMainForm form;
    const std::string a = MakeInterferogram("a.png"), bad = MakeTruncatedFits("bad.fits"),
                      b = MakeInterferogram("b.png");
    // The second argument is the index of the last name to take, not a count: three files are
    // passed with 2, a single one with 0.
    form.AddImages({a, bad, b}, 2);
    // The unreadable file does not enter the set, and the one after it is still loaded. The
    // per-image arrays have to keep the same length as the image list, so they hold two entries
    // here and both wait for an analysis.
    ASSERT_EQ(form.Set().Images.size(), 2u);
    EXPECT_EQ(form.Selected(), 0);
    EXPECT_EQ(form.Phases().size(), 2u);
    EXPECT_EQ(form.Dirty(), std::vector<bool>({true, true}));
    EXPECT_EQ(form.StatusText().rfind("1 image(s) not loaded - bad.fits: ", 0), 0u) << form.StatusText();
    EXPECT_EQ(form.PageMain->currentWidget(), form.tsImages);
    EXPECT_EQ(form.lvImages->topLevelItemCount(), 2);
    EXPECT_EQ(form.lvImages->topLevelItem(1)->text(1).toStdString(), "b.png");
    EXPECT_TRUE(form.btAnalyze->isEnabled());
    EXPECT_TRUE(form.Modified());

    // removing the last item moves the selection to the new last one
    form.lvImages->setCurrentItem(form.lvImages->topLevelItem(1));
    EXPECT_EQ(form.Selected(), 1);
    QTest::mouseClick(form.btRemoveImage, Qt::LeftButton);
    EXPECT_EQ(form.Selected(), 0);
    QTest::mouseClick(form.btRemoveImage, Qt::LeftButton);
    EXPECT_EQ(form.Selected(), -1);
    EXPECT_FALSE(form.btRemoveImage->isEnabled());
}

TEST_F(MainFormTest, CommandLineOpensTheFirstSetOnly) {
    const std::string img = MakeInterferogram("i.png"), bad = MakeTruncatedFits("t.fits");
    const std::string set1 = MakeSet("one.ifset", {img, bad}, 532.0);
    const std::string set2 = MakeSet("two.ifset", {img}, 650.0);
    TIFMainForm form;
    // The set takes precedence over the image named before it, and the second set is ignored. Both
    // images found below belong to the first set; the one from the command line is not added to
    // it.
    StartMode(form, ScanCommandLine({img, set1, set2}));
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.SetFile(), set1);
    // Unlike AddImages, opening a set keeps an item whose file cannot be read. Dropping it would
    // lose the entry from the set at the next save.
    EXPECT_EQ(form.Set().Images.size(), 2u);
    EXPECT_DOUBLE_EQ(form.Set().Optics.WavelengthNm, 532.0);
    // The status names the file that did not load and what to do about it.
    EXPECT_EQ(form.StatusText().rfind("Set opened: " + set1 + " - 1 image(s) not loaded: t.fits (", 0), 0u)
        << form.StatusText();
    EXPECT_NE(form.StatusText().find("Put the files back where the set names them"), std::string::npos);
    EXPECT_EQ(form.Selected(), 0);
    // A load failure inside the set is not a change by the user, so it must not lead to a save
    // prompt on closing.
    EXPECT_FALSE(form.Modified());
    EXPECT_EQ(form.windowTitle().toStdString(), "VexoIF " + ExeFileVersion() + " - one.ifset");
    EXPECT_TRUE(asked_.empty());

    TIFMainForm other;
    // The name with the leading dash is treated as an option and ignored, which leaves one image
    // to be added.
    StartMode(other, ScanCommandLine({"-" + img, img}));
    EXPECT_EQ(other.Set().Images.size(), 1u);
    EXPECT_EQ(other.StatusText(), "1 interferogram(s) added - check the outline and press Analyze.");
    form.hide();
    other.hide();
}

TEST_F(MainFormTest, BadSetFileIsReportedAndChangesNothing) {
    TIFMainForm form;
    const std::string missing = Dir() + "/missing.ifset";
    // Uses the default for askOnFailure, so the failure goes to the status line and to one message
    // box. The set file name stays empty, so a later save cannot go to the file that did not open.
    EXPECT_FALSE(form.OpenSet(missing));
    EXPECT_EQ(form.StatusText().rfind("Set not opened: ", 0), 0u);
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0].title.toStdString(), "Open set");
    EXPECT_TRUE(form.SetFile().empty());
}

TEST_F(MainFormTest, AnalyzeReportsWhatStopsIt) {
    TIFMainForm form;
    // An empty set is reported in the status line alone, even though the call is not silent. The
    // message box is kept for a wrong input, as the next step shows.
    EXPECT_FALSE(form.Analyze(false));
    EXPECT_EQ(form.StatusText(), "No interferogram to analyse - add images.");
    EXPECT_TRUE(asked_.empty());

    form.AddImages({MakeInterferogram("a.png")}, 0);
    form.cbWavelength->setEditText("100");
    EXPECT_FALSE(form.Analyze(false));
    EXPECT_EQ(form.StatusText(), "Wavelength: enter a number from 200 to 2000.");
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0].title.toStdString(), "Analyze");
    // The same error again with silent set: the status line still gets it, but the number of
    // questions must stay at one.
    EXPECT_FALSE(form.Analyze(true));
    EXPECT_EQ(asked_.size(), 1u);
    form.cbWavelength->setEditText("632.8");

    // The position in the combo box is the method's constant, so the entries have to stay in the
    // order of those constants.
    form.cbMethod->setCurrentIndex(kMethodPsi);
    EXPECT_FALSE(form.Analyze(true));
    EXPECT_EQ(form.StatusText(),
              "PSI needs at least 3 used images in a series (the frames; series = the PSI series number).");
    // An early return must leave the window idle; with the busy state left on, closing it would
    // just request a stop.
    EXPECT_FALSE(form.Busy());
}

TEST_F(MainFormTest, PsiSeriesIsEvaluatedIntoOneResult) {
    // Five frames of 90 degree steps of a wavefront with spherical aberration, one series.
    TStringArray files;
    // Every frame shows the same wavefront, with the phase advanced by k * 90 degrees. The fifth
    // frame is therefore at 360 degrees and repeats the first one.
    for (int k = 0; k < 5; ++k) {
        const int n = 200;
        QImage img(n, n, QImage::Format_RGB32);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const double dx = (x - 100.0) / 80.0, dy = (100.0 - y) / 80.0, r2 = dx * dx + dy * dy;
                int g = 8;
                if (r2 <= 1.0) {
                    // The tilt of 0.3 waves per radius is far below the carrier in
                    // MakeInterferogram: here the phase comes from the steps between frames, not
                    // from a carrier within one picture.
                    const double w = 0.8 * (6 * r2 * r2 - 6 * r2 + 1) + 0.3 * dx;
                    g = static_cast<int>(20 + 200 * (0.5 + 0.45 * std::cos(2 * M_PI * w + k * M_PI / 2)));
                }
                img.setPixel(x, y, qRgb(g, g, g));
            }
        files.push_back(Dir() + "/psi" + std::to_string(k) + ".png");
        ASSERT_TRUE(img.save(QString::fromStdString(files.back())));
    }
    TIFMeasurement m = DefaultMeasurement();
    m.Options.Method = kMethodPsi;
    for (int k = 0; k < 5; ++k) {
        m.Images.push_back(DefaultImageItem(files[k]));
        // Frames with the same group number form one series. The step is the absolute phase of the
        // frame, 0 to 360 degrees, not the difference from the frame before.
        m.Images.back().Group = 1;
        m.Images.back().PsiStepDeg = 90.0 * k;
    }
    const std::string set = Dir() + "/psi.ifset";
    SaveMeasurement(m, set);
    TIFMainForm form;
    ASSERT_TRUE(form.OpenSet(set));
    ASSERT_TRUE(form.Analyze(true)) << form.StatusText();
    EXPECT_EQ(form.StatusText().rfind("Done (PSI, 1 series, 5 frames in the first, ", 0), 0u)
        << form.StatusText();
    // The arrays keep one entry per image even though the series gives a single result. That
    // result is stored at the first frame of the series, the wavefronts of the other frames stay
    // invalid, and all five count as evaluated.
    ASSERT_EQ(form.Phases().size(), 5u);
    EXPECT_TRUE(form.Phases()[0].IsPsi);
    EXPECT_TRUE(form.Wavefronts()[0].Valid);
    EXPECT_FALSE(form.Wavefronts()[1].Valid);
    EXPECT_EQ(form.Dirty(), std::vector<bool>(5, false));
    EXPECT_TRUE(form.Result().Valid);
    // Counts evaluated wavefronts, not frames: one series is one, although five images went into
    // it.
    EXPECT_EQ(form.Result().UsedCount, 1);
}

TEST_F(MainFormTest, AnalyzeEvaluatesTheSetOrNamesTheFirstFailure) {
    TIFMainForm form;
    form.AddImages({MakeInterferogram("a.png"), MakeInterferogram("b.png", 0.1)}, 1);
    // The result is kept and asserted a little later, so that the checks for a window left busy or
    // a progress bar left open also run when the analysis failed.
    const bool ok = form.Analyze(true);
    EXPECT_FALSE(form.Busy());
    EXPECT_FALSE(form.pbProgress->isVisible());
    ASSERT_TRUE(ok) << form.StatusText();
    EXPECT_EQ(form.StatusText().rfind("Done: wavefront RMS ", 0), 0u) << form.StatusText();
    EXPECT_NE(form.StatusText().find("(2 interferogram(s))."), std::string::npos) << form.StatusText();
    // The status line says which PV it gives: that of the map (result.ini's PvNm).
    EXPECT_NE(form.StatusText().find("), PV of the map "), std::string::npos) << form.StatusText();
    EXPECT_EQ(form.PageMain->currentWidget(), form.tsResult);
    // all items clean: a second Analyze only recombines and reports the same sentence
    const std::string done = form.StatusText();
    // No item is waiting for evaluation any more, so this call works on stored wavefronts. The
    // sentence must match the first one exactly, which shows that recombining gives the same
    // numbers.
    EXPECT_TRUE(form.Analyze(true));
    EXPECT_EQ(form.StatusText(), done);
}

TEST_F(MainFormTest, AnUnreadableItemFailsAloneWithTheReadersMessage) {
    const std::string set = MakeSet("mixed.ifset", {MakeInterferogram("a.png"), MakeTruncatedFits("t.fits")});
    TIFMainForm form;
    ASSERT_TRUE(form.OpenSet(set));
    // One evaluated item is enough for success. The failed one is counted at the end of the status
    // sentence, and its own text is kept with the item.
    ASSERT_TRUE(form.Analyze(true)) << form.StatusText();
    const std::string status = form.StatusText();
    EXPECT_EQ(status.rfind("Done: wavefront RMS ", 0), 0u) << status;
    EXPECT_EQ(status.substr(status.size() - std::string(" 1 interferogram(s) failed.").size()),
              " 1 interferogram(s) failed.");
    ASSERT_EQ(form.Phases().size(), 2u);
    EXPECT_FALSE(form.Phases()[1].Error.empty());
    EXPECT_EQ(form.Phases()[1].Error, form.Set().Images[1].Error);
    // The failed item also counts as done, so the next Analyze does not try it again until
    // something marks it for evaluation.
    EXPECT_EQ(form.Dirty(), std::vector<bool>({false, false}));
    EXPECT_EQ(form.lvImages->topLevelItem(1)->text(11).toStdString(), "failed");
    EXPECT_EQ(form.Selected(), 0);

    TIFMainForm only;
    // Uses the truncated file written at the start of this test. As the set's single item it turns
    // the same failure into a failed analysis, and the status then names the file and the reader's
    // message.
    ASSERT_TRUE(only.OpenSet(MakeSet("bad.ifset", {Dir() + "/t.fits"})));
    EXPECT_FALSE(only.Analyze(true));
    EXPECT_EQ(only.StatusText(), "No interferogram could be analysed. t.fits: " + only.Set().Images[0].Error);
}

TEST_F(MainFormTest, StopDuringTheSecondItemKeepsTheRestDirty) {
    TIFMainForm form;
    form.AddImages({MakeInterferogram("a.png"), MakeInterferogram("b.png"), MakeInterferogram("c.png")}, 2);
    // The analysis runs in this thread and calls back between its steps, so the click is handled
    // in the middle of it. The status line tells which item is in progress. The window's own hook
    // still has to be called, since its return value carries the stop request to the engine.
    IFProgressCallback = [&form](const std::string& stage, double fraction) {
        if (form.StatusText().rfind("Interferogram 2 of 3", 0) == 0)
            QTest::mouseClick(form.btStop, Qt::LeftButton);
        return MainFormProgressHook(stage, fraction);
    };
    form.show();
    EXPECT_FALSE(form.Analyze(true));
    // The callback is global and refers to this test's window, so it has to be put back before the
    // window goes out of scope.
    IFProgressCallback = MainFormProgressHook;
    EXPECT_EQ(form.StatusText(), "Stopped.");
    // The first item was finished before the stop and keeps its result; the interrupted one and
    // the one not yet begun stay marked, so a later Analyze continues with these two.
    EXPECT_EQ(form.Dirty(), std::vector<bool>({false, true, true}));
    EXPECT_FALSE(form.Busy());
    // hide sends no close event, so the unsaved images raise no question at the end of the test.
    form.hide();
}

TEST_F(MainFormTest, ProgressHookReportsAndReturnsTheStopRequest) {
    TIFMainForm form;
    // The return value is the stop request: false means go on. The bar runs from 0 to 1000, so a
    // fraction of 0.5 shows as 500.
    EXPECT_FALSE(MainFormProgressHook("Phase", 0.5));
    EXPECT_EQ(form.StatusText(), "Phase...");
    EXPECT_EQ(form.pbProgress->value(), 500);
    form.btStopClick();
    // A fraction above 1 is limited to the end of the bar: 2.0 shows as 1000, not 2000.
    EXPECT_TRUE(MainFormProgressHook("Phase", 2.0));
    EXPECT_EQ(form.pbProgress->value(), 1000);
}

TEST_F(MainFormTest, ClosingAsksOnlyForAChangedSetWithItems) {
    TIFMainForm form;
    form.show();
    // Marks the set as changed, yet it has no images. Both conditions are needed for the question,
    // so this window closes without one.
    form.edTitle->setText("changed");
    EXPECT_TRUE(form.Modified());
    EXPECT_TRUE(form.close());  // no items: no question
    EXPECT_TRUE(asked_.empty());

    TIFMainForm second;
    second.show();
    second.AddImages({MakeInterferogram("a.png")}, 0);
    answer_ = QMessageBox::Cancel;
    // close returns false when the window refused the event. Cancel must leave it visible and the
    // set unsaved.
    EXPECT_FALSE(second.close());
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0].title.toStdString(), "VexoIF");
    EXPECT_EQ(asked_[0].text.toStdString(), "The set was changed. Save it?");
    EXPECT_EQ(asked_[0].buttons, int(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel));
    EXPECT_TRUE(second.isVisible());

    // Closing during an analysis only asks for the stop; the next close asks as usual.
    second.SetBusy(true);
    EXPECT_TRUE(second.btStop->isVisible());
    // While busy, the close request is turned into a stop request and refused, without a question.
    // The window must not be destroyed under a running analysis, whose callbacks still use it.
    EXPECT_FALSE(second.close());
    EXPECT_TRUE(second.StopRequested());
    EXPECT_EQ(asked_.size(), 1u);
    second.SetBusy(false);
    answer_ = QMessageBox::Yes;  // Yes with a set file saves it before closing
    const std::string file = Dir() + "/saved.ifset";
    // Gives the set a file name first. Without one, answering Yes could not simply write the file,
    // and this test has nothing ready to choose a name.
    ASSERT_TRUE(second.SaveSet(file));
    second.edTitle->setText("changed again");
    EXPECT_TRUE(second.close());
    TIFMeasurement back;
    std::string err;
    ASSERT_TRUE(LoadMeasurement(file, back, err)) << err;
    EXPECT_EQ(back.Optics.Title, "changed again");
}

// The window's timer carries the job out, so the test has to let events run. The job names no set;
// it must then report the failure through the exit code and status.ini and close itself without a
// question.
TEST_F(MainFormTest, BatchJobWithoutJobFileFailsWithCode2) {
    TIFMainForm form;
    TVexoContract job;
    job.Active = true;
    job.Batch = true;
    // The folder ends with a slash because file names are appended to it directly. The test does
    // not create it; the job has to do that before it can write status.ini.
    job.OutDir = Dir() + "/out/";
    form.StartContract(job);
    // Waits up to 2 seconds in steps of 20 ms and leaves as soon as the window has closed. The
    // other polling loops in these tests work the same way with other limits.
    for (int i = 0; i < 100 && form.isVisible(); ++i) QTest::qWait(20);
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(VexoExitCode, 2);
    TVexoIni status;
    std::string err;
    ASSERT_TRUE(status.LoadFromFile(job.OutDir + "status.ini", err));
    EXPECT_EQ(status.ReadString("Status", "Phase", ""), "failed");
    EXPECT_TRUE(asked_.empty());
}

TEST_F(MainFormTest, ResultPagesAndTheTextProtocolShowTheResult) {
    TIFMainForm form;
    form.show();
    form.AddImages({MakeInterferogram("a.png"), MakeInterferogram("b.png", 0.1)}, 1);
    ASSERT_TRUE(form.Analyze(true)) << form.StatusText();
    const QStringList summary = form.mmSummary->toPlainText().split('\n');
    ASSERT_GT(summary.size(), 8);
    EXPECT_TRUE(summary[0].startsWith("Strehl ")) << summary[0].toStdString();
    EXPECT_TRUE(summary.contains(" n   m  term                         nm        waves"));
    // The Zernike part is the fit without the removed terms: a smooth map of its own range.
    const QImage residual = form.ImageMap->Picture();
    form.cbMapKind->setCurrentIndex(3);
    EXPECT_NE(form.ImageMap->Picture(), residual);
    form.cbMapKind->setCurrentIndex(0);

    // A new drawing of the same size keeps the user's zoom.
    ASSERT_EQ(form.Zoomers().size(), 11u);
    TImageZoomer* z = form.ZoomerOfImage(form.ImageMap);
    ASSERT_NE(z, nullptr);
    z->MouseWheel(form.ImageMap->width() / 2, form.ImageMap->height() / 2, 3);
    EXPECT_TRUE(z->IsZoomed());
    form.ShowResult();
    EXPECT_TRUE(z->IsZoomed());
    EXPECT_EQ(form.WholePictureOf(form.ImageMap).size(), z->WholePicture().size());
    // The menu's state is worked out each time it is about to open, from the picture it is opened
    // on. Fit is offered while the picture is zoomed and is off again after ResetZoom.
    form.pmImagePopup(form.ImageMap);
    EXPECT_TRUE(form.miImageFit->isEnabled());
    z->ResetZoom();
    form.pmImagePopup(form.ImageMap);
    EXPECT_TRUE(form.miImageSave->isEnabled());
    EXPECT_FALSE(form.miImageFit->isEnabled());
    EXPECT_FALSE(form.miImageSaveFull->isEnabled());

    const std::string file = Dir() + "/mirror_protocol.txt";
    // The picture names are built from the protocol's name without its extension, so this one call
    // writes the text, the PNG files and the Zernike table side by side.
    form.WriteTextProtocol(file);
    // Opened in binary mode so that the line ends arrive unchanged: the protocol has to use CR LF
    // on this platform too.
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("\r\n"), std::string::npos);
    for (const char* suffix : {"_MAP", "_PSF", "_MTF", "_PROFILE", "_ZERN", "_IGRAM", "_PHASE"}) {
        QImage pic(QString::fromStdString(Dir() + "/mirror_protocol" + suffix + ".png"));
        EXPECT_GT(pic.width(), 0) << suffix;
    }
    EXPECT_TRUE(fs::exists(Dir() + "/mirror_protocol_ZERNIKE.csv"));
    // The saved protocol: the same writer, then the PDF from its text and pictures.
    std::string message, error;
    ASSERT_TRUE(ExportProtocol(
        Dir() + "/saved_protocol.txt", "VexoIF protocol",
        [&form](const std::string& f) { form.WriteTextProtocol(f); }, message, error))
        << error;
    // The size check tells a PDF with content from an empty shell; the exact size depends on fonts
    // and compression and is not fixed here.
    EXPECT_GT(fs::file_size(Dir() + "/saved_protocol.pdf"), 1000u);
    EXPECT_TRUE(fs::exists(Dir() + "/saved_protocol_MAP.png"));
    TProtocolPictures pictures;
    TProtocolHeader header;
    form.BuildProtocolPictures(pictures, header);
    // Eight pictures in a fixed order, checked at both ends. The index is used directly below, so
    // the count has to be asserted and not just expected.
    ASSERT_EQ(pictures.size(), 8u);
    EXPECT_EQ(pictures[0].Caption, "Wavefront map");
    EXPECT_EQ(pictures[7].Caption, "Spectrum");
    EXPECT_NE(header.Info.find(", " + FormatFixedInv(form.Set().Optics.WavelengthNm, 1) + " nm, "),
              std::string::npos)
        << header.Info;
    form.hide();
}

TEST_F(MainFormTest, OutlineEditingOnThePreview) {
    TIFMainForm form;
    form.show();
    form.AddImages({MakeInterferogram("a.png")}, 0);
    ASSERT_TRUE(form.Set().Images[0].Pupil.Valid);
    TStringArray log;
    // The self check drives the editing by itself and returns the number of failures, with one log
    // line per finding and a summary last. It must also leave the edit mode switched off, since
    // the next steps work on typed values.
    EXPECT_EQ(form.OutlineEditSelfCheck(log), 0) << (log.empty() ? "" : log.back());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "outline editing: 0 failure(s)");
    EXPECT_FALSE(form.cbEditOutline->isChecked());

    // typed outlines: a radius below 10 is refused, a shadow of 95 % is stored as 90 %
    form.edPupilR->setText("9.5");
    form.btPupilApplyClick();
    EXPECT_EQ(form.StatusText(),
              "Enter the centre x, y and the radius (at least 10 px) of the mirror outline.");
    form.edPupilX->setText("100,5");
    form.edPupilY->setText("99");
    form.edPupilR->setText("70");
    form.edPupilObs->setText("95");
    form.btPupilApplyClick();
    // A reference into the set, so the changes made by the button clicks below show through it. It
    // stays valid as long as no image is added or removed.
    const TIFPupilInfo& p = form.Set().Images[0].Pupil;
    EXPECT_EQ(p.CX, 100.5);
    EXPECT_EQ(p.R, 70.0);
    // The field is in percent, the stored value is a fraction limited to 0.9: 95 becomes 0.9 and
    // not 0.95.
    EXPECT_DOUBLE_EQ(p.Obstruction, 0.9);
    EXPECT_TRUE(p.Manual);
    // A new outline makes the earlier evaluation of this image worthless, so it must be marked for
    // evaluation again.
    EXPECT_TRUE(form.Dirty()[0]);
    form.btShadowCentreClick();  // a detected offset goes back to the centre first
    EXPECT_EQ(p.ObsDX, 0.0);
    // The second click finds nothing left to move and says so, instead of reporting a change that
    // did not take place.
    form.btShadowCentreClick();
    EXPECT_EQ(form.StatusText(), "The central shadow is in the centre of the outline.");
    form.hide();
}

TEST_F(MainFormTest, OutlineControlsCarryTheirHints) {
    TIFMainForm form;
    const std::pair<const char*, const char*> hints[] = {
        {"edPupilX", "Centre x of the mirror in the image"},
        {"edPupilY", "Centre y of the mirror in the image"},
        {"edPupilR", "Radius of the mirror in the image"},
        {"edPupilObs", "Shadow without fringes in the centre (0 = none)"},
        {"btPupilApply", "The outline entered is used (kept in the set)"},
        {"btPupilAuto", "Outline and central shadow detected again"},
        {"cbEditOutline",
         "In the picture: drag inside = move, drag the green / red circle = radius / central shadow, "
         "Shift + drag = move the central shadow off the centre, Ctrl + drag or drag outside = new "
         "outline, middle button = pan"},
        {"btShadowCentre",
         "The central shadow moved back to the centre of the outline (Shift + drag in the picture "
         "moves it off the centre - decollimated system)"},
    };
    for (const auto& [name, hint] : hints) {
        const QWidget* w = form.findChild<QWidget*>(name);
        ASSERT_NE(w, nullptr) << name;
        EXPECT_EQ(w->toolTip().toStdString(), hint) << name;
    }
}

TEST(ProcessWatch, IsProcessAliveTellsRunningFromEnded) {
    EXPECT_TRUE(IsProcessAlive(getpid()));
    // For the system call kill, 0 and negative numbers mean process groups, so a plain probe with
    // them could succeed. They have to be refused before any probe, or a job without a host would
    // seem to have a living one.
    EXPECT_FALSE(IsProcessAlive(0));
    EXPECT_FALSE(IsProcessAlive(-5));
    // The child ends at once but stays in the process table until waitpid collects it. A probe by
    // signal still succeeds in that state, so it alone does not show that the process has ended.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    // Ended but not reaped yet: not running any more.
    for (int i = 0; i < 200 && IsProcessAlive(child); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(IsProcessAlive(child));
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(IsProcessAlive(child));
}

TEST_F(MainFormTest, InteractiveJobKeepsItsOutputsAndEndsWithTheHost) {
    const std::string set = MakeSet("job.ifset", {MakeInterferogram("a.png")});
    // The child stands in for the host program: it does nothing but sleep until it is killed. It
    // leaves with _exit so that it cannot run on into the remaining tests.
    const pid_t host = fork();
    if (host == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(host, 0);
    TIFMainForm form;
    TVexoContract job;
    job.Active = true;
    job.JobFile = set;
    job.OutDir = Dir() + "/out/";
    job.ParentPid = host;
    form.StartContract(job);
    for (int i = 0; i < 100 && !fs::exists(job.OutDir + "status.ini"); ++i) QTest::qWait(20);
    // status.ini can appear while its phase is still loading, so the window gets a little more
    // time to reach the phase that is checked next.
    QTest::qWait(50);
    TVexoIni status;
    std::string err;
    ASSERT_TRUE(status.LoadFromFile(job.OutDir + "status.ini", err)) << err;
    EXPECT_EQ(status.ReadString("Status", "Phase", ""), "open");
    EXPECT_EQ(form.SetFile(), set);

    ASSERT_TRUE(form.Analyze(true)) << form.StatusText();
    TVexoIni result;
    ASSERT_TRUE(result.LoadFromFile(job.OutDir + "result.ini", err)) << err;
    EXPECT_EQ(result.ReadString("Result", "Status", ""), "ok");
    EXPECT_TRUE(fs::exists(job.OutDir + "wavefront.wft"));
    EXPECT_TRUE(fs::exists(job.OutDir + "protocol.txt"));
    // A display option recombines and writes the outputs again; clearing the result removes result.ini.
    fs::remove(job.OutDir + "result.ini");
    form.cbRemoveComa->setChecked(!form.cbRemoveComa->isChecked());
    EXPECT_TRUE(fs::exists(job.OutDir + "result.ini"));
    form.btNewClick();  // the changed option makes the save prompt ask once (answered No)
    EXPECT_EQ(asked_.size(), 1u);
    // Clears the one expected question, so that the check at the end covers everything that
    // follows.
    asked_.clear();
    EXPECT_FALSE(fs::exists(job.OutDir + "result.ini"));
    EXPECT_TRUE(form.isVisible());
    // An analysis whose result comes out invalid removes the outputs' result.ini as well.
    ASSERT_TRUE(form.OpenSet(set));
    ASSERT_TRUE(form.Analyze(true)) << form.StatusText();
    ASSERT_TRUE(fs::exists(job.OutDir + "result.ini"));
    // Replaces the picture on disk under the same name. The image already in memory would still
    // evaluate well, so the channel is switched next to force a new read of the file.
    std::ofstream(Dir() + "/a.png", std::ios::binary | std::ios::trunc) << "not an image";
    form.cbChannel->setCurrentIndex(form.cbChannel->currentIndex() == 0 ? 1 : 0);  // reloads the images
    EXPECT_FALSE(form.Analyze(true));
    EXPECT_FALSE(fs::exists(job.OutDir + "result.ini")) << form.StatusText();
    form.edTitle->setText("changed");  // a changed set: the host's end still closes without a prompt

    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
    // Up to 4 seconds: the host is checked every 2 seconds, so at least one check falls into this
    // time.
    for (int i = 0; i < 200 && form.isVisible(); ++i) QTest::qWait(20);
    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(asked_.empty());
}

TEST_F(MainFormTest, HostEndingDuringAnAnalysisClosesTheWindowOnceTheAnalysisEnded) {
    const pid_t host = fork();
    if (host == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(host, 0);
    TIFMainForm form;
    TVexoContract job;
    job.Active = true;
    job.OutDir = Dir() + "/out/";
    job.ParentPid = host;
    form.StartContract(job);
    for (int i = 0; i < 100 && !fs::exists(job.OutDir + "status.ini"); ++i) QTest::qWait(20);
    ASSERT_TRUE(fs::exists(job.OutDir + "status.ini"));
    QTest::qWait(50);
    form.tmTest->setInterval(20);  // the host checks come quicker than every 2 s
    // Sets the busy state by hand in place of a real analysis, so the test decides exactly when
    // the analysis ends.
    form.SetBusy(true);
    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
    // Long enough for several host checks at 20 ms. Each of them may ask the window to close, and
    // it has to stay open through all of them.
    QTest::qWait(200);
    EXPECT_TRUE(form.isVisible());  // the close request only stops the analysis
    // Nothing is closed at this moment; the following host check repeats the request, which now
    // goes through without a question.
    form.SetBusy(false);
    for (int i = 0; i < 100 && form.isVisible(); ++i) QTest::qWait(20);
    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(asked_.empty());
}

TEST_F(MainFormTest, SetupJobSavesIntoTheJobFileOnCloseAndAsksOnlyWhileTheHostRuns) {
    const std::string images = MakeInterferogram("a.png");
    // The job set lies in a folder of its own, so that removing the folder later makes the save
    // fail without touching the image or the settings.
    fs::create_directories(Dir() + "/job");
    const std::string jobFile = MakeSet("job/job.ifset", {images});
    TVexoContract job;
    job.Active = true;
    job.Setup = true;
    job.JobFile = jobFile;
    auto waitOpened = [](TIFMainForm& form) {
        for (int i = 0; i < 100 && !form.SetFile().size(); ++i) QTest::qWait(20);
    };
    {  // without a host id: no host checks after the first tick; closing saves the set
        TIFMainForm form;
        form.StartContract(job);
        waitOpened(form);
        ASSERT_EQ(form.SetFile(), jobFile);
        EXPECT_EQ(form.PageMain->currentWidget(), form.tsSetup);
        EXPECT_EQ(form.StatusText(),
                  "VexoAnalyser: complete the parameters of the test and evaluate - the set is "
                  "saved into the job when this window is closed.");
        // Without a host process there is nothing to watch, so the timer stops once the set is
        // open.
        EXPECT_FALSE(form.tmTest->isActive());
        form.edTitle->setText("mirror A");
        EXPECT_TRUE(form.close());
        EXPECT_TRUE(asked_.empty());
        TIFMeasurement saved;
        std::string err;
        ASSERT_TRUE(LoadMeasurement(jobFile, saved, err)) << err;
        EXPECT_EQ(saved.Optics.Title, "mirror A");
    }
    const pid_t host = fork();
    if (host == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(host, 0);
    struct Reap {  // a failed assertion must not leave the host behind
        pid_t pid;
        ~Reap() {
            // Zero marks a host already collected. The test also keeps kill away from 0 and
            // negative numbers, which would signal whole process groups.
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap{host};
    job.ParentPid = host;
    TIFMainForm form;
    form.StartContract(job);
    waitOpened(form);
    ASSERT_EQ(form.SetFile(), jobFile);
    EXPECT_TRUE(form.tmTest->isActive());
    EXPECT_EQ(form.tmTest->interval(), 2000);
    // Neither the set nor a temporary file beside it can be written once the folder is gone.
    fs::remove_all(Dir() + "/job");  // the save into the job now fails
    answer_ = QMessageBox::No;
    // The answer No to "Close anyway" keeps the window open, so the changes are not lost while
    // someone is there to decide.
    EXPECT_FALSE(form.close());
    ASSERT_EQ(asked_.size(), 2u);  // the failed save's own message, then the question
    EXPECT_EQ(asked_[0].title.toStdString(), "Save set");
    // The failed save names the job file, not its temporary file.
    EXPECT_NE(asked_[0].text.toStdString().find(jobFile), std::string::npos) << asked_[0].text.toStdString();
    EXPECT_EQ(asked_[0].text.toStdString().find(".tmp"), std::string::npos) << asked_[0].text.toStdString();
    EXPECT_EQ(asked_[1].title.toStdString(), "Save set");
    EXPECT_EQ(asked_[1].text.toStdString(),
              "The set was not saved into the VexoAnalyser job.\r\nClose anyway (the changes are lost)?");
    asked_.clear();
    form.tmTest->setInterval(20);
    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
    // The host has been collected and its number may be given to another process, so the guard
    // must not signal it again.
    reap.pid = 0;
    for (int i = 0; i < 200 && form.isVisible(); ++i) QTest::qWait(20);
    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(asked_.empty());  // the host has ended: no prompt, not even for the failed save
}

TEST_F(MainFormTest, StopFileDuringABatchAnalysisEndsTheJobAsStopped) {
    const std::string set = MakeSet("job.ifset", {MakeInterferogram("a.png"), MakeInterferogram("b.png")});
    TIFMainForm form;
    TVexoContract job;
    job.Active = true;
    job.Batch = true;
    job.JobFile = set;
    job.OutDir = Dir() + "/out/";
    // The host drops the stop file once the analysis is under way.
    IFProgressCallback = [&job](const std::string& stage, double fraction) {
        // Writes the file at the first progress call, when the output folder exists and the
        // analysis is running. A stop file present from the start would test a different case.
        if (!fs::exists(job.OutDir + "stop")) std::ofstream(job.OutDir + "stop") << "stop";
        return MainFormProgressHook(stage, fraction);
    };
    form.StartContract(job);
    for (int i = 0; i < 500 && form.isVisible(); ++i) QTest::qWait(20);
    IFProgressCallback = MainFormProgressHook;
    EXPECT_FALSE(form.isVisible());
    // A stop has its own exit code, 4, so the host can tell it from a failure. result.ini is
    // written all the same, with the status "stopped" and the set's name, but no protocol.
    EXPECT_EQ(VexoExitCode, 4);
    EXPECT_EQ(form.StatusText(), "Stopped.");
    TVexoIni result;
    std::string err;
    ASSERT_TRUE(result.LoadFromFile(job.OutDir + "result.ini", err)) << err;
    EXPECT_EQ(result.ReadString("Result", "Status", ""), "stopped");
    EXPECT_EQ(result.ReadString("Result", "Set", ""), set);
    EXPECT_FALSE(fs::exists(job.OutDir + "protocol.txt"));
    EXPECT_TRUE(asked_.empty());
}

// Takes the documents the window asks the system to open, instead of a viewer.
class TUrlCatcher : public QObject {
    Q_OBJECT
  public:
    std::vector<QUrl> Urls;
  public slots:
    // Qt finds the handler by the name "Open" at run time, so it must be a slot of a class with
    // Q_OBJECT. Renaming it would still compile, but the guide would no longer arrive here.
    void Open(const QUrl& url) { Urls.push_back(url); }
};

TEST_F(MainFormTest, CommandsWithoutAResultDoNothingAndTheBuiltGuideOpens) {
    TIFMainForm form;
    const std::string before = form.StatusText();
    // The three commands have to return before they ask for a file name. The save dialog is not
    // replaced in this test, so a call would open a real one and hang until the watchdog ends the
    // program.
    form.btShowProtocolClick();
    form.btSaveProtocolClick();
    form.btExportWftClick();
    EXPECT_EQ(form.StatusText(), before);
    EXPECT_TRUE(asked_.empty());

    // The build puts the guide into the Help folder beside the programs of this folder.
    const std::string guide = UserGuidePath("VexoIF");
    ASSERT_TRUE(fs::is_regular_file(guide)) << guide;
    TUrlCatcher catcher;
    QDesktopServices::setUrlHandler("file", &catcher, "Open");
    form.mnHelpClick();
    // Taken back before the catcher goes out of scope, since the registration is global and would
    // otherwise refer to a destroyed object.
    QDesktopServices::unsetUrlHandler("file");
    EXPECT_TRUE(asked_.empty()) << (asked_.empty() ? "" : asked_[0].text.toStdString());
    ASSERT_EQ(catcher.Urls.size(), 1u);
    EXPECT_EQ(catcher.Urls[0].toLocalFile().toStdString(), guide);
}

TEST_F(MainFormTest, ProtocolAndExportDialogsProposeNamesBesideTheSetAndAddTheirExtension) {
    const std::string set =
        MakeSet("mirror.ifset", {MakeInterferogram("a.png"), MakeInterferogram("b.png", 0.1)});
    TIFMainForm form;
    ASSERT_TRUE(form.OpenSet(set));
    ASSERT_TRUE(form.Analyze(true)) << form.StatusText();
    struct Call {
        std::string title, start, filter, suffix;
    };
    std::vector<Call> calls;
    // Typed without an extension on purpose. The replacement dialog returns it unchanged, so the
    // .txt and .wft found below were added by the window itself.
    const std::string typed = Dir() + "/report";
    MainFormSaveDialog = [&](QWidget*, const QString& title, const QString& start, const QString& filter,
                             const QString& suffix) {
        calls.push_back(
            {title.toStdString(), start.toStdString(), filter.toStdString(), suffix.toStdString()});
        return QString::fromStdString(typed);
    };
    form.btSaveProtocolClick();
    EXPECT_TRUE(fs::exists(typed + ".txt")) << form.StatusText();
    EXPECT_TRUE(fs::exists(typed + "_MAP.png"));
    form.btExportWftClick();
    EXPECT_TRUE(fs::exists(typed + ".wft")) << form.StatusText();
    EXPECT_EQ(form.StatusText(), "Wavefront exported for DFTFringe: " + typed + ".wft");
    ASSERT_EQ(calls.size(), 2u);
    // The proposals start from the set's own path without its extension: for mirror.ifset they are
    // mirror_protocol.txt and mirror.wft in the same folder.
    const std::string base = (fs::path(set).parent_path() / "mirror").string();
    const Call expected[] = {{"Save protocol", base + "_protocol.txt", "Protocol (*.txt)", "txt"},
                             {"Export for DFTFringe", base + ".wft", "DFTFringe wavefront (*.wft)", "wft"}};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(calls[i].title, expected[i].title);
        EXPECT_EQ(calls[i].start, expected[i].start);
        EXPECT_EQ(calls[i].filter, expected[i].filter);
        EXPECT_EQ(calls[i].suffix, expected[i].suffix);
    }
}

namespace {

// The lines of a text file without their CR LF ends.
std::vector<std::string> FileLines(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

TEST_F(MainFormTest, InteractiveJobResultIniCarriesTheResultFieldByFieldAndGoesFirstOnARewrite) {
    TIFMeasurement m = DefaultMeasurement();
    // 532 and 203 differ from the defaults of 632.8 and 200, so the lines in result.ini can have
    // come only from this set.
    m.Optics.WavelengthNm = 532.0;
    m.Optics.DiameterMm = 203.0;
    m.Images.push_back(DefaultImageItem(MakeInterferogram("a.png")));
    const std::string set = Dir() + "/job.ifset";
    SaveMeasurement(m, set);
    TIFMainForm form;
    TVexoContract job;
    job.Active = true;
    job.JobFile = set;
    job.OutDir = Dir() + "/out/";
    form.StartContract(job);
    for (int i = 0; i < 100 && form.SetFile().empty(); ++i) QTest::qWait(20);
    ASSERT_EQ(form.SetFile(), set);
    ASSERT_TRUE(form.Analyze(true)) << form.StatusText();
    const TIFResult& r = form.Result();
    // The fields differ from each other, so a field taken from a neighbour shows.
    ASSERT_NE(FloatToIni(r.PV), FloatToIni(r.SurfacePV));
    ASSERT_GT(r.Strehl, 0.0);
    ASSERT_LE(r.Strehl, 1.0);
    // The first lines are compared by position, since the order of the fields is part of the
    // agreement with the host. The later ones are looked up by their whole text, so further fields
    // may be added after the fixed ones.
    const std::vector<std::string> lines = FileLines(job.OutDir + "result.ini");
    const std::vector<std::string> expected = {"[Result]",
                                               "Contract=1",
                                               "Module=VexoIF",
                                               "Version=" + ExeFileVersion(),
                                               "Status=ok",
                                               "Reliability=" + ReliabilityName(r.Reliability),
                                               "Warnings=" + r.Warnings,
                                               "WavelengthNm=532",
                                               "DiameterMm=203",
                                               "Surface=0",
                                               "RmsNm=" + FloatToIni(r.RMS),
                                               "PvNm=" + FloatToIni(r.PV),
                                               "Strehl=" + FloatToIni(r.Strehl),
                                               "RmsUncNm=" + FloatToIni(r.RmsStdError)};
    // Asserted, because the loop below reads the lines by index and would run past the end of a
    // shorter file.
    ASSERT_GE(lines.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "line " << i + 1;
    auto has = [&lines](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("Set=" + set));
    EXPECT_TRUE(has("Wft=wavefront.wft"));
    EXPECT_TRUE(has("Protocol=protocol.txt"));
    EXPECT_EQ(FileLines(job.OutDir + "status.ini").at(1), "Phase=done");

    // A rewrite that fails on the protocol leaves no result.ini from before beside it.
    fs::remove(job.OutDir + "protocol.txt");
    // A folder with content now has the protocol's name, so the file can be neither created nor
    // put in its place. This makes the write fail even for a user with all rights.
    fs::create_directories(job.OutDir + "protocol.txt/blocked");
    form.cbRemoveComa->setChecked(!form.cbRemoveComa->isChecked());  // recombines and rewrites
    // result.ini is removed before the other outputs are written and comes last when they succeed.
    // A host that finds it can therefore rely on the protocol and wavefront beside it belonging to
    // the same result.
    EXPECT_FALSE(fs::exists(job.OutDir + "result.ini"));
    EXPECT_EQ(FileLines(job.OutDir + "status.ini").at(1), "Phase=failed");
    EXPECT_EQ(form.StatusText().rfind("Outputs for VexoAnalyser not written: ", 0), 0u) << form.StatusText();
    // Once the folder is writable again the next result writes result.ini last.
    fs::remove_all(job.OutDir + "protocol.txt");
    form.cbRemoveComa->setChecked(!form.cbRemoveComa->isChecked());
    EXPECT_TRUE(fs::exists(job.OutDir + "result.ini"));
    EXPECT_EQ(FileLines(job.OutDir + "status.ini").at(1), "Phase=done");
    // A cleared result removes result.ini, and status.ini stops saying "done".
    form.SetForEdit().Images.clear();
    form.ClearResult();
    EXPECT_FALSE(fs::exists(job.OutDir + "result.ini"));
    EXPECT_EQ(FileLines(job.OutDir + "status.ini").at(1), "Phase=open");
}

TEST_F(MainFormTest, AnExceptionWhileTheWindowIsBuiltStillReportsTheBatchJob) {
    const std::string out = Dir() + "/out/";
    // The guard under test ends the process, so it has to run in a child; the parent then checks
    // the exit code and the files.
    const pid_t child = fork();
    if (child == 0) {
        const TVexoCommandLine cmd = Cmd({"--job=/nowhere/job.ifset", ("--out=" + out).c_str(), "--batch"});
        CreateMainWindow(cmd,
                         []() -> std::unique_ptr<TIFMainForm> { throw std::runtime_error("no window"); });
        // Code 7 would show that CreateMainWindow returned, and it keeps the child from running
        // the remaining tests.
        _exit(7);  // the guard ends the process before this
    }
    ASSERT_GT(child, 0);
    int status = 0;
    // The watchdog thread does not exist in the child, but it still runs in the parent, so a child
    // that hangs here leads to the parent's timeout.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    TVexoIni result;
    std::string err;
    ASSERT_TRUE(result.LoadFromFile(out + "result.ini", err)) << err;
    EXPECT_EQ(result.ReadString("Result", "Status", ""), "failed");
    EXPECT_NE(result.ReadString("Result", "Warnings", "").find("no window"), std::string::npos);
    EXPECT_EQ(FileLines(out + "status.ini").at(1), "Phase=failed");
    // Without a job the failure is reported and no window comes back.
    EXPECT_EQ(
        CreateMainWindow(Cmd({}), []() -> std::unique_ptr<TIFMainForm> { throw std::runtime_error("x"); }),
        nullptr);
}

TEST_F(MainFormTest, AMissingFirstImageShowsWhyAndNoPictureOfTheSetBefore) {
    const std::string good = MakeSet("good.ifset", {MakeInterferogram("a.png")});
    const std::string gone = Dir() + "/gone.png";
    const std::string other = MakeSet("other.ifset", {gone, MakeInterferogram("b.png")});
    TIFMainForm form;
    ASSERT_TRUE(form.OpenSet(good));
    // A deep copy, so that redrawing the preview for the next set cannot change the picture it is
    // compared with.
    const QImage before = form.WholePictureOf(form.ImagePreview).copy();
    ASSERT_FALSE(before.isNull());
    ASSERT_TRUE(form.OpenSet(other));
    EXPECT_EQ(form.Selected(), 0);
    // An item without an image must still redraw the preview; otherwise the picture of the set
    // opened before would stand beside the name of the absent file.
    EXPECT_NE(form.WholePictureOf(form.ImagePreview), before);
    const std::string info = form.lbItemInfo->text().toStdString();
    EXPECT_EQ(info.rfind("gone.png: not loaded - ", 0), 0u) << info;
    // Detecting an outline needs a loaded image, so that advice must not appear here; the text
    // names the path and the two things that do help.
    EXPECT_EQ(info.find("Detect automatically"), std::string::npos) << info;
    EXPECT_NE(info.find("put the file back at " + gone + " or remove it from the set"), std::string::npos)
        << info;
    // New: no set named in the title any more.
    answer_ = QMessageBox::No;
    form.btNewClick();
    EXPECT_EQ(form.windowTitle().toStdString(),
              "VexoIF " + ExeFileVersion() + " - evaluation of optics from interferograms");
}

TEST_F(MainFormTest, RemoveClearsAKeptResultAndItsCommands) {
    const std::string set =
        MakeSet("two.ifset", {MakeInterferogram("a.png"), MakeInterferogram("b.png", 0.1)});
    TIFMainForm form;
    ASSERT_TRUE(form.OpenSet(set));
    ASSERT_TRUE(form.Analyze(true)) << form.StatusText();
    ASSERT_TRUE(form.btShowProtocol->isEnabled());
    form.lvImages->setCurrentItem(form.lvImages->topLevelItem(0));
    ASSERT_EQ(form.Selected(), 0);
    form.btRemoveImage->click();
    ASSERT_EQ(form.Set().Images.size(), 1u);
    // The combined result included the removed image, so it is dropped as a whole and the commands
    // that show or export it are switched off.
    EXPECT_FALSE(form.Result().Valid);
    for (QPushButton* b : {form.btShowProtocol, form.btSaveProtocol, form.btExportWft})
        EXPECT_FALSE(b->isEnabled());
    EXPECT_EQ(form.StatusText(), "Interferogram removed - press Analyze to evaluate the rest.");
    // Every row of the averaging list names an item of the set.
    for (int i = 0; i < form.lvAverage->topLevelItemCount(); ++i)
        EXPECT_EQ(form.lvAverage->topLevelItem(i)->text(0).toStdString().find("a.png"), std::string::npos);
}

TEST_F(MainFormTest, InteractiveJobWhoseSetDoesNotOpenReportsItWithoutABox) {
    const std::string missing = Dir() + "/nothing.ifset";
    for (const bool setup : {false, true}) {
        TIFMainForm form;
        TVexoContract job;
        job.Active = true;
        job.Setup = setup;
        job.JobFile = missing;
        // Each pass has its own folder: with a shared one the second pass would read the
        // status.ini of the first and end its wait too early.
        job.OutDir = Dir() + (setup ? "/setup/" : "/open/");
        form.StartContract(job);
        std::vector<std::string> lines;
        for (int i = 0; i < 150; ++i) {
            QTest::qWait(20);
            lines = FileLines(job.OutDir + "status.ini");
            // The second line holds the phase. Waiting goes on while it says loading or the file
            // is not there yet, for up to 3 seconds.
            if (lines.size() > 1 && lines[1] != "Phase=loading") break;
        }
        EXPECT_TRUE(asked_.empty()) << (asked_.empty() ? "" : asked_[0].text.toStdString());
        ASSERT_GT(lines.size(), 3u);
        EXPECT_EQ(lines[1], "Phase=failed");
        EXPECT_EQ(lines[2], "Percent=100");
        EXPECT_EQ(lines[3].rfind("Error=set not opened: " + missing + " (", 0), 0u) << lines[3];
        // The line has to be longer than the one with empty brackets, which proves that a reason
        // stands inside them without fixing its wording.
        EXPECT_GT(lines[3].size(), ("Error=set not opened: " + missing + " ()").size()) << lines[3];
        EXPECT_EQ(form.StatusText().rfind("Set not opened: ", 0), 0u) << form.StatusText();
        form.hide();
    }
}

TEST_F(MainFormTest, GuiTourWithImagesNamedEndsWithoutAPrompt) {
    const std::string log = Dir() + "/tour.log";
    // The window reads both variables while it is being constructed, so they are set before it and
    // removed right after, before they can start a tour in a later window.
    setenv("VEXO_GUI_TOUR", log.c_str(), 1);
    setenv("VEXO_GUI_TOUR_MS", "20", 1);
    answer_ = QMessageBox::Cancel;  // a prompt would keep the window open
    {
        TIFMainForm form;
        unsetenv("VEXO_GUI_TOUR");
        unsetenv("VEXO_GUI_TOUR_MS");
        StartMode(form, ScanCommandLine({MakeInterferogram("a.png")}));
        // The added image makes the set a changed one, which would normally bring the save
        // question on closing. With Cancel as the prepared answer, a question would keep the
        // window open and fail the test.
        ASSERT_TRUE(form.Modified());
        for (int i = 0; i < 500 && form.isVisible(); ++i) QTest::qWait(20);
        EXPECT_FALSE(form.isVisible());
    }
    EXPECT_TRUE(asked_.empty());
    // Read after the window has been destroyed, so the last log line has been written.
    const std::vector<std::string> lines = FileLines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(" end"), std::string::npos) << lines.back();
}

TEST_F(MainFormTest, ARejectedTypedValueIsRestoredInItsField) {
    TIFMainForm form;
    ASSERT_TRUE(form.OpenSet(MakeSet("one.ifset", {MakeInterferogram("a.png")})));
    form.edDiameter->setText("150");
    std::string err;
    form.ReadSetupFromControls(err);
    ASSERT_TRUE(err.empty()) << err;
    // The last character is the letter o, not a zero. Reading the setup reports the error and puts
    // the stored 150 back into the field.
    form.edDiameter->setText("15o");
    form.ReadSetupFromControls(err);
    EXPECT_EQ(err, "Diameter: enter a number from 0 to 100000.");
    EXPECT_EQ(form.edDiameter->text().toStdString(), "150");
    ASSERT_EQ(form.Selected(), 0);
    // Item fields act on every change of their text, so the rotation is in the set at once,
    // without a call that reads the setup.
    form.edRotation->setText("12,5");
    EXPECT_DOUBLE_EQ(form.Set().Images[0].RotationDeg, 12.5);
    form.edRotation->setText("12,5,");
    // setText does not send this signal, so it is sent by hand as if the user had left the field.
    // The wrong text stays while typing goes on and is replaced at this point, by the stored value
    // written with a point: 12.5.
    emit form.edRotation->editingFinished();
    EXPECT_EQ(form.edRotation->text().toStdString(), "12.5");
    form.edGroup->setText("x");
    emit form.edGroup->editingFinished();
    EXPECT_EQ(form.edGroup->text().toStdString(), std::to_string(form.Set().Images[0].Group));
}

#include "IFMainForm_test.moc"
