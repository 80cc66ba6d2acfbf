# Script mode: writes a C++ source that holds every provider catalogue file of DIR as a
# string, in the alphabetical order of the file names (the loading order).
#   cmake -DDIR=... -DOUT=... -P EmbedProviders.cmake
file(GLOB files RELATIVE "${DIR}" "${DIR}/*.json")
list(SORT files)
set(body "")
foreach(name IN LISTS files)
  file(READ "${DIR}/${name}" text)
  string(FIND "${text}" ")tovrelprovider\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} contains the raw string delimiter")
  endif()
  string(APPEND body "    {\"${name}\", R\"tovrelprovider(${text})tovrelprovider\"},\n")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from vault/providers/builtin/*.json; do not edit.
#include \"vault/providers/catalog.hpp\"

namespace tovrel::vault::providers {

std::span<const CatalogFile> builtin_files() {
  static constexpr CatalogFile kTable[] = {
${body}  };
  return kTable;
}

}  // namespace tovrel::vault::providers
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
