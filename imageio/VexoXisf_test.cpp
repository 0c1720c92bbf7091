/*
 * Checks the XISF reader through its three public functions. Some tests open ready-made files from
 * the test data folder; the others assemble a file in memory with Xml, At and File, write it to a
 * temporary folder and read it back through Read or Error. Expected samples come from small
 * formulas such as U16, so no second decoder is needed. File and At share the block position 4096,
 * so a change in one has to be made in the other.
 */
#include "VexoXisf.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <QByteArray>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace vexo;

namespace {

std::string Fixture(const std::string& name) { return std::string(VEXO_TEST_DATA_DIR) + "/" + name; }

// Size of the fixture images and of the embedded-block test: 24 x 16 = 384 samples, which is 768
// bytes as UInt16.
constexpr int W = 24, H = 16;
// Sample value expected at column x, row y, channel c. Column, row and channel steps all differ,
// so swapped axes or channels show up. The largest value used is 523 * 23 + 1031 * 15 + 7919 * 2 =
// 43332, so the modulo never wraps at this size and both bytes of a sample matter.
double U16(int x, int y, int c) { return double((523 * x + 1031 * y + 7919 * c) % 65536); }

// Four bytes, least significant first: 100000 = 0x000186A0 becomes A0 86 01 00.
std::string LE32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 255);
    return s;
}

std::string Xml(const std::string& imageAttrs, const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xisf version=\"1.0\" "
           "xmlns=\"http://www.pixinsight.com/xisf\"><Image " +
           imageAttrs + ">" + inner + "</Image></xisf>";
}

// A monolithic file whose attached block (if any) starts at byte 4096.
std::string File(const std::string& xml, const std::string& block = "") {
    // The XML starts at byte 16, after the 8-byte signature, its length and four zero bytes. The
    // length is taken from the real text, so the damaged-header cases that need a false length
    // build their bytes by hand.
    std::string f = "XISF0100" + LE32(static_cast<std::uint32_t>(xml.size())) + LE32(0) + xml;
    if (!block.empty()) {
        // Zero padding moves the block to byte 4096. The 16 leading bytes and the XML must fit
        // below that, because resize would cut a longer header.
        f.resize(4096, '\0');
        f += block;
    }
    return f;
}
// The size is only what the header claims. Tests pass a value that differs from the real block to
// provoke errors.
std::string At(std::size_t size) { return "location=\"attachment:4096:" + std::to_string(size) + "\""; }

std::string Zlib(const std::string& data) {
    // n enters compress as the capacity of out and comes back as the length written, so the resize
    // below drops the unused tail.
    uLongf n = compressBound(data.size());
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
             data.size());
    out.resize(n);
    return out;
}

