# Script mode: writes a C++ source that holds every pack file of PACK_DIR as a string.
#   cmake -DPACK_DIR=... -DOUT=... -P EmbedPacks.cmake
file(GLOB packs RELATIVE "${PACK_DIR}" "${PACK_DIR}/*.json")
list(SORT packs)
set(body "")
foreach(name IN LISTS packs)
  file(READ "${PACK_DIR}/${name}" text)
  string(FIND "${text}" ")tovrelpack\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} contains the raw string delimiter")
  endif()
  string(APPEND body "    {\"${name}\", R\"tovrelpack(${text})tovrelpack\"},\n")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from broker/packs/builtin/*.json; do not edit.
#include \"broker/packs/builtin_packs.hpp\"

namespace tovrel::broker::packs {

std::span<const BuiltinPackText> builtin_pack_table() {
  static constexpr BuiltinPackText kTable[] = {
${body}  };
  return kTable;
}

}  // namespace tovrel::broker::packs
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
