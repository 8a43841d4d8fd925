# The Windows installer (NSIS, data/windows/zephyrdrop.nsi), built on Linux with Debian's makensis from the
# stripped program. Without makensis there is no installer target.
find_program(ZD_MAKENSIS makensis)
if(NOT ZD_MAKENSIS)
  message(STATUS "makensis not found: no Windows installer")
  return()
endif()
find_program(ZD_STRIP NAMES ${CMAKE_STRIP} x86_64-w64-mingw32-strip REQUIRED)
set(ZD_INSTALLER ${PROJECT_BINARY_DIR}/zephyrdrop-${PROJECT_VERSION}-windows-x64.exe CACHE INTERNAL "The installer")
set(stripped ${PROJECT_BINARY_DIR}/installer/zephyrdrop.exe)
add_custom_command(OUTPUT ${ZD_INSTALLER}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/installer
                   COMMAND ${ZD_STRIP} -o ${stripped} $<TARGET_FILE:zephyrdrop>
                   COMMAND ${ZD_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DPROGRAM=${stripped}
                           -DOUTFILE=${ZD_INSTALLER} ${PROJECT_SOURCE_DIR}/data/windows/zephyrdrop.nsi
                   DEPENDS zephyrdrop ${PROJECT_SOURCE_DIR}/data/windows/zephyrdrop.nsi
                   COMMENT "Building the Windows installer")
add_custom_target(zd_installer ALL DEPENDS ${ZD_INSTALLER})
