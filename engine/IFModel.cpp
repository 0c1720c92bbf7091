/*
 * Makes the default records from the header's member initialisers, so a default is changed there
 * and not here, counts the enabled images, and turns test types and reliability grades into text.
 * The functions keep no state, and a number outside the known values gets a fallback instead of an
 * error.
 */
#include "IFModel.h"

namespace vexo {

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

// Round-trips through TestTypeFromKey for 0, 1 and 2. A value such as 5 gets the key
// "autocollimation" and so reads back as 0, though TestTypeName shows it as "Single pass".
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
    if (SameTextNoCase(Key, "coc")) return kTestCentreOfCurvature;
    if (SameTextNoCase(Key, "singlepass")) return kTestSinglePass;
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
