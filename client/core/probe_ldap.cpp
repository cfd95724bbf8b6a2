/*
 * Runs the directory probe's queries with OpenLDAP. Connect opens one link per upper-cased
 * provider and host, keeps it in links_ and reads the host's naming context from its root entry.
 * Search sends one asynchronous search and reads the answers one message at a time, handing each
 * entry to a callback. QueryPath, Bind and EnumerateGroups each connect, then search, and turn DNs
 * into paths with MakeDirectoryPath. All waits share the deadline fixed at construction, and a
 * link whose search fails before the server's final answer is dropped, so the next query
 * reconnects.
 */
#include "client/core/probe_ldap.h"

#include <ldap.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>

#include "client/core/text_helpers.h"

namespace tavrel::client {
namespace {

// Frees each result message when its MessagePtr leaves scope, also when the callback or a check
// throws.
struct MessageFree {
  void operator()(LDAPMessage* message) const { ldap_msgfree(message); }
};
using MessagePtr = std::unique_ptr<LDAPMessage, MessageFree>;

std::string LinkKey(std::string_view provider, std::string_view host) {
  return UpperCase(provider) + "://" + std::string(host);
}

// "name:389" or "[::1]:389".
bool HasPort(std::string_view host) {
  // Only digits after the last colon count as a port, so "[::1]" and "host:" give false and get
  // the provider's default port.
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == host.size()) return false;
  return std::all_of(host.begin() + static_cast<std::ptrdiff_t>(colon) + 1, host.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The host becomes part of a URL: nothing that would end the host part or add to it.
bool ValidHost(std::string_view host) {
  if (host.empty()) return false;
  // Control characters, space, DEL, the URL delimiters and '%', which would start an escape, are
  // refused.
  return std::none_of(host.begin(), host.end(), [](unsigned char c) {
    return c <= ' ' || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || c == '%';
  });
}

// What is left until the deadline; a query with nothing left does not start.
timeval TimeLeft(std::chrono::steady_clock::time_point deadline) {
  // The microseconds are split into the timeval: for example, 1.5 s left gives tv_sec 1 and
  // tv_usec 500000.
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) throw DirectoryQueryError("Directory query timed out");
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
  return tv;
}

std::string ErrorText(int code) { return ldap_err2string(code); }

}  // namespace

// Erasing a link from links_ unbinds and closes its connection through this deleter.
struct LdapActiveDirectory::Link {
  struct Unbind {
    void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
  };
  std::unique_ptr<LDAP, Unbind> ld;
  std::string naming_context;
};

// A view of one entry, usable only inside the callback, since its message is freed once the
// callback returns.
struct LdapActiveDirectory::Entry {
  LDAP* ld;
  LDAPMessage* message;

