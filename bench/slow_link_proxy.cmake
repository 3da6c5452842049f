# The slow-link proxy (bench/slow_link_proxy.cc): a program of its own in build/<kind>/bench, run by
# the slow-link benchmark and by its test, so that the test builds it where the benchmarks are not
# built.
if(NOT TARGET slow_link_proxy)
  add_executable(slow_link_proxy ${CMAKE_CURRENT_LIST_DIR}/slow_link_proxy.cc)
  set_target_properties(slow_link_proxy PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                   ${PROJECT_BINARY_DIR}/bench)
endif()
