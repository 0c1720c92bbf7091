// Start-up of VexoIF: the command line, the choice of the mode (self-test, a job of the host
// program, files to open, or the empty window), the message loop and the exit code.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VexoContract.h"
#include "VexoTypes.h"

namespace vexo {

class TIFMainForm;

// The process exit code that the self-test, a batch job or the batch guard leave; 0 otherwise.
extern int VexoExitCode;

enum TVexoStartMode { smTestSet, smContract, smFiles, smEmpty };

struct TVexoCommandLine {
    std::string TestSet;     // value after "--test-set=" (the last such argument)
    TStringArray Files;      // every argument that is neither empty nor starts with '-'
    TVexoContract Contract;  // the job options of the whole command line
};

// Arguments 1..n of the process as one record.
TVexoCommandLine ScanCommandLine(const std::vector<std::string>& args);
// The first mode that applies: self-test, contract job, files, nothing.
TVexoStartMode ChooseStartMode(const TVexoCommandLine& cmd);
// Starts the chosen mode on a created main window (it shows the window itself).
void StartMode(TIFMainForm& form, const TVexoCommandLine& cmd);

// Creates the main window through Create once the batch guard of a batch job is installed,
// so that an exception while the window is built still reports the job as failed (the guard
// ends the process). Without a guard the exception's message goes to stderr and the result
// is null.
std::unique_ptr<TIFMainForm> CreateMainWindow(const TVexoCommandLine& cmd,
                                              const std::function<std::unique_ptr<TIFMainForm>()>& create);

// The program: toolkit, main window, mode, message loop. Returns the exit code.
int RunVexoIF(int argc, char** argv);

}  // namespace vexo