// Gives each test its own folder, named after the test, so tests with different names can use the
// same file name without overwriting each other.
class XisfTest : public ::testing::Test {
  protected:
    std::filesystem::path dir;
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              (std::string("xisf_test_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string Write(const std::string& bytes, const std::string& name = "t.xisf") {
        std::string p = (dir / name).string();
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the file is complete before its path is returned. A second call with the same name
        // replaces the old content.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // Writes the bytes, expects the read to fail and returns the message, so that callers can
    // compare the exact text.
    std::string Error(const std::string& bytes) {
        TXisfImage img;
        std::string err;
        EXPECT_FALSE(ReadXisfImage(Write(bytes), img, err));
        return err;
    }
    // ASSERT macros need a function returning void, so a failed read is recorded with EXPECT and
    // img is returned as the reader left it.
    TXisfImage Read(const std::string& bytes) {
        TXisfImage img;
        std::string err;
        EXPECT_TRUE(ReadXisfImage(Write(bytes), img, err)) << err;
        return img;
    }
};

}  // namespace

// Files laid out from the XISF 1.0 specification, compressed by zlib and the system's liblz4.
TEST(VexoXisf, ReadsSpecificationFixtures) {
    struct Case {
        const char* file;
        int channels;
        const char* colorSpace;
    };
    for (const Case& c :
         {Case{"xisf_u16_gray_plain.xisf", 1, "Gray"}, Case{"xisf_u16_rgb_zlib.xisf", 3, "RGB"},
          Case{"xisf_u16_rgb_zlibsh.xisf", 3, "RGB"}, Case{"xisf_u16_gray_lz4sh.xisf", 1, "Gray"}}) {
        // Adds the file name to any failure reported inside this pass of the loop.
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(IsXisfFile(Fixture(c.file)));
        TXisfImage img;
        std::string err;
        ASSERT_TRUE(ReadXisfImage(Fixture(c.file), img, err)) << err;
        EXPECT_EQ(err, "");
        EXPECT_EQ(img.Width, W);
        EXPECT_EQ(img.Height, H);
        EXPECT_EQ(img.Channels, c.channels);
        EXPECT_EQ(img.SampleFormat, xsfUInt16);
        EXPECT_EQ(img.MaxValue, 65535.0);
        EXPECT_EQ(img.ColorSpace, c.colorSpace);
        ASSERT_EQ(img.Planes.size(), std::size_t(c.channels));
        for (int ch = 0; ch < c.channels; ++ch)
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    ASSERT_EQ(img.Planes[ch][y][x], U16(x, y, ch)) << ch << " " << x << "," << y;
    }

    // This one object serves the remaining reads in the test, so each of them must replace the
    // values left by the one before.
    TXisfImage img;
    std::string err;
    ASSERT_TRUE(ReadXisfInfo(Fixture("xisf_u16_gray_plain.xisf"), img, err));
    EXPECT_TRUE(img.Planes.empty());
    EXPECT_EQ(img.BayerPattern, "RGGB");  // from ColorFilterArray
    ASSERT_EQ(img.FitsKeywords.size(), 2u);
    EXPECT_EQ(img.FitsKeywords[0], "EXPTIME=2.5");
    // An apostrophe inside a keyword value has to come through unchanged.
    EXPECT_EQ(img.FitsKeywords[1], "OBJECT=it's");
    ASSERT_TRUE(ReadXisfInfo(Fixture("xisf_u16_gray_lz4sh.xisf"), img, err));
    EXPECT_EQ(img.BayerPattern, "GBRG");  // from the BAYERPAT keyword
    // The attribute is kept as text: 768 bytes once unpacked, shuffled in items of 2 bytes.
    EXPECT_EQ(img.Compression, "lz4+sh:768:2");

    ASSERT_TRUE(ReadXisfImage(Fixture("xisf_f32_gray_lz4hc.xisf"), img, err)) << err;
    EXPECT_EQ(img.SampleFormat, xsfFloat32);
    EXPECT_EQ(img.MaxValue, 1.0);
    // The ramp runs from 0 at the first pixel to 383 / 383 = 1 at the last. The cast to float
    // repeats the rounding of a Float32 sample; without it a value like 1 / 383 would not compare
    // equal.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            ASSERT_EQ(img.Planes[0][y][x], double(float((x + y * W) / double(W * H - 1))));

    ASSERT_TRUE(ReadXisfImage(Fixture("xisf_u8_embedded.xisf"), img, err)) << err;
    EXPECT_EQ(img.MaxValue, 255.0);
    EXPECT_EQ(img.BayerPattern, "BGGR");
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) ASSERT_EQ(img.Planes[0][y][x], double((3 * x + 5 * y) % 256));
}

