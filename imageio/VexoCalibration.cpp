/*
 * Turns lists of dark, flat, flat dark and bias files into master frames and applies those to an
 * image plane. The lists are kept in an INI section, as paths relative to a base folder where that
 * reads back unchanged. BuildCalibMasters loads each kind through LoadStack, which insists on one
 * size and colour format, combines the frames with CombineStack and leaves images, exposures and a
 * description in TVexoCalibMasters. ApplyCalibration reads that result and refuses it unless Valid
 * is set, so the build comes first. Errors in loading and combining travel as exceptions until
 * BuildCalibMasters turns them into text.
 */
#include "VexoCalibration.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace vexo {

namespace fs = std::filesystem;

namespace {

// Indexed by kind, so the order has to follow TVexoCalibKind. The words are also the stems of the
// INI keys: after a change here, lists already stored would no longer be found.
const char* const kKindKeys[kVexoCalibKindCount] = {"Dark", "Flat", "FlatDark", "Bias"};

bool IsBlank(const std::string& s) { return TrimText(s).empty(); }

// The cast is needed because isalpha is undefined for negative char values, which bytes of a
// non-ASCII name can be.
bool HasDrive(const std::string& s) {
    return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// Works on the text of the path alone: the file need not exist and links are not resolved. From
// /data, a/../b becomes /data/b. If the current folder cannot be determined, the path is only
// normalised.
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
    // A folder written with a trailing slash ends in an empty file name; dropping that makes
    // /data/set/ and /data/set relate alike. The root is left as it is.
    if (!base.has_filename() && base.has_parent_path() && base != base.root_path()) base = base.parent_path();
    const fs::path rel = full.lexically_relative(base);
    if (rel.empty()) return full.generic_string();
    return rel.generic_string();
}

// A stored value as a path. A quoted value (EncodeIniText) is taken exactly, a plain one
// trimmed. An absolute value, of this system (leading '/') or of another (drive letter,
// share, leading '\\'), is kept as written: a Windows path cannot be expanded here, and a
// path such as /a/../x.fits or /a\\b.fits would otherwise change its meaning on the way.
// A relative value (with '\\' from a set written on Windows) is taken from the base folder.
std::string ResolveStored(const std::string& value, const std::string& baseFolder) {
    std::string v = DecodeIniText(TrimText(value));
    if (v.empty()) return {};
    if (HasDrive(v) || v[0] == '\\' || v[0] == '/') return v;
    for (char& c : v)
        if (c == '\\') c = '/';
    // With the base /data/set, the value darks\d1.fits becomes /data/set/darks/d1.fits. With no
    // base, FullPath takes it from the current folder.
    if (!baseFolder.empty()) {
        std::string base = baseFolder;
        for (char& c : base)
            if (c == '\\') c = '/';
        if (base.back() != '/') base += '/';
        v = base + v;
    }
    return FullPath(v).string();
}

// The value stored for a file: its path relative to the base folder when that reads back as
// the same path, otherwise the path as it is (another system's path, one that relating would
// normalise, a name with a '\\'); quoted where the INI line would not keep it.
std::string StoredValue(const std::string& file, const std::string& baseFolder) {
    // The empty test has to stand before file[0] is read. Without a base folder there is nothing
    // to relate to, so the path is stored as given.
    if (baseFolder.empty() || file.empty() || HasDrive(file) || file[0] == '\\') return EncodeIniText(file);
    const std::string target = file[0] == '/' ? file : FullPath(file).string();
    const std::string rel = EncodeIniText(RelativeTo(file, baseFolder));
    // The relative form is tried by reading it back. With base /data/set, /data/set/d.fits is
    // stored as d.fits; /data/set/a/../d.fits would come back without the a/.. part, so it is
    // stored in full.
    return ResolveStored(rel, baseFolder) == target ? rel : EncodeIniText(target);
}

// Splits at both separators, since a list may hold paths kept as written on Windows. A path
// without a separator is returned whole.
std::string FileNameOnly(const std::string& path) {
    const size_t p = path.find_last_of("/\\");
    return p == std::string::npos ? path : path.substr(p + 1);
}

}  // namespace

// A value outside the enumeration is clamped to the first or last key, so the table is never read
// out of bounds.
std::string CalibKindKey(TVexoCalibKind kind) {
    const int k = static_cast<int>(kind);
    return kKindKeys[k < 0 ? 0 : (k > vckBias ? vckBias : k)];
}

std::string CalibKindName(TVexoCalibKind kind) {
    switch (kind) {
        case vckDark:
            return "Dark";
        case vckFlat:
            return "Flat";
        case vckFlatDark:
            return "Flat dark";
        default:
            return "Bias (offset)";
    }
}

