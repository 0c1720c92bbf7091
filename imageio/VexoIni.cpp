/*
 * Parses INI text into an ordered list of sections with ordered key and value entries, and answers
 * typed reads, edits and text output from that list. Lookups are linear scans that fold ASCII case
 * and stop at the first match, so list order decides which duplicate is found. Typed reads and
 * writes convert to and from the strings of ReadString and WriteString. The class does not call
 * EncodeIniText or DecodeIniText, so a caller encodes before WriteString and decodes after
 * ReadString.
 */
#include "VexoIni.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "VexoAtomicWrite.h"
#include "VexoTypes.h"

namespace vexo {

namespace {

// INI files are small; anything beyond this is not one of ours and is refused rather than
// read into memory.
constexpr long long kMaxIniBytes = 64LL * 1024 * 1024;

// Folds A to Z and leaves other bytes alone, whatever the locale. Non-ASCII letters in UTF-8
// therefore match only in the same case.
unsigned char LowerAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(static_cast<unsigned char>(a[i])) != LowerAscii(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view Trim(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return s.substr(a, b - a);
}

std::string OneLine(std::string_view v) {
    std::string s(v);
    for (char& c : s)
        if (c == '\r' || c == '\n') c = ' ';
    return s;
}

}  // namespace

const TVexoIni::Section* TVexoIni::FindSection(std::string_view name) const {
    for (const auto& s : sections_)
        if (SameName(s.name, name)) return &s;
    return nullptr;
}

TVexoIni::Section* TVexoIni::FindSection(std::string_view name) {
    for (auto& s : sections_)
        if (SameName(s.name, name)) return &s;
    return nullptr;
}

TVexoIni TVexoIni::FromText(std::string_view text) {
    TVexoIni ini;
    // Left in place, the mark would sit before a '[' on the first line and hide that header.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        text.remove_prefix(3);
    // Points into ini.sections_. A push_back may move the vector's elements, so cur is set again
    // straight after it.
    Section* cur = nullptr;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = pos;
        while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
        std::string_view line = Trim(text.substr(pos, end - pos));
        pos = end;
        if (pos < text.size() && text[pos] == '\r') ++pos;
        if (pos < text.size() && text[pos] == '\n') ++pos;  // LF alone, or the LF of CR LF
        // Comments and blank lines are not stored, so a load followed by a save drops them.
        if (line.empty() || line[0] == ';') continue;
        // A section header runs to the last ']' of its line; a '[' line without one is no
        // header and is read like any other line.
        if (const size_t close = line.rfind(']'); line[0] == '[' && close != std::string_view::npos) {
            // A section seen twice is kept as written, but only the first one is ever looked
            // up, as the profile functions do: the repeated one's keys stay invisible.
            ini.sections_.push_back({std::string(Trim(line.substr(1, close - 1))), {}});
            cur = &ini.sections_.back();
            continue;
        }
        if (!cur) continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = Trim(line.substr(0, eq));
        if (key.empty()) continue;
        // The search covers this section's own entries. A later duplicate is dropped here, which
        // also keeps it out of ToText, unlike a repeated section.
        bool seen = false;
        for (const auto& e : cur->entries)
            if (SameName(e.key, key)) {
                seen = true;
                break;
            }
        if (!seen) cur->entries.push_back({std::string(key), std::string(Trim(line.substr(eq + 1)))});
    }
    return ini;
}

bool TVexoIni::LoadFromFile(const std::string& fileName, std::string& error) {
    error.clear();
    // The old content goes before anything can fail, so the INI is empty after a false result as
    // well as for a missing file.
    sections_.clear();
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return true;
        error = "cannot read " + fileName + ": " + std::strerror(errno);
        return false;
    }
    // On Linux fopen can open a folder for reading and the failure would come later from fread;
    // this check gives a clear message instead.
    if (S_ISDIR(st.st_mode)) {
        error = "cannot read " + fileName + ": is a folder";
        return false;
    }
    FILE* f = std::fopen(fileName.c_str(), "rb");
    if (!f) {
        error = "cannot read " + fileName + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buf[65536];
    size_t n;
    bool tooLarge = false;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        // Counts the bytes really read instead of relying on st_size, so a file that grows
        // meanwhile is held to the limit too. Exactly 64 MiB passes, one byte more does not.
        if (static_cast<long long>(text.size() + n) > kMaxIniBytes) {
            tooLarge = true;
            break;
        }
        text.append(buf, n);
    }
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart and
    // has to be asked before fclose ends the stream.
    const bool readError = std::ferror(f) != 0;
    std::fclose(f);
    if (tooLarge) {
        error = "cannot read " + fileName + ": file too large";
        return false;
    }
    if (readError) {
        error = "cannot read " + fileName;
        return false;
    }
    *this = FromText(text);
    return true;
}

