/*
 * Handles the exchange with a host program that starts this one with arguments and a shared output
 * folder. The arguments are stored once and parsed into a TVexoContract. Results go to result.ini
 * and progress to status.ini, both through WriteFileAtomic, and a file named stop in the same
 * folder is the host's request to end. Free text is joined to one line before it is written, so a
 * value cannot spill into further INI lines.
 */
#include "VexoContract.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>

#include "VexoAtomicWrite.h"
#include "VexoIni.h"
#include "VexoTypes.h"

namespace fs = std::filesystem;

namespace vexo {

namespace {

// A local static is built on first use, so it is ready whichever source file asks for it first.
std::vector<std::string>& StoredArguments() {
    static std::vector<std::string> args;
    return args;
}

// Works on the text alone after making the path absolute: "/a/b/../c" becomes "/a/c", and links
// are not resolved. On failure the path comes back as given.
std::string AbsolutePath(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(path), ec);
    if (ec) return path;
    return p.lexically_normal().string();
}

// An empty name stays empty; a slash added to it would mean the root folder.
std::string WithTrailingSlash(std::string dir) {
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

}  // namespace

// Replaces the stored arguments, leaving out the program name; a null entry becomes an empty
// string.
void SetContractArguments(int argc, char** argv) {
    auto& a = StoredArguments();
    a.clear();
    for (int i = 1; i < argc; ++i) a.emplace_back(argv[i] ? argv[i] : "");
}

const std::vector<std::string>& ContractArguments() { return StoredArguments(); }

// Accepts only name, '=' and value. "--job=a" gives "a" and "--job=" an empty value, while
// "--jobs=a" fails because an 's' stands where '=' is expected. Without a match the value is not
// touched.
bool MatchOptionValue(const std::string& arg, const std::string& name, std::string& value) {
    if (arg.size() < name.size() + 1 || arg.compare(0, name.size(), name) != 0 || arg[name.size()] != '=')
        return false;
    value = arg.substr(name.size() + 1);
    return true;
}

// Starts from a default contract, so nothing survives from an earlier call. Unknown arguments are
// ignored, and of repeated options the later one counts.
void ParseContract(TVexoContract& contract, const std::vector<std::string>& args) {
    contract = TVexoContract{};
    for (const auto& arg : args) {
        std::string v;
        if (MatchOptionValue(arg, "--job", v)) {
            // An empty value clears a job given earlier, whereas an empty --out leaves the earlier
            // folder in place.
            contract.JobFile = v.empty() ? std::string() : AbsolutePath(v);
        } else if (MatchOptionValue(arg, "--out", v)) {
            if (!v.empty()) contract.OutDir = WithTrailingSlash(AbsolutePath(v));
        } else if (arg == "--batch") {
            contract.Batch = true;
        } else if (arg == "--setup") {
            contract.Setup = true;
        } else if (MatchOptionValue(arg, "--parent-pid", v)) {
            long long pid = 0;
            // Accepts decimal numbers within the 32-bit range; "0x1F" or 4294967296 gives 0.
            contract.ParentPid = (TryStrToIntInv(v, pid) && v.find_first_of("xX$") == std::string::npos &&
                                  pid >= INT32_MIN && pid <= INT32_MAX)
                                     ? static_cast<int>(pid)
                                     : 0;
        }
    }
    // Either a job or an output folder activates the contract; --batch or --setup alone does not.
    contract.Active = !contract.JobFile.empty() || !contract.OutDir.empty();
    // Decided after the loop, so batch wins over setup in whichever order they were given.
    if (contract.Batch) contract.Setup = false;
}

void ParseContractCommandLine(TVexoContract& contract) { ParseContract(contract, ContractArguments()); }

// Starts as failed, so a job that ends early does not report success. The measured values start as
// NaN, which FloatToIni writes as an empty value instead of a misleading 0.
void InitContractResult(TVexoContractResult& result, const std::string& module, const std::string& version) {
    result = TVexoContractResult{};
    result.Module = module;
    result.Version = version;
    result.Status = "failed";
    const double nan = std::nan("");
    result.WavelengthNm = result.DiameterMm = result.RmsNm = result.PvNm = result.Strehl = result.RmsUncNm =
        nan;
}

std::string FloatToIni(double value) {
    if (!std::isfinite(value)) return std::string();
    char buf[64];
    // to_chars ignores the locale, so the decimal sign is a point. Ten significant digits turn 1/3
    // into 0.3333333333 and leave 632.8 as it is. It writes no terminating zero, hence the length
    // from r.ptr.
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 10);
    return std::string(buf, r.ptr);
}