// The single dark goes to the front because SplitSingleDark takes it from there again. A blank one
// adds nothing.
TVexoCalibFiles MergeSingleDark(const TVexoCalibFiles& files, const std::string& singleDark) {
    TVexoCalibFiles r = files;
    if (!IsBlank(singleDark)) r[vckDark].insert(r[vckDark].begin(), singleDark);
    return r;
}

// Takes the first dark out, whoever put it there: merging a blank single dark with the list a, b
// and splitting again gives a as the single dark and b as the list.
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

// A lone dark is shown by its file name; other choices are counted per kind in table order, for
// example "dark 12, flat dark 3 file(s)".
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
    // The lower-cased key has no space. One replacement is enough, as each kind appears at most
    // once in the text.
    if (size_t p = s.find("flatdark"); p != std::string::npos) s.replace(p, 8, "flat dark");
    return s + " file(s)";
}

void WriteCalibFiles(TVexoIni& ini, const std::string& section, const std::string& baseFolder,
                     const TVexoCalibFiles& files) {
    for (int k = 0; k < kVexoCalibKindCount; ++k) {
        // Numbers of darks start at 2, those of the other kinds at 1: two darks become Dark2 and
        // Dark3, two flats Flat1 and Flat2. ReadCalibFiles has to start at the same numbers.
        const int first = k == vckDark ? 2 : 1;
        for (size_t j = 0; j < files[k].size(); ++j)
            ini.WriteString(section, std::string(kKindKeys[k]) + std::to_string(first + static_cast<int>(j)),
                            StoredValue(files[k][j], baseFolder));
    }
}

void ReadCalibFiles(const TVexoIni& ini, const std::string& section, const std::string& baseFolder,
                    TVexoCalibFiles& files) {
    for (int k = 0; k < kVexoCalibKindCount; ++k) {
        files[k].clear();
        // Reading ends at the first missing or blank number, so entries must be numbered without
        // gaps: with Dark2 and Dark4 present, only Dark2 is read. The upper limit merely bounds
        // the loop.
        for (int n = k == vckDark ? 2 : 1; n <= 9999; ++n) {
            const std::string v = ini.ReadString(section, std::string(kKindKeys[k]) + std::to_string(n), "");
            if (IsBlank(v)) break;
            files[k].push_back(ResolveStored(v, baseFolder));
        }
    }
}

// ---- masters ----------------------------------------------------------------------------

namespace {

// "%.4g" without the locale's decimal separator.
std::string FormatG4(double v) {
    if (std::isnan(v)) return "nan";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 4);
    // to_chars writes no terminating zero, so the end comes from r.ptr. 1234.56 gives "1235".
    return std::string(buf, r.ptr);
}

std::string FrameDescription(int width, int height, bool colour) {
    return std::to_string(width) + " x " + std::to_string(height) + (colour ? " colour" : " mono");
}
std::string FrameDescription(const TVexoRawImage& img) {
    return FrameDescription(img.R.width(), img.R.height(), img.IsColour);
}

// Only the R planes are measured; a colour frame's G and B are taken to have the same size.
bool SameFormat(const TVexoRawImage& a, const TVexoRawImage& b) {
    return a.R.width() == b.R.width() && a.R.height() == b.R.height() && a.IsColour == b.IsColour;
}

int PlaneCount(const TVexoRawImage& img) { return img.IsColour ? 3 : 1; }
TDoubleImage& PlaneOf(TVexoRawImage& img, int p) { return p == 0 ? img.R : (p == 1 ? img.G : img.B); }
const TDoubleImage& PlaneOf(const TVexoRawImage& img, int p) {
    return p == 0 ? img.R : (p == 1 ? img.G : img.B);
}

// Identifies a choice of files by kind, order, full path and modification time, so a saved-over
// file or a changed order gives another text. A file whose time cannot be read counts as -1. Even
// empty lists leave the kind keys in the text.
std::string Signature(const TVexoCalibFiles& files) {
    std::string s;
    for (int k = 0; k < kVexoCalibKindCount; ++k) {
        s += kKindKeys[k];
        s += ':';
        for (const std::string& f : files[k]) {
            const fs::path full = FullPath(f);
            std::error_code ec;
            long long stamp = -1;
            const auto t = fs::last_write_time(full, ec);
            if (!ec) stamp = static_cast<long long>(t.time_since_epoch().count());
            s += full.string() + "@" + std::to_string(stamp) + "|";
        }
    }
    return s;
}

