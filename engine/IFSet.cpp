/*
 * Converts a measurement to and from the INI text of a set file. Saving builds the whole text in
 * memory and writes it in one final call; loading starts from defaults, reads section by section
 * and stops at the first problem it reports. Out-of-range optics make the load fail, while
 * analysis options and item values are pulled back into range instead. Paths are turned relative
 * to the set's folder on the way out and absolute on the way in, so both directions must use the
 * same base folder. Key names and value spellings are repeated in the writer and the reader and
 * have to be changed together.
 */
#include "IFSet.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "VexoCommon.h"

namespace vexo {

namespace fs = std::filesystem;

namespace {

const char* const kSecSet = "IFSet";
const char* const kSecOptics = "Optics";
const char* const kSecOptions = "Options";
const char* const kSecDark = "Dark";
const char* const kSecImages = "Images";

// A set holds a handful to a few hundred interferograms. Count is outside input: it is
// never trusted beyond the sections the file actually has (plus a small margin for sets
// whose last items lost their sections), and never beyond this hard bound.
constexpr int kMaxSetItems = 10000;
// A file with the sections IFSet, Images and Image1 has three sections, so a Count of up to 19 is
// honoured and anything larger is cut to 19.
constexpr int kCountMargin = 16;

// No camera has a million pixels on a side; an outline beyond that is corrupt and would
// overflow the integer conversions of the outline drawing and cropping.
constexpr double kMaxOutlineCoord = 1e6;
// Angles beyond this are reduced modulo 360 (exactly, by fmod) so absurd values cannot
// reach the trigonometry and integer conversions of the rotation; sane angles stay as typed.
constexpr double kMaxPlainAngle = 1e6;

// Works on the text of the path alone once the current folder has been prepended, so the file need
// not exist and symbolic links are not followed: "/abs/../x.fits" becomes "/x.fits". If the
// current folder cannot be determined, the name is normalised as given.
std::string ExpandFileName(const std::string& name) {
    if (name.empty()) return name;
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(name), ec);
    if (ec) p = fs::path(name);
    return p.lexically_normal().string();
}

// Expects a name that ExpandFileName has already made absolute; a bare "set.ifset" has no parent
// part and would give an empty folder.
std::string FolderOf(const std::string& expandedName) {
    return fs::path(expandedName).parent_path().string();
}

// Compares against plain ASCII letters, so the result does not depend on the locale.
bool HasDrive(const std::string& s) {
    return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// A path another system wrote as absolute (drive, share, leading delimiter).
bool IsAbsoluteValue(const std::string& s) {
    return HasDrive(s) || (!s.empty() && (s[0] == '\\' || s[0] == '/'));
}

// ---- text values ----------------------------------------------------------------------
// Texts are quoted where the INI line would not keep them (EncodeIniText of VexoIni).

std::string ReadText(const TVexoIni& ini, const char* section, const char* key) {
    return DecodeIniText(ini.ReadString(section, key, ""));
}

// ---- other value kinds ----------------------------------------------------------------

// Missing or empty gives the default; otherwise true exactly when the first character is '1'.
bool ReadSetBool(const TVexoIni& ini, const std::string& section, const char* key, bool def) {
    const std::string v = ini.ReadString(section, key, "");
    if (v.empty()) return def;
    // "10" therefore counts as true, while "true" and "yes" count as false.
    return v[0] == '1';
}

void WriteBoolKey(TVexoIni& ini, const std::string& section, const char* key, bool value) {
    ini.WriteString(section, key, value ? "1" : "0");
}

void WriteFloatKey(TVexoIni& ini, const std::string& section, const char* key, double value) {
    // NaN goes out as an empty value, which ReadSetFloat later answers with the default its caller
    // passes.
    ini.WriteString(section, key, FloatText(value));
}

// Both comparisons are false for NaN, so NaN comes out unchanged rather than being moved to a
// limit.
double Clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }
int ClampInt(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The remainder keeps the sign of the angle, so the reduced value lies strictly between -360 and
// 360. NaN fails the comparison and is returned as it is.
double TameAngle(double deg) {
    if (std::fabs(deg) > kMaxPlainAngle) return std::fmod(deg, 360.0);
    return deg;
}

// Every value other than autocollimation and centre of curvature is treated as single pass
// by the names and the test factor; the key written must say the same, or the set would
// read back as autocollimation and halve every wavefront.
int StoredTestType(int testType) {
    return (testType == kTestAutocollimation || testType == kTestCentreOfCurvature) ? testType
                                                                                    : kTestSinglePass;
}

// Both ends are inside the range. NaN fails the test, which makes CheckOptics reject it.
bool InRange(double v, double lo, double hi) { return v >= lo && v <= hi; }

// Items are numbered from 1 in the file, while the vector that holds them counts from 0.
std::string ImageSection(int n) { return "Image" + FormatIntInv(n); }

// ---- reading --------------------------------------------------------------------------

void ReadOptics(const TVexoIni& ini, TIFOptics& o) {
    // Supplies the fallback for each key separately, so a set that lacks some keys still loads
    // with the rest of its values.
    const TIFOptics d = DefaultOptics();
    const std::string s = kSecOptics;
    o.Title = ReadText(ini, kSecOptics, "Title");
    o.DiameterMm = ReadSetFloat(ini, s, "DiameterMm", d.DiameterMm);
    o.FocalMm = ReadSetFloat(ini, s, "FocalMm", d.FocalMm);
    o.RocMm = ReadSetFloat(ini, s, "RocMm", d.RocMm);
    o.ConicTarget = ReadSetFloat(ini, s, "ConicTarget", d.ConicTarget);
    // Values clamped here cannot fail the load; the fields left unclamped are the ones CheckOptics
    // judges afterwards.
    o.ObstructionRatio = Clamp(ReadSetFloat(ini, s, "ObstructionRatio", d.ObstructionRatio), 0.0, 0.9);
    o.WavelengthNm = ReadSetFloat(ini, s, "WavelengthNm", d.WavelengthNm);
    // Has to happen before CheckOptics: a wavelength of 0 or -5 becomes the default and passes,
    // while 150 is kept and then rejected as below 200.
    if (o.WavelengthNm <= 0) o.WavelengthNm = d.WavelengthNm;
    // The default is handed over as key text, so an absent key takes the same route through
    // TestTypeFromKey as a written one.
    o.TestType = TestTypeFromKey(ini.ReadString(s, "TestType", TestTypeKey(d.TestType)));
    o.ArtificialNull = ReadSetBool(ini, s, "ArtificialNull", d.ArtificialNull);
    o.BathCorrection = ReadSetBool(ini, s, "BathCorrection", d.BathCorrection);
    o.BeamSepMm = Clamp(ReadSetFloat(ini, s, "BeamSepMm", d.BeamSepMm), 0.0, 1000.0);
    o.BeamAngleDeg = Clamp(ReadSetFloat(ini, s, "BeamAngleDeg", d.BeamAngleDeg), -360.0, 360.0);
}

// Reports just the first field that fails, in the order tested here: with a diameter of -1 and a
// conic of 101 the message names the diameter. On success the error text is left untouched.
bool CheckOptics(const TIFOptics& o, std::string& error) {
    if (!InRange(o.DiameterMm, 0, 100000)) {
        error = "Optics: diameter " + FormatFloatInv(o.DiameterMm) + " mm out of range";
        return false;
    }
    if (!InRange(o.FocalMm, 0, 10000000)) {
        error = "Optics: focal length " + FormatFloatInv(o.FocalMm) + " mm out of range";
        return false;
    }
    if (!InRange(o.RocMm, 0, 10000000)) {
        error = "Optics: radius of curvature " + FormatFloatInv(o.RocMm) + " mm out of range";
        return false;
    }
    if (!InRange(o.ConicTarget, -100, 100)) {
        error = "Optics: conic " + FormatFloatInv(o.ConicTarget) + " out of range";
        return false;
    }
    if (!InRange(o.WavelengthNm, 200, 2000)) {
        error = "Optics: wavelength " + FormatFloatInv(o.WavelengthNm) + " nm out of range 200 - 2000 nm";
        return false;
    }
    return true;
}

void ReadOptions(const TVexoIni& ini, TIFAnalysisOptions& a) {
    const TIFAnalysisOptions d = DefaultAnalysisOptions();
    const std::string s = kSecOptions;
    // Any word other than "psi", in whatever letter case, selects the FFT method, an empty value
    // included.
    a.Method = SameTextNoCase(ini.ReadString(s, "Method", "fft"), "psi") ? kMethodPsi : kMethodFft;
    // Clamping comes before the rounding to an even order. Since the upper limit 14 is itself
    // even, adding one cannot leave the range: 7 gives 8, 13 gives 14, 15 is cut to 14 and 3 is
    // raised to 4.
    int order = ClampInt(ini.ReadInteger(s, "ZernikeOrder", d.ZernikeOrder), 4, 14);
    if (order % 2 != 0) ++order;
    a.ZernikeOrder = order;
    a.MaxPupilPx = ClampInt(ini.ReadInteger(s, "MaxPupilPx", d.MaxPupilPx), kMaxPupilPxLow, kMaxPupilPxHigh);
    a.DCRadius = Clamp(ReadSetFloat(ini, s, "DCRadius", d.DCRadius), 0.5, 50.0);
    a.FilterRel = Clamp(ReadSetFloat(ini, s, "FilterRel", d.FilterRel), 0.1, 0.95);
    a.ExtrapolateIter = ClampInt(ini.ReadInteger(s, "ExtrapolateIter", d.ExtrapolateIter), 0, 100);
    a.Refine = ReadSetBool(ini, s, "Refine", d.Refine);
    a.EdgeMaskPct = Clamp(ReadSetFloat(ini, s, "EdgeMaskPct", d.EdgeMaskPct), 0.0, 20.0);
    a.RemoveComa = ReadSetBool(ini, s, "RemoveComa", d.RemoveComa);
    a.RemoveAstig = ReadSetBool(ini, s, "RemoveAstig", d.RemoveAstig);
    a.RemoveSpherical = ReadSetBool(ini, s, "RemoveSpherical", d.RemoveSpherical);
    a.AutoInvert = ReadSetBool(ini, s, "AutoInvert", d.AutoInvert);
    a.SmoothPx = Clamp(ReadSetFloat(ini, s, "SmoothPx", d.SmoothPx), 0.0, 50.0);
    a.Channel = ChannelFromKey(ini.ReadString(s, "Channel", "auto"));
    a.ShowFringe = ReadSetBool(ini, s, "ShowFringe", d.ShowFringe);
    a.AnnularZernike = ReadSetBool(ini, s, "AnnularZernike", d.AnnularZernike);
    a.RemoveStandAstig = ReadSetBool(ini, s, "RemoveStandAstig", d.RemoveStandAstig);
    a.RejectOutliers = ReadSetBool(ini, s, "RejectOutliers", d.RejectOutliers);
    a.AutoSignAgreement = ReadSetBool(ini, s, "AutoSignAgreement", d.AutoSignAgreement);
    a.RemoveStripes = ReadSetBool(ini, s, "RemoveStripes", d.RemoveStripes);
    a.AdaptiveFilter = ReadSetBool(ini, s, "AdaptiveFilter", d.AdaptiveFilter);
    a.MinContrastRel = Clamp(ReadSetFloat(ini, s, "MinContrastRel", d.MinContrastRel), 0.0, 0.9);
}

// The single File entry and the lists of calibration files are resolved against the same base
// folder, the one the set was loaded from.
void ReadDark(const TVexoIni& ini, const std::string& base, TIFDarkFrame& dark) {
    dark.Enabled = ReadSetBool(ini, kSecDark, "Enabled", false);
    dark.File = AbsoluteFromSet(ReadText(ini, kSecDark, "File"), base);
    // Lists held from before are dropped first, so they cannot mix with those of this set.
    dark.Files = TVexoCalibFiles{};
    ReadCalibFiles(ini, kSecDark, base, dark.Files);
}

// Also works for a number that has no section: every key then falls back, giving an enabled item
// with an empty file name, group 1 and no stored outline.
TIFImageItem ReadItem(const TVexoIni& ini, const std::string& base, int n) {
    const std::string s = ImageSection(n);
    TIFImageItem it = DefaultImageItem(AbsoluteFromSet(DecodeIniText(ini.ReadString(s, "File", "")), base));
    it.Enabled = ReadSetBool(ini, s, "Enabled", true);
    it.RotationDeg = TameAngle(ReadSetFloat(ini, s, "RotationDeg", 0.0));
    it.Invert = ReadSetBool(ini, s, "Invert", false);
    // NaN is the mark for a step that was not given. It is saved as an empty value and comes back
    // through this default, so it stays distinct from a step of 0.
    const double step = ReadSetFloat(ini, s, "PsiStepDeg", kIFNaN);
    it.PsiStepDeg = std::isnan(step) ? step : TameAngle(step);
    // Group numbers start at 1; 0 and negative numbers are raised to it.
    it.Group = std::max(1, ini.ReadInteger(s, "Group", 1));
    // Without this flag the outline keys are ignored, even if present, and the outline of the
    // default item stays.
    if (ReadSetBool(ini, s, "PupilValid", false)) {
        TIFPupilInfo& p = it.Pupil;
        p.CX = ReadSetFloat(ini, s, "PupilCX", 0.0);
        p.CY = ReadSetFloat(ini, s, "PupilCY", 0.0);
        p.R = ReadSetFloat(ini, s, "PupilR", 0.0);
        p.Obstruction = Clamp(ReadSetFloat(ini, s, "PupilObstruction", 0.0), 0.0, 0.9);
        p.ObsDX = Clamp(ReadSetFloat(ini, s, "PupilObsDX", 0.0), -0.5, 0.5);
        p.ObsDY = Clamp(ReadSetFloat(ini, s, "PupilObsDY", 0.0), -0.5, 0.5);
        // The radius needs no lower limit here because a small or negative one fails the test for
        // Valid below. A NaN in any of the three makes the comparison false and drops the outline.
        const bool sane = std::fabs(p.CX) <= kMaxOutlineCoord && std::fabs(p.CY) <= kMaxOutlineCoord &&
                          p.R <= kMaxOutlineCoord;
        if (!sane) p = TIFPupilInfo{};  // detected again at the next analysis
        // The limit itself is excluded: a radius of 5 gives no valid outline, 5.5 does.
        p.Valid = p.R > 5;
        // SaveMeasurement stores outlines just when they were set by hand, so a valid one read
        // from a file is marked as such again.
        p.Manual = p.Valid;
    }
    return it;
}

}  // namespace

// ---- value routines ---------------------------------------------------------------------

std::string FloatText(double Value) {
    // Infinity is not kept by a save: the empty text reads back as the default of its key.
    if (!std::isfinite(Value)) return "";
    return FormatFloatInv(Value);
}

double ReadSetFloat(const TVexoIni& Ini, const std::string& Section, const std::string& Key, double Default) {
    // A key that is absent and a key with an empty value both arrive as empty text and are not
    // told apart.
    return StrToFloatInvDef(Ini.ReadString(Section, Key, ""), Default);
}

// Works out the relative form and then tests it by reading it back through AbsoluteFromSet. If
// that does not return the intended path, the path itself is stored. For "/sets/up/a.fits" and the
// folder "/sets/s1" the result is "../up/a.fits".
std::string RelativeToSet(const std::string& Path, const std::string& BaseFolder) {
    if (Path.empty()) return "";
    // A path of another system's drive or share cannot be related to a local folder.
    if (HasDrive(Path) || Path[0] == '\\') return Path;
    // With no folder to relate to, the path is stored exactly as given.
    if (BaseFolder.empty()) return Path;
    const fs::path full(ExpandFileName(Path));
    const fs::path base(ExpandFileName(BaseFolder));
    const fs::path rel = full.lexically_relative(base);
    // An empty result means the two paths cannot be related; the full path is then stored instead.
    const std::string stored = rel.empty() ? full.string() : rel.string();
    // Relating normalises (/a/../x.fits becomes x.fits) and a relative value with '\' reads
    // as folders: a path that would not read back as itself is written as it is.
    const std::string target = IsAbsoluteValue(Path) ? Path : full.string();
    // For "/abs/../x.fits" and the folder "/sets" the relative form is "../x.fits", which reads
    // back as "/x.fits". That differs from the original text, so the original is stored.
    return AbsoluteFromSet(stored, BaseFolder) == target ? stored : target;
}

std::string AbsoluteFromSet(const std::string& Value, const std::string& BaseFolder) {
    if (Value.empty()) return "";
    // Must come before the separators are replaced, or a share such as "\\server\share\a.fits"
    // would lose its backslashes.
    if (IsAbsoluteValue(Value)) return Value;
    // Sets written on Windows separate folders with '\'.
    std::string v = Value;
    std::replace(v.begin(), v.end(), '\\', '/');
    // With no set folder, a relative value is resolved against the current folder of the process.
    if (BaseFolder.empty()) return ExpandFileName(v);
    return ExpandFileName((fs::path(BaseFolder) / fs::path(v)).string());
}

// Numbers outside 1 to 4 share the word "auto", so 9 is saved as "auto" and reads back as 0.
std::string ChannelKey(int Channel) {
    switch (Channel) {
        case 1:
            return "luminance";
        case 2:
            return "red";
        case 3:
            return "green";
        case 4:
            return "blue";
        default:
            return "auto";
    }
}

int ChannelFromKey(const std::string& Key) {
    if (SameTextNoCase(Key, "luminance")) return 1;
    if (SameTextNoCase(Key, "red")) return 2;
    if (SameTextNoCase(Key, "green")) return 3;
    if (SameTextNoCase(Key, "blue")) return 4;
    return 0;
}

// ---- the set file -----------------------------------------------------------------------

void SaveMeasurement(const TIFMeasurement& M, const std::string& FileName) {
    // The folder is taken from the expanded name, so saving to a bare file name still relates the
    // paths to a real folder.
    const std::string full = ExpandFileName(FileName);
    const std::string base = FolderOf(full);
    const std::string tmp = FileName + ".tmp";
    {
        std::error_code ec;
        // Clears a leftover temporary file. The type is checked because remove would also delete
        // an empty folder of that name; such a folder is left alone. The link test also catches a
        // link whose target is gone, and removing a link leaves its target in place. Errors are
        // ignored here.
        if (fs::is_regular_file(tmp, ec) || fs::is_symlink(tmp, ec)) fs::remove(tmp, ec);
    }

    TVexoIni ini;
    // LoadMeasurement recognises a set by the presence of this section and does not look at the
    // version value.
    ini.WriteString(kSecSet, "Version", "1");

    const TIFOptics& o = M.Optics;
    const std::string so = kSecOptics;
    ini.WriteString(so, "Title", EncodeIniText(o.Title));
    WriteFloatKey(ini, so, "DiameterMm", o.DiameterMm);
    WriteFloatKey(ini, so, "FocalMm", o.FocalMm);
    WriteFloatKey(ini, so, "RocMm", o.RocMm);
    WriteFloatKey(ini, so, "ConicTarget", o.ConicTarget);
    WriteFloatKey(ini, so, "ObstructionRatio", o.ObstructionRatio);
    WriteFloatKey(ini, so, "WavelengthNm", o.WavelengthNm);
    ini.WriteString(so, "TestType", TestTypeKey(StoredTestType(o.TestType)));
    WriteBoolKey(ini, so, "ArtificialNull", o.ArtificialNull);
    WriteBoolKey(ini, so, "BathCorrection", o.BathCorrection);
    WriteFloatKey(ini, so, "BeamSepMm", o.BeamSepMm);
    WriteFloatKey(ini, so, "BeamAngleDeg", o.BeamAngleDeg);

    const TIFAnalysisOptions& a = M.Options;
    const std::string sa = kSecOptions;
    ini.WriteString(sa, "Method", a.Method == kMethodPsi ? "psi" : "fft");
    // Numbers are written as held, without the reader's limits, so a value outside them changes on
    // the next load: an order of 7 is saved as 7 and read as 8.
    ini.WriteInteger(sa, "ZernikeOrder", a.ZernikeOrder);
    ini.WriteInteger(sa, "MaxPupilPx", a.MaxPupilPx);
    WriteFloatKey(ini, sa, "DCRadius", a.DCRadius);
    WriteFloatKey(ini, sa, "FilterRel", a.FilterRel);
    ini.WriteInteger(sa, "ExtrapolateIter", a.ExtrapolateIter);
    WriteBoolKey(ini, sa, "Refine", a.Refine);
    WriteFloatKey(ini, sa, "EdgeMaskPct", a.EdgeMaskPct);
    WriteBoolKey(ini, sa, "RemoveComa", a.RemoveComa);
    WriteBoolKey(ini, sa, "RemoveAstig", a.RemoveAstig);
    WriteBoolKey(ini, sa, "RemoveSpherical", a.RemoveSpherical);
    WriteBoolKey(ini, sa, "AutoInvert", a.AutoInvert);
    WriteFloatKey(ini, sa, "SmoothPx", a.SmoothPx);
    ini.WriteString(sa, "Channel", ChannelKey(a.Channel));
    WriteBoolKey(ini, sa, "ShowFringe", a.ShowFringe);
    WriteBoolKey(ini, sa, "AnnularZernike", a.AnnularZernike);
    WriteBoolKey(ini, sa, "RemoveStandAstig", a.RemoveStandAstig);
    WriteBoolKey(ini, sa, "RejectOutliers", a.RejectOutliers);
    WriteBoolKey(ini, sa, "AutoSignAgreement", a.AutoSignAgreement);
    WriteBoolKey(ini, sa, "RemoveStripes", a.RemoveStripes);
    WriteBoolKey(ini, sa, "AdaptiveFilter", a.AdaptiveFilter);
    WriteFloatKey(ini, sa, "MinContrastRel", a.MinContrastRel);

    const std::string sd = kSecDark;
    WriteBoolKey(ini, sd, "Enabled", M.Dark.Enabled);
    ini.WriteString(sd, "File", EncodeIniText(RelativeToSet(M.Dark.File, base)));
    WriteCalibFiles(ini, sd, base, M.Dark.Files);

    // Count is stored as an int, so the size is capped at the largest int before the cast, which
    // could otherwise give a negative count.
    const int count = static_cast<int>(std::min<std::size_t>(M.Images.size(), 2147483647u));
    ini.WriteInteger(kSecImages, "Count", count);
    for (int i = 0; i < count; ++i) {
        const TIFImageItem& it = M.Images[static_cast<std::size_t>(i)];
        const std::string s = ImageSection(i + 1);
        ini.WriteString(s, "File", EncodeIniText(RelativeToSet(it.File, base)));
        WriteBoolKey(ini, s, "Enabled", it.Enabled);
        WriteFloatKey(ini, s, "RotationDeg", it.RotationDeg);
        WriteBoolKey(ini, s, "Invert", it.Invert);
        WriteFloatKey(ini, s, "PsiStepDeg", it.PsiStepDeg);
        ini.WriteInteger(s, "Group", it.Group);
        const TIFPupilInfo& p = it.Pupil;
        // An outline that was detected automatically is saved as absent, so it does not come back
        // looking like one set by hand.
        const bool keep = p.Valid && p.Manual;
        WriteBoolKey(ini, s, "PupilValid", keep);
        if (keep) {
            WriteFloatKey(ini, s, "PupilCX", p.CX);
            WriteFloatKey(ini, s, "PupilCY", p.CY);
            WriteFloatKey(ini, s, "PupilR", p.R);
            WriteFloatKey(ini, s, "PupilObstruction", p.Obstruction);
            // Leaving both keys out is the same as storing zeros, since ReadItem defaults them to
            // 0. If one offset is set, both are written.
            if (p.ObsDX != 0 || p.ObsDY != 0) {  // a NaN offset counts as set
                WriteFloatKey(ini, s, "PupilObsDX", p.ObsDX);
                WriteFloatKey(ini, s, "PupilObsDY", p.ObsDY);
            }
        }
    }

    std::string error;
    // A failed write surfaces here as an exception, whereas LoadMeasurement reports its failures
    // through its return value.
    if (!ini.SaveToFile(FileName, error)) throw EIFSetError(error);
}

bool LoadMeasurement(const std::string& FileName, TIFMeasurement& M, std::string& ErrorText) {
    // Whatever the caller's object held is discarded first, so values of an earlier set cannot
    // show through where this file has no key.
    M = DefaultMeasurement();
    ErrorText.clear();
    std::error_code ec;
    // With the error code overload a path that cannot be examined counts as not found instead of
    // throwing.
    if (FileName.empty() || !fs::exists(FileName, ec)) {
        ErrorText = "file not found: " + FileName;
        return false;
    }
    const std::string base = FolderOf(ExpandFileName(FileName));
    TVexoIni ini;
    if (!ini.LoadFromFile(FileName, ErrorText)) return false;
    // Since each absent key has a default, an unrelated INI file would otherwise load as a
    // plausible set of defaults.
    if (!ini.SectionExists(kSecSet)) {
        ErrorText = "not an VexoIF set (section [IFSet] missing)";
        return false;
    }

    ReadOptics(ini, M.Optics);
    if (!CheckOptics(M.Optics, ErrorText)) return false;
    ReadOptions(ini, M.Options);
    ReadDark(ini, base, M.Dark);

    int count = std::max(0, ini.ReadInteger(kSecImages, "Count", 0));
    const std::size_t sections = ini.ReadSections().size();
    // Calculated in a wider type so that the addition and the comparison with count cannot
    // overflow.
    const long long limit = static_cast<long long>(sections) + kCountMargin;
    if (count > limit) count = static_cast<int>(limit);
    // Tested after the trimming above, so a Count of 2000000000 in a file with three sections
    // loads as 19 items, and this error needs a file that really has thousands of sections. The
    // message gives the trimmed number.
    if (count > kMaxSetItems) {
        ErrorText = "Images: " + FormatIntInv(count) + " interferograms are more than a set can hold (" +
                    FormatIntInv(kMaxSetItems) + ")";
        return false;
    }
    M.Images.reserve(static_cast<std::size_t>(count));
    // Items keep the order of their section numbers, so vector position 0 holds Image1.
    for (int n = 1; n <= count; ++n) M.Images.push_back(ReadItem(ini, base, n));
    return true;
}

}  // namespace vexo
