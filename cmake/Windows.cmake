# The build for 64-bit Windows (cmake/mingw-w64.cmake; scripts/build windows): the layers that build
# for Windows so far and their tests, which run under Wine through scripts/wine-run. The libraries
# come from scripts/windows-deps, zlib from Debian's mingw-w64 package.
if(NOT CU_WINDOWS_DEPS)
  message(FATAL_ERROR "CU_WINDOWS_DEPS names no prefix: configure through scripts/build windows")
endif()

find_package(PkgConfig REQUIRED)
# The static zlib, so that the programs need no zlib1.dll beside them.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
# The static OpenSSL, with the system libraries it calls (ws2_32, crypt32).
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(Threads REQUIRED)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)

# Programs of the build run under Wine: the tests, and the generator of version resources.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run)
include(cmake/VersionInfo.cmake)

# The platform layer, the session library with its HTTP transport, the updater and its start-up.
add_subdirectory(client/platform)
add_subdirectory(client/kernel)
add_subdirectory(client/updater)
add_subdirectory(client/startup)

# The program ClientUpdater.exe with the console front end (no Qt windows on Windows so far), in
# the build folder itself, as one file that can be copied into a client folder.
add_executable(ClientUpdater ${PROJECT_SOURCE_DIR}/client/program/client_updater_main.cc
                             ${PROJECT_SOURCE_DIR}/client/program/console_start.cc)
target_include_directories(ClientUpdater PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(ClientUpdater PRIVATE cu_startup)
set_target_properties(ClientUpdater PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
cu_program_version(ClientUpdater "Обновление клиентской части" FileDescription "ClientUpdater")

if(CU_TESTS)
  enable_testing()
  find_package(GTest REQUIRED CONFIG)
  include(GoogleTest)
  include(tests/TestSources.cmake)
  # One Wine session for the whole run, started before any test.
  add_test(NAME WineSession COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-run --start-session)
  set_tests_properties(WineSession PROPERTIES FIXTURES_SETUP wine_session)

  # The platform tests of this platform; the kernel tests of the layers built so far (base, codecs,
  # config).
  cu_test_sources(_platform_tests platform)
  cu_test_sources(_kernel_files kernel)
  set(_kernel_built boot_log com_registry compression connection_file console_ui digests en_error
                    file_version_info format ini_file ks_registry params visible_text xml_helpers)
  set(_kernel_tests)
  foreach(file ${_kernel_files})
    get_filename_component(name ${file} NAME_WE)
    string(REGEX REPLACE "_unittest$" "" name ${name})
    if(name IN_LIST _kernel_built)
      list(APPEND _kernel_tests ${file})
    endif()
  endforeach()
  set(_support version_images)
  list(TRANSFORM _support PREPEND ${PROJECT_SOURCE_DIR}/tests/support/)
  list(TRANSFORM _support APPEND .cc)
  foreach(layer platform kernel)
    add_executable(${layer}_tests ${_${layer}_tests} ${_support})
    target_include_directories(${layer}_tests PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${layer}_tests PRIVATE cu_config GTest::gtest GTest::gmock
                                                 GTest::gtest_main)
    target_compile_definitions(${layer}_tests PRIVATE CU_BINARY_DIR="${PROJECT_BINARY_DIR}"
                                                       CU_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    # Listed when ctest starts (under Wine), not at build time.
    gtest_discover_tests(${layer}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES ENVIRONMENT "TZ=Europe/Moscow" FIXTURES_REQUIRED wine_session)
  endforeach()
  # The kernel tests carry a version resource of their own, read back as the running executable's.
  cu_embed_version_info(kernel_tests 3 1 4 15 "  Тесты ядра  " FileDescription "Kernel tests")
endif()
