#include "IFModel.h"

#include <string_view>

namespace vexo {

namespace {

bool SameTextAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

TIFOptics DefaultOptics() { return TIFOptics{}; }

TIFAnalysisOptions DefaultAnalysisOptions() { return TIFAnalysisOptions{}; }

TIFImageItem DefaultImageItem(const std::string& FileName) {
    TIFImageItem item;
    item.File = FileName;
    return item;
}

TIFMeasurement DefaultMeasurement() { return TIFMeasurement{}; }

int UsedImageCount(const TIFMeasurement& M) {
    int n = 0;
    for (const TIFImageItem& item : M.Images)
        if (item.Enabled) ++n;
    return n;
}

std::string TestTypeName(int TestType) {
    switch (TestType) {
        case kTestAutocollimation:
            return "Autocollimation (double pass)";
        case kTestCentreOfCurvature:
            return "Centre of curvature";
        default:
            return "Single pass";
    }
}

std::string TestTypeKey(int TestType) {
    switch (TestType) {
        case kTestCentreOfCurvature:
            return "coc";
        case kTestSinglePass:
            return "singlepass";
        default:
            return "autocollimation";
    }
}

int TestTypeFromKey(const std::string& Key) {
    if (SameTextAscii(Key, "coc")) return kTestCentreOfCurvature;
    if (SameTextAscii(Key, "singlepass")) return kTestSinglePass;
    return kTestAutocollimation;
}

std::string ReliabilityName(int Level) {
    switch (Level) {
        case kReliabilityLimited:
            return "LIMITED";
        case kReliabilityNormal:
            return "NORMAL";
        case kReliabilityHigh:
            return "HIGH";
        default:
            return "LOW";
    }
}

double TestFactor(int TestType) { return TestType == kTestAutocollimation ? 0.5 : 1.0; }

TDoubleImage CopyDoubleImage(const TDoubleImage& Img) { return Img; }

}  // namespace vexo
