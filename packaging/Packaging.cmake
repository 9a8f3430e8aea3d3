# The desktop integration installed with the programs, and the Debian package built by cpack.
# Included from the top CMakeLists.txt after GNUInstallDirs.

# One reverse-DNS id names the desktop entry, the icon and the AppStream component.
set(SEALORA_APP_ID "com.orvantis.Sealora")
# Placeholder: set to the project's real homepage before a release; the AppStream screenshots
# and the package's Homepage field point there.
set(SEALORA_HOMEPAGE "https://sealora.orvantis.example" CACHE STRING "The project's homepage (https)")

set(pkg ${CMAKE_CURRENT_SOURCE_DIR}/packaging)

install(FILES ${pkg}/${SEALORA_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
