/*
 * Writes small synthetic .wft files into a temporary folder named after the process id and loads
 * them through LoadImageItem as if they were pictures. One map and mask feed both the complete
 * file and the one whose wavelength line is cut out; a truncated file between them covers the
 * error path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "IFCore.h"
#include "VexoWft.h"

using namespace vexo;
namespace fs = std::filesystem;

TEST(WftItem, LoadsAsAnInterferogramItem) {
    const fs::path dir = fs::temp_directory_path() / ("vexo_wftitem_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const int n = 64;
    TDoubleImage map(n, n, 0.0);
    TByteMask mask(n, n, 0);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            // Cell centres, not edges: with n = 64, x runs from -0.984375 to 0.984375, and y is
            // positive in the top row.
            const double x = (c + 0.5) / n * 2 - 1, y = 1 - (r + 0.5) / n * 2;
            if (x * x + y * y <= 1) {
                mask[r][c] = 1;
                // Pure defocus, from about -40 at the centre to +40 at the rim.
                map[r][c] = 40 * (2 * (x * x + y * y) - 1);
            }
        }
    const std::string file = (dir / "mirror.WFT").string();
    WriteWftFile(file, map, mask, 632.8, 200, 2000, 0, 0, 0, false);

    TIFImageItem item;
    item.File = file;
    std::string err;
    LoadImageItem(err, item, 0, TVexoCalibMasters());
    ASSERT_TRUE(err.empty()) << err;
    EXPECT_TRUE(item.Loaded);
    EXPECT_TRUE(item.Pupil.Valid);
    EXPECT_FALSE(item.Pupil.Manual);
    // The disc touches all four sides of the grid, so its radius is half the width at whatever
    // size the map is loaded.
    EXPECT_EQ(item.Pupil.R, item.Image.width() / 2.0);
    EXPECT_EQ(item.MaxValue, 1);
    EXPECT_NE(item.Info.find("lambda 632.8 nm, diameter 200.0 mm"), std::string::npos) << item.Info;

    TIFImageItem bad;
    bad.File = (dir / "short.wft").string();
    // The first line announces 3 x 3 values but a single one follows.
    std::ofstream(bad.File) << "3 3\n1\n";
    LoadImageItem(err, bad, 0, TVexoCalibMasters());
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(bad.Loaded);
    EXPECT_EQ(bad.Error, err);

    // Without a wavelength or a diameter, with an offset central shadow: the info says what was
    // assumed, and the shadow's y offset turns from the file's upward count to image rows.
    const std::string full = (dir / "full.wft").string();
    WriteWftFile(full, map, mask, 632.8, 0, 2000, 0.3, 0.1, 0.2, false);
    std::string text;
    {
        std::ifstream in(full, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::size_t lambdaAt = text.find("Lambda ");
    ASSERT_NE(lambdaAt, std::string::npos);
    // The count includes the newline, so no blank line stays behind to shift the lines that
    // follow.
    text.erase(lambdaAt, text.find('\n', lambdaAt) + 1 - lambdaAt);
    const std::string bare = (dir / "bare.wft").string();
    std::ofstream(bare, std::ios::binary) << text;
    TIFWftData data;
    // Imported directly as well, to give reference values for the shadow.
    ImportWftFile(err, bare, 0, 8, data);
    ASSERT_EQ(err, "");
    TIFImageItem b = DefaultImageItem(bare);
    LoadImageItem(err, b, 0, TVexoCalibMasters());
    ASSERT_EQ(err, "");
    const std::string n2 = std::to_string(b.Image.height());
    EXPECT_EQ(b.Info, "wavefront .wft 64 x 64 (map " + n2 + " x " + n2 +
                          "), lambda not given - 550 nm assumed, obstruction 30.0 %");
    EXPECT_DOUBLE_EQ(b.Pupil.Obstruction, data.ObstructionRatio);
    EXPECT_DOUBLE_EQ(b.Pupil.ObsDX, data.ObsOffsetX);
    // With a zero offset the sign check below would pass even without the flip.
    EXPECT_NE(data.ObsOffsetY, 0.0);
    EXPECT_DOUBLE_EQ(b.Pupil.ObsDY, -data.ObsOffsetY);
    // Pixel centres lie on whole numbers: 64 rows would put the centre at 31.5.
    EXPECT_EQ(b.Pupil.CX, b.Image.height() / 2.0 - 0.5);
    fs::remove_all(dir);
}
