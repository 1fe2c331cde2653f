# mingw-w64-x86_64.cmake: cross-compiles for 64-bit Windows with Debian's MinGW-w64 (the posix
# thread model, whose libstdc++ has std::mutex), taking libraries from the target's own root.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

# QV_WINDOWS_PREFIX: the folder of the cross-built curl, minizip and libsodium (empty while
# those are being built). pkg-config looks there and nowhere on the build machine.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QV_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET} ${QV_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(QV_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} ${QV_WINDOWS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# Programs built for Windows run here through Wine (ctest, the end-to-end runner).
find_program(QV_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(QV_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_WINE64})
endif()
