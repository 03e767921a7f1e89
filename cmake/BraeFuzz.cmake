# libFuzzer targets, one per parser of outside input, beside the code they fuzz. They build only
# with -DBRAE_FUZZ=ON and clang (AddressSanitizer and UndefinedBehaviorSanitizer on); the
# `fuzz_targets` target builds them all and fuzz_targets.txt in the build folder lists each with
# its seed corpus for scripts/fuzz.sh.

if(BRAE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "BRAE_FUZZ needs clang (e.g. CXX=clang++-16)")
  endif()
  # Every library is instrumented for coverage and checked; only fuzz targets link libFuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  # asio 1.22 looks for clang's old coroutines TS; clang 16 has the standard ones it finds
  # for GCC, so only the detection needs the help.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
  add_custom_target(fuzz_targets)
endif()

# brae_fuzz(<name> SOURCES ... DEPS ...): the executable fuzz_<name>, seeded from fuzz/<name>/
# beside its sources.
function(brae_fuzz name)
  if(NOT BRAE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${F_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${F_DEPS} brae_warnings)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_targets fuzz_${name})
  set_property(GLOBAL APPEND PROPERTY BRAE_FUZZ_MANIFEST
               "${name} $<TARGET_FILE:fuzz_${name}> ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}")
endfunction()

# Called once at the end of the top-level CMakeLists.txt.
function(brae_fuzz_manifest)
  if(NOT BRAE_FUZZ)
    return()
  endif()
  get_property(lines GLOBAL PROPERTY BRAE_FUZZ_MANIFEST)
  list(JOIN lines "\n" content)
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzz_targets.txt" CONTENT "${content}\n")
endfunction()
