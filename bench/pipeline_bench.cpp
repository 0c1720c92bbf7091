// The evaluation pipeline on camera-sized input, each case reporting the time of every stage
// and the peak memory:
// - one 24-megapixel 16-bit interferogram (pupil radius 1500 px, default options) from the PNG
//   file to the finished wavefront;
// - one 2000 x 2000 interferogram (pupil radius 900 px) the same way;
// - a set of five 24-megapixel pictures, evaluated side by side as the program does, to the
//   combined result, and the same set one item after another for comparison;
// - the bundled example set as a whole batch job of the program (a process of its own).
// Stage times come from the progress callback, so a stage runs from its report to the next.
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

struct TPictureSize {
    int Width, Height;
    double R;
};
constexpr TPictureSize k24Mp{6000, 4000, 1500.0};
constexpr TPictureSize k2000{2000, 2000, 900.0};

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

fs::path BenchDir() {
    const char* env = std::getenv("VEXO_BENCH_DIR");
    const fs::path dir = env && *env ? fs::path(env) : fs::temp_directory_path() / "vexo-bench";
    fs::create_directories(dir);
    return dir;
}

// A mirror with astigmatism, coma and spherical aberration (closed forms, cheap per pixel),
// carrier fringes, the optics turned by Rotation.
std::string Picture(const TPictureSize& size, double rotationDeg) {
    const std::string name = size.Width == 6000 ? "pipeline-24mp-rot" : "pipeline-2000-rot";
    const fs::path file = BenchDir() / (name + std::to_string(static_cast<int>(rotationDeg)) + ".png");
    if (fs::exists(file)) return file.string();
    const int w = size.Width, h = size.Height;
    QImage img(w, h, QImage::Format_Grayscale16);
    const double cx = w / 2.0 + 0.3, cy = h / 2.0 - 0.4, a = rotationDeg * M_PI / 180.0;
    const double ca = std::cos(a), sa = std::sin(a);
    for (int r = 0; r < h; ++r) {
        auto* line = reinterpret_cast<quint16*>(img.scanLine(r));
        for (int c = 0; c < w; ++c) {
            const double x = (c - cx) / size.R, y = (cy - r) / size.R, rr = x * x + y * y;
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

void OneInterferogram(benchmark::State& state, const TPictureSize& size) {
    const std::string file = Picture(size, 0);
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

void BM_OneInterferogram(benchmark::State& state) { OneInterferogram(state, k24Mp); }
void BM_OneInterferogram2000(benchmark::State& state) { OneInterferogram(state, k2000); }

TIFMeasurement FiveItemSet() {
    TIFMeasurement m = DefaultMeasurement();
    for (double rot : {0.0, 72.0, 144.0, 216.0, 288.0}) {
        TIFImageItem it = DefaultImageItem(Picture(k24Mp, rot));
        it.RotationDeg = rot;
        m.Images.push_back(it);
    }
    return m;
}

// Five pictures to the combined result. Arg 1: side by side (EvaluateInterferograms, as the
// program runs a set); arg 0: one after another in this thread.
void BM_FiveInterferogramSet(benchmark::State& state) {
    const bool beside = state.range(0) != 0;
    const TIFMeasurement m = FiveItemSet();
    for (auto _ : state) {
        ResetPeakRss();
        TStageClock clock;
        InstallClock(clock);
        const double t0 = NowMs();
        TIFImageItems items = m.Images;
        std::vector<TIFPhaseResult> phases(items.size());
        std::vector<TIFWavefront> wfs(items.size());
        std::string err;
        if (beside) {
            clock.Start("Load + evaluate");
            IFProgressCallback = nullptr;
            std::vector<TIFItemRun> runs;
            EvaluateInterferograms(items, TIntArray{0, 1, 2, 3, 4}, 0, TVexoCalibMasters{}, m.Optics,
                                   m.Options, nullptr, runs);
            for (TIFItemRun& run : runs) {
                if (!run.Done || !run.Ok) state.SkipWithError("an interferogram failed");
                phases[run.Index] = std::move(run.Phase);
                wfs[run.Index] = std::move(run.Wavefront);
            }
            InstallClock(clock);
        } else {
            for (std::size_t i = 0; i < items.size(); ++i) {
                clock.Start("Load");
                LoadImageItem(err, items[i], 0, TVexoCalibMasters{});
                if (!items[i].Loaded ||
                    !EvaluateInterferogram(items[i], m.Optics, m.Options, phases[i], wfs[i]))
                    state.SkipWithError("an interferogram failed");
            }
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

// The first stage split into its parts: outline detection, and the stripe removal (which
// copies the image only when it removes stripes).
void BM_PupilAndStripesApart(benchmark::State& state) {
    TIFImageItem item = DefaultImageItem(Picture(k24Mp, 0));
    std::string err;
    LoadImageItem(err, item, 0, TVexoCalibMasters{});
    if (!item.Loaded) state.SkipWithError(err.c_str());
    for (auto _ : state) {
        double t = NowMs();
        const TIFPupilInfo p = DetectPupil(item.Image, 0.0);
        state.counters["DetectPupil ms"] = NowMs() - t;
        t = NowMs();
        double ca = 0, ra = 0;
        TDoubleImage cleaned;
        RemoveBackgroundStripes(item.Image, p, cleaned, ca, ra);
        state.counters["RemoveBackgroundStripes ms"] = NowMs() - t;
    }
}

#if defined(VEXO_APP_EXECUTABLE) && defined(VEXO_SOURCE_ROOT)
// The bundled example as the host runs it: the program as a batch job, a process of its own
// (start-up, analysis, protocol and pictures). A batch job ends before the engine measures its
// FFTW plans (that waits for a pause in the transforms), so these runs neither write nor use
// wisdom: every run works with estimated plans unless the data folder got wisdom elsewhere.
void BM_ExampleBatchJob(benchmark::State& state) {
    const fs::path dir = BenchDir() / "example-job";
    fs::create_directories(dir / "config");
    const std::string cmd = "QT_QPA_PLATFORM=offscreen VEXO_CONFIG_DIR='" + (dir / "config").string() +
                            "' '" + VEXO_APP_EXECUTABLE + "' --job='" + VEXO_SOURCE_ROOT +
                            "/examples/mirror150.ifset' --out='" + (dir / "out").string() +
                            "' --batch >/dev/null 2>&1";
    // A first run outside the timing brings the program and the pictures into memory.
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("the batch job failed");
    for (auto _ : state) {
        const double t0 = NowMs();
        const int rc = std::system(cmd.c_str());
        state.counters["job ms"] = NowMs() - t0;
        if (rc != 0) state.SkipWithError("the batch job failed");
    }
}
#endif

}  // namespace

BENCHMARK(BM_OneInterferogram)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_OneInterferogram2000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_PupilAndStripesApart)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FiveInterferogramSet)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);
#if defined(VEXO_APP_EXECUTABLE) && defined(VEXO_SOURCE_ROOT)
BENCHMARK(BM_ExampleBatchJob)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
#endif