TEST_F(XisfTest, SampleLayoutsAndByteOrder) {
    // Inline hex, 2 x 1 UInt16: bytes 12 34 and 00 01.
    const std::string attrs = "geometry=\"2:1:1\" sampleFormat=\"uint16\" location=\"inline:hex\"";
    // Spaces, the line break and the dash are skipped, and the ninth digit "f" has no partner and
    // adds no byte. Big-endian 12 34 is 0x1234 = 4660. Lower-case "uint16" and upper-case "BIG"
    // must be accepted too.
    TXisfImage img = Read(File(Xml(attrs + " byteOrder=\"BIG\"", " 12 34\n00-01 f")));
    EXPECT_EQ(img.Planes[0][0][0], 4660.0);
    EXPECT_EQ(img.Planes[0][0][1], 1.0);
    // Without byteOrder the same bytes are little-endian: 12 34 is 0x3412 = 13330 and 00 01 is
    // 0x0100 = 256.
    img = Read(File(Xml(attrs, "1234 0001")));
    EXPECT_EQ(img.Planes[0][0][0], 13330.0);
    EXPECT_EQ(img.Planes[0][0][1], 256.0);

    // 2 x 1 pixels, 2 channels of UInt8: planar by default, interleaved with "Normal".
    const std::string two = "geometry=\"2:1:2\" sampleFormat=\"UInt8\" location=\"inline:base64\"";
    // Planar order puts 1 2 in channel 0 and 3 4 in channel 1. The line break inside the Base64
    // text must not disturb decoding.
    img = Read(File(Xml(two, "AQID\nBA==")));  // 1 2 3 4
    EXPECT_EQ(img.Planes[0][0][1], 2.0);
    EXPECT_EQ(img.Planes[1][0][0], 3.0);
    // Interleaved order makes 1 2 the first pixel and 3 4 the second, so channel 0 holds 1 3 and
    // channel 1 holds 2 4.
    img = Read(File(Xml(two + " pixelStorage=\"normal\"", "AQIDBA==")));
    EXPECT_EQ(img.Planes[0][0][1], 3.0);
    EXPECT_EQ(img.Planes[1][0][0], 2.0);

    // UInt32 and Float64, a block longer than needed, bounds that do not count.
    std::string block = std::string("\xff\xff\xff\xff", 4) + "tail";
    // One pixel needs 4 of the 8 bytes; the rest is ignored. The value is 2^32 - 1, which a signed
    // reading would turn into -1.
    img = Read(File(Xml("geometry=\"1:1:1\" sampleFormat=\"UInt32\" " + At(block.size()), ""), block));
    EXPECT_EQ(img.Planes[0][0][0], 4294967295.0);
    EXPECT_EQ(img.MaxValue, 4294967295.0);
    double d = -2.5;
    // Copies the double as it lies in memory, which agrees with the default byte order of the
    // reader on a little-endian machine.
    block.assign(reinterpret_cast<const char*>(&d), 8);
    // Absent bounds, a part that is no number, an upper limit below the lower one and three parts:
    // in all four cases the image still reads and the full scale stays unknown.
    for (const char* bounds : {"", "bounds=\"0:x\"", "bounds=\"0:-1\"", "bounds=\"0:1:2\""}) {
        img =
            Read(File(Xml("geometry=\"1:1:1\" sampleFormat=\"Float64\" " + At(8) + " " + bounds, ""), block));
        EXPECT_EQ(img.Planes[0][0][0], -2.5);
        EXPECT_EQ(img.MaxValue, 0.0) << bounds;
    }
}

