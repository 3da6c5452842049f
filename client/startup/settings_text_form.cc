#include "client/startup/settings_text_form.h"

#include <exception>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/base/strings.h"
#include "client/kernel/base/user_interface.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/updater/resource_description.h"
#include "client/updater/update_run.h"
#include "client/updater/updater_params.h"

namespace sarnol {
namespace {

constexpr char kCommands[] =
    "Commands: kind 1|2|4, path <folder>, list <folders>, <component number> (tick or untick), "
    "ok, cancel";

}  // namespace

TSettingsTextForm::TSettingsTextForm(std::FILE* out, TSettingsFormActions actions)
    : out_(out), actions_(WithDefaultActions(std::move(actions))) {
  try {
    FormCreate();
  } catch (const std::exception& e) {
    ShowMessageBox(e.what(), MB_OK | MB_ICONERROR);
  }
}

void TSettingsTextForm::FormCreate() {
  FCountChecked = 0;
  const int kind = UpdaterParams->UpdateKind();
  kind_ = kind == 1 || kind == 2 || kind == 4 ? kind : 0;
  path_ = UpdaterParams->Path();
  ex_pathes_ = UpdaterParams->ExPathes();
  items_.clear();
  const std::vector<TSettingsComponent> components = SettingsComponents();
  FResList.clear();
  for (const TSettingsComponent& component : components) {
    items_.push_back({component.caption, component.ticked, component.required});
    FResList.push_back(component.name);
    if (component.ticked) ++FCountChecked;
  }
}

bool TSettingsTextForm::OkEnabled() const {
  return FCountChecked > 0 &&
         ((kind_ == 1 && !path_.empty()) || kind_ == 2 || (kind_ == 4 && !ex_pathes_.empty()));
}

std::string TSettingsTextForm::Text() const {
  const auto radio = [this](int kind, const char* caption) {
    return std::string("  ") + (kind_ == kind ? "(*) " : "( ) ") + std::to_string(kind) + " " +
           caption + "\n";
  };
  // A field the current kind does not use is shown as the dialog shows a disabled edit.
  const auto field = [](bool enabled, const char* caption, const std::string& value) {
    return std::string("        ") + caption + (enabled ? ": " : " (недоступно): ") + value + "\n";
  };
  std::string text = ApplicationTitle + "\n";
  text += "Тип обновления:\n";
  text += radio(1, "Общая папка");
  text += field(kind_ == 1, "Полный путь", path_);
  text += radio(2, "Удаленное соединение");
  text += radio(4, "Расширенный список");
  text += field(kind_ == 4, "Список путей", ex_pathes_);
  text += "Компоненты:\n";
  for (size_t i = 0; i < items_.size(); ++i) {
    text += "  " + std::to_string(i + 1) + " [" + (items_[i].ticked ? "x" : " ") + "] " +
            items_[i].caption + (items_[i].required ? " (обязательный)" : "") + "\n";
  }
  text += std::string("OK: ") + (OkEnabled() ? "доступно" : "недоступно") + "\n";
  return text;
}

void TSettingsTextForm::Print() const {
  std::fputs(Text().c_str(), out_);
  std::fflush(out_);
}

void TSettingsTextForm::Say(const std::string& line) const {
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
}

bool TSettingsTextForm::Run(const LineReader& read_line) {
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

bool TSettingsTextForm::Execute(const std::string& command) {
  if (closed_) return false;
  const std::string trimmed = Trim(command);
  const size_t blank = trimmed.find(' ');
  const std::string word = LowerCase(trimmed.substr(0, blank));
  const std::string rest = blank == std::string::npos ? "" : Trim(trimmed.substr(blank + 1));
  if (word == "kind" && (rest == "1" || rest == "2" || rest == "4")) {
    kind_ = rest[0] - '0';
  } else if (word == "path" || word == "list") {
    const bool is_path = word == "path";
    if (kind_ != (is_path ? 1 : 4)) {
      Say(std::string("The field \"") + (is_path ? "Полный путь" : "Список путей") +
          "\" is not available for this update kind");
    } else {
      (is_path ? path_ : ex_pathes_) = rest;
    }
  } else if (word == "ok") {
    if (!OkEnabled()) {
      Say("OK is not available");
    } else {
      OkActionExecute();
    }
  } else if (word == "cancel") {
    closed_ = true;
  } else if (int number = 0; TryStrToInt(word, number) && number >= 1 &&
                             static_cast<size_t>(number) <= items_.size()) {
    Item& item = items_[number - 1];
    if (item.required) {
      Say("A required component stays ticked");
    } else {
      item.ticked = !item.ticked;
      FCountChecked += item.ticked ? 1 : -1;
    }
  } else {
    Say(kCommands);
  }
  return !closed_;
}

void TSettingsTextForm::Save() {
  TUpdaterParams& params = *UpdaterParams;
  params.SetUserUpdateKind(kind_);
  params.SetPath(path_);
  params.SetExPathes(ex_pathes_);
  std::vector<std::string> names;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].ticked) names.push_back(FResList[i]);
  }
  params.SetResList(JoinStrings(names, ";"));
}

void TSettingsTextForm::OkActionExecute() {
  Save();
  if (kind_ == 2 && !actions_.is_server_active()) {
    try {
      actions_.open_no_body();
    } catch (const Exception& e) {
      ShowMessageBox("Не удалось подключиться к серверу приложения. \r\r" + e.Message(),
                     MB_OK | MB_ICONERROR);
      return;
    }
  }
  try {
    actions_.run_update();
  } catch (const Exception&) {
    // The update run has shown its error box; the form stays for another try.
    return;
  }
  accepted_ = true;
  closed_ = true;
}

}  // namespace sarnol
