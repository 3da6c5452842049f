#include "server/settings/server_settings.h"

#include <algorithm>
#include <filesystem>

#include "client/kernel/base/ini_file.h"
#include "client/platform/os/file_system.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

class SettingsReader {
 public:
  explicit SettingsReader(const std::string& file_name) : file_name_(file_name) {
    if (!std::filesystem::is_regular_file(file_name)) Fail("the file does not exist");
    try {
      ini_ = IniFile::FromFile(fs::WindowsPath(file_name));
    } catch (const Exception& e) {
      Fail(e.Message());
    }
    folder_ = std::filesystem::absolute(file_name).parent_path();
  }

  [[noreturn]] void Fail(const std::string& reason) const {
    throw SettingsError("Settings file " + file_name_ + ": " + reason);
  }
  [[noreturn]] void Fail(std::string_view section, std::string_view key,
                         const std::string& reason) const {
    Fail("[" + std::string(section) + "] " + std::string(key) + ": " + reason);
  }

  std::string Text(std::string_view section, std::string_view key,
                   std::string_view default_value = {}) const {
    return Trim(ini_.ReadString(section, key, default_value));
  }

  std::int64_t Number(std::string_view section, std::string_view key, std::int64_t default_value,
                      std::int64_t minimum, std::int64_t maximum) const {
    const std::string text = Text(section, key);
    if (text.empty()) return default_value;
    long long value = 0;
    if (!TryStrToInt64(text, value) || value < minimum || value > maximum) {
      Fail(section, key,
           "\"" + text + "\" is not a number from " + std::to_string(minimum) + " to " +
               std::to_string(maximum));
    }
    return value;
  }

  // A file name relative to the settings file's folder, as a POSIX path; empty stays empty.
  std::string Path(std::string_view section, std::string_view key) const {
    const std::string text = Text(section, key);
    if (text.empty()) return text;
    return (folder_ / fs::NativePath(text)).lexically_normal().string();
  }

  // The text of a value given inline (key) or as a file (file_key); the file wins.
  std::string TextOrFile(std::string_view section, std::string_view key,
                         std::string_view file_key) const {
    const std::string file = Path(section, file_key);
    if (file.empty()) return Text(section, key);
    if (!std::filesystem::is_regular_file(file)) Fail(section, file_key, "no file " + file);
    try {
      return DecodeExternalText(fs::ReadFileBytes(fs::WindowsPath(file)));
    } catch (const Exception& e) {
      Fail(section, file_key, e.Message());
    }
  }

  const IniFile& ini() const { return ini_; }

 private:
  std::string file_name_;
  IniFile ini_;
  std::filesystem::path folder_;
};

}  // namespace

