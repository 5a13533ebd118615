# Libraries linked from their static archives where Debian ships them: every shared library costs
# each start of the program a load and symbol look-ups (oru --version must stay cheap). The
# archives are position-independent, so PIE and RELRO hold. Where an archive is missing the
# shared library stays. libstdc++ stays shared: fmt and date-tz, shared only, need it.
#
# oru_static_archive(<target> <archive> [<link deps>...]) points <target> at the archive,
# defining the target (imported, global) when no find module has.
function(oru_static_archive target archive)
  string(MAKE_C_IDENTIFIER "ORU_STATIC_${archive}" var)
  find_library(${var} NAMES ${archive})
  if(NOT ${var})
    return()
  endif()
  if(NOT TARGET ${target})
    add_library(${target} STATIC IMPORTED GLOBAL)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${${var}};${ARGN}")
  else()
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${${var}}
                                               INTERFACE_LINK_LIBRARIES "${ARGN}")
    foreach(config RELEASE DEBUG RELWITHDEBINFO MINSIZEREL NONE)
      set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION_${config})
    endforeach()
  endif()
endfunction()

oru_static_archive(OpenSSL::Crypto libcrypto.a ${CMAKE_DL_LIBS} Threads::Threads)
oru_static_archive(OpenSSL::SSL libssl.a OpenSSL::Crypto)
oru_static_archive(ZLIB::ZLIB libz.a)
oru_static_archive(PkgConfig::RE2 libre2.a Threads::Threads)
oru_static_archive(PkgConfig::SECCOMP libseccomp.a)
oru_static_archive(SQLite::SQLite3 libsqlite3.a m ${CMAKE_DL_LIBS} Threads::Threads)
oru_static_archive(yaml-cpp libyaml-cpp.a)
oru_static_archive(utf8proc libutf8proc.a)
