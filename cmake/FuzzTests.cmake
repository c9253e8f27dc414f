# The fuzz targets (fuzz/) as tests: one builds them with clang in a build directory of their
# own, then each target runs for KIV_FUZZ_SECONDS. They carry the label "fuzz"; scripts/test.sh
# runs that label two at a time, since each run keeps one core busy.
option(KIV_FUZZ "build the fuzz targets with clang and run each briefly among the tests" ON)
set(KIV_FUZZ_SECONDS 15 CACHE STRING "seconds each fuzz target runs among the tests")
find_program(KIV_CLANGXX clang++)
if(NOT KIV_FUZZ OR NOT KIV_CLANGXX)
  return()
endif()

set(_kiv_fuzz_dir ${CMAKE_BINARY_DIR}/fuzz)
add_test(NAME fuzz_build COMMAND bash ${CMAKE_SOURCE_DIR}/fuzz/build.sh ${_kiv_fuzz_dir})
set_tests_properties(fuzz_build PROPERTIES FIXTURES_SETUP fuzz LABELS fuzz)

file(GLOB _kiv_fuzz_targets CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(f IN LISTS _kiv_fuzz_targets)
  get_filename_component(n ${f} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" n "${n}")
  add_test(NAME fuzz_${n} COMMAND bash ${CMAKE_SOURCE_DIR}/fuzz/run.sh ${_kiv_fuzz_dir} ${n}
    ${KIV_FUZZ_SECONDS})
  set_tests_properties(fuzz_${n} PROPERTIES FIXTURES_REQUIRED fuzz LABELS fuzz)
endforeach()
