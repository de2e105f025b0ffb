# zarvo_area(<target> [LINKS <libs>...])
# A static library from every .cpp in the calling folder (not its sub-folders,
# which are areas of their own).
function(zarvo_area target)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_LINKS})
  if(NOT target STREQUAL "zarvo_json")
    target_precompile_headers(${target} REUSE_FROM zarvo_json)
  endif()
endfunction()

# zarvo_test(<target> LINKS <libs>...)
# One GoogleTest executable from every .cpp in the calling folder.
function(zarvo_test target)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_LINKS} zarvo_test_support GTest::gtest GTest::gtest_main)
  target_precompile_headers(${target} REUSE_FROM zarvo_json)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ZARVO_BIN=$<TARGET_FILE:zarvo>")
endfunction()
