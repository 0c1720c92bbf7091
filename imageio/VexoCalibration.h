// Calibration frames of a measurement: darks, flats, flat darks and bias frames as four
// file lists, their names and summary, the numbered list keys of the set file (paths
// relative to the set file's folder), and the record of the combined masters.
#pragma once

#include <array>
#include <string>

#include "VexoImageLoad.h"
#include "VexoIni.h"
#include "VexoTypes.h"

namespace vexo {

enum TVexoCalibKind : int { vckDark = 0, vckFlat = 1, vckFlatDark = 2, vckBias = 3 };
constexpr int kVexoCalibKindCount = 4;

// The file names of each kind, in the user's order; indexed by TVexoCalibKind.
using TVexoCalibFiles = std::array<TStringArray, kVexoCalibKindCount>;

// The combined master frames; never stored in a file.
struct TVexoCalibMasters {
    bool Valid = false;       // at least one master built and no error
    std::string Error;        // error of the last build, or "No calibration frame chosen."
    std::string Signature;    // the file names and times the record was built from
    bool HasDark = false;
    bool HasBias = false;
    bool HasFlat = false;
    TVexoRawImage Dark;
    TVexoRawImage Bias;
    TVexoRawImage Flat;       // normalised to a median of 1
    double DarkExposure = 0.0;  // mean exposure of the darks, seconds; 0 = unknown
    double BiasExposure = 0.0;
    std::int32_t FlatPixelsNotCorrected = 0;
    std::string Description;
};

// "Dark", "Flat", "FlatDark", "Bias": the set file's list keys.
std::string CalibKindKey(TVexoCalibKind kind);
// "Dark", "Flat", "Flat dark", "Bias (offset)" (any value beyond vckFlatDark gives the last).
std::string CalibKindName(TVexoCalibKind kind);

// Files with SingleDark (when not blank) put in front of the dark list.
TVexoCalibFiles MergeSingleDark(const TVexoCalibFiles& files, const std::string& singleDark);
// The first dark taken out as SingleDark ("" when there is none); the rest in Files.
void SplitSingleDark(const TVexoCalibFiles& lists, std::string& singleDark, TVexoCalibFiles& files);
int CalibFileCount(const TVexoCalibFiles& files);
// "not chosen", the one dark's file name, or e.g. "dark 3, flat 5, flat dark 2 file(s)".
std::string CalibFilesSummary(const std::string& singleDark, const TVexoCalibFiles& files);

// Keys "Dark2".., "Flat1".., "FlatDark1".., "Bias1".. with paths relative to BaseFolder
// (the darks given here are those after the single dark).
void WriteCalibFiles(TVexoIni& ini, const std::string& section, const std::string& baseFolder,
                     const TVexoCalibFiles& files);
// Reads the lists back; each list ends at its first missing or empty key. Values written
// on Windows (with '\') are understood.
void ReadCalibFiles(const TVexoIni& ini, const std::string& section, const std::string& baseFolder,
                    TVexoCalibFiles& files);

}  // namespace vexo
