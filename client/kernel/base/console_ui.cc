/*
 * Carries messages, questions, progress and the event loop over plain text streams, and decides
 * whether a program uses this console or windows. Message boxes and dialogs both turn their
 * buttons into a list of choices, print the text as one line and, when input is interactive, hand
 * the list to a shared prompt loop. Waiting, timers and Ctrl+C go through the watched descriptors:
 * the interrupt is one more descriptor whose handler sets the cancel flag. The free functions at
 * the end pick the front end and give out the installed interface, or a console when none is
 * installed.
 */
#include "client/kernel/base/console_ui.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/kernel/base/visible_text.h"
#include "client/platform/os/display.h"
#include "client/platform/os/environment.h"
#include "client/platform/os/readable_descriptors.h"
#include "client/platform/os/terminal.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

using Button = ConsoleUserInterface::Button;

// The words of the buttons: the one shown, and its English alias, which is understood as well.
constexpr Button kOk{IDOK, "ок", "ok"};
constexpr Button kCancel{IDCANCEL, "отмена", "cancel"};
constexpr Button kAbort{IDABORT, "прервать", "abort"};
constexpr Button kRetry{IDRETRY, "повторить", "retry"};
constexpr Button kIgnore{IDIGNORE, "пропустить", "ignore"};
constexpr Button kYes{IDYES, "да", "yes"};
constexpr Button kNo{IDNO, "нет", "no"};

// The order matters, because the default-button bits of the flags are an index into this list. The
// list is never empty: an unknown type gives OK alone, so callers may take element 0 unchecked.
std::vector<Button> ButtonsOf(unsigned flags) {
  switch (flags & MB_TYPEMASK) {
    case MB_OKCANCEL:
      return {kOk, kCancel};
    case MB_ABORTRETRYIGNORE:
      return {kAbort, kRetry, kIgnore};
    case MB_YESNOCANCEL:
      return {kYes, kNo, kCancel};
    case MB_YESNO:
      return {kYes, kNo};
    case MB_RETRYCANCEL:
      return {kRetry, kCancel};
    default:
      return {kOk};
  }
}

// The first character of a UTF-8 text, with its continuation bytes.
std::string_view FirstCharacter(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx, hence the mask 0xC0 and the value 0x80. For "да"
  // (D0 B4 D0 B0) the loop takes B4 and stops at the second D0, giving "д". An empty text gives an
  // empty view.
  size_t end = text.empty() ? 0 : 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return text.substr(0, end);
}

// The reconnect question of the server session is the one task-modal Yes/No error box; without a
// terminal it must not retry forever.
bool IsReconnectQuestion(unsigned flags) {
  return (flags & MB_TYPEMASK) == MB_YESNO && (flags & MB_ICONMASK) == MB_ICONERROR &&
         (flags & MB_TASKMODAL) != 0;
}

}  // namespace

class ConsoleUserInterface::Progress : public ProgressView {
 public:
  Progress(std::FILE* out, std::string caption) : out_(out), caption_(std::move(caption)) {}
  void SetText(const std::string& text) override {
    // A repeated text prints nothing, so callers may set it as often as they like without flooding
    // the stream.
    if (text == text_) return;
    text_ = text;
    std::fprintf(out_, "Ход выполнения: %s\n", ShownLine(text).c_str());
    std::fflush(out_);
  }
  void SetRange(int max) override { max_ = max; }
  void SetPosition(int position) override {
    // Until a positive range is set there is nothing to divide by, so positions are ignored.
    if (max_ <= 0) return;
    // One line per tenth of the way, so long updates stay readable.
    const int tenth = static_cast<int>(static_cast<long long>(position) * 10 / max_);
    // With a range of 250, position 60 gives tenth 2 and prints 20%; nothing more is printed until
    // position 75 gives 3. The start value -1 lets position 0 print 0%.
    if (tenth != last_tenth_) {
      last_tenth_ = tenth;
      std::fprintf(out_, "Ход выполнения: %s %d%%\n", ShownLine(caption_).c_str(), tenth * 10);
      std::fflush(out_);
    }
  }
  void Close() override {}

