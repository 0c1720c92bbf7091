// The saved protocol as a set of files: the text protocol with its PNG pictures, put down by
// a writer of the caller, and a PDF document built from them. The PDF is our own small
// PDF 1.3 writer: A4 portrait pages, the standard fonts Courier, Helvetica and Helvetica-Bold
// (so every text is reduced to 7-bit ASCII first), Flate-compressed page streams and the
// pictures embedded as Flate-compressed RGB images.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "VexoTypes.h"

namespace vexo {

// Writes the text protocol to the given file and its pictures beside it as PNG files named
// base name + "_" + suffix + ".png"; may write other files too. Failures are raised.
using TProtocolTextWriter = std::function<void(const std::string& fileName)>;

// Writer(FileName with ".txt"), then the PDF (FileName with ".pdf") from the text read back
// and the pictures written since the start of the call. True when both exist; Message then
// names the files. Otherwise Error holds the reason (files already written stay on disk).
bool ExportProtocol(const std::string& fileName, const std::string& title, const TProtocolTextWriter& writer,
                    std::string& message, std::string& error);

// Writes the PDF: title, the body lines in Courier 8 pt, the pictures two to a page, a footer
// on every page. Missing picture files and pictures below 2 x 2 pixels are skipped; any other
// failure gives False with Error and leaves no (partial) file under FileName.
bool WriteProtocolPdf(const std::string& fileName, const std::string& title, const TStringArray& lines,
                      const TStringArray& pictures, std::string& error);

// The picture files of a text protocol: folder + base name without extension + "_*.png",
// not folders, modified no earlier than Since - 2 s (every match when Since is the epoch or
// before), sorted by full path without regard to letter case.
void CollectProtocolPictures(const std::string& baseFile, std::chrono::system_clock::time_point since,
                             TStringArray& list);

// 7-bit transliteration of UTF-8 text for the standard PDF fonts; unknown characters give
// "?" per UTF-16 code unit.
std::string PdfAsciiText(const std::string& text);

}  // namespace vexo
