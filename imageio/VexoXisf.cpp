/*
 * Reads the first image of an XISF file into one plane of doubles per channel. The entry points
 * run inside Guard, which resets the result and turns content failures thrown by Fail into error
 * text. The header is parsed into a small XML tree, from which the image's size, sample format and
 * keywords are checked and copied before its data is touched. The data block is then found by its
 * location attribute, decoded from text or decompressed if needed, and converted row by row, on
 * several threads when large. An uncompressed attachment skips the block buffer and is converted
 * in chunks read from the file.
 */
#include "VexoXisf.h"

#include <zlib.h>

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <thread>

namespace vexo {

namespace {

// Limits width * height * channels. At 8 bytes per decoded sample this allows planes of up to 4 GB
// in total.
constexpr std::int64_t kMaxSamples = 500000000;
// This is 2^31 - 1, so any accepted output size also fits the 32-bit avail_out counter of zlib.
constexpr std::int64_t kMaxUncompressed = 2147483647;
// ReadXmlElement calls itself for each nested element, so this limit bounds the stack it can use.
constexpr int kMaxXmlDepth = 256;

// Byte buffers are filled right after they are made (file reads, decoders), so their bytes
// are left uninitialised instead of being zeroed first.
template <class T>
struct TNoInitAllocator : std::allocator<T> {
    // Before C++20 std::allocator has a rebind member of its own; inheriting that one would lead
    // containers back to the plain allocator and its zeroing.
    template <class U>
    struct rebind {
        using other = TNoInitAllocator<U>;
    };
    TNoInitAllocator() = default;
    template <class U>
    TNoInitAllocator(const TNoInitAllocator<U>&) noexcept {}
    // A vector made with only a size calls this overload for each element. Without parentheses
    // after U the new expression leaves an unsigned char unset, where U() would write zero.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    // Elements made from a value, as in push_back or a copy, still get that value.
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
using TBytes = std::vector<unsigned char, TNoInitAllocator<unsigned char>>;

// Content failure: caught at the entry points and returned as the error text.
struct TXisfFailure {
    std::string Message;
};
// The noreturn mark lets functions with a result end in a call to Fail without a return statement.
[[noreturn]] void Fail(std::string message) { throw TXisfFailure{std::move(message)}; }

// The result has at least one part, even for empty text, so callers may read parts[0] unchecked.
// Empty parts are kept: "a::b" gives "a", "" and "b".
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t p = s.find(sep, start);
        if (p == std::string::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

// Whole trimmed text as a decimal integer; fallback when it is none.
std::int64_t ParseInt64(const std::string& text, std::int64_t fallback) {
    std::string t = TrimText(text);
    std::string_view v = t;
    // from_chars accepts a minus sign but no plus sign, so "+12" needs its sign taken off first.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    std::int64_t r = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), r);
    // Stopping before the end means trailing text, as in "12x", and an out-of-range number sets
    // ec; both give the fallback.
    if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return fallback;
    return r;
}

// Follows the same whole-text rule as ParseInt64. The decimal mark is a point whatever the locale,
// and value stays untouched on failure.
bool ParseDouble(const std::string& text, double& value) {
    std::string t = TrimText(text);
    std::string_view v = t;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    double r = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), r);
    if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return false;
    value = r;
    return true;
}

// ---- a small DOM over Qt's stream reader ----------------------------------------------

struct TXmlNode {
    std::string Name;  // local name
    std::vector<std::pair<std::string, std::string>> Attributes;
    std::string Text;  // character data directly inside this element
    // Nodes are held by pointer, so their addresses stay valid while this vector grows or the
    // tree's owner is moved.
    std::vector<std::unique_ptr<TXmlNode>> Children;

