#pragma once
// The string cipher for passwords, security codes and stored secrets, and the stream wrappers
// the envelope uses for cipher codes 105 and 106.
#include <optional>

#include "protocol/bytes.h"
#include "protocol/stream_cipher.h"

namespace tavrel {

void ScramblePrintable(Bytes& text);
void UnscramblePrintable(Bytes& text);
void XorKeyText(Bytes& text, ByteView key);

// Scramble, XOR with the fixed key text, stream cipher with the fixed key text. Same length out.
Bytes cEncryptString(ByteView plain);
Bytes cDecryptString(ByteView cipher);

// Stream-ciphers the whole content with a fresh key setup on `state`; the two are one operation.
void cEncryptRC4Key(Bytes& content, ByteView key, StreamCipher& state);
inline void cDecryptRC4Key(Bytes& content, ByteView key, StreamCipher& state) { cEncryptRC4Key(content, key, state); }
// cEncryptRC4Key with the fixed key text (cipher code 106).
void cCryptFixedKey(Bytes& content, StreamCipher& state);
// The same where nothing goes on from the state the cipher is left in: the fixed key's keystream
// is the same for every text, so its first bytes are made once and XORed in.
void cCryptFixedKey(Bytes& content);

}  // namespace tavrel
