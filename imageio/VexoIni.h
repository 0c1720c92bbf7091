// INI files with the semantics of the classic Windows profile files: sections and keys are
// case-insensitive, the first occurrence of a key (and of a section) wins, a missing key
// reads as the default, ';' starts a comment line. Kept in memory; loaded from and saved to
// files (saving goes through WriteFileAtomic, so a file is never seen half-written).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexo {

class TVexoIni {
  public:
    TVexoIni() = default;

    // Parses INI text (CR LF, LF or CR line ends; a UTF-8 BOM is skipped).
    static TVexoIni FromText(std::string_view text);
    // Reads a file. A missing file gives an empty INI and true; an unreadable one false + error.
    bool LoadFromFile(const std::string& fileName, std::string& error);
    // The INI as text with CR LF line ends, sections in their order of creation.
    std::string ToText() const;
    // Writes the text with WriteFileAtomic; on failure fileName keeps its previous content.
    bool SaveToFile(const std::string& fileName, std::string& error) const;

    std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
    // Decimal or "$"/"0x" hex integer; default when missing or not a number (or out of int range).
    int ReadInteger(std::string_view section, std::string_view key, int def) const;
    // Accepts ',' or '.' as decimal separator; default when missing, empty or not a finite number.
    double ReadFloat(std::string_view section, std::string_view key, double def) const;
    // ReadInteger(...) != 0 ("1"/"0"; "true"/"false" are also understood).
    bool ReadBool(std::string_view section, std::string_view key, bool def) const;

    // Values are stored verbatim; CR and LF inside a value are replaced by blanks so a value
    // can never inject lines.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, long long value);
    // Shortest text that reads back as the same double; NaN is written as an empty value.
    void WriteFloat(std::string_view section, std::string_view key, double value);
    void WriteBool(std::string_view section, std::string_view key, bool value);  // "1" / "0"

    bool SectionExists(std::string_view section) const;
    bool ValueExists(std::string_view section, std::string_view key) const;
    std::vector<std::string> ReadSections() const;                         // in file order
    std::vector<std::string> ReadSection(std::string_view section) const;  // key names in order
    void EraseSection(std::string_view section);
    void DeleteKey(std::string_view section, std::string_view key);
    void Clear();

  private:
    struct Entry {
        std::string key;
        std::string value;
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
    };
    std::vector<Section> sections_;

    const Section* FindSection(std::string_view name) const;
    Section* FindSection(std::string_view name);
};

// A text as an INI value that reads back unchanged: texts with a line break, a control
// character, a blank at either end, or quotes at both ends are written in double quotes with
// backslash escapes (\\, \", \r, \n, \t, \xHH); every other text stays as it is.
std::string EncodeIniText(const std::string& text);
// The inverse of EncodeIniText; an unquoted value is returned as it is, and an unknown escape
// in a quoted value stays as written (a quoted Windows path "C:\data\a.fits" reads as that path).
std::string DecodeIniText(const std::string& value);

}  // namespace vexo
