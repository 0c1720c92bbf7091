#include "VexoCameraRaw.h"

#include <cmath>

namespace vexo {

bool IsCameraRawFile(const std::string&) { return false; }
bool LoadLibRaw() { return false; }
bool ReadCameraRaw(const std::string&, TVexoCameraRaw& raw, std::string& error) {
    raw = TVexoCameraRaw{};
    error = "LibRaw not found ()";
    return false;
}
double ReadCameraRawExposure(const std::string&) { return std::nan(""); }

}  // namespace vexo
