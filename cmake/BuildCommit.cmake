# Script mode, run at every build: writes the source that names the commit this build
# compiles and the app tree's Info.json, each only when its text changed, so that a build
# after a new commit compiles one unit again and a build without one compiles nothing.
#   cmake -DSOURCE_DIR=... -DOUT=... -DINFO=... -DVERSION=... [-DKEY_ID=...]
#         [-DCOMMIT=...] [-DTIME=...] -P BuildCommit.cmake
# COMMIT and TIME, when given, win over git; without git or outside a checkout both stay
# empty, which the app shows as a development build. The commit's time rather than the
# clock, so that building the same commit again gives the same program.
set(_commit "${COMMIT}")
set(_time "${TIME}")
find_program(_git git)
if(NOT _commit AND _git)
  execute_process(COMMAND ${_git} -C ${SOURCE_DIR} rev-parse HEAD
                  OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    set(_commit "")
  endif()
endif()
string(LENGTH "${_commit}" _commit_length)
if(NOT _commit MATCHES "^[0-9a-f]+$" OR NOT _commit_length EQUAL 40)
  set(_commit "")
endif()
if(_commit AND NOT _time AND _git)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC0
                          ${_git} -C ${SOURCE_DIR} log -1 --date=format-local:%Y-%m-%dT%H:%M:%SZ --format=%cd ${_commit}
                  OUTPUT_VARIABLE _time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT _time MATCHES "^[0-9T:Z-]*$")
  set(_time "")
endif()

function(write_if_changed path text)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  get_filename_component(dir "${path}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(WRITE "${path}.tmp" "${text}")
  file(RENAME "${path}.tmp" "${path}")
endfunction()

write_if_changed("${OUT}" "// Generated at build time by cmake/BuildCommit.cmake; do not edit.
#include \"common/build_commit.hpp\"

namespace tovrel::build {

std::string_view commit() { return \"${_commit}\"; }
std::string_view commit_time() { return \"${_time}\"; }

}  // namespace tovrel::build
")

if(INFO)
  # The install tree's identity, which the updater reads from a new version before it
  # installs it. The key id is the first ten upper-case hex digits of the SHA-256 of the
  # key's hex text (app/update/signing.cpp computes the same).
  set(_info "{\n  \"CFBundleIdentifier\": \"com.ostrun.tovrel\",\n  \"CFBundleShortVersionString\": \"${VERSION}\"")
  if(_commit)
    string(APPEND _info ",\n  \"TovrelBuildCommit\": \"${_commit}\"")
  endif()
  if(KEY_ID)
    string(APPEND _info ",\n  \"TovrelUpdateKey\": \"${KEY_ID}\"")
  endif()
  string(APPEND _info "\n}\n")
  write_if_changed("${INFO}" "${_info}")
endif()
