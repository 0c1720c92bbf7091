/*
 * Exercises the protocol window, its text layout and its printing from the outside, on real
 * widgets and real PDF files. The two text functions are checked as plain string transformations
 * and need no application object. The window tests fill a form without showing it and read its
 * widgets back, showing it only where visibility, key handling or the layout on show matters. The
 * printing tests write a PDF into a folder of their own, then run command line tools on it and
 * compare the text, page count, images and word positions they report. Where such a tool is
 * absent, the checks that depend on it are skipped.
 */
#include "VexoProtocolFormUnit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>

#include "VexoShellServices.h"

using namespace vexo;
namespace fs = std::filesystem;

namespace {

// Creates the application on the first call and returns the same one afterwards, because Qt allows
// a single instance and needs it before a widget or pixmap is made. QApplication keeps references
// to argc and argv, so they are static as well. The name in arg0 is the program name that the
// expected window titles and page texts contain, so the two must change together.
QApplication& App() {
    static int argc = 1;
    static char arg0[] = "VexoProtocolFormUnit_test";
    static char* argv[] = {arg0, nullptr};
    static QApplication* app = new QApplication(argc, argv);  // lives until the process ends
    return *app;
}

// Runs a shell command and collects its standard output until end of file. Error output is
// included only if the command redirects it, and the exit status is dropped, so a command that
// fails shows up as empty or partial text. The same empty string comes back when the pipe cannot
// be opened.
std::string RunTool(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

// Asks the shell whether it can resolve the name; status 0 means it can. The output is discarded
// so that the test log stays readable.
bool HaveTool(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0;
}

// Makes a picture that is not uniform: the top left quarter is black and the rest has the given
// colour, so 60 x 40 gets a black block of 30 x 20. The image memory is uninitialised until the
// fill, and the painter is ended before the image is converted. Needs the application, since it
// returns a pixmap.
QPixmap Picture(int w, int h, QColor color) {
    QImage im(w, h, QImage::Format_RGB32);
    im.fill(color);
    QPainter p(&im);
    p.fillRect(0, 0, w / 2, h / 2, Qt::black);
    p.end();
    return QPixmap::fromImage(im);
}

// The texts here are repeated literally in the expectations of several tests. The three results
// are separated by CR LF on purpose: the window is expected to show them as three lines and the
// printed page as one row.
TProtocolHeader SampleHeader() {
    TProtocolHeader h;
    h.Info = "Version 1.2.3; Mirror 200 mm f/6, autocollimation, 532 nm";
    h.Warning = "Reliability LIMITED: 1 image(s) not evaluated";
    h.Results = "RMS 0.045 waves\r\nPV 0.210 waves\r\nStrehl 0.923";
    h.ResultsColor = QColor(200, 255, 200);
    return h;
}

// Gives each test that uses it the application and an empty folder named after the test, so tests
// do not see each other's files.
class ProtocolFormTest : public ::testing::Test {
  protected:
    fs::path dir;
    void SetUp() override {
        App();
        dir = fs::path(VEXO_BINARY_DIR) / "protocol-form-test" /
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Files of an earlier run must go first, or a leftover PDF could satisfy a check that
        // printing created one, or break a check that it did not.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    std::string P(const std::string& name) const { return (dir / name).string(); }
};

}  // namespace

TEST(AlignTabColumns, TablesInColumns) {
    // The literal is split before "dic" because a hex escape takes in as many hex digits as
    // follow, and the d would become part of \xAD.
    const std::string text =
        "Title line\r\n"
        "Name\tValue\tUnit\r\n"
        "  \xC5\x98\xC3\xAD"
        "dic\xC3\xAD  \t 1.5 \tmm\r\n"  // 6 code points, 9 bytes
        "Z\t-0.25\r\n"
        "between\n"
        "a\tb  \r\n";
    // A column is as wide as its longest trimmed cell plus two blanks, counted in code points. The
    // first column has 6 + 2 = 8, so "Name" gets four blanks; counted in bytes it would be 11. The
    // second has 5 + 2 = 7, so "1.5" gets four. A row's last cell is not padded. The line
    // "between" ends the run, so the table after it gets its own widths: 1 + 2 = 3.
    const std::string want =
        "Title line\r\n"
        "Name    Value  Unit\r\n"
        "\xC5\x98\xC3\xAD"
        "dic\xC3\xAD  1.5    mm\r\n"
        "Z       -0.25\r\n"
        "between\r\n"
        "a  b\r\n";
    EXPECT_EQ(AlignTabColumns(text), want);
    // Empty text stays empty, while text without a final line break gains one.
    EXPECT_EQ(AlignTabColumns(""), "");
    EXPECT_EQ(AlignTabColumns("no tabs"), "no tabs\r\n");
}

TEST(WrapPrintLines, Cases) {
    // 100 characters without blanks: cut at exactly the width, continued after 4 blanks.
    const TStringArray hard = WrapPrintLines({std::string(100, 'x')}, 40);
    // The 100 characters split into 40 + 36 + 24: the indent counts towards the width, so a
    // continuation line holds only 36 of them.
    ASSERT_EQ(hard.size(), 3u);
    EXPECT_EQ(hard[0], std::string(40, 'x'));
    EXPECT_EQ(hard[1], std::string(4, ' ') + std::string(36, 'x'));
    EXPECT_EQ(hard[2], std::string(4, ' ') + std::string(24, 'x'));

    // Six leading blanks: continuation indented by 10; the break is the last blank in range.
    std::string words = "      ";
    for (int i = 0; i < 12; ++i) words += "word" + std::to_string(i) + " ";
    const TStringArray soft = WrapPrintLines({words}, 40);
    ASSERT_GE(soft.size(), 2u);
    // Six blanks and five words of five letters with four blanks between them make 35 characters;
    // another blank and "word5" would make 41, one too many.
    EXPECT_EQ(soft[0], "      word0 word1 word2 word3 word4");
    EXPECT_EQ(soft[1].substr(0, 11), std::string(10, ' ') + "w");
    for (const auto& l : soft) EXPECT_LE(l.size(), 40u);
    // The indent is at most a third of the width.
    const TStringArray deep = WrapPrintLines({std::string(30, ' ') + std::string(60, 'y')}, 40);
    ASSERT_GE(deep.size(), 2u);
    // Following the line's own indent would give 30 + 4 = 34 blanks and leave six characters per
    // line. The limit of a third gives 40 / 3 = 13 in whole characters.
    EXPECT_EQ(deep[1].find_first_not_of(' '), 13u);
    // A blank just after the width breaks there; short and empty lines stay, trailing blanks go.
    EXPECT_EQ(WrapPrintLines({std::string(40, 'a') + " bb"}, 40),
              (TStringArray{std::string(40, 'a'), "    bb"}));
    EXPECT_EQ(WrapPrintLines({"", "short   "}, 40), (TStringArray{"", "short"}));

    // Widths and cuts count characters: e-acute is one character of two bytes, the en dash one
    // of three.
    auto rep = [](const std::string& c, int k) {
        // Repeats a whole UTF-8 sequence, which the std::string fill constructor cannot do because
        // it repeats a single byte.
        std::string r;
        for (int i = 0; i < k; ++i) r += c;
        return r;
    };
    const std::string e = "\xC3\xA9", dash = "\xE2\x80\x93";
    // The line has 61 characters but 121 bytes. Counting bytes would pass the width after 20
    // letters, long before the blank at which the break belongs.
    EXPECT_EQ(WrapPrintLines({rep(e, 30) + " " + rep(e, 30)}, 40),
              (TStringArray{rep(e, 30), "    " + rep(e, 30)}));
    EXPECT_EQ(WrapPrintLines({rep(e, 40)}, 40), (TStringArray{rep(e, 40)}));
    // The first line takes the "a" and 39 dashes, 40 characters in 118 bytes; the other 11 dashes
    // follow the indent. A cut by bytes could fall inside a dash and leave invalid UTF-8.
    EXPECT_EQ(WrapPrintLines({"a" + rep(dash, 50)}, 40),
              (TStringArray{"a" + rep(dash, 39), "    " + rep(dash, 11)}));
}

TEST_F(ProtocolFormTest, FillsTheWindow) {
    TProtocolPictures pics;
    for (int i = 0; i < 13; ++i) {
        pics.push_back({ppkImage, "Image " + std::to_string(i + 1), Picture(60 + i, 40, Qt::blue)});
        // The empty picture goes in after the third one, not at the end, so the captions checked
        // below also prove that skipping it leaves no gap: "Image 4" has to land on thumbnail 3.
        if (i == 2) pics.push_back({ppkImage, "empty", QPixmap()});
    }
    std::unique_ptr<TProtocolForm> form(
        CreateProtocolForm(nullptr, "A\tB\r\nlong cell\tx\r\n", SampleHeader(), pics));
    EXPECT_EQ(form->windowTitle().toStdString(), "VexoProtocolFormUnit_test protocol");
    EXPECT_EQ(form->lbTitle->text().toStdString(), "VexoProtocolFormUnit_test - protocol");
    // "long cell" has 9 characters, so the second column starts at 11 and "A" is followed by ten
    // blanks. The memo holds this aligned text, while Text() must still return the caller's text
    // with its tabs and CR LF.
    EXPECT_EQ(form->MemoProtocol->toPlainText().toStdString(), "A          B\nlong cell  x");
    EXPECT_EQ(form->MemoProtocol->textCursor().position(), 0);
    EXPECT_EQ(form->Text(), "A\tB\r\nlong cell\tx\r\n");
    // The form has not been shown, so isVisible would be false for its children in any case.
    // isHidden tells whether the widget itself was hidden.
    EXPECT_FALSE(form->lbWarning->isHidden());
    EXPECT_EQ(form->lbWarning->toolTip().toStdString(), SampleHeader().Warning);
    EXPECT_FALSE(form->pnResults->isHidden());
    EXPECT_EQ(form->pnResults->palette().color(QPalette::Window), QColor(200, 255, 200));

    // Thirteen pictures and one empty: the first twelve non-empty ones become thumbnails.
    EXPECT_EQ(form->PictureCount(), 12);
    for (int k = 0; k < 12; ++k) {
        EXPECT_FALSE(form->Thumb(k)->isHidden()) << k;
        EXPECT_EQ(form->Thumb(k)->toolTip().toStdString(), "Image " + std::to_string(k + 1));
        EXPECT_EQ(form->Thumb(k)->property("Tag").toInt(), k);
    }
    EXPECT_EQ(form->SelectedPicture(), 0);
    EXPECT_EQ(form->lbBig->text().toStdString(), "Image 1");
    form->ThumbClick(4);
    EXPECT_EQ(form->lbBig->text().toStdString(), "Image 5");
    EXPECT_FALSE(form->ImageBig->pixmap().isNull());
    const QRect t = form->Thumb(4)->geometry();
    // The selection frame surrounds the thumbnail with 4 pixels on each side, hence 8 more in
    // width and height.
    EXPECT_EQ(form->shThumbSel->geometry(), QRect(t.x() - 4, t.y() - 4, t.width() + 8, t.height() + 8));
    EXPECT_FALSE(form->shThumbSel->isHidden());
    // Thumbnail 6 lies one row below thumbnail 0. The row step is 90/80 of the thumbnail height in
    // integer arithmetic: 90 for a height of 80, 112 for 100.
    EXPECT_EQ(form->Thumb(6)->y() - form->Thumb(0)->y(), form->Thumb(0)->height() * 90 / 80);

    // No pictures, no warning, no results.
    std::unique_ptr<TProtocolForm> bare(CreateProtocolForm(nullptr, "x", TProtocolHeader{}, {}));
    EXPECT_EQ(bare->PictureCount(), 0);
    EXPECT_TRUE(bare->ImageBig->pixmap().isNull());
    EXPECT_TRUE(bare->lbBig->text().isEmpty());
    EXPECT_TRUE(bare->shThumbSel->isHidden());
    EXPECT_TRUE(bare->lbWarning->isHidden());
    EXPECT_TRUE(bare->pnResults->isHidden());
    for (int k = 0; k < 12; ++k) EXPECT_TRUE(bare->Thumb(k)->isHidden());
}

TEST_F(ProtocolFormTest, EscapeCopyAndSave) {
    std::unique_ptr<TProtocolForm> form(CreateProtocolForm(nullptr, "one\ttwo\r\n", SampleHeader(), {}));
    int saves = 0;
    form->FOnSave = [&] { ++saves; };
    form->btSave->click();
    EXPECT_EQ(saves, 1);
    form->FOnSave = [] { throw EVexoError("save failed"); };  // must not leave the click
    form->btCopyClick();
    if (QGuiApplication::clipboard()) {
        // The clipboard gets the original text with its tab, not the padded columns of the memo,
        // so it can still be pasted as table cells.
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "one\ttwo\r\n");
    }

    // The form has to be visible here, as the Escape checks below tell an open window from a
    // closed one by its visibility.
    form->show();
    QApplication::processEvents();
    EXPECT_TRUE(form->isVisible());
    QKeyEvent shiftEsc(QEvent::KeyPress, Qt::Key_Escape, Qt::ShiftModifier);
    // The keys are sent to the memo, not to the form, because the text has its own key handling
    // that the form must get ahead of. Escape with Shift must leave the window open; plain Escape
    // must close it with the result Rejected.
    QApplication::sendEvent(form->MemoProtocol, &shiftEsc);
    EXPECT_TRUE(form->isVisible());
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(form->MemoProtocol, &esc);
    EXPECT_TRUE(esc.isAccepted());
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->result(), QDialog::Rejected);
}

