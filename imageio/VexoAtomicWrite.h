// Writing a whole file so that readers only ever see the previous content or the new one:
// the data goes to a temporary file in the target's folder, is flushed to disk and then
// renamed over the target (the folder is flushed too). A crash or a failed write at any
// point leaves the previous file intact and no temporary file that a later write would not
// replace.
#pragma once

#include <string>
#include <string_view>

namespace vexo {

// The temporary file WriteFileAtomic uses for FileName: FileName + ".tmp".
std::string AtomicTempName(const std::string& fileName);

// Writes Data as the whole content of FileName. On failure returns false with an error that
// names FileName (never the temporary file) and the system's reason; FileName then keeps its
// previous content (or stays absent) and the temporary file is removed.
bool WriteFileAtomic(const std::string& fileName, std::string_view data, std::string& error);

// The same, throwing EVexoError with that error text.
void WriteFileAtomicOrThrow(const std::string& fileName, std::string_view data);

}  // namespace vexo
