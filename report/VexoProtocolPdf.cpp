/*
 * Turns a saved text protocol and its pictures into a PDF that is built as one string in memory
 * and put on disk in a single last step. The export function lets the caller's writer produce the
 * text, reads it back, gathers the pictures by name and time and passes both on. TPdfWriter then
 * collects page streams and images, and its Serialise numbers the objects and adds the offset
 * table. A page must be open before anything is drawn, since drawing appends to the last page.
 * Helpers throw EVexoError; the two bool functions turn exceptions into an error text.
 */
#include "VexoProtocolPdf.h"

#include <sys/stat.h>
#include <zlib.h>

#include <QImage>
#include <QImageReader>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "VexoAtomicWrite.h"
#include "VexoCommon.h"

namespace vexo {

namespace {

namespace fs = std::filesystem;

// A4 portrait in millimetres; PDF user space is in points with its origin at the bottom left.
constexpr double kPageWidthMm = 210.0;
constexpr double kPageHeightMm = 297.0;
constexpr double kPtPerMm = 72.0 / 25.4;

constexpr double kTextLeftMm = 15.0;
constexpr double kFooterBaselineMm = 289.0;
constexpr double kBodyBottomMm = 278.0;
constexpr double kBodyLineMm = 3.55;
constexpr double kPageTopMm = 15.0;
constexpr double kPictureMaxWMm = 180.0;
// Both picture slots must end above the footer at 289 mm: the second slot starts at 19 + 119.5 +
// 10 = 148.5 mm, and its image, drawn 3 mm lower, reaches 271 mm at most.
constexpr double kPictureMaxHMm = 119.5;
constexpr double kPictureGapMm = 10.0;
constexpr double kPictureTopMm = 19.0;
// Courier advances 0.6 of its size per character, so 8 pt gives 4.8 pt or 1.693 mm. 106 characters
// take 179.5 mm of the 180 mm between the 15 mm margins, and one more would pass the right margin.
// Change this together with the font size in TextLine.
constexpr std::size_t kBodyChars = 106;

// The order is shared by three places: the index into kFontNames, the resource name (value + 1, so
// pfCourier is F1) and the font objects 4 to 6 that Serialise ties to F1 to F3.
enum TPdfFont { pfCourier, pfHelveticaBold, pfHelvetica };
constexpr const char* kFontNames[] = {"Courier", "Helvetica-Bold", "Helvetica"};

// Rounds to three decimals and cuts trailing zeros, then a bare point: 595.2756 gives "595.276",
// 14 gives "14". The zeros may be cut only because three decimals are requested; a plain "100"
// would shrink to "1".
std::string Num(double v) {
    std::string s = FormatFixedInv(v, 3);
    // Short numbers keep the streams small; "-0" would be legal but looks odd.
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    if (s == "-0" || s.empty()) s = "0";
    return s;
}

double XPt(double mm) { return mm * kPtPerMm; }
// Layout code measures down from the top edge while PDF measures up from the bottom, so the footer
// at 289 mm lies 8 mm or 22.677 pt above the lower edge.
double YPt(double mm) { return (kPageHeightMm - mm) * kPtPerMm; }

// A PDF literal string of ASCII text.
std::string PdfString(const std::string& ascii) {
    std::string out = "(";
    for (char c : ascii) {
        // Unescaped parentheses or backslashes would end the string early or swallow the next
        // character, so "(a)" is written as "(\(a\))".
        if (c == '(' || c == ')' || c == '\\') out += '\\';
        out += c;
    }
    out += ')';
    return out;
}

// Produces a zlib stream, which is what the /FlateDecode filter expects. The size variable goes in
// as the buffer's capacity and comes back as the bytes really used, hence the final resize.
std::string Deflate(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK)
        throw EVexoError("PDF: compression failed");
    out.resize(size);
    return out;
}

std::tm LocalNow() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::string Two(int v) { return (v < 10 ? "0" : "") + FormatIntInv(v); }

// "yyyy-mm-dd hh:nn" with fixed separators, whatever the locale says.
std::string FooterDateTime(const std::tm& tm) {
    return FormatIntInv(tm.tm_year + 1900) + "-" + Two(tm.tm_mon + 1) + "-" + Two(tm.tm_mday) + " " +
           Two(tm.tm_hour) + ":" + Two(tm.tm_min);
}

// The PDF form of a date, without separators and with seconds, such as D:20300105090700. As in the
// footer, tm_year counts from 1900 and tm_mon from 0.
std::string PdfDate(const std::tm& tm) {
    return "D:" + FormatIntInv(tm.tm_year + 1900) + Two(tm.tm_mon + 1) + Two(tm.tm_mday) + Two(tm.tm_hour) +
           Two(tm.tm_min) + Two(tm.tm_sec);
}

// The rows lie in Data without padding, so the stream inflates to exactly Width * Height * 3
// bytes.
struct TPdfImage {
    int Width = 0, Height = 0;
    std::string Data;  // Flate-compressed RGB rows
};

// The document being written: pages with their content streams, the embedded images, and
// the state the body and page steps share (current y, page counter, title).
class TPdfWriter {
  public:
    // The clock is read once here, so the footers of all pages and the creation date show the same
    // moment even when the work runs across a minute. The title must already be ASCII, because it
    // goes into PDF strings unchanged.
    explicit TPdfWriter(std::string asciiTitle) : title_(std::move(asciiTitle)), now_(LocalNow()) {}

