# What `cmake --install` (and `make install`, `make deb`) puts in place on Linux and the other
# systems with a freedesktop.org desktop: the program, its manual page, shell completions, the
# desktop entries, the .fgly type and the icons, and the documentation.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(FG_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions" CACHE STRING
    "Where the zsh completion goes, below the prefix (Debian's zsh reads vendor-completions)")

# The manual page, from its scdoc source, compressed as manual pages are shipped.
find_program(FG_SCDOC scdoc REQUIRED)
set(fg_man ${CMAKE_BINARY_DIR}/man/ferroglyph.1)
add_custom_command(OUTPUT ${fg_man} ${fg_man}.gz
  COMMAND ${CMAKE_COMMAND} -DSCDOC=${FG_SCDOC} -DIN=${PROJECT_SOURCE_DIR}/docs/ferroglyph.1.scd
    -DOUT=${fg_man} -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/ferroglyph.1.scd ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
  VERBATIM)
add_custom_target(fg_man ALL DEPENDS ${fg_man}.gz)

install(TARGETS ferroglyph RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${fg_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
set(fg_res ${PROJECT_SOURCE_DIR}/res)
install(FILES ${fg_res}/linux/ferroglyph.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ferroglyph)
install(FILES ${fg_res}/linux/_ferroglyph DESTINATION ${FG_ZSH_COMPLETION_DIR})
install(FILES ${fg_res}/linux/ferroglyph.desktop ${fg_res}/linux/ferroglyph-decrypt.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${fg_res}/linux/ferroglyph-mime.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages RENAME ferroglyph.xml)

# Icons: the program's as apps/ferroglyph, the container's as the type's icon.
set(fg_hicolor ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES ${fg_res}/icons/ferroglyph.svg DESTINATION ${fg_hicolor}/scalable/apps)
install(FILES ${fg_res}/icons/container.svg DESTINATION ${fg_hicolor}/scalable/mimetypes
  RENAME application-x-ferroglyph.svg)
foreach(size IN LISTS FG_ICON_SIZES)
  install(FILES ${CMAKE_BINARY_DIR}/res/icons/ferroglyph-${size}.png
    DESTINATION ${fg_hicolor}/${size}x${size}/apps RENAME ferroglyph.png)
  install(FILES ${CMAKE_BINARY_DIR}/res/icons/container-${size}.png
    DESTINATION ${fg_hicolor}/${size}x${size}/mimetypes RENAME application-x-ferroglyph.png)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
