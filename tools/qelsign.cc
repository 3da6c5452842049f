// qelsign, the publisher's tool for signed releases:
//   qelsign keygen KEYFILE            writes a new Ed25519 private key (PEM, owner-only; an
//                                     existing file is never overwritten) and prints its public
//                                     key as one base64 line;
//   qelsign sign FOLDER --key KEYFILE --serial N [--expires DAYS]
//                                     writes FOLDER/release.manifest: every file of the release
//                                     with its size and SHA-256, the serial and the expiry time
//                                     (DAYS from now, 90 by default), signed with the key;
//   qelsign verify FOLDER --public-key TEXT
//                                     checks the folder against its manifest and lists what
//                                     differs;
//   qelsign --help | --version
// Exit status: 0 done (verify: the folder is the release signed), 1 a failure or a difference,
// 2 a command line it does not take.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/kernel/codecs/publisher_signature.h"
#include "client/platform/os/file_system.h"
#include "client/updater/2_description/release_folder.h"
#include "client/updater/2_description/release_manifest.h"

namespace {

using namespace sarnol;

constexpr char kUsage[] =
    "usage: qelsign keygen KEYFILE\n"
    "       qelsign sign FOLDER --key KEYFILE --serial N [--expires DAYS]\n"
    "       qelsign verify FOLDER --public-key TEXT\n"
    "       qelsign --help | --version\n";
// Used when --expires is absent.
constexpr std::int64_t kDefaultExpiryDays = 90;
// Keeps the expiry sum in Sign small: 3650 days are 315,360,000 seconds.
constexpr std::int64_t kMaxExpiryDays = 3650;

// A command line that cannot be taken. It does not derive from std::exception, so main needs a
// handler of its own for it, which adds the usage text and ends with status 2 instead of 1.
struct UsageError {
  std::string text;
};

// The command's one operand and its options (--name value).
struct Arguments {
  std::string operand;
  std::map<std::string, std::string> options;
};

// Reads what follows the command word, hence the start at index 2. The operand and the options may
// come in any order. An option the command does not allow, a repeated one, a second operand or an
// empty one throws UsageError; whether a needed option is present is left to Required.
Arguments ReadArguments(int argc, char** argv, const std::vector<std::string>& allowed) {
  Arguments arguments;
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.starts_with("--")) {
      const std::string name = argument.substr(2);
      if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
        throw UsageError{"unknown option " + argument};
      }
      if (i + 1 >= argc) throw UsageError{"the option " + argument + " needs a value"};
      // The next argument is taken as the value whatever it looks like, even if it begins with two
      // dashes. The increment skips it, so the loop does not read it again as an operand. emplace
      // keeps the first value and reports a repeat.
      if (!arguments.options.emplace(name, argv[++i]).second) {
        throw UsageError{"the option " + argument + " is given twice"};
      }
    } else if (arguments.operand.empty() && !argument.empty()) {
      arguments.operand = argument;
    } else {
      throw UsageError{"unexpected argument " + argument};
    }
  }
  if (arguments.operand.empty()) throw UsageError{"a file or folder is needed"};
  return arguments;
}

// The value may still be empty; only an option that was not given is refused here.
std::string Required(const Arguments& arguments, const std::string& name) {
  const auto found = arguments.options.find(name);
  if (found == arguments.options.end()) throw UsageError{"the option --" + name + " is needed"};
  return found->second;
}

// Takes plain decimal digits that fill the whole text. "90" gives 90, while "90d" stops before the
// end, "+90" and an empty text do not parse, and a number too large for 64 bits comes back as an
// error instead of wrapping round.
std::int64_t Number(const std::string& text, const std::string& what, std::int64_t max) {
  std::int64_t value = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > max) {
    throw UsageError{what + " must be a whole number from 0 to " + std::to_string(max) + ": " +
                     text};
  }
  return value;
}

std::string FolderPath(const std::string& folder) {
  return fs::WindowsPath(folder);
}

// Only the public key goes to standard output, and only after the private key was written and the
// file closed, so a printed key always has its file. Messages go to standard error, which keeps
// the output fit for a script.
int Keygen(const Arguments& arguments) {
  const std::string path = fs::WindowsPath(arguments.operand);
  const Ed25519KeyPair key = GenerateEd25519Key();
  fs::OutputFile file;
  // OpenNew fails on an existing file, so no earlier check is needed that another process could
  // slip past.
  if (!file.OpenNew(path, fs::OutputFile::Access::kOwner)) {
    std::fprintf(stderr, "qelsign: cannot create %s: %s\n", arguments.operand.c_str(),
                 errno == EEXIST ? "it exists already (a key is never overwritten)"
                                 : fs::SysErrorMessage(errno).c_str());
    return 1;
  }
  if (!file.Write(key.private_key_pem.Text()) || !file.Close()) {
    std::fprintf(stderr, "qelsign: cannot write %s: %s\n", arguments.operand.c_str(),
                 fs::SysErrorMessage(errno).c_str());
    // A partly written key is of no use and would make the next keygen with this name fail. The
    // message comes first because the deletion may change errno.
    fs::DeleteFile(path);
    return 1;
  }
  std::printf("%s\n", key.public_key.c_str());
  return 0;
}

