#include "VexoBatchGuard.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "VexoAtomicWrite.h"
#include "VexoCommon.h"
#include "VexoTypes.h"

namespace vexo {

namespace {

// Throw sites are recorded only once a guard wants them: every throw then costs a stack walk.
std::atomic<bool> gRecordThrowSites{false};

constexpr int kMaxFrames = 64;
constexpr int kRecordedThrows = 8;

struct TThrowSite {
    const void* Object = nullptr;  // the thrown object
    void* Frames[kMaxFrames];
    int Count = 0;
};

// The last throws of this thread; an exception is matched to its record by its object.
struct TThrowSites {
    TThrowSite Sites[kRecordedThrows];
    int Next = 0;
    int Used = 0;
};

thread_local TThrowSites tThrowSites;

const TThrowSite* FindThrowSite(const void* object) {
    const TThrowSites& s = tThrowSites;
    for (int i = 1; i <= s.Used; ++i) {
        const TThrowSite& site = s.Sites[(s.Next - i + kRecordedThrows) % kRecordedThrows];
        if (site.Object == object) return &site;
    }
    // Without a match (an exception that is no std::exception), the most recent throw.
    return s.Used > 0 ? &s.Sites[(s.Next - 1 + kRecordedThrows) % kRecordedThrows] : nullptr;
}

std::string Demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// "module(symbol+0x12) [0x...]" with the symbol demangled where it is a C++ name.
std::string FrameText(void* address) {
    char** symbols = backtrace_symbols(&address, 1);
    if (!symbols) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "[%p]", address);
        return buf;
    }
    std::string text = symbols[0];
    std::free(symbols);
    const size_t open = text.find('(');
    const size_t plus = text.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
        const std::string mangled = text.substr(open + 1, plus - open - 1);
        text = text.substr(0, open + 1) + Demangle(mangled.c_str()) + text.substr(plus);
    }
    return text;
}

// Class name and message of an exception; the address of a std::exception object, which
// identifies its throw site.
void DescribeException(std::exception_ptr error, std::string& className, std::string& message,
                       const void*& object) {
    className = "unknown exception";
    message.clear();
    object = nullptr;
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        object = &e;
        className = Demangle(typeid(e).name());
        message = e.what();
    } catch (...) {
        if (const std::type_info* t = abi::__cxa_current_exception_type()) className = Demangle(t->name());
    }
}

std::unique_ptr<TVexoBatchGuard> gGuard;

}  // namespace

TApplicationExceptionHandler ApplicationExceptionHandler;

bool HandleApplicationException(QObject* sender, std::exception_ptr error) {
    if (!ApplicationExceptionHandler) return false;
    ApplicationExceptionHandler(sender, error);
    return true;
}

TVexoApplication::TVexoApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TVexoApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!HandleApplicationException(receiver, error)) {
            std::string cls, msg;
            const void* object = nullptr;
            DescribeException(error, cls, msg, object);
            std::fprintf(stderr, "VexoIF: %s: %s\n", cls.c_str(), msg.c_str());
        }
        return false;
    }
}

std::string ExceptionMessageLine(std::exception_ptr error) {
    std::string cls, msg;
    const void* object = nullptr;
    DescribeException(error, cls, msg, object);
    return "unexpected error: " + cls + ": " + msg;
}

namespace {

// A message of several lines keeps them, each ended like every other line of the report.
std::string WithCrLf(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += "\r\n";
        } else {
            out += text[i];
        }
    }
    return out;
}

void WriteReport(const std::string& fileName, const std::string& messageLine, const TThrowSite* site) {
    std::string text = WithCrLf(messageLine) + "\r\n";
    if (site && site->Count > 0) {
        text += FrameText(site->Frames[0]) + "\r\n";
        for (int i = 1; i < site->Count; ++i) text += FrameText(site->Frames[i]) + "\r\n";
    } else {
        text += "(no stack trace recorded)\r\n";
    }
    WriteFileAtomicOrThrow(fileName, text);
}

}  // namespace

