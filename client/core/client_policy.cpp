/*
 * Answers the run-time policy questions from the fixed ClientPolicy tables: whether a feature may
 * be sent or received, whether a receive must be confirmed, whether a directory path is excluded,
 * and whether a presented global or link code matches. An index outside a table answers false, and
 * codes are compared over their full length.
 */
#include "client/core/client_policy.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "protocol/record_codec.h"

namespace tavrel::client {
namespace {

// A negative index is rejected before the cast, so -1 cannot wrap to a huge size.
bool InRange(int index, std::size_t size) { return index >= 0 && static_cast<std::size_t>(index) < size; }

// Codes are compared without an early exit so the time taken says nothing about a guess.
bool SameCode(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Mismatching bits are ORed together: 'A' against 'B' leaves 0x03, and only all-equal bytes
  // leave 0.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool ClientPolicy::cFeatureSendAllowed(int category) const {
  // Only state 1 permits sending. With the default table category 3 is refused and category 1 is
  // allowed.
  return InRange(category, SendState.size()) && SendState[static_cast<std::size_t>(category)] == 1;
}

bool ClientPolicy::cFeatureAllowed(int category, bool user_allows) const {
  if (!InRange(category, ReceiveState.size())) return false;
  // State 1 forces allow and state 2 forces deny. Any other value, 0 by default, defers to the
  // user's option.
  switch (ReceiveState[static_cast<std::size_t>(category)]) {
    case 1: return true;
    case 2: return false;
    default: return user_allows;
  }
}

bool ClientPolicy::bMustConfirmReceive(int kind, bool user_confirms) const {
  switch (kind) {
    // Only the listed kinds reach the 14-slot arrays; any other kind returns false before
    // indexing.
    case kConfirmMessage: case kConfirmChat: case kConfirmRemoteControl: case kConfirmAppShare:
    case kConfirmVoice: case kConfirmRun: case kConfirmReboot: case kConfirmTasks:
      break;
    default:
      return false;
  }
  const auto k = static_cast<std::size_t>(kind);
  // With the use-option flag set (the default), the user's choice decides; otherwise
  // ConfirmRequired does.
  return ConfirmUseOption[k] ? user_confirms : ConfirmRequired[k];
}

bool ClientPolicy::IsExcludedNetwork(std::string_view object_path) const {
  std::string upper(object_path);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The binary search needs ExcludedNetworks kept upper case and sorted, so the path is
  // upper-cased to match.
  return std::binary_search(ExcludedNetworks.begin(), ExcludedNetworks.end(), upper);
}

bool cValidGlobalCode(const ClientPolicy& policy, ByteView code) {
  // Required but never configured: no code can match, an empty one included.
  if (policy.GlobalCode.empty()) return !policy.RequireGlobalCode;
  return SameCode(code, policy.GlobalCode);
}

bool cValidLinkCode(const ClientPolicy& policy, ByteView code) {
  // An empty code never matches, and neither does anything when no LinkCode is set.
  if (code.empty() || policy.LinkCode.empty()) return false;
  return SameCode(code, policy.LinkCode);
}

void cWipeCodes(TaggedRecord& record) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  const char* base = record.bytes().data();
  record.ForEachPair([&](std::int32_t tag, ByteView value) {
    // Tag 2 is the global-code tag used in Join records. Its positions are gathered as offsets
    // during the walk and zeroed afterwards, so the walk reads unaltered bytes.
    if (tag == 2 && !value.empty()) spans.emplace_back(static_cast<std::size_t>(value.data() - base), value.size());
    return true;
  });
  for (const auto& [offset, size] : spans) std::fill_n(record.bytes().begin() + static_cast<std::ptrdiff_t>(offset), size, '\0');
  record.Seek(record.size());
}

}  // namespace tavrel::client
