/*
 * Checks the PDF output by reading it back instead of comparing bytes. ParsePdf follows the offset
 * table to each object and inflates the streams; TextOps and ImageOps then turn drawing operators
 * into millimetres from the top left, so that tests can state positions as the layout does. The
 * PdfTest fixture gives each of its tests an emptied folder and makes the sample pictures. Where
 * command line PDF tools are installed, some tests also have them read or render the file, and
 * otherwise those parts are skipped.
 */
#include "VexoProtocolPdf.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

using namespace vexo;
namespace fs = std::filesystem;

namespace {

// Points per millimetre, worked out apart from the writer's own constant so that a change there
// shows up as moved positions.
constexpr double kPt = 72.0 / 25.4;

// A file that cannot be opened gives an empty string, which then fails in the comparisons of the
// caller.
std::string ReadAll(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Collects output in 64 KB pieces until zlib reports something other than Z_OK. Only Z_STREAM_END
// counts as success, so a truncated stream ends the loop with a failed expectation instead of
// running on.
std::string Inflate(const std::string& data) {
    z_stream zs{};
    EXPECT_EQ(inflateInit(&zs), Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[65536];
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&zs);
    return out;
}

// A PDF read back the way a strict reader does: through startxref and the xref table.
struct TParsedPdf {
    std::map<int, std::string> Dicts;    // object number -> text before "stream" (or whole object)
    std::map<int, std::string> Streams;  // object number -> inflated stream data
    // Holds object numbers, to be looked up in Streams.
    std::vector<int> PageContents;       // content stream object of each page, in page order
};

// The expectations in here do not stop the function, so one damaged file can report several
// problems. It relies on the writer's exact spacing and line ends and is no general PDF parser.
TParsedPdf ParsePdf(const std::string& pdf) {
    TParsedPdf p;
    EXPECT_EQ(pdf.rfind("%PDF-1.3\n", 0), 0u);
    // Searched from the end, because the valid startxref is the last one. The + 10 below steps
    // over the word and its line feed to the number.
    const std::size_t sx = pdf.rfind("startxref\n");
    EXPECT_NE(sx, std::string::npos);
    const std::size_t xref = std::stoul(pdf.substr(sx + 10));
    EXPECT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
    std::istringstream xs(pdf.substr(xref + 5));
    int first = 0, count = 0;
    xs >> first >> count;
    EXPECT_EQ(first, 0);
    // Reading the count leaves its line feed in the stream. Without this get() each 20 byte entry
    // would be read one byte too early.
    xs.get();
    std::string entry(20, '\0');
    for (int i = 0; i < count; ++i) {
        xs.read(entry.data(), 20);
        if (i == 0) {
            EXPECT_EQ(entry, "0000000000 65535 f \n");
            continue;
        }
        EXPECT_EQ(entry.substr(10), " 00000 n \n");
        const std::size_t off = std::stoul(entry.substr(0, 10));
        const std::string head = std::to_string(i) + " 0 obj\n";
        // The offset has to hit the object's own number, so swapped or shifted entries are noticed
        // and not just offsets outside the file.
        EXPECT_EQ(pdf.compare(off, head.size(), head), 0) << "object " << i << " not at its xref offset";
        const std::size_t body = off + head.size();
        const std::size_t endobj = pdf.find("\nendobj\n", body);
        const std::size_t stream = pdf.find(">>\nstream\n", body);
        // The search for a stream may run on into a later object. It belongs to this one only if
        // it comes before this object's endobj.
        if (stream != std::string::npos && stream < endobj) {
            const std::string dict = pdf.substr(body, stream + 2 - body);
            p.Dicts[i] = dict;
            std::smatch m;
            EXPECT_TRUE(std::regex_search(dict, m, std::regex("/Length (\\d+)")));
            const std::size_t len = std::stoul(m[1]);
            // Ten is the length of ">>", a line feed, "stream" and another line feed. The data is
            // cut by /Length, and "\nendstream" must follow directly, which proves the length
            // right to the byte.
            const std::size_t data = stream + 10;
            EXPECT_EQ(pdf.compare(data + len, 10, "\nendstream"), 0) << "stream length of object " << i;
            EXPECT_NE(dict.find("/FlateDecode"), std::string::npos);
            p.Streams[i] = Inflate(pdf.substr(data, len));
        } else {
            p.Dicts[i] = pdf.substr(body, endobj - body);
        }
    }
    for (const auto& [n, d] : p.Dicts) {
        std::smatch m;
        // The space after /Page keeps the page tree, whose type is /Pages, out. The map runs in
        // ascending object numbers, which is page order because the writer numbers its pages that
        // way.
        if (d.find("/Type /Page ") != std::string::npos &&
            std::regex_search(d, m, std::regex("/Contents (\\d+) 0 R")))
            p.PageContents.push_back(std::stoi(m[1]));
    }
    return p;
}

struct TTextOp {
    std::string Font;
    double Size, XMm, YMm;  // baseline from the top of the page
    std::string Text;
};

std::vector<TTextOp> TextOps(const std::string& content) {
    std::vector<TTextOp> ops;
    // Inside the string a backslash and the character after it are matched as a pair, so an
    // escaped parenthesis does not end the text. Operators written in another form are not found
    // at all.
    static const std::regex re(R"(BT /(F\d) ([\d.]+) Tf ([\d.-]+) ([\d.-]+) Td \(((?:[^\\)]|\\.)*)\) Tj ET)");
    for (auto it = std::sregex_iterator(content.begin(), content.end(), re); it != std::sregex_iterator();
         ++it) {
        const auto& m = *it;
        std::string t = m[5];
        std::string plain;
        // Takes the escapes off again, so tests compare with the text as it was before PdfString.
        for (std::size_t i = 0; i < t.size(); ++i)
            plain += (t[i] == '\\' && i + 1 < t.size()) ? t[++i] : t[i];
        // PDF counts y from the bottom, so it is subtracted from 297 mm. Coordinates are written
        // with three decimals of a point, far finer than the 0.01 mm tolerance used in the tests.
        ops.push_back({m[1], std::stod(m[2]), std::stod(m[3]) / kPt, 297.0 - std::stod(m[4]) / kPt, plain});
    }
    return ops;
}

struct TImageOp {
    double WMm, HMm, XMm, TopMm;
    std::string Name;
};

std::vector<TImageOp> ImageOps(const std::string& content) {
    std::vector<TImageOp> ops;
    static const std::regex re(R"(q ([\d.]+) 0 0 ([\d.]+) ([\d.-]+) ([\d.-]+) cm /(Im\d+) Do Q)");
    for (auto it = std::sregex_iterator(content.begin(), content.end(), re); it != std::sregex_iterator();
         ++it) {
        const auto& m = *it;
        const double w = std::stod(m[1]) / kPt, h = std::stod(m[2]) / kPt;
        // The matrix holds the lower left corner. The top edge is found by turning y around and
        // then taking off the height.
        ops.push_back({w, h, std::stod(m[3]) / kPt, 297.0 - std::stod(m[4]) / kPt - h, m[5]});
    }
    return ops;
}

// Returns standard output only, and an empty string when the command cannot be started. Callers
// that want error messages too redirect them in the command.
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

// Asks the shell, so the result depends on the PATH of the test run.
bool HaveTool(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0;
}

class PdfTest : public ::testing::Test {
  protected:
    fs::path dir;
    void SetUp() override {
        // The folder carries the test's name and is emptied before the test, not after it, so the
        // files of the last run remain for a look.
        dir = fs::path(VEXO_BINARY_DIR) / "pdf-test" /
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    std::string P(const std::string& name) const { return (dir / name).string(); }
    // A picture with a colour per quadrant, so a rendering shows which way up it is.
    std::string Png(const std::string& name, int w, int h, bool alpha = false) const {
        // Red fills the top left and green the bottom right, while the other two quadrants keep
        // the background. With alpha that background is half transparent blue, which sends a
        // picture with an alpha channel through the conversion to RGB.
        QImage im(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        im.fill(alpha ? QColor(0, 0, 255, 128) : QColor(Qt::white));
        QPainter p(&im);
        p.fillRect(0, 0, w / 2, h / 2, Qt::red);
        p.fillRect(w / 2, h / 2, w - w / 2, h - h / 2, Qt::green);
        // The painter has to finish before the image is saved.
        p.end();
        const std::string f = P(name);
        EXPECT_TRUE(im.save(QString::fromStdString(f), "PNG"));
        return f;
    }
};

}  // namespace

TEST(PdfAscii, Transliteration) {
    // Some inputs are split into adjacent literals because a \x escape takes in every hex digit
    // that follows: "\xAD" directly before "d" would be read as one longer escape.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain ASCII ~!", "plain ASCII ~!"},
        {"\xCE\xBB = 532 nm", "lambda = 532 nm"},
        {"\xC2\xB1 0.1 \xC2\xB5m", "+/- 0.1 um"},
        {"\xCE\xBC \xC3\x97 \xE2\x80\x93\xE2\x80\x94\xE2\x88\x92", "u x ---"},
        {"12\xC2\xB0 r\xC2\xB2 r\xC2\xB3", "12 deg r^2 r^3"},
        {"\xE2\x80\x98q\xE2\x80\x99 \xE2\x80\x9Cq\xE2\x80\x9D\xE2\x80\xA6", "'q' \"q\"..."},
        {"\xE2\x89\x88\xE2\x89\xA4\xE2\x89\xA5", "~<=>="},
        {"\xCE\x94\xCE\xB4\xCF\x80\xCF\x83\xCF\x86", "Deltadeltapisigmaphi"},
        {"\xC5\x98\xC3\xAD"
         "d\xC3\xAD"
         "c\xC3\xAD \xC4\x8D"
         "len \xC5\xBD"
         "lu\xC5\xA5"
         "ou\xC4\x8D"
         "k\xC3\xBD \xC5\xAF\xC5\x88",
         "Ridici clen Zlutoucky un"},
        {"Stra\xC3\x9F"
         "e \xC3\x84\xC3\xB6\xC3\xBC",
         "Strasse Aou"},
        {"a\tb", "a    b"},
        {"\xE4\xB8\xAD", "?"},       // a Chinese character
        {"\xF0\x9F\x98\x80", "??"},  // above U+FFFF: two UTF-16 units
        {"\x01x\x7F", "?x?"},        // control characters
    };
    for (const auto& c : cases) EXPECT_EQ(PdfAsciiText(c.in), c.out) << c.in;
}

// Two pages of text without pictures check the object structure, the wrapping, the baselines and
// the page break in one file.
TEST_F(PdfTest, StructureTextAndLayout) {
    // The samples cover transliteration, a blank line, wrapping, and a tab with characters that
    // need escaping and trailing spaces.
    TStringArray lines = {"Protocol \xCE\xBB", "", std::string(250, 'x'), "tab\there (paren) \\slash   "};
    for (int i = 0; i < 75; ++i) lines.push_back("line " + std::to_string(i));
    const std::string pdfFile = P("out/sub/protocol.pdf");  // folders created on the way
    std::string err;
    ASSERT_TRUE(WriteProtocolPdf(pdfFile, "Mirror \xC2\xB1 test", lines, {}, err)) << err;
    EXPECT_TRUE(err.empty());
    EXPECT_FALSE(fs::exists(pdfFile + ".tmp"));

    const std::string pdf = ReadAll(pdfFile);
    const TParsedPdf p = ParsePdf(pdf);
    // The space after each name matters, since "/Helvetica" alone would also match the bold font.
    for (const char* font : {"/BaseFont /Courier ", "/BaseFont /Helvetica-Bold ", "/BaseFont /Helvetica "})
        EXPECT_NE(pdf.find(font), std::string::npos) << font;
    EXPECT_NE(pdf.find("/Title (Mirror +/- test)"), std::string::npos);
    EXPECT_NE(pdf.find("/Producer (VexoAnalyser)"), std::string::npos);
    EXPECT_NE(pdf.find("/CreationDate (D:"), std::string::npos);
    // 79 entries plus two wrapped parts make 81 lines. The title page holds 70 of them and the
    // second page the other 11.
    ASSERT_EQ(p.PageContents.size(), 2u);

    const auto page1 = TextOps(p.Streams.at(p.PageContents[0]));
    const auto page2 = TextOps(p.Streams.at(p.PageContents[1]));
    ASSERT_GE(page1.size(), 6u);
    // Footer first, then the title, then the body.
    EXPECT_EQ(page1[0].Font, "F3");
    EXPECT_EQ(page1[0].Size, 7);
    EXPECT_NEAR(page1[0].YMm, 289, 0.01);
    EXPECT_TRUE(std::regex_match(page1[0].Text,
                                 std::regex(R"(Mirror \+/- test  -  page 1  -  \d{4}-\d\d-\d\d \d\d:\d\d)")))
        << page1[0].Text;
    EXPECT_EQ(page1[1].Font, "F2");
    EXPECT_EQ(page1[1].Size, 14);
    // The page starts at 15 mm and the title goes 6 mm lower.
    EXPECT_NEAR(page1[1].YMm, 21, 0.01);
    EXPECT_NEAR(page1[1].XMm, 15, 0.01);
    EXPECT_EQ(page1[2].Text, "Protocol lambda");
    EXPECT_EQ(page1[2].Font, "F1");
    EXPECT_EQ(page1[2].Size, 8);
    // Title baseline 21 mm, 6 mm of space after it and one line of 3.55 mm.
    EXPECT_NEAR(page1[2].YMm, 30.55, 0.01);
    // The empty line takes its place without a text; the long line wraps at 106 characters.
    EXPECT_EQ(page1[3].Text, std::string(106, 'x'));
    EXPECT_NEAR(page1[3].YMm, 30.55 + 2 * 3.55, 0.01);
    EXPECT_EQ(page1[4].Text, "  " + std::string(104, 'x'));
    // 250 characters less 106 and 104 leave 40 for the third part.
    EXPECT_EQ(page1[5].Text, "  " + std::string(40, 'x'));
    EXPECT_EQ(page1[6].Text, "tab    here (paren) \\slash");
    // No baseline past 278 mm; the next page starts with its footer and a line at 18.55 mm.
    for (const auto& op : page1) {
        if (op.Font == "F1") {
            EXPECT_LE(op.YMm, 278.0 + 1e-9);
        }
    }
    // One more line would not have fitted, so the page was not broken too early.
    EXPECT_GT(page1.back().YMm + 3.55, 278.0);
    ASSERT_GE(page2.size(), 2u);
    EXPECT_TRUE(page2[0].Text.find("page 2") != std::string::npos);
    // Only the first page has a title, so here the body starts one line below 15 mm.
    EXPECT_NEAR(page2[1].YMm, 18.55, 0.01);
    EXPECT_EQ(page2.back().Text, "line 74");
    const std::size_t bodyOnPage1 =
        std::count_if(page1.begin(), page1.end(), [](auto& o) { return o.Font == "F1"; });
    const std::size_t bodyOnPage2 =
        std::count_if(page2.begin(), page2.end(), [](auto& o) { return o.Font == "F1"; });
    EXPECT_EQ(bodyOnPage1 + 1 + bodyOnPage2, lines.size() + 2);  // +1 empty line, +2 wrapped parts

    if (HaveTool("pdftotext")) {
        const std::string text = RunTool("pdftotext -layout '" + pdfFile + "' - 2>&1");
        EXPECT_NE(text.find("Mirror +/- test"), std::string::npos) << text;
        EXPECT_NE(text.find("Protocol lambda"), std::string::npos);
        EXPECT_NE(text.find("(paren) \\slash"), std::string::npos);
        EXPECT_NE(text.find("line 74"), std::string::npos);
        EXPECT_NE(text.find("page 2"), std::string::npos);
        // A strict reader finds nothing to repair.
        EXPECT_EQ(RunTool("pdfinfo '" + pdfFile + "' 2>&1 >/dev/null"), "");
        EXPECT_EQ(RunTool("pdftotext '" + pdfFile + "' /dev/null 2>&1"), "");
    }
}

// Five paths go in, and the missing file and the 1 x 5 picture must drop out without using a slot.
TEST_F(PdfTest, PicturesTwoToAPage) {
    const std::string square = Png("protocol_MAP.png", 1000, 1000);
    const std::string wide = Png("protocol_PSF.png", 1000, 500, true);
    const std::string plain = Png("plainname.png", 300, 200);
    const std::string tiny = Png("protocol_tiny.png", 1, 5);
    const std::string pdfFile = P("pictures.pdf");
    std::string err;
    ASSERT_TRUE(WriteProtocolPdf(pdfFile, "Pictures", {"one line"},
                                 {square, P("protocol_missing.png"), tiny, wide, plain}, err))
        << err;
    const TParsedPdf p = ParsePdf(ReadAll(pdfFile));
    // One page of text, one with the square and the wide picture, and one with the remaining
    // picture.
    ASSERT_EQ(p.PageContents.size(), 3u);

    const std::string c2 = p.Streams.at(p.PageContents[1]);
    const std::string c3 = p.Streams.at(p.PageContents[2]);
    EXPECT_TRUE(ImageOps(p.Streams.at(p.PageContents[0])).empty());
    const auto im2 = ImageOps(c2);
    const auto im3 = ImageOps(c3);
    ASSERT_EQ(im2.size(), 2u);
    ASSERT_EQ(im3.size(), 1u);
    // A square at full width would be 180 mm high, so the height limit of 119.5 mm sets both
    // sides. Centring then gives x = 15 + (180 - 119.5) / 2 = 45.25 mm.
    EXPECT_NEAR(im2[0].WMm, 119.5, 0.01);
    EXPECT_NEAR(im2[0].HMm, 119.5, 0.01);
    EXPECT_NEAR(im2[0].XMm, 45.25, 0.01);
    EXPECT_NEAR(im2[0].TopMm, 22, 0.01);
    EXPECT_NEAR(im2[1].WMm, 180, 0.01);
    // At full width the 2:1 picture is 90 mm high, below the limit, so it starts at the left
    // margin.
    EXPECT_NEAR(im2[1].HMm, 90, 0.01);
    EXPECT_NEAR(im2[1].XMm, 15, 0.01);
    // The second slot's caption is at 19 + 119.5 + 10 = 148.5 mm, and the image follows 3 mm below
    // it.
    EXPECT_NEAR(im2[1].TopMm, 148.5 + 3, 0.01);
    EXPECT_NEAR(im3[0].TopMm, 22, 0.01);

    const auto t2 = TextOps(c2);
    ASSERT_EQ(t2.size(), 3u);  // footer and two captions
    EXPECT_EQ(t2[1].Text, "MAP");
    EXPECT_EQ(t2[1].Font, "F2");
    EXPECT_EQ(t2[1].Size, 9);
    EXPECT_NEAR(t2[1].YMm, 19, 0.01);
    EXPECT_EQ(t2[2].Text, "PSF");
    EXPECT_NEAR(t2[2].YMm, 148.5, 0.01);
    // Index 0 is the footer. A file name without '_' is used whole as the caption.
    EXPECT_EQ(TextOps(c3)[1].Text, "plainname");

    // Three image XObjects of the pictures' pixel sizes, RGB without alpha.
    int images = 0;
    for (const auto& [n, d] : p.Dicts) {
        if (d.find("/Subtype /Image") == std::string::npos) continue;
        ++images;
        EXPECT_NE(d.find("/ColorSpace /DeviceRGB /BitsPerComponent 8"), std::string::npos);
        std::smatch mw, mh;
        ASSERT_TRUE(std::regex_search(d, mw, std::regex("/Width (\\d+)")));
        ASSERT_TRUE(std::regex_search(d, mh, std::regex("/Height (\\d+)")));
        // Three bytes per pixel and nothing else: the 1000 x 1000 picture must inflate to
        // 3,000,000 bytes.
        EXPECT_EQ(p.Streams.at(n).size(), std::stoul(mw[1]) * std::stoul(mh[1]) * 3);
    }
    EXPECT_EQ(images, 3);

    if (HaveTool("pdfimages")) {
        // The patterns match page, image number from 0, type, width, height and colour, so they
        // also confirm which page each picture is on.
        const std::string list = RunTool("pdfimages -list '" + pdfFile + "' 2>&1");
        EXPECT_TRUE(std::regex_search(list, std::regex(R"(\n\s+2\s+0 image\s+1000\s+1000\s+rgb\s+3\s+8)")))
            << list;
        EXPECT_TRUE(std::regex_search(list, std::regex(R"(\n\s+2\s+1 image\s+1000\s+500\s+rgb\s+3\s+8)")))
            << list;
        EXPECT_TRUE(std::regex_search(list, std::regex(R"(\n\s+3\s+2 image\s+300\s+200\s+rgb)"))) << list;
    }
    if (HaveTool("pdftoppm")) {
        // Page 2 at 20 dpi: the square picture's top left quadrant is red, its bottom right green.
        const std::string prefix = P("render");
        ASSERT_EQ(std::system(("pdftoppm -png -r 20 -f 2 -l 2 '" + pdfFile + "' '" + prefix + "'").c_str()),
                  0);
        fs::path png;
        // The tool adds the page number to the prefix, so the file is looked up by the start of
        // its name.
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind("render", 0) == 0) png = e.path();
        QImage page(QString::fromStdString(png.string()));
        ASSERT_FALSE(page.isNull());
        // Pixels per millimetre at 20 dpi, about 0.79.
        const double px = 20 / 25.4;
        auto at = [&](double xMm, double yMm, QColor want) {
            const QColor c = page.pixelColor(int(xMm * px), int(yMm * px));
            // A small difference per channel is allowed for the rounding done while rendering.
            return std::abs(c.red() - want.red()) <= 3 && std::abs(c.green() - want.green()) <= 3 &&
                   std::abs(c.blue() - want.blue()) <= 3;
        };
        // The picture covers 45.25 to 104.75 mm across and 22 to 141.5 mm down... its middle is at
        // 105 mm and 81.75 mm, so the points below lie well inside their quadrants.
        EXPECT_TRUE(at(45.25 + 30, 22 + 30, Qt::red));
        EXPECT_TRUE(at(45.25 + 90, 22 + 90, Qt::green));
        EXPECT_TRUE(at(45.25 + 90, 22 + 30, Qt::white));
        EXPECT_TRUE(at(5, 100, Qt::white));  // margin
        // Shows that the colour check can fail at all.
        EXPECT_FALSE(at(5, 100, Qt::red));
    }
}

TEST_F(PdfTest, FailuresLeaveNoFile) {
    std::string err;
    // A picture that exists but is no PNG.
    const std::string bad = P("protocol_BAD.png");
    std::ofstream(bad) << "not a png";
    const std::string pdfFile = P("bad.pdf");
    EXPECT_FALSE(WriteProtocolPdf(pdfFile, "T", {"x"}, {bad}, err));
    EXPECT_NE(err.find("protocol_BAD.png"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(pdfFile));
    EXPECT_FALSE(fs::exists(pdfFile + ".tmp"));

    // An old PDF survives a failed write.
    std::ofstream(pdfFile) << "old";
    // The same failure as before, now with a file in place whose content must not change.
    EXPECT_FALSE(WriteProtocolPdf(pdfFile, "T", {"x"}, {bad}, err));
    EXPECT_EQ(ReadAll(pdfFile), "old");

    // A target below a plain file: its folder cannot be made.
    const std::string blocker = P("blocker");
    std::ofstream(blocker) << "file";
    err.clear();
    // The parent path is a plain file, so creating the folder fails before anything is written.
    EXPECT_FALSE(WriteProtocolPdf(blocker + "/x.pdf", "T", {"x"}, {}, err));
    EXPECT_FALSE(err.empty());
    // A target that is a folder.
    fs::create_directories(P("isdir.pdf"));
    err.clear();
    // The document itself is fine here, and only the last step, putting the file in place, can
    // fail.
    EXPECT_FALSE(WriteProtocolPdf(P("isdir.pdf"), "T", {"x"}, {}, err));
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(fs::exists(P("isdir.pdf.tmp")));
}

TEST_F(PdfTest, CollectPictures) {
    Png("prot_b.png", 4, 4);
    Png("prot_A.png", 4, 4);
    Png("prot_c.PNG", 4, 4);
    Png("prot_old.png", 4, 4);
    // Shares the letters "prot" but not the "prot_" that the search demands.
    Png("protx_other.png", 4, 4);
    Png("other_a.png", 4, 4);
    // Matches by name but is a folder.
    fs::create_directories(P("prot_dir.png"));
    // Taken after the pictures were saved, so they are slightly older than this moment and get in
    // through the two seconds of slack. The old file, 60 s back, does not.
    const auto now = std::chrono::system_clock::now();
    fs::last_write_time(P("prot_old.png"), fs::last_write_time(P("prot_old.png")) - std::chrono::seconds(60));

    // An entry from before the call must be gone afterwards.
    TStringArray list = {"stale"};
    CollectProtocolPictures(P("prot.txt"), now, list);
    EXPECT_EQ(list, (TStringArray{P("prot_A.png"), P("prot_b.png"), P("prot_c.PNG")}));
    // An empty time point is the epoch, which switches the time filter off, so the old picture
    // appears as well.
    CollectProtocolPictures(P("prot.txt"), {}, list);
    EXPECT_EQ(list, (TStringArray{P("prot_A.png"), P("prot_b.png"), P("prot_c.PNG"), P("prot_old.png")}));
    // A missing folder gives an empty list and no exception.
    CollectProtocolPictures(P("missing/prot.txt"), {}, list);
    EXPECT_TRUE(list.empty());
}

TEST_F(PdfTest, ExportProtocol) {
    // A picture of an earlier save under the same name stays out of the PDF.
    Png("job_OLD.png", 10, 10);
    fs::last_write_time(P("job_OLD.png"), fs::last_write_time(P("job_OLD.png")) - std::chrono::seconds(30));
    std::string seen;
    // Stands in for the caller's protocol writer: it notes the name it was given, writes CRLF text
    // with a tab and adds one picture beside it.
    auto writer = [&](const std::string& file) {
        seen = file;
        std::ofstream(file, std::ios::binary) << "Result\r\nRMS\t0.05\r\n";
        Png("job_MAP.png", 20, 10);
    };
    std::string msg, err;
    ASSERT_TRUE(ExportProtocol(P("job.proto"), "Job", writer, msg, err)) << err;
    EXPECT_EQ(seen, P("job.txt"));
    EXPECT_EQ(msg, P("job.txt") + " + job.pdf (+ pictures)");
    const TParsedPdf p = ParsePdf(ReadAll(P("job.pdf")));
    ASSERT_EQ(p.PageContents.size(), 2u);
    const auto t1 = TextOps(p.Streams.at(p.PageContents[0]));
    // Footer, title and two body lines. The line end at the close of the file does not produce a
    // third line.
    ASSERT_EQ(t1.size(), 4u);
    EXPECT_EQ(t1[2].Text, "Result");
    EXPECT_EQ(t1[3].Text, "RMS    0.05");
    const auto t2 = TextOps(p.Streams.at(p.PageContents[1]));
    EXPECT_EQ(t2.at(1).Text, "MAP");
    // Both pictures would fit on one page, so the number of pages alone would not show that the
    // old one stayed out.
    EXPECT_EQ(ImageOps(p.Streams.at(p.PageContents[1])).size(), 1u);

    // A failing writer: False with its message, no PDF.
    ASSERT_TRUE(ExportProtocol(
                    P("fail.txt"), "Job", [](const std::string&) { throw EVexoError("disk full"); }, msg,
                    err) == false);
    EXPECT_EQ(err, "disk full");
    // The message still held the text of the first export, so this shows that it is cleared on
    // failure.
    EXPECT_TRUE(msg.empty());
    EXPECT_FALSE(fs::exists(P("fail.pdf")));
    // A writer that writes nothing: the text cannot be read back.
    EXPECT_FALSE(ExportProtocol(
        P("none.txt"), "Job", [](const std::string&) {}, msg, err));
    EXPECT_NE(err.find("none.txt"), std::string::npos);
    // An empty std::function is reported through the error text like other failures.
    EXPECT_FALSE(ExportProtocol(P("nowriter.txt"), "Job", TProtocolTextWriter{}, msg, err));
    EXPECT_FALSE(err.empty());
}
