# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix thread model, for std::thread).
# ZD_WINDOWS_PREFIXES: the staged prefixes (libsodium, GoogleTest, host headers) that are searched, and nothing else.
# Tests run under Wine: CMAKE_CROSSCOMPILING_EMULATOR is wine64 unless given.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# try_compile re-reads this file in a fresh project; hand the prefixes on to it.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZD_WINDOWS_PREFIXES ZD_PKG_CONFIG_EMPTY)
if(NOT ZD_WINDOWS_PREFIXES AND DEFINED ENV{ZD_WINDOWS_PREFIXES})
  set(ZD_WINDOWS_PREFIXES "$ENV{ZD_WINDOWS_PREFIXES}")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${ZD_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The host's pkg-config would hand out Linux libraries; libsodium is found the way it is without pkg-config (MSVC).
# Qt's own build calls pkg-config unconditionally in places; it gets it with an empty search path instead.
if(NOT ZD_PKG_CONFIG_EMPTY)
  set(CMAKE_DISABLE_FIND_PACKAGE_PkgConfig ON)
else()
  set(ENV{PKG_CONFIG_LIBDIR} "${ZD_PKG_CONFIG_EMPTY}")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
# Boost is header-only here; its CMake package files on the host describe Linux libraries.
set(Boost_NO_BOOST_CMAKE ON)

# One self-contained .exe per program: no libstdc++/libgcc/winpthread DLLs to put on Wine's path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(ZD_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
  if(ZD_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ZD_WINE64})
  endif()
endif()
