// The exception guard of batch jobs. Nobody can answer a message box in a batch job, so an
// exception that no handler caught is written to "exception.txt" in the job's output folder
// with the stack where it was raised, the job is reported as failed in result.ini and
// status.ini, and the process ends at once with exit code 1. Interactive runs and the
// self-test keep the default handling (status line and message box).
#pragma once

#include <QApplication>
#include <QObject>
#include <exception>
#include <functional>
#include <string>

#include "VexoContract.h"

namespace vexo {

// The handler of exceptions that reach the message loop; empty = the default handling of
// the caller. Set by InstallBatchGuard.
using TApplicationExceptionHandler = std::function<void(QObject* sender, std::exception_ptr error)>;
extern TApplicationExceptionHandler ApplicationExceptionHandler;

// Hands an exception that an event handler did not catch to ApplicationExceptionHandler.
// False when none is installed (the caller shows the error itself); with the batch guard
// installed it does not return.
bool HandleApplicationException(QObject* sender, std::exception_ptr error);

// The application object of the program: an exception that leaves an event handler goes to
// HandleApplicationException instead of unwinding through the toolkit; without a handler it
// is reported on stderr and the event counts as not handled.
class TVexoApplication : public QApplication {
  public:
    TVexoApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

class TVexoBatchGuard {
  public:
    std::string OutDir;  // with a trailing '/'
    std::string Module;
    std::string JobFile;
    bool Handling = false;

    // Never returns: the process ends with exit code 1.
    [[noreturn]] void HandleException(QObject* sender, std::exception_ptr error);
};

// The process-wide guard; nullptr until InstallBatchGuard acted.
TVexoBatchGuard* BatchGuard();

// Acts only for an active batch job with an output folder: creates the guard once, stores
// the folder, module and job file, and installs its handler. Otherwise nothing changes.
void InstallBatchGuard(const TVexoContract& contract, const std::string& module);

// exception.txt: the message line, the frame where the exception was raised, then every
// recorded frame; CR LF line ends. Raises EVexoError when the file cannot be written.
void WriteExceptionReport(const std::string& fileName, const std::string& messageLine);

// "unexpected error: " + class name + ": " + message of the exception.
std::string ExceptionMessageLine(std::exception_ptr error);

}  // namespace vexo