    // Names are compared with exact case, unlike element names in Child. An absent attribute gives
    // nullopt, which differs from one that is present but empty.
    std::optional<std::string> Attribute(const char* name) const {
        for (const auto& [k, v] : Attributes)
            if (k == name) return v;
        return std::nullopt;
    }
    // Looks at direct children only and returns the first match, ignoring letter case. The node
    // stays owned by the tree.
    const TXmlNode* Child(const char* name) const {
        for (const auto& c : Children)
            if (SameTextNoCase(c->Name, name)) return c.get();
        return nullptr;
    }
};

std::string ToUtf8(QStringView s) { return s.toString().toStdString(); }

// Must be called with the reader standing on a start tag, and returns once the matching end tag is
// consumed. Nested elements are consumed whole by the recursive call, so an end tag seen in this
// loop belongs to this node.
void ReadXmlElement(QXmlStreamReader& xml, TXmlNode& node, int depth) {
    if (depth > kMaxXmlDepth) Fail("XISF header: elements nested too deeply");
    node.Name = ToUtf8(xml.name());
    for (const QXmlStreamAttribute& a : xml.attributes())
        node.Attributes.emplace_back(ToUtf8(a.name()), ToUtf8(a.value()));
    // A syntax error also makes atEnd true, which unwinds all levels; ParseXml then reports it.
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
            case QXmlStreamReader::StartElement: {
                auto child = std::make_unique<TXmlNode>();
                ReadXmlElement(xml, *child, depth + 1);
                node.Children.push_back(std::move(child));
                break;
            }
            case QXmlStreamReader::Characters:
                // Text can arrive in several pieces, for instance around child elements, so it is
                // appended.
                node.Text += ToUtf8(xml.text());
                break;
            case QXmlStreamReader::EndElement:
                return;
            default:
                break;
        }
    }
}

std::unique_ptr<TXmlNode> ParseXml(const QByteArray& bytes) {
    QXmlStreamReader xml(bytes);
    std::unique_ptr<TXmlNode> root;
    while (!xml.atEnd()) {
        // Reading goes on after the root element is complete, so that malformed content behind it
        // is also noticed.
        if (xml.readNext() == QXmlStreamReader::StartElement && !root) {
            root = std::make_unique<TXmlNode>();
            ReadXmlElement(xml, *root, 0);
        }
    }
    if (xml.hasError()) Fail("XISF header: " + xml.errorString().toStdString());
    if (!root) Fail("XISF header: no root element");
    return root;
}

