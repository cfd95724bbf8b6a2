#pragma once
// An RSA key object: key sizes 128-1024 bits by size code, the public key's wire form
// (DER SubjectPublicKeyInfo), PKCS #1 v1.5 signatures with SHA-256 over exact bytes, and the
// block format of cipher code 101 (pieces of k-11 bytes, each a type-2 block of k bytes,
// big-endian). Const operations may run from several threads at once.
#include <cstdint>
#include <memory>
#include <optional>

#include "protocol/bytes.h"

namespace tavrel {

// 128->0, 256->1, 512->2, 768->3, 1024->4; any other size gives 2.
int KeySizeToCode(int bits);
// The inverse; any other code gives 512.
int CodeToKeySize(int code);

class RsaKey {
 public:
  RsaKey();
  ~RsaKey();
  RsaKey(RsaKey&&) noexcept;
  RsaKey& operator=(RsaKey&&) noexcept;
  RsaKey(const RsaKey&) = delete;
  RsaKey& operator=(const RsaKey&) = delete;

  // The size the next Generate makes; 2 (512 bits) by default.
  int key_size_code() const { return size_code_; }
  void set_key_size_code(int code);
  int key_bits() const { return CodeToKeySize(size_code_); }

  // A new pair of the current size from the OS random source.
  bool Generate();
  bool has_public() const;
  bool has_private() const;
  // k: the modulus length in bytes of the loaded key; 0 without one.
  std::size_t modulus_bytes() const;

  Bytes PublicKeyBytes() const;
  bool LoadPublicKey(ByteView der);
  Bytes PrivateKeyBytes() const;
  bool LoadPrivateKey(ByteView der);  // also sets the public half

  // Signature over exactly these bytes with the private key; nullopt when it cannot sign
  // (no private key, or a modulus too small for the digest).
  std::optional<Bytes> Sign(ByteView message) const;
  bool Verify(ByteView message, ByteView signature) const;

  // Cipher code 101 with the public key; an empty text gives one block.
  std::optional<Bytes> EncryptBlocks(ByteView plain) const;
  // nullopt when the length is not a whole number of blocks or a block does not unpad.
  std::optional<Bytes> DecryptBlocks(ByteView cipher) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int size_code_ = 2;
};

}  // namespace tavrel
