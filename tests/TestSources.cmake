# The test files of one layer for the platform being built: every *_unittest.cc under tests/<layer>/
# but the other platform's. Those ending in _win_unittest.cc test what only Windows does; those
# ending in _posix_unittest.cc, and the files named in CU_POSIX_ONLY_TESTS (<layer>/<name>), test
# what only POSIX does (lock files, sockets, signals, terminals, X displays, registry files, ELF
# modules; the kernel's console tests read memory streams and pipes and open X displays; the CORBA
# transport is built for POSIX alone).
set(CU_POSIX_ONLY_TESTS
    platform/com_library platform/display platform/named_mutex platform/process
    platform/registry_store platform/terminal
    kernel/com_registry kernel/console_ui
    kernel/corba_hostile_server kernel/corba_intf kernel/corba_ssl
    kernel/corba_concurrent_calls)

function(cu_test_sources out layer)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${layer}/*_unittest.cc)
  if(WIN32)
    list(FILTER tests EXCLUDE REGEX "_posix_unittest\\.cc$")
    foreach(name ${CU_POSIX_ONLY_TESTS})
      list(FILTER tests EXCLUDE REGEX "/tests/${name}_unittest\\.cc$")
    endforeach()
  else()
    list(FILTER tests EXCLUDE REGEX "_win_unittest\\.cc$")
  endif()
  set(${out} ${tests} PARENT_SCOPE)
endfunction()
