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
            const double x = (c + 0.5) / n * 2 - 1, y = 1 - (r + 0.5) / n * 2;
            if (x * x + y * y <= 1) {
                mask[r][c] = 1;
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
    EXPECT_EQ(item.Pupil.R, item.Image.width() / 2.0);
    EXPECT_EQ(item.MaxValue, 1);
    EXPECT_NE(item.Info.find("lambda 632.8 nm, diameter 200.0 mm"), std::string::npos) << item.Info;

    TIFImageItem bad;
    bad.File = (dir / "short.wft").string();
    std::ofstream(bad.File) << "3 3\n1\n";
    LoadImageItem(err, bad, 0, TVexoCalibMasters());
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(bad.Loaded);
    EXPECT_EQ(bad.Error, err);
    fs::remove_all(dir);
}
