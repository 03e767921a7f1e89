# Cross-compiling for 64-bit Windows with MinGW-w64 (POSIX thread model).
# BRAE_WINDOWS_DEPS names the folder that scripts/windows-deps.sh filled (include/, lib/);
# BRAE_WINDOWS_QUIC_DEPS the one that `scripts/windows-deps.sh quic` filled.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

if(NOT BRAE_WINDOWS_DEPS)
  set(BRAE_WINDOWS_DEPS "$ENV{BRAE_WINDOWS_DEPS}")
endif()
if(NOT BRAE_WINDOWS_QUIC_DEPS)
  set(BRAE_WINDOWS_QUIC_DEPS "$ENV{BRAE_WINDOWS_QUIC_DEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${BRAE_WINDOWS_DEPS} ${BRAE_WINDOWS_QUIC_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 and later; the .exe may import only Windows system DLLs.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# What ships is the release build: without symbols.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

find_program(BRAE_WINE wine)
if(BRAE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRAE_WINE})
endif()
