// Known answers from the standards (FIPS 180-2 for SHA-256, RFC 2202 for
// HMAC-SHA1, RFC 6070 for PBKDF2-HMAC-SHA1, FIPS-197 for AES), so that both
// builds compute what every other implementation computes.
#include "platform/crypto/crypto.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace portavo::crypto {
namespace {

// The result only points into `text`. A temporary string lasts until the end of the full
// expression, long enough for a call argument but not for a stored Bytes.
Bytes AsBytes(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Two lowercase digits a byte, high half first: 0xba gives "ba". The expected values in the tables
// must be lowercase too, as they are compared as text.
std::string Hex(Bytes bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

// Reads two digits at a time, so "4a65" gives 0x4a, 0x65; an odd last digit would be dropped
// without notice.
std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

TEST(CryptoTest, Sha256KnownAnswers) {
  struct Case {
    const char* name;
    std::string data;
    std::size_t piece;  // fed in pieces of this size; 0: at once
    const char* digest;
  };
  const Case cases[] = {
      {"empty", "", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", 0, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 0,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a, in pieces of 999", std::string(1000000, 'a'), 999,
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  Sha256 hash;  // one object for all: Final starts a new hash
  ASSERT_TRUE(hash.ok());
  for (const Case& c : cases) {
    const Bytes data = AsBytes(c.data);
    // For the empty text `piece` is 0, which is harmless only because the loop below does not run
    // then; with data left, a step of 0 would not end. The million bytes in pieces of 999 make
    // 1002 updates, the last of a single byte (1001 * 999 = 999999), and the pieces do not line up
    // with the 64-byte blocks of SHA-256.
    const std::size_t piece = c.piece == 0 ? data.size() : c.piece;
    for (std::size_t at = 0; at < data.size(); at += piece) {
      ASSERT_TRUE(hash.Update(data.subspan(at, std::min(piece, data.size() - at)))) << c.name;
    }
    Sha256::Digest digest{};
    // Also prepares `hash` for the next case, so a wrong restart shows up as a wrong digest in the
    // case after it.
    ASSERT_TRUE(hash.Final(digest)) << c.name;
    EXPECT_EQ(Hex(digest), c.digest) << c.name;
  }
}

TEST(CryptoTest, HmacSha1KnownAnswers) {
  struct Case {
    const char* name;
    std::vector<unsigned char> key;
    std::string data;
    const char* code;
  };
  // The key of case 4: the 25 bytes 0x01 to 0x19.
  std::vector<unsigned char> counting;
  for (unsigned char i = 1; i <= 25; ++i) {
    counting.push_back(i);
  }
  const Case cases[] = {
      {"1", std::vector<unsigned char>(20, 0x0b), "Hi There",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"2", FromHex("4a656665"), "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"3", std::vector<unsigned char>(20, 0xaa), std::string(50, '\xdd'),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"4", counting, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"5", std::vector<unsigned char>(20, 0x0c), "Test With Truncation",
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {"6, key longer than a block", std::vector<unsigned char>(80, 0xaa),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"7, key and data longer than a block", std::vector<unsigned char>(80, 0xaa),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const Case& c : cases) {
    HmacSha1 mac(c.key);
    ASSERT_TRUE(mac.ok()) << c.name;
    // In two pieces, to see the streaming.
    const Bytes data = AsBytes(c.data);
    // For "Hi There" the cut falls at 8 / 3 = 2: two bytes here and six in the next call.
    ASSERT_TRUE(mac.Update(data.first(data.size() / 3))) << c.name;
    ASSERT_TRUE(mac.Update(data.subspan(data.size() / 3))) << c.name;
    HmacSha1::Digest code{};
    ASSERT_TRUE(mac.Final(code)) << c.name;
    EXPECT_EQ(Hex(code), c.code) << c.name;
    // `data` must not be empty for this check to mean the same as in use: it shows that bytes
    // given after Final are refused and not quietly added to a new code.
    EXPECT_FALSE(mac.Update(data)) << c.name << ": one code per object";
  }
}

TEST(CryptoTest, Pbkdf2HmacSha1KnownAnswers) {
  struct Case {
    const char* name;
    std::string passphrase;
    std::string salt;
    unsigned iterations;
    const char* key;
  };
  // Case 6 gives its lengths explicitly, as a string built from the literal alone would end at the
  // zero byte. It shows that passphrase and salt are taken by length and not as C strings.
  const Case cases[] = {
      {"1", "password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"2", "password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"3", "password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"5, longer than one block of output", "passwordPASSWORDpassword",
       "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {"6, zero bytes inside", std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const Case& c : cases) {
    // The length of the expected text sets how much is derived: 40 digits ask for 20 bytes, one
    // HMAC-SHA1 output. Case 5 asks for 25 bytes, which takes a second output block, and case 6
    // for 16, which cuts the first one short.
    std::vector<unsigned char> key(std::string(c.key).size() / 2);
    ASSERT_TRUE(Pbkdf2HmacSha1(AsBytes(c.passphrase), AsBytes(c.salt), c.iterations, key))
        << c.name;
    EXPECT_EQ(Hex(key), c.key) << c.name;
  }
}

TEST(CryptoTest, AesKnownAnswersOverManyBlocks) {
  struct Case {
    const char* name;
    std::size_t keySize;
    const char* ciphertext;
  };
  const Case cases[] = {
      {"AES-128", 16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"AES-192", 24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"AES-256", 32, "8ea2b7ca516745bfeafc49904b496089"},
  };
  const std::vector<unsigned char> plain = FromHex("00112233445566778899aabbccddeeff");
  for (const Case& c : cases) {
    std::vector<unsigned char> key;
    // The key counts up from 0: 00 01 02 and so on, to 0f, 17 or 1f by key size.
    for (std::size_t i = 0; i < c.keySize; ++i) {
      key.push_back(static_cast<unsigned char>(i));
    }
    AesBlockEncryptor aes(key);
    ASSERT_TRUE(aes.ok()) << c.name;
    // 1000 blocks at once: each one encrypted on its own.
    std::vector<unsigned char> blocks;
    for (int i = 0; i < 1000; ++i) {
      blocks.insert(blocks.end(), plain.begin(), plain.end());
    }
    ASSERT_TRUE(aes.EncryptInPlace(blocks)) << c.name;
    // Equal plaintext blocks must give equal ciphertext in ECB. A mode that chains blocks could
    // still get the first one right, but the last would differ.
    EXPECT_EQ(Hex(Bytes(blocks).first(16)), c.ciphertext) << c.name;
    EXPECT_EQ(Hex(Bytes(blocks).last(16)), c.ciphertext) << c.name;
    // One byte more than a block. The call must refuse it as a whole and not encrypt the 16 bytes
    // that would fit.
    std::vector<unsigned char> partial(17, 0);
    EXPECT_FALSE(aes.EncryptInPlace(partial)) << c.name << ": not whole blocks";
    EXPECT_EQ(partial, std::vector<unsigned char>(17, 0)) << c.name;
  }
  // 20 lies between two valid sizes, so rounding to a neighbour would show here.
  EXPECT_FALSE(AesBlockEncryptor(std::vector<unsigned char>(20, 1)).ok()) << "no AES key size";
}

TEST(CryptoTest, ComparisonRandomBytesAndSecrets) {
  const std::string a = "verifier and code";
  // The unequal cases differ in the last byte, in the first byte and in length. Only the answers
  // are checked here, not the time taken.
  EXPECT_TRUE(EqualInConstantTime(AsBytes(a), AsBytes(a)));
  EXPECT_FALSE(EqualInConstantTime(AsBytes(a), AsBytes("verifier and codE")));
  EXPECT_FALSE(EqualInConstantTime(AsBytes(a), AsBytes("Verifier and code")));
  EXPECT_FALSE(EqualInConstantTime(AsBytes(a), AsBytes("verifier")));
  // Default spans hold null pointers, so this also covers the path without data.
  EXPECT_TRUE(EqualInConstantTime({}, {}));

  std::vector<unsigned char> first(32), second(32);
  ASSERT_TRUE(RandomBytes(first));
  ASSERT_TRUE(RandomBytes(second));
  // With a working generator, two equal results or 32 zero bytes have a chance of 2^-256 each, so
  // a failure here means that the buffer was not filled properly.
  EXPECT_NE(first, second);
  EXPECT_NE(first, std::vector<unsigned char>(32, 0));

  SecretBytes secret(AsBytes("key material"));
  EXPECT_EQ(std::string(secret.data(), secret.data() + secret.size()), "key material");
  SecretBytes moved = std::move(secret);
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): moves leave it empty
  EXPECT_EQ(moved.size(), 12u);
  // Wipe zeros the bytes but leaves the size at 12, so they can still be read for the check below;
  // Clear is what empties the object.
  Wipe(moved.data(), moved.size());
  EXPECT_EQ(std::vector<unsigned char>(moved.data(), moved.data() + moved.size()),
            std::vector<unsigned char>(12, 0));
  moved.Clear();
  EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace portavo::crypto