TEST_F(ProtocolFormTest, PrintsIntoAFile) {
    std::string text = "Evaluation protocol\r\n\r\nZernike\tValue\tUnit\r\nZ4 defocus\t0.012\twaves\r\n";
    // The 150 lines do not fit on one page, so the page breaks and the page count are exercised;
    // the first and the last of them are looked up later to show that no end of the text is lost.
    for (int i = 0; i < 150; ++i) text += "Body line " + std::to_string(i) + "\r\n";
    text += std::string(100, 'Q') + "\r\n";
    const TProtocolPictures pics = {{ppkMap, "Map", Picture(300, 300, Qt::red)},
                                    {ppkPSF, "PSF", Picture(200, 200, Qt::green)},
                                    {ppkMTF, "MTF", Picture(300, 200, Qt::cyan)},
                                    {ppkFits, "Fits", Picture(800, 200, Qt::yellow)}};
    const std::string out = P("protocol.pdf");
    // Starts with a text in it so that the check also proves that a successful print clears the
    // string.
    std::string error = "stale";
    PrintProtocol(error, nullptr, text, SampleHeader(), pics, "", out);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_TRUE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".tmp"));
    if (!HaveTool("pdftotext")) GTEST_SKIP() << "pdftotext missing";

    const std::string pdfText = RunTool("pdftotext -layout '" + out + "' - 2>&1");
    // The map picture was given the caption "Map", yet "Wavefront" is expected: the page uses its
    // own caption for that kind. The other three appear under the captions passed in.
    for (const char* want :
         {"VexoProtocolFormUnit_test - protocol", "Version 1.2.3; Mirror 200 mm f/6", "Reliability LIMITED",
          "Wavefront", "PSF", "MTF", "Fits", "Evaluation protocol", "Z4 defocus", "Body line 0",
          "Body line 149", "VexoProtocolFormUnit_test 1.2.3 - "})
        EXPECT_NE(pdfText.find(want), std::string::npos) << want << "\n" << pdfText;
    // The blanks between the columns depend on how the tool maps positions to characters, so only
    // their presence is checked.
    EXPECT_TRUE(std::regex_search(pdfText, std::regex(R"(Zernike\s+Value\s+Unit)")));
    EXPECT_TRUE(std::regex_search(pdfText, std::regex(R"(RMS 0.045 waves\s+PV 0.210 waves\s+Strehl 0.923)")));
    // Page numbers: every page carries "n / count", and the count matches the document.
    const std::string info = RunTool("pdfinfo '" + out + "' 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(Pages:\s+(\d+))"))) << info;
    // The page count comes from the file itself, not from the printed numbers, so the loop below
    // can hold the two against each other.
    const int pages = std::stoi(m[1]);
    EXPECT_GE(pages, 2);
    for (int pg = 1; pg <= pages; ++pg)
        EXPECT_TRUE(
            std::regex_search(pdfText, std::regex(std::to_string(pg) + R"(\s*/\s*)" + std::to_string(pages))))
            << pg;
    EXPECT_NE(info.find("A4"), std::string::npos) << info;
    EXPECT_TRUE(std::regex_search(pdfText, std::regex(R"(- \d{4}-\d\d-\d\d \d\d:\d\d)")));

    if (HaveTool("pdfimages")) {
        const std::string list = RunTool("pdfimages -list '" + out + "' 2>&1");
        // Each row of the listing begins with the page number, so this counts the images on page
        // 1. All four pictures passed in have to be there.
        int onFirst = 0;
        std::istringstream ls(list);
        std::string line;
        while (std::getline(ls, line))
            if (std::regex_search(line, std::regex(R"(^\s+1\s+\d+\s+image)"))) ++onFirst;
        EXPECT_EQ(onFirst, 4) << list;
    }
    if (HaveTool("pdftoppm")) {
        // Rendering page 1 at a low resolution must succeed, which shows that the file can be
        // drawn and not only searched for text.
        EXPECT_EQ(std::system(("pdftoppm -png -r 40 -f 1 -l 1 '" + out + "' '" + P("page") + "'").c_str()),
                  0);
    }
}

