#include "VexoCalibration.h"

#include <cctype>
#include <filesystem>
#include <system_error>

namespace vexo {

namespace fs = std::filesystem;

namespace {

const char* const kKindKeys[kVexoCalibKindCount] = {"Dark", "Flat", "FlatDark", "Bias"};

std::string TrimLow(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && static_cast<unsigned char>(s[a]) <= ' ') ++a;
    while (b > a && static_cast<unsigned char>(s[b - 1]) <= ' ') --b;
    return s.substr(a, b - a);
}

bool IsBlank(const std::string& s) { return TrimLow(s).empty(); }

bool HasDrive(const std::string& s) {
    return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

fs::path FullPath(const std::string& p) {
    std::error_code ec;
    fs::path full = fs::absolute(fs::path(p), ec);
    if (ec) full = fs::path(p);
    return full.lexically_normal();
}

// The file's path relative to the folder; the full path when no relative one exists.
std::string RelativeTo(const std::string& file, const std::string& baseFolder) {
    if (baseFolder.empty()) return file;
    const fs::path full = FullPath(file);
    fs::path base = FullPath(baseFolder);
    if (!base.has_filename() && base.has_parent_path() && base != base.root_path()) base = base.parent_path();
    const fs::path rel = full.lexically_relative(base);
    if (rel.empty()) return full.generic_string();
    return rel.generic_string();
}

// A stored value as a full path. A value with a drive letter (written on Windows) cannot
// be expanded here and stays as it is, with '/' delimiters.
std::string ResolveStored(const std::string& value, const std::string& baseFolder) {
    std::string v = TrimLow(value);
    for (char& c : v)
        if (c == '\\') c = '/';
    if (v.empty()) return {};
    if (HasDrive(v)) return v;
    if (!baseFolder.empty() && v[0] != '/') {
        std::string base = baseFolder;
        for (char& c : base)
            if (c == '\\') c = '/';
        if (base.back() != '/') base += '/';
        v = base + v;
    }
    return FullPath(v).string();
}

std::string FileNameOnly(const std::string& path) {
    const size_t p = path.find_last_of("/\\");
    return p == std::string::npos ? path : path.substr(p + 1);
}

}  // namespace

std::string CalibKindKey(TVexoCalibKind kind) {
    const int k = static_cast<int>(kind);
    return kKindKeys[k < 0 ? 0 : (k > vckBias ? vckBias : k)];
}

std::string CalibKindName(TVexoCalibKind kind) {
    switch (kind) {
        case vckDark: return "Dark";
        case vckFlat: return "Flat";
        case vckFlatDark: return "Flat dark";
        default: return "Bias (offset)";
    }
}

TVexoCalibFiles MergeSingleDark(const TVexoCalibFiles& files, const std::string& singleDark) {
    TVexoCalibFiles r = files;
    if (!IsBlank(singleDark)) r[vckDark].insert(r[vckDark].begin(), singleDark);
    return r;
}

void SplitSingleDark(const TVexoCalibFiles& lists, std::string& singleDark, TVexoCalibFiles& files) {
    files = lists;
    singleDark.clear();
    if (!files[vckDark].empty()) {
        singleDark = files[vckDark].front();
        files[vckDark].erase(files[vckDark].begin());
    }
}

int CalibFileCount(const TVexoCalibFiles& files) {
    size_t n = 0;
    for (const auto& l : files) n += l.size();
    return static_cast<int>(n);
}

std::string CalibFilesSummary(const std::string& singleDark, const TVexoCalibFiles& files) {
    const TVexoCalibFiles all = MergeSingleDark(files, singleDark);
    const int total = CalibFileCount(all);
    if (total == 0) return "not chosen";
    if (total == 1 && all[vckDark].size() == 1) return FileNameOnly(all[vckDark].front());
    std::string s;
    for (int k = 0; k < kVexoCalibKindCount; ++k) {
        if (all[k].empty()) continue;
        if (!s.empty()) s += ", ";
        std::string key = kKindKeys[k];
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        s += key + " " + std::to_string(all[k].size());
    }
    if (size_t p = s.find("flatdark"); p != std::string::npos) s.replace(p, 8, "flat dark");
    return s + " file(s)";
}

void WriteCalibFiles(TVexoIni& ini, const std::string& section, const std::string& baseFolder,
                     const TVexoCalibFiles& files) {
    for (int k = 0; k < kVexoCalibKindCount; ++k) {
        const int first = k == vckDark ? 2 : 1;
        for (size_t j = 0; j < files[k].size(); ++j)
            ini.WriteString(section, std::string(kKindKeys[k]) + std::to_string(first + static_cast<int>(j)),
                            RelativeTo(files[k][j], baseFolder));
    }
}

void ReadCalibFiles(const TVexoIni& ini, const std::string& section, const std::string& baseFolder,
                    TVexoCalibFiles& files) {
    for (int k = 0; k < kVexoCalibKindCount; ++k) {
        files[k].clear();
        for (int n = k == vckDark ? 2 : 1; n <= 9999; ++n) {
            const std::string v = ini.ReadString(section, std::string(kKindKeys[k]) + std::to_string(n), "");
            if (IsBlank(v)) break;
            files[k].push_back(ResolveStored(v, baseFolder));
        }
    }
}

}  // namespace vexo
