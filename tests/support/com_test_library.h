// Where the tests find the library modules built from tests/com_test_library (variants 1 to 4, see
// its source), as POSIX paths and in the Windows form the program uses.
#pragma once

#include <string>

namespace sarnol::testing {

inline std::string ComTestLibraryPath(int variant) {
  return std::string(CU_BINARY_DIR) + "/tests/com_test_library/com_test_library_" +
         std::to_string(variant) + ".ocx";
}

}  // namespace sarnol::testing