TEST_F(ProtocolFormTest, PrintFailures) {
    std::string error;
    const std::string out = P("never.pdf");
    // The printer name is checked even when an output file is given: an unknown name makes the
    // call fail and no file is written.
    PrintProtocol(error, nullptr, "x", SampleHeader(), {}, "No Such Printer 42", out);
    EXPECT_EQ(error, "Printer \"No Such Printer 42\" not found.");
    EXPECT_FALSE(fs::exists(out));

    // The folder does not exist, as SetUp creates only the test's own one. The error variable
    // still holds the previous message, so finding the file name in it shows that it was replaced.
    const std::string unwritable = P("missing-folder/out.pdf");
    PrintProtocol(error, nullptr, "x", SampleHeader(), {}, "", unwritable);
    EXPECT_NE(error.find("out.pdf"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(unwritable));
}

TEST_F(ProtocolFormTest, TourRegistration) {
    // The entry must be present before this test registers anything itself.
    const auto& entries = GuiTourDialogs();
    auto it =
        std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.Name == "Protocol"; });
    ASSERT_NE(it, entries.end());
    ASSERT_TRUE(it->Factory);
    const std::size_t before = entries.size();
    RegisterGuiTourDialog("Protocol", CreateProtocolFormForTour);  // a second registration is ignored
    // An entry without a factory is not added either, so the count must be the same after both
    // calls.
    RegisterGuiTourDialog("Nothing", {});
    EXPECT_EQ(GuiTourDialogs().size(), before);

    std::unique_ptr<QWidget> w(it->Factory(nullptr));
    auto* form = dynamic_cast<TProtocolForm*>(w.get());
    ASSERT_NE(form, nullptr);
    EXPECT_FALSE(form->isVisible());
    // The first column is 13 + 2 = 15 wide because of "Z11 spherical", and the second 6 + 2 = 8
    // because of "-0.034".
    EXPECT_EQ(form->MemoProtocol->toPlainText().toStdString(),
              "Protocol\n\nZernike        Value   Unit\nZ4 defocus     0.012   waves\nZ11 spherical  -0.034  "
              "waves");
    EXPECT_EQ(form->lbResults->text().toStdString(), "RMS 0.045 waves\nPV 0.210 waves\nStrehl 0.923");
    EXPECT_EQ(form->PictureCount(), 0);
    // Shown, the results label is fitted to its three lines and the body moves below the header.
    form->show();
    QApplication::processEvents();
    // Allows the label to be up to two pixels shorter than three full line heights.
    EXPECT_GE(form->lbResults->height() + 2, form->lbResults->fontMetrics().height() * 3);
    EXPECT_EQ(form->MemoProtocol->y(), form->PanelHeader->height());
    form->hide();
}