// Walks the frames of one kind in list order with the checks every caller needs; Sink takes
// each loaded frame (moved) with its file name.
template <class Sink>
void ForEachCalibFrame(const TVexoCalibFiles& files, TVexoCalibKind kind, double& meanExposure, Sink&& sink) {
    meanExposure = 0.0;
    const std::string k = CalibKindName(kind);
    int first_w = 0, first_h = 0;
    bool first_colour = false;
    double expSum = 0.0;
    int expCount = 0;
    const TStringArray& list = files[kind];
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string name = FileNameOnly(list[i]);
        std::error_code ec;
        // An error while asking counts as not found, since the overload with an error code does
        // not throw.
        if (!fs::is_regular_file(fs::path(list[i]), ec)) throw EVexoError(k + ": file not found - " + name);
        TVexoRawImage img;
        std::string err;
        if (!LoadRawImage(list[i], img, err)) throw EVexoError(k + ": " + err + " - " + name);
        // The first file sets the format that all later ones must share. A mismatch throws, and
        // frames already handed to the sink stay with it.
        if (i == 0) {
            first_w = img.R.width();
            first_h = img.R.height();
            first_colour = img.IsColour;
        } else if (img.R.width() != first_w || img.R.height() != first_h || img.IsColour != first_colour) {
            throw EVexoError(k + ": " + name + " is " + FrameDescription(img) + ", the first file " +
                             FrameDescription(first_w, first_h, first_colour));
        }
        const double t = FrameExposureTime(list[i]);
        // Frames without a positive exposure are left out of the mean instead of counting as zero:
        // 30, 30 and unknown give 30, not 20.
        if (t > 0) {
            expSum += t;
            ++expCount;
        }
        sink(std::move(img), name);
    }
    meanExposure = expCount > 0 ? expSum / expCount : 0.0;
}

// The k-th smallest of a[0..n-1] moved to position k by Hoare's partitioning (no full sort).
void SelectKth(float* a, int n, int k) {
    // On return nothing before position k is larger than a[k] and nothing after it is smaller. For
    // 5 1 4 2 3 and k = 2, the first pass splits around 4 and leaves 3 1 2 4 5, the second splits
    // 3 1 2 around 2 and leaves 2 1 3; a[2] is then 3, the median.
    int l = 0, r = n - 1;
    while (l < r) {
        const float x = a[k];
        int i = l, j = r;
        do {
            while (a[i] < x) ++i;
            while (x < a[j]) --j;
            if (i <= j) {
                std::swap(a[i], a[j]);
                ++i;
                --j;
            }
        } while (i <= j);
        // Only the side that still contains k is searched further. If k lies between j and i, both
        // bounds move and the loop ends.
        if (j < k) l = i;
        if (k < i) r = j;
    }
}

// Master cell by cell from n frames given as pointers to their planes (all of Count cells).
template <class T>
void CombineCells(double* out, const std::vector<const T*>& src, std::size_t count) {
    // One frame is copied, two are averaged and three or more give the median. src must not be
    // empty; CombineStack and CombineFrames both return earlier when there are no frames.
    const int n = static_cast<int>(src.size());
    if (n == 1) {
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<double>(src[0][i]);
        return;
    }
    if (n == 2) {
        for (std::size_t i = 0; i < count; ++i)
            out[i] = (static_cast<double>(src[0][i]) + static_cast<double>(src[1][i])) / 2.0;
        return;
    }
    // The median dominates the build time on large stacks; disjoint ranges on a few threads.
    const unsigned hw = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    // Under 262144 cells the work stays in the calling thread. hw is at least 1 even where the
    // system reports 0 processors.
    const std::size_t parts = count >= 262144 ? hw : 1;
    // Each part gets its buffer here, so nothing inside a worker can fail to allocate.
    std::vector<std::vector<float>> buffers(parts, std::vector<float>(static_cast<std::size_t>(n)));
    // Workers need no lock: each one only reads src, and writes to its own range of out and its
    // own buffer.
    auto work = [&](std::size_t part, std::size_t from, std::size_t to) {
        std::vector<float>& v = buffers[part];
        const int k = n / 2;
        for (std::size_t i = from; i < to; ++i) {
            // The buffer is filled afresh for each cell because SelectKth reorders it.
            for (int f = 0; f < n; ++f) v[f] = static_cast<float>(src[f][i]);
            SelectKth(v.data(), n, k);
            if (n % 2 == 1) {
                out[i] = static_cast<double>(v[k]);
            } else {
                // For an even n, v[k] is the upper of the two middle values. The lower one is the
                // largest entry before k, thanks to the order SelectKth leaves: for 1 2 10 4 these
                // are 4 and 2, so the cell becomes 3.
                float below = v[0];
                for (int f = 1; f < k; ++f)
                    if (v[f] > below) below = v[f];
                out[i] = (static_cast<double>(v[k]) + static_cast<double>(below)) / 2.0;
            }
        }
    };
    if (parts <= 1) {
        work(0, 0, count);
        return;
    }
    std::vector<std::thread> threads;
    // Rounded up so that no cell is left over: 10 cells in 4 parts give chunks of 3, 3, 3 and 1.
    const std::size_t chunk = (count + parts - 1) / parts;
    for (std::size_t p = 0; p < parts; ++p) {
        const std::size_t a = p * chunk, b = std::min(count, a + chunk);
        if (a >= b) break;
        try {
            threads.emplace_back(work, p, a, b);
        } catch (const std::system_error&) {
            work(p, a, b);  // no thread to be had: this part in the calling thread
        }
    }
    // The workers refer to local data of this call, so it must not return before all of them have
    // ended.
    for (auto& t : threads) t.join();
}

