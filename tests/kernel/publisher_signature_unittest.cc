#include "client/kernel/codecs/publisher_signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/expect_error.h"

namespace sarnol {
namespace {

using testing::ExpectError;
using ::testing::HasSubstr;

TEST(PublisherSignatureTest, DigestsAndKeys) {
  EXPECT_EQ(Sha256Hex(Sha256Of("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher pieces;
  pieces.Update("a");
  pieces.Update("bc");
  EXPECT_EQ(pieces.Finish(), Sha256Of("abc"));
  // The hasher starts anew after Finish.
  EXPECT_EQ(pieces.Finish(), Sha256Of(""));
  Sha256Digest back{};
  EXPECT_TRUE(Sha256FromHex(Sha256Hex(Sha256Of("x")), back));
  EXPECT_EQ(back, Sha256Of("x"));
  EXPECT_FALSE(Sha256FromHex(std::string(64, 'g'), back));
  EXPECT_FALSE(Sha256FromHex("ab", back));
  EXPECT_FALSE(
      Sha256FromHex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", back));

  const Ed25519KeyPair key = GenerateEd25519Key();
  EXPECT_THAT(key.private_key_pem.Text(), HasSubstr("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(Ed25519PublicKeyOf(key.private_key_pem), key.public_key);
  EXPECT_TRUE(IsEd25519PublicKey(key.public_key));
  const std::string signature = Ed25519Sign(key.private_key_pem, "message");
  EXPECT_TRUE(Ed25519Verify(key.public_key, "message", signature));
  EXPECT_FALSE(Ed25519Verify(key.public_key, "messagE", signature));
  EXPECT_FALSE(Ed25519Verify(GenerateEd25519Key().public_key, "message", signature));

  for (const char* bad : {"", "not base64!", "AAAA", "c2hvcnQ="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsEd25519PublicKey(bad));
    ExpectError<SignatureError>([&] { Ed25519Verify(bad, "m", signature); },
                                HasSubstr("не является ключом Ed25519"));
  }
  SecretText not_a_key(
      std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
  ExpectError<SignatureError>([&] { Ed25519Sign(not_a_key, "m"); },
                              HasSubstr("не является закрытым ключом"));
}

}  // namespace
}  // namespace sarnol
