// Progress and stop, the .wft test and the loading of items and calibration masters.
#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>
#include <vector>

#include "IFCore.h"

using namespace vexo;
namespace fs = std::filesystem;

namespace {

// Clears the global callback on every way out of a test, including a failed assertion or an
// exception. The callback below holds a reference to a local vector, so one left installed would
// write to a dead object in a later test.
struct CallbackReset {
    ~CallbackReset() { IFProgressCallback = nullptr; }
};

// Wipes the directory on each call, so two tests that share a name would delete each other's
// files.
fs::path TestDir(const std::string& name) {
    const fs::path d = fs::path(VEXO_BINARY_DIR) / "ifcore-frame-test" / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// A 16-bit grey PNG with value(row, col).
std::string WritePng16(const fs::path& p, int w, int h, const std::function<int(int, int)>& value) {
    QImage img(w, h, QImage::Format_Grayscale16);
    for (int r = 0; r < h; ++r) {
        // Fetched anew for each row because QImage pads its scan lines to 32 bits: with an odd
        // width the rows are not contiguous.
        auto* line = reinterpret_cast<quint16*>(img.scanLine(r));
        for (int c = 0; c < w; ++c) line[c] = static_cast<quint16>(value(r, c));
    }
    // A failed save is recorded but does not end the test; the path is returned all the same.
    EXPECT_TRUE(img.save(QString::fromStdString(p.string()), "PNG"));
    return p.string();
}

}  // namespace

TEST(IFCoreFrame, CheckStopCallsTheCallback) {
    CallbackReset reset;
    EXPECT_NO_THROW(CheckStop("Pupil", 0.05));  // no callback: nothing happens
    std::vector<std::string> stages;
    // Returning true asks for a stop. Only the stage "FFT" does so, which lets the first call
    // below pass and the second throw.
    IFProgressCallback = [&](const std::string& s, double f) {
        stages.push_back(s + "@" + FormatFixedInv(f, 2));
        EXPECT_TRUE(IFEngineRunning());
        return s == "FFT";
    };
    EXPECT_NO_THROW(CheckStop("Pupil", 0.05));
    try {
        CheckStop("FFT", 0.15);
        FAIL() << "no stop";
    } catch (const EIFStopped& e) {
        EXPECT_STREQ(e.what(), "stopped");
    }
    // The stage that was stopped is in the list too: the callback is asked first and the exception
    // follows from its answer.
    EXPECT_EQ(stages, (std::vector<std::string>{"Pupil@0.05", "FFT@0.15"}));
    // The exception has to unwind the running mark as well, or the engine would count as busy
    // after a stop.
    EXPECT_FALSE(IFEngineRunning());
    // A handler that clears the variable during the call does not pull the callback from under it.
    IFProgressCallback = [](const std::string&, double) {
        // Assigning null destroys the stored function while its body is still executing, so
        // CheckStop has to hold its own copy during the call.
        IFProgressCallback = nullptr;
        return true;
    };
    EXPECT_THROW(CheckStop("Unwrapping", 0.5), EIFStopped);
    EXPECT_FALSE(IFProgressCallback);
}

TEST(IFCoreFrame, WftNames) {
    // Only the ending of the file name counts, in either case: "wft" has no dot, and in
    // "/dir.wft/f" the ending belongs to the directory.
    struct Case {
        const char* name;
        bool wft;
    } cases[] = {{"a.wft", true},        {"/x/B.WFT", true}, {"c.Wft", true},       {"d.wft.png", false},
                 {"e.wftx", false},      {"wft", false},     {"/dir.wft/f", false}, {"", false},
                 {"C:\\m\\g.wFt", true}, {".wft", true}};
    for (const Case& c : cases) EXPECT_EQ(IsWftFile(c.name), c.wft) << c.name;
}

TEST(IFCoreFrame, LoadImageItemPaths) {
    const fs::path dir = TestDir("load");
    const std::string file =
        WritePng16(dir / "img.png", 64, 48, [](int r, int c) { return 1000 + 10 * r + c; });
    TIFImageItem item = DefaultImageItem(file);
    std::string err;
    LoadImageItem(err, item, 0, TVexoCalibMasters{});
    ASSERT_EQ(err, "");
    EXPECT_TRUE(item.Loaded);
    EXPECT_EQ(item.Error, "");
    EXPECT_EQ(item.Image.width(), 64);
    EXPECT_EQ(item.Image.height(), 48);
    // Indexed by row, then column: 1000 + 10 * 3 + 5 = 1035.
    EXPECT_DOUBLE_EQ(item.Image[3][5], 1035);
    EXPECT_EQ(item.Info.rfind("64 x 48 px, ", 0), 0u) << item.Info;
    EXPECT_GT(item.ChannelUsed, 0);

    // A dark master alone: subtracted, the background level kept.
    TVexoCalibMasters m;
    m.Valid = m.HasDark = true;
    m.Dark.R = TDoubleImage(64, 48, 100.0);
    m.Description = "dark (1 file)";
    LoadImageItem(err, item, 0, m);
    ASSERT_TRUE(item.Loaded);
    EXPECT_NE(item.Info.find(", dark frame subtracted"), std::string::npos) << item.Info;
    // 1035 - 100 + 100: the level of the dark is added back, so a uniform dark leaves the value as
    // it was.
    EXPECT_DOUBLE_EQ(item.Image[3][5], 1035);
    m.HasFlat = true;
    m.Flat.R = TDoubleImage(64, 48, 0.5);
    LoadImageItem(err, item, 0, m);
    EXPECT_NE(item.Info.find(", calibrated (dark (1 file))"), std::string::npos) << item.Info;
    // The level is added back after the division by the flat: 935 / 0.5 + 100 = 1970.
    EXPECT_DOUBLE_EQ(item.Image[3][5], (1035 - 100) / 0.5 + 100);
    // Masters of another size: noted, the image loads uncalibrated.
    m.HasFlat = false;
    // Half the image's width. The mismatch goes to CalibrationError and Info, while err stays
    // empty because the load itself succeeds.
    m.Dark.R = TDoubleImage(32, 48, 100.0);
    LoadImageItem(err, item, 0, m);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(item.Loaded);
    EXPECT_NE(
        item.Info.find(", dark frame NOT used: the dark frame has a different size (32 x 48, image 64 x 48)"),
        std::string::npos)
        << item.Info;
    EXPECT_EQ(item.CalibrationError, "the dark frame has a different size (32 x 48, image 64 x 48)");
    // Loading again with fitting masters clears it.
    m.Dark.R = TDoubleImage(64, 48, 100.0);
    LoadImageItem(err, item, 0, m);
    EXPECT_EQ(item.CalibrationError, "");

    // Hot pixels are counted in the info.
    const std::string hot = WritePng16(dir / "hot.png", 64, 48, [](int r, int c) {
        // The other pixels lie between 1000 and 1004, so exactly one stands out and the expected
        // count is 1.
        return (r == 20 && c == 30) ? 60000 : 1000 + ((r * 7 + c * 3) % 5);
    });
    TIFImageItem h = DefaultImageItem(hot);
    LoadImageItem(err, h, 0, TVexoCalibMasters{});
    EXPECT_NE(h.Info.find(", 1 hot pixels"), std::string::npos) << h.Info;
    EXPECT_LT(h.Image[20][30], 2000);

    // A missing file fails this item only, with the reader's text.
    TIFImageItem missing = DefaultImageItem((dir / "none.png").string());
    // Starts as if loaded earlier, to show that a failed load drops the old image and flag.
    missing.Loaded = true;
    missing.Image = TDoubleImage(4, 4, 1.0);
    LoadImageItem(err, missing, 0, TVexoCalibMasters{});
    EXPECT_FALSE(missing.Loaded);
    EXPECT_TRUE(missing.Image.empty());
    EXPECT_EQ(err, missing.Error);
    EXPECT_NE(err.find("File not found"), std::string::npos) << err;

    // A .wft item takes the other branch.
    TIFImageItem w = DefaultImageItem((dir / "x.WFT").string());
    // The file was not created, so this load must fail; only the presence of a message is checked,
    // not its wording.
    LoadImageItem(err, w, 0, TVexoCalibMasters{});
    EXPECT_FALSE(w.Loaded);
    EXPECT_FALSE(err.empty());
}

TEST(IFCoreFrame, PrepareDarkMasters) {
    TIFMeasurement m = DefaultMeasurement();
    m.Dark.Enabled = true;
    m.Dark.Masters.Valid = true;  // stale masters are cleared when no file is chosen
    m.Dark.Masters.HasDark = true;
    std::string err;
    PrepareDarkMasters(err, m);
    EXPECT_EQ(err, "");
    EXPECT_FALSE(m.Dark.Masters.Valid);
    EXPECT_FALSE(m.Dark.Masters.HasDark);

    const fs::path dir = TestDir("masters");
    m.Dark.File = WritePng16(dir / "dark.png", 64, 48, [](int, int) { return 100; });
    // A chosen file is not enough: while disabled, the masters stay invalid.
    m.Dark.Enabled = false;
    PrepareDarkMasters(err, m);
    EXPECT_FALSE(m.Dark.Masters.Valid);
    m.Dark.Enabled = true;
    PrepareDarkMasters(err, m);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(m.Dark.Masters.Valid);
    EXPECT_EQ(m.Dark.Masters.Description, "dark (1 file)");
    // One missing flat fails the whole preparation: the dark that was valid a moment ago is
    // dropped too, and the message gives the file name without its directory.
    m.Dark.Files[vckFlat].push_back((dir / "gone.png").string());
    PrepareDarkMasters(err, m);
    EXPECT_EQ(err, "dark frame: Flat: file not found - gone.png");
    EXPECT_FALSE(m.Dark.Masters.Valid);
}