// The wording has to match the branches of CombineCells.
std::string CombineDescription(int n) {
    if (n <= 0) return {};
    if (n == 1) return "1 file";
    return std::to_string(n) + (n == 2 ? " files, mean" : " files, median");
}

template <class T>
double MedianOfCells(const T* data, int width, int height) {
    if (height <= 0 || width <= 0) return 0.0;
    // Large images are sampled on a grid. 6000 x 4000 cells are 24 million, the root of 24 cut to
    // a whole number is 4, and every fourth row and column leaves 1.5 million samples. Below 4
    // million cells the step is 1 and each cell is read.
    const float area = static_cast<float>(width) * static_cast<float>(height) / 1000000.0f;
    int s = static_cast<int>(std::sqrt(area));
    if (s < 1) s = 1;
    TDoubleVector v;
    v.reserve(static_cast<std::size_t>((height + s - 1) / s) * static_cast<std::size_t>((width + s - 1) / s));
    for (int r = 0; r < height; r += s)
        for (int c = 0; c < width; c += s) {
            // NaN would upset the ordering that the sort depends on, so only finite cells take
            // part. With none left the result is 0, which the flat code rejects as a level.
            const double x = static_cast<double>(data[static_cast<std::size_t>(r) * width + c]);
            if (std::isfinite(x)) v.push_back(x);
        }
    if (v.empty()) return 0.0;
    SortDoubles(v);
    const std::size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

// The frames of one kind held as compactly as the combination allows: more than two frames
// are combined by a single-precision median, so they are kept as 16-bit words while every
// sample is a whole count of 0 to 65535 (camera frames) and as floats otherwise; a stack of
// colour frames would not fit in memory as doubles. One or two frames keep their doubles.
struct TFrameStack {
    bool UseFloat = false;  // more than two frames: Words or Floats hold them
    bool UseWords = false;  // all frames so far in Words
    int Width = 0;
    int Height = 0;
    bool IsColour = false;
    double MaxValue = 0.0;
    // Gets one entry per frame whichever storage is in use, which is why Count relies on it. The
    // frame index is the same here as in the storage vectors.
    std::vector<std::string> Names;
    std::vector<TVexoRawImage> Doubles;                // UseFloat false
    std::vector<std::vector<std::uint16_t>> Words[3];  // UseWords: [plane][frame]
    std::vector<std::vector<float>> Floats[3];         // UseFloat and not UseWords: [plane][frame]

    int Count() const { return static_cast<int>(Names.size()); }
    std::size_t Cells() const { return static_cast<std::size_t>(Width) * static_cast<std::size_t>(Height); }
};

bool AllWords(const TDoubleImage& img) {
    // The range test is negated so that NaN fails it too. A value such as 12.5 is in range but
    // differs from its floor.
    for (double v : img)
        if (!(v >= 0.0 && v <= 65535.0) || v != std::floor(v)) return false;
    return true;
}

// Words = true keeps whole counts as 16-bit words; frames that are normalised later are not.
TFrameStack LoadStack(const TVexoCalibFiles& files, TVexoCalibKind kind, double& meanExposure,
                      bool words = true) {
    TFrameStack st;
    // Storage is chosen from the length of the list, before the first frame is read, since frames
    // are converted as they arrive.
    st.UseFloat = files[kind].size() >= 3;
    // Flats are loaded with words = false: divided by their median they lie around 1, and 16-bit
    // words would cut the fractions off.
    st.UseWords = st.UseFloat && words;
    ForEachCalibFrame(files, kind, meanExposure, [&](TVexoRawImage&& img, const std::string& name) {
        if (st.Names.empty()) {
            st.Width = img.R.width();
            st.Height = img.R.height();
            st.IsColour = img.IsColour;
            st.MaxValue = img.MaxValue;
        }
        st.Names.push_back(name);
        if (!st.UseFloat) {
            st.Doubles.push_back(std::move(img));
            return;
        }
        if (st.UseWords) {
            bool whole = true;
            for (int p = 0; p < PlaneCount(img) && whole; ++p) whole = AllWords(PlaneOf(img, p));
            if (!whole) {
                // The first frame that is not whole counts: the stack goes over to floats.
                for (int p = 0; p < 3; ++p) {
                    // Each word plane is released as soon as its float copy exists, which limits
                    // the extra memory. Floats hold all 16-bit counts exactly.
                    for (auto& w : st.Words[p]) {
                        st.Floats[p].emplace_back(w.begin(), w.end());
                        w = std::vector<std::uint16_t>();
                    }
                    st.Words[p].clear();
                }
                // Not set again for this stack, so later whole-count frames become floats as well
                // and all frames stay in one container, in order.
                st.UseWords = false;
            }
        }
        for (int p = 0; p < PlaneCount(img); ++p) {
            TDoubleImage& src = PlaneOf(img, p);
            const double* d = src.data();
            if (st.UseWords) {
                std::vector<std::uint16_t> w(src.size());
                for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<std::uint16_t>(d[i]);
                // The double plane is freed before the next one is converted; at 8 bytes a cell it
                // is four times the size of its words.
                src.clear();
                st.Words[p].push_back(std::move(w));
            } else {
                std::vector<float> f(src.size());
                for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(d[i]);
                src.clear();
                st.Floats[p].push_back(std::move(f));
            }
        }
    });
    return st;
}

TVexoRawImage CombineStack(const TFrameStack& st, std::string& description) {
    TVexoRawImage m;
    description = CombineDescription(st.Count());
    if (st.Count() == 0) return m;
    // A single frame is copied as a whole image, keeping whatever else it carries; the combined
    // path below sets only the colour flag, MaxValue and the planes.
    if (!st.UseFloat && st.Count() == 1) {
        m = st.Doubles[0];
        return m;
    }
    m.IsColour = st.IsColour;
    m.MaxValue = st.MaxValue;
    for (int p = 0; p < (st.IsColour ? 3 : 1); ++p) {
        TDoubleImage& out = PlaneOf(m, p);
        out.assign(st.Width, st.Height, 0.0);
        if (st.UseWords) {
            std::vector<const std::uint16_t*> src;
            for (const auto& w : st.Words[p]) src.push_back(w.data());
            CombineCells(out.data(), src, st.Cells());
        } else if (st.UseFloat) {
            std::vector<const float*> src;
            for (const auto& f : st.Floats[p]) src.push_back(f.data());
            CombineCells(out.data(), src, st.Cells());
        } else {
            // Exactly two frames arrive here: one has returned above, and three or more set
            // UseFloat.
            std::vector<const double*> src;
            for (const auto& f : st.Doubles) src.push_back(PlaneOf(f, p).data());
            CombineCells(out.data(), src, st.Cells());
        }
    }
    return m;
}

bool SameFormat(const TFrameStack& st, const TVexoRawImage& img) {
    return st.Width == img.R.width() && st.Height == img.R.height() && st.IsColour == img.IsColour;
}

std::string StackDescription(const TFrameStack& st) {
    return FrameDescription(st.Width, st.Height, st.IsColour);
}

// Offset subtracted and the result divided by its own median, in the stack's storage.
void NormaliseStackFrames(TFrameStack& st, const TVexoRawImage* offset) {
    // Flats of different brightness must be brought to one level before the median, or it would
    // pick cells by exposure: frames at levels 20000 and 30000 both end up around 1. The offset
    // must have the stack's format, which the caller has checked.
    const std::size_t cells = st.Cells();
    for (int k = 0; k < st.Count(); ++k) {
        for (int p = 0; p < (st.IsColour ? 3 : 1); ++p) {
            const double* off = offset ? PlaneOf(*offset, p).data() : nullptr;
            double median = 0.0;
            auto normalise = [&](auto* cells_) {
                if (off)
                    for (std::size_t i = 0; i < cells; ++i)
                        cells_[i] =
                            static_cast<std::remove_reference_t<decltype(cells_[i])>>(cells_[i] - off[i]);
                // Measured after the subtraction, because the offset is not part of the light
                // level that the division removes.
                median = MedianOfCells(cells_, st.Width, st.Height);
                if (!(median > 0))
                    throw EVexoError("Flat " + st.Names[k] + ": level (median " + FormatG4(median) +
                                     ") not positive - flat dark brighter than the flat, or an empty flat?");
                for (std::size_t i = 0; i < cells; ++i)
                    cells_[i] = static_cast<std::remove_reference_t<decltype(cells_[i])>>(cells_[i] / median);
            };
            // Words are not looked at here, so a stack for this function must have been loaded
            // with words = false.
            if (st.UseFloat)
                normalise(st.Floats[p][k].data());
            else
                normalise(PlaneOf(st.Doubles[k], p).data());
        }
    }
}

}  // namespace

