# The desktop integration installed with the programs, and the Debian package built by cpack.
# Included from the top CMakeLists.txt after GNUInstallDirs.

# One reverse-DNS id names the desktop entry, the icon and the AppStream component.
set(SEALORA_APP_ID "com.orvantis.Sealora")
# Placeholder: set to the project's real homepage before a release; the AppStream screenshots
# and the package's Homepage field point there.
set(SEALORA_HOMEPAGE "https://sealora.orvantis.example" CACHE STRING "The project's homepage (https)")
# The day this version was released: the AppStream release and the Debian changelog entry.
set(SEALORA_RELEASE_DATE "2026-12-13")

set(pkg ${CMAKE_CURRENT_SOURCE_DIR}/packaging)

install(FILES ${pkg}/${SEALORA_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${pkg}/${SEALORA_APP_ID}.metainfo.xml.in ${CMAKE_BINARY_DIR}/packaging/${SEALORA_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${SEALORA_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The icon: the SVG for any size, and PNGs of the usual sizes rendered from it at build time.
set(SEALORA_ICON_SVG ${CMAKE_CURRENT_SOURCE_DIR}/assets/${SEALORA_APP_ID}.svg)
set(SEALORA_ICON_SIZES 16 24 32 48 64 128 256)
set(icon_dir ${CMAKE_BINARY_DIR}/icons)
add_executable(icon-pngs tools/IconPngs.cpp)
target_link_libraries(icon-pngs PRIVATE Qt6::Gui Qt6::Svg)
set(icon_pngs)
foreach(size ${SEALORA_ICON_SIZES})
  list(APPEND icon_pngs ${icon_dir}/${size}x${size}/apps/${SEALORA_APP_ID}.png)
endforeach()
add_custom_command(OUTPUT ${icon_pngs}
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen $<TARGET_FILE:icon-pngs>
          ${SEALORA_ICON_SVG} ${icon_dir} ${SEALORA_APP_ID} ${SEALORA_ICON_SIZES}
  DEPENDS icon-pngs ${SEALORA_ICON_SVG} VERBATIM)
add_custom_target(sealora_icons ALL DEPENDS ${icon_pngs})
install(FILES ${SEALORA_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size ${SEALORA_ICON_SIZES})
  install(FILES ${icon_dir}/${size}x${size}/apps/${SEALORA_APP_ID}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# Man pages, compressed as Debian wants them (-n: no name or time inside, the same bytes each build).
find_program(GZIP gzip REQUIRED)
set(man_gz)
foreach(page sealora.1 sealora-cli.1)
  set(gz ${CMAKE_BINARY_DIR}/packaging/${page}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${GZIP} -n -9 -c ${pkg}/${page} > ${gz}
    DEPENDS ${pkg}/${page})
  list(APPEND man_gz ${gz})
endforeach()
add_custom_target(sealora_man ALL DEPENDS ${man_gz})
install(FILES ${man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# bash completion of sealora-cli, found by bash-completion on demand by the command's name.
install(FILES ${pkg}/sealora-cli.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME sealora-cli)
