/*
 * Holds the server's system accounts in a list kept sorted by name without regard to case. It
 * reads that list from the server's accounts message and sends the whole list back after each
 * change the dialog makes. Records enter only through AddAccount, so incoming entries and dialog
 * additions share one lookup, and a name already present reuses its record. Records live behind
 * unique_ptr, so a pointer handed out stays valid across later inserts until that record is
 * deleted or the list cleared. Holds checks such a pointer before Edit or Delete use it.
 */
#include "console/core/console_accounts.h"

#include <algorithm>

#include "console/core/console_messages.h"
#include "console/core/text_compare.h"
#include "protocol/string_cipher.h"

namespace tavrel::console {

ConsoleAccounts::ConsoleAccounts(ConsoleLog& log, Sender sender, QObject* parent)
    : QObject(parent), log_(log), sender_(std::move(sender)) {}

TSysAccount& ConsoleAccounts::AddAccount(const std::string& name) {
  // CompareText finds the first entry not below the name. With "alice" and "Carol" stored, "Bob"
  // is inserted before "Carol", while "ALICE" matches "alice" and returns that record unchanged.
  auto at = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, const std::string& key) { return CompareText(e.key, key) < 0; });
  if (at != entries_.end() && SameText(at->key, name)) return *at->record;
  auto record = std::make_unique<TSysAccount>();
  record->Account = name;
  // The key keeps the name as first entered; Edit later changes Account but not this key, so the
  // list order stays that of the first name.
  return *entries_.insert(at, Entry{name, std::move(record)})->record;
}

void ConsoleAccounts::cClearAccounts() {
  Guarded(log_, "cClearAccounts", [&] { entries_.clear(); });
}

bool ConsoleAccounts::Holds(const TSysAccount* record) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.record.get() == record; });
}

void ConsoleAccounts::cOutAccountsGet() {
  Guarded(log_, "cOutAccountsGet", [&] { sender_(TaggedRecord::WithMessage(msg::kAccountsGet)); });
}

void ConsoleAccounts::cInAccountsSet(TaggedRecord& record) {
  Guarded(log_, "cInAccountsSet", [&] {
    TSysAccount* current = nullptr;
    // Reading restarts from the start and drops the leading integer, the message number, before
    // the tag loop.
    record.Seek(0);
    record.ExtractInteger();
    // Entries merge into the current list; accounts absent from the message stay. An account tag
    // opens a record, and the tags after it fill that record; tags seen before any account, and
    // unknown tags, are skipped as whole items.
    while (!record.AtEnd()) {
      const std::int32_t tag = record.ExtractInteger();
      if (tag == account_tag::kAccount) {
        const Bytes name = record.ExtractString();
        current = &AddAccount(std::string(name.begin(), name.end()));
      } else if (tag == account_tag::kPassword && current != nullptr) {
        const Bytes text = record.ExtractString();
        current->Password.assign(text.begin(), text.end());
      } else if (tag == account_tag::kConsoleRight && current != nullptr) {
        current->ConsoleRight = record.ExtractBoolean();
      } else if (tag == account_tag::kPipeRight && current != nullptr) {
        current->PipeRight = record.ExtractBoolean();
      } else if (!record.SkipItem()) {
        // An item that cannot be skipped moves the cursor to the end, which ends the loop instead
        // of reading from a misaligned position.
        record.Seek(record.size());
      }
    }
  });
  // Emitted after the guarded block rather than inside it.
  emit accountsArrived();
}

void ConsoleAccounts::cOutAccountsSet() {
  Guarded(log_, "cOutAccountsSet", [&] {
    TaggedRecord record = TaggedRecord::WithMessage(msg::kAccountsSet);
    for (const Entry& entry : entries_) {
      const TSysAccount& a = *entry.record;
      record.AddString(account_tag::kAccount, a.Account)
          .AddString(account_tag::kPassword, a.Password)
          .AddBoolean(account_tag::kConsoleRight, a.ConsoleRight)
          .AddBoolean(account_tag::kPipeRight, a.PipeRight);
    }
    sender_(record);
  });
}

TSysAccount* ConsoleAccounts::Add(const std::string& account, const std::string& password, bool console, bool pipe) {
  TSysAccount* added = nullptr;
  Guarded(log_, "BAccountAddClick", [&] {
    // An empty name or password returns nullptr and sends nothing.
    if (account.empty() || password.empty()) return;
    TSysAccount& record = AddAccount(account);
    // The typed text is stored in the same cipher form as the passwords received from the server.
    record.Password = cEncryptString(password);
    record.ConsoleRight = console;
    record.PipeRight = pipe;
    // The whole list goes out, not just this record.
    cOutAccountsSet();
    added = &record;
  });
  return added;
}

void ConsoleAccounts::Edit(TSysAccount* record, const std::string& account, const std::string& password, bool console,
                           bool pipe) {
  Guarded(log_, "BAccountEditClick", [&] {
    // A pointer that is not in the list, such as one deleted or cleared earlier, is ignored.
    if (!Holds(record)) return;
    record->Account = account;
    // The stored password is never shown: an empty box keeps it.
    if (!password.empty()) record->Password = cEncryptString(password);
    record->ConsoleRight = console;
    record->PipeRight = pipe;
    cOutAccountsSet();
  });
}

void ConsoleAccounts::Delete(TSysAccount* record) {
  Guarded(log_, "BAccountDeleteClick", [&] {
    if (!Holds(record)) return;
    // Removes by identity rather than by name, then sends the remaining list.
    std::erase_if(entries_, [record](const Entry& e) { return e.record.get() == record; });
    cOutAccountsSet();
  });
}

}  // namespace tavrel::console
