// ClientUpdater with a publisher key set on the machine, end to end over HTTP, CORBA and from a
// share: a signed release installs and its serial is kept; a release that is not the one the
// publisher signed is refused before the commit, with its message and its boot-log line, the
// client folder as it was and the client started again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/kernel/codecs/digests.h"
#include "client/updater/2_description/release_folder.h"
#include "client/updater/2_description/release_manifest.h"
#include "tests/program/program_fixture.h"

namespace sarnol::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// The last four bytes that give a text the CRC-32 `target`: a file of the same size and checksum
// as another, but of other content, which a comparison by CRC-32 takes for the other.
std::string WithCrc(std::string text, std::uint32_t target) {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  text.resize(text.size() - 4);
  // Each step's table index follows from the register after it, from the last step back.
  std::array<std::uint8_t, 4> index{};
  std::uint32_t reg = ~target;
  for (int k = 3; k >= 0; --k) {
    for (std::uint32_t i = 0; i < 256; ++i) {
      if (table[i] >> 24 == reg >> 24) {
        index[k] = static_cast<std::uint8_t>(i);
        reg = (reg ^ table[i]) << 8;
        break;
      }
    }
  }
  std::uint32_t state = ~Crc32Update(0, text.data(), text.size());
  for (int k = 0; k < 4; ++k) {
    const auto byte = static_cast<std::uint8_t>((state ^ index[k]) & 0xFF);
    text += static_cast<char>(byte);
    state = (state >> 8) ^ table[(state ^ byte) & 0xFF];
  }
  return text;
}

enum class Source { kHttp, kCorba, kShare };

class SignedReleaseTest : public ProgramTest {
 public:  // for the cases' functions
  stdfs::path Share() const { return dir_ / "server/release"; }

  void Start(Source source) {
    source_ = source;
    corba_ = source == Source::kCorba;
    StartServer(source == Source::kShare ? "1" : "2",
                source == Source::kShare ? Share().string() : "");
    // The machine's key: the updater's parameters of the client's version 7.12.
    WriteText(dir_ / "home/config/sarnol/machine.reg",
              "Windows Registry Editor Version 5.00\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Sarnol\\ClientUpdater\\7.12\\Updater]\r\n"
              "\"PublisherKeys\"=\"" +
                  other_.public_key + "; " + publisher_.public_key + "\"\r\n\r\n");
    WriteOlderClient();
  }

  // An older client: a changed report, a report the release no longer has, an old library (over
  // CORBA the built library, which the session loads).
  void WriteOlderClient() {
    WriteText(client_folder_ / "Отчёты/Баланс.fr3", "old balance");
    WriteText(client_folder_ / "Отчёты/Старый.fr3", "dropped report");
    WriteText(client_folder_ / "servintf.dll", "old library");
    if (corba_) WriteCorbaConnectionFile("127.0.0.1:" + std::to_string(server_->CorbaPort()));
  }

  // Signs the release folder as it is now.
  void Sign(std::int64_t serial, const Ed25519KeyPair& key, std::int64_t expires = 0) {
    ReleaseManifest manifest;
    manifest.serial = serial;
    manifest.expires = expires ? expires : std::time(nullptr) + 86400;
    manifest.files = ManifestFilesOf(Share().string());
    WriteText(Share() / kManifestFileName, SignedManifestText(manifest, key.private_key_pem));
  }

  // A name of the release as the update names it in its messages.
  std::string Named(const std::string& name) const {
    return source_ == Source::kShare ? name : "\\" + name;
  }
  std::string ManifestPlace() const {
    return source_ == Source::kShare ? (Share() / kManifestFileName).string()
                                     : std::string("\\release.manifest");
  }

