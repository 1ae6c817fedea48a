// The crypto module over OpenSSL's libcrypto (3.x: the EVP interfaces, so
// that AES-NI and the SHA extensions are used where the processor has them).
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "platform/crypto/crypto.h"

namespace portavo::crypto {
namespace {

// The libraries count in int; larger pieces go in parts.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

}  // namespace

// An empty `out` succeeds without a call to the library. A failure in a later piece wipes the
// earlier ones too, so the caller is not left with a buffer that is random only at its start.
bool RandomBytes(MutableBytes out) {
  for (std::size_t done = 0; done < out.size();) {
    // The cap keeps the cast to int in range: 2.5 GiB goes as 1 GiB, 1 GiB and 512 MiB.
    const std::size_t piece = std::min(out.size() - done, kMaxPiece);
    if (::RAND_bytes(out.data() + done, static_cast<int>(piece)) != 1) {
      Wipe(out.data(), out.size());
      return false;
    }
    done += piece;
  }
  return true;
}

void Wipe(void* data, std::size_t size) {
  // An empty span may carry a null pointer, so size 0 stops here.
  if (size > 0) {
    ::OPENSSL_cleanse(data, size);
  }
}

bool EqualInConstantTime(Bytes a, Bytes b) {
  if (a.size() != b.size()) {
    return false;
  }
  // CRYPTO_memcmp gives 0 for equal bytes and does not tell which side is greater. Two empty spans
  // are equal without their pointers being read.
  return a.empty() || ::CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Sha256::State {
  EVP_MD_CTX* context = ::EVP_MD_CTX_new();
  // Depends on `context` being declared first: members are initialized in the order of their
  // declaration.
  bool ok = context != nullptr && ::EVP_DigestInit_ex(context, ::EVP_sha256(), nullptr) == 1;
  ~State() { ::EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;

bool Sha256::ok() const { return state_->ok; }

bool Sha256::Update(Bytes data) {
  for (std::size_t done = 0; state_->ok && done < data.size();) {
    const std::size_t piece = std::min(data.size() - done, kMaxPiece);
    // A failed piece clears `ok`, which ends the loop and makes later calls of Update and Final
    // fail too.
    state_->ok = ::EVP_DigestUpdate(state_->context, data.data() + done, piece) == 1;
    done += piece;
  }
  return state_->ok;
}

bool Sha256::Final(Digest& digest) {
  unsigned int size = 0;
  // The order matters: the context takes no more data after the final step until it is initialized
  // again. When only that last step fails, the result is false although `digest` is already
  // filled.
  state_->ok = state_->ok && ::EVP_DigestFinal_ex(state_->context, digest.data(), &size) == 1 &&
               size == digest.size() &&
               ::EVP_DigestInit_ex(state_->context, ::EVP_sha256(), nullptr) == 1;
  return state_->ok;
}

struct HmacSha1::State {
  EVP_MAC* mac = ::EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* context = mac != nullptr ? ::EVP_MAC_CTX_new(mac) : nullptr;
  bool ok = false;
  // Both free functions accept null, so a State whose fetch or context failed needs no special
  // case.
  ~State() {
    ::EVP_MAC_CTX_free(context);
    ::EVP_MAC_free(mac);
  }
};

HmacSha1::HmacSha1(Bytes key) : state_(std::make_unique<State>()) {
  if (state_->context == nullptr) {
    return;
  }
  // An array and not a literal, because the parameter takes a pointer to non-const char. Length 0
  // lets the library measure the string itself.
  char digestName[] = "SHA1";
  const OSSL_PARAM params[] = {
      ::OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      ::OSSL_PARAM_construct_end(),
  };
  // A key of no bytes still needs a pointer.
  static const unsigned char kNoKey = 0;
  state_->ok =
      ::EVP_MAC_init(state_->context, key.empty() ? &kNoKey : key.data(), key.size(), params) == 1;
}

HmacSha1::~HmacSha1() = default;

bool HmacSha1::ok() const { return state_->ok; }

bool HmacSha1::Update(Bytes data) {
  for (std::size_t done = 0; state_->ok && done < data.size();) {
    const std::size_t piece = std::min(data.size() - done, kMaxPiece);
    state_->ok = ::EVP_MAC_update(state_->context, data.data() + done, piece) == 1;
    done += piece;
  }
  return state_->ok;
}

bool HmacSha1::Final(Digest& digest) {
  std::size_t size = 0;
  const bool ok = state_->ok &&
                  ::EVP_MAC_final(state_->context, digest.data(), &size, digest.size()) == 1 &&
                  size == digest.size();
  // Set on success as well as on failure, which is what makes the object good for one code only;
  // the result is kept in the local `ok` first.
  state_->ok = false;
  return ok;
}

bool Pbkdf2HmacSha1(Bytes passphrase, Bytes salt, unsigned iterations, MutableBytes out) {
  static const unsigned char kNothing = 0;
  // The limits are checked before the casts to int, and && keeps the library from being called
  // when one is broken. With `iterations` 0, for example, the call goes straight to the wipe
  // below.
  const bool ok =
      iterations >= 1 && iterations <= INT_MAX && passphrase.size() <= kMaxPiece &&
      salt.size() <= kMaxPiece && out.size() <= kMaxPiece &&
      ::PKCS5_PBKDF2_HMAC(
          reinterpret_cast<const char*>(passphrase.empty() ? &kNothing : passphrase.data()),
          static_cast<int>(passphrase.size()), salt.empty() ? &kNothing : salt.data(),
          static_cast<int>(salt.size()), static_cast<int>(iterations), ::EVP_sha1(),
          static_cast<int>(out.size()), out.data()) == 1;
  if (!ok) {
    Wipe(out.data(), out.size());
  }
  return ok;
}

struct AesBlockEncryptor::State {
  EVP_CIPHER_CTX* context = ::EVP_CIPHER_CTX_new();
  bool ok = false;
  ~State() { ::EVP_CIPHER_CTX_free(context); }
};

AesBlockEncryptor::AesBlockEncryptor(Bytes key) : state_(std::make_unique<State>()) {
  const EVP_CIPHER* cipher = key.size() == 16   ? ::EVP_aes_128_ecb()
                             : key.size() == 24 ? ::EVP_aes_192_ecb()
                             : key.size() == 32 ? ::EVP_aes_256_ecb()
                                                : nullptr;
  // A key of another size leaves `cipher` null and ends the chain before the key is read. Padding
  // is off because the data comes in whole blocks and no final call follows.
  state_->ok = cipher != nullptr && state_->context != nullptr &&
               ::EVP_EncryptInit_ex(state_->context, cipher, nullptr, key.data(), nullptr) == 1 &&
               ::EVP_CIPHER_CTX_set_padding(state_->context, 0) == 1;
}

AesBlockEncryptor::~AesBlockEncryptor() = default;

bool AesBlockEncryptor::ok() const { return state_->ok; }

bool AesBlockEncryptor::EncryptInPlace(MutableBytes blocks) {
  // 17 bytes leave a remainder of 1 and are refused before anything is written. An empty span
  // passes and encrypts nothing.
  if (!state_->ok || blocks.size() % kBlockSize != 0) {
    return false;
  }
  for (std::size_t done = 0; done < blocks.size();) {
    // kMaxPiece is 2^30, a multiple of 16, so a cut between pieces falls between blocks. A new
    // limit has to keep that.
    const std::size_t piece = std::min(blocks.size() - done, kMaxPiece);
    int written = 0;
    unsigned char* at = blocks.data() + done;
    if (::EVP_EncryptUpdate(state_->context, at, &written, at, static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(written) != piece) {
      // Earlier pieces may already be encrypted by now, so `blocks` is of no more use to the
      // caller and the object stays failed.
      state_->ok = false;
      return false;
    }
    done += piece;
  }
  return true;
}

}  // namespace portavo::crypto