// The private key of the file, which its owner alone may read.
SecretText ReadKey(const std::string& name) {
  const std::string path = fs::WindowsPath(name);
  fs::FileStatus status;
  if (!fs::GetFileStatus(path, status) || status.is_directory) {
    throw Exception("cannot read the key " + name + ": " + fs::SysErrorMessage(errno));
  }
  if (status.shared) {
    throw Exception("the key " + name +
                    " may be read by other users than its owner: make it owner-only "
                    "(chmod 600) and make a new key if others could have read it");
  }
  return SecretText(fs::ReadFileBytes(path));
}

int Sign(const Arguments& arguments) {
  const std::string folder = FolderPath(arguments.operand);
  // The whole command line is checked before the key is read.
  const std::string key_file = Required(arguments, "key");
  ReleaseManifest manifest;
  // The limit is the type's own maximum, so for the serial only the parser's overflow check bounds
  // the value from above.
  manifest.serial = Number(Required(arguments, "serial"), "the serial", INT64_MAX);
  const auto days = arguments.options.count("expires")
                        ? Number(arguments.options.at("expires"), "the days", kMaxExpiryDays)
                        : kDefaultExpiryDays;
  const SecretText key = ReadKey(key_file);
  // Counted in seconds from now: 90 days add 7,776,000. With --expires 0 the manifest is expired
  // at once, as Verify counts the expiry second itself as past.
  manifest.expires = static_cast<std::int64_t>(std::time(nullptr)) + days * 86400;
  // The files are listed before the draft is created, so the draft written below is not among
  // them.
  manifest.files = ManifestFilesOf(folder);
  const std::string text = SignedManifestText(manifest, key);

  // Written beside and renamed, so that a server never serves half a manifest.
  const std::string target = folder + "\\" + kManifestFileName;
  const std::string draft = target + ".new";
  // A draft left by an interrupted run would make OpenNew fail.
  fs::DeleteFile(draft);
  fs::OutputFile file;
  // The order matters: each step runs only if the one before succeeded, and the data is synced to
  // disk before the rename gives it the real name. On a failure before the rename, an earlier
  // manifest stays in place.
  if (!file.OpenNew(draft, fs::OutputFile::Access::kAsNewFile) || !file.Write(text) ||
      !file.Close() || !fs::SyncFile(draft) || !fs::RenameReplacing(draft, target)) {
    // Kept before the deletion, which may set errno anew.
    const int error = errno;
    fs::DeleteFile(draft);
    throw Exception("cannot write " + fs::NativePath(target) + ": " + fs::SysErrorMessage(error));
  }
  std::printf("%s: serial %lld, %zu files, expires %s\n", fs::NativePath(target).c_str(),
              static_cast<long long>(manifest.serial), manifest.files.size(),
              ManifestTimeText(manifest.expires).c_str());
  return 0;
}

// Returns 0 only if the files match and the manifest has not expired. An expired manifest is still
// compared, so one run reports both problems.
int Verify(const Arguments& arguments) {
  const std::string folder = FolderPath(arguments.operand);
  const std::string public_key = Required(arguments, "public-key");
  // A malformed key counts as a usage error with status 2, unlike a folder without a manifest,
  // which ends with status 1.
  if (!IsEd25519PublicKey(public_key)) {
    throw UsageError{"the public key is no base64 of an Ed25519 key: " + public_key};
  }
  const std::string manifest_path = folder + "\\" + kManifestFileName;
  if (!fs::FileExists(manifest_path)) {
    throw Exception("the folder has no " + std::string(kManifestFileName));
  }
  const ReleaseManifest manifest = VerifyManifest(fs::ReadFileBytes(manifest_path), {public_key});
  const bool expired = manifest.expires <= static_cast<std::int64_t>(std::time(nullptr));
  std::printf("serial %lld, %zu files, %s %s\n", static_cast<long long>(manifest.serial),
              manifest.files.size(), expired ? "EXPIRED" : "expires",
              ManifestTimeText(manifest.expires).c_str());
  const std::vector<ManifestDifference> differences =
      CompareWithManifest(ManifestFilesOf(folder), manifest);
  for (const ManifestDifference& difference : differences) {
    // The copy into a std::string gives printf a terminated text; it lives until the call has
    // returned.
    std::printf("%s %s\n", std::string(DifferenceWord(difference.kind)).c_str(),
                difference.name.c_str());
  }
  if (differences.empty() && !expired) {
    std::printf("the folder is the release signed\n");
    return 0;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  // ReadArguments runs before the command it feeds, so a bad option is refused before any file is
  // touched. Each command names the options it takes; keygen takes none.
  try {
    if (command == "keygen") return Keygen(ReadArguments(argc, argv, {}));
    if (command == "sign") return Sign(ReadArguments(argc, argv, {"key", "serial", "expires"}));
    if (command == "verify") return Verify(ReadArguments(argc, argv, {"public-key"}));
    // With further arguments, --help and --version fall through to the unknown command error and
    // status 2.
    if ((command == "--help" || command == "-h") && argc == 2) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (command == "--version" && argc == 2) {
      std::fputs("qelsign " CU_VERSION "\n", stdout);
      return 0;
    }
    throw UsageError{command.empty() ? "a command is needed" : "unknown command " + command};
  } catch (const UsageError& error) {
    std::fprintf(stderr, "qelsign: %s\n%s", error.text.c_str(), kUsage);
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "qelsign: %s\n", error.what());
    return 1;
  }
}
