# One directory is one package: a static library brae_<name>, namespace brae::<name>.
# Tests live beside the code and are registered with ctest under a label.

function(brae_package name)
  cmake_parse_arguments(PKG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(brae_${name} STATIC ${PKG_SOURCES})
  target_include_directories(brae_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(brae_${name} PUBLIC ${PKG_DEPS} PRIVATE brae_warnings)
endfunction()

# brae_test(<name> SOURCES ... DEPS ... [LABEL unit] [PROPERTIES ...])
function(brae_test name)
  if(NOT BRAE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LABEL" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main brae_warnings)
  # <label>_tests builds just the executables of one label (the sanitizer runs need only
  # the unit tests, not the program, the tools and the integration tests).
  if(NOT TARGET ${T_LABEL}_tests)
    add_custom_target(${T_LABEL}_tests)
  endif()
  add_dependencies(${T_LABEL}_tests ${name})
  if(CMAKE_CROSSCOMPILING)
    # Under wine, one ctest test per executable: discovering each case would start wine for it.
    if(T_LABEL STREQUAL "unit")
      add_test(NAME ${name} COMMAND ${name})
      set_tests_properties(${name} PROPERTIES LABELS wine TIMEOUT 600 ${T_PROPERTIES})
    endif()
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT 120 ${T_PROPERTIES})
endfunction()
