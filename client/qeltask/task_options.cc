/*
 * Turns the argument list into a TaskOptions value and holds the help text. Parsing is one pass
 * from left to right: a long option is split at its "=", the name picks a branch, and the branch
 * takes its value through a helper that may step the loop's index past the next argument. Numbers
 * also pass a range check. Bad input ends the pass with std::invalid_argument, so the caller gets
 * a full set of options or none. Only the form of values is checked here: no file or folder is
 * opened.
 */
#include "client/qeltask/task_options.h"

#include <charconv>
#include <stdexcept>
#include <string_view>

namespace sarnol::qeltask {
namespace {

// Both bounds are allowed values. std::from_chars skips no spaces and takes no leading "+", and a
// number too big for 64 bits comes back as an error instead of wrapping.
std::int64_t ParseNumber(const std::string& option, const std::string& text, std::int64_t min,
                         std::int64_t max) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: "10s" parses as 10 but stops before the "s". Empty text
  // fails with an error code.
  if (error != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    throw std::invalid_argument(option + " needs a whole number from " + std::to_string(min) +
                                " to " + std::to_string(max) + ", not \"" + text + "\"");
  }
  return value;
}

}  // namespace

TaskOptions ParseTaskOptions(const std::vector<std::string>& arguments) {
  TaskOptions options;
  // Kept apart from task_file, whose default "-" looks the same as a "-" the user typed.
  bool task_given = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string name = arguments[i];
    std::optional<std::string> inline_value;
    // Only long options are split, at the first "=": "--out=a=b" gives the name "--out" and the
    // value "a=b". A task file named "a=b.xml" stays whole.
    if (name.starts_with("--")) {
      if (const std::size_t eq = name.find('='); eq != std::string::npos) {
        inline_value = name.substr(eq + 1);
        name.resize(eq);
      }
    }
    // Moves i onto the value it takes, so the loop does not read it again as an option; call it at
    // most once per option. The next argument is taken whatever it looks like, which lets "-t -"
    // mean standard input.
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= arguments.size()) throw std::invalid_argument(name + " needs a value");
      return arguments[++i];
    };
    // Refuses "--job=1", and "--job=" too, as an empty inline value still counts as given.
    auto flag = [&] {
      if (inline_value) throw std::invalid_argument(name + " takes no value");
    };
    if (name == "-h" || name == "--help") {
      flag();
      options.help = true;
    } else if (name == "--version") {
      flag();
      options.version = true;
    } else if (name == "-c" || name == "--connection") {
      options.connection_file = value();
    } else if (name == "-u" || name == "--user") {
      options.user = value();
      if (options.user->empty()) throw std::invalid_argument(name + " needs a user name");
    } else if (name == "--password-file") {
      options.password_file = value();
    } else if (name == "-p" || name == "--password") {
      // Thrown without reading the value, so the message cannot repeat the password.
      throw std::invalid_argument(
          "a password is never taken from the command line: use --password-file FILE, or let "
          "qeltask ask for it on the terminal");
    } else if (name == "-t" || name == "--task") {
      if (task_given) throw std::invalid_argument("the task is given twice");
      options.task_file = value();
      task_given = true;
    } else if (name == "-j" || name == "--job") {
      flag();
      options.as_job = true;
    } else if (name == "-o" || name == "--out") {
      options.out_folder = value();
      if (options.out_folder->empty()) throw std::invalid_argument(name + " needs a folder");
    } else if (name == "--timeout") {
      // The upper bound is one day in seconds and fits 32 bits, so the cast loses nothing. Zero is
      // refused here, while --max-time takes it as no limit.
      options.request_timeout_sec = static_cast<std::int32_t>(ParseNumber(name, value(), 1, 86400));
    } else if (name == "--max-time") {
      options.max_time_sec = static_cast<std::int32_t>(ParseNumber(name, value(), 0, 604800));
    } else if (name == "--budget") {
      options.budget_id = ParseNumber(name, value(), 0, INT64_MAX);
    } else if (name == "--console") {
      flag();
      options.front_end = FrontEndChoice::kConsole;
    } else if (name == "--qt") {
      flag();
      // A lone "-" is a task, not an option. Other words starting with "-" end in the last branch,
      // so a file named that way needs --task or a path such as "./-x".
      options.front_end = FrontEndChoice::kQt;
    } else if (name == "-" || !name.starts_with("-")) {
      if (task_given) throw std::invalid_argument("the task is given twice");
      options.task_file = name;
      task_given = true;
    } else {
      throw std::invalid_argument("unknown option " + name + " (see --help)");
    }
  }
  // Checked after the loop because the two options may come in either order.
  if (options.password_file && !options.user) {
    throw std::invalid_argument("--password-file needs --user");
  }
  return options;
}

// The defaults named in this text are typed by hand: a change to those in TaskOptions must be
// repeated here. The raw literal ends at the first closing parenthesis followed by a double quote,
// so the text must not contain that pair.
std::string UsageText() {
  return R"(Usage: qeltask [OPTIONS] [TASK_FILE]

Runs one task of the application server and writes its result document to standard output.
The task is XML, read from TASK_FILE, or from standard input when it is "-" or not given.

  -c, --connection FILE  the connection file (default: Qel2Clnt.ini of the current folder)
  -u, --user NAME        log in as NAME with a password (default: the anonymous session)
      --password-file FILE
                         read the password from the first line of FILE, which only its owner
                         may read; without it the password is asked on the terminal.
                         A password is never taken from the command line.
      --budget N         the budget of the session (default 0)
  -t, --task FILE        the task XML (same as TASK_FILE)
  -j, --job              run the task as a server job, polled to its end
  -o, --out DIR          save the result's data packets into DIR (created when missing; an
                         existing file is never replaced); the packets of a compound task's
                         sub-result N go into DIR/N. DIR is checked before the task is sent
      --timeout SECONDS  the longest wait for a request's next byte (default: TaskTimeout of the
                         connection file, else 120)
      --max-time SECONDS the longest a job may run before it is cancelled (default 0: no
                         limit); a task answered at once is bounded by --timeout
      --console          use the console even when a display is there
      --qt               use the Qt windows (needs a display)
  -h, --help             show this text
      --version          show the version of qeltask

SIGINT, SIGTERM and SIGHUP cancel a running job and end the program.
Warnings, hints and errors go to standard error.

Exit status: 0 done; 1 the task, the login or the connection failed; 2 a wrong command line or an
unusable input file; 3 stopped by a signal or --max-time.
)";
}

}  // namespace sarnol::qeltask
