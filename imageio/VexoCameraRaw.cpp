/*
 * Reads camera raw files through LibRaw's C functions, which are looked up at run time and kept in
 * one process-wide table. The table is filled once under a mutex, and the public functions then
 * call through it without holding the lock. For pixels, a handle loads the whole file into memory,
 * LibRaw unpacks it, and the result is either copied out as a Bayer mosaic or developed into three
 * planes. The exposure needs only the opened handle. LibRaw's failures come back as text, while
 * file system errors are raised as EVexoError.
 */
#include "VexoCameraRaw.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>

#include "VexoCommon.h"
#include "VexoDynLib.h"

namespace vexo {

namespace {

// The leading members of LibRaw's public C records that this module reads. Their layout has
// stayed the same across LibRaw releases; only these prefixes are ever touched.
struct TLrIParams {
    char guard[4];
    char make[64];
    char model[64];
    char software[64];
    char normalized_make[64];
    char normalized_model[64];
    unsigned maker_index;
    unsigned raw_count;
    unsigned dng_version;
    unsigned is_foveon;
    int colors;
    // Colour indices packed two bits each, decoded by FilterColour.
    unsigned filters;
    char xtrans[6][6];
    char xtrans_abs[6][6];
    // Read with a length limit in ColourDescription, so a missing terminator does no harm.
    char cdesc[5];
};
struct TLrImgOther {
    float iso_speed;
    float shutter;
};
struct TLrProcessed {
    int type;
    std::uint16_t height, width, colors, bits;
    unsigned int data_size;
    // First byte of a payload of data_size bytes that continues past the end of the struct.
    unsigned char data[1];
};
using TLrData = void;  // libraw_data_t, whose first member is the unpacked image pointer

// Symbols are found by name alone, so nothing checks these signatures against the library. A wrong
// parameter or return type here would still bind and then misbehave at the call.
struct TLibRawApi {
    TLrData* (*init)(unsigned);
    int (*open_buffer)(TLrData*, const void*, std::size_t);
    int (*unpack)(TLrData*);
    int (*raw2image)(TLrData*);
    int (*dcraw_process)(TLrData*);
    int (*get_iwidth)(TLrData*);
    int (*get_iheight)(TLrData*);
    int (*get_color_maximum)(TLrData*);
    void (*close)(TLrData*);
    TLrProcessed* (*dcraw_make_mem_image)(TLrData*, int*);
    void (*dcraw_clear_mem)(TLrProcessed*);
    const char* (*strerror)(int);
    TLrIParams* (*get_iparams)(TLrData*);
    TLrImgOther* (*get_imgother)(TLrData*);
    void (*set_output_bps)(TLrData*, int);
    void (*set_no_auto_bright)(TLrData*, int);
    void (*set_output_color)(TLrData*, int);
    void (*set_gamma)(TLrData*, int, float);
    void (*set_user_mul)(TLrData*, int, float);
    const char* (*version)();
};

// The pointers in Api are valid only while Lib stays open. Error is empty after a successful bind.
struct TLibRawBinding {
    TDynLib Lib;
    TLibRawApi Api{};
    std::string Error;
};

// Carries the missing symbol's name from Bind to the handler in BindLibRaw and goes no further.
struct TBindFailure {
    std::string Name;
};

// Throwing lets the long run of lookups stop at the first missing symbol without a check after
// each one.
template <class Fn>
void Bind(const TDynLib& lib, Fn& fn, const char* name) {
    fn = lib.Symbol<Fn>(name);
    if (!fn) throw TBindFailure{name};
}

// Settles on the first candidate that opens. If that library lacks a symbol the attempt ends
// there, and later candidates are not tried.
bool BindLibRaw(const TStringArray& candidates, TLibRawBinding& b) {
    b.Api = {};
    b.Error.clear();
    for (const std::string& c : candidates) {
        std::error_code ec;
        // Only candidates with a '/' are tested for existence; a bare name such as libz.so.1 goes
        // straight to the loader. The error code keeps exists from throwing.
        if (c.find('/') != std::string::npos && !std::filesystem::exists(c, ec)) continue;
        std::string err;
        if (b.Lib.Open({c}, err)) break;
    }
    if (!b.Lib.IsOpen()) {
        std::string list;
        for (const std::string& c : candidates) list += (list.empty() ? "" : ", ") + c;
        b.Error = "LibRaw not found (" + list + ")";
        return false;
    }
    TLibRawApi& a = b.Api;
    try {
        Bind(b.Lib, a.init, "libraw_init");
        Bind(b.Lib, a.open_buffer, "libraw_open_buffer");
        Bind(b.Lib, a.unpack, "libraw_unpack");
        Bind(b.Lib, a.raw2image, "libraw_raw2image");
        Bind(b.Lib, a.dcraw_process, "libraw_dcraw_process");
        Bind(b.Lib, a.get_iwidth, "libraw_get_iwidth");
        Bind(b.Lib, a.get_iheight, "libraw_get_iheight");
        Bind(b.Lib, a.get_color_maximum, "libraw_get_color_maximum");
        Bind(b.Lib, a.close, "libraw_close");
        Bind(b.Lib, a.dcraw_make_mem_image, "libraw_dcraw_make_mem_image");
        Bind(b.Lib, a.dcraw_clear_mem, "libraw_dcraw_clear_mem");
        Bind(b.Lib, a.strerror, "libraw_strerror");
        Bind(b.Lib, a.get_iparams, "libraw_get_iparams");
        Bind(b.Lib, a.get_imgother, "libraw_get_imgother");
        Bind(b.Lib, a.set_output_bps, "libraw_set_output_bps");
        Bind(b.Lib, a.set_no_auto_bright, "libraw_set_no_auto_bright");
        Bind(b.Lib, a.set_output_color, "libraw_set_output_color");
        Bind(b.Lib, a.set_gamma, "libraw_set_gamma");
        Bind(b.Lib, a.set_user_mul, "libraw_set_user_mul");
        Bind(b.Lib, a.version, "libraw_version");
    } catch (const TBindFailure& f) {
        b.Error = "LibRaw without " + f.Name;
        // Drops the half-filled table and closes the library, because LoadLibRaw takes an open
        // library as proof of a complete binding.
        b.Api = {};
        b.Lib.Close();
        return false;
    }
    return true;
}

// Guards gLibRawTried and the filling of gLibRaw.
std::mutex gLibRawMutex;
bool gLibRawTried = false;
TLibRawBinding gLibRaw;

// Falls back to the number when LibRaw has no text, so -5 would read "error -5".
std::string LrText(const TLibRawApi& a, int code) {
    const char* t = a.strerror(code);
    return t ? t : ("error " + std::to_string(code));
}

// An opened LibRaw handle over the file's bytes; closes itself.
class TRawHandle {
  public:
    // Keeps a reference, so the table must outlive the handle; the process-wide one does.
    TRawHandle(const TLibRawApi& api) : api_(api) {}
    // The handle is closed in the body, before bytes_ is destroyed, so LibRaw never outlives the
    // buffer it reads from.
    ~TRawHandle() {
        if (handle_) api_.close(handle_);
    }
    TRawHandle(const TRawHandle&) = delete;
    TRawHandle& operator=(const TRawHandle&) = delete;

