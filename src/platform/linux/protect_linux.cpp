#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/files.h"
#include "base/format.h"
#include "platform/platform.h"

namespace brae::platform {
namespace {

using Key = std::array<unsigned char, 32>;

constexpr std::string_view kMagic = "BRP1";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr const char* kKeyFile = "user.key";

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Creates the key exactly once, even when two processes start at the same moment: the file is
// written under a temporary name and linked into place, so nobody reads a half-written key.
base::Error CreateKey(const std::filesystem::path& path) {
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return base::Error("protect: no random key");
  const auto temporary = path.string() + "." + std::to_string(::getpid()) + ".tmp";
  if (auto err = base::WriteFileInPlace(temporary, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()))) {
    return err;
  }
  const int linked = ::link(temporary.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(temporary.c_str());
  if (linked != 0 && link_errno != EEXIST) {
    return base::Errorf("protect: create %s: %s", path.string(), std::strerror(link_errno));
  }
  return {};
}

base::Result<Key> UserKey() {
  const auto dir = base::DataDir();
  if (auto err = base::MakePrivateDir(dir)) return err;
  const auto path = dir / kKeyFile;
  if (!std::filesystem::exists(path)) {
    if (auto err = CreateKey(path)) return err;
  }
  const auto bytes = base::ReadFile(path);
  if (!bytes.ok()) return bytes.error();
  Key key{};
  if (bytes->size() != key.size()) return base::Errorf("protect: %s is damaged", path.string());
  std::memcpy(key.data(), bytes->data(), key.size());
  return key;
}

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

base::Result<std::string> Protect(std::string_view plain) {
  const auto key = UserKey();
  if (!key.ok()) return key.error();
  std::string sealed(kMagic);
  std::string nonce(kNonceSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1) {
    return base::Error("protect: no random nonce");
  }
  sealed += nonce;
  std::string body(plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(body.data());
  int length = 0;
  int final_length = 0;
  const std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), Bytes(nonce)) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), out, &length, Bytes(plain), static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), out + length, &final_length) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                      out + length + final_length) == 1;
  if (!ok) return base::Error("protect: sealing failed");
  return sealed + body;
}

base::Result<std::string> Unprotect(std::string_view sealed) {
  if (sealed.size() < kMagic.size() + kNonceSize + kTagSize || !sealed.starts_with(kMagic)) {
    return base::Error("protect: not protected data");
  }
  const auto key = UserKey();
  if (!key.ok()) return key.error();
  const std::string_view nonce = sealed.substr(kMagic.size(), kNonceSize);
  const std::string_view body = sealed.substr(kMagic.size() + kNonceSize);
  const std::string_view ciphertext = body.substr(0, body.size() - kTagSize);
  std::string tag(body.substr(ciphertext.size()));
  std::string plain(ciphertext.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int length = 0;
  int final_length = 0;
  const std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), Bytes(nonce)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &length, Bytes(ciphertext), static_cast<int>(ciphertext.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + length, &final_length) == 1;
  if (!ok) return base::Error("protect: data does not open with this user's key");
  plain.resize(static_cast<std::size_t>(length + final_length));
  return plain;
}

}  // namespace brae::platform