  std::string Dn() const {
    char* dn = ldap_get_dn(ld, message);
    if (dn == nullptr) return {};
    std::string text(dn);
    ldap_memfree(dn);
    return text;
  }
  std::vector<std::string> Values(const char* attribute) const {
    std::vector<std::string> values;
    // Values are read with their lengths, so a value holding a zero byte stays whole; a missing
    // attribute gives an empty list.
    berval** found = ldap_get_values_len(ld, message, attribute);
    if (found == nullptr) return values;
    for (berval** v = found; *v != nullptr; ++v) values.emplace_back((*v)->bv_val, (*v)->bv_len);
    ldap_value_free_len(found);
    return values;
  }
};

std::string DirectoryObject::path() const { return MakeDirectoryPath(provider, host, dn); }

bool DirectoryObject::IsUser() const {
  // A directory may store only the most specific class of a person.
  return std::any_of(object_classes.begin(), object_classes.end(), [](const std::string& c) {
    return SameText(c, "user") || SameText(c, "person") || SameText(c, "organizationalPerson") ||
           SameText(c, "inetOrgPerson");
  });
}

std::optional<DirectoryPath> ParseDirectoryPath(std::string_view path) {
  const auto scheme = path.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  const std::string_view rest = path.substr(scheme + 3);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  DirectoryPath parts{std::string(path.substr(0, scheme)), std::string(rest.substr(0, slash)), {}};
  // A "/" inside the DN is written "\/" in a path.
  const std::string_view dn = rest.substr(slash + 1);
  for (std::size_t i = 0; i < dn.size(); ++i) {
    // Only a backslash before '/' is dropped, so other DN escapes such as "\," are kept.
    if (dn[i] == '\\' && i + 1 < dn.size() && dn[i + 1] == '/') continue;
    parts.dn += dn[i];
  }
  return parts;
}

std::string MakeDirectoryPath(std::string_view provider, std::string_view host, std::string_view dn) {
  std::string path = std::string(provider) + "://" + std::string(host) + "/";
  for (const char c : dn) {
    if (c == '/') path += '\\';
    path += c;
  }
  return path;
}

std::string EscapeFilterValue(std::string_view value) {
  // The copy gives the berval the writable buffer its type asks for; the escaped text is allocated
  // by the library and freed here.
  std::string copy(value);
  berval in{static_cast<ber_len_t>(copy.size()), copy.data()};
  berval out{0, nullptr};
  if (ldap_bv2escaped_filter_value(&in, &out) != LDAP_SUCCESS) throw std::bad_alloc();
  std::string escaped(out.bv_val, out.bv_len);
  ber_memfree(out.bv_val);
  return escaped;
}

LdapActiveDirectory::LdapActiveDirectory(std::chrono::milliseconds timeout)
    : deadline_(std::chrono::steady_clock::now() + timeout) {}

LdapActiveDirectory::~LdapActiveDirectory() = default;

// Asking for the API info without a handle shows whether the library answers at all; the strings
// it returns belong to the caller and are freed.
bool LdapActiveDirectory::ProviderAvailable() {
  LDAPAPIInfo info{};
  info.ldapai_info_version = LDAP_API_INFO_VERSION;
  if (ldap_get_option(nullptr, LDAP_OPT_API_INFO, &info) != LDAP_OPT_SUCCESS) return false;
  if (info.ldapai_extensions != nullptr) ldap_memvfree(reinterpret_cast<void**>(info.ldapai_extensions));
  if (info.ldapai_vendor_name != nullptr) ldap_memfree(info.ldapai_vendor_name);
  return true;
}

LdapActiveDirectory::Link& LdapActiveDirectory::Connect(std::string_view provider, std::string_view host) {
  const std::string key = LinkKey(provider, host);
  if (const auto it = links_.find(key); it != links_.end()) return *it->second;
  const std::string kind = UpperCase(provider);
  if (kind != "LDAP" && kind != "GC") throw DirectoryQueryError("Unknown directory provider " + std::string(provider));
  if (!ValidHost(host)) throw DirectoryQueryError("Invalid directory host");
  std::string url = "ldap://" + std::string(host);
  if (!HasPort(host)) url += ":" + std::to_string(kind == "GC" ? kGlobalCatalogPort : kLdapPort);

  LDAP* raw = nullptr;
  const int rc = ldap_initialize(&raw, url.c_str());
  auto link = std::make_unique<Link>();
  // The handle is owned before the result is checked, so a handle given back together with an
  // error is still unbound.
  link->ld.reset(raw);
  if (rc != LDAP_SUCCESS || raw == nullptr) throw DirectoryQueryError(ErrorText(rc));
  const int version = LDAP_VERSION3;
  ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
  // Referrals would lead to other servers, each with its own wait.
  ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  // Search finds the link by key, so it must be in links_ before the root search; any failure
  // erases it again, so a half-opened link is never reused.
  links_[key] = std::move(link);

  // The host's naming context, from its root entry, is the base of its queries.
  std::string context;
  try {
    // An empty base with base scope reads the root entry; defaultNamingContext is preferred,
    // otherwise the first namingContexts value is taken.
    Search(key, "", LDAP_SCOPE_BASE, "(objectClass=*)", {"defaultNamingContext", "namingContexts"}, 1,
           [&](const Entry& entry) {
             auto found = entry.Values("defaultNamingContext");
             if (found.empty()) found = entry.Values("namingContexts");
             if (!found.empty()) context = found.front();
           });
    if (context.empty()) throw DirectoryQueryError("The directory names no naming context");
  } catch (...) {
    links_.erase(key);
    throw;
  }
  // The link is read back from the map because the local pointer was moved into it.
  Link& connected = *links_.at(key);
  connected.naming_context = context;
  return connected;
}

void LdapActiveDirectory::Search(const std::string& key, const std::string& base, int scope, const std::string& filter,
                                 const std::vector<std::string>& attributes, int size_limit,
                                 const std::function<void(const Entry&)>& each) {
  LDAP* ld = links_.at(key)->ld.get();
  // A link that failed or still owes answers is not used again.
  bool keep_link = false;
  try {
    timeval left = TimeLeft(deadline_);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &left);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &left);
    std::vector<char*> names;
    // The C interface takes a null-terminated array of non-const names; the strings stay owned by
    // `attributes`.
    for (const auto& a : attributes) names.push_back(const_cast<char*>(a.c_str()));
    names.push_back(nullptr);
    // The server's own limit, in whole seconds.
    timeval server_limit{std::max<time_t>(1, left.tv_sec + (left.tv_usec > 0 ? 1 : 0)), 0};
    int msgid = 0;
    const int sent = ldap_search_ext(ld, base.c_str(), scope, filter.c_str(), names.data(), 0, nullptr, nullptr,
                                     &server_limit, size_limit, &msgid);
    if (sent != LDAP_SUCCESS) throw DirectoryQueryError(ErrorText(sent));
    for (;;) {
      // The remaining time is taken again before each wait, so the whole exchange, not each
      // message, is bounded by the deadline.
      timeval wait = TimeLeft(deadline_);
      LDAPMessage* raw = nullptr;
      // LDAP_MSG_ONE returns one message per call, so entries reach `each` as they arrive, and an
      // exception from `each` ends the search with answers still owed.
      const int type = ldap_result(ld, msgid, LDAP_MSG_ONE, &wait, &raw);
      const MessagePtr message(raw);
      if (type == 0) throw DirectoryQueryError("Directory query timed out");
      if (type < 0) {
        int code = LDAP_SERVER_DOWN;
        ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
        throw DirectoryQueryError(ErrorText(code));
      }
      if (type == LDAP_RES_SEARCH_ENTRY) {
        each(Entry{ld, message.get()});
      } else if (type == LDAP_RES_SEARCH_RESULT) {
        int code = LDAP_OTHER;
        // The last argument 0 leaves the message for MessagePtr to free.
        if (ldap_parse_result(ld, message.get(), &code, nullptr, nullptr, nullptr, nullptr, 0) != LDAP_SUCCESS) {
          throw DirectoryQueryError("Unreadable directory answer");
        }
        // The server has finished the exchange, so even an error code below leaves the link
        // usable.
        keep_link = true;
        // More matches than asked for still give the first ones.
        if (code != LDAP_SUCCESS && code != LDAP_SIZELIMIT_EXCEEDED) throw DirectoryQueryError(ErrorText(code));
        return;
      }
      // References are not followed.
    }
  } catch (...) {
    if (!keep_link) links_.erase(key);
    throw;
  }
}

