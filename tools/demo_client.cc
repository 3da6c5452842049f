// Stands in for the client executable MainController.exe in the demo: it prints the folder it was
// started in and every argument it was given, one a line, to standard output, and writes the same
// text to the file named by DEMO_CLIENT_RECORD when that is set (through a temporary file and a
// rename, so that whoever sees the file sees all of it). The updater starts the client detached,
// so the record is how the demo shows the restart.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  char cwd[4096];
  std::string text = "MainController.exe started in " +
                     std::string(::getcwd(cwd, sizeof cwd) ? cwd : "?") + " with " +
                     std::to_string(argc - 1) + (argc == 2 ? " argument" : " arguments") +
                     (argc > 1 ? ":\n" : "\n");
  for (int i = 1; i < argc; ++i) text += "  [" + std::to_string(i) + "] " + argv[i] + "\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);

  const char* record = std::getenv("DEMO_CLIENT_RECORD");
  if (!record || !*record) return 0;
  const std::string temporary = std::string(record) + ".part";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (!file) return 1;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !written) return 1;
  return std::rename(temporary.c_str(), record) == 0 ? 0 : 1;
}
