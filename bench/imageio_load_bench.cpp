// Load speed of 24-megapixel 16-bit images against reading the same file's bytes from a warm
// cache. Files are generated once into a temporary folder. Loading should stay within 3x of
// the plain read; compare bytes_per_second of each Load_* with ReadBytes_* of the same file.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QImageWriter>
#include <QString>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FitsSimple.h"
#include "VexoImageLoad.h"
#include "VexoXisf.h"

namespace {

// Times how fast one synthetic gray frame gets into memory from FITS, XISF and TIFF files: as a
// plain byte read, through LoadRawImage and, for FITS and XISF, through the format's own reader.
// The first benchmark that calls Files() builds the shared TBenchFiles, which writes all three
// files before that benchmark's timed loop starts. The file benchmarks report their rate from the
// size on disk, so the figures for one file compare directly. The folder is removed when the
// static object is destroyed at program exit.
constexpr int kWidth = 6000, kHeight = 4000;

// Deterministic pattern that wraps at 65536, so the three files hold the same samples. Sample(2,
// 1) is 74 + 101 + 3 = 178.
std::uint16_t Sample(int x, int y) {
    return static_cast<std::uint16_t>((x * 37 + y * 101 + (x ^ y)) & 0xffff);
}

struct TBenchFiles {
    std::filesystem::path Dir;
    std::string Fits, Xisf, Tiff;

    // The names must be set before the writers run, since these open the files through the
    // members.
    TBenchFiles() {
        Dir = std::filesystem::temp_directory_path() / "vexo_imageio_load_bench";
        std::filesystem::create_directories(Dir);
        Fits = (Dir / "bench.fits").string();
        Xisf = (Dir / "bench.xisf").string();
        Tiff = (Dir / "bench.tif").string();
        WriteFits();
        WriteXisf();
        WriteTiff();
    }
    ~TBenchFiles() {
        // The error_code overload reports a failed removal through ec instead of throwing, which
        // in a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }

    void WriteFits() {
        std::string h;
        // A FITS header is a run of 80-character cards without line breaks, so a card is padded
        // with blanks to exactly that length.
        auto card = [&](std::string c) {
            c.resize(80, ' ');
            h += c;
        };
        card("SIMPLE  =                    T");
        card("BITPIX  =                   16");
        card("NAXIS   =                    2");
        // Right-justifies the number so that it ends in column 30, as FITS fixed format wants: 10
        // characters of keyword, 16 blanks, then "6000".
        card("NAXIS1  = " + std::string(20 - std::to_string(kWidth).size(), ' ') + std::to_string(kWidth));
        card("NAXIS2  = " + std::string(20 - std::to_string(kHeight).size(), ' ') + std::to_string(kHeight));
        card("BZERO   =                32768");
        card("END");
        // Rounds up to whole 2880-byte blocks: seven cards are 560 bytes, and 3439 / 2880 * 2880
        // gives 2880. The fill must be blanks here, unlike the zeros after the data.
        h.resize((h.size() + 2879) / 2880 * 2880, ' ');
        std::vector<unsigned char> data(static_cast<std::size_t>(kWidth) * kHeight * 2);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                // FITS has no unsigned 16-bit type, so samples are stored signed, shifted by
                // BZERO, high byte first. Sample 178 becomes -32590, bytes 0x80 0xB2.
                const std::uint16_t s = static_cast<std::uint16_t>(Sample(x, y) - 32768);
                const std::size_t i = (static_cast<std::size_t>(y) * kWidth + x) * 2;
                data[i] = static_cast<unsigned char>(s >> 8);
                data[i + 1] = static_cast<unsigned char>(s & 255);
            }
        std::ofstream f(Fits, std::ios::binary);
        f << h;
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        f.seekp(0, std::ios::end);
        // The 2880 + 48,000,000 bytes leave a remainder of 1920, so 960 zeros follow. The outer
        // modulo turns a full block of padding into none when the size already fits.
        const std::streamoff pad = (2880 - f.tellp() % 2880) % 2880;
        f << std::string(static_cast<std::size_t>(pad), '\0');
    }

    void WriteXisf() {
        const std::size_t bytes = static_cast<std::size_t>(kWidth) * kHeight * 2;
        const std::string xml =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xisf version=\"1.0\" "
            "xmlns=\"http://www.pixinsight.com/xisf\"><Image geometry=\"" +
            std::to_string(kWidth) + ":" + std::to_string(kHeight) +
            ":1\" sampleFormat=\"UInt16\" colorSpace=\"Gray\" location=\"attachment:4096:" +
            std::to_string(bytes) + "\"/></xisf>";
        // The layout is signature, 4-byte XML length, 4 reserved zero bytes, XML. The length
        // counts the XML alone, without the zeros that follow it.
        std::string head = "XISF0100";
        const std::uint32_t len = static_cast<std::uint32_t>(xml.size());
        head.append(reinterpret_cast<const char*>(&len), 4);
        head.append(4, '\0');
        head += xml;
        // The pixels must start at the offset named in the location attribute, 4096. Change both
        // together, and keep the XML within the 4080 bytes left after the 16-byte preamble, or it
        // is cut off.
        head.resize(4096, '\0');
        std::vector<std::uint16_t> data(static_cast<std::size_t>(kWidth) * kHeight);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) data[static_cast<std::size_t>(y) * kWidth + x] = Sample(x, y);
        std::ofstream f(Xisf, std::ios::binary);
        f << head;
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(bytes));
    }

    void WriteTiff() {
        QImage img(kWidth, kHeight, QImage::Format_Grayscale16);
        for (int y = 0; y < kHeight; ++y) {
            auto* row = reinterpret_cast<std::uint16_t*>(img.scanLine(y));
            for (int x = 0; x < kWidth; ++x) row[x] = Sample(x, y);
        }
        QImageWriter w(QString::fromStdString(Tiff), "tiff");
        // An empty name marks the TIFF as unavailable; both TIFF benchmarks test for it and skip.
        if (!w.write(img)) Tiff.clear();
    }
};