// Only DNs are asked for, and at most one entry; the first DN found wins, and no match gives an
// empty path.
std::string LdapActiveDirectory::QueryPath(std::string_view provider, std::string_view host, std::string_view account) {
  const std::string base = Connect(provider, host).naming_context;
  std::string dn;
  Search(LinkKey(provider, host), base, LDAP_SCOPE_SUBTREE, "(SAMAccountName=" + EscapeFilterValue(account) + ")",
         {LDAP_NO_ATTRS}, 1, [&](const Entry& entry) {
           if (dn.empty()) dn = entry.Dn();
         });
  return dn.empty() ? std::string() : MakeDirectoryPath(provider, host, dn);
}

DirectoryObject LdapActiveDirectory::Bind(std::string_view path) {
  const auto parts = ParseDirectoryPath(path);
  if (!parts || parts->dn.empty()) throw DirectoryQueryError("Invalid directory path");
  // Connect is needed only for the link; the search base is the DN itself, not the naming context.
  Connect(parts->provider, parts->host);
  DirectoryObject object{parts->provider, parts->host, parts->dn, {}, std::nullopt};
  bool found = false;
  Search(LinkKey(parts->provider, parts->host), parts->dn, LDAP_SCOPE_BASE, "(objectClass=*)",
         {"objectClass", "displayName"}, 1, [&](const Entry& entry) {
           found = true;
           object.object_classes = entry.Values("objectClass");
           if (auto names = entry.Values("displayName"); !names.empty()) object.full_name = names.front();
         });
  if (!found) throw DirectoryQueryError("The directory object cannot be bound");
  return object;
}

void LdapActiveDirectory::EnumerateGroups(const DirectoryObject& object,
                                          const std::function<void(const std::string& path)>& each) {
  const std::string base = Connect(object.provider, object.host).naming_context;
  // The DN is escaped before it goes into the filter, and a size limit of 0 means the client asks
  // for no limit of its own.
  Search(LinkKey(object.provider, object.host), base, LDAP_SCOPE_SUBTREE,
         "(member=" + EscapeFilterValue(object.dn) + ")", {LDAP_NO_ATTRS}, 0,
         [&](const Entry& entry) { each(MakeDirectoryPath(object.provider, object.host, entry.Dn())); });
}

}  // namespace tavrel::client
