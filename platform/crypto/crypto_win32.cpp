// The crypto module over CNG (bcrypt), Windows' own cryptography.
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <algorithm>
#include <climits>

#include "platform/crypto/crypto.h"

namespace portavo::crypto {
namespace {

// CNG counts in ULONG; larger pieces go in parts.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

// Warnings and errors have the top bit set and are negative as NTSTATUS. Success and informational
// codes are zero or more, so a comparison with 0 alone would be too strict.
bool Succeeded(NTSTATUS status) { return status >= 0; }

// An algorithm provider, closed with the object.
class Provider {
 public:
  // A failed open is not reported here: it shows as a null get(), which the users of a Provider
  // test before they go on.
  Provider(const wchar_t* algorithm, ULONG flags) {
    if (!Succeeded(::BCryptOpenAlgorithmProvider(&handle_, algorithm, nullptr, flags))) {
      handle_ = nullptr;
    }
  }
  ~Provider() {
    if (handle_ != nullptr) {
      ::BCryptCloseAlgorithmProvider(handle_, 0);
    }
  }
  // A copy would close the same handle twice.
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// A hash or HMAC object of `provider`, keyed with `key` for an HMAC.
struct HashState {
  // The hash has to go before its provider. ~HashState destroys it in its body, and members such
  // as this one end only after that.
  Provider provider;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;

  HashState(const wchar_t* algorithm, ULONG flags) : provider(algorithm, flags) {}
  ~HashState() { Destroy(); }