    // Opens a page, writes its footer in gray and leaves black as the fill colour for what
    // follows. It has to run before any other drawing call. The counter is raised before the
    // footer text is built, so the first page reads "page 1".
    void NewPage() {
        pages_.emplace_back();
        ++pageCount_;
        SetGray(0x60);
        Text(pfHelvetica, 7, kTextLeftMm, kFooterBaselineMm,
             title_ + "  -  page " + FormatIntInv(pageCount_) + "  -  " + FooterDateTime(now_));
        SetGray(0);
        y_ = kPageTopMm;
    }

    // Moves from 15 mm to the title baseline at 21 mm, then leaves y_ at 27 mm, so the first body
    // line lands on 30.55 mm. There is no page break check, so it belongs directly after NewPage.
    void TitleLine() {
        y_ += 6;
        Text(pfHelveticaBold, 14, kTextLeftMm, y_, title_);
        y_ += 4;
        y_ += 2;
    }

    void TextLine(const std::string& text) {
        // The test uses the baseline the line is about to get. The title page takes 70 lines, the
        // last at 27 + 70 * 3.55 = 275.5 mm; a page without title takes 74, the last at 277.7 mm.
        if (y_ + kBodyLineMm > kBodyBottomMm) NewPage();
        y_ += kBodyLineMm;
        // An empty line still moves y_ down, so blank lines keep their height without adding an
        // operator to the stream.
        if (!text.empty()) Text(pfCourier, 8, kTextLeftMm, y_, text);
    }

    // Adds the image to the document and returns its resource name.
    std::string AddImage(const QImage& picture) {
        // One fixed pixel layout of three bytes and no alpha matches the /DeviceRGB, 8 bit
        // dictionary that Serialise writes for every image.
        const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
        if (rgb.isNull()) throw EVexoError("PDF: out of memory for a picture");
        TPdfImage image;
        image.Width = rgb.width();
        image.Height = rgb.height();
        std::string raw;
        raw.reserve(static_cast<std::size_t>(image.Width) * image.Height * 3);
        // QImage pads each scan line to a multiple of four bytes, and PDF rows have no such
        // padding. A picture 5 pixels wide has 16 byte lines of which 15 are copied; taking the
        // buffer as a whole would shear the picture.
        for (int r = 0; r < image.Height; ++r)
            raw.append(reinterpret_cast<const char*>(rgb.constScanLine(r)),
                       static_cast<std::size_t>(image.Width) * 3);
        image.Data = Deflate(raw);
        images_.push_back(std::move(image));
        // The name is the image's position counted from 1. Serialise rebuilds the same names from
        // the index, so images must not be reordered or removed after this.
        return "Im" + FormatIntInv(static_cast<long long>(images_.size()));
    }

    void Caption(double yMm, const std::string& text) { Text(pfHelveticaBold, 9, kTextLeftMm, yMm, text); }