double FrameExposureTime(const std::string& fileName) { return GetExposureTime(fileName); }

double ThermalScale(double tDark, double tBias, double tImage) {
    // With an unknown exposure, or a dark no longer than the bias, no scale can be derived. The
    // factor 1 makes (dark - bias) * 1 + bias the plain dark again.
    if (tDark <= 0 || tImage <= 0 || tBias < 0 || tDark <= tBias) return 1.0;
    // Differences up to 2 % of the image's exposure count as equal: 60 s against 59 s differ by 1,
    // under the 1.18 allowed.
    if (std::fabs(tDark - tImage) <= 0.02 * tImage) return 1.0;
    // A 60 s dark and a 0 s bias give 0.5 for a 30 s image. An image shorter than the bias gives
    // 0, not a negative dark signal.
    return std::max(0.0, tImage - tBias) / (tDark - tBias);
}

double ImageMedian(const TDoubleImage& img) { return MedianOfCells(img.data(), img.width(), img.height()); }

void NormaliseFlat(TDoubleImage& normalised, const TDoubleImage& flat, double& median, int& corrected) {
    corrected = 0;
    median = ImageMedian(flat);
    if (!(median > 0))
        throw EVexoError("The flat level (median " + FormatG4(median) +
                         ") is not positive - flat dark brighter than the flat, or an empty flat?");
    // A separate result is needed because the caller may pass the same image as input and output,
    // as BuildCalibMasters does.
    TDoubleImage out(flat.width(), flat.height(), 0.0);
    const double* s = flat.data();
    double* d = out.data();
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double v = s[i] / median;
        // Cells under 5 % of the level, or NaN, become 1 and so leave the image unchanged there;
        // dividing by 0.02 would multiply the noise by 50.
        if (std::isnan(v) || v < 0.05) {
            d[i] = 1.0;
            ++corrected;
        } else {
            d[i] = v;
        }
    }
    normalised = std::move(out);
}

