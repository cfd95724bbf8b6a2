// The e-mail gateway's mail text on arbitrary values: a header stays one header (every line end
// is a fold), a checked address holds nothing that could end or split an address, and a
// composed message keeps CR LF line ends only.
#include <cstdint>
#include <cstdlib>

#include "server/links/smtp_gateway.h"

using namespace tavrel::server;

namespace {

void CheckLines(const std::string& text, bool folds_only) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') std::abort();
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) std::abort();
    if (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) std::abort();
    if (folds_only && text[i] == '\n' && i + 1 < text.size() && text[i + 1] != ' ') std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string header = EncodeHeader("Subject", input);
  CheckLines(header, true);
  if (!header.ends_with("\r\n")) std::abort();
  if (IsMailAddress(input) && input.find_first_of(" \t\r\n\0,;<>\"()[]\\", 0, 15) != std::string_view::npos)
    std::abort();
  (void)ParseMailServer(input);

  MailMessage mail;
  mail.from = "a@example.com";
  mail.to = {"b@example.com"};
  mail.subject = std::string(input.substr(0, size / 2));
  mail.text = std::string(input.substr(size / 2));
  CheckLines(ComposeMail(mail, std::chrono::system_clock::now(), "id@example.com"), false);
  return 0;
}
