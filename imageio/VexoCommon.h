// Conventions shared by the programs of the optics suite: the per-user configuration folder
// and the names of a program's files in it, one-time migration of older files, the user
// guide's path, atomic file replacement, a millisecond clock, the program's version and
// platform text, and where the LibRaw library is looked for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "VexoTypes.h"

namespace vexo {

// The suite's configuration folder with a trailing '/': VEXO_CONFIG_DIR (made absolute)
// when set and not empty, else $XDG_CONFIG_HOME (or ~/.config) + "VexoAnalyser/".
// Not created here.
std::string SuiteConfigDir();

// The running program's name: the executable's name without folder and extension, in the
// letter case of the suite's table of program names when it is one of them.
std::string SuiteProgramName();
// The same rule applied to a given executable file name ("vexoif.exe" gives "VexoIF").
std::string SuiteProgramNameFor(std::string_view exeFileName);

// SuiteConfigDir (created) + Name + ".cfg"; Name empty = SuiteProgramName.
std::string ProgramConfigFile(const std::string& name = {});
// SuiteConfigDir + Name + '/', created; Name empty = SuiteProgramName.
std::string ProgramDataDir(const std::string& name = {});

// Copies the first existing candidate to Target when Target does not exist yet; returns the
// candidate copied, or "" (nothing copied, or the copy failed and was removed).
std::string MigrateLegacyFile(const std::string& target, const TStringArray& candidates);

// The folder of the running executable with a trailing '/'.
std::string ExecutableFolder();
// ExecutableFolder + "Help/" + Name + "-UserGuide.pdf"; Name empty = SuiteProgramName.
std::string UserGuidePath(const std::string& name = {});

// Moves TempName over FinalName, durably (file and folder flushed to disk).
// Errors: "cannot write " + TempName when it does not exist; "cannot replace " + FinalName
// when the move fails (TempName is then deleted).
bool ReplaceFileAtomic(const std::string& tempName, const std::string& finalName, std::string& error);

// Milliseconds since program start (monotonic clock).
double ElapsedMs();

// The build's version text for the running executable; "" for a missing file or a file
// that carries no version we can read.
std::string GetFileVersionText(const std::string& fileName);
std::string ProgramFileVersion();

// Operating system and processor of the build, e.g. "Linux x86_64".
std::string PlatformName();

// Where LibRaw is looked for, in order: beside the executable, then the system's library.
TStringArray LibRawCandidates();

// The program's load address for crash reports; none is reported (0).
std::uintptr_t ProgramLoadAddress();

// Hook for file-dialog filter texts; returns Filter unchanged.
std::string DialogFilterText(const std::string& filter);

}  // namespace vexo
