#include "client/startup/settings_text_form.h"

#include <exception>
#include <utility>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/en_error.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/base/user_interface.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

// The commands keep their short words; what they do is said in Russian.
constexpr char kCommands[] =
    "Команды: kind 1|2|4 - тип обновления, path <папка> - полный путь, list <папки через ;> - "
    "список путей, <номер компонента> - отметить или снять отметку, ok - принять, cancel - "
    "отмена";

}  // namespace

SettingsTextForm::SettingsTextForm(std::FILE* out, SettingsFormActions actions)
    : out_(out), model_(std::move(actions)) {
  try {
    model_.Load();
  } catch (const std::exception& e) {
    ShowMessageBox(UserErrorText(e), MB_OK | MB_ICONERROR);
  }
}

std::string SettingsTextForm::Text() const {
  const auto radio = [this](int kind, const char* caption) {
    return std::string("  ") + (model_.Kind() == kind ? "(*) " : "( ) ") + std::to_string(kind) +
           " " + caption + "\n";
  };
  // A field the current kind does not use is shown as the dialog shows a disabled edit.
  const auto field = [](bool enabled, const char* caption, const std::string& value) {
    return std::string("        ") + caption + (enabled ? ": " : " (недоступно): ") + value + "\n";
  };
  std::string text = ApplicationTitle + "\n";
  text += "Тип обновления:\n";
  text += radio(SettingsModel::kShareKind, "Общая папка");
  text += field(model_.PathEnabled(), "Полный путь", model_.Path());
  text += radio(SettingsModel::kServerKind, "Удаленное соединение");
  text += radio(SettingsModel::kListKind, "Расширенный список");
  text += field(model_.ExPathesEnabled(), "Список путей", model_.ExPathes());
  text += "Компоненты:\n";
  const std::vector<SettingsComponent>& components = model_.Components();
  for (size_t i = 0; i < components.size(); ++i) {
    text += "  " + std::to_string(i + 1) + " [" + (components[i].ticked ? "x" : " ") + "] " +
            components[i].caption + (components[i].required ? " (обязательный)" : "") + "\n";
  }
  text += std::string("OK: ") + (OkEnabled() ? "доступно" : "недоступно") + "\n";
  return text;
}

void SettingsTextForm::Print() const {
  std::fputs(Text().c_str(), out_);
  std::fflush(out_);
}

void SettingsTextForm::Say(const std::string& line) const {
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
}

bool SettingsTextForm::Run(const LineReader& read_line) {
  Print();
  Say(kCommands);
  while (!closed_) {
    std::fputs("> ", out_);
    std::fflush(out_);
    const std::optional<std::string> line = read_line();
    if (!line) {
      Execute("cancel");
      break;
    }
    if (Execute(*line)) Print();
  }
  return accepted_;
}

bool SettingsTextForm::Execute(const std::string& command) {
  if (closed_) return false;
  const std::string trimmed = Trim(command);
  const size_t blank = trimmed.find(' ');
  const std::string word = LowerCase(trimmed.substr(0, blank));
  const std::string rest = blank == std::string::npos ? "" : Trim(trimmed.substr(blank + 1));
  if (word == "kind") {
    if (rest == "1" || rest == "2" || rest == "4") {
      model_.SetKind(rest[0] - '0');
    } else {
      Say("Тип обновления - 1, 2 или 4");
    }
  } else if (word == "path" || word == "list") {
    const bool is_path = word == "path";
    if (!(is_path ? model_.PathEnabled() : model_.ExPathesEnabled())) {
      Say(std::string("Поле \"") + (is_path ? "Полный путь" : "Список путей") +
          "\" недоступно для этого типа обновления");
    } else if (is_path) {
      model_.SetPath(rest);
    } else {
      model_.SetExPathes(rest);
    }
  } else if (word == "ok") {
    if (!model_.OkEnabled()) {
      Say("OK недоступно: выберите тип обновления, укажите путь, если он нужен, и отметьте "
          "компонент");
    } else if (model_.Accept()) {
      accepted_ = true;
      closed_ = true;
    }
  } else if (word == "cancel") {
    closed_ = true;
  } else if (int number = 0; TryStrToInt(word, number) && number >= 1 &&
                             static_cast<size_t>(number) <= model_.Components().size()) {
    const size_t index = static_cast<size_t>(number - 1);
    if (!model_.SetTicked(index, !model_.Components()[index].ticked)) {
      Say("Обязательный компонент нельзя снять");
    }
  } else if (!word.empty()) {
    Say("Неизвестная команда \"" + trimmed + "\". " + kCommands);
  }
  return !closed_;
}

}  // namespace sarnol
