# What `cmake --install` puts in place, and the Debian package cpack builds from it. Every rule
# installs into the component "sealora", the one the package takes: the test servers, virtual
# sensors, benchmarks and test programs are never installed.
# Included from the top CMakeLists.txt, after the programs and their files are defined.
include(GNUInstallDirs)

# One reverse-DNS id names the desktop entry, the icon and the AppStream component.
set(SEALORA_APP_ID "com.orvantis.Sealora")
# Placeholder: set to the project's real homepage before a release; the AppStream screenshots,
# the package's Homepage and the copyright's Source point there.
set(SEALORA_HOMEPAGE "https://sealora.orvantis.example" CACHE STRING "The project's homepage (https)")
set(SEALORA_MAINTAINER "Orvantis Sealora Team <sealora@orvantis.example>")
# The day this version was released, for the AppStream release and the Debian changelog.
set(SEALORA_RELEASE_DATE "2026-12-13")
set(SEALORA_CHANGELOG_DATE "Sun, 13 Dec 2026 12:00:00 +0000")

set(pkg ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(pkg_out ${CMAKE_BINARY_DIR}/packaging)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME sealora)
# Directories made by the install are 0755 whatever the umask of the one who builds.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The programs in bin/, and the files they read beside them in the build tree in share/sealora/,
# where they look first.
install(TARGETS sealora sealora-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TUTORIAL_PNGS} ${LNG_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/sealora)
# Always under the prefix's lib/, never a multiarch folder: udev reads lib/udev/rules.d.
install(FILES ${pkg}/70-sealora.rules DESTINATION lib/udev/rules.d)

install(FILES ${pkg}/${SEALORA_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${pkg}/${SEALORA_APP_ID}.metainfo.xml.in ${pkg_out}/${SEALORA_APP_ID}.metainfo.xml @ONLY)
install(FILES ${pkg_out}/${SEALORA_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The icon: the SVG for any size (the window embeds the same file from assets/), and PNGs of the
# usual sizes rendered from it at build time.
set(SEALORA_ICON_SVG ${CMAKE_CURRENT_SOURCE_DIR}/assets/${SEALORA_APP_ID}.svg)
set(SEALORA_ICON_SIZES 16 24 32 48 64 128 256)
set(icon_dir ${CMAKE_BINARY_DIR}/icons)
set(icon_pngs)
foreach(size ${SEALORA_ICON_SIZES})
  set(png ${icon_dir}/${size}x${size}/apps/${SEALORA_APP_ID}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND svg2png ${SEALORA_ICON_SVG} ${png} ${size} ${size} transparent
    DEPENDS svg2png ${SEALORA_ICON_SVG} VERBATIM)
  list(APPEND icon_pngs ${png})
endforeach()
add_custom_target(sealora_icons ALL DEPENDS ${icon_pngs})
install(FILES ${SEALORA_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size ${SEALORA_ICON_SIZES})
  install(FILES ${icon_dir}/${size}x${size}/apps/${SEALORA_APP_ID}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# Man pages and the Debian changelog, compressed as Debian wants them (-n: no name or time
# inside, so each build gives the same bytes).
find_program(GZIP gzip REQUIRED)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
configure_file(${pkg}/changelog.Debian.in ${pkg_out}/changelog.Debian @ONLY)
configure_file(${pkg}/copyright.in ${pkg_out}/copyright @ONLY)
set(pkg_gz)
foreach(file ${pkg}/sealora.1 ${pkg}/sealora-cli.1 ${pkg_out}/changelog.Debian)
  get_filename_component(name ${file} NAME)
  add_custom_command(OUTPUT ${pkg_out}/${name}.gz
    COMMAND ${GZIP} -n -9 -c ${file} > ${pkg_out}/${name}.gz
    DEPENDS ${file})
  list(APPEND pkg_gz ${pkg_out}/${name}.gz)
endforeach()
add_custom_target(sealora_man ALL DEPENDS ${pkg_gz})
install(FILES ${pkg_out}/sealora.1.gz ${pkg_out}/sealora-cli.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${pkg_out}/copyright ${pkg_out}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/sealora)
install(FILES ${pkg}/sealora.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME sealora)

# bash completion of sealora-cli, loaded by bash-completion on demand by the command's name.
install(FILES ${pkg}/sealora-cli.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME sealora-cli)

# Rules elsewhere (a test's, say) stay out of the package's component.
unset(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME)

# Everything the package holds, built: `make package` builds this, then runs cpack.
add_custom_target(package_files DEPENDS sealora sealora-cli sealora_files sealora_icons sealora_man)

# The Debian package: sealora_<version>-<release>_<arch>.deb in the build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sealora)
set(CPACK_PACKAGE_VENDOR Orvantis)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only the program's component, installed from this build.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};sealora;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${SEALORA_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${SEALORA_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "companion for Sealora respirator mask sensors
Sealora is the desktop companion of the Sealora wearable mask sensors
(SL4710, SL4711 and SL4720). A sensor clips to a respirator mask, measures
the pressure inside it while the wearer breathes and checks on its own
whether the mask seals.

The window connects to a sensor over Bluetooth LE or USB and shows the
pressure curve, the seal checks, the LED, the readings and the SL4720's
alarms; it keeps the wearers and a history of checks, exports them as CSV
or PDF, uploads to a cloud server and installs sensor firmware. The
command sealora-cli does the same from scripts and for service work.")
# dpkg-shlibdeps finds the libraries the programs link; it cannot see the plugins Qt loads at
# run time: the SQLite driver (history.db) and the SVG icon engine are needed, PostgreSQL (a
# shared history) and Qt's own German texts are wanted, BlueZ serves Bluetooth.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6sql6-sqlite, libqt6svg6")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libqt6sql6-psql, qt6-translations-l10n, bluez")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
