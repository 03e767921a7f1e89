# Compiler settings shared by every target: warnings, sanitizers, ccache, the linker.

find_program(BRAE_CCACHE ccache)
if(BRAE_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${BRAE_CCACHE}")
endif()

# mold links the many test executables several times faster than the default linker.
if(NOT CMAKE_CROSSCOMPILING)
  find_program(BRAE_MOLD mold)
  if(BRAE_MOLD)
    add_link_options(-fuse-ld=mold)
  endif()
endif()

add_library(brae_warnings INTERFACE)
target_compile_options(brae_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wimplicit-fallthrough -Wcast-qual -Wformat=2
  # Designated initializers that leave members at their defaults are intended.
  -Wno-missing-field-initializers)
# GCC 12 reports false overlaps, overflows and out-of-bounds copies inside libstdc++'s
# std::string and std::vector when optimising hard (GCC bugs 105329, 105651 and 107852).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(brae_warnings INTERFACE
    -Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds)
endif()
# GCC cannot instrument the fences in asio under ThreadSanitizer and says so; that is expected.
if(BRAE_SANITIZE MATCHES "thread")
  target_compile_options(brae_warnings INTERFACE -Wno-tsan)
endif()
if(BRAE_WERROR)
  target_compile_options(brae_warnings INTERFACE -Werror)
endif()

if(BRAE_SANITIZE)
  add_compile_options(-fsanitize=${BRAE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${BRAE_SANITIZE})
endif()
