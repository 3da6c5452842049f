// The folder of real files that the inventory's tests list, and the comparison by checksum switched
// off again after each test.
#pragma once

#include <gtest/gtest.h>

#include "client/updater/3_inventory/file_inventory.h"
#include "tests/support/scratch_folder.h"

namespace sarnol::testing {

class FileInventoryTest : public ::testing::Test {
 protected:
  void TearDown() override { CompareUseCRC = false; }
  ScratchFolder dir_;
};

}  // namespace sarnol::testing
