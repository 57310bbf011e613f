# velmo_test_dir(<target> <folder> LIBS <libs...> [PROPERTIES <props...>]
#                [CASE_ENVIRONMENT <gtest filter> <NAME=operation:value>...]): one GoogleTest
# program made of every *.cpp in <folder>; each test case becomes a ctest test of its own
# process, so that process-wide state and the platform data folder never leak from one
# case to the next. CASE_ENVIRONMENT gives the cases that the filter selects their own
# environment changes (ENVIRONMENT_MODIFICATION), so that they need nothing from whoever
# runs ctest.
function(velmo_test_dir target folder)
  cmake_parse_arguments(ARG "" "" "LIBS;PROPERTIES;CASE_ENVIRONMENT" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} velmo_test_support GTest::gtest_main GTest::gmock)
  # A case that measures through the sanitizer's allocator learns from the build whether it
  # is there (optimisation may fold a weak symbol's address to "present").
  if(VELMO_SANITIZE)
    target_compile_definitions(${target} PRIVATE VELMO_ASAN=1)
  endif()
  if(NOT ARG_CASE_ENVIRONMENT)
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${ARG_PROPERTIES})
    return()
  endif()
  list(POP_FRONT ARG_CASE_ENVIRONMENT filter)
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "-${filter}"
    PROPERTIES ${ARG_PROPERTIES})
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "${filter}"
    PROPERTIES ${ARG_PROPERTIES} ENVIRONMENT_MODIFICATION "${ARG_CASE_ENVIRONMENT}")
endfunction()

# velmo_library_dir(<target> <folders...>): a static library of every *.cpp below the folders.
function(velmo_glob_sources out)
  set(all)
  foreach(folder ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
    list(APPEND all ${sources})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# velmo_write_if_changed(<path> <content>): writes a generated input of the build (a linker
# version script) only when its content differs, so that configuring again, as every run of
# scripts/run.sh does, relinks nothing.
function(velmo_write_if_changed path content)
  file(CONFIGURE OUTPUT ${path} CONTENT "${content}" @ONLY)
endfunction()
