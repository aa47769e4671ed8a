# Finds libcurl, libsodium, nlohmann/json and (POSIX) OpenSSL the way CMake users expect:
# a package config first, then the find module or pkg-config.
find_package(CURL CONFIG QUIET)
if(NOT TARGET CURL::libcurl)
  find_package(CURL REQUIRED)
endif()

if(WIN32)
  # A static libcurl with Schannel calls into these system libraries; list them after it.
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
    bcrypt crypt32 secur32 ws2_32 iphlpapi advapi32)
endif()

find_package(nlohmann_json 3.10 CONFIG REQUIRED)

find_package(sodium CONFIG QUIET)
if(NOT TARGET sodium::sodium)
  find_package(unofficial-sodium CONFIG QUIET)  # vcpkg
  if(TARGET unofficial-sodium::sodium)
    add_library(sodium::sodium ALIAS unofficial-sodium::sodium)
  endif()
endif()
if(NOT TARGET sodium::sodium)
  # On Windows the archive is found directly, so that SODIUM_STATIC is set (below); without it
  # sodium's headers declare every function dllimport.
  if(NOT WIN32)
    find_package(PkgConfig QUIET)
    if(PkgConfig_FOUND)
      pkg_check_modules(SODIUM QUIET IMPORTED_TARGET libsodium)
    endif()
  endif()
  if(TARGET PkgConfig::SODIUM)
    add_library(sodium::sodium ALIAS PkgConfig::SODIUM)
  else()
    find_path(SODIUM_INCLUDE_DIR sodium.h REQUIRED)
    find_library(SODIUM_LIBRARY NAMES sodium libsodium REQUIRED)
    add_library(sodium::sodium UNKNOWN IMPORTED)
    set_target_properties(sodium::sodium PROPERTIES
      IMPORTED_LOCATION "${SODIUM_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${SODIUM_INCLUDE_DIR}")
    if(WIN32)
      set_property(TARGET sodium::sodium PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
    endif()
  endif()
endif()

if(NOT WIN32)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  find_package(Threads REQUIRED)
endif()
