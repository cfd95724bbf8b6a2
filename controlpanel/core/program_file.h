#pragma once
// The client program file as the control panel sees it: the marker that begins the reserved
// area, the block stored after it, and the rewrite of that block.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bytes.h"

namespace tavrel::controlpanel {

// The client's marker, and the control panel's own, by which it refuses to patch itself.
inline constexpr std::string_view kClientMarker = "tavrel Control Panel Rev A";
inline constexpr std::string_view kPanelMarker = "tavrel Control Panel Application";
// The most the control panel writes; the client's area is a little larger.
inline constexpr std::size_t kBlockCapacity = 28416;
inline constexpr std::size_t kSizeOffset = 27;  // from the marker's first character
inline constexpr std::size_t kDataOffset = 31;

// Offsets of the text in the file, in file order, found as sScanFile finds the first: read in
// blocks of 32768 bytes overlapping by the text's length, searched run by run between zero
// bytes, letters compared without regard to case unless `exact`. Empty when the file cannot be
// read or the text or name is empty.
std::vector<std::int64_t> ScanFileAll(const std::string& file, std::string_view text, bool exact);
// The first offset, or -1.
std::int64_t sScanFile(const std::string& file, std::string_view text, bool exact);

// The block stored in the file: empty when the file holds no marker or the size is 0 or less.
// A size beyond the capacity or the file's end is cut there.
Bytes sReadStreamExe(const std::string& file);

enum class WriteResult {
  kWritten,
  kTooLarge,      // more than kBlockCapacity bytes: nothing written
  kNotClient,     // the marker is not there exactly once, or the area behind it is cut short
  kReadOnly,      // the file's owner may not write it: a read-only client file stays so
  kAccessDenied,  // this user may not write the file, or a copy of it in its folder
  kFailed,        // reading or writing failed; `why` says how
};
// Writes the block into the file. The file is never changed in place: a new copy is written
// beside it and renamed over it only when whole, so a running client keeps its mapped image and
// is no reason for a save to fail. `why`, when given, gets the system's words for kFailed.
WriteResult sWriteStreamExe(const std::string& file, ByteView block, std::string* why = nullptr);

}  // namespace tavrel::controlpanel
