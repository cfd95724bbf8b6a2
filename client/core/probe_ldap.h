#pragma once
// The Active Directory probe's directory: the account query, object binding and group
// enumeration, with paths written "PROVIDER://host/DN" ("LDAP" or "GC", the global catalog).
// LdapActiveDirectory runs them with the OpenLDAP client library; each instance serves one
// probe run and gives every query only what is left of the run's time-out, so the client's
// one thread never waits longer than that.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::client {

inline constexpr std::chrono::milliseconds kDirectoryProbeTimeout{5000};
inline constexpr int kLdapPort = 389;
inline constexpr int kGlobalCatalogPort = 3268;

// A query that did not run: server not reached, refused, timed out or failed.
class DirectoryQueryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A bound directory object.
struct DirectoryObject {
  std::string provider;
  std::string host;
  std::string dn;
  std::vector<std::string> object_classes;
  std::optional<std::string> full_name;  // unset when the object has none

  std::string path() const;
  bool IsUser() const;
};

class ActiveDirectory {
 public:
  virtual ~ActiveDirectory() = default;

  // The directory client can be used at all.
  virtual bool ProviderAvailable() = 0;
  // The path of the first object whose account name is `account` in the naming context that
  // the host serves; empty when there is none. Throws DirectoryQueryError.
  virtual std::string QueryPath(std::string_view provider, std::string_view host, std::string_view account) = 0;
  // Throws when the path names no object that can be read.
  virtual DirectoryObject Bind(std::string_view path) = 0;
  // Hands the path of each group that lists the object as a member to `each`, as they arrive;
  // throws on an error, after the paths given so far.
  virtual void EnumerateGroups(const DirectoryObject& object,
                               const std::function<void(const std::string& path)>& each) = 0;
};

// Splits a path into provider, host and DN; nullopt when it is not "PROVIDER://host/DN".
struct DirectoryPath {
  std::string provider;
  std::string host;
  std::string dn;
};
std::optional<DirectoryPath> ParseDirectoryPath(std::string_view path);
std::string MakeDirectoryPath(std::string_view provider, std::string_view host, std::string_view dn);

// The value escaped for an LDAP search filter (RFC 4515).
std::string EscapeFilterValue(std::string_view value);

class LdapActiveDirectory final : public ActiveDirectory {
 public:
  // Every query of this instance must end within `timeout` from now.
  explicit LdapActiveDirectory(std::chrono::milliseconds timeout = kDirectoryProbeTimeout);
  ~LdapActiveDirectory() override;
  LdapActiveDirectory(const LdapActiveDirectory&) = delete;
  LdapActiveDirectory& operator=(const LdapActiveDirectory&) = delete;

  bool ProviderAvailable() override;
  std::string QueryPath(std::string_view provider, std::string_view host, std::string_view account) override;
  DirectoryObject Bind(std::string_view path) override;
  void EnumerateGroups(const DirectoryObject& object,
                       const std::function<void(const std::string& path)>& each) override;

 private:
  struct Link;
  struct Entry;
  Link& Connect(std::string_view provider, std::string_view host);
  void Search(const std::string& key, const std::string& base, int scope, const std::string& filter,
              const std::vector<std::string>& attributes, int size_limit,
              const std::function<void(const Entry&)>& each);

  std::chrono::steady_clock::time_point deadline_;
  std::map<std::string, std::unique_ptr<Link>> links_;  // by "PROVIDER://host"
};

}  // namespace tavrel::client
