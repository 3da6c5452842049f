/*
 * Turns a DEMO task element into a function that the job engine can run later. MakeDemoTask reads
 * and checks the attributes at once and captures plain values, so the function no longer needs the
 * element. When run, the function reports its steps through JobContext, pauses at each sub-step,
 * and ends either with SetResult or by throwing an ENError. The data of the report comes from
 * DemoReportFiles, which depends on the size alone, so the expected bytes can be generated again
 * for comparison.
 */
#include "server/demo/demo_tasks.h"

#include "client/kernel/base/en_error.h"
#include "client/platform/runtime/text_encoding.h"
#include "server/base/server_error.h"

namespace sarnol {
namespace {

constexpr std::uint64_t kDefaultDataSize = 200000;

std::string Attr(const XmlElement& element, std::string_view name) {
  return element.Attribute(name).value_or("");
}

// Runs `count` sub-task steps of the current overall step, pausing at each.
void SubSteps(JobContext& job, std::int32_t count, const std::string& name,
              std::chrono::milliseconds step) {
  for (std::int32_t i = 0; i < count; ++i) {
    // The position counts finished sub-steps while the name counts from one: with a count of 4 the
    // first pass reports position 0 and a name ending in "1 из 4". The full count is set only
    // after the last pause.
    job.SetSubTask(count, i, name + " " + std::to_string(i + 1) + " из " + std::to_string(count));
    job.Pause(step);
  }
  job.SetSubPosition(count);
}

// The pauses add up to 4 + 3 + 2 = 9 steps, which is 4.5 seconds at the default step of 500 ms,
// whatever the size of the data.
void RunReport(JobContext& job, const std::string& title, std::uint64_t size,
               std::chrono::milliseconds step) {
  job.SetStep(3, 0, "Сбор данных");
  SubSteps(job, 4, "Чтение раздела", step);
  job.SetStep(3, 1, "Расчёт итогов");
  SubSteps(job, 3, "Итог", step);
  job.SetStep(3, 2, "Формирование файлов");
  // Called before the files are generated, so that if it throws, no buffer of that size has been
  // filled yet.
  job.Need(size);
  auto files = DemoReportFiles(size);
  for (std::size_t i = 0; i < files.size(); ++i) {
    job.SetSubTask(static_cast<std::int32_t>(files.size()), static_cast<std::int32_t>(i),
                   files[i].first);
    job.Pause(step);
    // The bytes are moved because data.bin may be large. The identifier and the vector's length
    // stay intact, so files.size() below still gives 2.
    job.AddPacket(files[i].first, std::move(files[i].second));
  }
  const XmlElement result = ElementFromText("<REPORT/>", true);
  result.SetAttribute("title", title);
  result.SetAttribute("files", std::to_string(files.size()));
  result.AppendChild("HINTS").AppendChild("HINT").SetText(
      "Отчёт построен: " + std::to_string(files.size()) + " файла.");
  job.SetResult(result.Xml());
}

void RunFail(JobContext& job, std::chrono::milliseconds step) {
  job.SetStep(1, 0, "Проверка данных");
  SubSteps(job, 2, "Проверка", step);
  throw ENError::CreateWithDescription(
      "Демонстрационная ошибка сервера: данные отчёта не сходятся.",
      "Задание DEMO fail всегда завершается этой ошибкой.", kDemoFailCode);
}

// Whether the task carries an ignore_exception for the demo's ignorable error.
bool IgnoresDemoError(const XmlElement& task) {
  // An entry without param matches by its id alone, while one with param must name exactly
  // DEMO_CHECK. An entry that does not fit is passed over and the search goes on, since the task
  // may carry several.
  for (const XmlElement& child : task.ChildElements()) {
    if (child.Name() != "ignore_exception") continue;
    const std::optional<std::string> param = child.Attribute("param");
    if (Attr(child, "id") == std::to_string(kDemoIgnorableCode) &&
        (!param || *param == kDemoIgnorableParam))
      return true;
  }
  return false;
}

// The decision was made when the task was read and arrives as a flag; the check step runs either
// way, and only its ending differs.
void RunIgnorable(JobContext& job, bool ignored, std::chrono::milliseconds step) {
  job.SetStep(1, 0, "Проверка остатков");
  SubSteps(job, 1, "Проверка", step);
  if (!ignored) {
    // Read back from its document: an ENError carries ignore parameters only from there.
    const XmlElement document = ElementFromText("<ERROR/>", true);
    document.SetAttribute("code", std::to_string(kDemoIgnorableCode));
    SetChildCData(document, "MESSAGE", "Остатки на складе меньше нуля.");
    SetChildCData(document, "ALTERMSG", "Задание DEMO ignorable можно продолжить без проверки.");
    const XmlElement entry = document.AppendChild("IGNORE_PARAMS").AppendChild("IGNORE_PARAMS");
    entry.SetAttribute("CODE", std::to_string(kDemoIgnorableCode));
    entry.SetAttribute("PARAM", kDemoIgnorableParam);
    throw ENError::CreateFromServerResult(document.Xml());
  }
  const XmlElement result = ElementFromText("<DEMO_CHECK/>", true);
  result.SetAttribute("ignored", "1");
  result.AppendChild("WARNINGS")
      .AppendChild("WARNING")
      .SetText("Проверка остатков пропущена по указанию пользователя.");
  job.SetResult(result.Xml());
}

}  // namespace

std::vector<std::pair<std::string, std::string>> DemoReportFiles(std::uint64_t data_size) {
  std::string data(static_cast<std::size_t>(data_size), '\0');
  // Every byte value appears: a packet that loses or changes bytes shows.
  std::uint64_t state = 0x9E3779B97F4A7C15ull ^ data_size;
  // An xorshift generator never leaves the state zero. The start value is zero only for a
  // data_size equal to the constant, far above the 2^40 that MakeDemoTask accepts.
  for (char& c : data) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state >> 56);
  }
  std::string report = "Демонстрационный отчёт\r\n";
  report += "Файл данных: data.bin, " + std::to_string(data_size) + " байт\r\n";
  for (int i = 1; i <= 20; ++i) {
    report += "Строка " + std::to_string(i) + ": итог " + std::to_string(i * 1234 % 9973) + "\r\n";
  }
  return {{"report.txt", std::move(report)}, {"data.bin", std::move(data)}};
}