    // File system errors raise EVexoError; LibRaw's refusals return false with the text.
    bool Open(const std::string& fileName, std::string& error) {
        std::ifstream f(fileName, std::ios::binary);
        if (!f.is_open()) {
            // Saved before the message is built, since string allocation may change errno.
            const int e = errno;
            throw EVexoError("Cannot open file \"" + fileName + "\". " +
                             (e ? std::strerror(e) : "Unknown error"));
        }
        f.seekg(0, std::ios::end);
        // A failed seek shows up as -1 and raises, whereas a size of 0 is an ordinary refusal that
        // returns false before LibRaw is initialised.
        const std::streamoff size = f.tellg();
        if (size < 0) throw EVexoError("Cannot read file \"" + fileName + "\".");
        if (size == 0) {
            error = "empty file";
            return false;
        }
        f.seekg(0);
        bytes_.resize(static_cast<std::size_t>(size));
        f.read(reinterpret_cast<char*>(bytes_.data()), size);
        if (f.gcount() != size) throw EVexoError("Cannot read file \"" + fileName + "\".");
        handle_ = api_.init(0);
        if (!handle_) {
            error = "LibRaw: libraw_init failed";
            return false;
        }
        const int r = api_.open_buffer(handle_, bytes_.data(), bytes_.size());
        if (r != 0) {
            error = "LibRaw: " + LrText(api_, r);
            api_.close(handle_);
            // Cleared so that the destructor does not close the handle a second time.
            handle_ = nullptr;
            return false;
        }
        return true;
    }
    TLrData* Get() const { return handle_; }

