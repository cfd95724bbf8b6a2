#include "protocol/unique_id.h"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace tavrel {
namespace {

// An id is made for every message relayed: its bytes come from the OS source in batches, not a
// call each. A forked child starts with an empty batch, so that it never repeats its parent's.
struct IdBytes {
  unsigned char bytes[4096];
  std::size_t used = sizeof bytes;
};
thread_local IdBytes id_bytes;

bool TakeIdBytes(unsigned char* out, std::size_t size) {
  [[maybe_unused]] static const int registered =
      ::pthread_atfork(nullptr, nullptr, [] { id_bytes.used = sizeof id_bytes.bytes; });
  IdBytes& batch = id_bytes;
  if (sizeof batch.bytes - batch.used < size) {
    if (!RandomBytes(batch.bytes, sizeof batch.bytes)) return false;
    batch.used = 0;
  }
  std::memcpy(out, batch.bytes + batch.used, size);
  batch.used += size;
  return true;
}

}  // namespace

bool RandomBytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t got = getrandom(p, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

std::string CreateUniqueID() {
  unsigned char b[16];
  if (!TakeIdBytes(b, sizeof b)) return {};
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id;
  id.reserve(kUniqueIdLength);
  id.push_back('{');
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[b[i] >> 4]);
    id.push_back(kHex[b[i] & 0x0F]);
  }
  id.push_back('}');
  return id;
}

bool IsStrictUniqueID(ByteView text) {
  if (text.size() != kUniqueIdLength || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace tavrel
