#pragma once
// The server's system accounts as the console holds them, their two messages, and the changes
// the accounts dialog makes (each followed by the whole list sent back).
#include <QObject>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/core/console_log.h"
#include "protocol/record_codec.h"

namespace tavrel::console {

struct TSysAccount {
  std::string Account;
  std::string Password;  // string-cipher form, as the server sends it
  bool ConsoleRight = false;
  bool PipeRight = false;
};

namespace account_tag {
inline constexpr std::int32_t kAccount = 100, kPassword = 101, kConsoleRight = 102, kPipeRight = 103;
}

class ConsoleAccounts : public QObject {
  Q_OBJECT

 public:
  using Sender = std::function<void(const TaggedRecord&)>;
  ConsoleAccounts(ConsoleLog& log, Sender sender, QObject* parent = nullptr);

  // AccountList: records under the name they entered with, case-insensitive order.
  struct Entry {
    std::string key;
    std::unique_ptr<TSysAccount> record;
  };
  const std::vector<Entry>& entries() const { return entries_; }
  TSysAccount& AddAccount(const std::string& name);
  void cClearAccounts();

  void cOutAccountsGet();
  void cInAccountsSet(TaggedRecord& record);
  void cOutAccountsSet();

  // The dialog's commands. `password` is the typed text; Add needs both texts.
  TSysAccount* Add(const std::string& account, const std::string& password, bool console, bool pipe);
  // An empty password keeps the stored one.
  void Edit(TSysAccount* record, const std::string& account, const std::string& password, bool console, bool pipe);
  void Delete(TSysAccount* record);
  bool Holds(const TSysAccount* record) const;

 signals:
  void accountsArrived();

 private:
  ConsoleLog& log_;
  Sender sender_;
  std::vector<Entry> entries_;
};

}  // namespace tavrel::console