bool IsDemoTask(const XmlElement& task) {
  return task.Name() == kDemoTaskElement;
}

// Wrong attributes raise here, in the caller, and not inside the job: TaskDispatcher::StartJob
// calls this before it starts anything, so a refused task leaves no job behind.
JobEngine::Task MakeDemoTask(const XmlElement& task, const DemoTaskSettings& settings) {
  const std::string action = Attr(task, "action");
  const std::chrono::milliseconds step = settings.step;
  if (action == "report") {
    std::uint64_t size = kDefaultDataSize;
    if (const std::optional<std::string> text = task.Attribute("size")) {
      long long value = 0;
      // The limit itself is accepted: 1099511627776 bytes (2^40) pass and one more is refused.
      // Negative values must go before the cast below, which would turn them into huge sizes.
      if (!TryStrToInt64(*text, value) || value < 0 || value > (std::int64_t{1} << 40)) {
        RaiseServerError("Неверное значение атрибута size: \"" + *text + "\"");
      }
      size = static_cast<std::uint64_t>(value);
    }
    std::string title = task.Attribute("title").value_or("Демонстрационный отчёт");
    return [title, size, step](JobContext& job) { RunReport(job, title, size, step); };
  }
  if (action == "fail") return [step](JobContext& job) { RunFail(job, step); };
  if (action == "ignorable") {
    const bool ignored = IgnoresDemoError(task);
    return [ignored, step](JobContext& job) { RunIgnorable(job, ignored, step); };
  }
  RaiseServerError("Задание не поддерживается сервером: DEMO action=\"" + action + "\".");
}

}  // namespace sarnol
