/*
 * Wraps an RSA key pair from Crypto++ behind RsaKey through a pointer to Impl. Keys come from
 * Generate or from DER loads; loads accept only moduli of 128, 256, 512, 768 or 1024 bits and set
 * size_code_ from the loaded modulus. Sign and Verify use PKCS #1 v1.5 with SHA-256. EncryptBlocks
 * cuts the plaintext into pieces of at most k - 11 bytes, k being the modulus length, pads each by
 * hand with type 2 and applies the raw public function, giving one k-byte block per piece;
 * DecryptBlocks reverses this block by block. Generate and LoadPrivateKey store a matching public
 * half with every private key, and LoadPublicKey drops a private half that does not match.
 */
#include "protocol/rsa_key.h"

#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <optional>

namespace tavrel {
namespace {

// 11 = the two header bytes, the minimum of 8 random bytes and the zero separator.
constexpr std::size_t kPaddingOverhead = 11;  // 00 02, at least 8 random bytes, 00
constexpr std::size_t kMinRandomBytes = 8;

const CryptoPP::byte* AsBytes(ByteView bytes) { return reinterpret_cast<const CryptoPP::byte*>(bytes.data()); }

bool IsListedSize(unsigned bits) {
  // These are the five sizes that size codes 0 to 4 name.
  return bits == 128 || bits == 256 || bits == 512 || bits == 768 || bits == 1024;
}

// A key from outside is accepted only at one of the sizes a size code names: that also bounds the
// work a peer can make us do with a huge modulus.
bool AcceptablePublic(const CryptoPP::RSA::PublicKey& key) {
  // The bit count must match exactly: a 1023-bit modulus is refused.
  return IsListedSize(key.GetModulus().BitCount()) && key.Validate(CryptoPP::NullRNG(), 1);
}

bool AcceptablePrivate(const CryptoPP::RSA::PrivateKey& key) {
  return IsListedSize(key.GetModulus().BitCount()) && key.Validate(CryptoPP::NullRNG(), 1);
}

Bytes Encode(const CryptoPP::Integer& value, std::size_t length) {
  Bytes out(length, '\0');
  // Encode writes big-endian and pads with leading zeros up to `length`, so every output block is
  // exactly that long.
  value.Encode(reinterpret_cast<CryptoPP::byte*>(out.data()), out.size());
  return out;
}

template <typename Key>
Bytes DerOf(const Key& key) {
  Bytes out;
  CryptoPP::StringSink sink(out);
  key.DEREncode(sink);
  sink.MessageEnd();
  return out;
}

// The whole input must be one DER structure; trailing bytes make it malformed.
template <typename Key>
std::optional<Key> KeyFromDer(ByteView der) {
  try {
    Key key;
    CryptoPP::ArraySource source(AsBytes(der), der.size(), true);
    key.BERDecode(source);
    // Bytes left after the structure make the input malformed.
    if (source.MaxRetrievable() != 0) return std::nullopt;
    return key;
  } catch (const CryptoPP::Exception&) {
    return std::nullopt;
  }
}

}  // namespace

int KeySizeToCode(int bits) {
  switch (bits) {
    case 128: return 0;
    case 256: return 1;
    case 512: return 2;
    case 768: return 3;
    case 1024: return 4;
    // Any unlisted size maps to code 2, that is 512 bits; CodeToKeySize does the same for unknown
    // codes.
    default: return 2;
  }
}

int CodeToKeySize(int code) {
  switch (code) {
    case 0: return 128;
    case 1: return 256;
    case 2: return 512;
    case 3: return 768;
    case 4: return 1024;
    default: return 512;
  }
}

struct RsaKey::Impl {
  std::optional<CryptoPP::RSA::PublicKey> public_key;
  std::optional<CryptoPP::RSA::PrivateKey> private_key;  // always matches public_key when set
};

RsaKey::RsaKey() : impl_(std::make_unique<Impl>()) {}
RsaKey::~RsaKey() = default;
RsaKey::RsaKey(RsaKey&&) noexcept = default;
RsaKey& RsaKey::operator=(RsaKey&&) noexcept = default;

// The round trip clamps the code: 7 becomes 512 bits and then code 2.
void RsaKey::set_key_size_code(int code) { size_code_ = KeySizeToCode(CodeToKeySize(code)); }

bool RsaKey::Generate() {
  try {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSA::PrivateKey key;
    // Tiny sizes make equal primes merely unlikely, not impossible.
    do {
      // The generation repeats whenever the two primes come out equal.
      key.Initialize(rng, static_cast<unsigned>(key_bits()), CryptoPP::Integer(65537));
    } while (key.GetPrime1() == key.GetPrime2());
    CryptoPP::RSA::PublicKey pub;
    pub.Initialize(key.GetModulus(), key.GetPublicExponent());
    // impl_ is null in a key that has been moved from, so it is recreated before use.
    if (!impl_) impl_ = std::make_unique<Impl>();
    impl_->private_key = std::move(key);
    impl_->public_key = std::move(pub);
    return true;
  } catch (const CryptoPP::Exception&) {
    return false;
  }
}

bool RsaKey::has_public() const { return impl_ && impl_->public_key.has_value(); }
bool RsaKey::has_private() const { return impl_ && impl_->private_key.has_value(); }

std::size_t RsaKey::modulus_bytes() const {
  // A 512-bit modulus, for example, gives 64.
  return has_public() ? impl_->public_key->GetModulus().ByteCount() : 0;
}

Bytes RsaKey::PublicKeyBytes() const { return has_public() ? DerOf(*impl_->public_key) : Bytes{}; }
Bytes RsaKey::PrivateKeyBytes() const { return has_private() ? DerOf(*impl_->private_key) : Bytes{}; }

bool RsaKey::LoadPublicKey(ByteView der) {
  auto key = KeyFromDer<CryptoPP::RSA::PublicKey>(der);
  if (!key || !AcceptablePublic(*key)) return false;
  if (!impl_) impl_ = std::make_unique<Impl>();
  // A private half of another modulus no longer belongs to this key.
  if (impl_->private_key && (impl_->private_key->GetModulus() != key->GetModulus() ||
                             impl_->private_key->GetPublicExponent() != key->GetPublicExponent())) {
    impl_->private_key.reset();
  }
  size_code_ = KeySizeToCode(static_cast<int>(key->GetModulus().BitCount()));
  impl_->public_key = std::move(*key);
  return true;
}

bool RsaKey::LoadPrivateKey(ByteView der) {
  auto key = KeyFromDer<CryptoPP::RSA::PrivateKey>(der);
  if (!key || !AcceptablePrivate(*key)) return false;
  CryptoPP::RSA::PublicKey pub;
  // The public half is rebuilt from the private key and replaces any earlier one.
  pub.Initialize(key->GetModulus(), key->GetPublicExponent());
  if (!impl_) impl_ = std::make_unique<Impl>();
  size_code_ = KeySizeToCode(static_cast<int>(key->GetModulus().BitCount()));
  impl_->private_key = std::move(*key);
  impl_->public_key = std::move(pub);
  return true;
}

std::optional<Bytes> RsaKey::Sign(ByteView message) const {
  if (!has_private()) return std::nullopt;
  try {
    CryptoPP::NonblockingRng rng;
    const CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Signer signer(*impl_->private_key);
    // Room for the longest signature, then trimmed to the length actually written.
    Bytes signature(signer.MaxSignatureLength(), '\0');
    const std::size_t length = signer.SignMessage(rng, AsBytes(message), message.size(),
                                                  reinterpret_cast<CryptoPP::byte*>(signature.data()));
    signature.resize(length);
    return signature;
  } catch (const CryptoPP::Exception&) {
    // Among others: a modulus too small for the SHA-256 digest info.
    return std::nullopt;
  }
}

bool RsaKey::Verify(ByteView message, ByteView signature) const {
  if (!has_public()) return false;
  try {
    const CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier verifier(*impl_->public_key);
    // Only a signature of exactly the modulus length is checked; any other length is refused
    // before verifying.
    if (signature.size() != verifier.SignatureLength()) return false;
    return verifier.VerifyMessage(AsBytes(message), message.size(), AsBytes(signature), signature.size());
  } catch (const CryptoPP::Exception&) {
    return false;
  }
}

// The type-2 padding is done here over the raw function, since the library's PKCS #1 encryptor
// refuses the smallest moduli that the size codes allow.
std::optional<Bytes> RsaKey::EncryptBlocks(ByteView plain) const {
  if (!has_public()) return std::nullopt;
  const std::size_t k = modulus_bytes();
  // With no room for even one byte after the padding, encryption fails; the smallest listed size,
  // 128 bits, gives k = 16 and pieces of 5 bytes.
  if (k <= kPaddingOverhead) return std::nullopt;
  const std::size_t piece_max = k - kPaddingOverhead;
  try {
    CryptoPP::NonblockingRng rng;
    Bytes out;
    out.reserve((plain.size() / piece_max + 1) * k);
    std::size_t offset = 0;
    // A do-while so that empty input still yields one block. With k = 16, 12 plain bytes split
    // into 5, 5 and 2 and give 48 output bytes.
    do {
      const ByteView piece = plain.substr(offset, piece_max);
      offset += piece.size();

      // block[0] stays zero, keeping the number below the modulus.
      Bytes block(k, '\0');
      block[1] = '\x02';
      // random_end is the separator's index: for k = 16 and a 5-byte piece it is 10, random bytes
      // fill 2 to 9, and the piece fills 11 to 15.
      const std::size_t random_end = k - 1 - piece.size();
      auto* random = reinterpret_cast<CryptoPP::byte*>(block.data());
      rng.GenerateBlock(random + 2, random_end - 2);
      // Zero bytes are redrawn so that the first zero after the header is the separator.
      for (std::size_t i = 2; i < random_end; ++i) {
        while (random[i] == 0) rng.GenerateBlock(random + i, 1);
      }
      block.replace(random_end + 1, piece.size(), piece);

      const CryptoPP::Integer m(AsBytes(block), block.size());
      // The raw function computes m^e mod n; padding to k lets the decryptor cut the ciphertext on
      // k-byte boundaries.
      out += Encode(impl_->public_key->ApplyFunction(m), k);
    } while (offset < plain.size());
    return out;
  } catch (const CryptoPP::Exception&) {
    return std::nullopt;
  }
}

std::optional<Bytes> RsaKey::DecryptBlocks(ByteView cipher) const {
  if (!has_private()) return std::nullopt;
  const std::size_t k = modulus_bytes();
  // The ciphertext must be a whole number of k-byte blocks.
  if (cipher.empty() || cipher.size() % k != 0) return std::nullopt;
  try {
    CryptoPP::NonblockingRng rng;  // blinding
    const auto& key = *impl_->private_key;
    Bytes out;
    out.reserve(cipher.size());
    for (std::size_t offset = 0; offset < cipher.size(); offset += k) {
      const CryptoPP::Integer c(AsBytes(cipher.substr(offset, k)), k);
      // A block not below the modulus cannot be a ciphertext of this key.
      if (c >= key.GetModulus()) return std::nullopt;
      const Bytes block = Encode(key.CalculateInverse(rng, c), k);
      if (block[0] != '\0' || block[1] != '\x02') return std::nullopt;
      const std::size_t separator = block.find('\0', 2);
      // The separator must follow at least 8 random bytes, so index 10 is the earliest accepted; a
      // fault in any block rejects the whole input.
      if (separator == Bytes::npos || separator < 2 + kMinRandomBytes) return std::nullopt;
      // The bytes after the separator are this block's piece; appending them in order restores the
      // plaintext.
      out.append(block, separator + 1);
    }
    return out;
  } catch (const CryptoPP::Exception&) {
    return std::nullopt;
  }
}

}  // namespace tavrel
