# What an install adds around the app tree, and the Debian package made from it
# (scripts/package.sh): the commands in bin/, the launcher's entry and the icon theme.
#
#   <prefix>/lib/tovrel/Tovrel.app/...             the app tree
#   <prefix>/bin/tovrel, tovrel-team, tovrel-mcp, tovrel-hook, tovrel-sandbox
#                                                  relative links into the tree, so that a
#                                                  package unpacked anywhere still resolves
#   <prefix>/share/applications/tovrel.desktop     the launcher's entry
#   <prefix>/share/icons/hicolor/NxN/apps/tovrel.png

set(_packaging "${PROJECT_SOURCE_DIR}/packaging")

# The icon theme's pictures, painted by the window's own icon code at the usual sizes.
add_executable(tovrel-icon-png app/exe/icon_png.cpp desktop/ui/kit/app_icon.cpp)
target_include_directories(tovrel-icon-png PRIVATE "${PROJECT_SOURCE_DIR}")
target_link_libraries(tovrel-icon-png PRIVATE tovrel_options)
set(_icon_files "")
foreach(size IN ITEMS 16 22 24 32 48 64 128 256 512)
  set(_png "${CMAKE_BINARY_DIR}/icons/hicolor/${size}x${size}/apps/tovrel.png")
  add_custom_command(OUTPUT "${_png}"
                     COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/icons/hicolor/${size}x${size}/apps"
                     COMMAND tovrel-icon-png ${size} "${_png}"
                     DEPENDS tovrel-icon-png VERBATIM)
  list(APPEND _icon_files "${_png}")
endforeach()
add_custom_target(tovrel-icons ALL DEPENDS ${_icon_files})
install(DIRECTORY "${CMAKE_BINARY_DIR}/icons/hicolor" DESTINATION share/icons)

install(FILES "${_packaging}/tovrel.desktop" DESTINATION share/applications)

foreach(program IN ITEMS tovrel tovrel-team tovrel-mcp tovrel-hook tovrel-sandbox)
  install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    execute_process(COMMAND \${CMAKE_COMMAND} -E create_symlink ../${TOVREL_APP_DESTINATION}/Contents/MacOS/${program}
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${program}\")")
endforeach()

# What Debian asks of every package: the copyright, a changelog (compressed, with no time
# stamp in the gzip header so that rebuilding gives the same package) and the one override.
string(TIMESTAMP TOVREL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${_packaging}/changelog" "${CMAKE_BINARY_DIR}/packaging/changelog" @ONLY)
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/packaging/changelog.gz"
                   COMMAND gzip -9nf -k "${CMAKE_BINARY_DIR}/packaging/changelog"
                   DEPENDS "${CMAKE_BINARY_DIR}/packaging/changelog" VERBATIM)
add_custom_target(tovrel-changelog ALL DEPENDS "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
install(FILES "${_packaging}/copyright" DESTINATION share/doc/tovrel)
install(FILES "${CMAKE_BINARY_DIR}/packaging/changelog.gz" DESTINATION share/doc/tovrel)
install(FILES "${_packaging}/lintian-overrides" DESTINATION share/lintian/overrides RENAME tovrel)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovrel)
set(CPACK_PACKAGE_VERSION "${TOVREL_VERSION}")
set(CPACK_PACKAGE_VENDOR "Tovrel")
set(CPACK_PACKAGE_CONTACT "Tovrel developers <developers@tovrel.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "password manager whose credentials AI agents use unseen")
set(CPACK_PACKAGE_DESCRIPTION "Tovrel keeps credentials in an encrypted vault and lets AI coding agents
use them in commands, HTTP calls and browser forms without ever seeing them:
a broker in the desktop app decides each use by rules, remembered answers or
the owner, runs it with the secrets put in and masks them in the output.
It also runs a team node and the hosted account service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs it starts at run time: bubblewrap confines agent hosts, curl fetches models and
# updates, xdg-utils opens links and folders, zenity shows the file panels. The Secret Service
# keeps the vault's unlock key where the session has one.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bubblewrap, curl, xdg-utils, zenity")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager, dbus-user-session")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
