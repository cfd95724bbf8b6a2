#include "controlpanel/core/program_file.h"

#include "client/core/settings_block_area.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <cstring>

namespace tavrel::controlpanel {
namespace {

constexpr qint64 kScanBlock = 32768;
// What the control panel writes must fit the area the client reads.
static_assert(kBlockCapacity <= client::kSettingsBlockCapacity);
static_assert(kDataOffset == client::kSettingsDataOffset && kSizeOffset == client::kSettingsSizeOffset);

void UpperCase(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

QString Name(const std::string& file) { return QString::fromStdString(file); }

}  // namespace

std::vector<std::int64_t> ScanFileAll(const std::string& file, std::string_view text, bool exact) {
  std::vector<std::int64_t> hits;
  if (text.empty() || file.empty()) return hits;
  QFile in(Name(file));
  if (!in.open(QIODevice::ReadOnly)) return hits;
  std::string needle(text);
  if (!exact) UpperCase(needle);
  std::string buffer(static_cast<std::size_t>(kScanBlock) + 1, '\0');
  qint64 start = 0;
  for (;;) {
    if (!in.seek(start)) break;
    const qint64 got = in.read(buffer.data(), kScanBlock);
    if (got <= 0) break;
    buffer[static_cast<std::size_t>(got)] = '\0';
    // Each run up to the next zero byte: a marker never spans one.
    std::size_t run = 0;
    while (run < static_cast<std::size_t>(got)) {
      const std::size_t length = std::strlen(buffer.data() + run);
      std::string piece(buffer.data() + run, length);
      if (!exact) UpperCase(piece);
      for (std::size_t at = piece.find(needle); at != std::string::npos; at = piece.find(needle, at + 1)) {
        const std::int64_t offset = start + static_cast<std::int64_t>(run + at);
        // Blocks overlap, so a hit in the overlap comes twice.
        if (hits.empty() || offset > hits.back()) hits.push_back(offset);
      }
      run += length + 1;
    }
    if (got < kScanBlock || in.atEnd()) break;
    start += got - static_cast<qint64>(needle.size());
  }
  return hits;
}

std::int64_t sScanFile(const std::string& file, std::string_view text, bool exact) {
  const auto hits = ScanFileAll(file, text, exact);
  return hits.empty() ? -1 : hits.front();
}

Bytes sReadStreamExe(const std::string& file) {
  const std::int64_t marker = sScanFile(file, kClientMarker, false);
  if (marker < 0) return {};
  QFile in(Name(file));
  if (!in.open(QIODevice::ReadOnly) || !in.seek(marker + static_cast<qint64>(kSizeOffset))) return {};
  char size_bytes[4];
  if (in.read(size_bytes, 4) != 4) return {};
  const std::int32_t size = GetInt32(size_bytes);
  if (size <= 0) return {};
  const auto wanted = std::min(static_cast<std::size_t>(size), kBlockCapacity);
  Bytes block(wanted, '\0');
  const qint64 got = in.read(block.data(), static_cast<qint64>(wanted));
  block.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return block;
}

WriteResult sWriteStreamExe(const std::string& file, ByteView block) {
  // A second marker would leave open which area the client reads.
  const auto markers = ScanFileAll(file, kClientMarker, false);
  if (markers.size() != 1) return WriteResult::kFailed;
  const QFileInfo info(Name(file));
  // The owner's write bit counts too: root may write anything, but a read-only client file stays so.
  if (!info.isFile() || !info.isWritable() || !(info.permissions() & QFileDevice::WriteOwner)) return WriteResult::kFailed;
  if (block.size() > kBlockCapacity) return WriteResult::kTooLarge;

  QFile in(Name(file));
  if (!in.open(QIODevice::ReadOnly)) return WriteResult::kFailed;
  QByteArray image = in.readAll();
  in.close();
  const auto marker = static_cast<qsizetype>(markers.front());
  if (image.size() < marker + static_cast<qsizetype>(kDataOffset + kBlockCapacity)) return WriteResult::kFailed;
  Bytes size;
  PutInt32(size, static_cast<std::int32_t>(block.size()));
  std::memcpy(image.data() + marker + kSizeOffset, size.data(), 4);
  // Bytes behind the new block keep what an older, longer block left: readers stop at the size.
  std::memcpy(image.data() + marker + kDataOffset, block.data(), block.size());

  QSaveFile out(Name(file));
  out.setDirectWriteFallback(false);
  if (!out.open(QIODevice::WriteOnly)) return WriteResult::kFailed;
  out.setPermissions(info.permissions());
  if (out.write(image) != image.size()) {
    out.cancelWriting();
    return WriteResult::kFailed;
  }
  return out.commit() ? WriteResult::kWritten : WriteResult::kFailed;
}

}  // namespace tavrel::controlpanel
