// Builds the user guide PDF from its text with the program's own PDF writer, so the guide
// beside the program always matches the build. Usage: VexoMakeUserGuide <text file> <pdf file>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "VexoProtocolPdf.h"
#include "VexoTypes.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: VexoMakeUserGuide <text file> <pdf file>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    vexo::TStringArray lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    std::error_code ec;
    const std::filesystem::path out(argv[2]);
    if (out.has_parent_path()) std::filesystem::create_directories(out.parent_path(), ec);
    std::string error;
    if (!vexo::WriteProtocolPdf(out.string(), "VexoIF user guide", lines, {}, error)) {
        std::cerr << error << "\n";
        return 1;
    }
    return 0;
}
