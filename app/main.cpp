// VexoIF program entry. Until the main window stands, the program loads the images named
// on the command line (or the bundled example) and reports what the image input makes of
// them: size, colour, full scale and the analysis channel.
#include <QCoreApplication>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "VexoCommon.h"
#include "VexoImageLoad.h"

namespace {

std::string FindExample() {
    const char* name = "examples/interferogram-synthetic.png";
    for (const std::string& dir :
         {std::string("./"), vexo::ExecutableFolder() + "../", vexo::ExecutableFolder() + "../../"}) {
        std::error_code ec;
        if (std::filesystem::exists(dir + name, ec))
            return std::filesystem::path(dir + name).lexically_normal().string();
    }
    return {};
}

int Report(const std::string& file) {
    vexo::TVexoRawImage img;
    std::string error;
    bool ok = false;
    try {
        ok = vexo::LoadRawImage(file, img, error);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!ok) {
        std::printf("%s: %s\n", file.c_str(), error.c_str());
        return 1;
    }
    vexo::TDoubleImage plane;
    int used = 0;
    vexo::SelectChannel(img, 0, plane, used);
    const int hot = vexo::RemoveHotPixels(plane, 8);
    std::printf(
        "%s: %d x %d pixels, %s, full scale %s, channel %s (auto), %d hot pixel(s), binned by %d for 1024\n",
        file.c_str(), plane.width(), plane.height(), img.IsColour ? "colour" : "monochrome",
        vexo::FormatFixedInv(img.MaxValue, 0).c_str(), vexo::ChannelName(used).c_str(), hot,
        vexo::BinFactor(plane.width(), plane.height(), 1024));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("VexoIF");
    std::printf("VexoIF %s (%s)\n", vexo::ProgramFileVersion().c_str(), vexo::PlatformName().c_str());
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) files.emplace_back(argv[i]);
    if (files.empty()) {
        const std::string example = FindExample();
        if (example.empty()) {
            std::printf("usage: VexoIF image-file...\n");
            return 2;
        }
        files.push_back(example);
    }
    int rc = 0;
    for (const auto& f : files) rc |= Report(f);
    return rc;
}
