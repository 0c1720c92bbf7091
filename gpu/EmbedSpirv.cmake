# Turns a SPIR-V binary into a C++ source holding its 32-bit words.
# Inputs: SPV (binary), OUT (C++ file), NAME (symbol suffix).
file(READ "${SPV}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR rem "${hexlen} % 8")
if(hexlen EQUAL 0 OR NOT rem EQUAL 0)
  message(FATAL_ERROR "${SPV}: not a SPIR-V word stream")
endif()
math(EXPR nwords "${hexlen} / 8")
# SPIR-V words are stored little-endian.
string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1u," words "${hex}")
string(REGEX REPLACE "((0x[0-9a-f]+u,){8})" "\\1\n" words "${words}")
file(WRITE "${OUT}.tmp"
"// Generated from ${NAME}.spv; do not edit.\n#include <cstddef>\n#include <cstdint>\nnamespace vexo::gpu::spirv {\nextern const uint32_t ${NAME}[] = {\n${words}\n};\nextern const size_t ${NAME}_bytes = ${nwords} * 4;\n}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