 private:
  std::FILE* out_;
  std::string caption_;
  std::string text_;
  int max_ = 0;
  int last_tenth_ = -1;
};

ConsoleUserInterface::ConsoleUserInterface()
    : ConsoleUserInterface(stdin, stderr, platform::IsTerminal(platform::kStandardInput)) {}

// The streams are borrowed: they must outlive this object, which does not close them.
ConsoleUserInterface::ConsoleUserInterface(std::FILE* in, std::FILE* out, bool interactive)
    : in_(in), out_(out), interactive_(interactive) {}

std::string ConsoleUserInterface::KindOf(unsigned flags) {
  switch (flags & MB_ICONMASK) {
    case MB_ICONERROR:
      return "Ошибка";
    case MB_ICONWARNING:
      return "Предупреждение";
    case MB_ICONINFORMATION:
      return "Информация";
    case MB_ICONQUESTION:
      return "Вопрос";
    default:
      return "Сообщение";
  }
}

std::string ConsoleUserInterface::OneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // True from a line break until the next character that is neither a break nor a blank. A run of
  // breaks and the indentation after it thus become one space: "a\r\n\r\n  b" gives "a b". Blanks
  // inside a line are kept.
  bool in_break = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (!in_break) out += ' ';
      in_break = true;
      continue;
    }
    if (in_break && (c == ' ' || c == '\t')) continue;
    in_break = false;
    out += c;
  }
  return TrimRight(out);
}

std::string ConsoleUserInterface::ShownLine(const std::string& text) {
  return VisibleText(OneLine(text), LineBreaks::kShown);
}

int ConsoleUserInterface::MessageBox(const std::string& text, const std::string& /*caption*/,
                                     unsigned flags) {
  const std::vector<Button> buttons = ButtonsOf(flags);
  std::fprintf(out_, "%s: %s\n", KindOf(flags).c_str(), ShownLine(text).c_str());
  std::fflush(out_);
  if (buttons.size() == 1) return buttons[0].id;

  // MB_DEFBUTTON1 is 0, MB_DEFBUTTON2 is 0x100 and so on, so the shift gives a zero-based index.
  // An index past the last button falls back to the first.
  size_t default_index = (flags & MB_DEFMASK) >> 8;
  if (default_index >= buttons.size()) default_index = 0;
  // Used both without a terminal and when the input ends in the middle of a question.
  const int on_eof = IsReconnectQuestion(flags) ? IDNO : buttons[default_index].id;
  if (!interactive_) return on_eof;
  return Ask(buttons.data(), buttons.size(), default_index, on_eof);
}

int ConsoleUserInterface::Ask(const Button* buttons, size_t count, size_t default_index,
                              int on_eof) {
  for (;;) {
    std::string prompt;
    for (size_t i = 0; i < count; ++i) {
      if (i) prompt += "/";
      // The default choice is shown in capitals, for example "[ДА/нет]? ".
      prompt += i == default_index ? UpperCase(buttons[i].word) : buttons[i].word;
    }
    std::fprintf(out_, "[%s]? ", prompt.c_str());
    std::fflush(out_);
    char line[256];
    if (!std::fgets(line, sizeof line, in_)) return on_eof;
    // The button words are stored in lower case, so lowering the answer is enough to ignore letter
    // case.
    const std::string answer = LowerCase(Trim(line));
    if (answer.empty()) return buttons[default_index].id;
    for (size_t i = 0; i < count; ++i) {
      if (answer == buttons[i].word || answer == buttons[i].alias) return buttons[i].id;
    }
    // A single letter names the one button whose word or alias begins with it.
    if (FirstCharacter(answer).size() == answer.size()) {
      const Button* match = nullptr;
      // Counts buttons, not words, so a button matching by both word and alias counts once. For
      // OK/Cancel the Cyrillic "о" begins both "ок" and "отмена", so the question is asked again,
      // while "c" names Cancel alone.
      int matches = 0;
      for (size_t i = 0; i < count; ++i) {
        if (FirstCharacter(buttons[i].word) == answer ||
            FirstCharacter(buttons[i].alias) == answer) {
          match = &buttons[i];
          ++matches;
        }
      }
      if (matches == 1) return match->id;
    }
  }
}

