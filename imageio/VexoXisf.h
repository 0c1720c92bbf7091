// XISF 1.0 monolithic files: signature, XML header, attached / inline / embedded data blocks.
// Reads the first image with every channel as raw sample values. zlib, LZ4 and LZ4HC
// (with optional byte shuffling and subblocks) are decoded here. Content failures return
// false with an English message; only a file that cannot be opened raises EVexoError.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ImageTypes.h"
#include "VexoTypes.h"

namespace vexo {

// SampleFormat values.
enum : std::int32_t {
    xsfUInt8 = 0,
    xsfUInt16 = 1,
    xsfUInt32 = 2,
    xsfFloat32 = 3,
    xsfFloat64 = 4,
};

struct TXisfImage {
    std::vector<TDoubleImage> Planes;  // one per channel
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::int32_t Channels = 0;
    std::int32_t SampleFormat = 0;
    std::string ColorSpace;     // "Gray" when absent
    std::string BayerPattern;   // upper case; empty when none
    TStringArray FitsKeywords;  // "NAME=value", in document order
    std::string Compression;    // the attribute as written
    double MaxValue = 0.0;      // full scale; 0 when unknown
};

// True when the file exists and begins with "XISF0100".
bool IsXisfFile(const std::string& fileName);

// Header, attributes and keywords of the first image, without pixel data.
bool ReadXisfInfo(const std::string& fileName, TXisfImage& img, std::string& error);

// The whole first image.
bool ReadXisfImage(const std::string& fileName, TXisfImage& img, std::string& error);

}  // namespace vexo