    // Draws a placed image with its top left corner at (x, y), w by h millimetres.
    void DrawImage(const std::string& name, double xMm, double yMm, double wMm, double hMm) {
        // PDF draws an image into a unit square, which the matrix stretches to w by h and moves to
        // its lower left corner, hence yMm + hMm. The q and Q pair keeps that matrix from
        // affecting later operators on the page.
        Content() += "q " + Num(wMm * kPtPerMm) + " 0 0 " + Num(hMm * kPtPerMm) + " " + Num(XPt(xMm)) + " " +
                     Num(YPt(yMm + hMm)) + " cm /" + name + " Do Q\n";
    }

    int PageCount() const { return pageCount_; }

    // The whole file.
    std::string Serialise() const {
        // Objects: 1 catalog, 2 page tree, 3 info, 4..6 fonts, 7 shared resources, then the
        // images, then each page with its content stream.
        std::vector<std::string> objects;
        // Seven fixed objects come first, so images start at 8. With 3 images the pages start at
        // 11, and page i (from 0) is object 11 + 2 * i with its content stream right after it.
        // These numbers are used in references before the objects exist, so the push_back order
        // below has to match them.
        const int firstImage = 8;
        const int firstPage = firstImage + static_cast<int>(images_.size());
        std::string kids;
        for (int i = 0; i < pageCount_; ++i) kids += (i ? " " : "") + Ref(firstPage + 2 * i);
        objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
        objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + FormatIntInv(pageCount_) +
                          " /MediaBox [0 0 " + Num(kPageWidthMm * kPtPerMm) + " " +
                          Num(kPageHeightMm * kPtPerMm) + "] >>");
        objects.push_back("<< /Title " + PdfString(title_) + " /Producer (VexoAnalyser) /CreationDate " +
                          PdfString(PdfDate(now_)) + " >>");
        for (const char* font : kFontNames)
            objects.push_back(std::string("<< /Type /Font /Subtype /Type1 /BaseFont /") + font +
                              " /Encoding /WinAnsiEncoding >>");
        std::string xobjects;
        for (std::size_t i = 0; i < images_.size(); ++i)
            xobjects += " /Im" + FormatIntInv(static_cast<long long>(i + 1)) + " " +
                        Ref(firstImage + static_cast<int>(i));
        // All pages share this one resource object, so an image is stored once and can be reached
        // by name from each page. Without images the /XObject entry is left out.
        objects.push_back("<< /ProcSet [/PDF /Text /ImageC] /Font << /F1 4 0 R /F2 5 0 R /F3 6 0 R >>" +
                          (xobjects.empty() ? std::string() : " /XObject <<" + xobjects + " >>") + " >>");
        for (const TPdfImage& im : images_)
            objects.push_back("<< /Type /XObject /Subtype /Image /Width " + FormatIntInv(im.Width) +
                              " /Height " + FormatIntInv(im.Height) +
                              " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /Length " +
                              FormatIntInv(static_cast<long long>(im.Data.size())) + " >>\nstream\n" +
                              im.Data + "\nendstream");
        for (int i = 0; i < pageCount_; ++i) {
            objects.push_back("<< /Type /Page /Parent 2 0 R /Resources 7 0 R /Contents " +
                              Ref(firstPage + 2 * i + 1) + " >>");
            const std::string data = Deflate(pages_[i]);
            objects.push_back("<< /Length " + FormatIntInv(static_cast<long long>(data.size())) +
                              " /Filter /FlateDecode >>\nstream\n" + data + "\nendstream");
        }