namespace {

// One word of a page with its box in points; y grows downwards from the top of the page. Text is
// taken from the tool's markup as it stands, without decoding entities.
struct TWord {
    double XMin, YMin, XMax, YMax;
    std::string Text;
};

// The words of page 1 with their boxes in points, as poppler finds them.
std::vector<TWord> FirstPageWords(const std::string& pdf) {
    const std::string html = RunTool("pdftotext -bbox -f 1 -l 1 '" + pdf + "' - 2>/dev/null");
    std::vector<TWord> words;
    static const std::regex re(
        R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
    // Takes the words in the order the tool reports them. If it fails there are none, and the
    // callers then stop at their assertion that the words were found.
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it)
        words.push_back(
            {std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4]), (*it)[5]});
    return words;
}

// Returns the first word that matches exactly, or null. The pointer refers into the vector, so it
// is valid only as long as the vector lives unchanged.
const TWord* FindWord(const std::vector<TWord>& words, const std::string& text) {
    for (const TWord& w : words)
        if (w.Text == text) return &w;
    return nullptr;
}

}  // namespace

// Prints three variants of the first page and checks the distances between words against the
// layout's lengths in millimetres. The picture row of 62 mm is reserved even without pictures. A
// warning makes the header 14 mm high instead of 11, and a second graph adds a row of 58 + 4 mm.
TEST_F(ProtocolFormTest, PageOneLayout) {
    if (!HaveTool("pdftotext")) GTEST_SKIP() << "pdftotext missing";
    // Points per millimetre, as an inch has 72 points and 25.4 mm. The plain case has 82 mm from
    // title to body, about 232.4 points.
    constexpr double kMm = 72.0 / 25.4;
    // One word without blanks, so the tool reports it as a single box that marks where the body
    // starts.
    const std::string text = "Firstbodyline\r\n";
    struct TCase {
        const char* name;
        bool warning, graph2, longResults;
        double bodyBelowTitleMm;  // header + picture row + extra row
    } cases[] = {
        {"plain", false, false, false, 11 + 5 + 62 + 4},
        {"warning", true, false, false, 14 + 5 + 62 + 4},
        {"graph2", true, true, true, 14 + 5 + 62 + 4 + 58 + 4},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TProtocolHeader h = SampleHeader();
        if (!c.warning) h.Warning.clear();
        // The 70 letters cannot be broken at a blank and are too wide for the space at full size,
        // which drives the font down to its smallest size.
        if (c.longResults) h.Results = "Results " + std::string(70, 'S');
        TProtocolPictures pics;
        if (c.graph2) pics.push_back({ppkGraph2, "Second", Picture(400, 300, Qt::magenta)});
        const std::string out = P(std::string(c.name) + ".pdf");
        std::string error;
        PrintProtocol(error, nullptr, text, h, pics, "", out);
        ASSERT_TRUE(error.empty()) << error;
        const auto words = FirstPageWords(out);
        const TWord* title = FindWord(words, "protocol");
        const TWord* body = FindWord(words, "Firstbodyline");
        const TWord* footer = FindWord(words, "VexoProtocolFormUnit_test");
        ASSERT_TRUE(title && body && footer);
        // The title starts 14 mm right of the left margin; the body begins below the reserved rows.
        const double left = body->XMin;
        EXPECT_NEAR(body->YMin - title->YMin, c.bodyBelowTitleMm * kMm, 2.0);
        EXPECT_EQ(FindWord(words, "Reliability") != nullptr, c.warning);
        EXPECT_EQ(FindWord(words, "Wavefront"), nullptr);  // no map picture, no caption
        if (c.graph2) {
            // The left box stays empty; the second graph sits at Left + 0.51 W.
            const TWord* cap = FindWord(words, "Second");
            ASSERT_TRUE(cap);
            // The right edge of the print area is not reported, so it is taken from the page
            // number in the footer: the numeric word that reaches furthest right. With edges at 40
            // and 540 the graph would have to start at 40 + 0.51 * 500 = 295.
            double right = 0;
            for (const TWord& w : words)
                if (std::regex_match(w.Text, std::regex(R"(\d+/\d+|\d+)"))) right = std::max(right, w.XMax);
            EXPECT_NEAR(cap->XMin, left + 0.51 * (right - left), 2.0);
            // The results shrink to 6 pt (title 14 pt) and are drawn although they reach the title.
            const TWord* res = FindWord(words, "Results");
            ASSERT_TRUE(res);
            // The ratio of two box heights stands for the ratio of the font sizes, so no absolute
            // glyph height of the installed font is needed.
            EXPECT_NEAR((res->YMax - res->YMin) / (title->YMax - title->YMin), 6.0 / 14.0, 0.04);
        } else {
            // Between 6 and 10 pt, depending on the length of the program's name in the title.
            const TWord* res = FindWord(words, "RMS");
            ASSERT_TRUE(res);
            const double ratio = (res->YMax - res->YMin) / (title->YMax - title->YMin);
            EXPECT_GT(ratio, 6.0 / 14.0 - 0.04);
            EXPECT_LT(ratio, 10.0 / 14.0 + 0.04);
        }
        (void)footer;
    }
}