// Values go out as stored, without quoting. FromText trims them, so blanks at the ends survive a
// round trip only in a value passed through EncodeIniText.
std::string TVexoIni::ToText() const {
    std::string out;
    bool first = true;
    for (const auto& s : sections_) {
        if (!first) out += "\r\n";
        first = false;
        out += '[';
        out += s.name;
        out += "]\r\n";
        for (const auto& e : s.entries) {
            out += e.key;
            out += '=';
            out += e.value;
            out += "\r\n";
        }
    }
    return out;
}

bool TVexoIni::SaveToFile(const std::string& fileName, std::string& error) const {
    return WriteFileAtomic(fileName, ToText(), error);
}

// The default stands in for a missing section or key, not for an empty value, which comes back as
// an empty string.
std::string TVexoIni::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
    if (const Section* s = FindSection(section))
        for (const auto& e : s->entries)
            if (SameName(e.key, key)) return e.value;
    return std::string(def);
}

int TVexoIni::ReadInteger(std::string_view section, std::string_view key, int def) const {
    if (!ValueExists(section, key)) return def;
    long long v = 0;
    if (!TryStrToIntInv(ReadString(section, key, ""), v)) return def;
    if (v < INT_MIN || v > INT_MAX) return def;
    return static_cast<int>(v);
}

// An empty value gives def, so a NaN stored by WriteFloat comes back as NaN when the caller passes
// NaN as def.
double TVexoIni::ReadFloat(std::string_view section, std::string_view key, double def) const {
    if (!ValueExists(section, key)) return def;
    double v = 0;
    return TryStrToFloatInv(ReadString(section, key, ""), v) ? v : def;
}

// The words are tried first, then a number within int range: 5 is true, 0 is false, and "yes" is
// neither and gives def.
bool TVexoIni::ReadBool(std::string_view section, std::string_view key, bool def) const {
    if (!ValueExists(section, key)) return def;
    // Kept in a named string because t below is a view into it.
    const std::string v = ReadString(section, key, "");
    std::string_view t = Trim(v);
    if (SameName(t, "true")) return true;
    if (SameName(t, "false")) return false;
    long long n = 0;
    if (!TryStrToIntInv(t, n) || n < INT_MIN || n > INT_MAX) return def;
    return n != 0;
}

// An existing section or key keeps its spelling and place and just gets the new value: writing
// MAIN/title changes Title under [Main]. Otherwise the entry is appended at the end.
void TVexoIni::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    Section* s = FindSection(section);
    if (!s) {
        sections_.push_back({OneLine(section), {}});
        s = &sections_.back();
    }
    for (auto& e : s->entries)
        if (SameName(e.key, key)) {
            e.value = OneLine(value);
            return;
        }
    s->entries.push_back({OneLine(key), OneLine(value)});
}

void TVexoIni::WriteInteger(std::string_view section, std::string_view key, long long value) {
    WriteString(section, key, FormatIntInv(value));
}

void TVexoIni::WriteFloat(std::string_view section, std::string_view key, double value) {
    if (std::isnan(value))
        WriteString(section, key, "");
    else
        WriteString(section, key, FormatFloatInv(value));
}

void TVexoIni::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

bool TVexoIni::SectionExists(std::string_view section) const { return FindSection(section) != nullptr; }

