# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix: the POSIX
# thread model, which std::thread needs). Programs are linked statically, so they need no DLL
# beyond the system's own, and CTest runs them under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

# BRANNIX_WINDOWS_PREFIX: the folder of the launcher's libraries built for Windows (what
# scripts/deps-windows prints). Searched before the toolchain's own root, and the only place
# pkg-config looks, so that the host's .pc files are never read.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRANNIX_WINDOWS_PREFIX)
if(NOT BRANNIX_WINDOWS_PREFIX AND DEFINED ENV{BRANNIX_WINDOWS_PREFIX})
  set(BRANNIX_WINDOWS_PREFIX "$ENV{BRANNIX_WINDOWS_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH ${BRANNIX_WINDOWS_PREFIX} /usr/${_mingw})
if(BRANNIX_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${BRANNIX_WINDOWS_PREFIX}/lib/pkgconfig")
  set(wxWidgets_CONFIG_EXECUTABLE "${BRANNIX_WINDOWS_PREFIX}/bin/wx-config" CACHE FILEPATH
      "wx-config of the Windows build of wxWidgets")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/${_mingw}/lib/pkgconfig")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Debian's wine64 package puts the loader here, outside the search path.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