TEST_F(XisfTest, CompressionSubblocksAndShuffling) {
    // Two zlib subblocks, shuffled 2-byte items.
    std::string raw;
    // Bytes 1, 18, 35, 52, 69, 86, 103, 120; the first sample is 1 + 18 * 256 = 4609. After
    // shuffling the order is 1, 35, 69, 103, 18, 52, 86, 120.
    for (int i = 0; i < 8; ++i) raw += static_cast<char>(i * 17 + 1);  // 4 UInt16
    std::string sh;                                                    // byte 0 of every item, then byte 1
    for (int b = 0; b < 2; ++b)
        for (int j = 0; j < 4; ++j) sh += raw[2 * j + b];
    // The cut after 3 bytes falls inside the run of low bytes. Unshuffling therefore gives the
    // right samples only when it runs over all 8 joined bytes, not over one subblock at a time.
    std::string z1 = Zlib(sh.substr(0, 3)), z2 = Zlib(sh.substr(3));
    // Each subblock is a pair "compressed,uncompressed" and pairs are separated by a colon. The
    // uncompressed parts 3 + 5 add up to the 8 bytes named in the compression attribute.
    std::string attrs =
        "geometry=\"4:1:1\" sampleFormat=\"UInt16\" compression=\"ZLIB+SH:8:2\" subblocks=\"" +
        std::to_string(z1.size()) + ",3:" + std::to_string(z2.size()) + ",5\" " + At(z1.size() + z2.size());
    TXisfImage img = Read(File(Xml(attrs, ""), z1 + z2));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(img.Planes[0][0][i],
                  double((unsigned char)raw[2 * i] | ((unsigned char)raw[2 * i + 1] << 8)));

    // Hand-made LZ4: literal "ab", then a 6-byte overlapping match at offset 2 -> "abababab".
    const std::string lz4(
        "\x22"
        "ab\x02\x00",
        5);
    // Token 0x22 stands for 2 literals and a match of 2 + 4 = 6 bytes, which makes the claimed 8.
    // The match reads bytes it has itself just written, so it must be copied one byte after the
    // other.
    attrs = "geometry=\"8:1:1\" sampleFormat=\"UInt8\" compression=\"lz4:8\" " + At(lz4.size());
    img = Read(File(Xml(attrs, ""), lz4));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(img.Planes[0][0][i], double(i % 2 ? 'b' : 'a'));
    // Long literal run: token 15, extension bytes 255 and 3 -> 15 + 255 + 3 = 273 literals.
    std::string lit(273, 'q');
    std::string longLz4 = std::string("\xf0\xff\x03", 3) + lit;
    img = Read(File(
        Xml("geometry=\"273:1:1\" sampleFormat=\"UInt8\" compression=\"lz4hc:273\" " + At(longLz4.size()),
            ""),
        longLz4));
    EXPECT_EQ(img.Planes[0][0][272], double('q'));

    struct Case {
        std::string compression, extra, block, message;
    };
    // Offset 0 would copy from the byte about to be written. The literal is split after the escape
    // because "a" and "b" are hex digits and would become part of it; the explicit length 5 keeps
    // the zero bytes.
    const std::string off0(
        "\x22"
        "ab\x00\x00",
        5);
    // Offset 3 reaches before the start of the output, as only two bytes exist when the match
    // begins.
    const std::string offBack(
        "\x22"
        "ab\x03\x00",
        5);
    // The first five rows fail on the attribute itself; 3000000000 is above the 32-bit signed
    // limit 2147483647. In the subblock rows, 500 exceeds the stored block and 9 exceeds the 8
    // bytes claimed. With zlib:16 the single subblock unpacks correctly but yields 8 bytes, so the
    // totals disagree.
    const Case cases[] = {
        {"lz4", "", "", "bad compression \"lz4\""},
        {"lzma:8", "", "", "unsupported XISF compression \"lzma\" (zlib, lz4 and lz4hc are read)"},
        {"zlib:-1", "", "", "bad compression size"},
        {"zlib:x", "", "", "bad compression size"},
        {"zlib:3000000000", "", "", "bad compression size"},
        {"lz4:8", "", off0, "LZ4 data damaged"},
        {"lz4:8", "", offBack, "LZ4 data damaged"},
        {"lz4:9", "", lz4, "LZ4 data damaged"},                         // expected size not reached
        {"lz4:7", "", lz4, "LZ4 data damaged"},                         // match passes the expected size
        {"lz4:8", "", std::string("\xf0\xff", 2), "LZ4 data damaged"},  // length runs out of input
        {"zlib:8", "", "not zlib at all", "zlib data damaged"},
        {"zlib:9", "", Zlib("12345678"), "zlib data damaged"},  // shortfall
        {"zlib:8", "subblocks=\"5\"", Zlib("12345678"), "bad subblocks"},
        {"zlib:8", "subblocks=\"500,8\"", Zlib("12345678"), "bad subblock sizes"},
        {"zlib:8", "subblocks=\"4,-1\"", Zlib("12345678"), "bad subblock sizes"},
        {"zlib:8", "subblocks=\"4,9\"", Zlib("12345678"), "bad subblock sizes"},
        {"zlib:16", "subblocks=\"" + std::to_string(Zlib("12345678").size()) + ",8\"", Zlib("12345678"),
         "decompressed size differs"},
        // A claimed size far beyond what 16 bytes can expand to: refused before any buffer exists.
        {"zlib:2000000000", "", Zlib("12345678"), "zlib data damaged"},
        {"lz4:2000000000", "", lz4, "LZ4 data damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compression + " " + c.extra);
        // File writes no block at all for an empty string, which would leave the location outside
        // the file. One dummy byte keeps the compression attribute as the thing under test.
        std::string block = c.block.empty() ? std::string("x") : c.block;
        std::string a = "geometry=\"8:1:1\" sampleFormat=\"UInt8\" compression=\"" + c.compression + "\" " +
                        c.extra + " " + At(block.size());
        EXPECT_EQ(Error(File(Xml(a, ""), block)), c.message);
    }
}

// The layout PixInsight writes for a block embedded in the header: the Image element says
// location="embedded", its <Data> child holds the Base64 text and the block's own attributes
// (compression, subblocks, byte order).
TEST_F(XisfTest, EmbeddedBlockTakesItsAttributesFromTheDataElement) {
    std::string raw;  // UInt16 little-endian, W x H, one channel
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const auto v = static_cast<std::uint16_t>(U16(x, y, 0));
            raw += static_cast<char>(v & 255);
            raw += static_cast<char>(v >> 8);
        }
    // Byte b of sample j lands at b * 384 + j, so all low bytes come first and compress together.
    std::string shuffled;  // byte 0 of every sample, then byte 1
    for (int b = 0; b < 2; ++b)
        for (std::size_t j = 0; j < raw.size() / 2; ++j) shuffled += raw[2 * j + b];
    std::string bigEndian = raw;
    for (std::size_t j = 0; j < bigEndian.size(); j += 2) std::swap(bigEndian[j], bigEndian[j + 1]);
    auto base64 = [](const std::string& bytes) {
        return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
    };
    // The size in the compression attribute counts the raw bytes, 768, not the packed ones and not
    // the Base64 text.
    const std::string n = std::to_string(raw.size());
    // The Image element carries neither compression nor byte order, so the cases below can only
    // decode when the reader takes both from the Data element.
    const std::string image = "geometry=\"" + std::to_string(W) + ":" + std::to_string(H) +
                              ":1\" sampleFormat=\"UInt16\" colorSpace=\"Gray\" location=\"embedded\"";
    struct Case {
        std::string dataAttrs, payload, compression;
    };
    const std::string z = Zlib(shuffled);
    // Plain, shuffled, shuffled with one explicit subblock, and big-endian. All four must give the
    // same pixels.
    const Case cases[] = {
        {"compression=\"zlib:" + n + "\"", Zlib(raw), "zlib:" + n},
        {"compression=\"zlib+sh:" + n + ":2\"", z, "zlib+sh:" + n + ":2"},
        {"compression=\"zlib+sh:" + n + ":2\" subblocks=\"" + std::to_string(z.size()) + "," + n + "\"", z,
         "zlib+sh:" + n + ":2"},
        {"compression=\"zlib:" + n + "\" byteOrder=\"big\"", Zlib(bigEndian), "zlib:" + n},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataAttrs);
        const std::string xml =
            Xml(image, "<Data encoding=\"base64\" " + c.dataAttrs + ">\n" + base64(c.payload) + "\n</Data>");
        TXisfImage img = Read(File(xml));
        EXPECT_EQ(img.Compression, c.compression);
        ASSERT_EQ(img.Planes.size(), 1u);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) ASSERT_EQ(img.Planes[0][y][x], U16(x, y, 0)) << x << "," << y;
        // The header-only read has to report the compression of the Data element as well, though
        // it decodes no pixels.
        TXisfImage info;
        std::string err;
        ASSERT_TRUE(ReadXisfInfo(Write(File(xml), "info.xisf"), info, err)) << err;
        EXPECT_EQ(info.Compression, c.compression);
    }

    // A codec this reader lacks is named, not reported as a short block.
    const std::string zstd =
        Xml(image, "<Data encoding=\"base64\" compression=\"zstd:" + n + "\">" + base64("abc") + "</Data>");
    EXPECT_EQ(Error(File(zstd)), "unsupported XISF compression \"zstd\" (zlib, lz4 and lz4hc are read)");
}

