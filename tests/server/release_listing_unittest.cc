// The listing of a release folder by the masks of its resources.
#include "server/release/release_listing.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/kernel/codecs/publisher_signature.h"
#include "client/updater/2_description/release_folder.h"
#include "client/updater/2_description/release_manifest.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_file.h"

namespace sarnol::testing {
namespace {

namespace stdfs = std::filesystem;

// The listing walks the release with the client's inventory: masks are relative to the folder,
// ignore letter case, take subfolders only where they name them, and never reach further down.
TEST(ReleaseListingTest, ShowsWhatEachMaskSelectsAndWhatNoneDoes) {
  TempDir dir;
  // The spellings differ in case from the masks below on purpose. Reports/Sub/deep.fr3 sits one
  // folder too deep for Reports\*.FR3, and readme.txt and Data/c.dat fit no mask, so these three
  // must end up among the unselected files.
  for (const char* name : {"MainController.exe", "Controls.OCX", "Qel2Clnt.ini", "UPDATER.EXE",
                           "Reports/a.fr3", "Reports/Sub/deep.fr3", "readme.txt", "Data/c.dat"}) {
    // Names such as Reports/Sub/deep.fr3 need their folders first; where the folder already exists
    // this call changes nothing.
    stdfs::create_directories((dir / "release" / name).parent_path());
    WriteFile(dir / "release" / name, "x");
  }
  ReleaseSettings release;
  release.folder = (dir / "release").string();
  // Two entries cover the empty cases: *.bpl matches no file and must show "(no file)", while
  // EMPTY has neither masks, caption nor REQUIRED and must show "(no mask)", an empty caption and
  // "optional".
  release.resource_description =
      "<RESOURCELIST><RESOURCE>"
      "<RESOURCE NAME=\"UPDATER\" CAPTION=\"Обновление\" REQUIRED=\"1\"><ITEM>"
      "<ITEM PATH=\"UPDATER.EXE\"/></ITEM></RESOURCE>"
      "<RESOURCE NAME=\"CLIENT\" CAPTION=\"Клиент\" REQUIRED=\"1\"><ITEM>"
      "<ITEM PATH=\"MAINCONTROLLER.EXE\"/><ITEM PATH=\"*.ocx\"/><ITEM PATH=\"Reports\\*.FR3\"/>"
      "<ITEM PATH=\"*.bpl\"/></ITEM></RESOURCE>"
      "<RESOURCE NAME=\"INI\" CAPTION=\"Настройки\"><ITEM><ITEM PATH=\"*.INI\"/></ITEM></RESOURCE>"
      "<RESOURCE NAME=\"EMPTY\"/>"
      "</RESOURCE></RESOURCELIST>";
  // The whole text is compared, so order and spelling count. A mask is shown as the description
  // spells it and a file as the disk does: MAINCONTROLLER.EXE above MainController.exe. The
  // unselected files are ordered without regard to case: by bytes, Reports would come before
  // readme.txt.
  EXPECT_EQ(
      ListRelease(release),
      "Release folder " + release.folder +
          "\n"
          "Resource UPDATER \"Обновление\", required, never updated (the updater's own files)\n"
          "  UPDATER.EXE\n"
          "    UPDATER.EXE\n"
          "Resource CLIENT \"Клиент\", required\n"
          "  MAINCONTROLLER.EXE\n"
          "    MainController.exe\n"
          "  *.ocx\n"
          "    Controls.OCX\n"
          "  Reports\\*.FR3\n"
          "    Reports\\a.fr3\n"
          "  *.bpl\n"
          "    (no file)\n"
          "Resource INI \"Настройки\", optional\n"
          "  *.INI\n"
          "    Qel2Clnt.ini\n"
          "Resource EMPTY \"\", optional\n"
          "  (no mask)\n"
          "Files no mask selects\n"
          "  Data\\c.dat\n"
          "  readme.txt\n"
          "  Reports\\Sub\\deep.fr3\n"
          "Release manifest\n"
          "  none: no release.manifest in the release folder (updaters with PublisherKeys set "
          "refuse the release)\n");
}

// The listing's last part and the server's log line tell whether the release is the one its
// manifest lists, as it stands when they are made; the signature is checked only against keys
// given.
TEST(ReleaseListingTest, TellsWhetherTheReleaseMatchesItsManifest) {
  const Ed25519KeyPair publisher = GenerateEd25519Key();
  const Ed25519KeyPair other = GenerateEd25519Key();
  // A day ahead of the clock, so the manifest cannot expire while the test runs.
  const std::int64_t later = static_cast<std::int64_t>(std::time(nullptr)) + 86400;
  // A fixed moment, 2023-11-14T22:13:20Z, so the expired case can spell its expected text out
  // literally.
  const std::int64_t past = 1700000000;
  struct Case {
    const char* name;
    // Writes the manifest (given the manifest of the release as made) and changes the release.
    std::function<void(const stdfs::path&, ReleaseManifest)> prepare;
    // Passed to ListRelease only. ManifestLogLine gets no keys, which is why the expected log
    // texts say nothing about the signature.
    std::vector<std::string> keys;
    std::string section;  // after "Release manifest\n"
    std::string log;      // after "release <folder>: "
  };
  // Makes a prepare step that signs the manifest with the given key. The key is held by pointer,
  // so the key pairs must outlive the cases; they are declared before them.
  const auto sign = [](const SecretText* key, std::int64_t expires) {
    return [key, expires](const stdfs::path& release, ReleaseManifest manifest) {
      // The manifest arrives by value, so the expiry is set on this step's own copy before the
      // text is signed.
      manifest.expires = expires;
      WriteFile(release / "release.manifest", SignedManifestText(manifest, *key));
    };
  };
  // Changes with each run, so the expected texts are built from it.
  const std::string until = ManifestTimeText(later);
  const Case cases[] = {
      {"no manifest",
       [](const stdfs::path&, ReleaseManifest) {},
       {},
       "  none: no release.manifest in the release folder (updaters with PublisherKeys set "
       "refuse the release)\n",
       "no release.manifest (updaters with PublisherKeys set refuse the release)"},
      {"damaged",
       [](const stdfs::path& release, ReleaseManifest) {
         WriteFile(release / "release.manifest", "release-manifest 1\nserial seven\n");
       },
       {publisher.public_key},
       "  does not read: Манифест выпуска повреждён: строка 2: ",
       "release.manifest does not read: Манифест выпуска повреждён: строка 2: "},
      {"signed, no key given",
       sign(&publisher.private_key_pem, later),
       {},
       "  serial 7, expires " + until +
           ", 2 files\n"
           "  signature not checked (no --public-key given)\n"
           "  the release's files match it\n",
       "manifest serial 7, expires " + until + ", matches the release's files"},
      {"signed by the second key given",
       sign(&publisher.private_key_pem, later),
       {other.public_key, publisher.public_key},
       "  serial 7, expires " + until +
           ", 2 files\n"
           "  signed by key 2 of the 2 given\n"
           "  the release's files match it\n",
       "manifest serial 7, expires " + until + ", matches the release's files"},
      {"another key's, expired, the release changed since",
       [&](const stdfs::path& release, ReleaseManifest manifest) {
         // Signing comes before the changes below, so the manifest still describes the release as
         // it was. The three changes then give one difference of each kind: changed, missing and
         // unlisted.
         sign(&other.private_key_pem, past)(release, std::move(manifest));
         WriteFile(release / "MainController.exe", "changed");
         stdfs::remove(release / "Reports" / "a.fr3");
         WriteFile(release / "new.txt", "added");
       },
       {publisher.public_key},
       "  serial 7, EXPIRED 2023-11-14T22:13:20Z (sign the release again), 2 files\n"
       "  NOT signed by any key given\n"
       "  changed \\MainController.exe\n"
       "  unlisted \\new.txt\n"
       "  missing \\Reports\\a.fr3\n",
       "manifest serial 7, EXPIRED 2023-11-14T22:13:20Z, does not match the release's files: 1 "
       "changed, 1 missing, 1 unlisted (appserver --list-release names them)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so files changed or removed by one cannot affect the next.
    TempDir dir;
    const stdfs::path release = dir / "release";
    stdfs::create_directories(release / "Reports");
    WriteFile(release / "MainController.exe", "client");
    WriteFile(release / "Reports" / "a.fr3", "report");
    ReleaseManifest manifest;
    manifest.serial = 7;
    // Taken before prepare runs, so it holds just the two files written above, the "2 files" of
    // the expected texts, and not release.manifest itself. The function takes a Windows path,
    // hence the conversion.
    manifest.files = ManifestFilesOf(fs::WindowsPath(release.string()));
    c.prepare(release, std::move(manifest));

    ReleaseSettings settings;
    settings.folder = release.string();
    settings.resource_description =
        "<RESOURCELIST><RESOURCE><RESOURCE NAME=\"CLIENT\" REQUIRED=\"1\"><ITEM>"
        "<ITEM PATH=\"*.exe\"/></ITEM></RESOURCE></RESOURCE></RESOURCELIST>";
    // The listing is made after prepare, so it sees the release as changed, not as signed.
    const std::string listing = ListRelease(settings, c.keys);
    const std::size_t section = listing.find("Release manifest\n");
    // Must stop the test here: with npos, the section + 17 below would wrap round to 16 and cut
    // the text at a meaningless place.
    ASSERT_NE(section, std::string::npos) << listing;
    // The manifest is no release file that a mask might have missed.
    EXPECT_EQ(listing.substr(0, section).find("release.manifest"), std::string::npos) << listing;
    // 17 is the length of "Release manifest\n": 16 characters and the line break. What remains
    // runs to the end of the listing, so the exact comparison below also shows that nothing
    // follows this part.
    const std::string told = listing.substr(section + 17);
    const std::string line = ManifestLogLine(settings.folder);
    const std::string prefix = "release " + settings.folder + ": ";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    // The name is a char pointer; the std::string makes this a comparison of text rather than of
    // addresses.
    if (c.name == std::string("damaged")) {  // the reader's own reason follows
      EXPECT_TRUE(told.starts_with(c.section)) << told;
      EXPECT_TRUE(line.substr(prefix.size()).starts_with(c.log)) << line;
    } else {
      EXPECT_EQ(told, c.section);
      EXPECT_EQ(line.substr(prefix.size()), c.log);
    }
  }
}

// PublisherKeys' form: keys separated by ";", blanks and empty entries left out; anything else
// is refused with the entry named.
TEST(ReleaseListingTest, ReadsPublicKeysAsPublisherKeysHoldsThem) {
  const std::string a = GenerateEd25519Key().public_key;
  const std::string b = GenerateEd25519Key().public_key;
  EXPECT_EQ(PublicKeysOf(a), std::vector<std::string>{a});
  // Blanks around a key go, and so do the empty entries made by ";;" and the final ";". The order
  // is kept, which matters because the listing names a key by its position, as in "signed by key 2
  // of the 2 given".
  EXPECT_EQ(PublicKeysOf(" " + a + " ;;" + b + ";"), (std::vector<std::string>{a, b}));
  // Text that yields no key at all is refused, not read as an empty list. One bad entry refuses
  // the whole text even after a good key, and a key cut to its first 40 characters is refused too.
  for (const std::string& bad :
       {std::string(), std::string(" ; "), a + ";notakey", a.substr(0, 40)}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(PublicKeysOf(bad), Exception);
  }
}

}  // namespace
}  // namespace sarnol::testing
