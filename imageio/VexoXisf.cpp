#include "VexoXisf.h"

namespace vexo {

bool IsXisfFile(const std::string&) { return false; }
bool ReadXisfInfo(const std::string&, TXisfImage& img, std::string& error) {
    img = TXisfImage{};
    error = "XISF files cannot be read yet";
    return false;
}
bool ReadXisfImage(const std::string& fileName, TXisfImage& img, std::string& error) {
    return ReadXisfInfo(fileName, img, error);
}

}  // namespace vexo