void CombineFrames(TDoubleImage& master, const std::vector<TDoubleImage>& planes, std::string& description) {
    // Cleared before the planes are read, so master must not be one of them. If the sizes differ,
    // it stays empty.
    master.clear();
    description = CombineDescription(static_cast<int>(planes.size()));
    if (planes.empty()) return;
    for (const TDoubleImage& p : planes)
        if (!p.sameShape(planes[0])) throw EVexoError("calibration frames of different size");
    std::vector<const double*> src;
    for (const TDoubleImage& p : planes) src.push_back(p.data());
    TDoubleImage out(planes[0].width(), planes[0].height(), 0.0);
    CombineCells(out.data(), src, out.size());
    master = std::move(out);
}

void LoadCalibFrames(TRawArray& frames, const TVexoCalibFiles& files, TVexoCalibKind kind,
                     double& meanExposure) {
    frames.clear();
    ForEachCalibFrame(files, kind, meanExposure,
                      [&](TVexoRawImage&& img, const std::string&) { frames.push_back(std::move(img)); });
}

void BuildCalibMasters(std::string& error, const TVexoCalibFiles& files, TVexoCalibMasters& masters) {
    const std::string sig = Signature(files);
    // A failed build is remembered like a good one: the same files give the stored error again
    // without being read, until the list or a file's time changes.
    if (sig == masters.Signature && !sig.empty()) {
        error = masters.Error;
        return;
    }
    masters = TVexoCalibMasters{};
    masters.Signature = sig;
    try {
        std::string dd, db, df, dfd;
        if (!files[vckDark].empty()) {
            // The stack lives only in this block, so its frames are freed before the next kind is
            // loaded.
            TFrameStack st = LoadStack(files, vckDark, masters.DarkExposure);
            masters.Dark = CombineStack(st, dd);
            masters.HasDark = true;
        }
        if (!files[vckBias].empty()) {
            TFrameStack st = LoadStack(files, vckBias, masters.BiasExposure);
            masters.Bias = CombineStack(st, db);
            masters.HasBias = true;
            if (masters.HasDark && !SameFormat(masters.Bias, masters.Dark))
                throw EVexoError("Bias " + FrameDescription(masters.Bias) + " differs from the dark " +
                                 FrameDescription(masters.Dark));
        }
        bool flatOffset = false;
        if (!files[vckFlat].empty()) {
            double unused = 0.0;
            TFrameStack flats = LoadStack(files, vckFlat, unused, false);
            TVexoRawImage offset;
            // Flat darks take precedence over the bias as the flat's offset. A bias of another
            // format is passed over here and refused by the check after the flats are combined.
            if (!files[vckFlatDark].empty()) {
                TFrameStack fd = LoadStack(files, vckFlatDark, unused);
                offset = CombineStack(fd, dfd);
                if (!SameFormat(flats, offset))
                    throw EVexoError("Flat dark " + FrameDescription(offset) + " differs from the flat " +
                                     StackDescription(flats));
                flatOffset = true;
            } else if (masters.HasBias && SameFormat(flats, masters.Bias)) {
                offset = masters.Bias;
                flatOffset = true;
            }
            NormaliseStackFrames(flats, flatOffset ? &offset : nullptr);
            // The offset and later the stack are released as soon as they have served, to keep the
            // peak memory down.
            offset = TVexoRawImage{};
            masters.Flat = CombineStack(flats, df);
            flats = TFrameStack{};
            for (int p = 0; p < PlaneCount(masters.Flat); ++p) {
                TDoubleImage& plane = PlaneOf(masters.Flat, p);
                double median = 0.0;
                int corrected = 0;
                // The median of normalised frames need not itself have a level of exactly 1, so
                // the master is normalised once more; this step also neutralises weak cells. Each
                // colour plane has its own level, and a cell weak in two planes is counted twice.
                NormaliseFlat(plane, plane, median, corrected);
                masters.FlatPixelsNotCorrected += corrected;
            }
            masters.HasFlat = true;
            if (masters.HasDark && !SameFormat(masters.Flat, masters.Dark))
                throw EVexoError("Flat " + FrameDescription(masters.Flat) + " differs from the dark " +
                                 FrameDescription(masters.Dark));
            if (masters.HasBias && !SameFormat(masters.Flat, masters.Bias))
                throw EVexoError("Flat " + FrameDescription(masters.Flat) + " differs from the bias " +
                                 FrameDescription(masters.Bias));
        }
        std::string d;
        auto part = [&](const std::string& t) {
            if (!d.empty()) d += ", ";
            d += t;
        };
        if (masters.HasDark) part("dark (" + dd + ")");
        if (masters.HasBias) part("bias (" + db + ")");
        if (masters.HasFlat) {
            // Naming the bias is right here, since a bias that does not fit the flat has already
            // thrown.
            std::string suffix = !files[vckFlatDark].empty() ? ", flat dark " + dfd
                                 : masters.HasBias           ? ", minus bias"
                                                             : ", no flat dark";
            part("flat (" + df + suffix + ")");
            if (!flatOffset)
                d += " - WARNING: flat without flat dark or bias, the vignetting is under-corrected "
                     "(add flat darks or bias frames)";
            if (masters.FlatPixelsNotCorrected > 0)
                d += ", " + std::to_string(masters.FlatPixelsNotCorrected) + " flat pixels not corrected";
        }
        masters.Description = d;
        masters.Valid = masters.HasDark || masters.HasBias || masters.HasFlat;
        if (!masters.Valid) masters.Error = "No calibration frame chosen.";
    } catch (const std::bad_alloc&) {
        // Images combined before the failure may still be in masters; clearing the flags keeps
        // ApplyCalibration from using them.
        masters.Valid = masters.HasDark = masters.HasBias = masters.HasFlat = false;
        masters.Error = "not enough memory for the calibration frames";
    } catch (const std::exception& e) {
        masters.Valid = masters.HasDark = masters.HasBias = masters.HasFlat = false;
        masters.Error = e.what();
        if (masters.Error.empty()) masters.Error = "calibration frames could not be combined";
    }
    error = masters.Error;
}