TEST_F(XisfTest, BadFilesGiveClearErrors) {
    const std::string ok = "sampleFormat=\"UInt8\" location=\"inline:hex\"";
    struct Case {
        std::string bytes, message;
    };
    // Sixteen UInt8 samples need 32 hex digits. Some cases below damage this file by cutting it or
    // changing its signature.
    std::string good = File(Xml("geometry=\"16:1:1\" " + ok, std::string(32, '0')));
    // An empty message means that the text comes from the XML parser and only its prefix is
    // checked. The offset 9223372036854775807 plus 9 does not fit in a signed 64-bit number, so
    // the range check must not depend on that sum. Thirty hex digits give 15 bytes, one fewer than
    // the 16 needed.
    const Case cases[] = {
        {"", "not an XISF 1.0 file"},
        {"XISF01", "not an XISF 1.0 file"},
        {"XISF0200" + good.substr(8), "not an XISF 1.0 file"},
        {"XISF0100", "damaged XISF header"},
        {"XISF0100" + LE32(0) + LE32(0) + "<xisf/>", "damaged XISF header"},
        {"XISF0100" + LE32(100000) + LE32(0) + "<xisf/>", "damaged XISF header"},
        {good.substr(0, good.size() - 20), "damaged XISF header"},  // truncated file
        {File("<xisf><Image></xisf>"), ""},                         // parser message checked below
        {File("<xisf><Metadata/></xisf>"), "the XISF file has no image"},
        {File(Xml("geometry=\"16:16\" " + ok, "")),
         "image geometry \"16:16\" not supported (2D images only)"},
        {File(Xml("geometry=\"4:4:4:1\" " + ok, "")), "images with more than 2 dimensions are not supported"},
        {File(Xml("geometry=\"16:0:1\" " + ok, "")), "bad image geometry"},
        {File(Xml("geometry=\"16:x:1\" " + ok, "")), "bad image geometry"},
        {File(Xml("geometry=\"100000:100000:3\" " + ok, "")), "image too large (100000 x 100000 x 3)"},
        {File(Xml("geometry=\"2:2:1\" sampleFormat=\"Int16\" location=\"inline:hex\"", "")),
         "unsupported sample format \"Int16\""},
        {File(Xml("geometry=\"2:2:1\" sampleFormat=\"UInt8\" location=\"attachment:4096:100\"", "")),
         "data block outside the file"},
        {File(Xml("geometry=\"2:2:1\" sampleFormat=\"UInt8\" location=\"attachment:-5:1\"", "")),
         "data block outside the file"},
        {File(Xml("geometry=\"2:2:1\" sampleFormat=\"UInt8\" location=\"attachment:9223372036854775807:9\"",
                  "")),
         "data block outside the file"},
        {File(Xml("geometry=\"2:2:1\" sampleFormat=\"UInt8\" location=\"embedded\"", "")),
         "embedded data without <Data>"},
        {File(Xml("geometry=\"2:2:1\" sampleFormat=\"UInt8\" location=\"url(x)\"", "")),
         "unsupported data location \"url(x)\""},
        {File(Xml("geometry=\"16:1:1\" " + ok, std::string(30, '0'))), "XISF data block too short"},
        {File(Xml("geometry=\"2:2:1\" sampleFormat=\"UInt8\" " + At(3), ""), "abc"),
         "XISF data block too short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // For parser messages, rfind with position 0 can match only at the start of the text,
        // which makes it a prefix test.
        std::string e = Error(c.bytes);
        if (c.message.empty())
            EXPECT_EQ(e.rfind("XISF header: ", 0), 0u) << e;
        else
            EXPECT_EQ(e, c.message);
    }
    // The signature check answers false for an empty and for a missing file, while reading a
    // missing file throws.
    EXPECT_FALSE(IsXisfFile(Write("", "empty.xisf")));
    EXPECT_FALSE(IsXisfFile((dir / "missing.xisf").string()));
    TXisfImage img;
    std::string err;
    EXPECT_THROW(ReadXisfImage((dir / "missing.xisf").string(), img, err), EVexoError);
    // The good file itself reads.
    EXPECT_EQ(Read(good).Width, 16);
}

// Large enough for the multi-threaded decode; interleaved 2-channel UInt16.
TEST_F(XisfTest, LargeImageDecodesEveryRow) {
    // 1200 x 1000 pixels with 2 channels of 2 bytes make a block of 4,800,000 bytes.
    const int w = 1200, h = 1000;
    std::string block;
    block.reserve(std::size_t(w) * h * 4);
    // Neighbouring rows differ by 5, columns by 3 and channels by 1000, so a row decoded to the
    // wrong place is noticed. The maximum is 3597 + 4995 + 1000 = 9592, below the mask.
    auto v = [](int x, int y, int c) { return (x * 3 + y * 5 + c * 1000) & 0xffff; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 2; ++c) {
                // Low byte first, with the channel as the innermost loop: this is the order that
                // pixelStorage "Normal" announces.
                block += char(v(x, y, c) & 255);
                block += char(v(x, y, c) >> 8);
            }
    TXisfImage img =
        Read(File(Xml("geometry=\"" + std::to_string(w) + ":" + std::to_string(h) +
                          ":2\" sampleFormat=\"UInt16\" pixelStorage=\"Normal\" " + At(block.size()),
                      ""),
                  block));
    ASSERT_EQ(img.Planes.size(), 2u);
    for (int c = 0; c < 2; ++c)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) ASSERT_EQ(img.Planes[c][y][x], double(v(x, y, c)));
}
