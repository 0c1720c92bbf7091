// The evaluation pipeline on camera-sized input: one 24-megapixel 16-bit interferogram (pupil
// radius 1500 px, default options) from the PNG file to the finished wavefront, and a set of
// five such pictures to the combined result. Reports the time of every stage (taken from the
// progress callback, so a stage runs from its report to the next one) and the peak memory.
//
// The pictures are rendered once into $VEXO_BENCH_DIR (default: the temporary folder
// "vexo-bench") and reused by later runs.
#include <benchmark/benchmark.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "IFBackground.h"
#include "IFCore.h"
#include "IFModel.h"
#include "IFPupil.h"

using namespace vexo;
namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr double kR = 1500.0;

double NowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Peak resident memory in MB since the last reset.
double PeakRssMb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A mirror with astigmatism, coma and spherical aberration (closed forms, cheap per pixel),
// carrier fringes, the optics turned by Rotation.
std::string Picture(double rotationDeg) {
    const char* env = std::getenv("VEXO_BENCH_DIR");
    const fs::path dir = env && *env ? fs::path(env) : fs::temp_directory_path() / "vexo-bench";
    fs::create_directories(dir);
    const fs::path file =
        dir / ("pipeline-24mp-rot" + std::to_string(static_cast<int>(rotationDeg)) + ".png");
    if (fs::exists(file)) return file.string();
    QImage img(kWidth, kHeight, QImage::Format_Grayscale16);
    const double cx = 3000.3, cy = 1999.6, a = rotationDeg * M_PI / 180.0;
    const double ca = std::cos(a), sa = std::sin(a);
    for (int r = 0; r < kHeight; ++r) {
        auto* line = reinterpret_cast<quint16*>(img.scanLine(r));
        for (int c = 0; c < kWidth; ++c) {
            const double x = (c - cx) / kR, y = (cy - r) / kR, rr = x * x + y * y;
            double v = 700.0 + 30.0 * (((r * 7 + c * 13) % 17) - 8);
            if (rr <= 1.0) {
                const double xo = ca * x + sa * y, yo = -sa * x + ca * y;
                const double waves =
                    0.08 * (xo * xo - yo * yo) + 0.05 * (3 * rr - 2) * yo + 0.06 * (6 * rr * rr - 6 * rr + 1);
                const double phase = M_PI * (30.0 * x + 9.0 * y) + 2 * M_PI * waves;
                v = 22000.0 * (1.0 - 0.15 * rr) * (1.0 + 0.75 * std::cos(phase));
            }
            line[c] = static_cast<quint16>(std::clamp(v, 0.0, 65535.0));
        }
    }
    img.save(QString::fromStdString(file.string()), "PNG", 90);
    return file.string();
}

// Times between consecutive stage reports.
struct TStageClock {
    std::map<std::string, double> Ms;
    std::string Current;
    double Since = 0.0;
    void Start(const std::string& name) {
        Stop();
        Current = name;
        Since = NowMs();
    }
    void Stop() {
        if (!Current.empty()) Ms[Current] += NowMs() - Since;
        Current.clear();
    }
};

TStageClock* g_clock = nullptr;

void InstallClock(TStageClock& clock) {
    g_clock = &clock;
    IFProgressCallback = [](const std::string& stage, double) {
        g_clock->Start(stage == "Pupil" ? "Pupil + stripes" : stage == "FFT" ? "FFT (carrier phase)" : stage);
        return false;
    };
}

void Report(benchmark::State& state, const TStageClock& clock) {
    for (const auto& [name, ms] : clock.Ms) state.counters[name + " ms"] = ms;
    state.counters["peak MB"] = PeakRssMb();
}

void BM_OneInterferogram(benchmark::State& state) {
    const std::string file = Picture(0);
    for (auto _ : state) {
        ResetPeakRss();
        TStageClock clock;
        InstallClock(clock);
        const double t0 = NowMs();
        clock.Start("Load");
        TIFImageItem item = DefaultImageItem(file);
        std::string err;
        LoadImageItem(err, item, 0, TVexoCalibMasters{});
        TIFPhaseResult phase;
        TIFWavefront wf;
        const bool ok =
            item.Loaded && EvaluateInterferogram(item, DefaultOptics(), DefaultAnalysisOptions(), phase, wf);
        clock.Stop();
        if (!ok) state.SkipWithError((err + phase.Error).c_str());
        state.counters["total ms"] = NowMs() - t0;
        state.counters["N"] = wf.N;
        Report(state, clock);
        IFProgressCallback = nullptr;
    }
}

void BM_FiveInterferogramSet(benchmark::State& state) {
    TIFMeasurement m = DefaultMeasurement();
    for (double rot : {0.0, 72.0, 144.0, 216.0, 288.0}) {
        TIFImageItem it = DefaultImageItem(Picture(rot));
        it.RotationDeg = rot;
        m.Images.push_back(it);
    }
    for (auto _ : state) {
        ResetPeakRss();
        TStageClock clock;
        InstallClock(clock);
        const double t0 = NowMs();
        TIFImageItems items = m.Images;
        std::vector<TIFPhaseResult> phases(items.size());
        std::vector<TIFWavefront> wfs(items.size());
        std::string err;
        for (std::size_t i = 0; i < items.size(); ++i) {
            clock.Start("Load");
            LoadImageItem(err, items[i], 0, TVexoCalibMasters{});
            if (!items[i].Loaded || !EvaluateInterferogram(items[i], m.Optics, m.Options, phases[i], wfs[i]))
                state.SkipWithError("an interferogram failed");
        }
        clock.Start("Combine");
        TIFResult result;
        EvaluateMeasurement(result, items, phases, wfs, m.Optics, m.Options);
        clock.Start("Optics");
        const TOpticsResult o = EvaluateOptics(result, m.Optics);
        clock.Stop();
        if (!result.Valid || !o.Valid) state.SkipWithError("no combined result");
        state.counters["total ms"] = NowMs() - t0;
        state.counters["reliability"] = result.Reliability;
        Report(state, clock);
        IFProgressCallback = nullptr;
    }
}

// The first stage split into its parts: outline detection, and the copy with the stripe removal.
void BM_PupilAndStripesApart(benchmark::State& state) {
    TIFImageItem item = DefaultImageItem(Picture(0));
    std::string err;
    LoadImageItem(err, item, 0, TVexoCalibMasters{});
    if (!item.Loaded) state.SkipWithError(err.c_str());
    for (auto _ : state) {
        double t = NowMs();
        const TIFPupilInfo p = DetectPupil(item.Image, 0.0);
        state.counters["DetectPupil ms"] = NowMs() - t;
        t = NowMs();
        TDoubleImage copy = CopyDoubleImage(item.Image);
        state.counters["copy ms"] = NowMs() - t;
        t = NowMs();
        double ca = 0, ra = 0;
        RemoveBackgroundStripes(copy, p, ca, ra);
        state.counters["RemoveBackgroundStripes ms"] = NowMs() - t;
    }
}

}  // namespace

BENCHMARK(BM_OneInterferogram)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2);
BENCHMARK(BM_PupilAndStripesApart)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FiveInterferogramSet)->Unit(benchmark::kMillisecond)->Iterations(1);
