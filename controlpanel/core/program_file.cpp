#include "controlpanel/core/program_file.h"

#include "client/core/settings_block_area.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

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

// Writes `image` as a new copy beside the file and renames it over the file once it is whole and
// on disk, with the file's permissions. The system's words when it fails.
std::optional<std::string> ReplaceWhole(const std::string& target, const QByteArray& image) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return std::strerror(errno);
  std::string temp = target + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  const auto fail = [&](int error, bool open) {
    if (open) ::close(fd);
    ::unlink(temp.c_str());
    return std::optional<std::string>(std::strerror(error));
  };
  for (qsizetype done = 0; done < image.size();) {
    const ssize_t n = ::write(fd, image.constData() + done, static_cast<std::size_t>(image.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno, true);
    done += n;
  }
  if (::fchmod(fd, st.st_mode & 0777) != 0 || ::fsync(fd) != 0) return fail(errno, true);
  if (::close(fd) != 0) return fail(errno, false);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno, false);
  return std::nullopt;
}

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

WriteResult sWriteStreamExe(const std::string& file, ByteView block, std::string* why) {
  const auto failed = [why](const QString& text) {
    if (why != nullptr) *why = text.toStdString();
    return WriteResult::kFailed;
  };
  const QFileInfo info(Name(file));
  if (!info.isFile()) return failed(QString::fromLocal8Bit(std::strerror(ENOENT)));
  // Where the file is a link, its target is what is replaced.
  const std::string target = info.canonicalFilePath().toStdString();
  // A second marker would leave open which area the client reads.
  const auto markers = ScanFileAll(file, kClientMarker, false);
  if (markers.size() != 1) return WriteResult::kNotClient;
  // The owner's write bit counts too: root may write anything, but a read-only client file stays so.
  if (!(info.permissions() & QFileDevice::WriteOwner)) return WriteResult::kReadOnly;
  // The copy is written in the file's folder and renamed over it: both must be this user's to write.
  const std::string folder = QFileInfo(QString::fromStdString(target)).absolutePath().toStdString();
  for (const auto& [path, mode] : {std::pair{target, W_OK}, std::pair{folder, W_OK | X_OK}}) {
    if (::access(path.c_str(), mode) == 0) continue;
    if (errno == EACCES || errno == EPERM) return WriteResult::kAccessDenied;
    return failed(QString::fromLocal8Bit(std::strerror(errno)));
  }
  if (block.size() > kBlockCapacity) return WriteResult::kTooLarge;

  QFile in(Name(file));
  if (!in.open(QIODevice::ReadOnly)) return failed(in.errorString());
  QByteArray image = in.readAll();
  if (in.error() != QFileDevice::NoError) return failed(in.errorString());
  in.close();
  const auto marker = static_cast<qsizetype>(markers.front());
  if (image.size() < marker + static_cast<qsizetype>(kDataOffset + kBlockCapacity)) return WriteResult::kNotClient;
  Bytes size;
  PutInt32(size, static_cast<std::int32_t>(block.size()));
  std::memcpy(image.data() + marker + kSizeOffset, size.data(), 4);
  // Bytes behind the new block keep what an older, longer block left: readers stop at the size.
  std::memcpy(image.data() + marker + kDataOffset, block.data(), block.size());

  if (const auto error = ReplaceWhole(target, image)) return failed(QString::fromStdString(*error));
  return WriteResult::kWritten;
}

}  // namespace tavrel::controlpanel
