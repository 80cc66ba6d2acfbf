# Compiles the JSON files of a source folder into a library as a table of (file name,
# text) pairs, rebuilt when a file changes.
#
#   tovrel_embed_json(<target> <folder> HEADER <h> NAMESPACE <ns> FUNCTION <f> TYPE <t>)
#
# The generated source defines `std::span<const TYPE> NAMESPACE::FUNCTION()`, declared in
# HEADER; TYPE is an aggregate of two std::string_view members.
function(tovrel_embed_json target folder)
  cmake_parse_arguments(TE "" "HEADER;NAMESPACE;FUNCTION;TYPE" "" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/${folder})
  file(GLOB json_files CONFIGURE_DEPENDS ${dir}/*.json)
  set(out ${PROJECT_BINARY_DIR}/generated/${TE_FUNCTION}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUT=${out} -DFROM=${folder}/*.json -DHEADER=${TE_HEADER}
            -DNAMESPACE=${TE_NAMESPACE} -DFUNCTION=${TE_FUNCTION} -DTYPE=${TE_TYPE}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    DEPENDS ${json_files} ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    COMMENT "Embedding ${folder}/*.json")
  target_sources(${target} PRIVATE ${out})
  # The fuzz build's archive of some of the library's units takes the table too.
  if(TARGET ${target}_fuzz_part)
    target_sources(${target}_fuzz_part PRIVATE ${out})
  endif()
endfunction()
