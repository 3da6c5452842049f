// The server update with a publisher key set, over a scripted session: the manifest is fetched
// first, in parts, with the limits of the update's other reads, and is never staged; a lost
// connection on the way stays a lost connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/process_names.h"
#include "client/updater/2_description/release_verification.h"
#include "tests/support/expect_error.h"
#include "tests/support/private_registry.h"
#include "tests/updater/server_update_fixture.h"

namespace sarnol::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// Made before the test's own registry: on Windows the system's random source reads the machine's
// registry, which the test's registry replaces.
struct PublisherKeyPair {
  const Ed25519KeyPair publisher_ = GenerateEd25519Key();
};

class SignedServerUpdateTest : public PublisherKeyPair,
                               private PrivateRegistry,
                               public ServerUpdateTest {
 protected:
  SignedServerUpdateTest() {
    platform::DefaultRegistryStore().WriteValue(
        platform::RegistryRoot::kLocalMachine, RegistryKey + "Updater", kPublisherKeysValue,
        platform::RegistryValue::Text(publisher_.public_key));
  }

  // The release the server is to give: the folder's library and report, a new a.dll.
  std::string Manifest() const {
    ReleaseManifest manifest;
    manifest.serial = 3;
    manifest.expires = UnixSecondsNow() + 3600;
    for (const auto& [name, content] :
         std::vector<std::pair<std::string, std::string>>{{"\\servintf.dll", "library in use"},
                                                          {"\\a.dll", "new a"},
                                                          {"\\Reports\\r.fr3", "old report"}}) {
      manifest.files.push_back({name, content.size(), Sha256Of(content)});
    }
    return SignedManifestText(manifest, publisher_.private_key_pem);
  }
};

TEST_F(SignedServerUpdateTest, TheManifestComesFirstInPartsAndIsNeverStaged) {
  const std::string manifest = Manifest();
  transport_->task_limits.clear();
  transport_->Reply(Part(manifest.substr(0, 100), "0"));
  transport_->Reply(Part(manifest.substr(100)));
  transport_->Reply(
      "<CLIENTUPDATE><FILE action='copy' NAME='\\release.manifest'/>"
      "<FILE action='copy' NAME='\\a.dll' CRC='" +
      CrcText("new a") +
      "'/>"
      "<FILE action='delete' NAME='\\gone.dll'/></CLIENTUPDATE>");
  transport_->Reply(Part("new a"));
  Update();

  Files expected = kClient;
  expected["a.dll"] = "new a";
  expected.erase("gone.dll");
  EXPECT_EQ(Contents(), expected);
  const std::vector<std::string> tasks = Tasks();
  ASSERT_EQ(tasks.size(), 4u);
  EXPECT_THAT(tasks[2], ::testing::HasSubstr("compare_files"));
  EXPECT_THAT(Requests(),
              ElementsAre("\\release.manifest@0", "\\release.manifest@100", "\\a.dll@0"));
  // The manifest's parts are read as the files' parts are.
  ASSERT_EQ(transport_->task_limits.size(), 4u);
  EXPECT_EQ(transport_->task_limits[0], transport_->task_limits[3]);
  EXPECT_THAT(BootLogLines(), Contains("Выпуск подписан издателем, номер 3"));
  EXPECT_EQ(LastAcceptedSerial(client_.Win()), 3);
}

// A download that the manifest refuses fails the update and leaves no staged copy for a later run.
TEST_F(SignedServerUpdateTest, ARefusedDownloadLeavesNothingStaged) {
  const std::string manifest = Manifest();
  transport_->Reply(Part(manifest));
  transport_->Reply("<CLIENTUPDATE><FILE action='copy' NAME='\\a.dll' CRC='" + CrcText("evil!") +
                    "'/></CLIENTUPDATE>");
  transport_->Reply(Part("evil!"));
  ExpectError<ENError>([&] { Update(); },
                       "Содержимое файла не совпадает с манифестом выпуска (SHA-256): \\a.dll");
  EXPECT_EQ(Contents(), kClient);
  EXPECT_EQ(LastAcceptedSerial(client_.Win()), std::nullopt);
}

TEST_F(SignedServerUpdateTest, ALostConnectionIsNoMissingManifest) {
  transport_->FailConnectionLost();
  try {
    Update();
    ADD_FAILURE() << "the update went on";
  } catch (const ENError& error) {
    EXPECT_TRUE(error.IsServerConnectionInvalid());
    EXPECT_EQ(error.Msg(), "Connection lost");
  }
  EXPECT_EQ(Contents(), kClient);
  EXPECT_THAT(Tasks(), ElementsAre(::testing::HasSubstr("get_file")));
}

}  // namespace
}  // namespace sarnol::testing