        // The second line is a PDF comment of four bytes above 127, the usual hint to transfer
        // tools that the file is binary.
        std::string out = "%PDF-1.3\n%\xE2\xE3\xCF\xD3\n";
        std::vector<std::size_t> offsets;
        for (std::size_t i = 0; i < objects.size(); ++i) {
            // The offset is taken before the object is appended and must point at the first digit
            // of its "n 0 obj" line.
            offsets.push_back(out.size());
            out += FormatIntInv(static_cast<long long>(i + 1)) + " 0 obj\n" + objects[i] + "\nendobj\n";
        }
        const std::size_t xref = out.size();
        // The table counts one entry more than there are objects, because entry 0 is the head of
        // the free list.
        out +=
            "xref\n0 " + FormatIntInv(static_cast<long long>(objects.size() + 1)) + "\n0000000000 65535 f \n";
        for (std::size_t off : offsets) {
            char entry[32];
            // Readers find entries by multiplication, so each must be exactly 20 bytes: ten
            // digits, a space, five digits, a space, the letter, and a space plus line feed as the
            // end of line.
            std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
            out += entry;
        }
        out += "trailer\n<< /Size " + FormatIntInv(static_cast<long long>(objects.size() + 1)) +
               " /Root 1 0 R /Info 3 0 R >>\nstartxref\n" + FormatIntInv(static_cast<long long>(xref)) +
               "\n%%EOF\n";
        return out;
    }

  private:
    std::string title_;
    std::tm now_;
    // Content streams in plain form, one per page; Serialise compresses a copy, so it can stay
    // const. NewPage keeps pageCount_ equal to the number of entries.
    std::vector<std::string> pages_;
    std::vector<TPdfImage> images_;
    int pageCount_ = 0;
    // Baseline of the last body line in millimetres from the top of the page; pictures are placed
    // without it.
    double y_ = kPageTopMm;

    static std::string Ref(int object) { return FormatIntInv(object) + " 0 R"; }

    // Needs at least one page, since back() on an empty vector is undefined.
    std::string& Content() { return pages_.back(); }

    void SetGray(int level) {
        const std::string g = Num(level / 255.0);
        Content() += g + " " + g + " " + g + " rg\n";
    }

    // Each BT starts with a fresh text matrix, so Td acts as an absolute position on the page.
    void Text(TPdfFont font, double sizePt, double xMm, double baselineMm, const std::string& ascii) {
        Content() += "BT /F" + FormatIntInv(static_cast<int>(font) + 1) + " " + Num(sizePt) + " Tf " +
                     Num(XPt(xMm)) + " " + Num(YPt(baselineMm)) + " Td " + PdfString(ascii) + " Tj ET\n";
    }
};

// The cast matters where char is signed: UTF-8 bytes above 127 would be negative, compare as less
// than a space and be cut off.
std::string RightTrim(std::string s) {
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.pop_back();
    return s;
}

std::string ToLowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The caption of a picture: its file name without folder and extension, reduced to the part
// after the last '_'.
std::string PictureCaption(const std::string& file) {
    std::string stem = fs::path(file).stem().string();
    // "job_x_MAP.png" gives "MAP", and a name without '_' is kept whole.
    const std::size_t u = stem.rfind('_');
    if (u != std::string::npos) stem = stem.substr(u + 1);
    return PdfAsciiText(stem);
}

// Only the last extension is replaced, so "run.1" becomes "run.pdf"; a name without one gets it
// added.
std::string WithExtension(const std::string& fileName, const char* ext) {
    return fs::path(fileName).replace_extension(ext).string();
}

TStringArray ReadTextLines(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) throw EVexoError("Cannot read file " + fileName);
    TStringArray lines;
    std::string line;
    while (std::getline(in, line)) {
        // The file is opened in binary mode, so the CR of a CRLF line end arrives here and has to
        // be removed.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    if (in.bad()) throw EVexoError("Cannot read file " + fileName);
    return lines;
}

struct TAsciiEntry {
    char16_t Unit;
    const char* Text;
};

