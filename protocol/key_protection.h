#pragma once
// Protection of stored RSA key halves: Blowfish in CBC mode under a 16-byte key digested from
// the fixed key text. Form: an enciphered initial block, then the blocks of the text, the last
// carrying the count of its valid bytes in its last byte.
#include <optional>

#include "protocol/bytes.h"

namespace tavrel {

Bytes ProtectKeyBlob(ByteView plain);
std::optional<Bytes> UnprotectKeyBlob(ByteView blob);

}  // namespace tavrel
