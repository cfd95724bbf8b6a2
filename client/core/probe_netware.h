#pragma once
// The NetWare client as the NDS probe and the identity step use it (the base component of the
// NetWare pack): client and directory availability, the directory context, attribute reads,
// the path parser and the bindery property read. Calls that fail throw.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::client {

// Context flags: dereference aliases (1) and typeless names (4).
inline constexpr std::uint32_t kNDSContextFlags = 5;

// The "Home Directory" attribute: the volume object's name and the path on it.
struct NetWareHomeDirectory {
  std::string volume_object;
  std::string path;
};

// What the path parser makes of "volume object:path".
struct NetWarePath {
  std::string server;
  std::string volume;
  std::string path;
};

class NetWareBase {
 public:
  virtual ~NetWareBase() = default;

  // A NetWare client is installed and running.
  virtual bool NetAvailable() = 0;
  // Its directory services (NDS) answer.
  virtual bool NDSAvailable() = 0;

  virtual void NWDSSetContext(std::string_view name_context) = 0;
  // Added to the flags of the component's directory contexts.
  virtual void AddContextFlags(std::uint32_t flags) = 0;
  virtual void SetTypelessNames(bool on) = 0;
  // The logged-on user's directory name.
  virtual std::string NWDSWhoAmI() = 0;
  // Every value of one attribute of an object, as text.
  virtual std::vector<std::string> NWDSReadValues(std::string_view object, std::string_view attribute) = 0;
  virtual NetWareHomeDirectory NWDSReadHomeDirectory(std::string_view object) = 0;
  // nullopt when the path cannot be parsed.
  virtual std::optional<NetWarePath> NWParsePath(std::string_view path) = 0;

  // The calls library offers the bindery property read.
  virtual bool HasReadPropertyValue() = 0;
  // One segment of a bindery property of the named object on the primary connection; nullopt
  // when the object or property cannot be read.
  virtual std::optional<std::string> NWReadPropertyValue(std::string_view object, std::string_view property,
                                                         int segment) = 0;
};

// The NetWare client on these machines: there is none, so every directory call fails.
class NoNetWareClient final : public NetWareBase {
 public:
  bool NetAvailable() override { return false; }
  bool NDSAvailable() override { return false; }
  void NWDSSetContext(std::string_view name_context) override;
  void AddContextFlags(std::uint32_t flags) override;
  void SetTypelessNames(bool on) override;
  std::string NWDSWhoAmI() override;
  std::vector<std::string> NWDSReadValues(std::string_view object, std::string_view attribute) override;
  NetWareHomeDirectory NWDSReadHomeDirectory(std::string_view object) override;
  std::optional<NetWarePath> NWParsePath(std::string_view path) override;
  bool HasReadPropertyValue() override { return false; }
  std::optional<std::string> NWReadPropertyValue(std::string_view object, std::string_view property,
                                                 int segment) override;
};

}  // namespace tavrel::client