// Searched from the front for a single UTF-16 unit, so characters above U+FFFF cannot be listed. A
// replacement may be longer than one character, which is why text is wrapped after this step.
constexpr TAsciiEntry kAsciiTable[] = {
    {u'\u00B0', " deg"},   {u'\u00B1', "+/-"}, {u'\u00B2', "^2"},    {u'\u00B3', "^3"},
    {u'\u00B5', "u"},      {u'\u03BC', "u"},   {u'\u00D7', "x"},     {u'\u2013', "-"},
    {u'\u2014', "-"},      {u'\u2212', "-"},   {u'\u2018', "'"},     {u'\u2019', "'"},
    {u'\u201C', "\""},     {u'\u201D', "\""},  {u'\u2026', "..."},   {u'\u2248', "~"},
    {u'\u2264', "<="},     {u'\u2265', ">="},  {u'\u0394', "Delta"}, {u'\u03B4', "delta"},
    {u'\u03BB', "lambda"}, {u'\u03C0', "pi"},  {u'\u03C3', "sigma"}, {u'\u03C6', "phi"},
    {u'\u00C1', "A"},      {u'\u00C4', "A"},   {u'\u00E1', "a"},     {u'\u00E4', "a"},
    {u'\u010C', "C"},      {u'\u010D', "c"},   {u'\u010E', "D"},     {u'\u010F', "d"},
    {u'\u00C9', "E"},      {u'\u011A', "E"},   {u'\u00E9', "e"},     {u'\u011B', "e"},
    {u'\u00CD', "I"},      {u'\u00ED', "i"},   {u'\u0147', "N"},     {u'\u0148', "n"},
    {u'\u00D3', "O"},      {u'\u00D6', "O"},   {u'\u00F3', "o"},     {u'\u00F6', "o"},
    {u'\u0158', "R"},      {u'\u0159', "r"},   {u'\u0160', "S"},     {u'\u0161', "s"},
    {u'\u0164', "T"},      {u'\u0165', "t"},   {u'\u00DA', "U"},     {u'\u00DC', "U"},
    {u'\u016E', "U"},      {u'\u00FA', "u"},   {u'\u00FC', "u"},     {u'\u016F', "u"},
    {u'\u00DD', "Y"},      {u'\u00FD', "y"},   {u'\u017D', "Z"},     {u'\u017E', "z"},
    {u'\u00DF', "ss"},
};

}  // namespace

// The result holds nothing outside codes 32 to 126, which lets the writer count one byte as one
// character. Control characters other than tab become "?", and a tab becomes four spaces whatever
// its column.
std::string PdfAsciiText(const std::string& text) {
    const QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    std::string out;
    out.reserve(text.size());
    for (QChar qc : s) {
        const char16_t u = qc.unicode();
        if (u >= 32 && u <= 126) {
            out += static_cast<char>(u);
            continue;
        }
        if (u == u'\t') {
            out += "    ";
            continue;
        }
        const char* repl = "?";
        for (const TAsciiEntry& e : kAsciiTable)
            if (e.Unit == u) {
                repl = e.Text;
                break;
            }
        out += repl;
    }
    return out;
}

void CollectProtocolPictures(const std::string& baseFile, std::chrono::system_clock::time_point since,
                             TStringArray& list) {
    list.clear();
    const fs::path base(baseFile);
    const fs::path folder = base.parent_path().empty() ? fs::path(".") : base.parent_path();
    const std::string prefix = base.stem().string() + "_";
    const bool filter = since.time_since_epoch().count() > 0;
    // The two seconds of slack admit files whose stored time lies slightly before the start, as on
    // file systems with coarse timestamps.
    const auto earliest = since - std::chrono::seconds(2);
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // The error code forms do not throw for a missing or unreadable folder; the loop ends and the
    // list keeps what was found so far.
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The length test makes room for prefix and extension side by side and keeps the substr
        // below within the name. The prefix is matched with letter case, the extension without.
        if (name.size() < prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (ToLowerAscii(name.substr(name.size() - 4)) != ".png") continue;
        const std::string full =
            (base.parent_path().empty() ? fs::path(name) : base.parent_path() / name).string();
        struct stat st {};
        if (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (filter) {
            const auto mtime = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
            if (mtime < earliest) continue;
        }
        list.push_back(full);
    }
    // Names that differ only in case fall back to the exact comparison, so their order does not
    // depend on how the folder was listed.
    std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
        const std::string la = ToLowerAscii(a), lb = ToLowerAscii(b);
        return la != lb ? la < lb : a < b;
    });
}