  // Every file of the client folder, with the SHA-256 of its content, but the fake client's record
  // and the staged files that a failed update leaves for the next one to reuse.
  std::map<std::string, std::string> ClientFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : stdfs::recursive_directory_iterator(client_folder_)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = stdfs::relative(entry.path(), client_folder_).string();
      if (name == "record" || name.ends_with(".~new")) continue;
      files[name] = Sha256Hex(Sha256Of(ReadText(entry.path())));
    }
    return files;
  }

  void ExpectRestarted() {
    FakeClientRecord record;
    ASSERT_TRUE(fake_client_->Wait(record)) << "the client was not started";
    EXPECT_EQ(record.arguments, std::vector<std::string>{"/AFTERUPDATE"});
  }

  std::optional<std::string> Serials() const {
    return RegistryValues("\\Software\\Sarnol\\ClientUpdater\\ReleaseSerials");
  }

  // Ways to spoil a release, for the cases.
  void ChangeReleaseFile(const std::string& name) {
    std::string text = ReadText(Share() / name);
    text[text.size() / 2] ^= 1;
    WriteText(Share() / name, text);
  }
  // Gives the client's copy of a release file other content of the same size, checksum and time,
  // so that neither the server's comparison nor the folder's sees the difference.
  void ForgeClientFile(const std::string& name) {
    const std::string release = ReadText(Share() / name);
    WriteText(client_folder_ / name, WithCrc(std::string(release.size(), 'x'),
                                             Crc32Update(0, release.data(), release.size())));
    stdfs::last_write_time(client_folder_ / name, stdfs::last_write_time(Share() / name));
  }
  void DamageSignature() {
    std::string text = ReadText(Share() / kManifestFileName);
    const std::size_t at = text.rfind("signature ") + 12;
    text[at] = text[at] == 'A' ? 'B' : 'A';
    WriteText(Share() / kManifestFileName, text);
  }
  // A first update accepts serial 9; the client is made older again.
  void AcceptSerial9() {
    Sign(9, publisher_);
    const ProgramRun run = Run({"/UPDATEMODE"});
    ASSERT_EQ(run.status, 0) << run.err;
    FakeClientRecord record;
    ASSERT_TRUE(fake_client_->Wait(record));
    WriteOlderClient();
  }

  Source source_ = Source::kHttp;
  const Ed25519KeyPair publisher_ = GenerateEd25519Key();
  const Ed25519KeyPair other_ = GenerateEd25519Key();
};

class SignedReleaseInstallTest : public SignedReleaseTest,
                                 public ::testing::WithParamInterface<Source> {};

TEST_P(SignedReleaseInstallTest, InstallsAndKeepsItsSerial) {
  Start(GetParam());
  Sign(5, publisher_);

  const ProgramRun run = Run({"/UPDATEMODE"});

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("Ошибка:"), std::string::npos) << run.err;
  for (const char* name : {"MainController.exe", "Controls.ocx", "Data/catalog.dat",
                           "Отчёты/Сводный отчёт.fr3", "Отчёты/Баланс.fr3"}) {
    EXPECT_TRUE(ReadText(client_folder_ / name) == ReadText(Share() / name)) << name;
  }
  EXPECT_FALSE(stdfs::exists(client_folder_ / "Отчёты/Старый.fr3"));
  EXPECT_FALSE(stdfs::exists(client_folder_ / kManifestFileName));
  ExpectRestarted();
  EXPECT_THAT(LogEvents(BootLog()), Contains("Выпуск подписан издателем, номер 5"));
  ASSERT_TRUE(Serials());
  EXPECT_THAT(*Serials(), HasSubstr("=\"5\""));
}

// Each release that is not the one the publisher signed, and what the user reads of it.
struct RefusalCase {
  const char* name;
  // Prepares the release (and the client); returns the message the update fails with.
  std::function<std::string(SignedReleaseTest&)> prepare;
  // The file whose download or copy is refused: no staged copy of it stays.
  const char* refused = nullptr;
};

class SignedReleaseRefusalTest
    : public SignedReleaseTest,
      public ::testing::WithParamInterface<std::tuple<RefusalCase, Source>> {};

