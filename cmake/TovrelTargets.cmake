# One static library per top-level folder, its tests in one executable beside it.
#
#   tovrel_folder(<folder> [LAYERS <subfolders...>] DEPS <targets...> [FUZZ_DEPS <targets...>]
#                 [PCH <header>] [TEST_PCH <header>] [UNITY_BATCH <units>])
#
# LAYERS names subfolders in dependency order: code in one includes none of those named
# after it. Only scripts/check_layers.py reads it; the build does not.
#
# Sources are every *.cpp in the folder except *_test.cpp (unit tests, linked into
# tovrel_<name>_tests and registered with CTest under the label <name>) and
# *_fuzz.cpp (libFuzzer targets, built with TOVREL_FUZZ, which also instruments every
# library for the fuzzer's coverage). Subfolders belong to the same
# library (broker/approval_queue/queue.cpp is part of tovrel_broker), except subfolders that
# have a CMakeLists.txt of their own.
#
# PCH names a heavy project header that the library precompiles for the units that include it
# (tovrel_header_pch below), in place of the libraries' common precompiled header. TEST_PCH names
# one that the tests precompile beside GoogleTest (written as the units include it, in quotes).
# UNITY_BATCH sets the library's units per unity batch in place of TOVREL_UNITY_BATCH.
#
# FUZZ_SOURCES (globs below the folder) names the folder's own units that its fuzz targets need,
# when those are few, and FUZZ_DEPS the libraries those units need: the targets then link an
# archive of only those units, built as the library's are, and those libraries, so that the
# fuzz build compiles neither the rest of the folder nor everything DEPS reaches. FUZZ_DEPS
# without FUZZ_SOURCES: the targets use the folder's headers only and link those libraries.

set(TOVREL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wunused -Werror=unused-result -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Wformat=2)