int ConsoleUserInterface::MessageDialog(TMsgDlgType type, const std::string& message,
                                        const std::string& details, TMsgDlgButtons buttons) {
  // Indexed directly by the dialog type, so the order must follow TMsgDlgType.
  static const char* const kKinds[] = {"Предупреждение", "Ошибка", "Информация", "Вопрос",
                                       "Сообщение"};
  // The dialog's buttons in member order: the typed word, the modal result, and whether the
  // button is a default one (pressed by Enter).
  struct DialogButton {
    TMsgDlgBtn member;
    Button button;
    bool is_default;
  };
  static const DialogButton kButtons[] = {
      {mbYes, {mrYes, "да", "yes"}, true},
      {mbNo, {mrCancel, "нет", "no"}, false},
      {mbOK, {mrOk, "ок", "ok"}, true},
      {mbCancel, {mrCancel, "отмена", "cancel"}, false},
      {mbAbort, {mrAbort, "прервать", "abort"}, true},
      {mbRetry, {mrRetry, "повторить", "retry"}, false},
      {mbIgnore, {mrIgnore, "игнорировать", "ignore"}, false},
      {mbAll, {mrAll, "все", "all"}, false},
      {mbNoToAll, {mrNoToAll, "нет для всех", "no to all"}, false},
      {mbYesToAll, {mrYesToAll, "да для всех", "yes to all"}, false},
      {mbClose, {mrClose, "закрыть", "close"}, false},
  };
  std::string text = ShownLine(message);
  if (text.empty() && type == mtError) text = "Ошибка";
  std::fprintf(out_, "%s: %s\n", kKinds[type], text.c_str());
  if (!details.empty()) std::fprintf(out_, "Подробности: %s\n", ShownLine(details).c_str());
  std::fflush(out_);
  // An error dialog has the single button OK.
  if (type == mtError) return mrOk;
  std::vector<Button> shown;
  size_t default_index = 0;
  bool have_default = false;
  for (const DialogButton& b : kButtons) {
    // The button set is a bit mask with one bit per member.
    if (!(buttons & (1u << b.member))) continue;
    // The first default button present wins, and its index is taken before it is appended. For No
    // and OK the list is {No, OK} with default 1; for Cancel and Retry neither is a default, so
    // index 0, Cancel, stays.
    if (b.is_default && !have_default) {
      default_index = shown.size();
      have_default = true;
    }
    shown.push_back(b.button);
  }
  // Without buttons the dialog can only be closed.
  if (shown.empty()) return mrCancel;
  if (shown.size() == 1 || !interactive_) return shown[default_index].id;
  return Ask(shown.data(), shown.size(), default_index, shown[default_index].id);
}

void ConsoleUserInterface::ProcessMessages() {
  DispatchWatchedDescriptors();
  DispatchDueTimers();
}