// ---- applying the masters -----------------------------------------------------------------

bool ApplyCalibration(TDoubleImage& plane, const TVexoCalibMasters& masters, bool isColour, int channel,
                      double maxValue, double exposure, std::string& error) {
    error.clear();
    if (!masters.Valid) {
        error = masters.Error.empty() ? "no calibration frame" : masters.Error;
        return false;
    }
    // One master is enough for the colour check, as the builder refuses masters of differing
    // formats.
    const TVexoRawImage& ref =
        masters.HasDark ? masters.Dark : (masters.HasBias ? masters.Bias : masters.Flat);
    if (ref.IsColour != isColour) {
        error = "colour / mono differs from the image";
        return false;
    }
    const int ch = channel == 0 ? 1 : channel;
    // A colour master gives the plane of the image's channel; a mono master its only plane.
    auto masterPlane = [&](const TVexoRawImage& m, TDoubleImage& holder) -> const TDoubleImage* {
        if (!m.IsColour) return &m.R;
        int used = 0;
        if (!SelectChannel(m, ch, holder, used)) return &m.R;
        return &holder;
    };
    // The pointers below may refer to these images, so they have to live until the loops are done.
    TDoubleImage darkHold, biasHold, flatHold, offsetHold;
    const TDoubleImage* offset = nullptr;
    if (masters.HasDark && masters.HasBias) {
        const TDoubleImage* d = masterPlane(masters.Dark, darkHold);
        const TDoubleImage* b = masterPlane(masters.Bias, biasHold);
        if (d->sameShape(*b)) {
            const double k = ThermalScale(masters.DarkExposure, masters.BiasExposure, exposure);
            offsetHold.assign(d->width(), d->height(), 0.0);
            const double* dp = d->data();
            const double* bp = b->data();
            double* o = offsetHold.data();
            // Only the part above the bias scales with time: dark 110, bias 100 and k = 0.5 give
            // 105.
            for (std::size_t i = 0; i < offsetHold.size(); ++i) o[i] = (dp[i] - bp[i]) * k + bp[i];
            offset = &offsetHold;
        } else {
            offset = d;  // the builder refuses such masters; the size check below reports it
        }
    } else if (masters.HasDark) {
        offset = masterPlane(masters.Dark, darkHold);
    } else if (masters.HasBias) {
        offset = masterPlane(masters.Bias, biasHold);
    }
    const TDoubleImage* flat = masters.HasFlat ? masterPlane(masters.Flat, flatHold) : nullptr;
    auto sizeText = [&](const char* what, const TDoubleImage& m) {
        return std::string(what) + " has a different size (" + std::to_string(m.width()) + " x " +
               std::to_string(m.height()) + ", image " + std::to_string(plane.width()) + " x " +
               std::to_string(plane.height()) + ")";
    };
    // Both sizes are checked before the first cell is written, so a mismatch leaves the plane as
    // it was.
    if (offset && !offset->sameShape(plane)) {
        error = sizeText("the dark frame", *offset);
        return false;
    }
    if (flat && !flat->sameShape(plane)) {
        error = sizeText("the flat", *flat);
        return false;
    }
    if (!offset && !flat) {
        error = "no calibration frame";
        return false;
    }
    if (offset && !flat) return SubtractDark(plane, *offset, maxValue, error);
    const bool limited = maxValue > 0;
    // Cells from 99.5 % of maxValue upwards are left alone, 65207.3 for a maximum of 65535. They
    // are near saturation, and scaling them would make them look like ordinary measurements.
    // Without a positive maxValue there is no limit.
    const double limit = 0.995 * maxValue;
    double* v = plane.data();
    const double* f = flat->data();
    if (offset) {
        // The offset's median is added back after the division, so that a background near zero
        // keeps its noise on both sides instead of being cut at 0. With v = 1100, o = 100, f = 0.5
        // and p = 100 the cell becomes 2100.
        const double p = ImagePercentile(*offset, 50.0);
        const double* o = offset->data();
        for (std::size_t i = 0; i < plane.size(); ++i) {
            if (limited && !(v[i] < limit)) continue;
            const double x = (v[i] - o[i]) / f[i] + p;
            // Negative results are cut to 0, but NaN is passed on so that an undefined cell does
            // not turn into a valid 0.
            v[i] = x > 0 ? x : (std::isnan(x) ? x : 0.0);
        }
    } else {
        for (std::size_t i = 0; i < plane.size(); ++i) {
            if (limited && !(v[i] < limit)) continue;
            v[i] = v[i] / f[i];
        }
    }
    return true;
}

