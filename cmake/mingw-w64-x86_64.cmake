# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the -posix thread model: the
# default win32 model has no std::thread or std::mutex in GCC 12). Everything links statically,
# so the .exe needs no DLL beside it.
#
# Libraries are looked up in ZORV_WIN_DEPS_PREFIX (scripts/windows-deps.sh prints it; also read
# from the environment) and in mingw's own root, never in the host's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZORV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZORV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZORV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZORV_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${ZORV_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${ZORV_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "Ranlib")

if(NOT ZORV_WIN_DEPS_PREFIX AND DEFINED ENV{ZORV_WIN_DEPS_PREFIX})
  set(ZORV_WIN_DEPS_PREFIX "$ENV{ZORV_WIN_DEPS_PREFIX}")
endif()
# try_compile projects read this file again; hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZORV_WIN_DEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${ZORV_MINGW_TRIPLE})
if(ZORV_WIN_DEPS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${ZORV_WIN_DEPS_PREFIX}")
  # Host .pc files describe host libraries; only the prefix's may answer.
  set(ENV{PKG_CONFIG_LIBDIR} "${ZORV_WIN_DEPS_PREFIX}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/${ZORV_MINGW_TRIPLE}/lib/pkgconfig")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# mingw ships zlib as libz.a and as the import library libz.dll.a; take the archive. (The
# platform module resets CMAKE_FIND_LIBRARY_SUFFIXES after this file, so it cannot be set here.)
set(ZLIB_USE_STATIC_LIBS ON)
# A static runtime: without -static the .exe looks for libstdc++-6.dll and libwinpthread-1.dll.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
