/*
 * Tests the raw reader on small DNG files made in memory, so no camera samples are needed. MakeDng
 * fills a TDngWriter with tags and pixels, the fixture writes the bytes to a folder of its own,
 * and the public functions read them back. One file holds a Bayer mosaic that must return sample
 * for sample, the other three linear planes that LibRaw develops. Tests that need pixels skip
 * themselves without LibRaw; the others check extensions, error texts and NaN exposures.
 */
#include "VexoCameraRaw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "VexoCommon.h"

using namespace vexo;

namespace {

// A minimal little-endian DNG: one uncompressed 16-bit strip, either a 2 x 2 CFA mosaic or a
// three-sample linear raw image. Tags follow the TIFF 6 / DNG 1.4 specifications.
class TDngWriter {
  public:
    // The second argument of Put is the TIFF field type, and the count is in values, not bytes.
    void Short(int tag, std::vector<std::uint16_t> v) { Put(tag, 3, v.size(), Bytes(v)); }
    void Long(int tag, std::uint32_t v) { Put(tag, 4, 1, Bytes(std::vector<std::uint32_t>{v})); }
    void Byte(int tag, std::vector<std::uint8_t> v) {
        Put(tag, 1, v.size(), std::string(v.begin(), v.end()));
    }
    // The count includes the closing zero byte, so "Vexo" takes 5 bytes and no longer fits inside
    // its entry.
    void Ascii(int tag, const std::string& s) { Put(tag, 2, s.size() + 1, s + '\0'); }
    // Takes numerators and denominators in turn, so {1, 250} is one value. Type 5 is the unsigned
    // and type 10 the signed rational.
    void Rational(int tag, int type, std::vector<std::int32_t> numDen) {
        Put(tag, type, numDen.size() / 2, Bytes(numDen));
    }

    // Lays out the 8-byte header, the directory, the long values and the pixels in that order.
    // With 22 tags the directory takes 2 + 12 * 22 + 4 = 270 bytes, so the long values begin at
    // 278. Their positions are fixed in a first pass, because the entries written in the second
    // refer to them and to the pixels behind them.
    std::string Build(const std::string& pixels) {
        const std::size_t n = tags_.size();
        const std::size_t ifdSize = 2 + 12 * n + 4;
        std::size_t extra = 8 + ifdSize;
        std::string ifd = U16(static_cast<std::uint16_t>(n)), tail;
        std::size_t pixelPos = 0;
        // Out-of-line values after the IFD, pixels last.
        std::map<int, std::size_t> valuePos;
        for (auto& [tag, t] : tags_)
            if (t.data.size() > 4) {
                valuePos[tag] = extra + tail.size();
                tail += t.data;
                // TIFF wants values at even offsets, so a 5-byte text is padded to 6 before the
                // next one.
                if (tail.size() % 2) tail += '\0';
            }
        pixelPos = extra + tail.size();
        for (auto& [tag, t] : tags_) {
            ifd += U16(static_cast<std::uint16_t>(tag)) + U16(static_cast<std::uint16_t>(t.type)) +
                   U32(static_cast<std::uint32_t>(t.count));
            // The strip offset is known only now, so whatever was stored for this tag is ignored.
            if (tag == 273) {
                ifd += U32(static_cast<std::uint32_t>(pixelPos));
            } else if (t.data.size() > 4) {
                ifd += U32(static_cast<std::uint32_t>(valuePos[tag]));
            } else {
                std::string d = t.data;
                // Values of up to four bytes sit in the entry itself, at its start: a short 1
                // becomes 01 00 00 00.
                d.resize(4, '\0');
                ifd += d;
            }
        }
        // A next-directory offset of zero ends the chain.
        ifd += U32(0);
        // The explicit length keeps the zero byte in the signature, which would otherwise end the
        // string.
        return std::string("II*\0", 4) + U32(8) + ifd + tail + pixels;
    }

