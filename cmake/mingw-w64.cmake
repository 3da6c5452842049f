# Cross-builds for 64-bit Windows with Debian's mingw-w64 compilers (posix threads, for std::thread
# and std::mutex). The libraries that Debian does not package for mingw come from scripts/windows-deps,
# whose prefix is CU_WINDOWS_DEPS (passed on the command line, or from the environment). The programs
# link libgcc, libstdc++ and winpthread statically, so that a built .exe runs under Wine or on Windows
# without DLLs copied beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_cu_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_cu_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_cu_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_cu_triple}-windres)
set(CMAKE_AR ${_cu_triple}-gcc-ar-posix)
set(CMAKE_RANLIB ${_cu_triple}-gcc-ranlib-posix)

if(NOT CU_WINDOWS_DEPS AND DEFINED ENV{CU_WINDOWS_DEPS})
  set(CU_WINDOWS_DEPS $ENV{CU_WINDOWS_DEPS})
endif()
set(CU_WINDOWS_DEPS "${CU_WINDOWS_DEPS}" CACHE PATH "Prefix of the cross-built Windows libraries")
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CU_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_cu_triple})
if(CU_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${CU_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: no import library (.dll.a) is taken where a .a exists.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# pkg-config looks only at the cross prefixes.
if(CU_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${CU_WINDOWS_DEPS}/lib/pkgconfig:/usr/${_cu_triple}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