void WriteExceptionReport(const std::string& fileName, const std::string& messageLine) {
    WriteReport(fileName, messageLine, FindThrowSite(nullptr));
}

void TVexoBatchGuard::HandleException(QObject* /*sender*/, std::exception_ptr error) {
    if (Handling) std::_Exit(1);
    Handling = true;
    try {
        std::string cls, msg;
        const void* object = nullptr;
        DescribeException(error, cls, msg, object);
        const std::string line = "unexpected error: " + cls + ": " + msg;
        try {
            WriteReport(OutDir + "exception.txt", line, FindThrowSite(object));
        } catch (...) {
        }
        try {
            TVexoContractResult result;
            InitContractResult(result, Module, ProgramFileVersion());
            result.Status = "failed";
            result.Warnings = line;
            result.SetFile = JobFile;
            const double nan = std::nan("");
            result.WavelengthNm = result.DiameterMm = result.RmsNm = result.PvNm = result.Strehl =
                result.RmsUncNm = nan;
            std::string ignored;
            WriteContractResult(OutDir, result, ignored);
        } catch (...) {
        }
        WriteContractStatus(OutDir, "failed", 100, line);
    } catch (...) {
    }
    std::fflush(nullptr);
    std::_Exit(1);
}

TVexoBatchGuard* BatchGuard() { return gGuard.get(); }

void InstallBatchGuard(const TVexoContract& contract, const std::string& module) {
    if (!contract.Active || !contract.Batch || contract.OutDir.empty()) return;
    if (!gGuard) gGuard = std::make_unique<TVexoBatchGuard>();
    std::string dir = contract.OutDir;
    if (dir.back() != '/') dir += '/';
    gGuard->OutDir = dir;
    gGuard->Module = module;
    gGuard->JobFile = contract.JobFile;
    gRecordThrowSites.store(true, std::memory_order_relaxed);
    ApplicationExceptionHandler = [](QObject* sender, std::exception_ptr error) {
        gGuard->HandleException(sender, error);
    };
}

}  // namespace vexo

// Every throw of the program passes here; while a guard is installed the stack of the throw
// is recorded so that the guard can report where an exception was raised, not where it was
// caught. The real routine of the C++ run-time library does the throwing.
namespace {
using TCxaThrow = void (*)(void*, std::type_info*, void (*)(void*));
}

// g++ declares __cxa_throw itself at the first throw, with void* for the type information;
// <cxxabi.h> declares it with std::type_info*, and clang requires a definition to match that.
// So the routine is defined under another name that carries the run-time library's symbol
// name, which neither compiler checks against its own declarations.
extern "C" void VexoRecordingCxaThrow(void* object, std::type_info* type,
                                      void (*destructor)(void*)) __asm__("__cxa_throw");
extern "C" void VexoRecordingCxaThrow(void* object, std::type_info* type, void (*destructor)(void*)) {
    static TCxaThrow real = reinterpret_cast<TCxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
    if (vexo::gRecordThrowSites.load(std::memory_order_relaxed)) {
        vexo::TThrowSites& s = vexo::tThrowSites;
        vexo::TThrowSite& site = s.Sites[s.Next];
        void* frames[vexo::kMaxFrames + 1];
        const int n = backtrace(frames, vexo::kMaxFrames + 1);
        // Frame 0 is this routine; the first recorded frame is the code that raised.
        site.Count = n > 1 ? n - 1 : 0;
        if (site.Count > 0)
            std::memcpy(site.Frames, frames + 1, sizeof(void*) * static_cast<size_t>(site.Count));
        // A std::exception object caught by reference has this address; a class whose
        // std::exception base is not at offset 0 simply falls back to the most recent throw.
        site.Object = object;
        s.Next = (s.Next + 1) % vexo::kRecordedThrows;
        if (s.Used < vexo::kRecordedThrows) ++s.Used;
    }
    if (!real) std::abort();
    real(object, type, destructor);
    std::abort();
}
