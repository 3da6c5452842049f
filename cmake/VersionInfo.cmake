# cu_embed_version_info(<target> <major> <minor> <build> <revision> <ProductName> [<Name> <Value>]...)
#
# Gives an ELF target a version resource: a VS_VERSIONINFO block whose file and product version are
# major.minor.build.revision and whose string table holds ProductName, FileVersion, ProductVersion
# and the further name/value pairs, placed in the section ".vs_version_info"; a Windows target gets
# the same block as its version resource. The block is built at build time by a small program from
# the project's own builder (for Windows, run under the cross-compiling emulator).
set(CU_VERSION_INFO_DIR ${CMAKE_CURRENT_LIST_DIR})

function(cu_embed_version_info target major minor build revision product_name)
  list(LENGTH ARGN extra)
  math(EXPR odd "${extra} % 2")
  if(odd)
    message(FATAL_ERROR "cu_embed_version_info(${target}): string values come in name/value pairs")
  endif()
  if(NOT TARGET cu_version_info_gen)
    add_executable(cu_version_info_gen EXCLUDE_FROM_ALL ${CU_VERSION_INFO_DIR}/version_info_gen.cc)
    target_link_libraries(cu_version_info_gen PRIVATE cu_codecs)
    if(WIN32)
      target_link_options(cu_version_info_gen PRIVATE -municode)  # wmain
    endif()
  endif()
  if(WIN32)
    # A Windows program's version resource, compiled by windres; the generator runs under Wine.
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_info.rc)
    set(outputs ${out} ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_info.bin)
    set(generator ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:cu_version_info_gen>)
  else()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_info.cc)
    set(outputs ${out})
    set(generator cu_version_info_gen)
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${generator} ${out} ${major} ${minor} ${build} ${revision} ${product_name} ${ARGN}
    DEPENDS cu_version_info_gen
    COMMENT "Embedding version ${major}.${minor}.${build}.${revision} in ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# cu_program_version(<target> <ProductName> [<Name> <Value>]...)
#
# Gives a program or library of the project the project's version: its version resource, and the
# text CU_VERSION ("2.7.0.1") for its --version.
function(cu_program_version target product_name)
  target_compile_definitions(${target} PRIVATE CU_VERSION="${PROJECT_VERSION}")
  cu_embed_version_info(${target} ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR}
                        ${PROJECT_VERSION_PATCH} ${PROJECT_VERSION_TWEAK} ${product_name} ${ARGN})
endfunction()
