// qelsign as a publisher runs it: a key made, a release folder signed, and the folder checked
// against its manifest after changes, each through the built program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/updater/2_description/release_manifest.h"
#include "tests/program/program_fixture.h"
#include "tests/support/spawn_program.h"
#include "tests/support/temp_dir.h"

namespace sarnol::testing {
namespace {

using ::testing::HasSubstr;

// One run's result. status stays -1 when the program could not be started, was killed at the
// deadline or died from a signal, so a comparison with an expected exit status fails in these
// cases too.
struct SignRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Each test works in a temporary folder of its own. The tests give qelsign relative names such as
// "key.pem" and reach the same files through Path().
class QelsignTest : public ::testing::Test {
 protected:
  // Runs qelsign to its end and returns its status and output. The output goes to the files "out"
  // and "err" in the test's folder, which a long text cannot block as it could a pipe read only
  // after the exit; a test must not use these two names for its own files.
  SignRun Qelsign(std::vector<std::string> arguments) {
    const std::string out = (dir_.path() / "out").string();
    const std::string err = (dir_.path() / "err").string();
    const pid_t pid = SpawnProgram(std::string(CU_BINARY_DIR) + "/tools/qelsign",
                                   std::move(arguments), {out, err, dir_.path().string()});
    SignRun run;
    if (pid < 0) return run;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      // SIGKILL cannot be caught, so the blocking waitpid after it returns soon and reaps the
      // child. The run comes back with its defaults: status -1 and no text.
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "qelsign did not end";
        return run;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadText(out);
    run.err = ReadText(err);
    return run;
  }
  stdfs::path Path(const std::string& name) const { return dir_.path() / name; }