TEST_F(ProtocolFormTest, ShowProtocolIsModal) {
    for (const bool withSave : {false, true}) {
        int seen = 0;
        // Starts with the opposite of the expected value, so the check fails if the callback did
        // not set it.
        bool saveEnabled = !withSave;
        // ShowProtocol blocks in its own event loop, so the timer has to be queued first and fires
        // inside that loop. Clicking btClose there is what lets the call return.
        QTimer::singleShot(0, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* form = dynamic_cast<TProtocolForm*>(w); form && form->isVisible()) {
                    ++seen;
                    saveEnabled = form->btSave->isEnabled();
                    EXPECT_TRUE(form->isModal());
                    form->btClose->click();
                }
        });
        ShowProtocol(nullptr, "x", SampleHeader(), {},
                     withSave ? TProtocolSaveEvent([] {}) : TProtocolSaveEvent());
        EXPECT_EQ(seen, 1);
        EXPECT_EQ(saveEnabled, withSave);
    }
    // The window is freed after the call.
    for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_EQ(dynamic_cast<TProtocolForm*>(w), nullptr);
}

TEST_F(ProtocolFormTest, EnlargedFormKeepsItsFitOnResize) {
    // The same resize of a plain form and of one the font fit enlarged by 1.5: the fitted form
    // places its controls at 1.5 times the plain form's design lengths.
    std::unique_ptr<TProtocolForm> plain(CreateProtocolForm(nullptr, "x", SampleHeader(), {}));
    std::unique_ptr<TProtocolForm> fitted(CreateProtocolForm(nullptr, "x", SampleHeader(), {}));
    auto* marker = new TFontFitMarker(fitted.get());
    // Setting the marker by hand fixes the factor, which would otherwise depend on the fonts of
    // the machine.
    marker->Factor = 1.5;
    marker->Done = true;
    // Confirms that the form reports this factor; otherwise the comparisons below would fail
    // without showing why.
    ASSERT_DOUBLE_EQ(FormFitScale(fitted.get()), 1.5);
    for (TProtocolForm* f : {plain.get(), fitted.get()}) {
        f->resize(1800, 1200);
        // Qt holds back the resize event of a window that is not shown, so it is sent by hand to
        // run the form's layout.
        QResizeEvent ev(QSize(1800, 1200), QSize(1375, 900));
        QApplication::sendEvent(f, &ev);
    }
    const QRect a = plain->btSave->geometry();
    const QRect b = fitted->btSave->geometry();
    // Both sides are rounded to whole pixels, hence the tolerance of one.
    EXPECT_NEAR(b.width(), a.width() * 1.5, 1.0);
    EXPECT_NEAR(b.x(), a.x() * 1.5, 1.0);
    EXPECT_NEAR(fitted->PanelImages->width(), plain->PanelImages->width() * 1.5, 1.0);
    EXPECT_NEAR(fitted->Thumb(0)->width(), plain->Thumb(0)->width() * 1.5, 1.0);
    EXPECT_NEAR(fitted->PanelButtons->height(), plain->PanelButtons->height() * 1.5, 1.0);
    // The results box keeps its distance from the right edge, so that distance is scaled and not
    // x. Both forms are 1800 wide: a gap of 10 in the plain form becomes 15, and the fitted box
    // has to end at 1785.
    EXPECT_NEAR(fitted->pnResults->x() + fitted->pnResults->width(),
                1800 - (1800 - plain->pnResults->x() - plain->pnResults->width()) * 1.5, 1.0);
}
