# velmo_test_dir(<target> <folder> LIBS <libs...>): one GoogleTest program made of every
# *.cpp in <folder>; each test case becomes a ctest test of its own process, so that
# process-wide state and the platform data folder never leak from one case to the next.
function(velmo_test_dir target folder)
  cmake_parse_arguments(ARG "" "" "LIBS;PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} velmo_test_support GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${ARG_PROPERTIES})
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