  TempDir dir_;
};

TEST_F(QelsignTest, AKeyIsMadeOnceAndOwnerOnly) {
  const SignRun made = Qelsign({"keygen", "pub.pem"});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(made.out.size(), 45u) << made.out;  // 44 base64 characters and the line end
  // An Ed25519 public key is 32 bytes, which base64 turns into 44 characters with one "=" at the
  // end; substr drops the line end.
  EXPECT_TRUE(IsEd25519PublicKey(made.out.substr(0, 44)));
  struct stat st {};
  ASSERT_EQ(::stat(Path("pub.pem").c_str(), &st), 0);
  // st_mode also carries the file type, so the mask leaves just the permission bits: read and
  // write for the owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Despite its name the file holds the secret key: the public key derived from it must be the one
  // printed.
  EXPECT_EQ(Ed25519PublicKeyOf(SecretText(ReadText(Path("pub.pem")))), made.out.substr(0, 44));

  const std::string key = ReadText(Path("pub.pem"));
  const SignRun again = Qelsign({"keygen", "pub.pem"});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("it exists already (a key is never overwritten)"));
  EXPECT_EQ(ReadText(Path("pub.pem")), key);
}

TEST_F(QelsignTest, ASignedFolderVerifiesUntilItChanges) {
  // Three files in two folders, one name with Cyrillic letters and a space. The key files are made
  // beside rel, not in it, so they do not count as release files.
  stdfs::create_directories(Path("rel/BIN"));
  WriteText(Path("rel/MainController.exe"), "client");
  WriteText(Path("rel/BIN/Отчёт 1.dll"), "report");
  WriteText(Path("rel/BIN/old.dll"), "old");
  const std::string public_key = Qelsign({"keygen", "key.pem"}).out.substr(0, 44);
  const SignRun signed_run = Qelsign({"sign", "rel", "--key", "key.pem", "--serial", "12"});
  ASSERT_EQ(signed_run.status, 0) << signed_run.err;
  EXPECT_THAT(signed_run.out, HasSubstr("serial 12, 3 files, expires "));

  // What the updater reads: signed by the key, every file with its size and digest.
  const ReleaseManifest manifest =
      VerifyManifest(ReadText(Path("rel/release.manifest")), {public_key});
  EXPECT_EQ(manifest.serial, 12);
  // The manifest names files from the release folder down, with a leading backslash and
  // backslashes between the parts, though the paths on disk use "/".
  ASSERT_NE(manifest.Find("\\BIN\\Отчёт 1.dll"), nullptr);
  EXPECT_EQ(manifest.Find("\\BIN\\Отчёт 1.dll")->sha256, Sha256Of("report"));
  EXPECT_EQ(manifest.Find("\\release.manifest"), nullptr);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Without --expires a manifest lasts 90 days, 90 * 86400 = 7776000 seconds, and expires counts
  // from the Unix epoch. The 120 seconds allow for the time between signing and reading the clock
  // here.
  EXPECT_NEAR(static_cast<double>(manifest.expires - now), 90.0 * 86400, 120);

  const SignRun good = Qelsign({"verify", "rel", "--public-key", public_key});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_THAT(good.out, HasSubstr("the folder is the release signed"));

  // One difference of each kind: a changed text, an additional file that counts although it is
  // empty, and a removed one. The single expected string below also fixes their order: missing,
  // changed, unlisted.
  WriteText(Path("rel/MainController.exe"), "client!");
  WriteText(Path("rel/new.txt"), "");
  stdfs::remove(Path("rel/BIN/old.dll"));
  const SignRun changed = Qelsign({"verify", "rel", "--public-key", public_key});
  EXPECT_EQ(changed.status, 1);
  EXPECT_THAT(changed.out, HasSubstr("missing \\BIN\\old.dll\nchanged \\MainController.exe\n"
                                     "unlisted \\new.txt\n"));

  const std::string other_key = Qelsign({"keygen", "other.pem"}).out.substr(0, 44);
  const SignRun untrusted = Qelsign({"verify", "rel", "--public-key", other_key});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_THAT(untrusted.err, HasSubstr("Манифест выпуска не подписан доверенным ключом издателя"));

  // An expired manifest does not pass, whatever the folder holds.
  ASSERT_EQ(Qelsign({"sign", "rel", "--key", "key.pem", "--serial", "13", "--expires", "0"}).status,
            0);
  // The manifest was signed anew over the folder as it now is: MainController.exe, the report and
  // new.txt, so 3 files again, with release.manifest itself not counted. Key and contents match,
  // which leaves the expiry as the one reason for status 1.
  const SignRun expired = Qelsign({"verify", "rel", "--public-key", public_key});
  EXPECT_EQ(expired.status, 1);
  EXPECT_THAT(expired.out, HasSubstr("serial 13, 3 files, EXPIRED"));

  // A key that others may read signs nothing, and the manifest stays as it was.
  const std::string before = ReadText(Path("rel/release.manifest"));
  ::chmod(Path("key.pem").c_str(), 0644);
  const SignRun shared = Qelsign({"sign", "rel", "--key", "key.pem", "--serial", "14"});
  EXPECT_EQ(shared.status, 1);
  EXPECT_THAT(shared.err, HasSubstr("may be read by other users than its owner"));
  EXPECT_EQ(ReadText(Path("rel/release.manifest")), before);
}

TEST_F(QelsignTest, CommandLinesItDoesNotTake) {
  stdfs::create_directories(Path("rel"));
  // Each line must fail on its arguments alone. No key file "k" exists, yet the status expected is
  // 2 and not the 1 of a refused operation, so the arguments are judged before the key is opened.
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"bogus"},
      {"keygen"},
      {"keygen", "a", "b"},
      {"sign", "rel", "--key", "k"},
      {"sign", "rel", "--serial", "1"},
      {"sign", "rel", "--key", "k", "--serial", "-1"},
      {"sign", "rel", "--key", "k", "--serial", "1", "--expires", "x"},
      {"sign", "rel", "--key", "k", "--serial", "1", "--serial", "2"},
      {"verify", "rel"},
      {"verify", "rel", "--public-key", "not a key"},
      {"verify", "rel", "--key", "k"},
  };
  for (const std::vector<std::string>& line : lines) {
    SCOPED_TRACE(::testing::PrintToString(line));
    const SignRun run = Qelsign(line);
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr("usage: qelsign keygen KEYFILE"));
  }
}

}  // namespace
}  // namespace sarnol::testing