bool TVexoIni::ValueExists(std::string_view section, std::string_view key) const {
    if (const Section* s = FindSection(section))
        for (const auto& e : s->entries)
            if (SameName(e.key, key)) return true;
    return false;
}

std::vector<std::string> TVexoIni::ReadSections() const {
    std::vector<std::string> r;
    r.reserve(sections_.size());
    for (const auto& s : sections_) r.push_back(s.name);
    return r;
}

std::vector<std::string> TVexoIni::ReadSection(std::string_view section) const {
    std::vector<std::string> r;
    if (const Section* s = FindSection(section))
        for (const auto& e : s->entries) r.push_back(e.key);
    return r;
}

// Removes the first match alone. A repeated section of the same name, hidden until then, is the
// one lookups find afterwards. The return is needed because erase invalidates the iterator.
void TVexoIni::EraseSection(std::string_view section) {
    for (auto it = sections_.begin(); it != sections_.end(); ++it)
        if (SameName(it->name, section)) {
            sections_.erase(it);
            return;
        }
}

void TVexoIni::DeleteKey(std::string_view section, std::string_view key) {
    if (Section* s = FindSection(section))
        for (auto it = s->entries.begin(); it != s->entries.end(); ++it)
            if (SameName(it->key, key)) {
                s->entries.erase(it);
                return;
            }
}

void TVexoIni::Clear() { sections_.clear(); }

// ---- quoted texts ---------------------------------------------------------------------
// The INI keeps one value per line and trims blanks around it. A text that would not
// survive that (a line break, a control character, blanks at either end) is written in
// double quotes with backslash escapes; a text that itself starts and ends with a quote is
// quoted too, so every text reads back unchanged. Plain texts stay plain and readable.

namespace {

bool NeedsIniQuoting(const std::string& s) {
    if (s.empty()) return false;
    // The cast keeps UTF-8 bytes out of the control range where char is signed. A tab is below
    // 0x20, so the test of the ends looks for spaces alone.
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    if (s.front() == ' ' || s.back() == ' ') return true;
    return s.size() >= 2 && s.front() == '"' && s.back() == '"';
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string EncodeIniText(const std::string& s) {
    // A backslash is doubled only inside quotes. C:\data stays as it is, because DecodeIniText
    // leaves unquoted values untouched.
    if (!NeedsIniQuoting(s)) return s;
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Two digits are written even for small values, as the decoder expects exactly
                // two: byte 27 gives 27 >> 4 = 1 and 27 & 15 = 11, so \x1B.
                if (u < 0x20 || u == 0x7F) {
                    out += "\\x";
                    out += hex[u >> 4];
                    out += hex[u & 15];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// The inverse of EncodeIniText. A quoted value written by hand keeps an unknown escape as
// it stands (a quoted Windows path "C:\data\a.fits" reads as that path).
std::string DecodeIniText(const std::string& v) {
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return v;
    std::string out;
    const std::size_t end = v.size() - 1;
    for (std::size_t i = 1; i < end; ++i) {
        char c = v[i];
        if (c != '\\' || i + 1 >= end) {
            out += c;
            continue;
        }
        const char e = v[i + 1];
        switch (e) {
            case '\\':
                out += '\\';
                ++i;
                break;
            case '"':
                out += '"';
                ++i;
                break;
            case 'r':
                out += '\r';
                ++i;
                break;
            case 'n':
                out += '\n';
                ++i;
                break;
            case 't':
                out += '\t';
                ++i;
                break;
            case 'x': {
                // Both digits must lie before the closing quote. For \x1B this gives 1 * 16 + 11 =
                // 27, and i moves past x and the digits. With a digit lacking, the backslash is
                // copied and x follows as plain text.
                const int h = i + 2 < end ? HexDigit(v[i + 2]) : -1;
                const int l = i + 3 < end ? HexDigit(v[i + 3]) : -1;
                if (h >= 0 && l >= 0) {
                    out += static_cast<char>(h * 16 + l);
                    i += 3;
                } else {
                    out += c;
                }
                break;
            }
            default:
                out += c;
                break;
        }
    }
    return out;
}

}  // namespace vexo