add_library(tovrel_options INTERFACE)
target_compile_options(tovrel_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:${TOVREL_WARNINGS}>)
target_include_directories(tovrel_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_definitions(tovrel_options INTERFACE TOVREL_VERSION="${TOVREL_VERSION}")
# Every unit compiles with -pthread, which the Secret Service's and GoogleTest's flags bring to
# some: it defines _REENTRANT, and a shared precompiled header serves only units whose
# definitions match the ones it was made with.
target_compile_options(tovrel_options INTERFACE -pthread)
target_link_libraries(tovrel_options INTERFACE Threads::Threads)
if(TOVREL_SANITIZE)
  target_compile_options(tovrel_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12's flow warnings misread the sanitizers' instrumentation once it optimises (an
    # empty std::optional<std::string> "may be used uninitialized", a resize's memset "exceeds
    # the maximum object size"); unoptimised, they did not run at all.
    target_compile_options(tovrel_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized -Wno-stringop-overflow>)
  endif()
  target_link_options(tovrel_options INTERFACE -fsanitize=address,undefined)
  # The undefined-behaviour checks keep a pointer record per check: in a position-independent
  # program the loader relocates all of them at every start, some 18 million, which costs each
  # process half a second and a gigabyte of memory. Fixed-address programs start with them
  # unread.
  target_link_options(tovrel_options INTERFACE $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
if(TOVREL_TSAN)
  if(TOVREL_SANITIZE)
    message(FATAL_ERROR "TOVREL_TSAN and TOVREL_SANITIZE exclude each other: ThreadSanitizer runs alone")
  endif()
  target_compile_options(tovrel_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # As under the other sanitizers, GCC 12's flow warnings misread the instrumented code at
    # -O1 (a string's memcpy "out of the bounds", a "potential null pointer dereference" in
    # std::expected); the plain and sanitizer builds keep them.
    target_compile_options(tovrel_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized
                           -Wno-stringop-overflow -Wno-array-bounds -Wno-null-dereference>)
  endif()
  target_link_options(tovrel_options INTERFACE -fsanitize=thread)
endif()
if(TOVREL_FUZZ)
  # Coverage counters in every library, not only in the harnesses, so that libFuzzer steers
  # by the code it actually reaches; the fuzz executables add the fuzzer's own main.
  target_compile_options(tovrel_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-fsanitize=fuzzer-no-link>)
endif()

# Most library units parse nlohmann JSON, and fmt and much of the standard library: the
# libraries precompile them (with GCC; the fuzz build's clang would need more flags for ccache,
# and compiles little). Every test program parses GoogleTest and GoogleMock as well in each of
# its files: precompiled once per program too (set CMAKE_DISABLE_PRECOMPILE_HEADERS=ON to
# check that a file includes what it uses).
set(TOVREL_LIB_PCH <nlohmann/json.hpp> <fmt/format.h> <algorithm> <chrono> <expected> <filesystem> <fstream>
    <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string> <string_view> <thread>
    <variant> <vector>)
set(TOVREL_TEST_PCH <gmock/gmock.h> <gtest/gtest.h> ${TOVREL_LIB_PCH})

# tovrel_shared_pch(<target> LIB|TEST): the target uses the one precompiled header of its kind
# that every library (or test program) shares. Each of them precompiled the same headers before:
# some 150 MB apiece in a sanitizer build, gigabytes together, and a compile each. A unit's own
# definitions and include folders do not touch the standard, JSON, fmt or GoogleTest headers,
# so one header serves all of them.
function(tovrel_shared_pch target kind)
  set(holder tovrel_${kind}_pch)
  string(TOLOWER "${holder}" holder)
  if(NOT TARGET ${holder})
    set(src "${PROJECT_BINARY_DIR}/${holder}.cpp")
    file(CONFIGURE OUTPUT "${src}" CONTENT "// Compiles the shared precompiled header only.\n")
    add_library(${holder} STATIC "${src}")
    target_link_libraries(${holder} PRIVATE tovrel_options fmt::fmt nlohmann_json::nlohmann_json)
    if(kind STREQUAL "TEST")
      target_link_libraries(${holder} PRIVATE GTest::gmock)
      target_precompile_headers(${holder} PRIVATE ${TOVREL_TEST_PCH})
    else()
      target_precompile_headers(${holder} PRIVATE ${TOVREL_LIB_PCH})
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${holder})
endfunction()

# tovrel_test_pch(<target> [<headers...>]): the test programs' precompiled header; one with
# headers of its own precompiles them beside GoogleTest's.
function(tovrel_test_pch target)
  if(ARGN)
    target_precompile_headers(${target} PRIVATE ${TOVREL_TEST_PCH} ${ARGN})
  else()
    tovrel_shared_pch(${target} TEST)
  endif()
endfunction()

# tovrel_header_pch(<target> <header>) precompiles one heavy project header for the units of a
# library that include it, in the source itself or in the unit's own header (x.cpp and x.hpp).
# The app's and the window's big headers took most of their units' time, parsed and
# instantiated again in each. Loading a precompiled header of their size costs a few seconds,
# more than the units that do not need it would save, so those compile without one. The choice
# is made when CMake configures: a unit that starts to include the header uses it from the next
# configure on, and compiles correctly either way.
function(tovrel_header_pch target header)
  get_target_property(sources ${target} SOURCES)
  string(REPLACE "." "\\." pattern "${header}")
  set(users 0)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    string(REGEX REPLACE "\\.cpp$" ".hpp" own "${src}")
    set(uses OFF)
    foreach(file IN ITEMS "${src}" "${own}")
      if(EXISTS "${file}")
        file(STRINGS "${file}" hit REGEX "^#include \"${pattern}\"")
        if(hit)
          set(uses ON)
        endif()
      endif()
    endforeach()
    if(uses)
      math(EXPR users "${users} + 1")
    else()
      set_source_files_properties("${src}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  if(users EQUAL 0)
    message(FATAL_ERROR "tovrel_header_pch(${target} ${header}): no unit includes it")
  endif()
  # Named in quotes as the units include it: the generated header then holds no absolute path,
  # and work trees share cached objects.
  target_precompile_headers(${target} PRIVATE "\"${header}\"")
endfunction()

# tovrel_unity(<target> [BATCH <n>]): compiles the target's units in batches of TOVREL_UNITY_BATCH
# (or <n>, where a batch of the usual size would take much more memory to compile than one
# job's 2 GiB) (a unity build, TOVREL_UNITY). Most of a unit's time is the inline and template
# code of the headers it shares with its neighbours, generated again in each; a batch generates
# it once. Units in one library therefore give their file-local helpers distinct names.
function(tovrel_unity target)
  cmake_parse_arguments(TU "" "BATCH" "" ${ARGN})
  if(NOT TU_BATCH)
    set(TU_BATCH ${TOVREL_UNITY_BATCH})
  endif()
  if(TOVREL_UNITY AND NOT target IN_LIST TOVREL_UNITY_PENDING)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TU_BATCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC takes every source of a batch for a header, and warns of each of its types that
      # holds a type of its own anonymous namespace, as it would in a header shared by units.
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
  endif()
endfunction()

function(tovrel_folder folder)
  cmake_parse_arguments(TF "" "PCH;TEST_PCH;UNITY_BATCH" "DEPS;LAYERS;FUZZ_DEPS;FUZZ_SOURCES" ${ARGN})
  if(folder MATCHES "/")
    message(FATAL_ERROR "tovrel_folder(${folder}): a library is a top-level folder; order its subfolders with LAYERS")
  endif()
  string(REPLACE "/" "_" name "${folder}")
  set(dir "${PROJECT_SOURCE_DIR}/${folder}")
  file(GLOB_RECURSE all_cpp CONFIGURE_DEPENDS "${dir}/*.cpp")
  file(GLOB_RECURSE own_lists "${dir}/*/CMakeLists.txt")
  foreach(lists IN LISTS own_lists)
    get_filename_component(sub "${lists}" DIRECTORY)
    list(FILTER all_cpp EXCLUDE REGEX "^${sub}/")
  endforeach()
  set(lib_src "")
  set(test_src "")
  set(fuzz_src "")
  foreach(f IN LISTS all_cpp)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_src "${f}")
    elseif(f MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_src "${f}")
    else()
      list(APPEND lib_src "${f}")
    endif()
  endforeach()

  set(target tovrel_${name})
  if(lib_src)
    add_library(${target} STATIC ${lib_src})
    target_link_libraries(${target} PUBLIC tovrel_options ${TF_DEPS})
    # A library of heavy units takes smaller batches, so a change to one of them rebuilds less.
    tovrel_unity(${target} BATCH ${TF_UNITY_BATCH})
    if(TF_PCH)
      tovrel_header_pch(${target} "${TF_PCH}")
    elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      tovrel_shared_pch(${target} LIB)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE tovrel_options ${TF_DEPS})
  endif()

  if(TOVREL_TESTS AND test_src)
    add_executable(${target}_tests ${test_src})
    target_link_libraries(${target}_tests PRIVATE ${target} tovrel_testing GTest::gmock GTest::gtest_main)
    tovrel_test_pch(${target}_tests ${TF_TEST_PCH})
    tovrel_unity(${target}_tests)
    tovrel_suite_tests(${target}_tests LABEL ${name})
  endif()

  if(TOVREL_FUZZ AND fuzz_src AND TF_FUZZ_SOURCES)
    list(TRANSFORM TF_FUZZ_SOURCES PREPEND "${dir}/")
    file(GLOB fuzz_part CONFIGURE_DEPENDS ${TF_FUZZ_SOURCES})
    list(FILTER fuzz_part EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
    add_library(${target}_fuzz_part STATIC ${fuzz_part})
    target_link_libraries(${target}_fuzz_part PUBLIC tovrel_options ${TF_FUZZ_DEPS})
    tovrel_unity(${target}_fuzz_part)
    target_compile_definitions(${target}_fuzz_part PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
    target_include_directories(${target}_fuzz_part PRIVATE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
  endif()
  if(TOVREL_FUZZ)
    foreach(f IN LISTS fuzz_src)
      get_filename_component(fname "${f}" NAME_WE)
      add_executable(${fname} "${f}")
      target_compile_options(${fname} PRIVATE -fsanitize=fuzzer)
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer)
      if(TF_FUZZ_SOURCES)
        target_link_libraries(${fname} PRIVATE ${target}_fuzz_part)
      elseif(TF_FUZZ_DEPS)
        target_link_libraries(${fname} PRIVATE tovrel_options ${TF_FUZZ_DEPS})
      else()
        target_link_libraries(${fname} PRIVATE ${target})
      endif()
    endforeach()
  endif()
endfunction()
