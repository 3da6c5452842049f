/*
 * Checks the signed text form of a release manifest: a ReleaseManifest is signed into text, read
 * back through VerifyManifest with a list of accepted public keys, and compared with what went in.
 * ParseManifest takes the text alone, so the layout cases need no keys and can use a dummy
 * signature. The last test covers the rules for file names and UTC times that manifest lines rely
 * on. Expected messages are the Russian texts themselves, so rewording one means changing it here
 * too.
 */
#include "client/updater/2_description/release_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/expect_error.h"

namespace sarnol {
namespace {

using testing::ExpectError;
using ::testing::HasSubstr;

// The second entry is the awkward one: its name holds a space and Cyrillic letters, and its size
// is 0 with the hash of empty content.
ReleaseManifest TwoFiles() {
  ReleaseManifest manifest;
  manifest.serial = 42;
  manifest.expires = 1801562400;  // 2027-02-02T10:00:00Z
  manifest.files = {{"\\MainController.exe", 5, Sha256Of("hello")},
                    {"\\BIN\\Отчёт 1.dll", 0, Sha256Of("")}};
  return manifest;
}

TEST(ReleaseManifestTest, ASignedManifestVerifiesByItsKeyAlone) {
  const Ed25519KeyPair old_key = GenerateEd25519Key();
  const Ed25519KeyPair new_key = GenerateEd25519Key();
  const std::string text = SignedManifestText(TwoFiles(), new_key.private_key_pem);
  EXPECT_THAT(text, HasSubstr("serial 42\nexpires 2027-02-02T10:00:00Z\nfile 5 "
                              "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824 "
                              "\\MainController.exe\n"));

  // During a change of keys both are trusted; the signer is told.
  std::size_t signer = 99;
  const ReleaseManifest read =
      VerifyManifest(text, {old_key.public_key, new_key.public_key}, &signer);
  // The signer is the index in the key list passed in: new_key stands second, hence 1. The
  // starting value 99 shows that the call really wrote it.
  EXPECT_EQ(signer, 1u);
  EXPECT_EQ(read.serial, 42);
  EXPECT_EQ(read.expires, 1801562400);
  EXPECT_EQ(read.files, TwoFiles().files);
  // Lookup ignores case for Cyrillic letters as well as Latin ones, and the entry found keeps the
  // spelling of the manifest.
  ASSERT_NE(read.Find("\\bin\\отчЁт 1.DLL"), nullptr);
  EXPECT_EQ(read.Find("\\bin\\отчЁт 1.DLL")->name, "\\BIN\\Отчёт 1.dll");
  // A name without its extension is no match: Find wants the whole name, not a prefix.
  EXPECT_EQ(read.Find("\\MainController"), nullptr);

  // A wrong key, an empty key list and altered text all end in the same message.
  const auto untrusted = [&](const std::string& changed, const std::vector<std::string>& keys) {
    ExpectError<ManifestError>([&] { VerifyManifest(changed, keys); },
                               "Манифест выпуска не подписан доверенным ключом издателя");
  };
  untrusted(text, {old_key.public_key});
  untrusted(text, {});
  // One changed byte of the body or of the signature.
  std::string body_changed = text;
  // Offset 8 is the second digit, so 42 becomes 43. The body stays well formed, and only the
  // signature can give the change away.
  body_changed[body_changed.find("serial 42") + 8] = '3';
  untrusted(body_changed, {new_key.public_key});
  std::string signature_changed = text;
  // "signature " is 10 characters long, so this is the third character of the base64 text.
  // Swapping one letter for another keeps it valid base64, so the refusal comes from verification
  // and not from decoding.
  const std::size_t at = signature_changed.find("signature ") + 12;
  signature_changed[at] = signature_changed[at] == 'A' ? 'B' : 'A';
  untrusted(signature_changed, {new_key.public_key});
}

TEST(ReleaseManifestTest, LayoutFaultsNameTheirLine) {
  const std::string head = "release-manifest 1\nserial 1\nexpires 2027-02-02T10:00:00Z\n";
  const std::string file =
      "file 5 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824 \\a.exe\n";
  const std::string signature = "signature AAAA\n";
  struct Case {
    std::string text;
    std::string message;
  };
  // Texts with no signature line at all get a message without a line number. The others stop at
  // the faulty line, even where the signature is missing too. The pair \a.exe and \A.EXE counts as
  // one file listed twice.
  const Case cases[] = {
      {"", "Манифест выпуска не подписан"},
      {head + file, "Манифест выпуска не подписан"},
      {"release-manifest 2\n", "строка 1: это не манифест выпуска"},
      {"release-manifest 1\nserial -1\n", "строка 2: номер выпуска не является числом"},
      {"release-manifest 1\nserial 07\n", "строка 2: номер выпуска не является числом"},
      {"release-manifest 1\nexpires 2027-02-02T10:00:00Z\n", "строка 2: неизвестная строка"},
      {"release-manifest 1\nserial 1\nexpires 2027-02-30T10:00:00Z\n",
       "строка 3: срок действия не является временем UTC"},
      {head + "file 5 abc \\a.exe\n", "строка 4: строка файла не из размера, SHA-256 и имени"},
      {head + "file x " + std::string(64, '0') + " \\a.exe\n",
       "строка 4: строка файла не из размера, SHA-256 и имени"},
      {head + "file 5 " + std::string(64, '0') + " a.exe\n", "строка 4: недопустимое имя файла"},
      {head + "file 5 " + std::string(64, '0') + " \\..\\a.exe\n",
       "строка 4: недопустимое имя файла"},
      {head + file + "file 1 " + std::string(64, '0') + " \\A.EXE\n",
       "строка 5: файл указан дважды: \\A.EXE"},
      {head + file + "signature %%%\n", "строка 5: подпись не в base64"},
      {head + file + signature + file, "строка 6: текст после подписи"},
      {head + "file 5 " + std::string(64, '0') + " \\a.exe\r\n", "строка 4: возврат каретки"},
      {head + file + "signature AAAA", "строка 5: нет конца строки"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ExpectError<ManifestError>([&] { ParseManifest(c.text); }, HasSubstr(c.message));
  }
  // One byte over the limit. The text is no manifest either, so the size message shows that the
  // limit is reported ahead of layout faults.
  ExpectError<ManifestError>([&] { ParseManifest(std::string(kMaxManifestSize + 1, 'x')); },
                             "Манифест выпуска больше 32 МБ");
}

TEST(ReleaseManifestTest, NamesAndTimes) {
  for (const char* good : {"\\a", "\\BIN\\Отчёт 1.dll", "\\a.b\\c d"}) {
    EXPECT_TRUE(IsManifestFileName(good)) << good;
  }
  // Refused are names without a leading backslash, empty or dot segments, a slash, colon, tab or
  // wildcard, and a byte that is not valid UTF-8.
  for (const char* bad : {"", "\\", "a", "\\a\\", "\\a\\\\b", "\\.\\a", "\\a\\..", "\\a/b", "\\c:x",
                          "\\a\tb", "\\a?", "\\\xff"}) {
    EXPECT_FALSE(IsManifestFileName(bad)) << bad;
  }
  // The writing side applies the name rule as well, so a manifest with such a name yields no body
  // to sign.
  ReleaseManifest manifest = TwoFiles();
  manifest.files.push_back({"\\..\\x", 1, {}});
  ExpectError<ManifestError>([&] { ManifestBody(manifest); },
                             "Имя файла не может войти в манифест выпуска: \\..\\x");

  // The epoch itself, a leap day in a century year, and the last second of 2099.
  for (const std::int64_t seconds : {std::int64_t{0}, std::int64_t{951782400} /* 2000-02-29 */,
                                     std::int64_t{1801562400}, std::int64_t{4102444799}}) {
    // Starts at -1 so that a conversion that left it untouched would fail even for 0 seconds.
    std::int64_t back = -1;
    EXPECT_TRUE(ManifestTimeFromText(ManifestTimeText(seconds), back)) << seconds;
    EXPECT_EQ(back, seconds);
  }
  EXPECT_EQ(ManifestTimeText(951782400), "2000-02-29T00:00:00Z");
  std::int64_t ignored = 0;
  // In turn: before the epoch, 29 February in a common year, month 13, hour 24, a space in place
  // of T, and no closing Z.
  for (const char* bad : {"1969-12-31T23:59:59Z", "2027-02-29T00:00:00Z", "2027-13-01T00:00:00Z",
                          "2027-01-01T24:00:00Z", "2027-01-01 00:00:00Z", "2027-01-01T00:00:00"}) {
    EXPECT_FALSE(ManifestTimeFromText(bad, ignored)) << bad;
  }
}

}  // namespace
}  // namespace sarnol