  private:
    struct TTag {
        int type;
        std::size_t count;
        std::string data;
    };
    // The ordered map yields the tags in ascending order, as TIFF requires, and setting a tag
    // again replaces it.
    std::map<int, TTag> tags_;
    void Put(int tag, int type, std::size_t count, std::string data) {
        tags_[tag] = {type, count, std::move(data)};
    }
    static std::string U16(std::uint16_t v) { return std::string{char(v & 255), char(v >> 8)}; }
    static std::string U32(std::uint32_t v) { return U16(v & 0xffff) + U16(v >> 16); }
    // Copies the machine's own byte order, so the values agree with the "II" header only on a
    // little-endian host.
    template <class T>
    static std::string Bytes(const std::vector<T>& v) {
        std::string s(v.size() * sizeof(T), '\0');
        std::memcpy(s.data(), v.data(), s.size());
        return s;
    }
};

// The value callback is asked for every sample in file order, with c always 0 for a mosaic and 0
// to 2 for linear data. Being a plain function pointer, it accepts only lambdas without captures.
std::string MakeDng(int w, int h, bool cfa, std::uint16_t (*value)(int x, int y, int c), bool withShutter) {
    TDngWriter d;
    const int spp = cfa ? 1 : 3;
    d.Long(254, 0);
    d.Long(256, w);
    d.Long(257, h);
    d.Short(258, std::vector<std::uint16_t>(spp, 16));
    d.Short(259, {1});
    d.Short(262, {static_cast<std::uint16_t>(cfa ? 32803 : 34892)});
    d.Ascii(271, "Vexo");
    d.Ascii(272, "Test Sensor");
    d.Long(273, 0);  // patched by Build
    d.Short(274, {1});
    d.Short(277, {static_cast<std::uint16_t>(spp)});
    d.Long(278, h);
    // One strip holds the whole image; a 64 x 48 mosaic takes 64 * 48 * 1 * 2 = 6144 bytes.
    d.Long(279, static_cast<std::uint32_t>(w * h * spp * 2));
    d.Short(284, {1});
    if (cfa) {
        d.Short(33421, {2, 2});
        d.Byte(33422, {0, 1, 1, 2});  // RGGB
    }
    if (withShutter) d.Rational(33434, 5, {1, 250});
    d.Byte(50706, {1, 4, 0, 0});
    d.Ascii(50708, "Vexo Test Sensor");
    // The white level, which the Bayer test expects back as MaxValue.
    d.Short(50717, {4095});
    // Nine fractions forming a 3 x 3 identity matrix.
    d.Rational(50721, 10, {1, 1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1, 1});
    d.Short(50778, {21});
    std::string px;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < spp; ++c) {
                std::uint16_t v = value(x, y, c);
                px += char(v & 255);
                px += char(v >> 8);
            }
    return d.Build(px);
}

// The steps differ along x and y, so shifted or swapped axes would show. The largest value in a 64
// x 48 image is 100 + 441 + 1457 = 1998, below the white level of 4095.
std::uint16_t MosaicValue(int x, int y, int) { return static_cast<std::uint16_t>(100 + 7 * x + 31 * y); }

