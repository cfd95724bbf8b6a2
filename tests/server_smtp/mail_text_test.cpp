// The text of a gateway e-mail: addresses, header values that cannot start a header of their
// own, RFC 2047 encoding and folding, the mail server address, the whole message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/links/smtp_gateway.h"

namespace tavrel::server {
namespace {

// Decodes standard base64 by shifting each character's 6-bit value into a buffer and emitting one
// byte whenever 8 or more bits are pending. The first '=' ends the input, and any character
// outside the alphabet returns the marker "<bad base64>" instead of partial output. Example:
// "QQ==" gives 16, then buffer 16<<6|16 = 1040 with 12 bits; 4 bits stay pending and
// (1040>>4)&0xFF = 65, one byte 'A'.
std::string DecodeBase64(std::string_view text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const auto value = kAlphabet.find(c);
    if (value == std::string::npos) return "<bad base64>";
    // Older bits shift out of the unsigned buffer harmlessly, and the 0xFF mask below keeps only
    // the byte that has just been completed.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// The value of one header as a reader sees it: unfolded, encoded words decoded, the blanks
// between two encoded words dropped.
std::string ReadHeaderValue(const std::string& header, std::string_view name) {
  std::string text = header;
  EXPECT_TRUE(text.starts_with(std::string(name) + ": ")) << text;
  EXPECT_TRUE(text.ends_with("\r\n")) << text;
  // Drops "Name: " at the front and the final CR LF. For "Subject: Hi\r\n" the name has 7 chars,
  // so substr(9, 13 - 7 - 4 = 2) gives "Hi".
  text = text.substr(name.size() + 2, text.size() - name.size() - 4);
  std::string unfolded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A CR LF followed by a blank is a fold. Any other CR or LF still present is a bare line end
    // inside the value, and the checks below fail the test on it.
    if (text.compare(i, 3, "\r\n ") == 0) {
      i += 1;  // the CR LF goes, the blank stays
      continue;
    }
    EXPECT_NE(text[i], '\r');
    EXPECT_NE(text[i], '\n');
    unfolded += text[i];
  }
  std::string out;
  bool last_encoded = false;
  std::size_t start = 0;
  // Splits the unfolded value on single blanks. A blank is written before each word after the
  // first, unless that word and the one before it are both encoded words, whose separating blank a
  // reader drops.
  for (;;) {
    const std::size_t blank = unfolded.find(' ', start);
    const std::string word = unfolded.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
    const bool encoded = word.starts_with("=?UTF-8?B?") && word.ends_with("?=");
    if (start > 0 && !(encoded && last_encoded)) out += ' ';
    // 10 is the length of "=?UTF-8?B?", and 12 adds the 2 chars of "?=". So "=?UTF-8?B?QQ==?="
    // hands the payload "QQ==" to the decoder.
    out += encoded ? DecodeBase64(std::string_view(word).substr(10, word.size() - 12)) : word;
    last_encoded = encoded;
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  return out;
}

// Splits text at each CR LF and keeps no terminators. An empty text gives no lines, and a trailing
// piece without CR LF fails the test and is dropped.
std::vector<std::string> PhysicalLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "a line without CR LF";
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Each case pairs a text with whether IsMailAddress must accept it. The length cases at the end
// pin the limits: a 64-char local part passes and 65 fails, and a 63-char domain label passes and
// 64 fails.
TEST(MailText, OneAddressOnly) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The entry built with length 19 keeps the NUL and the 'x' after it: 17 chars of address, plus
  // '\0', plus 'x'. A plain literal would end at the NUL.
  const Case cases[] = {
      {"alice@example.com", true},
      {"first.last+tag@mail.example.co.uk", true},
      {"o'hara_x-y@host-1", true},
      {"user@localhost", true},
      {"", false},
      {"alice", false},
      {"@example.com", false},
      {"alice@", false},
      {"a@b@example.com", false},
      {"alice@example.com,bob@example.com", false},
      {"alice@example.com, bob@example.com", false},
      {"alice@example.com;bob@example.com", false},
      {"Alice <alice@example.com>", false},
      {"alice@example.com\r\nBcc: eve@example.com", false},
      {"alice@example.com\n", false},
      {std::string("alice@example.com\0x", 19), false},
      {"al ice@example.com", false},
      {".alice@example.com", false},
      {"alice.@example.com", false},
      {"al..ice@example.com", false},
      {"alice@-example.com", false},
      {"alice@example..com", false},
      {"alice@exa_mple.com", false},
      {"\"alice\"@example.com", false},
      {"j\xC3\xB6rg@example.com", false},
      {std::string(64, 'a') + "@example.com", true},
      {std::string(65, 'a') + "@example.com", false},
      {"a@" + std::string(63, 'b') + ".com", true},
      {"a@" + std::string(64, 'b') + ".com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsMailAddress(c.text), c.valid) << c.text;
}

// The expected texts show HeaderText's rules. Any run of CR/LF becomes one blank, even next to an
// existing blank ("a \nb" gives "a b"). Leading breaks vanish, tab becomes a blank, NUL and other
// control bytes are dropped, and an invalid byte is replaced by the fixed three-byte sequence
// shown.
TEST(MailText, HeaderValuesStayOnOneLine) {
  struct Case {
    std::string value;
    std::string text;
  };
  const Case cases[] = {
      {"Plain subject", "Plain subject"},
      {"Hello\r\nBcc: eve@example.com", "Hello Bcc: eve@example.com"},
      {"a\r\n\r\n\nb", "a b"},
      {"a \nb", "a b"},
      {"\r\nleading", "leading"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"tab\there", "tab here"},
      {"bell\x07 and del\x7F", "bell and del"},
      {"bad \xFF utf", "bad \xEF\xBF\xBD utf"},
  };
  for (const Case& c : cases) EXPECT_EQ(HeaderText(c.value), c.text) << c.value;
}

// For every case, the encoded header must read back to exactly HeaderText of the value, and
// `encoded` states whether an encoded word must appear. A value that already looks like an encoded
// word, and a single 120-char word, are both expected to come out encoded.
TEST(MailText, HeaderEncodingAndFolding) {
  struct Case {
    const char* name;
    std::string value;
    bool encoded;
  };
  const std::string long_plain =
      "This subject is long enough that it has to be folded over more than one line of the header";
  const std::string long_unicode =
      "\xC3\x9C" "bersicht \xE2\x80\x94 Quartalsbericht f\xC3\xBCr das Gesch\xC3\xA4" "ftsjahr mit \xF0\x9F\x93\x88 "
      "und noch viel mehr Text, damit es mehrere W\xC3\xB6rter braucht";
  const Case cases[] = {
      {"short ascii", "Weekly report", false},
      {"empty", "", false},
      {"long ascii folds", long_plain, false},
      {"non-ascii", "Caf\xC3\xA9 au lait", true},
      {"long non-ascii", long_unicode, true},
      {"looks like an encoded word", "=?UTF-8?B?SGk=?=", true},
      {"one very long word", std::string(120, 'x'), true},
      {"line ends inside", "Hello\r\nBcc: eve@example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string header = EncodeHeader("Subject", c.value);
    EXPECT_EQ(ReadHeaderValue(header, "Subject"), HeaderText(c.value));
    EXPECT_EQ(header.find("=?UTF-8?B?") != std::string::npos, c.encoded) << header;
    // One header: every continuation line starts with a blank; no line is too long.
    const auto lines = PhysicalLines(header);
    ASSERT_FALSE(lines.empty());
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].front(), ' ') << header;
    // The 78-byte limit excludes CR LF, because PhysicalLines has already stripped it.
    for (const auto& line : lines) EXPECT_LE(line.size(), 78u) << line;
    for (char ch : header) EXPECT_NE(ch, '\0');
  }
  // These two checks ensure the long values really fold, so the per-line checks above run over
  // more than one line.
  EXPECT_GT(PhysicalLines(EncodeHeader("Subject", long_plain)).size(), 1u);
  EXPECT_GT(PhysicalLines(EncodeHeader("Subject", long_unicode)).size(), 1u);
}

// The cases fix ParseMailServer's rules. Blanks and a trailing CR LF around the text are trimmed.
// Port 25 is used when the port is missing, zero, non-numeric, out of range like 70000, or
// followed by a second colon. An empty host, '@', '/', an inner blank or an inner LF rejects the
// whole text.
TEST(MailText, MailServerAddress) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, int>> server;
  };
  using P = std::pair<std::string, int>;
  const Case cases[] = {
      {"mail.example.com", P{"mail.example.com", 25}},
      {"127.0.0.1:2525", P{"127.0.0.1", 2525}},
      {"  smtp.local:587 ", P{"smtp.local", 587}},
      {"host:0", P{"host", 25}},
      {"host:abc", P{"host", 25}},
      {"host:70000", P{"host", 25}},
      {"host:", P{"host", 25}},
      {"host:25:26", P{"host", 25}},
      {"", std::nullopt},
      {":25", std::nullopt},
      {"user@host", std::nullopt},
      {"host/path", std::nullopt},
      {"host name", std::nullopt},
      {"host\r\n", P{"host", 25}},
      {"ho\nst", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto server = ParseMailServer(c.text);
    // ASSERT ends the test at the first presence mismatch, so the comparison below never reads an
    // empty optional.
    ASSERT_EQ(server.has_value(), c.server.has_value()) << c.text;
    if (server) {
      EXPECT_EQ(P(server->host, server->port), *c.server) << c.text;
    }
  }
}

// Checks ComposeMail's output in full. Headers come in a fixed order, Reply-To repeats the sender,
// and the CR LF in the subject collapses to one blank, so "Bcc:" stays inside Subject. The body's
// LF line ends become CR LF with a final CR LF added, and a line starting with '.' is kept as is.
TEST(MailText, WholeMessage) {
  MailMessage mail;
  mail.from = "alice@example.com";
  mail.to = {"bob@example.com", "carol@example.org"};
  mail.subject = "Status\r\nBcc: eve@example.com";
  mail.text = "First line\nSecond line\n.starts with a dot";
  const std::string text = ComposeMail(mail, std::chrono::system_clock::now(), "abc@example.com");

  const auto head_end = text.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  // The head keeps the CR LF of its last header (head_end + 2), so every header line is terminated
  // for PhysicalLines. The body starts after the empty line, at head_end + 4.
  const std::string head = text.substr(0, head_end + 2);
  std::vector<std::string> names;
  for (const auto& line : PhysicalLines(head))
    if (!line.starts_with(" ")) names.push_back(line.substr(0, line.find(':')));
  EXPECT_EQ(names, (std::vector<std::string>{"Date", "From", "Reply-To", "To", "Subject", "Message-ID",
                                             "MIME-Version", "Content-Type", "Content-Transfer-Encoding"}));
  EXPECT_NE(head.find("From: alice@example.com\r\n"), std::string::npos);
  EXPECT_NE(head.find("Reply-To: alice@example.com\r\n"), std::string::npos);
  EXPECT_NE(head.find("To: bob@example.com, carol@example.org\r\n"), std::string::npos);
  EXPECT_NE(head.find("Subject: Status Bcc: eve@example.com\r\n"), std::string::npos);
  EXPECT_NE(head.find("Message-ID: <abc@example.com>\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Transfer-Encoding: 7bit\r\n"), std::string::npos);
  EXPECT_EQ(text.substr(head_end + 4), "First line\r\nSecond line\r\n.starts with a dot\r\n");
}

// The body mixes non-ASCII bytes, '=', a blank before a line end, a 1200-char line, both LF and CR
// LF, and a trailing blank. Quoted-printable must be chosen, each line kept to 76 chars, and no
// line may end in a blank.
TEST(MailText, BodyQuotedPrintableWhenNeeded) {
  MailMessage mail;
  mail.from = "a@example.com";
  mail.to = {"b@example.com"};
  mail.text = "Gr\xC3\xBC\xC3\x9F" "e = greetings \nnext\r\n" + std::string(1200, 'x') + "\ntrailing blank ";
  const std::string text = ComposeMail(mail, std::chrono::system_clock::now(), "id@example.com");
  EXPECT_NE(text.find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos);
  const std::string body = text.substr(text.find("\r\n\r\n") + 4);
  for (const auto& line : PhysicalLines(body)) {
    EXPECT_LE(line.size(), 76u);
    EXPECT_FALSE(line.ends_with(" ")) << line;
  }
  // Decoding gives the text back with CR LF line ends.
  std::string decoded;
  // A minimal quoted-printable decoder. "=\r\n" is a soft break and is dropped (i += 2 plus the
  // loop's ++i skips 3 chars). "=XX" is one hex byte, e.g. "=3D" gives '='. Everything else, hard
  // CR LF included, is copied.
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body.compare(i, 3, "=\r\n") == 0) {
      i += 2;
    } else if (body[i] == '=') {
      decoded += static_cast<char>(std::stoi(body.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += body[i];
    }
  }
  // The LF and the existing CR LF each come back as a single CR LF, so line ends are normalised
  // and never doubled.
  EXPECT_EQ(decoded, "Gr\xC3\xBC\xC3\x9F" "e = greetings \r\nnext\r\n" + std::string(1200, 'x') + "\r\ntrailing blank \r\n");
}

TEST(MailText, DateHeaderFormat) {
  // "Www, DD Mmm YYYY HH:MM:SS +HHMM", names in English whatever the locale.
  const std::string date = MailDate(std::chrono::system_clock::now());
  // 31 is the length of the shape below: 4 for "Www,", then the blanks, 2-digit day, 3-letter
  // month, 4-digit year, 8-char time and 5-char zone.
  ASSERT_EQ(date.size(), 31u) << date;
  const std::string days = "Mon Tue Wed Thu Fri Sat Sun", months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
  EXPECT_NE(days.find(date.substr(0, 3)), std::string::npos) << date;
  // The month name sits at offset 8, after "Www, DD ".
  EXPECT_NE(months.find(date.substr(8, 3)), std::string::npos) << date;
  const std::string shape = "xxx, 00 xxx 0000 00:00:00 +0000";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // 'x' accepts anything, because the name positions were checked above. '0' needs a digit, '+'
    // allows either sign, and every other position must match literally.
    bool fits = date[i] == shape[i] || shape[i] == 'x';
    if (shape[i] == '0') fits = date[i] >= '0' && date[i] <= '9';
    if (shape[i] == '+') fits = date[i] == '+' || date[i] == '-';
    EXPECT_TRUE(fits) << date << " at " << i;
  }
}

}  // namespace
}  // namespace tavrel::server
