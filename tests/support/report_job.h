// The demonstration report started as a job shown with the progress form, through the job
// execution of the process-wide session: what the tests of the progress displays run.
#pragma once

#include <memory>
#include <string>

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/xml.h"
#include "client/kernel/session/exec_xml_result.h"
#include "client/kernel/session/job_execution.h"

namespace sarnol::testing {

// Gives RunJobEx's result; when the job's outcome arrives, delivered becomes true and error gets
// the job's error message, if any.
inline int RunReportWithProgressForm(bool& delivered, std::string& error) {
  const XmlElement task = ElementFromText("<DEMO action=\"report\" timeout=\"1\"/>", true);
  return RunJobEx(task, nullptr, true, false,
                  [&delivered, &error](IExecXMLResult&, std::unique_ptr<ENError>& ex) {
                    delivered = true;
                    if (ex) error = ex->Msg();
                    ex.reset();
                  });
}

}  // namespace sarnol::testing