// ---- text encodings ------------------------------------------------------------------

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits make a byte and other characters are skipped, so "41 4A 5" gives 0x41 and 0x4A; the
// single digit left over is dropped.
TBytes DecodeHex(const std::string& text) {
    TBytes out;
    out.reserve(text.size() / 2);
    int high = -1;
    for (char c : text) {
        int v = HexValue(c);
        if (v < 0) continue;
        if (high < 0)
            high = v;
        else {
            out.push_back(static_cast<unsigned char>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Characters outside the alphabet (blanks, line ends, '=' padding) are skipped; a trailing
// group of fewer than 8 bits carries no byte.
TBytes DecodeBase64(const std::string& text) {
    TBytes out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = Base64Value(c);
        if (v < 0) continue;
        // At most 6 unused bits are waiting here, so 12 bits matter after the shift and older ones
        // may fall off the top. For "TWE=" the values 19, 22 and 4 give 77 after the second
        // character and 97 after the third; the last 2 bits are dropped.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

TBytes DecodeText(const std::string& text, const std::string& encoding) {
    // Any encoding other than hex, including an empty one, is read as Base64.
    if (SameTextNoCase(TrimText(encoding), "hex")) return DecodeHex(text);
    return DecodeBase64(text);
}

// ---- file access ----------------------------------------------------------------------

struct TXisfFile {
    std::ifstream Stream;
    std::int64_t Size = 0;
};

// An open error is thrown as EVexoError, not through Fail, so Guard does not turn it into error
// text and the caller gets the exception.
void OpenXisf(const std::string& fileName, TXisfFile& f) {
    f.Stream.open(fileName, std::ios::binary);
    if (!f.Stream.is_open()) {
        // errno is saved first because building the message may change it.
        int e = errno;
        throw EVexoError("Cannot open file \"" + fileName + "\". " +
                         (e ? std::strerror(e) : "Unknown error"));
    }
    f.Stream.seekg(0, std::ios::end);
    f.Size = static_cast<std::int64_t>(f.Stream.tellg());
    f.Stream.seekg(0);
}

// Succeeds only if all n bytes were read. The caller provides room for n bytes at dst.
bool ReadAt(TXisfFile& f, std::int64_t pos, void* dst, std::int64_t n) {
    // An earlier short read leaves the fail bit set, and with it seekg would do nothing.
    f.Stream.clear();
    f.Stream.seekg(pos);
    f.Stream.read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
    return f.Stream.gcount() == static_cast<std::streamsize>(n);
}

// Gives n bytes with undefined content, to be filled by the caller. Both exceptions a vector can
// throw for an excessive size become a content failure.
TBytes AllocateBytes(std::int64_t n) {
    try {
        return TBytes(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        Fail("not enough memory for the XISF data block");
    } catch (const std::length_error&) {
        Fail("not enough memory for the XISF data block");
    }
}

// Builds the value from single bytes, independent of host byte order and alignment; 00 01 00 00
// gives 256. The casts come before the shifts because a byte of 0x80 or more shifted by 24 would
// not fit an int.
std::uint32_t LE32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

// The layout read here is 8 signature bytes, a 4-byte little-endian header length, 4 bytes that
// are not evaluated, and the XML text from offset 16.
std::unique_ptr<TXmlNode> ReadXisfHeader(TXisfFile& f) {
    char sig[8];
    if (f.Size < 8 || !ReadAt(f, 0, sig, 8) || std::memcmp(sig, "XISF0100", 8) != 0)
        Fail("not an XISF 1.0 file");
    unsigned char lr[8];
    if (!ReadAt(f, 8, lr, 8)) Fail("damaged XISF header");
    const std::int64_t len = LE32(lr);
    // Checked before the buffer is made, so a damaged length cannot ask for more memory than the
    // file has bytes. The read above succeeded, so Size is at least 16.
    if (len == 0 || len > f.Size - 16) Fail("damaged XISF header");
    QByteArray xml(static_cast<qsizetype>(len), '\0');
    if (!ReadAt(f, 16, xml.data(), len)) Fail("damaged XISF header");
    // Writers may pad the header area with zeros; they are no part of the document.
    while (!xml.isEmpty() && xml.back() == '\0') xml.chop(1);
    return ParseXml(xml);
}

struct TParsed {
    std::unique_ptr<TXmlNode> Root;
    // Points into the tree owned by Root and is valid only as long as Root is. Moving a TParsed
    // keeps it valid, as the nodes stay where they are.
    const TXmlNode* Image = nullptr;
};

// A missing attribute and an empty one both give "". Use Attribute or HasBlockAttr where the
// difference matters.
std::string Attr(const TXmlNode& n, const char* name) { return TrimText(n.Attribute(name).value_or("")); }

// The element that holds the data block: an embedded block lives in the Image element's <Data>
// child, and writers put the block's own attributes (compression, subblocks, byte order) there.
const TXmlNode* EmbeddedData(const TXmlNode& image) {
    if (LowerText(TrimText(Split(Attr(image, "location"), ':')[0])) != "embedded") return nullptr;
    return image.Child("Data");
}

// A data block attribute: from the <Data> element of an embedded block when it carries it,
// else from the Image element.
std::string BlockAttr(const TXmlNode& image, const char* name) {
    // Presence decides, not content: an attribute that is present but empty on the Data element
    // still hides the one on the Image element.
    if (const TXmlNode* data = EmbeddedData(image); data && data->Attribute(name)) return Attr(*data, name);
    return Attr(image, name);
}
bool HasBlockAttr(const TXmlNode& image, const char* name) {
    const TXmlNode* data = EmbeddedData(image);
    return (data && data->Attribute(name)) || image.Attribute(name);
}

// Fills the descriptive fields of img and leaves Planes alone. It expects a freshly reset img,
// since keywords are appended and the Bayer pattern is only filled in when empty.
void ParseXisfImageElement(const TXmlNode& image, TXisfImage& img) {
    const std::string geometry = Attr(image, "geometry");
    const std::vector<std::string> g = Split(geometry, ':');
    // Exactly three parts are accepted, width:height:channels, as in "1920:1080:3". A missing
    // geometry gives one empty part and fails here.
    if (g.size() <= 2) Fail("image geometry \"" + geometry + "\" not supported (2D images only)");
    if (g.size() >= 4) Fail("images with more than 2 dimensions are not supported");
    std::int64_t dims[3];
    for (int i = 0; i < 3; ++i) {
        dims[i] = ParseInt64(g[static_cast<std::size_t>(i)], 0);
        // Sizes that do not fit 32 bits become 0, like unreadable ones, so the check below rejects
        // both.
        if (dims[i] > 2147483647) dims[i] = 0;
    }
    if (dims[0] < 1 || dims[1] < 1 || dims[2] < 1) Fail("bad image geometry");
    img.Width = static_cast<std::int32_t>(dims[0]);
    img.Height = static_cast<std::int32_t>(dims[1]);
    img.Channels = static_cast<std::int32_t>(dims[2]);
    // Each factor is below 2^31, so the first product fits; stop before the second can overflow.
    const std::int64_t wh = dims[0] * dims[1];
    // The second product is reached only when wh is at most 500000000; times 2^31 - 1 that is
    // about 1.07e18, well within 64 bits.
    if (wh > kMaxSamples || wh * dims[2] > kMaxSamples) {
        Fail("image too large (" + std::to_string(img.Width) + " x " + std::to_string(img.Height) + " x " +
             std::to_string(img.Channels) + ")");
    }

    const std::string format = Attr(image, "sampleFormat");
    // The index found here is stored as SampleFormat, so the order must agree with the xsf
    // constants and with kSizes in ReadXisfImage.
    static const char* const kFormats[] = {"UInt8", "UInt16", "UInt32", "Float32", "Float64"};
    int sf = -1;
    for (int i = 0; i < 5; ++i)
        if (SameTextNoCase(format, kFormats[i])) sf = i;
    if (sf < 0) Fail("unsupported sample format \"" + format + "\"");
    img.SampleFormat = sf;

    img.ColorSpace = image.Attribute("colorSpace") ? Attr(image, "colorSpace") : std::string("Gray");
    img.Compression = BlockAttr(image, "compression");
    switch (sf) {
        case xsfUInt8:
            img.MaxValue = 255.0;
            break;
        case xsfUInt16:
            img.MaxValue = 65535.0;
            break;
        case xsfUInt32:
            img.MaxValue = 4294967295.0;
            break;
        default: {
            // Floating-point samples have no natural maximum, so the upper bound is used: "0:1"
            // gives 1. Missing, unreadable or negative bounds leave 0.
            img.MaxValue = 0.0;
            const std::vector<std::string> b = Split(Attr(image, "bounds"), ':');
            double high = 0;
            if (b.size() == 2 && ParseDouble(b[1], high) && high >= 0) img.MaxValue = high;
        }
    }

    for (const auto& child : image.Children) {
        if (SameTextNoCase(child->Name, "FITSKeyword")) {
            std::string value = Attr(*child, "value");
            if (value.size() > 1 && value[0] == '\'') {
                std::string inner = value.substr(1, value.size() - 2), unq;
                for (std::size_t i = 0; i < inner.size(); ++i) {
                    unq += inner[i];
                    // A quote inside a quoted FITS string is written twice. For it''s the first
                    // quote is copied and the second skipped, giving it's.
                    if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
                }
                value = TrimText(unq);
            }
            // Stored as NAME=value. The value may itself contain '=', so the first one is the
            // separator.
            img.FitsKeywords.push_back(UpperText(Attr(*child, "name")) + "=" + value);
        } else if (SameTextNoCase(child->Name, "ColorFilterArray")) {
            img.BayerPattern = UpperText(Attr(*child, "pattern"));
        }
    }
    // The BAYERPAT keyword is only a fallback; a non-empty ColorFilterArray pattern takes
    // precedence. The first such keyword decides.
    if (img.BayerPattern.empty()) {
        for (const std::string& k : img.FitsKeywords) {
            const std::size_t eq = k.find('=');
            if (SameTextNoCase(k.substr(0, eq), "BAYERPAT")) {
                img.BayerPattern = UpperText(eq == std::string::npos ? std::string() : k.substr(eq + 1));
                break;
            }
        }
    }
}

// Returns the tree together with the image node, because reading the pixels needs further
// attributes from it.
TParsed ReadInfo(TXisfFile& f, TXisfImage& img) {
    TParsed p;
    p.Root = ReadXisfHeader(f);
    p.Image = p.Root->Child("Image");
    if (!p.Image) Fail("the XISF file has no image");
    ParseXisfImageElement(*p.Image, img);
    return p;
}

// True for an attached block, with its checked position and size.
bool AttachmentSpan(const TXisfFile& f, const TXmlNode& image, std::int64_t& pos, std::int64_t& size) {
    const std::vector<std::string> parts = Split(Attr(image, "location"), ':');
    // Another location kind, or an attachment lacking its position or size, is no error yet;
    // ReadXisfDataBlock decides about those.
    if (LowerText(TrimText(parts[0])) != "attachment" || parts.size() < 3) return false;
    pos = ParseInt64(parts[1], -1);
    size = ParseInt64(parts[2], -1);
    // Comparing size with the bytes left after pos avoids the sum pos + size, which could
    // overflow. Unreadable numbers arrive as -1 and fail too.
    if (pos < 0 || size < 0 || pos > f.Size || size > f.Size - pos) Fail("data block outside the file");
    return true;
}

// Returns the block as stored, still compressed if the file has it so; DecompressXisfBlock does
// the next step.
TBytes ReadXisfDataBlock(TXisfFile& f, const TXmlNode& image) {
    const std::string location = Attr(image, "location");
    const std::vector<std::string> parts = Split(location, ':');
    const std::string kind = LowerText(TrimText(parts[0]));
    std::int64_t pos = 0, size = 0;
    if (AttachmentSpan(f, image, pos, size)) {
        TBytes block = AllocateBytes(size);
        if (size > 0 && !ReadAt(f, pos, block.data(), size)) Fail("data block outside the file");
        return block;
    }
    // Inline data is the text of the Image element itself, with the encoding as second part of the
    // location, as in "inline:hex".
    if (kind == "inline" && parts.size() >= 2) return DecodeText(image.Text, parts[1]);
    if (kind == "embedded") {
        const TXmlNode* data = image.Child("Data");
        if (!data) Fail("embedded data without <Data>");
        return DecodeText(data->Text, Attr(*data, "encoding"));
    }
    Fail("unsupported data location \"" + location + "\"");
}

// LZ4 block format. Writes exactly `expected` bytes to out or fails; every read and copy is
// checked against the input length and the expected size.
bool Lz4DecodeBlock(const unsigned char* in, std::int64_t inSize, std::int64_t start, std::int64_t length,
                    unsigned char* out, std::int64_t expected) {
    if (length <= 0 || start < 0 || inSize < start + length) return false;
    const unsigned char* p = in + start;
    const unsigned char* const end = p + length;
    std::int64_t o = 0;
    // A length of 15 in the token continues in extra bytes, each added until one below 255 ends
    // it: 15, then 255 and 10, make 280.
    auto readLength = [&](std::int64_t& len) {
        if (len != 15) return true;
        for (;;) {
            if (p >= end) return false;
            const unsigned char b = *p++;
            len += b;
            if (len > expected) return false;  // cannot fit anyway; also keeps len bounded
            if (b < 255) return true;
        }
    };
    while (p < end) {
        // The high four bits give the number of literal bytes that follow, the low four the length
        // of the match after them.
        const unsigned char token = *p++;
        std::int64_t lit = token >> 4;
        if (!readLength(lit)) return false;
        if (lit > end - p || lit > expected - o) return false;
        std::memcpy(out + o, p, static_cast<std::size_t>(lit));
        p += lit;
        o += lit;
        // The last sequence consists of literals only, so running out of input here is the regular
        // end.
        if (p >= end) break;
        if (end - p < 2) return false;
        const std::int64_t offset = p[0] | (p[1] << 8);
        p += 2;
        // A match may only refer to bytes already written to this output. Each subblock starts
        // with o at 0, so it cannot reach back into the one before.
        if (offset == 0 || offset > o) return false;
        std::int64_t match = token & 15;
        if (!readLength(match)) return false;
        // The shortest match is 4 bytes and the stored length counts from there.
        match += 4;
        if (match > expected - o) return false;
        unsigned char* dst = out + o;
        const unsigned char* src = dst - offset;
        // When the match is longer than its offset, source and target overlap and memcpy is not
        // allowed. The forward byte loop then repeats what it has just written: offset 1 with
        // length 5 writes the last byte five more times.
        if (offset >= match)
            std::memcpy(dst, src, static_cast<std::size_t>(match));
        else
            for (std::int64_t i = 0; i < match; ++i) dst[i] = src[i];
        o += match;
    }
    return o == expected;
}

bool InflateBlock(const unsigned char* in, std::int64_t inSize, unsigned char* out, std::int64_t outSize) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(inSize);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(outSize);
    // The output buffer already has its final size, so a single call with Z_FINISH does the whole
    // block.
    int r = inflate(&z, Z_FINISH);
    const bool full = z.avail_out == 0;
    inflateEnd(&z);
    // A stream that ends before the buffer is full holds less than the declared size and counts as
    // a failure.
    if (r == Z_STREAM_END) return full;
    // A full buffer is accepted even if zlib has not reached the end of its stream. Data errors
    // have other return codes and fail.
    return full && (r == Z_OK || r == Z_BUF_ERROR);
}

// Undoes byte shuffling, where the first bytes of all items are stored together, then all second
// bytes, and so on. With itemSize 2 the bytes a0 a1 a2 b0 b1 b2 become a0 b0 a1 b1 a2 b2.
TBytes UnshuffleBytes(const TBytes& data, std::int64_t itemSize) {
    if (itemSize <= 1) return data;
    TBytes out = AllocateBytes(static_cast<std::int64_t>(data.size()));
    const std::int64_t n = itemSize, k = static_cast<std::int64_t>(data.size()) / n;
    for (std::int64_t i = 0; i < n; ++i) {
        const unsigned char* src = data.data() + i * k;
        for (std::int64_t j = 0; j < k; ++j) out[static_cast<std::size_t>(n * j + i)] = src[j];
    }
    // Bytes that do not fill a whole item were not shuffled and are copied as they are: of 7 bytes
    // with itemSize 2, the last one.
    const std::int64_t rest = n * k;
    std::copy(data.begin() + rest, data.end(), out.begin() + rest);
    return out;
}

// The most output a codec can produce from n input bytes: deflate stays below 1032:1,
// and an LZ4 sequence turns each length byte into at most 255 output bytes.
std::int64_t MaxExpansion(bool zlib, std::int64_t n) { return zlib ? n * 1032 + 64 : n * 255 + 64; }

// Takes the block by value so that its memory can be released before the result is unshuffled.
// Without a compression attribute the block is handed back unchanged.
TBytes DecompressXisfBlock(TBytes block, const TXmlNode& image) {
    const std::string compression = BlockAttr(image, "compression");
    if (compression.empty()) return block;
    const std::vector<std::string> parts = Split(compression, ':');
    if (parts.size() < 2) Fail("bad compression \"" + compression + "\"");
    std::string codec = LowerText(TrimText(parts[0]));
    bool shuffle = false;
    // The attribute reads codec:size or codec:size:itemSize, and the suffix marks shuffled data:
    // "zlib+sh:1000:2" holds 1000 bytes of 2-byte items.
    if (codec.size() >= 3 && codec.compare(codec.size() - 3, 3, "+sh") == 0) {
        codec.erase(codec.size() - 3);
        shuffle = true;
    }
    const std::int64_t total = ParseInt64(parts[1], -1);
    // With the default item size of 1 UnshuffleBytes changes nothing.
    const std::int64_t itemSize = parts.size() >= 3 ? ParseInt64(parts[2], 1) : 1;
    if (total < 0 || total > kMaxUncompressed) Fail("bad compression size");
    if (codec != "zlib" && codec != "lz4" && codec != "lz4hc")
        Fail("unsupported XISF compression \"" + codec + "\" (zlib, lz4 and lz4hc are read)");
    const bool zlib = codec == "zlib";

    struct TSub {
        std::int64_t In, Out;
    };
    std::vector<TSub> subs;
    const std::string sub = BlockAttr(image, "subblocks");
    if (HasBlockAttr(image, "subblocks") && !sub.empty()) {
        // Each entry is a pair of compressed and uncompressed size, as in "100,400:80,300". Every
        // pair is a stream of its own; without the attribute the whole block is one.
        for (const std::string& s : Split(sub, ':')) {
            const std::size_t comma = s.find(',');
            if (comma == std::string::npos) Fail("bad subblocks");
            subs.push_back({ParseInt64(s.substr(0, comma), -1), ParseInt64(s.substr(comma + 1), -1)});
        }
    } else {
        subs.push_back({static_cast<std::int64_t>(block.size()), total});
    }

    // Check every size before the output exists, so a claimed size never allocates more than
    // the input can really expand to.
    std::int64_t inPos = 0, outPos = 0;
    for (const TSub& s : subs) {
        if (s.In < 0 || s.Out < 0 || s.In > static_cast<std::int64_t>(block.size()) - inPos ||
            s.Out > total - outPos)
            Fail("bad subblock sizes");
        // Ten bytes of zlib data, for example, may claim at most 10 * 1032 + 64 = 10384 bytes.
        if (s.Out > MaxExpansion(zlib, s.In)) Fail(zlib ? "zlib data damaged" : "LZ4 data damaged");
        inPos += s.In;
        outPos += s.Out;
    }
    TBytes out = AllocateBytes(outPos);
    inPos = outPos = 0;
    for (const TSub& s : subs) {
        if (zlib) {
            // A zlib subblock that declares no output is passed over without calling the decoder.
            if (s.Out > 0 && !InflateBlock(block.data() + inPos, s.In, out.data() + outPos, s.Out))
                Fail("zlib data damaged");
        } else if (!Lz4DecodeBlock(block.data(), static_cast<std::int64_t>(block.size()), inPos, s.In,
                                   out.data() + outPos, s.Out)) {
            Fail("LZ4 data damaged");
        }
        inPos += s.In;
        outPos += s.Out;
    }
    // Sums above total were refused earlier, so this catches subblocks that add up to less.
    if (outPos != total) Fail("decompressed size differs");
    // Frees the compressed bytes before UnshuffleBytes makes a second buffer as large as the
    // output.
    block.clear();
    block.shrink_to_fit();
    return shuffle ? UnshuffleBytes(out, itemSize) : out;
}

// Works on bytes because p need not be aligned for T. Big-endian input is reversed and other input
// copied as it is, which gives the right value on a little-endian host.
template <class T>
T LoadSample(const unsigned char* p, bool big) {
    unsigned char b[sizeof(T)];
    if (big)
        for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = p[sizeof(T) - 1 - i];
    else
        std::memcpy(b, p, sizeof(T));
    T v;
    std::memcpy(&v, b, sizeof(T));
    return v;
}

// Rows of large images are decoded by several threads: most of a big load is spent writing
// doubles. The work cannot fail, so no exception crosses a thread.
template <class Body>
void ForRows(std::int64_t rows, std::int64_t samplesPerRow, Body body) {
    // hardware_concurrency may return 0 when the count is unknown; the outer max keeps at least
    // one thread.
    const unsigned hw = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    // Below 2^20 samples the calling thread does all the work, and there are never more threads
    // than rows.
    const std::int64_t threads = rows * samplesPerRow < (1 << 20) ? 1 : std::min<std::int64_t>(hw, rows);
    std::vector<std::thread> pool;
    for (std::int64_t t = 1; t < threads; ++t)
        pool.emplace_back([&, t] { body(rows * t / threads, rows * (t + 1) / threads); });
    body(0, rows / threads);
    // The threads use body and rows by reference, so all must finish before this function returns.
    for (auto& th : pool) th.join();
}

// Storage rows: with "Normal" pixel storage row y holds every channel of image row y; planar
// storage row r is row r mod height of channel r div height. src points at storage row first.
template <class T>
void DecodeStorageRows(const unsigned char* src, std::int64_t first, std::int64_t count, TXisfImage& img,
                       bool normal, bool big) {
    const std::int64_t w = img.Width, h = img.Height, ch = img.Channels, size = sizeof(T);
    const std::int64_t rowSamples = normal ? w * ch : w;
    // Each storage row fills its own plane rows, so threads with separate row ranges never write
    // the same cell and need no lock.
    ForRows(count, rowSamples, [&](std::int64_t r0, std::int64_t r1) {
        for (std::int64_t r = r0; r < r1; ++r) {
            const unsigned char* p = src + r * rowSamples * size;
            const std::int64_t storageRow = first + r;
            if (normal) {
                // Samples of a pixel lie side by side: with 3 channels, channel 1 of pixel 2 is
                // sample 2 * 3 + 1 = 7 of the row. Values are converted without scaling.
                for (std::int64_t c = 0; c < ch; ++c) {
                    double* row =
                        img.Planes[static_cast<std::size_t>(c)][static_cast<std::size_t>(storageRow)];
                    for (std::int64_t x = 0; x < w; ++x)
                        row[x] = static_cast<double>(LoadSample<T>(p + (x * ch + c) * size, big));
                }
            } else {
                // With a height of 100, storage row 250 is row 50 of channel 2.
                double* row = img.Planes[static_cast<std::size_t>(storageRow / h)]
                                        [static_cast<std::size_t>(storageRow % h)];
                for (std::int64_t x = 0; x < w; ++x)
                    row[x] = static_cast<double>(LoadSample<T>(p + x * size, big));
            }
        }
    });
}

// Selects the sample type for the template above. ParseXisfImageElement stores only the five known
// formats, so the default case is the 64-bit float.
void DecodeStorageRows(const unsigned char* src, std::int64_t first, std::int64_t count, TXisfImage& img,
                       bool normal, bool big) {
    switch (img.SampleFormat) {
        case xsfUInt8:
            return DecodeStorageRows<std::uint8_t>(src, first, count, img, normal, big);
        case xsfUInt16:
            return DecodeStorageRows<std::uint16_t>(src, first, count, img, normal, big);
        case xsfUInt32:
            return DecodeStorageRows<std::uint32_t>(src, first, count, img, normal, big);
        case xsfFloat32:
            return DecodeStorageRows<float>(src, first, count, img, normal, big);
        default:
            return DecodeStorageRows<double>(src, first, count, img, normal, big);
    }
}

template <class Body>
bool Guard(TXisfImage& img, std::string& error, Body body) {
    // Clears whatever the caller's object held, so nothing from an earlier file mixes with this
    // one.
    img = TXisfImage{};
    error.clear();
    try {
        body();
        return true;
    } catch (const TXisfFailure& f) {
        error = f.Message;
    } catch (const std::bad_alloc&) {
        error = "not enough memory for the XISF image";
    }
    // Only the pixels are dropped after a failure; header fields that were already read stay in
    // img.
    img.Planes.clear();
    return false;
}

}  // namespace

bool IsXisfFile(const std::string& fileName) {
    std::ifstream f(fileName, std::ios::binary);
    if (!f.is_open()) return false;
    char sig[8];
    f.read(sig, 8);
    // The count check comes first because a file shorter than 8 bytes leaves part of sig unset.
    return f.gcount() == 8 && std::memcmp(sig, "XISF0100", 8) == 0;
}

// Reads and checks only the header, so Planes stays empty and the data block's location is not
// examined.
bool ReadXisfInfo(const std::string& fileName, TXisfImage& img, std::string& error) {
    return Guard(img, error, [&] {
        TXisfFile f;
        OpenXisf(fileName, f);
        ReadInfo(f, img);
    });
}

bool ReadXisfImage(const std::string& fileName, TXisfImage& img, std::string& error) {
    return Guard(img, error, [&] {
        TXisfFile f;
        OpenXisf(fileName, f);
        TParsed p = ReadInfo(f, img);
        // Bytes per sample, indexed by SampleFormat.
        static const int kSizes[] = {1, 2, 4, 4, 8};
        const std::int64_t size = kSizes[img.SampleFormat];
        // The first factor is widened so the product is not computed in 32 bits. At most 500000000
        // samples of 8 bytes make 4 GB.
        const std::int64_t need = std::int64_t(img.Channels) * img.Width * img.Height * size;
        // Any other value, or none, means planar storage.
        const bool normal = SameTextNoCase(Attr(*p.Image, "pixelStorage"), "Normal");
        const bool big = SameTextNoCase(BlockAttr(*p.Image, "byteOrder"), "big");
        const std::int64_t storageRows = normal ? img.Height : std::int64_t(img.Channels) * img.Height;
        const std::int64_t rowBytes = need / storageRows;
        // Called only after the block has proved long enough, so a truncated file does not cause
        // the large plane allocation.
        auto allocatePlanes = [&] {
            img.Planes.resize(static_cast<std::size_t>(img.Channels));
            // Every cell is decoded from the block before anything reads the planes.
            for (TDoubleImage& plane : img.Planes) plane.assignUninitialized(img.Width, img.Height);
        };

        std::int64_t pos = 0, blockSize = 0;
        if (BlockAttr(*p.Image, "compression").empty() && AttachmentSpan(f, *p.Image, pos, blockSize)) {
            // An uncompressed attachment is decoded straight from the file in chunks, without
            // holding the whole block in memory beside the image.
            if (blockSize < need) Fail("XISF data block too short");
            allocatePlanes();
            // Chunks are about 8 MiB in whole rows: rows of 12000 bytes give 699 per chunk. The
            // lower limit of 1 covers rows longer than 8 MiB.
            const std::int64_t rowsPerChunk =
                std::clamp<std::int64_t>(8 * 1048576 / rowBytes, 1, storageRows);
            TBytes chunk = AllocateBytes(rowsPerChunk * rowBytes);
            for (std::int64_t r = 0; r < storageRows; r += rowsPerChunk) {
                const std::int64_t rows = std::min(rowsPerChunk, storageRows - r);
                if (!ReadAt(f, pos + r * rowBytes, chunk.data(), rows * rowBytes))
                    Fail("data block outside the file");
                DecodeStorageRows(chunk.data(), r, rows, img, normal, big);
            }
            return;
        }

        TBytes data = DecompressXisfBlock(ReadXisfDataBlock(f, *p.Image), *p.Image);
        f.Stream.close();
        // Surplus bytes are ignored; only too few are an error, as the conversion below reads
        // exactly need bytes.
        if (static_cast<std::int64_t>(data.size()) < need) Fail("XISF data block too short");
        allocatePlanes();
        DecodeStorageRows(data.data(), 0, storageRows, img, normal, big);
    });
}

}  // namespace vexo
