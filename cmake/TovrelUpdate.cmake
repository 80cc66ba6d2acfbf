# What the build fixes for the self-updater, passed to app/update/build_settings.cpp only:
#   TOVREL_UPDATE_ORIGIN      the update server's HTTPS origin (empty: no server)
#   TOVREL_UPDATE_PUBLIC_KEY  the Ed25519 public key, 64 hex digits, that update archives
#                             must be signed with (empty: this copy cannot update itself)
#   TOVREL_BUILD_COMMIT, TOVREL_BUILD_TIME  the source commit and its UTC time; taken from
#                             git when not given, so a build outside a checkout is a
#                             development build. The commit's time rather than the clock,
#                             so that rebuilding the same commit gives the same program.
set(TOVREL_UPDATE_ORIGIN "" CACHE STRING "HTTPS origin of the update server")
set(TOVREL_UPDATE_PUBLIC_KEY "" CACHE STRING "Ed25519 public key (hex) of signed update archives")
set(TOVREL_BUILD_COMMIT "" CACHE STRING "Source commit of this build (40 hex digits)")
set(TOVREL_BUILD_TIME "" CACHE STRING "Build time, YYYY-MM-DDTHH:MM:SSZ")

if(TOVREL_UPDATE_PUBLIC_KEY AND NOT TOVREL_UPDATE_PUBLIC_KEY MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "TOVREL_UPDATE_PUBLIC_KEY must be 64 lower-case hex digits")
endif()
string(LENGTH "${TOVREL_UPDATE_PUBLIC_KEY}" _key_length)
if(TOVREL_UPDATE_PUBLIC_KEY AND NOT _key_length EQUAL 64)
  message(FATAL_ERROR "TOVREL_UPDATE_PUBLIC_KEY must be 64 lower-case hex digits")
endif()
if(TOVREL_UPDATE_ORIGIN AND NOT TOVREL_UPDATE_ORIGIN MATCHES "^https://")
  message(FATAL_ERROR "TOVREL_UPDATE_ORIGIN must be an https:// origin")
endif()

set(_commit "${TOVREL_BUILD_COMMIT}")
set(_time "${TOVREL_BUILD_TIME}")
find_package(Git QUIET)
if(NOT _commit AND GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    set(_commit "")
  endif()
endif()
if(_commit AND NOT _time AND GIT_FOUND)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC0
                          ${GIT_EXECUTABLE} log -1 --date=format-local:%Y-%m-%dT%H:%M:%SZ --format=%cd
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE _time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set_source_files_properties(${PROJECT_SOURCE_DIR}/app/update/build_settings.cpp PROPERTIES COMPILE_DEFINITIONS
  "TOVREL_BUILD_COMMIT=\"${_commit}\";TOVREL_BUILD_TIME=\"${_time}\";TOVREL_UPDATE_ORIGIN=\"${TOVREL_UPDATE_ORIGIN}\";TOVREL_UPDATE_PUBLIC_KEY=\"${TOVREL_UPDATE_PUBLIC_KEY}\"")

# The install tree's identity, which the updater reads from a new version before it installs
# it: "Tovrel.app/Contents/Info.json". The key id is the first ten upper-case hex digits of
# the SHA-256 of the key's hex text (app/update/signing.cpp computes the same).
set(_info "{\n  \"CFBundleIdentifier\": \"com.ostrun.tovrel\",\n  \"CFBundleShortVersionString\": \"${TOVREL_VERSION}\"")
string(LENGTH "${_commit}" _commit_length)
if(_commit MATCHES "^[0-9a-f]+$" AND _commit_length EQUAL 40)
  string(APPEND _info ",\n  \"TovrelBuildCommit\": \"${_commit}\"")
endif()
if(TOVREL_UPDATE_PUBLIC_KEY)
  string(SHA256 _key_digest "${TOVREL_UPDATE_PUBLIC_KEY}")
  string(SUBSTRING "${_key_digest}" 0 10 _key_id)
  string(TOUPPER "${_key_id}" _key_id)
  string(APPEND _info ",\n  \"TovrelUpdateKey\": \"${_key_id}\"")
endif()
string(APPEND _info "\n}\n")
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/Tovrel.app/Contents/Info.json" CONTENT "${_info}" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/Tovrel.app/Contents/Info.json" DESTINATION ${TOVREL_APP_DESTINATION}/Contents)

# The release script's test runs the script of this source tree.
set_source_files_properties(${PROJECT_SOURCE_DIR}/app/update/signing_test.cpp PROPERTIES COMPILE_DEFINITIONS
  "TOVREL_MANIFEST_SCRIPT=\"${PROJECT_SOURCE_DIR}/scripts/update_manifest.sh\"")