void CalibReport(std::string& text, const TVexoCalibFiles& files) {
    // Starts from fresh masters, so the report reads the files itself and leaves the caller's
    // masters alone.
    TVexoCalibMasters m;
    std::string err;
    BuildCalibMasters(err, files, m);
    if (!err.empty()) {
        text = "ERROR: " + err;
        return;
    }
    const TVexoRawImage& ref = m.HasDark ? m.Dark : (m.HasBias ? m.Bias : m.Flat);
    TStringArray lines;
    lines.push_back("Masters: " + m.Description + ".");
    lines.push_back("Size " + FrameDescription(ref) + ".");
    if (m.HasDark && m.DarkExposure > 0) lines.push_back("Dark EXPTIME " + FormatG4(m.DarkExposure) + " s.");
    if (m.HasBias && m.BiasExposure > 0) lines.push_back("Bias EXPTIME " + FormatG4(m.BiasExposure) + " s.");
    if (m.HasDark && m.HasBias)
        lines.push_back(
            "The thermal part (dark - bias) is scaled to the EXPTIME of each FITS image when it differs.");
    // The builder loads flat darks only together with flats. This line needs a dark or bias as
    // well, because flat darks alone end in the error above.
    if (!files[vckFlatDark].empty() && !m.HasFlat) lines.push_back("Flat dark without a flat is not used.");
    text.clear();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += "\n";
        text += lines[i];
    }
}

}  // namespace vexo