  private:
    const TLibRawApi& api_;
    TLrData* handle_ = nullptr;
    std::vector<unsigned char> bytes_;  // LibRaw reads from them until the handle closes
};

// Trims blanks and control characters at both ends, so "RGB " becomes "RGB". The length then tells
// how many colour letters there are.
std::string ColourDescription(const TLrIParams& p) {
    std::string s(p.cdesc, strnlen(p.cdesc, sizeof(p.cdesc)));
    std::size_t a = 0, b = s.size();
    while (a < b && static_cast<unsigned char>(s[a]) <= 32) ++a;
    while (b > a && static_cast<unsigned char>(s[b - 1]) <= 32) --b;
    return s.substr(a, b - a);
}

// The pattern repeats every 8 rows and 2 columns. With filters 0x94949494, positions (0,0), (0,1),
// (1,0) and (1,1) use shifts 0, 2, 4 and 6 and give 0, 1, 1, 2, which is RGGB when the colours are
// described as RGBG.
int FilterColour(unsigned filters, int row, int col) {
    return static_cast<int>((filters >> (2 * (((row * 2) & 14) | (col & 1)))) & 3);
}

bool IsPlainBayer(const std::string& p) { return p == "RGGB" || p == "BGGR" || p == "GRBG" || p == "GBRG"; }

// The output settings have to be in place before dcraw_process, which applies them. Both gamma
// values at 1 give a linear curve, and the four multipliers at 1 leave the channels unbalanced.
bool Develop(const TLibRawApi& a, TLrData* h, TVexoCameraRaw& raw, std::string& error) {
    raw.IsBayer = false;
    a.set_output_bps(h, 16);
    a.set_gamma(h, 0, 1.0f);
    a.set_gamma(h, 1, 1.0f);
    a.set_no_auto_bright(h, 1);
    a.set_output_color(h, 0);
    for (int i = 0; i < 4; ++i) a.set_user_mul(h, i, 1.0f);
    int r = a.dcraw_process(h);
    if (r != 0) {
        error = "LibRaw process: " + LrText(a, r);
        return false;
    }
    int code = 0;
    TLrProcessed* img = a.dcraw_make_mem_image(h, &code);
    if (!img) {
        error = "LibRaw image: " + LrText(a, code);
        return false;
    }
    // Gives the image back to LibRaw on every way out, including an exception while the planes are
    // allocated.
    struct TRelease {
        const TLibRawApi& A;
        TLrProcessed* P;
        ~TRelease() { A.dcraw_clear_mem(P); }
    } release{a, img};
    const std::int64_t w = img->width, ht = img->height, colours = img->colors;
    // The sample loop trusts these sizes, so the payload must hold them all: 6000 x 4000 pixels
    // with 3 colours need 144,000,000 bytes. The 64-bit operands keep the product from overflowing
    // an int.
    if (img->bits != 16 || colours == 0 || w < 1 || ht < 1 ||
        static_cast<std::int64_t>(img->data_size) < w * ht * colours * 2) {
        error = "LibRaw: unexpected output image";
        return false;
    }
    AllocDoubleImage(raw.R, static_cast<int>(w), static_cast<int>(ht), 0.0);
    AllocDoubleImage(raw.G, static_cast<int>(w), static_cast<int>(ht), 0.0);
    AllocDoubleImage(raw.B, static_cast<int>(w), static_cast<int>(ht), 0.0);
    // Fewer than three colours reuse the last one. One colour gives offsets 0 and 0, so all planes
    // are equal; two give 1 and 1; three or more give 1 and 2, ignoring a fourth.
    const std::int64_t gOff = colours < 3 ? colours - 1 : 1;
    const std::int64_t bOff = colours < 4 ? colours - 1 : 2;
    const unsigned char* data = img->data;
    auto sample = [&](std::int64_t i) {
        std::uint16_t v;
        // Copying the two bytes avoids reading a byte array through a 16-bit pointer.
        std::memcpy(&v, data + 2 * i, 2);
        return static_cast<double>(v);
    };
    for (std::int64_t y = 0; y < ht; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            const std::int64_t base = (y * w + x) * colours;
            raw.R[y][x] = sample(base);
            raw.G[y][x] = sample(base + gOff);
            raw.B[y][x] = sample(base + bOff);
        }
    // Replaces the sensor maximum stored by ReadOpened, because these samples use the 16-bit
    // output scale.
    raw.MaxValue = 65535.0;
    return true;
}

// Unpacking comes first because both routes work on the unpacked data. Filter values 0, 1 and 9, a
// colour count other than three, or too short a description lead straight to Develop; the rest
// must still prove to be a plain Bayer pattern.
bool ReadOpened(const TLibRawApi& a, TLrData* h, TVexoCameraRaw& raw, std::string& error) {
    int r = a.unpack(h);
    if (r != 0) {
        error = "LibRaw unpack: " + LrText(a, r);
        return false;
    }
    raw.MaxValue = a.get_color_maximum(h);
    const TLrIParams* ip = a.get_iparams(h);
    const unsigned filters = ip ? ip->filters : 0;
    const std::string cdesc = ip ? ColourDescription(*ip) : std::string();
    const bool candidate =
        ip && filters != 0 && filters != 1 && filters != 9 && ip->colors == 3 && cdesc.size() >= 3;
    if (!candidate) return Develop(a, h, raw, error);

    r = a.raw2image(h);
    if (r != 0) {
        error = "LibRaw raw2image: " + LrText(a, r);
        return false;
    }
    const int w = a.get_iwidth(h), ht = a.get_iheight(h);
    std::uint16_t(*image)[4] = nullptr;
    // Copies the pointer held in the record's first member, not the pixels. It is fetched after
    // raw2image, which sets up that image with four samples per pixel.
    std::memcpy(&image, h, sizeof(image));
    if (!image || w < 1 || ht < 1) {
        error = "LibRaw: no image data";
        return false;
    }
    std::string pattern;
    // Visits the 2 x 2 cell row by row. An index beyond the description counts as green, so with
    // "RGB" a second green numbered 3 still gives 'G'.
    for (int i = 0; i < 4; ++i) {
        const int c = FilterColour(filters, i / 2, i % 2);
        char letter = c < static_cast<int>(cdesc.size()) ? cdesc[static_cast<std::size_t>(c)] : 'G';
        if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
        pattern += letter;
    }
    if (!IsPlainBayer(pattern)) return Develop(a, h, raw, error);
    AllocDoubleImage(raw.Mosaic, w, ht, 0.0);
    for (int y = 0; y < ht; ++y) {
        double* row = raw.Mosaic[y];
        // Widened before multiplying, so that the offset of a late row in a large image cannot
        // overflow an int.
        const std::uint16_t(*src)[4] = image + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
        // Within a row the colour depends only on whether the column is even or odd, so two
        // lookups serve the whole row. Each pixel has four slots, and the one for its own filter
        // colour is taken.
        const int c0 = FilterColour(filters, y, 0), c1 = FilterColour(filters, y, 1);
        for (int x = 0; x < w; ++x) row[x] = src[x][(x & 1) ? c1 : c0];
    }
    raw.Pattern = pattern;
    raw.IsBayer = true;
    return true;
}

// LoadLibRaw takes and releases the mutex itself, so it must be called before the lock here; the
// mutex is not recursive. The returned pointer refers to the process-wide table and stays valid.
const TLibRawApi* LibRawApi(std::string& error) {
    if (!LoadLibRaw()) {
        std::lock_guard<std::mutex> lock(gLibRawMutex);
        error = gLibRaw.Error;
        return nullptr;
    }
    return &gLibRaw.Api;
}

}  // namespace

bool IsCameraRawFile(const std::string& fileName) {
    static const char* const kExt[] = {".cr2", ".cr3", ".crw", ".nef", ".nrw", ".arw", ".srf", ".sr2",
                                       ".dng", ".orf", ".rw2", ".raf", ".pef", ".srw", ".rwl", ".3fr",
                                       ".erf", ".kdc", ".mos", ".mrw", ".x3f", ".iiq"};
    const std::size_t slash = fileName.find_last_of("/\\");
    const std::size_t dot = fileName.find_last_of('.');
    // A dot before the last separator belongs to a folder: "/x.nef/a" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = fileName.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::find(std::begin(kExt), std::end(kExt), ext) != std::end(kExt);
}

bool LoadLibRaw() {
    std::lock_guard<std::mutex> lock(gLibRawMutex);
    if (!gLibRawTried) {
        // Set before the attempt, so a failure is remembered as well and the library is not
        // searched for again.
        gLibRawTried = true;
        BindLibRaw(LibRawCandidates(), gLibRaw);
    }
    return gLibRaw.Lib.IsOpen();
}

bool CheckLibRawCandidates(const TStringArray& candidates, std::string& error) {
    TLibRawBinding b;
    const bool ok = BindLibRaw(candidates, b);
    error = b.Error;
    return ok;
}

bool ReadCameraRaw(const std::string& fileName, TVexoCameraRaw& raw, std::string& error) {
    // Starting from an empty result keeps data of an earlier file from showing through after a
    // failure.
    raw = TVexoCameraRaw{};
    error.clear();
    const TLibRawApi* api = LibRawApi(error);
    if (!api) return false;
    TRawHandle handle(*api);
    if (!handle.Open(fileName, error)) return false;
    bool ok = false;
    // Allocating the planes can fail for very large dimensions; that becomes an error text and a
    // false result instead of an exception.
    try {
        ok = ReadOpened(*api, handle.Get(), raw, error);
    } catch (const std::bad_alloc&) {
        error = "LibRaw: not enough memory for the image";
    } catch (const std::length_error&) {
        error = "LibRaw: not enough memory for the image";
    }
    if (!ok) {
        // A read that stopped part way may have allocated some planes, so their memory is released
        // here.
        raw.Mosaic.clear();
        raw.R.clear();
        raw.G.clear();
        raw.B.clear();
    }
    return ok;
}

double ReadCameraRawExposure(const std::string& fileName) {
    const double unknown = std::nan("");
    // Checked first, so that asking about a .tif or .fits neither loads LibRaw nor reads the file.
    if (!IsCameraRawFile(fileName)) return unknown;
    std::string error;
    const TLibRawApi* api = LibRawApi(error);
    if (!api) return unknown;
    // Calibration asks this of every frame; a file that cannot be opened only means "unknown"
    // here, although reading its pixels would raise.
    try {
        TRawHandle handle(*api);
        if (!handle.Open(fileName, error)) return unknown;
        const TLrImgOther* other = api->get_imgother(handle.Get());
        // A shutter time of zero means the file did not record one and is reported as NaN.
        if (other && other->shutter > 0) return other->shutter;
    } catch (const std::exception&) {
    }
    return unknown;
}

}  // namespace vexo
