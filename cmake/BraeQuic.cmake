# The QUIC libraries of the Hysteria2 protocol as one target, brae_quic: ngtcp2 with its GnuTLS
# crypto, nghttp3, GnuTLS and libsodium. Linux takes Debian's shared libraries; the Windows
# build takes the static ones that `scripts/windows-deps.sh quic` built into
# BRAE_WINDOWS_QUIC_DEPS, with everything they need in turn (pkg-config --static).
function(brae_find_quic)
  if(TARGET brae_quic)
    return()
  endif()
  set(modules libngtcp2 libngtcp2_crypto_gnutls libnghttp3 gnutls libsodium)
  find_package(PkgConfig REQUIRED)
  add_library(brae_quic INTERFACE)
  if(NOT WIN32)
    pkg_check_modules(BRAE_QUIC REQUIRED IMPORTED_TARGET GLOBAL ${modules})
    target_link_libraries(brae_quic INTERFACE PkgConfig::BRAE_QUIC)
    return()
  endif()

  if(NOT BRAE_WINDOWS_QUIC_DEPS)
    set(BRAE_WINDOWS_QUIC_DEPS "$ENV{BRAE_WINDOWS_QUIC_DEPS}")
  endif()
  if(NOT EXISTS "${BRAE_WINDOWS_QUIC_DEPS}/lib/pkgconfig/libngtcp2.pc")
    message(FATAL_ERROR "BRAE_WINDOWS_QUIC_DEPS must name the prefix that "
                        "`scripts/windows-deps.sh quic` prints (or set BRAE_WITH_QUIC=OFF)")
  endif()
  # Only the cross prefix: the Linux host's .pc files must not answer for Windows.
  set(ENV{PKG_CONFIG_LIBDIR} "${BRAE_WINDOWS_QUIC_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  pkg_check_modules(BRAE_QUIC REQUIRED ${modules})
  target_include_directories(brae_quic SYSTEM INTERFACE ${BRAE_QUIC_STATIC_INCLUDE_DIRS})
  target_compile_options(brae_quic INTERFACE ${BRAE_QUIC_STATIC_CFLAGS_OTHER})
  # Without these the headers declare every function as imported from a DLL.
  target_compile_definitions(brae_quic INTERFACE NGTCP2_STATICLIB NGHTTP3_STATICLIB SODIUM_STATIC)
  target_link_libraries(brae_quic INTERFACE ${BRAE_QUIC_STATIC_LDFLAGS})
  # GnuTLS initialises itself in a constructor beside gnutls_global_init; a static link keeps
  # that object only when something names it.
  target_link_options(brae_quic INTERFACE "LINKER:-u,gnutls_global_init")
endfunction()
