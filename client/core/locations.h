#pragma once
// Connection profiles ("locations"): the MyLocations table that the client and the connection
// wizard share, the in-memory location list, the locations dialog glue and the list of
// dial-up phone-book entries.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/personal_tables.h"
#include "client/core/window_services.h"
#include "platform/sqlite/sqlite_database.h"
#include "protocol/log_writer.h"

namespace tavrel::client {

inline constexpr std::int32_t kLocationTCP = 100;
inline constexpr std::int32_t kLocationPhonebook = 101;
inline constexpr std::int32_t kLocationDialNumber = 102;
inline constexpr std::int32_t kLocationPeer = 103;
inline constexpr int kLocationsMinor = 3;  // user version 1.3

// MyLocations: 15 fields, the primary index on ID.
extern const PersonalLayout kLocationsLayout;

struct TLoc {
  std::string ID;
  std::string Identity = "Default";
  std::string IP;
  std::int32_t Type = kLocationTCP;
  bool Messages = true;
  std::int32_t Speed = 0;  // 0 LAN, 1 Internet, 2 ISDN and Modem
  std::string PhonebookEntry;
  std::string Phone;
  std::string Domain;
  std::string Username;
  std::string Password;  // as typed; kept in string-cipher form in the table
  std::string Callback;
  bool KeepAlive = false;
  friend bool operator==(const TLoc&, const TLoc&) = default;
};

class Locations {
 public:
  Locations(PersonalTables& tables, WindowServices& windows, LogWriter& log);

  // Creates the table when missing, or brings a 1.x table below 1.3 to 1.3 keeping its rows.
  // False on any error; nothing is logged or shown.
  bool CreateTDLocation(const std::string& path);
  // The table opened shared, read-only or writable; nothing on any error.
  std::optional<sqlite::Database> OpenTDLocation(const std::string& path, bool read_only);
  // Loads every row into the list; true when the table could be opened.
  bool RefreshTDLocations(const std::string& path);

  // The list's record for the id, made with the defaults when missing.
  TLoc* AddLocation(std::string_view id);
  void DeleteLocation(std::string_view id);
  TLoc* SearchLocation(std::string_view id);
  // A copy of the record, for readers that keep it across events.
  std::optional<TLoc> Location(std::string_view id);
  // The close path frees the list.
  void FreeLocations();
  // The records in list order.
  std::vector<TLoc> List();
  // Writes one record of the list to the table (edit or append); an id not in the list writes
  // nothing. True once written.
  bool SaveLocation(std::string_view id);
  // Deletes the record's row from the table; false when the table could not be changed.
  bool DeleteTDLocation(std::string_view id);

  // The "Locations" dialog: `chosen` gets the id left with Connect, and is not called when the
  // dialog closes otherwise.
  void cShowLocations(bool with_connect, std::function<void(const std::string& id)> chosen);
  // The same dialog at start-up, before the event loop runs: the id chosen with Connect, else
  // empty.
  void cShowLocationsAtStart(std::string& id);
  // One entry of the dial-up phone book.
  void cRASPhonebookEntry(std::string_view entry);
  const std::vector<std::string>& phonebook() const { return phonebook_; }

  // The table the records are saved to: the path of the last create or refresh.
  const std::string& table_path() const { return path_; }
  void set_table_path(std::string path) { path_ = std::move(path); }

 private:
  struct CaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };

  PersonalTables& tables_;
  WindowServices& windows_;
  LogWriter& log_;
  std::string path_;
  std::recursive_mutex lock_;  // the location-list lock
  std::map<std::string, TLoc, CaseLess> list_;
  std::vector<std::string> phonebook_;
};

}  // namespace tavrel::client