bool WriteProtocolPdf(const std::string& fileName, const std::string& title, const TStringArray& lines,
                      const TStringArray& pictures, std::string& error) {
    error.clear();
    try {
        std::string data;
        {
            TPdfWriter pdf(PdfAsciiText(title));
            pdf.NewPage();
            pdf.TitleLine();

            for (const std::string& line : lines) {
                // Wrapping has to see the final ASCII text, because a replacement can lengthen it:
                // one degree sign becomes four characters.
                std::string rest = PdfAsciiText(RightTrim(line));
                // The body runs at least once, so an empty line still takes its place. 250
                // characters come out as 106, then two spaces with 104, then two spaces with the
                // last 40. The indent counts towards the 106 of a continuation line.
                do {
                    pdf.TextLine(rest.substr(0, kBodyChars));
                    rest.erase(0, std::min(kBodyChars, rest.size()));
                    if (!rest.empty()) rest.insert(0, "  ");
                } while (!rest.empty());
            }

            // Two means the page is full, so the first picture opens a new page after the text,
            // and without usable pictures no page is added.
            int slot = 2;
            for (const std::string& file : pictures) {
                std::error_code ec;
                if (!fs::exists(file, ec)) continue;
                QImageReader reader(QString::fromStdString(file), "png");
                QImage picture = reader.read();
                if (picture.isNull())
                    throw EVexoError("Cannot read picture " + file + ": " +
                                     reader.errorString().toStdString());
                // Skipped before AddImage and NewPage, so such a picture leaves neither an unused
                // object nor an empty slot.
                if (picture.width() < 2 || picture.height() < 2) continue;
                const std::string name = pdf.AddImage(picture);
                if (slot >= 2) {
                    pdf.NewPage();
                    slot = 0;
                }
                double w = kPictureMaxWMm;
                // Fits the width first and the height only if needed. 1000 x 500 pixels give 180 x
                // 90 mm; 1000 x 1000 would be 180 mm high, so both sides become 119.5 mm and the
                // picture is centred at x = 15 + 60.5 / 2 = 45.25 mm. The double constant comes
                // first to avoid integer division.
                double h = kPictureMaxWMm * picture.height() / picture.width();
                if (h > kPictureMaxHMm) {
                    h = kPictureMaxHMm;
                    w = kPictureMaxHMm * picture.width() / picture.height();
                }
                const double y = kPictureTopMm + slot * (kPictureMaxHMm + kPictureGapMm);
                pdf.Caption(y, PictureCaption(file));
                pdf.DrawImage(name, kTextLeftMm + (kPictureMaxWMm - w) / 2, y + 3, w, h);
                ++slot;
            }
            data = pdf.Serialise();
        }

        const fs::path parent = fs::path(fileName).parent_path();
        if (!parent.empty()) {
            std::error_code ec;
            fs::create_directories(parent, ec);
            if (ec || !fs::is_directory(parent, ec))
                throw EVexoError("Cannot create folder " + parent.string());
        }
        // The target is first touched here, when the whole document is ready, so a bad picture or
        // a failed compression leaves an existing PDF as it was.
        WriteFileAtomicOrThrow(fileName, data);
        return true;
    } catch (const std::bad_alloc&) {
        error = "PDF: out of memory";
    } catch (const std::exception& e) {
        error = e.what();
        if (error.empty()) error = "PDF: unknown error";
    } catch (...) {
        error = "PDF: unknown error";
    }
    return false;
}

bool ExportProtocol(const std::string& fileName, const std::string& title, const TProtocolTextWriter& writer,
                    std::string& message, std::string& error) {
    message.clear();
    error.clear();
    try {
        const std::string pdfName = WithExtension(fileName, ".pdf");
        const std::string textName = WithExtension(fileName, ".txt");
        // Taken before the writer runs, so that its pictures pass the time filter while those of
        // earlier saves under the same name drop out.
        const auto start = std::chrono::system_clock::now();
        if (!writer) throw EVexoError("No protocol writer");
        writer(textName);
        const TStringArray lines = ReadTextLines(textName);
        TStringArray pictures;
        CollectProtocolPictures(textName, start, pictures);
        // The error text has been set by the call, and the text file and pictures remain on disk.
        if (!WriteProtocolPdf(pdfName, title, lines, pictures, error)) return false;
        message = textName + " + " + fs::path(pdfName).filename().string() + " (+ pictures)";
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        if (error.empty()) error = "Protocol export failed";
    } catch (...) {
        error = "Protocol export failed";
    }
    return false;
}

}  // namespace vexo
