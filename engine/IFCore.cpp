// Pipeline frame: progress and stop, item loading and the calibration masters of a set.
#include "IFCore.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <new>
#include <utility>

#include "IFCoreInternal.h"
#include "IFUnwrap.h"
#include "VexoImageLoad.h"
#include "VexoWft.h"

namespace vexo {

// Runs the frame around an evaluation: it reports progress and carries the user's stop, fills
// image items from files, builds a set's calibration masters and formats message text. Loading and
// master building hold a TIFEngineScope, whose shared atomic depth IFEngineRunning reads.
// CheckStop asks the process callback or, in a thread that holds a TIFItemProgressScope, queues
// the report for another thread. LoadImageItem passes .wft files to LoadWftItem; both clear Loaded
// first and set it last, so a true Loaded means a completely filled item.
TIFProgressCallback IFProgressCallback;

namespace {

// Counted from every thread that runs an evaluation.
std::atomic<int> g_engineDepth{0};

// The progress of an evaluation running beside others, when this thread runs one.
thread_local TIFItemProgress* t_itemProgress = nullptr;

}  // namespace

// A depth instead of a flag lets scopes nest: LoadImageItem calling LoadWftItem takes it from 1 to
// 2 and back, and the engine still counts as running until the outer scope ends.
TIFEngineScope::TIFEngineScope() { ++g_engineDepth; }
TIFEngineScope::~TIFEngineScope() { --g_engineDepth; }

bool IFEngineRunning() { return g_engineDepth.load() > 0; }

// Keeps just the address, so the progress object must outlive the scope. The pointer is per
// thread: the scope has to end on the thread that opened it, where the saved value is put back.
TIFItemProgressScope::TIFItemProgressScope(TIFItemProgress& progress) : saved_(t_itemProgress) {
    t_itemProgress = &progress;
}

TIFItemProgressScope::~TIFItemProgressScope() { t_itemProgress = saved_; }

void CheckStop(const std::string& stage, double fraction) {
    // An evaluation beside others leaves its report for the thread that started it, which
    // alone calls the callback, and stops once that thread has been asked to.
    if (TIFItemProgress* p = t_itemProgress) {
        {
            // The lock covers the append alone and is released before the notify, so the woken
            // thread does not run straight into a held lock.
            std::lock_guard<std::mutex> guard(p->Lock);
            p->Reports.emplace_back(stage, fraction);
        }
        p->Wake.notify_all();
        // Looked at after the report is queued, so the stage at which the item stopped is still
        // delivered.
        if (p->Stop->load()) throw EIFStopped();
        return;
    }
    // A copy: a handler reached from the callback may replace or clear the variable while the
    // call is still running.
    const TIFProgressCallback callback = IFProgressCallback;
    if (!callback) return;
    // Makes IFEngineRunning true during the callback even when no entry point is on the stack; its
    // destructor also restores the depth when the stop is thrown.
    TIFEngineScope scope;
    if (callback(stage, fraction)) throw EIFStopped();
}

bool IsWftFile(const std::string& fileName) {
    const std::size_t dot = fileName.find_last_of('.');
    if (dot == std::string::npos) return false;
    const std::size_t slash = fileName.find_last_of("/\\");
    // A dot before the last separator belongs to a folder: "set.wft/frame" has no extension and is
    // not a .wft file.
    if (slash != std::string::npos && slash > dot) return false;
    std::string ext = fileName.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return ext == ".wft";
}

void LoadImageItem(std::string& errorText, TIFImageItem& item, int channel,
                   const TVexoCalibMasters& masters) {
    TIFEngineScope scope;
    errorText.clear();
    item.Loaded = false;
    item.Image.clear();
    item.Mask.clear();
    item.CalibrationError.clear();
    if (IsWftFile(item.File)) {
        LoadWftItem(errorText, item);
        return;
    }
    try {
        TVexoRawImage raw;
        std::string err;
        if (!LoadRawImage(item.File, raw, err)) {
            item.Error = err;
            errorText = err;
            return;
        }
        // The chosen plane is taken out of the raw image (no copy of a mono image); the other
        // planes are released right after to keep the peak memory at one extra plane.
        const bool isColour = raw.IsColour;
        // Read before the move below, since the contents of raw cannot be relied on once
        // SelectChannel has been given them.
        const double maxValue = raw.MaxValue;
        int used = 0;
        if (!SelectChannel(std::move(raw), channel, item.Image, used)) {
            item.Image.clear();
            item.Error = "channel not available";
            errorText = item.Error;
            return;
        }
        item.MaxValue = maxValue;
        raw = TVexoRawImage{};
        item.ChannelUsed = used;
        item.Info = std::to_string(item.Image.width()) + " x " + std::to_string(item.Image.height()) +
                    " px, " + ChannelName(used);
        if (masters.Valid) {
            std::string calErr;
            if (ApplyCalibration(item.Image, masters, isColour, used, item.MaxValue,
                                 FrameExposureTime(item.File), calErr)) {
                if (masters.HasDark && !masters.HasBias && !masters.HasFlat)
                    item.Info += ", dark frame subtracted";
                else
                    item.Info += ", calibrated (" + masters.Description + ")";
            } else {
                item.Info += ", dark frame NOT used: " + calErr;
                // A failed calibration does not fail the load. The frame stays usable without it,
                // and this text later makes NoteCalibrationNotApplied warn and cap the
                // reliability.
                item.CalibrationError = calErr;
            }
        }
        // Comes after the calibration, so the masters meet pixel values that have not been
        // replaced yet.
        const int hot = RemoveHotPixels(item.Image, 8.0);
        if (hot > 0) item.Info += ", " + std::to_string(hot) + " hot pixels";
        item.Error.clear();
        item.Loaded = true;
    } catch (const std::bad_alloc&) {
        // Only a lack of memory becomes an item error here; other exceptions pass to the caller
        // with Loaded still false.
        item.Image.clear();
        item.Loaded = false;
        item.Error = "not enough memory to load the image";
        errorText = item.Error;
    }
}

void LoadWftItem(std::string& errorText, TIFImageItem& item) {
    TIFEngineScope scope;
    errorText.clear();
    item.Loaded = false;
    item.Image.clear();
    item.Mask.clear();
    TIFWftData data;
    std::string err;
    ImportWftFile(err, item.File, 0, 8, data);
    // Failure can show as a message or as an invalid wavefront without one; the second case gets a
    // text of its own so that errorText is never empty on failure.
    if (!err.empty() || !data.Wavefront.Valid) {
        item.Error = err.empty() ? "cannot read " + item.File : err;
        errorText = item.Error;
        return;
    }
    const int n = data.Wavefront.N;
    item.Image = std::move(data.Wavefront.Map);
    item.Mask = std::move(data.Wavefront.Mask);
    item.MaxValue = 1;
    item.ChannelUsed = 1;
    item.Pupil = TIFPupilInfo{};
    item.Pupil.Valid = true;
    // Pixel centres lie on whole numbers, so the disc fills the grid edge to edge: for n = 8 the
    // centre is 3.5 and the radius 4, reaching from -0.5 to 7.5.
    item.Pupil.CX = item.Pupil.CY = n / 2.0 - 0.5;
    item.Pupil.R = n / 2.0;
    item.Pupil.Obstruction = data.ObstructionRatio;
    item.Pupil.ObsDX = data.ObsOffsetX;
    // The file counts y upward, the image counts rows downward.
    item.Pupil.ObsDY = -data.ObsOffsetY;
    std::string info = "wavefront .wft " + std::to_string(data.FileWidth) + " x " +
                       std::to_string(data.FileHeight) + " (map " + std::to_string(n) + " x " +
                       std::to_string(n) + ")";
    if (data.LambdaNm > 0)
        info += ", lambda " + FormatFixedInv(data.LambdaNm, 1) + " nm";
    else
        info += ", lambda not given - 550 nm assumed";
    if (data.DiamMm > 0) info += ", diameter " + FormatFixedInv(data.DiamMm, 1) + " mm";
    if (data.ObstructionRatio > 0)
        info += ", obstruction " + FormatFixedInv(100 * data.ObstructionRatio, 1) + " %";
    item.Info = info;
    item.Error.clear();
    item.Loaded = true;
}

void PrepareDarkMasters(std::string& errorText, TIFMeasurement& m) {
    TIFEngineScope scope;
    errorText.clear();
    const TVexoCalibFiles lists = MergeSingleDark(m.Dark.Files, m.Dark.File);
    if (m.Dark.Enabled && CalibFileCount(lists) != 0) {
        std::string err;
        BuildCalibMasters(err, lists, m.Dark.Masters);
        if (!m.Dark.Masters.Error.empty()) errorText = "dark frame: " + m.Dark.Masters.Error;
    } else {
        // Calibration switched off or without files leaves empty masters, so those of an earlier
        // choice cannot be applied to the next load.
        m.Dark.Masters = TVexoCalibMasters{};
    }
}

// Understands %d, %s, %f and %.Nf, with %% for a percent sign, and takes the arguments in order.
// Another letter uses up an argument and prints nothing.
std::string IFText(const char* format, std::initializer_list<TIFTextArg> args) {
    std::string out;
    auto it = args.begin();
    using TValue = std::variant<long long, double, std::string>;
    auto next = [&]() -> TValue {
        // Arguments that have run out read as empty text, which %s prints as nothing and the
        // number formats treat as 0.
        if (it == args.end()) return std::string();
        return (it++)->Value;
    };
    // Lets a whole number be given to %f and a floating one to %d, which rounds it.
    auto asDouble = [](const TValue& a) {
        if (const double* d = std::get_if<double>(&a)) return *d;
        if (const long long* i = std::get_if<long long>(&a)) return static_cast<double>(*i);
        return 0.0;
    };
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        ++p;
        if (*p == '%') {
            out += '%';
            continue;
        }
        int decimals = 6;
        if (*p == '.') {
            decimals = 0;
            ++p;
            while (*p >= '0' && *p <= '9') decimals = decimals * 10 + (*p++ - '0');
        }
        const TValue a = next();
        if (*p == 'd') {
            if (const long long* i = std::get_if<long long>(&a))
                out += std::to_string(*i);
            else
                out += std::to_string(RoundToInt64(asDouble(a)));
        } else if (*p == 's') {
            if (const std::string* s = std::get_if<std::string>(&a)) out += *s;
        } else if (*p == 'f') {
            const double v = asDouble(a);
            if (std::isnan(v))
                out += "nan";
            else if (std::isinf(v))
                out += v > 0 ? "inf" : "-inf";
            else
                out += FormatFixedInv(v, decimals);
        } else if (*p == '\0') {
            // The format ended inside a placeholder; without this break the loop's ++p would step
            // past the terminator.
            break;
        }
    }
    return out;
}

// Success leaves Valid and Error as they were; failure sets both, so the caller need only pass the
// false on.
bool UnwrapPhaseResult(TIFPhaseResult& phase) {
    if (UnwrapPhase(phase.Phase, phase.Modulation, phase.Mask, phase.Unwrapped, phase.JumpMask,
                    phase.JumpPixels, phase.Residues, phase.Regions))
        return true;
    phase.Valid = false;
    phase.Error = "unwrapping failed";
    return false;
}

}  // namespace vexo
