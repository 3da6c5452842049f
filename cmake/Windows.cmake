# The build for 64-bit Windows (cmake/mingw-w64.cmake; scripts/build windows): the layers that build
# for Windows so far and their tests, which run under Wine through scripts/wine-run. The libraries
# come from scripts/windows-deps.
if(NOT CU_WINDOWS_DEPS)
  message(FATAL_ERROR "CU_WINDOWS_DEPS names no prefix: configure through scripts/build windows")
endif()

# The runtime half of the platform layer: pure computation over the C library and the system's text
# and time services.
cu_layer_library(cu_platform_runtime ${PROJECT_SOURCE_DIR}/client/platform/runtime)

if(CU_TESTS)
  enable_testing()
  find_package(GTest REQUIRED CONFIG)
  include(GoogleTest)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run)
  # One Wine session for the whole run, started before any test.
  add_test(NAME WineSession COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-run --start-session)
  set_tests_properties(WineSession PROPERTIES FIXTURES_SETUP wine_session)
  # The platform tests of the runtime.
  set(_runtime_tests command_line date_time delimited_text text_encoding windows_path)
  list(TRANSFORM _runtime_tests PREPEND ${PROJECT_SOURCE_DIR}/tests/platform/)
  list(TRANSFORM _runtime_tests APPEND _unittest.cc)
  add_executable(platform_runtime_tests ${_runtime_tests})
  target_include_directories(platform_runtime_tests PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(platform_runtime_tests PRIVATE cu_platform_runtime GTest::gtest
                                                       GTest::gmock GTest::gtest_main)
  # Listed when ctest starts (under Wine), not at build time.
  gtest_discover_tests(platform_runtime_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES ENVIRONMENT "TZ=Europe/Moscow" FIXTURES_REQUIRED wine_session)
endif()