  // Also starts over: the old hash object is destroyed first, else its handle would leak when
  // Sha256::Final calls this again. The null buffer of size 0 leaves the memory of the hash object
  // to CNG.
  bool Create(Bytes key) {
    Destroy();
    // CNG does not write the key; its parameter is not const.
    ok = provider.get() != nullptr &&
         Succeeded(::BCryptCreateHash(provider.get(), &hash, nullptr, 0,
                                      const_cast<PUCHAR>(key.data()),
                                      static_cast<ULONG>(key.size()), 0));
    // Keeps Destroy from being given a handle that was not created.
    if (!ok) {
      hash = nullptr;
    }
    return ok;
  }
  void Destroy() {
    if (hash != nullptr) {
      ::BCryptDestroyHash(hash);
      hash = nullptr;
    }
  }
  bool Update(Bytes data) {
    for (std::size_t done = 0; ok && done < data.size();) {
      const std::size_t piece = std::min(data.size() - done, kMaxPiece);
      // Once a piece fails, `ok` is false and the loop ends; Finish then fails as well, without
      // calling CNG.
      ok = Succeeded(::BCryptHashData(hash, const_cast<PUCHAR>(data.data() + done),
                                      static_cast<ULONG>(piece), 0));
      done += piece;
    }
    return ok;
  }
  // CNG wants the exact length of the hash here, 32 bytes for SHA-256 and 20 for SHA-1, which the
  // Digest types provide.
  bool Finish(MutableBytes digest) {
    ok = ok &&
         Succeeded(::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
    return ok;
  }
};

}  // namespace

bool RandomBytes(MutableBytes out) {
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t piece = std::min(out.size() - done, kMaxPiece);
    // The flag goes with the null handle: the system's preferred generator is used and no provider
    // has to be opened.
    if (!Succeeded(::BCryptGenRandom(nullptr, out.data() + done, static_cast<ULONG>(piece),
                                     BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      Wipe(out.data(), out.size());
      return false;
    }
    done += piece;
  }
  return true;
}

void Wipe(void* data, std::size_t size) {
  if (size > 0) {
    ::SecureZeroMemory(data, size);
  }
}

// XOR gives 0 only for equal bytes, and OR keeps any bit once set: 'e' against 'E' is 0x65 ^ 0x45
// = 0x20, so the result stays nonzero whatever follows. `volatile` keeps the compiler from turning
// the loop into one that stops early.
bool EqualInConstantTime(Bytes a, Bytes b) {
  if (a.size() != b.size()) {
    return false;
  }
  // Every byte is looked at, whatever the earlier ones were.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = static_cast<unsigned char>(difference | (a[i] ^ b[i]));
  }
  return difference == 0;
}

// An empty key, because this provider is opened without the HMAC flag. The object is hashing as
// soon as it is built, if `ok` says so.
struct Sha256::State : HashState {
  State() : HashState(BCRYPT_SHA256_ALGORITHM, 0) { Create({}); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;

bool Sha256::ok() const { return state_->ok; }
bool Sha256::Update(Bytes data) { return state_->Update(data); }

bool Sha256::Final(Digest& digest) {
  // A finished hash cannot go on: a new one takes its place.
  return state_->Finish(digest) && state_->Create({});
}

// The flag makes BCryptCreateHash compute an HMAC with the key it is given. Create is left to the
// HmacSha1 constructor, which has the key; until then `ok` is false.
struct HmacSha1::State : HashState {
  State() : HashState(BCRYPT_SHA1_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG) {}
};

HmacSha1::HmacSha1(Bytes key) : state_(std::make_unique<State>()) {
  static const unsigned char kNoKey = 0;
  // Replaces the possibly null pointer of an empty span by a valid one; the length stays 0.
  state_->Create(key.empty() ? Bytes(&kNoKey, 0) : key);
}

HmacSha1::~HmacSha1() = default;

bool HmacSha1::ok() const { return state_->ok; }
bool HmacSha1::Update(Bytes data) { return state_->Update(data); }

bool HmacSha1::Final(Digest& digest) {
  const bool ok = state_->Finish(digest);
  // Unlike Sha256::Final, no new hash is created, so Update and Final fail from here on. The
  // finished hash object is kept until the State ends.
  state_->ok = false;
  return ok;
}

bool Pbkdf2HmacSha1(Bytes passphrase, Bytes salt, unsigned iterations, MutableBytes out) {
  // Not const, since CNG takes both pointers as non-const. It stands in for an empty passphrase or
  // salt, with length 0.
  static unsigned char nothing = 0;
  const Provider provider(BCRYPT_SHA1_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  // The sizes are checked before they are narrowed to ULONG. `iterations` needs no upper limit, as
  // CNG takes a 64-bit count. The provider must be an HMAC one, since it serves as the
  // pseudorandom function of PBKDF2.
  const bool ok =
      provider.get() != nullptr && iterations >= 1 && passphrase.size() <= kMaxPiece &&
      salt.size() <= kMaxPiece && out.size() <= kMaxPiece &&
      Succeeded(::BCryptDeriveKeyPBKDF2(
          provider.get(), passphrase.empty() ? &nothing : const_cast<PUCHAR>(passphrase.data()),
          static_cast<ULONG>(passphrase.size()),
          salt.empty() ? &nothing : const_cast<PUCHAR>(salt.data()),
          static_cast<ULONG>(salt.size()), iterations, out.data(), static_cast<ULONG>(out.size()),
          0));
  if (!ok) {
    Wipe(out.data(), out.size());
  }
  return ok;
}

struct AesBlockEncryptor::State {
  Provider provider{BCRYPT_AES_ALGORITHM, 0};
  BCRYPT_KEY_HANDLE key = nullptr;
  bool ok = false;
  // The key is destroyed in the body, before `provider` closes as a member.
  ~State() {
    if (key != nullptr) {
      ::BCryptDestroyKey(key);
    }
  }
};

AesBlockEncryptor::AesBlockEncryptor(Bytes key) : state_(std::make_unique<State>()) {
  static const wchar_t kEcb[] = BCRYPT_CHAIN_MODE_ECB;
  State& state = *state_;
  // The order is needed: the key takes over the chaining mode that the provider has when it is
  // generated, so ECB is set first. A wrong key size ends the chain before CNG is called.
  state.ok = (key.size() == 16 || key.size() == 24 || key.size() == 32) &&
             state.provider.get() != nullptr &&
             Succeeded(::BCryptSetProperty(state.provider.get(), BCRYPT_CHAINING_MODE,
                                           reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(kEcb)),
                                           sizeof kEcb, 0)) &&
             Succeeded(::BCryptGenerateSymmetricKey(state.provider.get(), &state.key, nullptr, 0,
                                                    const_cast<PUCHAR>(key.data()),
                                                    static_cast<ULONG>(key.size()), 0));
  // Keeps ~State from destroying a key that was not generated.
  if (!state.ok) {
    state.key = nullptr;
  }
}

AesBlockEncryptor::~AesBlockEncryptor() = default;

bool AesBlockEncryptor::ok() const { return state_->ok; }

bool AesBlockEncryptor::EncryptInPlace(MutableBytes blocks) {
  if (!state_->ok || blocks.size() % kBlockSize != 0) {
    return false;
  }
  for (std::size_t done = 0; done < blocks.size();) {
    // The limit of 2^30 is a multiple of 16, so each piece is made of whole blocks.
    const std::size_t piece = std::min(blocks.size() - done, kMaxPiece);
    ULONG written = 0;
    // Input and output may be the same buffer: the encryption is in place.
    unsigned char* at = blocks.data() + done;
    // ECB has no initialization vector, hence the null and 0. The last argument asks for no
    // padding, so the output is as long as the input and any other count is a failure.
    if (!Succeeded(::BCryptEncrypt(state_->key, at, static_cast<ULONG>(piece), nullptr, nullptr, 0,
                                   at, static_cast<ULONG>(piece), &written, 0)) ||
        written != piece) {
      // Pieces before this one may already be encrypted, so the object is not used further.
      state_->ok = false;
      return false;
    }
    done += piece;
  }
  return true;
}

}  // namespace portavo::crypto
