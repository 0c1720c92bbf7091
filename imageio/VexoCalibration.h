// Calibration frames of a measurement: darks, flats, flat darks and bias frames as four
// file lists, their names and summary, the numbered list keys of the set file (paths
// relative to the set file's folder), and the record of the combined masters.
#pragma once

#include <array>
#include <string>
#include <vector>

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
    bool Valid = false;     // at least one master built and no error
    std::string Error;      // error of the last build, or "No calibration frame chosen."
    std::string Signature;  // the file names and times the record was built from
    bool HasDark = false;
    bool HasBias = false;
    bool HasFlat = false;
    TVexoRawImage Dark;
    TVexoRawImage Bias;
    TVexoRawImage Flat;         // normalised to a median of 1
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

// ---- masters ----------------------------------------------------------------------------

// The loaded frames of one kind.
using TRawArray = std::vector<TVexoRawImage>;

// Builds the masters from the merged lists (single dark first) unless Masters was built from
// the very same files and time stamps, in which case it is returned as it is (a failed build
// too). Never raises; Error = Masters.Error, empty on success.
void BuildCalibMasters(std::string& error, const TVexoCalibFiles& files, TVexoCalibMasters& masters);
// Loads and checks the frames of one kind; raises EVexoError on the first problem.
void LoadCalibFrames(TRawArray& frames, const TVexoCalibFiles& files, TVexoCalibKind kind,
                     double& meanExposure);
// One plane: a copy ("1 file"), two: their mean ("2 files, mean"), more: the per-pixel median
// in single precision ("n files, median"). The planes must have equal size.
void CombineFrames(TDoubleImage& master, const std::vector<TDoubleImage>& planes, std::string& description);
// Median of about a million finite samples on a regular grid; 0 when there are none.
double ImageMedian(const TDoubleImage& img);
// Flat / its median, cells that come out NaN or below 0.05 set to 1 and counted in Corrected.
// Raises EVexoError when the median is not positive.
void NormaliseFlat(TDoubleImage& normalised, const TDoubleImage& flat, double& median, int& corrected);
// Factor that scales the thermal part (dark - bias) of a dark of exposure TDark to an image of
// exposure TImage; 1 when an exposure is unknown or the two agree within 2 %.
double ThermalScale(double tDark, double tBias, double tImage);
// Exposure time of an image file in seconds; 0 when unknown.
double FrameExposureTime(const std::string& fileName);

// ---- applying the masters -----------------------------------------------------------------

// Plane := (plane - offset) / flat + median of the offset, every part optional; pixels at or
// above 0.995 MaxValue stay. Channel is the channel the plane was taken from (0 counts as
// luminance). False with Error and the plane unchanged when the masters do not fit it.
bool ApplyCalibration(TDoubleImage& plane, const TVexoCalibMasters& masters, bool isColour, int channel,
                      double maxValue, double exposure, std::string& error);
// Builds masters from Files into a record of its own and describes them in a few lines, or
// "ERROR: " and the build error.
void CalibReport(std::string& text, const TVexoCalibFiles& files);

}  // namespace vexo
