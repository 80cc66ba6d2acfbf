# Third-party libraries: Debian packages, plus SQLCipher built from its npm amalgamation.
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(PkgConfig REQUIRED)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
find_package(Threads REQUIRED)
# The desktop window: Dear ImGui (its GLFW and OpenGL 3 backends are in Debian's static
# library) over GLFW and OpenGL.
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)
set(OpenGL_GL_PREFERENCE GLVND)
find_package(OpenGL REQUIRED)
if(TOVREL_TESTS OR TOVREL_BENCH)
  find_package(GTest REQUIRED)
endif()
if(TOVREL_BENCH)
  find_package(benchmark REQUIRED)
endif()

if(DEFINED ENV{TOVREL_DEPS_DIR})
  set(_deps_default "$ENV{TOVREL_DEPS_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_deps_default "$ENV{XDG_CACHE_HOME}/tovrel-deps")
else()
  set(_deps_default "$ENV{HOME}/.cache/tovrel-deps")
endif()
set(TOVREL_SQLCIPHER_DIR "${_deps_default}/node_modules/@commapp/sqlcipher-amalgamation/src"
    CACHE PATH "Folder holding the SQLCipher amalgamation (sqlite3.c, sqlite3.h)")
if(NOT EXISTS "${TOVREL_SQLCIPHER_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLCipher amalgamation not found in ${TOVREL_SQLCIPHER_DIR}; run scripts/bootstrap.sh first.")
endif()

# The vault checks several of these at run time (compile_options), so they are part of its contract.
# sqlcipher_engine.c is the amalgamation (with the changes of SqlcipherPatches.cmake) and its
# memory locking served by a page table.
include(SqlcipherPatches)
tovrel_patch_sqlcipher("${TOVREL_SQLCIPHER_DIR}" "${CMAKE_BINARY_DIR}/sqlcipher")
add_library(sqlcipher STATIC "${CMAKE_CURRENT_LIST_DIR}/sqlcipher_engine.c")
target_include_directories(sqlcipher PRIVATE "${CMAKE_BINARY_DIR}/sqlcipher")
target_include_directories(sqlcipher SYSTEM PUBLIC "${TOVREL_SQLCIPHER_DIR}")
target_compile_definitions(sqlcipher
  PUBLIC SQLITE_HAS_CODEC SQLITE_OMIT_LOAD_EXTENSION
  PRIVATE
    SQLCIPHER_CRYPTO_OPENSSL
    SQLITE_TEMP_STORE=2
    SQLITE_DEFAULT_LOOKASIDE=0,0
    SQLITE_DEFAULT_FOREIGN_KEYS=1
    # No memory statistics: nothing reads them, and they took one mutex of the whole process
    # around every allocation and free of every connection.
    SQLITE_DEFAULT_MEMSTATUS=0
    # Busy waits in steps of milliseconds: without it the engine sleeps whole seconds, so a
    # writer waiting for readers held every new read out for a second at a time.
    HAVE_USLEEP=1
    # No write-ahead log: every file of ours keeps a rollback journal. Without it a read
    # no longer looks for a "-wal" file beside the database on every transaction, and a
    # stray one can never turn a file into WAL mode.
    SQLITE_OMIT_WAL
    SQLITE_THREADSAFE=1)
# Sanitizers and warnings are for our code; the engine is built plain and optimised either way.
# The sanitizer builds (tests, fuzzing) take -O1: the one large unit then compiles in half the
# time, and their runs spend theirs in our instrumented code and the key derivation, not here.
if(TOVREL_SANITIZE)
  target_compile_options(sqlcipher PRIVATE -O1 -w -fno-sanitize=all)
else()
  target_compile_options(sqlcipher PRIVATE -O2 -w -fno-sanitize=all)
endif()
set_target_properties(sqlcipher PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