bool ConsoleUserInterface::WaitAndServe(int max_wait_ms, platform::NativeHandle extra_fd) {
  std::vector<platform::NativeHandle> fds = WatchedDescriptors();
  if (extra_fd != platform::kNoNativeHandle) fds.push_back(extra_fd);
  int wait_ms = std::max(max_wait_ms, 0);
  const int to_timer = MillisecondsToNextTimer();
  // A timer due sooner shortens the wait: with a limit of 200 ms and a timer due in 50 ms, the
  // wait is 50 ms. A negative value means that no timer is set.
  if (to_timer >= 0) wait_ms = std::min(wait_ms, to_timer);
  bool extra_ready = false;
  if (wait_ms > 0) {
    for (platform::NativeHandle fd : platform::ReadableDescriptors(fds, wait_ms))
      extra_ready |= fd == extra_fd;
  } else if (extra_fd != platform::kNoNativeHandle) {
    // With no time to wait only the extra descriptor is polled here; ProcessMessages below serves
    // the watched ones itself.
    extra_ready = !platform::ReadableDescriptors({extra_fd}, 0).empty();
  }
  ProcessMessages();
  return extra_ready;
}

void ConsoleUserInterface::RunUntil(const std::function<bool()>& done) {
  // The longest wait without a timer: long enough to cost nothing, short enough that a handler
  // that changed what done() says without any event is noticed soon.
  constexpr int kIdleWaitMs = 200;
  while (!Terminated() && !done()) WaitAndServe(kIdleWaitMs);
}

ProgressView* ConsoleUserInterface::OpenProgress(const std::string& caption) {
  // The view belongs to this slot, not to the caller: the next call on the same thread destroys
  // the previous view, so its pointer must not be kept.
  static thread_local std::unique_ptr<Progress> current;
  current = std::make_unique<Progress>(out_, caption);
  return current.get();
}

// The flag changes only when the watch handler runs, so the work must keep calling ProcessMessages
// or WaitAndServe for a press to be noticed. Calls do not nest: a single EndCancellableWork gives
// the interrupt back.
void ConsoleUserInterface::BeginCancellableWork() {
  cancel_requested_ = false;
  if (interrupt_.IsInstalled() || !interrupt_.Install()) return;
  WatchDescriptor(interrupt_.Descriptor(), [this] {
    // A wake-up without a pending press is not a request to cancel.
    if (interrupt_.TakePending() <= 0) return;
    cancel_requested_ = true;
    ReleaseInterrupt();
  });
}

void ConsoleUserInterface::EndCancellableWork() {
  ReleaseInterrupt();
  cancel_requested_ = false;
}

void ConsoleUserInterface::ReleaseInterrupt() {
  // After a press the handler has already released the interrupt, so the later call from
  // EndCancellableWork does nothing.
  if (!interrupt_.IsInstalled()) return;
  // The watch goes first, while the interrupt is still installed and its descriptor can be named.
  WatchDescriptor(interrupt_.Descriptor(), {});
  interrupt_.Uninstall();
}

FrontEndReason ChooseFrontEnd() {
  // A variable set to an empty string counts as not set.
  auto set = [](std::string_view name) {
    const std::optional<std::string> value = platform::EnvironmentVariable(name);
    return value && !value->empty();
  };
  if (platform::EnvironmentVariable("CLIENTUPDATER_UI") == "console") {
    return FrontEndReason::kConsoleChosen;
  }
  // Checked before the display variables, because a Qt platform such as "offscreen" needs no
  // display; an explicit console choice still comes first.
  if (set("QT_QPA_PLATFORM")) return FrontEndReason::kWindows;
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return FrontEndReason::kNoDisplay;
  return platform::DisplayCanBeOpened() ? FrontEndReason::kWindows
                                        : FrontEndReason::kDisplayNotOpened;
}

bool ConsoleFrontEndWanted() {
  return ChooseFrontEnd() != FrontEndReason::kWindows;
}

namespace {
// Not owned: an installed interface must stay alive until another one, or null, is installed.
UserInterface* g_installed = nullptr;
}  // namespace

UserInterface& CurrentUserInterface() {
  if (g_installed) return *g_installed;
  // Built on the first call that finds nothing installed, so a program that installs its windows
  // beforehand does not create it.
  static ConsoleUserInterface console;
  return console;
}

void SetUserInterface(UserInterface* ui) {
  g_installed = ui;
}

}  // namespace sarnol
