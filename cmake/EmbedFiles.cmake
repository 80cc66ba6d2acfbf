# Script mode: writes a C++ source that holds every JSON file of DIR as a string, in the
# alphabetical order of the file names, as the table that FUNCTION returns.
#   cmake -DDIR=... -DOUT=... -DHEADER=... -DNAMESPACE=... -DFUNCTION=... -DTYPE=... -P EmbedFiles.cmake
file(GLOB files RELATIVE "${DIR}" "${DIR}/*.json")
list(SORT files)
set(body "")
foreach(name IN LISTS files)
  file(READ "${DIR}/${name}" text)
  string(FIND "${text}" ")tovrelembed\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} contains the raw string delimiter")
  endif()
  string(APPEND body "    {\"${name}\", R\"tovrelembed(${text})tovrelembed\"},\n")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from ${FROM}; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

std::span<const ${TYPE}> ${FUNCTION}() {
  static constexpr ${TYPE} kTable[] = {
${body}  };
  return kTable;
}

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