// Built on the first call, so a run filtered to BM_AllocImageOnly writes no files.
const TBenchFiles& Files() {
    static TBenchFiles files;
    return files;
}

std::int64_t FileBytes(const std::string& name) {
    return static_cast<std::int64_t>(std::filesystem::file_size(name));
}

void ReadBytes(benchmark::State& state, const std::string& name) {
    // The buffer is allocated once outside the loop, so an iteration costs only opening, reading
    // and closing the file.
    std::vector<char> buf(static_cast<std::size_t>(FileBytes(name)));
    for (auto _ : state) {
        std::ifstream f(name, std::ios::binary);
        f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * FileBytes(name));
}

void BM_ReadBytes_Fits(benchmark::State& state) { ReadBytes(state, Files().Fits); }
void BM_ReadBytes_Xisf(benchmark::State& state) { ReadBytes(state, Files().Xisf); }
void BM_ReadBytes_Tiff(benchmark::State& state) {
    // Must come before ReadBytes, because file_size throws for a name that does not exist.
    if (Files().Tiff.empty()) return state.SkipWithError("no TIFF writer");
    ReadBytes(state, Files().Tiff);
}

// The whole load road (format recognition, reader, size rule), as the program loads a frame.
void LoadRoad(benchmark::State& state, const std::string& name) {
    if (name.empty()) return state.SkipWithError("no file");
    for (auto _ : state) {
        // Declared inside the loop so that every iteration starts with an empty image and pays for
        // its allocation and release.
        vexo::TVexoRawImage img;
        std::string err;
        if (!vexo::LoadRawImage(name, img, err)) state.SkipWithError(err.c_str());
        benchmark::DoNotOptimize(img.R.data());
    }
    state.SetBytesProcessed(state.iterations() * FileBytes(name));
}
void BM_LoadRawImage_Fits(benchmark::State& state) { LoadRoad(state, Files().Fits); }
void BM_LoadRawImage_Xisf(benchmark::State& state) { LoadRoad(state, Files().Xisf); }
void BM_LoadRawImage_Tiff(benchmark::State& state) { LoadRoad(state, Files().Tiff); }

// Calls the reader directly; the gap to BM_LoadRawImage_Fits shows what the rest of the load road
// costs.
void BM_Load_Fits(benchmark::State& state) {
    const std::string& name = Files().Fits;
    for (auto _ : state) {
        vexo::TDoubleImage img;
        vexo::TFitsHeader h;
        vexo::ReadFitsGray(name, img, h);
        benchmark::DoNotOptimize(img.data());
    }
    state.SetBytesProcessed(state.iterations() * FileBytes(name));
}

void BM_Load_Xisf(benchmark::State& state) {
    const std::string& name = Files().Xisf;
    for (auto _ : state) {
        vexo::TXisfImage img;
        std::string err;
        if (!vexo::ReadXisfImage(name, img, err)) state.SkipWithError(err.c_str());
        benchmark::DoNotOptimize(img.Planes.data());
    }
    state.SetBytesProcessed(state.iterations() * FileBytes(name));
}

// The floor under every load: one 24-megapixel double image allocated and zero-filled
// (192 MB written; page faults dominate). Bytes counted as the 16-bit file's, like the loads.
void BM_AllocImageOnly(benchmark::State& state) {
    for (auto _ : state) {
        vexo::TDoubleImage img;
        vexo::AllocDoubleImage(img, kWidth, kHeight, 0.0);
        benchmark::DoNotOptimize(img.data());
    }
    // Counts 48,000,000 bytes of bare pixel data; the FITS file is 3840 bytes larger through its
    // header and padding.
    state.SetBytesProcessed(state.iterations() * std::int64_t(kWidth) * kHeight * 2);
}

}  // namespace

// Registration order is the default run order, so the plain read of a format comes right before
// its loads.
BENCHMARK(BM_AllocImageOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBytes_Fits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load_Fits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRawImage_Fits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBytes_Xisf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load_Xisf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRawImage_Xisf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBytes_Tiff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRawImage_Tiff)->Unit(benchmark::kMillisecond);