const RefusalCase kRefusals[] = {
    {"FileChangedAfterSigning",
     [](SignedReleaseTest& test) {
       test.Sign(5, test.publisher_);
       test.ChangeReleaseFile("Отчёты/Баланс.fr3");
       return "Содержимое файла не совпадает с манифестом выпуска (SHA-256): " +
              test.Named("Отчёты\\Баланс.fr3");
     },
     "Отчёты/Баланс.fr3"},
    {"FileNotListed",
     [](SignedReleaseTest& test) {
       test.Sign(5, test.publisher_);
       WriteText(test.Share() / "Отчёты/Подброшенный.fr3", "not signed");
       return "Файл не указан в манифесте выпуска: " + test.Named("Отчёты\\Подброшенный.fr3");
     },
     "Отчёты/Подброшенный.fr3"},
    {"UntrustedKey",
     [](SignedReleaseTest& test) {
       const Ed25519KeyPair stranger = GenerateEd25519Key();
       test.Sign(5, stranger);
       return "Манифест выпуска не подписан доверенным ключом издателя: " + test.ManifestPlace();
     }},
    {"DamagedSignature",
     [](SignedReleaseTest& test) {
       test.Sign(5, test.publisher_);
       test.DamageSignature();
       return "Манифест выпуска не подписан доверенным ключом издателя: " + test.ManifestPlace();
     }},
    {"LowerSerial",
     [](SignedReleaseTest& test) {
       test.AcceptSerial9();
       test.Sign(8, test.publisher_);
       return "Номер выпуска 8 меньше последнего принятого 9 (возврат к старому выпуску): " +
              test.ManifestPlace();
     }},
    {"Expired",
     [](SignedReleaseTest& test) {
       const std::int64_t expires = std::time(nullptr) - 60;
       test.Sign(5, test.publisher_, expires);
       return "Срок действия манифеста выпуска истёк " + ManifestTimeText(expires) + ": " +
              test.ManifestPlace();
     }},
    {"ChangedFileLeftOutOfTheComparison",
     [](SignedReleaseTest& test) {
       test.Sign(5, test.publisher_);
       test.ForgeClientFile("Отчёты/Сводный отчёт.fr3");
       return std::string(
           "Содержимое файла не совпадает с манифестом выпуска (SHA-256): "
           "\\Отчёты\\Сводный отчёт.fr3");
     }},
    {"MissingManifest",
     [](SignedReleaseTest& test) {
       return "Нет манифеста выпуска, подписанного издателем: " + test.ManifestPlace() +
              (test.source_ == Source::kShare ? " (файла нет)"
                                              : " (Файл не найден: \\release.manifest)");
     }},
};

TEST_P(SignedReleaseRefusalTest, FailsBeforeTheCommitAndRestartsTheClient) {
  Start(std::get<1>(GetParam()));
  const std::string message = std::get<0>(GetParam()).prepare(*this);
  if (HasFatalFailure()) return;
  const std::map<std::string, std::string> before = ClientFiles();
  const std::optional<std::string> serials = Serials();
  const std::size_t logged = LogEvents(BootLog()).size();

  const ProgramRun run = Run({"/UPDATEMODE"});

  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err,
              HasSubstr("Ошибка: Ошибка в процессе обновления.  Текст ошибки: " + message + "\n"));
  const std::vector<std::string> events = LogEvents(BootLog());
  EXPECT_THAT(
      std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(logged), events.end()),
      Contains("ENError: " + message));
  // The restarted client writes its record in the client folder: it is taken first.
  ExpectRestarted();
  EXPECT_EQ(ClientFiles(), before);
  if (const char* refused = std::get<0>(GetParam()).refused) {
    EXPECT_FALSE(stdfs::exists(client_folder_ / (std::string(refused) + ".~new")));
  }
  EXPECT_EQ(Serials(), serials);
}

INSTANTIATE_TEST_SUITE_P(Sources, SignedReleaseInstallTest,
                         ::testing::Values(Source::kHttp, Source::kCorba, Source::kShare),
                         [](const auto& test) {
                           return std::string(test.param == Source::kHttp    ? "Http"
                                              : test.param == Source::kCorba ? "Corba"
                                                                             : "Share");
                         });

INSTANTIATE_TEST_SUITE_P(Cases, SignedReleaseRefusalTest,
                         ::testing::Combine(::testing::ValuesIn(kRefusals),
                                            ::testing::Values(Source::kHttp, Source::kCorba,
                                                              Source::kShare)),
                         [](const auto& test) {
                           const Source source = std::get<1>(test.param);
                           return std::string(std::get<0>(test.param).name) +
                                  (source == Source::kHttp    ? "Http"
                                   : source == Source::kCorba ? "Corba"
                                                              : "Share");
                         });

}  // namespace
}  // namespace sarnol::testing
