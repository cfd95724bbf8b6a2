#pragma once
// TDKnownLogon: which device logged on as whom, from where last, so that the logon gate knows its
// owners again after a restart. One row per principal and device with its first and last logon,
// as many as the gate keeps;
// read whole at start-up, where rows too old to count are deleted, and written as the gate
// learns and gives up pairs: whichever thread finds no write under way writes what is queued in
// one transaction, so a burst of first logons costs a few commits and nobody waits for another's.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/store/table_discipline.h"

namespace tavrel::store {

struct KnownLogonRow {
  std::string principal;
  std::string device;
  std::string address;
  std::int64_t first_logon = 0;  // seconds since 1970, UTC
  std::int64_t last_logon = 0;
};

class KnownLogonTable {
 public:
  explicit KnownLogonTable(ServerTables& tables) : tables_(tables) {}
  ~KnownLogonTable() { Close(); }
  KnownLogonTable(const KnownLogonTable&) = delete;
  KnownLogonTable& operator=(const KnownLogonTable&) = delete;

  // Start-up: repairs the table, makes it when missing and reads it; rows whose last logon is
  // before `oldest` are deleted. What cannot be read is logged, and the gate starts without it. A
  // row written before rows named their device has its address for it, and its last logon for
  // its first.
  std::vector<KnownLogonRow> Start(std::int64_t oldest);
  // Queues the row to be kept (a pair learned or changed), or deleted; cheap, and taken in the
  // order queued.
  void Queue(KnownLogonRow row, bool keep);
  // Writes what is queued unless another thread is writing, which then writes it too.
  void Write();
  // Queues and writes.
  void Note(KnownLogonRow row);
  void Forget(const std::string& principal, const std::string& device);
  // Writes what is queued and closes the table (shutdown).
  void Close();

 private:
  // Principal and device.
  using Pair = std::pair<std::string, std::string>;
  // By pair: the row to keep, or none to delete it.
  using Rows = std::map<Pair, std::optional<KnownLogonRow>>;
  // Writes the queued rows in one transaction; the write lock is held.
  void WriteQueued(const Rows& rows);

  ServerTables& tables_;
  std::mutex queue_lock_;
  Rows queued_;
  bool writing_ = false;
  bool closed_ = false;
  std::mutex write_lock_;  // the table object and the row ids
  std::optional<sqlite::Database> db_;
  std::map<Pair, std::int64_t> rowids_;
};

}  // namespace tavrel::store