ServerSettings ServerSettings::Load(const std::string& file_name) {
  const SettingsReader reader(file_name);
  ServerSettings settings;

  ReleaseSettings& release = settings.release;
  release.folder = reader.Path("RELEASE", "Folder");
  if (release.folder.empty()) reader.Fail("RELEASE", "Folder", "no release folder is named");
  if (!std::filesystem::is_directory(release.folder)) {
    reader.Fail("RELEASE", "Folder", "no folder " + release.folder);
  }
  // Without a description no resource is selected and no update ever happens: the start stops.
  const bool description_in_file = !reader.Text("RELEASE", "ResourceDescriptionFile").empty();
  const std::string_view description_key =
      description_in_file ? "ResourceDescriptionFile" : "ResourceDescription";
  release.resource_description =
      reader.TextOrFile("RELEASE", "ResourceDescription", "ResourceDescriptionFile");
  if (Trim(release.resource_description).empty()) {
    reader.Fail(
        "RELEASE", description_key,
        description_in_file
            ? "the resource description " + reader.Path("RELEASE", description_key) + " is empty"
            : "no resource description is given (ResourceDescriptionFile names its "
              "file, ResourceDescription holds it inline)");
  }
  if (!ElementFromText(release.resource_description, false)) {
    reader.Fail("RELEASE", description_key,
                description_in_file ? "the resource description " +
                                          reader.Path("RELEASE", description_key) + " is not XML"
                                    : "the resource description is not XML");
  }
  release.update_kind = reader.Text("RELEASE", "UpdateKind");
  if (release.update_kind.empty()) release.update_kind = "2";  // the server update
  if (release.update_kind != "1" && release.update_kind != "2" && release.update_kind != "4") {
    reader.Fail("RELEASE", "UpdateKind", "\"" + release.update_kind + "\" is not 1, 2 or 4");
  }
  release.share_folder = reader.Text("RELEASE", "ShareFolder");
  release.path_list = reader.Text("RELEASE", "PathList");
  release.update_server_ini =
      reader.TextOrFile("RELEASE", "UpdateServerIni", "UpdateServerIniFile");

  settings.host = reader.Text("SERVER", "Host", "127.0.0.1");
  settings.port = static_cast<int>(reader.Number("SERVER", "Port", 0, 0, 65535));
  settings.corba_port = static_cast<int>(reader.Number("SERVER", "CorbaPort", -1, -1, 65535));
  settings.corba_ssl_port =
      static_cast<int>(reader.Number("SERVER", "CorbaSSLPort", -1, -1, 65535));
  settings.corba_certificate_file = reader.Path("SERVER", "CorbaCertificateFile");
  settings.corba_key_file = reader.Path("SERVER", "CorbaKeyFile");
  settings.corba_authority_file = reader.Path("SERVER", "CorbaAuthorityFile");
  if (settings.corba_ssl_port >= 0) {
    for (const auto& [key, value] :
         {std::pair{"CorbaCertificateFile", &settings.corba_certificate_file},
          std::pair{"CorbaKeyFile", &settings.corba_key_file},
          std::pair{"CorbaAuthorityFile", &settings.corba_authority_file}}) {
      if (value->empty()) reader.Fail("SERVER", key, "CorbaSSLPort needs it");
    }
  }
  settings.threads = static_cast<int>(reader.Number("SERVER", "Threads", 32, 1, 1024));
  settings.session_timeout =
      std::chrono::seconds(reader.Number("SERVER", "SessionTimeout", 3600, 0, 366 * 86400));
  settings.sessions.max_sessions =
      static_cast<std::size_t>(reader.Number("SERVER", "MaxSessions", 10000, 0, 1 << 24));
  settings.sessions.max_per_address =
      static_cast<std::size_t>(reader.Number("SERVER", "MaxSessionsPerAddress", 1000, 0, 1 << 24));
  settings.sessions.anonymous_timeout =
      std::chrono::seconds(reader.Number("SERVER", "AnonymousSessionTimeout", 600, 0, 366 * 86400));
  settings.max_request_size = static_cast<std::uint64_t>(
      reader.Number("SERVER", "MaxRequestSize", 64 << 20, 1024, std::int64_t{1} << 32));
  settings.max_connections_per_address =
      static_cast<std::size_t>(reader.Number("SERVER", "MaxConnectionsPerAddress", 0, 0, 1 << 20));
  settings.request_timeout =
      std::chrono::seconds(reader.Number("SERVER", "RequestTimeout", 30, 1, 86400));
  settings.corba_max_connections_per_address = static_cast<std::size_t>(
      reader.Number("SERVER", "CorbaMaxConnectionsPerAddress", 1024, 0, 1 << 20));
  settings.corba_max_connections =
      static_cast<std::size_t>(reader.Number("SERVER", "CorbaMaxConnections", 0, 0, 1 << 20));
  settings.corba_idle_timeout =
      std::chrono::seconds(reader.Number("SERVER", "CorbaIdleTimeout", 60, 1, 86400));
  settings.log_file = reader.Path("SERVER", "LogFile");
  settings.certificate_file = reader.Path("SERVER", "CertificateFile");
  settings.key_file = reader.Path("SERVER", "KeyFile");
  if (settings.certificate_file.empty() != settings.key_file.empty()) {
    reader.Fail("SERVER", "CertificateFile", "HTTPS needs both CertificateFile and KeyFile");
  }

  JobSettings& jobs = settings.jobs;
  jobs.limits.max_jobs = static_cast<std::size_t>(reader.Number("JOBS", "MaxJobs", 16, 1, 4096));
  jobs.limits.max_jobs_per_session =
      static_cast<std::size_t>(reader.Number("JOBS", "MaxJobsPerSession", 4, 1, 4096));
  // By default one user, or one address, may run half of the jobs at once.
  const std::int64_t half =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(jobs.limits.max_jobs / 2));
  jobs.limits.max_jobs_per_user =
      static_cast<std::size_t>(reader.Number("JOBS", "MaxJobsPerUser", half, 1, 4096));
  jobs.limits.max_jobs_per_address =
      static_cast<std::size_t>(reader.Number("JOBS", "MaxJobsPerAddress", half, 1, 4096));
  jobs.limits.max_job_memory = static_cast<std::uint64_t>(
      reader.Number("JOBS", "MaxJobMemory", 64 << 20, 0, std::int64_t{1} << 36));
  jobs.limits.max_result_memory = static_cast<std::uint64_t>(
      reader.Number("JOBS", "MaxResultMemory", std::int64_t{256} << 20, 0, std::int64_t{1} << 40));
  jobs.max_transfers_per_session =
      static_cast<std::size_t>(reader.Number("JOBS", "MaxTransfersPerSession", 16, 1, 65536));
  jobs.inline_packet_size =
      static_cast<std::size_t>(reader.Number("JOBS", "InlinePacketSize", 65536, 0, 16 << 20));
  jobs.demo.step =
      std::chrono::milliseconds(reader.Number("JOBS", "DemoStepMilliseconds", 500, 0, 60000));

  const std::string refuse = reader.Text("SERVER", "RefuseAnonymousLogin");
  const bool refuse_anonymous = SameText(refuse, "TRUE") || refuse == "1";
  if (!refuse_anonymous && !refuse.empty() && !SameText(refuse, "FALSE") && refuse != "0") {
    reader.Fail("SERVER", "RefuseAnonymousLogin", "\"" + refuse + "\" is not TRUE or FALSE");
  }
  for (const std::string& line : reader.ini().ReadSection("USERS")) {
    const std::size_t equals = line.find('=');
    if (Trim(line).empty() || Trim(line).starts_with(';')) continue;
    const std::string name = Trim(std::string_view(line).substr(0, equals));
    if (equals == std::string::npos) reader.Fail("USERS", name, "no stored password digest");
    try {
      settings.users.AddUser(name, Trim(std::string_view(line).substr(equals + 1)));
    } catch (const UserStoreError& e) {
      reader.Fail("USERS", name, e.Message());
    }
  }
  // Every updater logs in as the anonymous user: it exists with the empty password unless the
  // settings give it a password of their own or refuse it.
  if (refuse_anonymous) {
    settings.users.RefuseAnonymous();
  } else if (!settings.users.HasUser(UserStore::kAnonymousUser)) {
    settings.users.AddUser(UserStore::kAnonymousUser, UserStore::MakeStoredDigest(""));
  }
  return settings;
}

}  // namespace sarnol
