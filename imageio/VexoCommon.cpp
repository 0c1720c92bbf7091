/*
 * Works out where a suite program keeps its settings, data and help, and adds small services
 * around them: a one-time copy of an older settings file, a flushed rename, a clock, and version
 * and platform texts. The path functions build on one another: the environment decides the
 * configuration folder, the link to the running executable decides the program name, and the two
 * are joined to file names. A folder that cannot be created is not reported here; the caller meets
 * the failure when it opens a file in it.
 */
#include "VexoCommon.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "VexoAtomicWrite.h"

#ifndef VEXO_VERSION_TEXT
#define VEXO_VERSION_TEXT ""
#endif

namespace vexo {

namespace fs = std::filesystem;

namespace {

const std::chrono::steady_clock::time_point gClockStart = std::chrono::steady_clock::now();

// The spelling matters because it ends up in file and folder names, and on a case-sensitive file
// system another letter case would name another file.
constexpr std::array<const char*, 7> kSuiteProgramNames = {
    "VexoAnalyser", "VexoCapture", "VexoRonchi", "VexoIF", "VexoSHartman", "VexoFoucault", "VexoRoddier"};

// Folds only the ASCII letters, by adding 32 ('V' 86 becomes 'v' 118), so the result does not
// depend on the locale and other bytes must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

std::string WithSlash(std::string s) {
    if (s.empty() || s.back() != '/') s += '/';
    return s;
}

// An empty result means the link could not be read; the callers then fall back to a default name
// or folder.
std::string ExecutablePath() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return p.string();
}

// An empty HOME counts as unset. The user database is asked next, and /tmp is the last resort.
std::string HomeFolder() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}

void CreateFolders(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);  // a failure shows at the later file access
}

// Flushes a file or folder to disk; best effort on file systems that refuse it.
bool SyncPath(const std::string& path, bool directory) {
    // Read access is enough for a flush. O_DIRECTORY makes the open fail when the path is not a
    // folder, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    int fd = ::open(path.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int rc;
    // A signal can interrupt the flush before it is done, so it is repeated.
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    ::close(fd);
    return rc == 0 || errno == EINVAL;
}

}  // namespace

std::string SuiteConfigDir() {
    if (const char* env = std::getenv("VEXO_CONFIG_DIR"); env && *env) {
        std::error_code ec;
        // A relative folder is joined to the current folder at the time of the call, so changing
        // the current folder later changes the result. The clean-up is textual: "/tmp/abs//x/"
        // becomes "/tmp/abs/x/" and links are not resolved.
        fs::path p = fs::absolute(fs::path(env), ec);
        if (ec) p = fs::path(env);
        return WithSlash(p.lexically_normal().string());
    }
    std::string base;
    // The XDG rules ignore a relative XDG_CONFIG_HOME.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/')
        base = x;
    else
        base = WithSlash(HomeFolder()) + ".config";
    return WithSlash(base) + "VexoAnalyser/";
}

std::string SuiteProgramNameFor(std::string_view exeFileName) {
    std::string name = fs::path(std::string(exeFileName)).filename().string();
    // Only the last extension goes ("a.b.exe" gives "a.b"), and a name that merely begins with a
    // dot is kept whole.
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.erase(dot);
    if (name.empty()) return "VexoAnalyser";
    for (const char* known : kSuiteProgramNames)
        if (EqualsNoCase(name, known)) return known;
    return name;
}

std::string SuiteProgramName() { return SuiteProgramNameFor(ExecutablePath()); }

std::string ProgramConfigFile(const std::string& name) {
    const std::string dir = SuiteConfigDir();
    CreateFolders(dir);
    return dir + (name.empty() ? SuiteProgramName() : name) + ".cfg";
}

std::string ProgramDataDir(const std::string& name) {
    const std::string dir = SuiteConfigDir() + (name.empty() ? SuiteProgramName() : name) + "/";
    CreateFolders(dir);
    return dir;
}

// A settings file larger than this is no settings file and is not copied.
constexpr std::size_t kMaxMigratedBytes = 64u * 1024 * 1024;