// Each test gets a folder named after itself, so tests do not see each other's files, and it is
// removed afterwards.
class CameraRawTest : public ::testing::Test {
  protected:
    std::filesystem::path dir;
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              (std::string("craw_test_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string Write(const std::string& name, const std::string& bytes) {
        std::string p = (dir / name).string();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

}  // namespace

TEST(VexoCameraRaw, Extensions) {
    for (const char* e :
         {".cr2", ".CR3", ".crw", ".nef", ".nrw", ".arw", ".srf", ".sr2", ".dng", ".orf", ".rw2",
          ".raf", ".pef", ".srw", ".rwl", ".3fr", ".erf", ".kdc", ".mos", ".mrw", ".x3f", ".iiq"})
        EXPECT_TRUE(IsCameraRawFile(std::string("/a/b") + e)) << e;
    // Covers a name without a dot, a raw extension on a folder, and one that is not last.
    for (const char* n : {"a.tif", "a.fits", "cr2", "/x.nef/a", "a.nef.bak"})
        EXPECT_FALSE(IsCameraRawFile(n)) << n;
}

TEST(VexoCameraRaw, BindingFailuresNameTheCause) {
    std::string err;
    EXPECT_FALSE(CheckLibRawCandidates({"/nowhere/dll/libraw.dll", "/nowhere/libraw.dll"}, err));
    EXPECT_EQ(err, "LibRaw not found (/nowhere/dll/libraw.dll, /nowhere/libraw.dll)");
    // A library that loads but is no LibRaw.
    EXPECT_FALSE(CheckLibRawCandidates({"/nowhere/libraw.so", "libz.so.1"}, err));
    EXPECT_EQ(err, "LibRaw without libraw_init");
}

TEST_F(CameraRawTest, ErrorsBeforeAndWithoutLibRaw) {
    const bool have = LoadLibRaw();
    EXPECT_EQ(LoadLibRaw(), have);  // remembered
    TVexoCameraRaw raw;
    std::string err;
    std::string expectedMissing;
    // A separate binding attempt supplies the text that the remembered one should have stored.
    CheckLibRawCandidates(LibRawCandidates(), expectedMissing);
    std::string empty = Write("empty.nef", "");
    EXPECT_FALSE(ReadCameraRaw(empty, raw, err));
    // Without LibRaw the reader gives up before touching the file, so the missing library is
    // reported and not the empty file.
    EXPECT_EQ(err, have ? "empty file" : expectedMissing);
    if (have) {
        // Unrecognised content is a refusal with text, while a missing file raises.
        EXPECT_FALSE(ReadCameraRaw(Write("junk.cr2", std::string(5000, 'x')), raw, err));
        EXPECT_EQ(err.rfind("LibRaw: ", 0), 0u) << err;
        EXPECT_THROW(ReadCameraRaw((dir / "missing.cr2").string(), raw, err), EVexoError);
    }
    // Exposure: NaN for a missing, empty or foreign file, never an exception.
    EXPECT_TRUE(std::isnan(ReadCameraRawExposure((dir / "missing.cr2").string())));
    EXPECT_TRUE(std::isnan(ReadCameraRawExposure(empty)));
    EXPECT_TRUE(std::isnan(ReadCameraRawExposure(Write("a.tif", "x"))));
}

TEST_F(CameraRawTest, BayerDngGivesTheMosaic) {
    if (!LoadLibRaw()) GTEST_SKIP() << "LibRaw is not installed";
    const int w = 64, h = 48;
    std::string f = Write("bayer.dng", MakeDng(w, h, true, MosaicValue, true));
    TVexoCameraRaw raw;
    std::string err;
    ASSERT_TRUE(ReadCameraRaw(f, raw, err)) << err;
    ASSERT_TRUE(raw.IsBayer);
    EXPECT_EQ(raw.Pattern, "RGGB");
    EXPECT_EQ(raw.MaxValue, 4095.0);  // the sensor's white level, not 65535
    ASSERT_EQ(raw.Mosaic.width(), w);
    ASSERT_EQ(raw.Mosaic.height(), h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ASSERT_EQ(raw.Mosaic[y][x], MosaicValue(x, y, 0)) << x << "," << y;
    EXPECT_TRUE(raw.R.empty());
    // LibRaw keeps the shutter time as a float, hence the small tolerance around 0.004.
    EXPECT_NEAR(ReadCameraRawExposure(f), 1.0 / 250, 1e-9);
    std::string noShutter = Write("noshutter.dng", MakeDng(w, h, true, MosaicValue, false));
    EXPECT_TRUE(std::isnan(ReadCameraRawExposure(noShutter)));
}

TEST_F(CameraRawTest, LinearDngIsDeveloped) {
    if (!LoadLibRaw()) GTEST_SKIP() << "LibRaw is not installed";
    const int w = 32, h = 24;
    // Each plane is constant, 1000, 2000 and 3000, so interpolation or cropping cannot change the
    // ratios between them.
    std::string f = Write(
        "linear.dng",
        MakeDng(
            w, h, false, [](int, int, int c) { return static_cast<std::uint16_t>(1000 * (c + 1)); }, true));
    TVexoCameraRaw raw;
    std::string err;
    ASSERT_TRUE(ReadCameraRaw(f, raw, err)) << err;
    EXPECT_FALSE(raw.IsBayer);
    EXPECT_EQ(raw.MaxValue, 65535.0);
    // Only a non-empty, common shape is required, not the original 32 x 24.
    ASSERT_GT(raw.R.width(), 0);
    EXPECT_TRUE(raw.R.sameShape(raw.G) && raw.R.sameShape(raw.B));
    EXPECT_TRUE(raw.Mosaic.empty());
    // Linear, no white balance: the three planes keep the ratio 1 : 2 : 3 at the centre.
    const double r = raw.R[raw.R.height() / 2][raw.R.width() / 2];
    const double g = raw.G[raw.R.height() / 2][raw.R.width() / 2];
    const double b = raw.B[raw.R.height() / 2][raw.R.width() / 2];
    ASSERT_GT(r, 0);
    // Ratios are compared instead of values, so a common scale factor from development does not
    // matter.
    EXPECT_NEAR(g / r, 2.0, 0.02);
    EXPECT_NEAR(b / r, 3.0, 0.02);
}
