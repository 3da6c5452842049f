// The update's check of a release against the publisher's manifest: where the trusted keys come
// from, the store of the last accepted serial, and each refusal of a manifest, a staged file, a
// removal and a release left incomplete, with the user's message and its boot-log line.
#include "client/updater/2_description/release_verification.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/process_names.h"
#include "client/platform/runtime/scope_exit.h"
#include "client/platform/runtime/text_encoding.h"
#include "tests/support/private_registry.h"
#include "tests/support/scratch_folder.h"
#include "tests/updater/updater_fixture.h"

namespace sarnol::testing {
namespace {

using platform::RegistryRoot;
using ::testing::ElementsAre;

constexpr std::int64_t kNow = 1800000000;

// Made before the test's own registry: on Windows the system's random source reads the machine's
// registry, which the test's registry replaces.
struct PublisherKeyPairs {
  const Ed25519KeyPair publisher_ = GenerateEd25519Key();
  const Ed25519KeyPair other_ = GenerateEd25519Key();
};

class ReleaseVerificationTest : public PublisherKeyPairs,
                                private PrivateRegistry,
                                public UpdaterTest {
 protected:
  ReleaseVerificationTest() {
    client_.Write("a.dll", "library a");
    client_.Write("Reports/r.fr3", "report");
    client_.Write("help.chm", "help");
  }

  static void SetKeys(RegistryRoot root, const std::string& text) {
    platform::DefaultRegistryStore().WriteValue(root, RegistryKey + "Updater", kPublisherKeysValue,
                                                platform::RegistryValue::Text(text));
  }

 public:
  // The manifest of the client folder's files as they are, and of one file it lacks, signed by the
  // key.
  std::string Signed(const Ed25519KeyPair& key, std::int64_t serial = 7,
                     std::int64_t expires = kNow + 3600) const {
    ReleaseManifest manifest;
    manifest.serial = serial;
    manifest.expires = expires;
    for (const auto& [name, content] :
         std::vector<std::pair<std::string, std::string>>{{"\\a.dll", "library a"},
                                                          {"\\Reports\\r.fr3", "report"},
                                                          {"\\help.chm", "help"},
                                                          {"\\Data\\new.dat", "new"}}) {
      manifest.files.push_back({name, content.size(), Sha256Of(content)});
    }
    return SignedManifestText(manifest, key.private_key_pem);
  }

 protected:
  // The message of the ENError that f raises; the boot log's last line holds the error.
  std::string Refusal(const std::function<void()>& f) {
    try {
      f();
    } catch (const ENError& error) {
      const std::vector<std::string> lines = BootLogLines();
      EXPECT_FALSE(lines.empty());
      if (!lines.empty()) {
        EXPECT_EQ(lines.back(), "ENError: " + error.Msg());
      }
      return error.Msg();
    }
    ADD_FAILURE() << "nothing was refused";
    return {};
  }

  ScratchFolder client_;
};

// The machine's keys win over the user's; the user's serve when the machine has none; blanks
// around keys and empty entries are ignored.
TEST_F(ReleaseVerificationTest, KeysComeFromTheMachineElseFromTheUser) {
  EXPECT_TRUE(ReadPublisherKeys().empty());

  SetKeys(RegistryRoot::kCurrentUser, other_.public_key);
  EXPECT_THAT(ReadPublisherKeys(), ElementsAre(other_.public_key));

  SetKeys(RegistryRoot::kLocalMachine, " ; ");
  EXPECT_THAT(ReadPublisherKeys(), ElementsAre(other_.public_key));

  SetKeys(RegistryRoot::kLocalMachine,
          "  " + publisher_.public_key + " ;; " + other_.public_key + "\t");
  EXPECT_THAT(ReadPublisherKeys(), ElementsAre(publisher_.public_key, other_.public_key));
}

// Under the key of a client's version, the keys set there win; without them the updater's own key
// serves every version, the machine's before the user's.
TEST_F(ReleaseVerificationTest, TheKeysOfEveryVersionServeAVersionWithoutItsOwn) {
  const std::string saved = RegistryKey;
  const ScopeExit restore([&] { RegistryKey = saved; });
  const std::string every_version = RegistryKey;  // \Software\Sarnol\<AppName>\ in these tests
  SetKeys(RegistryRoot::kCurrentUser, other_.public_key);
  RegistryKey = every_version + "7.12\\";
  EXPECT_THAT(ReadPublisherKeys(), ElementsAre(other_.public_key));
  RegistryKey = every_version;
  SetKeys(RegistryRoot::kLocalMachine, publisher_.public_key);
  RegistryKey = every_version + "7.12\\";
  EXPECT_THAT(ReadPublisherKeys(), ElementsAre(publisher_.public_key));
  SetKeys(RegistryRoot::kCurrentUser, other_.public_key);  // now under 7.12
  EXPECT_THAT(ReadPublisherKeys(), ElementsAre(publisher_.public_key));
  SetKeys(RegistryRoot::kLocalMachine, other_.public_key + ";" + publisher_.public_key);
  EXPECT_THAT(ReadPublisherKeys(), ElementsAre(other_.public_key, publisher_.public_key));
}

TEST_F(ReleaseVerificationTest, AnInvalidKeyIsNamed) {
  SetKeys(RegistryRoot::kLocalMachine, publisher_.public_key + ";not-a-key");
  EXPECT_EQ(Refusal([] { ReadPublisherKeys(); }),
            "Недопустимый ключ издателя в параметре PublisherKeys (HKEY_LOCAL_MACHINE): not-a-key");
}

TEST_F(ReleaseVerificationTest, WithoutAKeyNothingIsCheckedAndTheLogSaysSo) {
  ReleaseVerification verification(client_.Win());
  EXPECT_FALSE(verification.Active());
  verification.CheckStagedFile("\\unlisted.dll", "", 1, Sha256Of("x"));
  verification.CheckRemoval("\\a.dll");
  verification.CheckCoverage({"*.dll"});
  verification.Committed();
  EXPECT_EQ(LastAcceptedSerial(client_.Win()), std::nullopt);
  EXPECT_THAT(BootLogLines(),
              ElementsAre("Выпуски не проверяются: не задан ключ издателя (PublisherKeys)"));
}

// The serial is kept per client folder (any spelling of its path) and outside the per-version key,
// so that a new client version keeps it.
TEST_F(ReleaseVerificationTest, TheAcceptedSerialIsKeptPerFolderAcrossVersions) {
  ScratchFolder other;
  StoreAcceptedSerial(client_.Win(), 12);
  RegistryKey = "\\Software\\Sarnol\\ClientUpdater\\7.13\\";
  EXPECT_EQ(LastAcceptedSerial(client_.Win() + "\\"), 12);
  EXPECT_EQ(LastAcceptedSerial(UpperCase(client_.Win())), 12);
  EXPECT_EQ(LastAcceptedSerial(other.Win()), std::nullopt);
}

TEST_F(ReleaseVerificationTest, ASignedReleaseIsAcceptedAndItsSerialStored) {
  SetKeys(RegistryRoot::kLocalMachine, other_.public_key + ";" + publisher_.public_key);
  StoreAcceptedSerial(client_.Win(), 7);  // an equal serial is no rollback
  ReleaseVerification verification(client_.Win());
  ASSERT_TRUE(verification.Active());
  verification.AcceptManifest(Signed(publisher_, 7), "\\release.manifest", kNow);
  verification.CheckStagedFile("\\A.DLL", "", 9, Sha256Of("library a"));
  verification.CheckRemoval("\\old.dll");
  verification.CheckCoverage({"*.dll", "Reports\\*.fr3", "*.chm"});
  verification.Committed();
  EXPECT_EQ(LastAcceptedSerial(client_.Win()), 7);
  EXPECT_THAT(BootLogLines(), ElementsAre("Выпуск подписан издателем, номер 7"));
}

// Each manifest that is refused, with the user's message.
struct ManifestCase {
  const char* name;
  std::function<std::string(const ReleaseVerificationTest&, const Ed25519KeyPair& publisher,
                            const Ed25519KeyPair& other)>
      text;
  const char* message;
};

class ManifestRefusalTest : public ReleaseVerificationTest,
                            public ::testing::WithParamInterface<ManifestCase> {};

TEST_P(ManifestRefusalTest, IsRefusedWithItsReason) {
  SetKeys(RegistryRoot::kCurrentUser, publisher_.public_key);
  StoreAcceptedSerial(client_.Win(), 5);
  ReleaseVerification verification(client_.Win());
  const std::string text = GetParam().text(*this, publisher_, other_);
  EXPECT_EQ(Refusal([&] { verification.AcceptManifest(text, "\\release.manifest", kNow); }),
            GetParam().message);
  EXPECT_EQ(verification.Manifest(), nullptr);
  EXPECT_EQ(LastAcceptedSerial(client_.Win()), 5);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestRefusalTest,
    ::testing::Values(
        ManifestCase{
            "UntrustedKey",
            [](const auto& test, const auto&, const auto& other) { return test.Signed(other); },
            "Манифест выпуска не подписан доверенным ключом издателя: \\release.manifest"},
        ManifestCase{"DamagedSignature",
                     [](const auto& test, const auto& publisher, const auto&) {
                       std::string text = test.Signed(publisher);
                       const std::size_t at = text.rfind("signature ") + 12;
                       text[at] = text[at] == 'A' ? 'B' : 'A';
                       return text;
                     },
                     "Манифест выпуска не подписан доверенным ключом издателя: \\release.manifest"},
        ManifestCase{"ChangedAfterSigning",
                     [](const auto& test, const auto& publisher, const auto&) {
                       std::string text = test.Signed(publisher);
                       text.replace(text.find("serial 7"), 8, "serial 9");
                       return text;
                     },
                     "Манифест выпуска не подписан доверенным ключом издателя: \\release.manifest"},
        ManifestCase{"Expired",
                     [](const auto& test, const auto& publisher, const auto&) {
                       return test.Signed(publisher, 7, kNow);
                     },
                     "Срок действия манифеста выпуска истёк 2027-01-15T08:00:00Z: "
                     "\\release.manifest"},
        ManifestCase{"LowerSerial",
                     [](const auto& test, const auto& publisher, const auto&) {
                       return test.Signed(publisher, 4);
                     },
                     "Номер выпуска 4 меньше последнего принятого 5 (возврат к старому выпуску): "
                     "\\release.manifest"},
        ManifestCase{"NotAManifest",
                     [](const auto&, const auto&, const auto&) { return "<html/>\n"; },
                     "Манифест выпуска повреждён: строка 1: это не манифест выпуска: "
                     "\\release.manifest"}),
    [](const auto& test) { return std::string(test.param.name); });

// Each file that does not match the manifest, with the user's message naming it.
struct FileCase {
  const char* name;
  std::function<void(ReleaseVerification&)> act;
  const char* message;
};

class FileRefusalTest : public ReleaseVerificationTest,
                        public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileRefusalTest, IsRefusedNamingTheFile) {
  SetKeys(RegistryRoot::kLocalMachine, publisher_.public_key);
  ReleaseVerification verification(client_.Win());
  verification.AcceptManifest(Signed(publisher_), "\\release.manifest", kNow);
  client_.Write("Reports/r.fr3", "report, changed");
  EXPECT_EQ(Refusal([&] { GetParam().act(verification); }), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileRefusalTest,
    ::testing::Values(
        FileCase{"Unlisted", [](auto& v) { v.CheckStagedFile("\\b.dll", "", 1, Sha256Of("b")); },
                 "Файл не указан в манифесте выпуска: \\b.dll"},
        FileCase{"OtherSize",
                 [](auto& v) { v.CheckStagedFile("a.dll", "", 8, Sha256Of("library a")); },
                 "Размер файла не совпадает с манифестом выпуска: a.dll"},
        FileCase{"OtherContent",
                 [](auto& v) { v.CheckStagedFile("\\a.dll", "", 9, Sha256Of("library b")); },
                 "Содержимое файла не совпадает с манифестом выпуска (SHA-256): \\a.dll"},
        FileCase{"AliasOfAListedFile", [](auto& v) { v.CheckRemoval("Reports//R.FR3"); },
                 "Обновление удалило бы файл, указанный в манифесте выпуска: Reports//R.FR3"},
        // The report changed in the folder and no staged copy replaces it.
        FileCase{"ChangedAndNotStaged",
                 [](auto& v) {
                   v.CheckCoverage({"*.dll", "Reports\\*"});
                 },
                 "Размер файла не совпадает с манифестом выпуска: \\Reports\\r.fr3"},
        FileCase{"MissingAfterTheUpdate",
                 [](auto& v) {
                   v.CheckStagedFile("\\Reports\\r.fr3", "", 6, Sha256Of("report"));
                   v.CheckCoverage({"*.dll", "Reports\\*", "Data\\*"});
                 },
                 "Файла из манифеста выпуска нет после обновления: \\Data\\new.dat"}),
    [](const auto& test) { return std::string(test.param.name); });

// A staged file stands for its listed file in the coverage; files outside the masks are not asked
// for; the same size with other content is read and refused.
TEST_F(ReleaseVerificationTest, CoverageReadsOnlyWhatTheUpdateLeftAndTheMasksSelect) {
  SetKeys(RegistryRoot::kLocalMachine, publisher_.public_key);
  ReleaseVerification verification(client_.Win());
  verification.AcceptManifest(Signed(publisher_), "\\release.manifest", kNow);
  client_.Write("help.chm", "HELP");
  verification.CheckCoverage({"*.dll", "Reports\\*.fr3"});
  EXPECT_EQ(Refusal([&] { verification.CheckCoverage({"*.chm"}); }),
            "Содержимое файла не совпадает с манифестом выпуска (SHA-256): \\help.chm");
  verification.CheckStagedFile("\\HELP.CHM", "", 4, Sha256Of("help"));
  verification.CheckCoverage({"*.chm"});
}

TEST(CoveredByMaskTest, FollowsTheInventorysMatching) {
  const struct {
    const char* name;
    const char* mask;
    bool covered;
  } cases[] = {
      {"\\a.dll", "*.dll", true},
      {"\\A.DLL", "*.dll", true},
      {"\\a.dll", "*.*", true},
      {"\\Data\\a.dll", "*.dll", false},
      {"\\Data\\a.dll", "Data\\*.dll", true},
      {"\\Data\\a.dll", "D*\\*", true},
      {"\\Data\\Sub\\a.dll", "Data\\*", false},
      {"\\Data", "Data\\*", true},  // a file named as the mask's folder is listed too
      {"\\a.dll", "", false},
      {"\\Отчёты\\Баланс.fr3", "отчёты\\*.FR3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.mask);
    EXPECT_EQ(CoveredByMask(c.name, c.mask), c.covered);
  }
}

}  // namespace
}  // namespace sarnol::testing
