// One value of every type the kernel's registry access writes, for the tests that read them back
// from the store and from the hive file.
#pragma once

#include "client/kernel/config/ks_registry.h"

namespace sarnol::testing {

inline void WriteOneOfEachType(TKsRegistry& reg) {
  reg.WriteBool("Bool", true);
  reg.WriteInteger("Int", -2);
  reg.WriteString("Str", "C:\\Клиент \"x\"");
  reg.WriteExpandString("Exp", "%TEMP%");
  reg.WriteFloat("Float", 1.5);
  reg.WriteDate("Date", 45352.0);
  reg.WriteTime("Time", 0.25);
  reg.WriteDateTime("DateTime", 45352.5);
  reg.WriteCurrency("Money", 12.34);
  reg.WriteBinaryData("Bin", "\x01\x00\xff", 3);
}

}  // namespace sarnol::testing
