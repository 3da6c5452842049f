// The demonstration tasks that the server runs as jobs, all of the component DEMO:
//   <DEMO action="report" size="N" title="..."/>  a report of some seconds in three named steps
//       with sub-tasks; its files are "report.txt" (small) and "data.bin" (N bytes, 200000 by
//       default), handed over as data packets;
//   <DEMO action="fail"/>       ends after a step with the server error 1001;
//   <DEMO action="ignorable"/>  ends with the ignorable error 2001 unless the task carries an
//       ignore_exception for it, and then succeeds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/kernel/base/xml.h"
#include "server/jobs/job_engine.h"

namespace sarnol {

struct DemoTaskSettings {
  std::chrono::milliseconds step{500};  // the pause of each sub-task step of a demo task
};

inline constexpr std::int32_t kDemoFailCode = 1001;
inline constexpr std::int32_t kDemoIgnorableCode = 2001;
inline constexpr char kDemoIgnorableParam[] = "DEMO_CHECK";

// The files of the report for a data file of that size, as identifier and bytes, in order.
std::vector<std::pair<std::string, std::string>> DemoReportFiles(std::uint64_t data_size);

// The element of the demonstration tasks, whatever their action.
inline constexpr char kDemoTaskElement[] = "DEMO";
// Whether the task is one of the demonstration tasks.
bool IsDemoTask(const XmlElement& task);
// The job that runs the demonstration task. Raises ENError for an unknown action
// or a wrong attribute.
JobEngine::Task MakeDemoTask(const XmlElement& task, const DemoTaskSettings& settings);

}  // namespace sarnol