std::string ContractTimeText() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string JoinContractLines(const std::string& text) {
    // Lines end with a break, so the text after the last break (and any empty line) is no
    // entry of its own: "a\r\nb\r\n" is "a | b", never "a | b | ".
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        // Between CR and LF lies an empty piece, which this test skips, so a CR LF pair gives one
        // separator and not two.
        if (end > start) {
            if (!out.empty()) out += " | ";
            out.append(text, start, end - start);
        }
        start = end + 1;
    }
    return out;
}

// Returns false with a text in error when writing fails; exceptions are turned into that text as
// well.
bool WriteContractResult(const std::string& outDir, const TVexoContractResult& r, std::string& error) {
    error.clear();
    try {
        const std::string dir = WithTrailingSlash(outDir);
        const std::string target = dir + "result.ini";
        std::error_code ec;
        // The error code is not examined here: if the folder is missing, the write below is what
        // reports it.
        fs::create_directories(dir, ec);
        TVexoIni ini;
        const char* s = "Result";
        ini.WriteString(s, "Contract", "1");
        ini.WriteString(s, "Module", JoinContractLines(r.Module));
        ini.WriteString(s, "Version", JoinContractLines(r.Version));
        ini.WriteString(s, "Status", JoinContractLines(r.Status));
        ini.WriteString(s, "Reliability", JoinContractLines(r.Reliability));
        ini.WriteString(s, "Warnings", JoinContractLines(r.Warnings));
        ini.WriteString(s, "WavelengthNm", FloatToIni(r.WavelengthNm));
        ini.WriteString(s, "DiameterMm", FloatToIni(r.DiameterMm));
        ini.WriteString(s, "Surface", r.Surface ? "1" : "0");
        ini.WriteString(s, "RmsNm", FloatToIni(r.RmsNm));
        ini.WriteString(s, "PvNm", FloatToIni(r.PvNm));
        ini.WriteString(s, "Strehl", FloatToIni(r.Strehl));
        ini.WriteString(s, "RmsUncNm", FloatToIni(r.RmsUncNm));
        ini.WriteString(s, "Time", ContractTimeText());
        ini.WriteString(s, "Set", JoinContractLines(r.SetFile));
        ini.WriteString("Files", "Wft", JoinContractLines(r.WftFile));
        ini.WriteString("Files", "Protocol", JoinContractLines(r.ProtocolFile));
        return WriteFileAtomic(target, ini.ToText(), error);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    } catch (...) {
        error = "cannot write result.ini";
        return false;
    }
}

// May be called at any point of a job: it is noexcept, and without an output folder it does
// nothing.
void WriteContractStatus(const std::string& outDir, const std::string& phase, int percent,
                         const std::string& error) noexcept {
    if (outDir.empty()) return;
    try {
        const std::string dir = WithTrailingSlash(outDir);
        std::error_code ec;
        fs::create_directories(dir, ec);
        std::string text = "[Status]\r\nPhase=" + JoinContractLines(phase) +
                           "\r\nPercent=" + FormatIntInv(percent) + "\r\nError=" + JoinContractLines(error) +
                           "\r\nTime=" + ContractTimeText() + "\r\n";
        // Replaced whole, so the host never reads a phase without its percentage or error.
        std::string ignored;
        WriteFileAtomic(dir + "status.ini", text, ignored);
    } catch (...) {
        // Status reporting never disturbs the job.
    }
}

bool ContractStopRequested(const std::string& outDir) {
    // Without this test an empty folder name would look for the file in the current directory.
    if (outDir.empty()) return false;
    std::error_code ec;
    // The host's request is a file; a folder that happens to bear the name is none.
    const fs::file_status st = fs::status(fs::path(WithTrailingSlash(outDir) + "stop"), ec);
    return fs::exists(st) && !fs::is_directory(st);
}

}  // namespace vexo
