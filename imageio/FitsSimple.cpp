#include "FitsSimple.h"

namespace vexo {

bool IsFitsFile(const std::string&) { return false; }
bool ReadFitsHeader(std::istream&, TFitsHeader& header) {
    header = TFitsHeader{};
    return false;
}
bool ReadFitsGray(const std::string&, TDoubleImage& image, TFitsHeader& header) {
    image.clear();
    header = TFitsHeader{};
    throw EVexoError("FITS files cannot be read yet.");
}
void ReadFitsColorHeader(std::istream&, TFitsHeader& header, TFitsColorInfo& info) {
    header = TFitsHeader{};
    info = TFitsColorInfo{};
    throw EVexoError("FITS files cannot be read yet.");
}
bool ReadFitsColor(const std::string& fileName, TFitsRGBImage& rgb, TFitsHeader& header, TFitsColorInfo& info) {
    return ReadFitsColor(fileName, TFitsColorOptions{}, rgb, header, info);
}
bool ReadFitsColor(const std::string&, const TFitsColorOptions&, TFitsRGBImage& rgb, TFitsHeader& header,
                   TFitsColorInfo& info) {
    rgb = TFitsRGBImage{};
    header = TFitsHeader{};
    info = TFitsColorInfo{};
    throw EVexoError("FITS files cannot be read yet.");
}

}  // namespace vexo
