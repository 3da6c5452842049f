// The system's header of Windows before the project's: its macros stand for the project's status
// codes, message box flags and results, and the project's headers still build.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>

#include "client/kernel/base/console_ui.h"
#include "client/kernel/base/en_error.h"
#include "client/platform/runtime/com.h"
#include "client/platform/runtime/hresult.h"

namespace sarnol {
namespace {

TEST(WindowsHeaderFirst, TheSystemsMacrosServeTheProjectsCode) {
  EXPECT_TRUE(Failed(E_ABORT));
  EXPECT_TRUE(Succeeded(S_FALSE));
  const OleSysError error("Нет класса", CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(static_cast<std::uint32_t>(error.ErrorCode()), 0x80040111u);
  EXPECT_EQ(ConsoleUserInterface::KindOf(MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2), "Вопрос");
  EXPECT_EQ(ConsoleUserInterface::KindOf(MB_OK | MB_ICONWARNING), "Предупреждение");
}

// The interface's MessageBox keeps its name after the system's header: the call below names the
// console's own function, defined in a file that never saw the header (renamed, it would not link).
TEST(WindowsHeaderFirst, TheMessageBoxOfTheInterfaceKeepsItsName) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  ConsoleUserInterface ui(nullptr, out, false);
  EXPECT_EQ(ui.ConsoleUserInterface::MessageBox("Готово", "Обновление", MB_OK), IDOK);
  std::fclose(out);
}

}  // namespace
}  // namespace sarnol
