#pragma once
// Dial-up in place of the modem dialer: an interface the connecting code dials through, and an
// implementation that runs a configured command with an argument list (never a shell); by
// default NetworkManager's "nmcli connection up id <entry>". Its output lines come back as
// status events, its failure as the error event and the failure text.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::client {

struct DialRequest {
  bool by_phonebook = true;
  std::string phonebook_entry;
  std::string phone;
  std::string user;
  std::string password;
  std::string domain;
  std::string callback;
};

class DialUp {
 public:
  virtual ~DialUp() = default;
  // Dials and waits for the line; false with the failure text when it did not come up.
  virtual bool Dial(const DialRequest& request, std::string& failure) = 0;
  virtual void HangUp() = 0;
  // Reports every phone-book entry through on_phonebook_entry.
  virtual void ListPhonebook() = 0;

  std::function<void(std::string_view status, std::string_view operation)> on_status;
  std::function<void(std::string_view error)> on_error;
  std::function<void(std::string_view entry)> on_phonebook_entry;
};

// Argument lists; in each argument %ENTRY%, %PHONE%, %USER%, %DOMAIN% and %CALLBACK% stand for
// the request's values. The password is written to the command's standard input, never put
// on its command line.
struct DialCommands {
  std::vector<std::string> entry = {"nmcli", "connection", "up", "id", "%ENTRY%"};
  // No standard command dials a bare number; empty means dialling a number fails.
  std::vector<std::string> number;
  std::vector<std::string> hang_up = {"nmcli", "connection", "down", "id", "%ENTRY%"};
  std::vector<std::string> list = {"nmcli", "--terse", "--fields", "NAME", "connection", "show"};
  int timeout_ms = 120000;
};

class CommandDialUp final : public DialUp {
 public:
  explicit CommandDialUp(DialCommands commands = {}) : commands_(std::move(commands)) {}

  bool Dial(const DialRequest& request, std::string& failure) override;
  void HangUp() override;
  void ListPhonebook() override;

  const DialCommands& commands() const { return commands_; }

 private:
  struct Outcome {
    bool started = false;
    bool finished = false;
    int exit_code = -1;
    std::string error_output;
  };
  // Runs the command with the events pumped meanwhile; each output line goes to `on_line`.
  Outcome Run(const std::vector<std::string>& command, const DialRequest& request, const std::string& input,
              const std::function<void(std::string_view)>& on_line);

  DialCommands commands_;
  DialRequest last_;
  bool line_up_ = false;
};

}  // namespace tavrel::client
