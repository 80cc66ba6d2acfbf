# What the build fixes for the self-updater:
#   TOVREL_UPDATE_ORIGIN      the update server's HTTPS origin (empty: no server), passed to
#                             app/update/build_settings.cpp only
#   TOVREL_UPDATE_PUBLIC_KEY  the Ed25519 public key, 64 hex digits, that update archives
#                             must be signed with (empty: this copy cannot update itself)
#   TOVREL_BUILD_COMMIT, TOVREL_BUILD_TIME  the source commit and its UTC time; taken from
#                             git at each build when not given (cmake/BuildCommit.cmake).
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

set_source_files_properties(${PROJECT_SOURCE_DIR}/app/update/build_settings.cpp PROPERTIES COMPILE_DEFINITIONS
  "TOVREL_UPDATE_ORIGIN=\"${TOVREL_UPDATE_ORIGIN}\";TOVREL_UPDATE_PUBLIC_KEY=\"${TOVREL_UPDATE_PUBLIC_KEY}\"")

# The commit and the install tree's Info.json are written at every build, not at configure
# time, so that a build after new commits names the commit it compiled; the script leaves
# both files alone while HEAD stays, and Ninja then compiles and links nothing again.
set(_key_id "")
if(TOVREL_UPDATE_PUBLIC_KEY)
  string(SHA256 _key_digest "${TOVREL_UPDATE_PUBLIC_KEY}")
  string(SUBSTRING "${_key_digest}" 0 10 _key_id)
  string(TOUPPER "${_key_id}" _key_id)
endif()
set(_commit_source "${CMAKE_BINARY_DIR}/generated/common/build_commit.cpp")
set(_info_file "${CMAKE_BINARY_DIR}/Tovrel.app/Contents/Info.json")
add_custom_target(tovrel_build_commit ALL
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT=${_commit_source} -DINFO=${_info_file}
          -DVERSION=${TOVREL_VERSION} -DKEY_ID=${_key_id} -DCOMMIT=${TOVREL_BUILD_COMMIT} -DTIME=${TOVREL_BUILD_TIME}
          -P ${PROJECT_SOURCE_DIR}/cmake/BuildCommit.cmake
  BYPRODUCTS ${_commit_source} ${_info_file}
  COMMENT "Naming the source commit of this build" VERBATIM)
target_sources(tovrel_common PRIVATE ${_commit_source})
# Kept out of the unity batches, so that a new commit compiles this one unit alone.
set_source_files_properties(${_commit_source} PROPERTIES GENERATED ON SKIP_UNITY_BUILD_INCLUSION ON)
add_dependencies(tovrel_common tovrel_build_commit)
install(FILES "${CMAKE_BINARY_DIR}/Tovrel.app/Contents/Info.json" DESTINATION ${TOVREL_APP_DESTINATION}/Contents)

# The release script's test runs the script of this source tree.
set_source_files_properties(${PROJECT_SOURCE_DIR}/app/update/signing_test.cpp PROPERTIES COMPILE_DEFINITIONS
  "TOVREL_MANIFEST_SCRIPT=\"${PROJECT_SOURCE_DIR}/scripts/update_manifest.sh\"")
# The commit script's test runs the script of this source tree with this build's cmake.
set_source_files_properties(${PROJECT_SOURCE_DIR}/common/build_commit_test.cpp PROPERTIES COMPILE_DEFINITIONS
  "TOVREL_BUILD_COMMIT_SCRIPT=\"${PROJECT_SOURCE_DIR}/cmake/BuildCommit.cmake\";TOVREL_CMAKE_COMMAND=\"${CMAKE_COMMAND}\"")
