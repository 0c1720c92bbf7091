// Items evaluated side by side give what an evaluation one after another gives: the same
// phases and wavefronts bit for bit, the same progress reports in the same order, and a stop
// that leaves the same items done.
#include <gtest/gtest.h>

#include <QImage>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "IFCore.h"
#include "IFCoreTestSupport.h"
#include "IFFFT.h"

using namespace vexo;
using namespace vexo::testsupport;
namespace fs = std::filesystem;

namespace {

// The comparisons are bit for bit: the transforms run on the own engine, whose results do not
// depend on timing (FFTW may swap in a measured plan while the process runs).
struct CallbackReset {
    // Tied to the object's life, so a failed ASSERT, which returns from the test body at once,
    // still restores both settings.
    CallbackReset() { SetOwnFftEngineOnly(true); }
    ~CallbackReset() {
        // The lambdas set by RunInOrder and RunBeside refer to locals of those functions, so
        // nothing may be evaluated between their return and the next assignment or this reset.
        IFProgressCallback = nullptr;
        SetOwnFftEngineOnly(false);
    }
};

// The shape is compared first because memcmp reads as many bytes from b as a holds. Comparing
// bytes is stricter than == for zeros (0.0 and -0.0 differ) and lets NaN cells with the same bits
// count as equal.
bool SameBits(const TDoubleImage& a, const TDoubleImage& b) {
    return a.sameShape(b) && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Four items: three rendered in memory (loaded), one from a file (read by the run) and one
// whose file is missing.
TIFImageItems MakeItems() {
    const fs::path dir = fs::path(VEXO_BINARY_DIR) / "ifcore-items-test";
    fs::create_directories(dir);
    TIFImageItems items;
    for (int i = 0; i < 3; ++i) {
        TSyntheticFringes s;
        s.Coefs = TDoubleVector(16, 0.0);
        // The three items differ in this term (20, 25, 30), in rotation (0, 40, 80) and in seed
        // (3, 4, 5), so results swapped between items would show up in the comparison.
        s.Coefs[5] = 20 + 5 * i;
        s.Coefs[12] = 15;
        s.RotationDeg = 40.0 * i;
        s.Seed = 3 + i;
        TIFImageItem it = SyntheticItem(s, "/sets/item" + std::to_string(i) + ".png");
        it.RotationDeg = s.RotationDeg;
        items.push_back(it);
    }
    TSyntheticFringes s;
    s.Coefs = TDoubleVector(16, 0.0);
    s.Coefs[3] = -12;
    const TDoubleImage img = RenderFringes(s);
    QImage q(img.width(), img.height(), QImage::Format_Grayscale16);
    for (int r = 0; r < img.height(); ++r) {
        // The pointer is fetched anew for each row because QImage may pad its scan lines. The cast
        // below drops the fraction, so the rendered values have to lie within 0 to 65535.
        auto* line = reinterpret_cast<quint16*>(q.scanLine(r));
        for (int c = 0; c < img.width(); ++c) line[c] = static_cast<quint16>(img[r][c]);
    }
    const std::string file = (dir / "from-file.png").string();
    // EXPECT and not ASSERT: the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(q.save(QString::fromStdString(file), "PNG"));
    items.push_back(DefaultImageItem(file));
    items.push_back(DefaultImageItem((dir / "missing.png").string()));
    return items;
}

// In Reports, k is the position in the list of indices, not the item's own index.
struct TSerial {
    std::vector<TIFItemRun> Runs;
    std::vector<std::string> Reports;  // "k:stage"
};

// The reference: load and evaluate one after another, in the calling thread.
TSerial RunInOrder(TIFImageItems& items, const TIntArray& indices, int stopAtReport) {
    TSerial out;
    // Both are captured by reference: k labels a report with the item being worked on, count
    // numbers the reports from 1. A stopAtReport of 0 is therefore never met and the run goes to
    // its end.
    int k = 0, count = 0;
    IFProgressCallback = [&](const std::string& stage, double) {
        out.Reports.push_back(std::to_string(k) + ":" + stage);
        return ++count == stopAtReport;
    };
    for (; k < static_cast<int>(indices.size()); ++k) {
        TIFItemRun run;
        run.Index = indices[k];
        TIFImageItem& item = items[indices[k]];
        try {
            if (!item.Loaded) {
                std::string err;
                LoadImageItem(err, item, 0, TVexoCalibMasters{});
                if (!err.empty()) {
                    // A failed load counts as done, with Ok left false: the run goes on to the
                    // next item and does not end here.
                    run.Done = true;
                    run.LoadError = err;
                    out.Runs.push_back(run);
                    continue;
                }
            }
            run.Ok = EvaluateInterferogram(item, DefaultOptics(), DefaultAnalysisOptions(), run.Phase,
                                           run.Wavefront);
            run.Done = true;
            out.Runs.push_back(std::move(run));
        } catch (const EIFStopped&) {
            // The stopped item's run is dropped with whatever it holds; the loop below puts an
            // empty one in its place.
            break;
        }
    }
    // Each pass above adds one run or breaks off, so the size is the position of the first item
    // not done. A stop in the second of four items leaves one run, and positions 1 to 3 are filled
    // with Done false.
    for (int j = static_cast<int>(out.Runs.size()); j < static_cast<int>(indices.size()); ++j) {
        TIFItemRun run;
        run.Index = indices[j];
        out.Runs.push_back(run);
    }
    return out;
}

TSerial RunBeside(TIFImageItems& items, const TIntArray& indices, int stopAtReport) {
    TSerial out;
    // Starts at -1, so a report that came before its item was announced would read "-1:stage" and
    // fail the comparison with the run in order.
    int k = -1, count = 0;
    IFProgressCallback = [&](const std::string& stage, double) {
        out.Reports.push_back(std::to_string(k) + ":" + stage);
        return ++count == stopAtReport;
    };
    // Channel 0 and the empty masters match the LoadImageItem call in RunInOrder, so both runs
    // read the file in the same way.
    EvaluateInterferograms(
        items, indices, 0, TVexoCalibMasters{}, DefaultOptics(), DefaultAnalysisOptions(),
        [&](int current) { k = current; }, out.Runs);
    return out;
}

}  // namespace

TEST(IFCoreItems, SideBySideGivesTheResultsAndReportsOfARunInOrder) {
    CallbackReset reset;
    // With a count of 1 nothing would run side by side and the comparison below would prove
    // nothing, hence ASSERT.
    ASSERT_GT(ParallelItemCount(5, 520 * 500), 1) << "small items run side by side";
    EXPECT_EQ(ParallelItemCount(1, 520 * 500), 1);
    EXPECT_LE(ParallelItemCount(12, 6000.0 * 4000.0), 5) << "the memory of camera frames limits the count";
    // However large the frames, one item is still let through; a count of 0 would leave the run
    // without work.
    EXPECT_EQ(ParallelItemCount(5, 1e12), 1);

    const TIFImageItems fresh = MakeItems();
    const TIntArray indices = {0, 1, 2, 3, 4};
    // The evaluation writes the image, the outline and the info into the items, so each run needs
    // its own untouched copy.
    TIFImageItems serialItems = fresh, parallelItems = fresh;
    const TSerial serial = RunInOrder(serialItems, indices, 0);
    const TSerial beside = RunBeside(parallelItems, indices, 0);
    EXPECT_EQ(beside.Reports, serial.Reports);
    ASSERT_EQ(beside.Runs.size(), 5u);
    for (int k = 0; k < 5; ++k) {
        const TIFItemRun &a = serial.Runs[k], &b = beside.Runs[k];
        EXPECT_EQ(b.Index, indices[k]);
        EXPECT_TRUE(b.Done) << k;
        EXPECT_EQ(b.Ok, a.Ok) << k;
        EXPECT_EQ(b.LoadError, a.LoadError) << k;
        EXPECT_TRUE(SameBits(b.Phase.Unwrapped, a.Phase.Unwrapped)) << k;
        EXPECT_TRUE(SameBits(b.Wavefront.Map, a.Wavefront.Map)) << k;
        EXPECT_EQ(b.Wavefront.Coefs, a.Wavefront.Coefs) << k;
        EXPECT_EQ(parallelItems[k].Loaded, serialItems[k].Loaded) << k;
        EXPECT_EQ(parallelItems[k].Pupil.CX, serialItems[k].Pupil.CX) << k;
        EXPECT_EQ(parallelItems[k].Pupil.R, serialItems[k].Pupil.R) << k;
        EXPECT_EQ(parallelItems[k].Info, serialItems[k].Info) << k;
        EXPECT_TRUE(SameBits(parallelItems[k].Image, serialItems[k].Image)) << k;
    }
    // Two runs that failed alike would pass the comparison above, so the four readable items must
    // also have succeeded.
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(beside.Runs[k].Ok) << k << ": " << beside.Runs[k].Phase.Error;
    EXPECT_FALSE(beside.Runs[4].LoadError.empty());
    EXPECT_FALSE(parallelItems[4].Loaded);
    EXPECT_FALSE(IFEngineRunning());
}

TEST(IFCoreItems, AStopLeavesTheItemsOfARunInOrderDone) {
    CallbackReset reset;
    const TIFImageItems fresh = MakeItems();
    const TIntArray indices = {0, 1, 2, 3};
    TIFImageItems counted = fresh;
    // A run without a stop gives the number of reports from which the stops are derived: 20
    // reports would give stops at the 2nd, 10th and 19th, that is early, halfway and just before
    // the end.
    const int reports = static_cast<int>(RunInOrder(counted, indices, 0).Reports.size());
    ASSERT_GT(reports, 12);
    for (int stopAt : {2, reports / 2, reports - 1}) {
        TIFImageItems serialItems = fresh, parallelItems = fresh;
        const TSerial serial = RunInOrder(serialItems, indices, stopAt);
        const TSerial beside = RunBeside(parallelItems, indices, stopAt);
        EXPECT_EQ(beside.Reports, serial.Reports) << stopAt;
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(beside.Runs[k].Done, serial.Runs[k].Done) << stopAt << " item " << k;
            if (serial.Runs[k].Done) {
                EXPECT_EQ(beside.Runs[k].Wavefront.Coefs, serial.Runs[k].Wavefront.Coefs)
                    << stopAt << " " << k;
            } else {
                // An item evaluated ahead of the stop must not hand out its wavefront when the run
                // in order did not get that far.
                EXPECT_FALSE(beside.Runs[k].Wavefront.Valid) << stopAt << " " << k;
            }
        }
        // An item that a run in order never reached keeps its outline unknown.
        for (int k = 0; k < 3; ++k) {
            // An item stopped after its outline was found has a valid outline in the serial run
            // too and is passed over here.
            if (!serial.Runs[k].Done && !serialItems[k].Pupil.Valid) {
                EXPECT_FALSE(parallelItems[k].Pupil.Valid) << stopAt << " " << k;
            }
        }
        EXPECT_FALSE(IFEngineRunning());
    }
}
