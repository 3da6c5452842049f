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
find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
find_package(Threads REQUIRED)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)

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
  # One Wine session for the whole run, started before any test (scripts/test-windows has started it
  # already, in the run's own prefix).
  add_test(NAME WineSession COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-run --start-session)
  set_tests_properties(WineSession PROPERTIES FIXTURES_SETUP wine_session)

  # The tests of each layer for this platform (tests/TestSources.cmake); the helpers of tests/support
  # that build here.
  set(_support child_process_win private_registry_win version_images scratch_folder
               scratch_folder_win)
  list(TRANSFORM _support PREPEND ${PROJECT_SOURCE_DIR}/tests/support/)
  list(TRANSFORM _support APPEND .cc)
  # The kernel's network tests' loopback servers: cpp-httplib's (HTTPS too, on the static
  # OpenSSL), the scripted socket server, the proxy, the test certificates and their trust.
  set(_kernel_support http_test_server scripted_socket_server scoped_trust_win test_certificates
                      tiny_proxy_win)
  list(TRANSFORM _kernel_support PREPEND ${PROJECT_SOURCE_DIR}/tests/support/)
  list(TRANSFORM _kernel_support APPEND .cc)
  foreach(layer platform kernel updater)
    cu_test_sources(_tests ${layer})
    add_executable(${layer}_tests ${_tests} ${_support})
    if(layer STREQUAL kernel)
      target_sources(kernel_tests PRIVATE ${_kernel_support})
      target_compile_definitions(kernel_tests PRIVATE CPPHTTPLIB_OPENSSL_SUPPORT)
      target_link_libraries(kernel_tests PRIVATE OpenSSL::SSL crypt32)
    endif()
    target_include_directories(${layer}_tests PRIVATE ${PROJECT_SOURCE_DIR})
    if(TARGET cu_${layer})
      target_link_libraries(${layer}_tests PRIVATE cu_${layer})
    endif()
    # The loopback servers of the tests are cpp-httplib's, a header of its own here.
    target_link_libraries(${layer}_tests PRIVATE cu_kernel ws2_32 GTest::gtest GTest::gmock
                                                 GTest::gtest_main)
    target_compile_definitions(${layer}_tests PRIVATE CU_BINARY_DIR="${PROJECT_BINARY_DIR}"
                                                       CU_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    if(NOT layer STREQUAL platform)
      # cpp-httplib brings windows.h: without the printer's and the window's macros (AddJob, min).
      target_compile_definitions(${layer}_tests PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX)
    endif()
    # Listed when ctest starts (under Wine), not at build time.
    gtest_discover_tests(${layer}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES ENVIRONMENT "TZ=Europe/Moscow" FIXTURES_REQUIRED wine_session)
  endforeach()
  # The kernel tests carry a version resource of their own, read back as the running executable's.
  cu_embed_version_info(kernel_tests 3 1 4 15 "  Тесты ядра  " FileDescription "Kernel tests")
  # The updater tests too: the end-of-session line names the updater's own version.
  cu_embed_version_info(updater_tests 2 5 0 17 "Updater tests")

  # The holder of a named mutex or a client folder's lock, a separate process of the updater's
  # tests, in tests/ as on POSIX.
  add_executable(hold_lock ${PROJECT_SOURCE_DIR}/tests/programs/hold_lock.cc)
  target_include_directories(hold_lock PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(hold_lock PRIVATE cu_platform)
  set_target_properties(hold_lock PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  add_dependencies(updater_tests hold_lock)

  # The stand-in for the client that the updater starts again, of version 7.12 as on POSIX.
  add_executable(fake_client ${PROJECT_SOURCE_DIR}/tests/programs/fake_client.cc)
  target_include_directories(fake_client PRIVATE ${PROJECT_SOURCE_DIR})
  # wmain: the arguments in UTF-16, as the updater passes them.
  target_link_options(fake_client PRIVATE -municode)
  target_link_libraries(fake_client PRIVATE cu_platform)
  cu_embed_version_info(fake_client 7 12 3 45 "Test client")
  add_dependencies(updater_tests fake_client)

  # ClientUpdater.exe end to end under Wine against the POSIX build's appserver on loopback: server
  # and share updates of a client folder, the client's restart, kills at commit points and the
  # recovery. scripts/test builds the POSIX release first.
  set(CU_POSIX_APPSERVER ${PROJECT_SOURCE_DIR}/build/release/server/appserver
      CACHE FILEPATH "The appserver of the POSIX build that the end-to-end tests run against")
  add_test(NAME ClientUpdaterEndToEnd
           COMMAND ${PROJECT_SOURCE_DIR}/tests/windows/e2e.sh ${PROJECT_BINARY_DIR}
                   ${CU_POSIX_APPSERVER})
  # Alone: the updater's tests hold the updater's mutex and the client's instance names, which
  # are the Wine session's, as ClientUpdater.exe does.
  set_tests_properties(ClientUpdaterEndToEnd PROPERTIES FIXTURES_REQUIRED wine_session TIMEOUT 600
                                                        RUN_SERIAL TRUE)
endif()
