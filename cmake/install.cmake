# What `cmake --install` puts where, and the Debian package built from it (cpack -G DEB, see scripts/package).
# Install rules name targets, so that further program parts (libraries, modules) join with install(TARGETS).

install(TARGETS zephyrdrop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The layers below the window, shared by the executable and the window module: private, beside the module.
if(NOT WIN32)
  install(TARGETS zd_core LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/zephyrdrop)
endif()

set(data ${PROJECT_SOURCE_DIR}/data)
install(FILES ${data}/${ZD_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${data}/${ZD_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The metainfo's screenshot, made by scripts/screenshots and kept in the tree (a package build needs no display).
install(FILES ${data}/screenshots/transfer-running.png DESTINATION ${CMAKE_INSTALL_DATADIR}/zephyrdrop/screenshots)
install(DIRECTORY ${ZD_ICON_DIR}/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
# "Send to" in the file managers, each through its own mechanism.
install(FILES ${data}/zephyrdrop-dolphin.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/kio/servicemenus
        RENAME ${ZD_APP_ID}.desktop)
install(FILES ${data}/zephyrdrop-thunar.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/Thunar/sendto
        RENAME ${ZD_APP_ID}.desktop)
install(FILES ${data}/zephyrdrop.nemo_action DESTINATION ${CMAKE_INSTALL_DATADIR}/nemo/actions
        RENAME ${ZD_APP_ID}.nemo_action)

# Zephyrdrop without its window as a systemd user service: systemctl --user enable --now zephyrdrop
install(FILES ${data}/zephyrdrop.service DESTINATION lib/systemd/user)

# Manual page and the package's documentation, compressed as Debian wants them (gzip -9n: no time stamp).
find_program(ZD_GZIP gzip REQUIRED)
set(docs ${PROJECT_BINARY_DIR}/docs)
add_custom_command(OUTPUT ${docs}/zephyrdrop.1.gz ${docs}/changelog.gz
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${docs}
                   COMMAND ${ZD_GZIP} -9n -c ${data}/zephyrdrop.1 > ${docs}/zephyrdrop.1.gz
                   COMMAND ${ZD_GZIP} -9n -c ${data}/changelog > ${docs}/changelog.gz
                   DEPENDS ${data}/zephyrdrop.1 ${data}/changelog
                   COMMENT "Compressing the manual page and the changelog")
add_custom_target(zd_docs ALL DEPENDS ${docs}/zephyrdrop.1.gz ${docs}/changelog.gz)
install(FILES ${docs}/zephyrdrop.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${data}/copyright ${docs}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zephyrdrop)

# The Debian package. Depends is computed from the binary by dpkg-shlibdeps; what the binary loads at run
# time without linking it (the toolkit's German texts) is named here.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zephyrdrop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Zephyrdrop developers")
set(CPACK_PACKAGE_CONTACT "The Zephyrdrop developers <zephyrdrop@users.noreply.github.com>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://github.com/zephyrdrop/zephyrdrop")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send files and clipboard text to devices on the local network")
set(CPACK_PACKAGE_DESCRIPTION
    "Zephyrdrop moves files and clipboard text between the devices of one local
network: phones that run its mobile counterpart and other PCs that run
Zephyrdrop. Pair a device once with a six-digit code, then drop files on the
window or send them from the file manager (Nautilus, Dolphin, Thunar, Nemo).
It keeps running in the tray and can start at login.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-translations-l10n")
# The emoji font draws the "🔔 Ping" button; xdg-utils opens received files.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
