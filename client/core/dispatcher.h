#pragma once
// Reassembly and the dispatcher: every TCP line and datagram is split into packet id and chunk,
// joined by packet id, and each completed packet is checked, deciphered and handed to the
// handler of its message number after the feature policy and, in peer mode, the channel test.
// Also the policy tests the feature handlers and the windows use.
#include <chrono>
#include <optional>
#include <string>

#include "client/core/client_state.h"
#include "client/core/collaboration_services.h"
#include "client/core/link_handlers.h"
#include "client/core/link_state.h"
#include "client/core/link_window.h"
#include "client/core/settings_access.h"
#include "client/core/window_services.h"
#include "protocol/line_framing.h"
#include "protocol/log_writer.h"
#include "protocol/record_codec.h"

namespace tavrel::client {

class ClientChannels;

// Bounds of the reassembly table: a packet that never ends must not hold memory for the run.
inline constexpr std::size_t kMaxOpenDispatches = 4096;
inline constexpr std::size_t kMaxDispatchBytes = 128u * 1024 * 1024;
inline constexpr std::chrono::minutes kDispatchMaxIdle{5};
inline constexpr std::chrono::minutes kDispatchSweepEvery{1};

struct DispatchHandlers {
  SessionHandlers& session;
  ReceptionHandlers& reception;
  StatusHandlers& status;
  WindowServices& windows;
  CollaborationServices& collaboration;
  LinkWindow& main_window;
};

class Dispatcher {
 public:
  Dispatcher(ClientState& state, LinkState& link, SettingsAccess& settings, ClientChannels& channels,
             DispatchHandlers handlers, LogWriter& log);

  // One TCP line (without its "EOL") or one datagram: the packet id is its first 38
  // characters; a completed packet goes to cDispatch unless the client is closing.
  void Receive(ByteView line, Transport from);

  // Appends a chunk to the buffer of its id; an empty chunk ends the packet and gives it
  // (an end without buffer gives an empty packet). Nothing while the packet is incomplete or
  // when the table's bounds refuse the chunk (that packet's buffer is then dropped).
  std::optional<Bytes> AddDispatch(ByteView packet_id, ByteView chunk);
  // Drops the buffer of an id; an unknown id is ignored.
  void DeleteDispatch(ByteView packet_id);
  // The close path frees every remaining buffer.
  void FreeDispatches();
  std::size_t open_dispatches() const { return table_.open_packets(); }
  bool packet_id_learned() const { return id_learned_; }

  // Checks, deciphers and routes one complete packet.
  void cDispatch(ByteView packet, Transport from);

  // May an incoming request of the category be accepted.
  bool cFeatureAllowed(int category) const;
  // May a request of the category be sent.
  bool cFeatureSendAllowed(int category) const;
  // Must the user confirm an incoming request of the confirmation kind.
  bool bMustConfirmReceive(int kind);

 private:
  void Route(TaggedRecord& record, Transport from);
  // The record's first pair as the channel id, tested for membership.
  bool OnChannel(const TaggedRecord& record) const;

  ClientState& state_;
  LinkState& link_;
  SettingsAccess& settings_;
  ClientChannels& channels_;
  DispatchHandlers handlers_;
  LogWriter& log_;
  PacketJoiner table_;
  bool id_learned_ = false;
  PacketJoiner::Clock::time_point last_sweep_;
};

}  // namespace tavrel::client
