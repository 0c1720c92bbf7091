// Interferogram set files (".ifset"): an INI text with the optics, the analysis options,
// the calibration frames and the interferograms with their rotations, PSI steps and
// hand-set outlines. Paths inside the set are stored relative to the set file's folder,
// so a set moved together with its images still finds them.
#pragma once

#include <string>

#include "IFModel.h"
#include "VexoIni.h"
#include "VexoTypes.h"

namespace vexo {

// Raised when a set cannot be written; the message says why.
class EIFSetError : public EVexoError {
  public:
    using EVexoError::EVexoError;
};

// Writes the set through FileName + ".tmp", which then replaces FileName in one step, so
// FileName holds either the old or the new set, never a part of one. Raises EIFSetError.
void SaveMeasurement(const TIFMeasurement& M, const std::string& FileName);

// Reads a set. False with the first problem in ErrorText; M is then partial and not to be
// used. Missing keys and unreadable values take their defaults.
bool LoadMeasurement(const std::string& FileName, TIFMeasurement& M, std::string& ErrorText);

// A Double as set-file text: NaN (and infinity) empty, else the shortest invariant text
// that reads back as the same double.
std::string FloatText(double Value);
// A Double key: ',' or '.' accepted; empty, missing or unreadable gives Default.
double ReadSetFloat(const TVexoIni& Ini, const std::string& Section, const std::string& Key, double Default);

// Path as stored in a set whose folder is BaseFolder: empty stays empty, anything else
// becomes relative to BaseFolder.
std::string RelativeToSet(const std::string& Path, const std::string& BaseFolder);
// Stored path back to an absolute one: empty stays empty; an absolute value (drive, share,
// leading '/' or '\') is taken unchanged; anything else is taken relative to BaseFolder.
std::string AbsoluteFromSet(const std::string& Value, const std::string& BaseFolder);

// 1 "luminance", 2 "red", 3 "green", 4 "blue", else "auto".
std::string ChannelKey(int Channel);
// The inverse, any ASCII letter case; anything else 0 (auto).
int ChannelFromKey(const std::string& Key);

}  // namespace vexo