std::string MigrateLegacyFile(const std::string& target, const TStringArray& candidates) {
    std::error_code ec;
    // An existing target ends the matter at once, so newer settings are not overwritten by older
    // ones.
    if (target.empty() || fs::exists(target, ec)) return {};
    const fs::path targetFull = fs::absolute(target, ec).lexically_normal();
    for (const auto& cand : candidates) {
        if (cand.empty()) continue;
        if (!fs::is_regular_file(cand, ec)) continue;
        if (fs::absolute(cand, ec).lexically_normal() == targetFull) continue;
        // Done only after a usable candidate was found, so a search without result leaves no empty
        // folders.
        if (targetFull.has_parent_path()) fs::create_directories(targetFull.parent_path(), ec);
        // Read whole, then written whole: a kill during the copy leaves no partial file that
        // would pass for the settings and block the migration from then on.
        bool ok = false;
        std::string data;
        if (FILE* in = std::fopen(cand.c_str(), "rb")) {
            ok = true;
            char buf[65536];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
                data.append(buf, n);
                if (data.size() > kMaxMigratedBytes) {
                    ok = false;
                    break;
                }
            }
            // A read returns 0 both at the end of the file and on an error. Without this test a
            // half-read file would be taken for a complete one.
            if (std::ferror(in)) ok = false;
            std::fclose(in);
        }
        std::string error;
        // Another program may have created the target while the candidate was being read, so its
        // existence is tested again.
        if (ok) ok = !fs::exists(target, ec) && WriteFileAtomic(target, data, error);
        // The first regular file decides: when its copy fails, the later candidates are not tried.
        return ok ? cand : std::string();
    }
    return {};
}

std::string ExecutableFolder() {
    const std::string exe = ExecutablePath();
    if (exe.empty()) return "./";
    return WithSlash(fs::path(exe).parent_path().string());
}

std::string UserGuidePath(const std::string& name) {
    return ExecutableFolder() + "Help/" + (name.empty() ? SuiteProgramName() : name) + "-UserGuide.pdf";
}

bool ReplaceFileAtomic(const std::string& tempName, const std::string& finalName, std::string& error) {
    error.clear();
    struct stat st {};
    if (::stat(tempName.c_str(), &st) != 0) {
        error = "cannot write " + tempName;
        return false;
    }
    // The content must be on disk before the name points at it, or a crash could leave an
    // empty file under the final name.
    SyncPath(tempName, false);
    if (std::rename(tempName.c_str(), finalName.c_str()) != 0) {
        error = "cannot replace " + finalName;
        std::remove(tempName.c_str());
        return false;
    }
    // The rename is a change to the folder, so the folder is flushed as well. A bare file name has
    // an empty parent, which stands for the current folder.
    fs::path parent = fs::path(finalName).parent_path();
    SyncPath(parent.empty() ? std::string(".") : parent.string(), true);
    return true;
}

double ElapsedMs() {
    const auto d = std::chrono::steady_clock::now() - gClockStart;
    const double ms = std::chrono::duration<double, std::milli>(d).count();
    return ms > 0 ? ms : 0.0;
}

std::string GetFileVersionText(const std::string& fileName) {
    std::error_code ec;
    if (fileName.empty() || !fs::exists(fileName, ec)) return {};
    // Linux executables carry no version resource; the running program knows its own
    // version from the build.
    const std::string exe = ExecutablePath();
    // Compares the identity of the files, not their names, so a link to the running program also
    // matches.
    if (!exe.empty() && fs::equivalent(fileName, exe, ec) && !ec) return VEXO_VERSION_TEXT;
    return {};
}

std::string ProgramFileVersion() { return VEXO_VERSION_TEXT; }

std::string PlatformName() {
#if defined(__x86_64__)
    const char* cpu = "x86_64";
#elif defined(__aarch64__)
    const char* cpu = "aarch64";
#elif defined(__i386__)
    const char* cpu = "x86";
#else
    const char* cpu = "unknown";
#endif
    return std::string("Linux") + " " + cpu;
}

TStringArray LibRawCandidates() {
    const std::string dir = ExecutableFolder();
    // Names containing a slash are opened exactly there; the bare names go through the system
    // loader's search path.
    return {dir + "lib/libraw.so", dir + "libraw.so", "libraw_r.so.23", "libraw.so.23",
            "libraw_r.so.20",      "libraw.so.20",    "libraw_r.so",    "libraw.so"};
}

std::uintptr_t ProgramLoadAddress() { return 0; }

std::string DialogFilterText(const std::string& filter) { return filter; }

}  // namespace vexo
