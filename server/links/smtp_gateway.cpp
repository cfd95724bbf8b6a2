/*
 * Turns message records into e-mail and sends them over SMTP through libcurl. cOutStreamEchoSMTP
 * stores a record and its checked recipients as a row of the SMTP queue table, with a count of
 * tries left, and asks the timer for a run. A timer tick calls cProcessSMTPQueue, which reads the
 * row ids and starts one TSMTPQueueThread unless a run is already active. The worker builds each
 * row's text with ComposeMail, sends it with DeliverMail, and then deletes the row or lowers its
 * tries. run_lock_ guards active_ and thread_, and EndRun joins the worker at shutdown.
 */
#include "server/links/smtp_gateway.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "protocol/body_text.h"
#include "protocol/date_time.h"
#include "protocol/log_writer.h"
#include "protocol/string_cipher.h"
#include "protocol/unique_id.h"
#include "server/base/server_log.h"
#include "server/life/life_cycle.h"
#include "server/road/channels.h"
#include "server/store/data_tables.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/store/table_rows.h"
#include "server/transport/server_context.h"

namespace tavrel::server {
namespace {

using store::TableId;

// Only records with this message number are queued by cOutStreamEchoSMTP.
constexpr std::int32_t kMsgMessage = 100;
// Put before an address to name the member in the delivery audit.
constexpr std::string_view kSMTPPrefix = "SMTP=";

// Header lines are folded before this many characters where blanks allow.
constexpr std::size_t kFoldWidth = 78;
// Longer words are written as encoded words, so that no header line grows without bound.
constexpr std::size_t kMaxPlainWord = 70;
// UTF-8 bytes per encoded word: 52 base64 characters, a word of 64 with its markers.
constexpr std::size_t kEncodedWordBytes = 39;
// The longest line a 7bit body may hold (RFC 5322 allows 998 characters).
constexpr std::size_t kMaxBodyLine = 998;
// Characters of a quoted-printable line before its soft break.
constexpr std::size_t kQuotedPrintableWidth = 75;

// Seconds curl may spend connecting to the mail server before the send fails.
constexpr long kConnectTimeoutSeconds = 30;
// A transfer slower than one byte a second for this long is given up.
constexpr long kStallSeconds = 60;

// ---- addresses and headers ----

bool IsAtext(char c) {
  // ASCII letters and digits, plus the listed specials, are the characters of an RFC 5322 atom.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// One DNS label: 1 to 63 letters, digits or hyphens, with no hyphen at either end; an underscore
// is refused.
bool IsHostLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Labels joined by dots, 253 characters at most. A leading, trailing or doubled dot makes an empty
// label, so "x." and "a..b" are false.
bool IsDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = domain.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? domain.size() : dot;
    if (!IsHostLabel(domain.substr(start, end - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Standard base64 with '=' padding. For "ab" the loop does not run, two is true, and the result is
// three characters and one '='.
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each whole 3-byte group is packed into 24 bits and split into four 6-bit indexes.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left: one byte gives two characters and "==", two bytes give three
  // characters and "=".
  if (i < bytes.size()) {
    std::uint32_t n = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    const bool two = i + 1 < bytes.size();
    if (two) n |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += two ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// "Name: a@x, b@y" folded after the commas; the addresses are checked ones.
std::string AddressHeader(std::string_view name, const std::vector<std::string>& addresses) {
  std::string out = std::string(name) + ":";
  std::size_t line = out.size();
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string item = addresses[i] + (i + 1 < addresses.size() ? "," : "");
    // The first address stays on the name's line even when too long. After that, 70 + 1 + 10 = 81
    // > 78 breaks the line, and the blank written next starts the folded line.
    if (i > 0 && line + 1 + item.size() > kFoldWidth) {
      out += "\r\n";
      line = 0;
    }
    out += ' ';
    out += item;
    line += 1 + item.size();
  }
  return out + "\r\n";
}

// The body lines, split at CR LF, LF or CR.
std::vector<std::string_view> Lines(std::string_view text) {
  // An empty text, or one made only of a line end, gives one empty line.
  std::vector<std::string_view> lines;
  // A text that ends with a line end has no empty line after it.
  if (text.ends_with("\r\n")) text.remove_suffix(2);
  else if (text.ends_with("\n") || text.ends_with("\r")) text.remove_suffix(1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    // CR LF counts as one break, and a lone CR or LF as one each, so "a\r\rb" gives "a", "" and
    // "b".
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
}

void AppendQuotedPrintable(std::string& out, std::string_view line) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t column = 0;
  for (std::size_t k = 0; k < line.size(); ++k) {
    const auto b = static_cast<unsigned char>(line[k]);
    const bool last = k + 1 == line.size();
    char piece[3];
    std::size_t length = 1;
    // A blank is literal except as the line's last character, which is encoded as =20 or =09 so
    // that it cannot be lost at the line end.
    if ((b >= 33 && b <= 126 && b != '=') || ((b == ' ' || b == '\t') && !last)) {
      piece[0] = static_cast<char>(b);
    } else {
      piece[0] = '=';
      piece[1] = kHex[b >> 4];
      piece[2] = kHex[b & 15];
      length = 3;
    }
    // A soft break goes before any piece that would pass 75 columns, so a line with its '=' stays
    // within 76 and an =XX triplet is never split.
    if (column + length > kQuotedPrintableWidth) {
      out += "=\r\n";
      column = 0;
    }
    out.append(piece, length);
    column += length;
  }
  // The hard line end of the body line.
  out += "\r\n";
}

// The message id's left part: a fresh unique id's hexadecimal digits.
std::string MessageIdFor(std::string_view from) {
  std::string id;
  // Braces and hyphens are dropped and letters lowered, leaving only the id's digits.
  for (char c : CreateUniqueID())
    if (c != '{' && c != '}' && c != '-') id += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // An id with no characters left falls back to the clock's tick count.
  if (id.empty()) id = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  const std::size_t at = from.rfind('@');
  // The part after the last '@' of the sender is the domain, or "localhost" when there is none.
  return id + "@" + std::string(at == std::string_view::npos ? std::string_view("localhost") : from.substr(at + 1));
}

std::string CleanForLog(std::string_view text) {
  // HeaderText removes line ends and control characters, so one logged item stays on one log line;
  // the result is cut to 254 bytes.
  std::string out = HeaderText(text);
  constexpr std::size_t kMaxShown = 254;
  if (out.size() > kMaxShown) out.resize(kMaxShown);
  return out;
}

// ---- the mail client ----

struct CurlEasyFree {
  // Deleters for unique_ptr, so the curl handle and the recipient list are freed on every return
  // path.
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The composed message and how many of its bytes curl has taken so far.
struct Upload {
  std::string_view data;
  std::size_t offset = 0;
};

// curl's read callback copies up to size*count bytes from offset. It returns 0 once everything is
// given, which ends the upload.
std::size_t ReadUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, upload->data.size() - upload->offset);
  std::copy_n(upload->data.data() + upload->offset, n, buffer);
  upload->offset += n;
  return n;
}

// curl's progress callback. A nonzero return aborts the transfer, so curl_easy_perform fails; user
// points at DeliverMail's cancelled, which lives through the whole perform.
int CheckCancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancelled = static_cast<const std::function<bool()>*>(user);
  return (*cancelled)() ? 1 : 0;
}

// All that one send needs. to holds only checked addresses, and text is the finished RFC 5322
// message.
struct MailDelivery {
  MailServer server;
  std::string account;
  std::string password;
  std::string from;
  std::string reply_to;
  std::vector<std::string> to;
  std::string text;
};

// One SMTP session: STARTTLS when the server offers it, AUTH when an account is set, one
// message to every recipient. False with the client's error text.
bool DeliverMail(const MailDelivery& mail, const std::function<bool()>& cancelled, std::string& error) {
  std::unique_ptr<CURL, CurlEasyFree> curl(curl_easy_init());
  if (!curl) {
    error = "The mail client could not be made";
    return false;
  }
  // Each recipient becomes "<address>". A failed append frees the part of the list already built.
  curl_slist* list = nullptr;
  for (const std::string& address : mail.to) {
    curl_slist* grown = curl_slist_append(list, ("<" + address + ">").c_str());
    if (grown == nullptr) {
      curl_slist_free_all(list);
      error = "Out of memory";
      return false;
    }
    list = grown;
  }
  // From here the list is owned and freed on every return.
  const std::unique_ptr<curl_slist, CurlListFree> recipients(list);
  // curl writes its detailed message here; when it stays empty, curl_easy_strerror supplies the
  // text.
  char error_buffer[CURL_ERROR_SIZE] = {};
  Upload upload{mail.text, 0};
  const std::string url = "smtp://" + mail.server.host + ":" + std::to_string(mail.server.port);
  const std::string from = "<" + mail.from + ">";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only the smtp scheme may be used, so the URL cannot lead elsewhere.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
  // No signals from curl in a worker thread; the timeouts work without them.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // With the next option, fewer than one byte a second for kStallSeconds aborts the send.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  // Opportunistic TLS: a server that does not offer STARTTLS gets plain SMTP, so checking the
  // certificate of one that does would only lose mail to internal servers, not stop an attacker.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  // With no account set, curl does no AUTH.
  if (!mail.account.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, mail.account.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, mail.password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
  // Upload mode sends the text from ReadUpload as the message data.
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &ReadUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mail.text.size()));
  // The progress callback is only called with NOPROGRESS off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &CheckCancel);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &cancelled);
  const CURLcode result = curl_easy_perform(c);
  if (result == CURLE_OK) return true;
  error = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(result));
  return false;
}

// ---- the queue table ----

struct QueuedMail {
  // One queue row: the record's bytes, the decoded recipient list and the tries left.
  Bytes stream;
  std::vector<std::string> recipients;
  std::int32_t attempts = 0;
};

std::string QueueTable() { return sqlite::QuoteIdentifier(store::kSMTPQueueLayout.table); }

// Takes the default that the table layout gives the Attempts column, else 5. from_chars leaves
// value at 5 when that text is not a number.
std::int32_t DefaultAttempts() {
  std::int32_t value = 5;
  if (const store::ColumnDef* def = store::FindColumn(store::kSMTPQueueLayout, "Attempts");
      def != nullptr && def->default_value) {
    const std::string_view text = *def->default_value;
    std::from_chars(text.data(), text.data() + text.size(), value);
  }
  return value;
}

// The row ids in the table's natural order.
std::optional<std::vector<std::int64_t>> QueueRowIds(sqlite::Database& db, sqlite::Error& error) {
  sqlite::Statement st = db.Prepare("SELECT rowid FROM " + QueueTable() + " ORDER BY rowid");
  std::vector<std::int64_t> ids;
  for (;;) {
    const auto step = st.Step();
    // kDone after zero rows gives an empty list, not an error.
    if (step == sqlite::Statement::Result::kDone) return ids;
    if (step == sqlite::Statement::Result::kError) {
      error = st.error();
      return std::nullopt;
    }
    ids.push_back(st.Int(0));
  }
}

// The row, or none when it is gone (or cannot be read: `error` then says why).
std::optional<QueuedMail> ReadQueuedMail(sqlite::Database& db, std::int64_t rowid, sqlite::Error& error) {
  sqlite::Statement st = db.Prepare("SELECT \"Stream\", \"SMTP\", \"Attempts\" FROM " + QueueTable() +
                                    " WHERE rowid = ?");
  st.BindInt(1, rowid);
  const auto step = st.Step();
  // A row deleted since its id was listed gives kDone: no mail and no error.
  if (step == sqlite::Statement::Result::kError) error = st.error();
  if (step != sqlite::Statement::Result::kRow) return std::nullopt;
  QueuedMail mail;
  mail.stream = st.Bytes(0);
  mail.recipients = store::DecodeTextList(st.Bytes(1));
  // A NULL Attempts counts as the column's default.
  mail.attempts = st.IsNull(2) ? DefaultAttempts() : static_cast<std::int32_t>(st.Int(2));
  return mail;
}

// The checked addresses of a list, in order; the others are logged and left out.
std::vector<std::string> CheckedAddresses(const std::vector<std::string>& addresses,
                                          const std::function<void(std::string_view)>& log) {
  std::vector<std::string> checked;
  for (const std::string& address : addresses) {
    if (IsMailAddress(address)) checked.push_back(address);
    else log("SMTP: " + CleanForLog(address) + " is not a valid e-mail address.");
  }
  return checked;
}

}  // namespace

// ---- the mail text ----

std::string ServerSenderAddress(std::string_view relay_account, std::string_view relay_host) {
  if (IsMailAddress(relay_account)) return std::string(relay_account);
  if (std::string at_host = "tavrel@" + std::string(relay_host); IsMailAddress(at_host)) return at_host;
  return "tavrel@localhost.localdomain";
}

// Only dot-atom local parts are taken; quoted local parts and address literals are refused.
bool IsMailAddress(std::string_view text) {
  if (text.empty() || text.size() > 254) return false;
  const std::size_t at = text.find('@');
  // The first '@' splits the text, so a second '@' falls in the domain, where IsHostLabel refuses
  // it. The local part is 1 to 64 characters.
  if (at == std::string_view::npos || at == 0 || at > 64) return false;
  const std::string_view local = text.substr(0, at);
  // Dots may not start or end the local part, or come two in a row.
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  for (char c : local)
    if (c != '.' && !IsAtext(c)) return false;
  return IsDomain(text.substr(at + 1));
}

// A run of CR and LF becomes one blank, unless the text so far is empty or ends in a blank, so
// "a\r\n\r\nb" gives "a b" and trailing line ends add nothing. A tab becomes a blank, and other
// control characters and DEL are dropped.
std::string HeaderText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool line_end = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      line_end = true;
      continue;
    }
    if (line_end && !out.empty() && out.back() != ' ') out += ' ';
    line_end = false;
    if (c == '\t') {
      out += ' ';
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    out += c;
  }
  return ValidUtf8(out);
}

std::string EncodeHeader(std::string_view name, std::string_view raw_value) {
  const std::string value = HeaderText(raw_value);
  std::vector<std::string_view> words;
  for (std::size_t start = 0;;) {
    const std::size_t blank = value.find(' ', start);
    // Words are split at every single blank, so two blanks in a row leave an empty word. Empty
    // words are kept, so the blanks come back as written.
    words.push_back(std::string_view(value).substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  // Text may be written as it is only when it is ASCII, holds no "=?", and has no word over 70
  // characters; otherwise the whole value is encoded.
  bool plain = value.find("=?") == std::string::npos;
  for (char c : value) plain = plain && static_cast<unsigned char>(c) < 0x80;
  for (std::string_view word : words) plain = plain && word.size() <= kMaxPlainWord;

  std::string out = std::string(name) + ":";
  if (plain) {
    std::size_t line = out.size();
    bool content_on_line = false;
    for (std::string_view word : words) {
      // A fold goes only before a non-empty word, and only when the line already has content and
      // would pass 78 characters.
      if (content_on_line && !word.empty() && line + 1 + word.size() > kFoldWidth) {
        out += "\r\n";
        line = 0;
      }
      out += ' ';
      out.append(word);
      line += 1 + word.size();
      content_on_line = content_on_line || !word.empty();
    }
    return out + "\r\n";
  }
  // Encoded words of whole UTF-8 characters; the blanks between them are not part of the text.
  for (std::size_t i = 0; i < value.size();) {
    // Each encoded word takes up to 39 bytes of the value, blanks included. Those give 52 base64
    // characters, 64 with the markers, and 73 on the first line after "Subject:".
    std::size_t end = std::min(i + kEncodedWordBytes, value.size());
    while (end > i + 1 && end < value.size() && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
    // Every encoded word after the first starts a new folded line.
    if (i > 0) out += "\r\n";
    out += " =?UTF-8?B?" + Base64(std::string_view(value).substr(i, end - i)) + "?=";
    i = end;
  }
  return out + "\r\n";
}

std::string MailDate(std::chrono::system_clock::time_point when) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  // tm_gmtoff is the local offset from UTC in seconds. For example, -18000 gives 300 minutes and
  // is written "-0500".
  const long offset = local.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[local.tm_wday % 7],
                local.tm_mday, kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return text;
}

std::string ComposeMail(const MailMessage& mail, std::chrono::system_clock::time_point date,
                        std::string_view message_id) {
  std::string out = "Date: " + MailDate(date) + "\r\n";
  out += AddressHeader("From", {mail.from});
  // Reply-To repeats From when no reply address is set.
  out += AddressHeader("Reply-To", {mail.reply_to.empty() ? mail.from : mail.reply_to});
  out += AddressHeader("To", mail.to);
  out += EncodeHeader("Subject", mail.subject);
  out += "Message-ID: <" + std::string(message_id) + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";

  // ValidUtf8 runs first, so the line checks and the encoding both see the cleaned text.
  const std::string text = ValidUtf8(mail.text);
  const std::vector<std::string_view> lines = Lines(text);
  // 7bit only when every line is at most 998 characters of printable ASCII or tab; any other line
  // makes the whole body quoted-printable.
  bool seven_bit = true;
  for (std::string_view line : lines) {
    seven_bit = seven_bit && line.size() <= kMaxBodyLine;
    for (char c : line) {
      const auto u = static_cast<unsigned char>(c);
      seven_bit = seven_bit && ((u >= 0x20 && u < 0x7F) || c == '\t');
    }
  }
  out += seven_bit ? "Content-Transfer-Encoding: 7bit\r\n\r\n" : "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  for (std::string_view line : lines) {
    if (seven_bit) {
      out.append(line);
      out += "\r\n";
    } else {
      AppendQuotedPrintable(out, line);
    }
  }
  return out;
}

std::optional<MailServer> ParseMailServer(std::string_view smtp_ip) {
  while (!smtp_ip.empty() && static_cast<unsigned char>(smtp_ip.front()) <= ' ') smtp_ip.remove_prefix(1);
  while (!smtp_ip.empty() && static_cast<unsigned char>(smtp_ip.back()) <= ' ') smtp_ip.remove_suffix(1);
  const std::size_t colon = smtp_ip.find(':');
  MailServer server;
  // The host is the part before the first colon, and it may use only letters, digits, dots,
  // hyphens and underscores.
  server.host = std::string(smtp_ip.substr(0, colon));
  if (server.host.empty() || server.host.size() > 253) return std::nullopt;
  for (char c : server.host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  if (colon != std::string_view::npos) {
    const std::string_view text = smtp_ip.substr(colon + 1);
    int port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The port is taken only when all the text after the colon is a number from 1 to 65535.
    // Otherwise server.port keeps its default, so "mail:abc" still gives host "mail".
    if (ec == std::errc() && end == text.data() + text.size() && port > 0 && port <= 65535) server.port = port;
  }
  return server;
}

// ---- one run over the queue ----

class TSMTPQueueThread {
 public:
  // One run over the row ids listed when it starts; rows queued later wait for the next run.
  TSMTPQueueThread(SMTPGateway& gateway, std::vector<std::int64_t> rows)
      : gateway_(gateway), rows_(std::move(rows)) {}

  // Any exception is logged. RunEnded comes last in every case, so active_ is cleared and a later
  // tick can start a new run.
  void Execute() {
    try {
      Walk();
    } catch (const std::exception& e) {
      gateway_.LogException(e.what(), "TSMTPQueueThread.Execute");
    } catch (...) {
      gateway_.LogException("Unknown error", "TSMTPQueueThread.Execute");
    }
    gateway_.RunEnded();
  }

 private:
  void Walk() {
    const auto count = static_cast<std::int64_t>(rows_.size());
    gateway_.Log("SMTP: Sending " + std::to_string(count) + " queued messages.");
    std::int64_t remaining = count;
    // Last row first. The table's lock is held only to read or change a row, never while the
    // mail server is talked to, so queuing and the timer never wait for a run.
    for (auto row = rows_.rbegin(); row != rows_.rend(); ++row) {
      // At shutdown the run stops, and the rows not reached stay queued.
      if (gateway_.ctx_.ShuttingDown()) break;
      std::optional<QueuedMail> mail;
      {
        store::TableUse use = gateway_.tables_.Use(TableId::kSMTPQueue);
        // If the table cannot be used, the run ends.
        if (!use) break;
        sqlite::Error error;
        mail = ReadQueuedMail(*use, *row, error);
        if (error.code != 0) gateway_.LogException(error.message, "TSMTPQueueThread.Execute");
      }
      // A row that is gone or cannot be read is skipped and counts as failed.
      if (!mail) continue;
      const TaggedRecord record(std::move(mail->stream));
      // With an empty sender, cOutStreamSMTP takes the sender address from the record.
      const bool sent = gateway_.cOutStreamSMTP(record, mail->recipients, {});
      // A send cut short by the shutdown costs the e-mail no try.
      if (!sent && gateway_.ctx_.ShuttingDown()) break;
      {
        store::TableUse use = gateway_.tables_.Use(TableId::kSMTPQueue);
        if (!use) break;
        sqlite::Error error;
        bool written = true;
        // A sent mail, or a failure on its last try, deletes the row. With 1 try left, a failure
        // deletes it; with 3 left, the row is updated to 2.
        if (sent || mail->attempts - 1 <= 0) {
          written = store::DeleteRow(*use, store::kSMTPQueueLayout, *row, error);
        } else {
          const store::Field attempts[] = {{"Attempts", std::int64_t{mail->attempts - 1}}};
          written = store::UpdateRow(*use, store::kSMTPQueueLayout, *row, attempts, error);
        }
        if (!written) gateway_.LogException(error.message, "TSMTPQueueThread.Execute");
      }
      if (!sent) continue;
      --remaining;
      const std::string mid(record.cGetString(smtp_tag::kMID));
      for (const std::string& address : mail->recipients) {
        // The same check cOutStreamSMTP used, so only addresses that were mailed get an audit
        // entry.
        if (!IsMailAddress(address)) continue;  // not mailed
        const std::string member = std::string(kSMTPPrefix) + address;
        gateway_.ctx_.handlers().audit->cOutMessageDeliveredAudit(mid, member, member, kDeliveredByEMail);
      }
    }
    // remaining falls only on sends, so rows skipped or failed are reported as failed.
    if (remaining <= 0) gateway_.Log("SMTP: " + std::to_string(count) + " messages sent.");
    else gateway_.Log("SMTP: " + std::to_string(remaining) + " queued messages failed.");
  }

  SMTPGateway& gateway_;
  std::vector<std::int64_t> rows_;
};

// ---- the gateway ----

SMTPGateway::SMTPGateway(ServerContext& ctx, store::SettingsTable& settings, store::ServerTables& tables,
                         std::function<void()> set_run_flag, std::function<double()> now)
    : ctx_(ctx),
      settings_(settings),
      tables_(tables),
      set_run_flag_(std::move(set_run_flag)),
      now_(std::move(now)) {
  // Made on the main thread before any link or run starts.
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

SMTPGateway::~SMTPGateway() {
  // The worker is joined before curl_global_cleanup, so no curl call runs after it.
  EndRun();
  curl_global_cleanup();
}

// Uses the given clock when there is one, else the current date-time.
double SMTPGateway::Now() const { return now_ ? now_() : NowAsDateTime(); }

void SMTPGateway::Log(std::string_view text) { ctx_.log().cWriteLog(text); }

void SMTPGateway::LogException(std::string_view message, std::string_view routine) {
  Log(ExceptionText(message, routine));
}

void SMTPGateway::cOutStreamEchoSMTP(const TaggedRecord& record) {
  try {
    // Records that are not messages, and records with no valid address, are not queued.
    if (record.MessageNumber() != kMsgMessage) return;
    const std::vector<std::string> addresses =
        CheckedAddresses(Channels::cGetSMTPFromStream(record), [this](std::string_view text) { Log(text); });
    if (addresses.empty()) return;
    Log("SMTP: " + std::string(record.cGetString(smtp_tag::kSenderIdentity)) + " is sending a message to " +
        std::to_string(addresses.size()) + " recipients.");
    cOutStreamSMTPQueue(record, addresses);
    // Asks the timer for a run soon, instead of waiting.
    if (set_run_flag_) set_run_flag_();
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStreamEchoSMTP");
  }
}

bool SMTPGateway::cOutStreamSMTPQueue(const TaggedRecord& record, const std::vector<std::string>& recipients) {
  try {
    // The tries come from the settings at queuing time and are stored in the row.
    const std::int32_t attempts = settings_.Snapshot()->SMTPAttempts;
    store::TableUse use = tables_.Use(TableId::kSMTPQueue);
    if (!use) return false;
    const store::Field fields[] = {
        {"Logged", Now()},
        {"Stream", record.bytes()},
        {"SMTP", store::EncodeTextList(recipients)},
        {"Attempts", std::int64_t{attempts}},
    };
    sqlite::Error error;
    // False when the table cannot be used or the insert fails; the failure is logged.
    if (store::InsertRow(*use, store::kSMTPQueueLayout, fields, error)) return true;
    LogException(error.message, "cOutStreamSMTPQueue");
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStreamSMTPQueue");
  }
  return false;
}

void SMTPGateway::cProcessSMTPQueue() {
  try {
    if (ctx_.ShuttingDown()) return;
    // run_lock_ is held from the check to the setting of active_, so two ticks cannot start two
    // workers.
    std::lock_guard run(run_lock_);
    if (active_) {
      // The run in progress has the rows; the rows queued since wait for the next tick.
      if (set_run_flag_) set_run_flag_();
      return;
    }
    if (thread_.joinable()) thread_.join();  // it has ended: active_ is cleared last
    std::vector<std::int64_t> rows;
    {
      store::TableUse use = tables_.Use(TableId::kSMTPQueue);
      if (!use) return;
      sqlite::Error error;
      auto ids = QueueRowIds(*use, error);
      if (!ids) {
        LogException(error.message, "cProcessSMTPQueue");
        return;
      }
      rows = std::move(*ids);
    }
    // An empty queue starts no thread.
    if (rows.empty()) return;
    // The worker gets the row list and this. EndRun, called from the destructor, joins the worker
    // before the gateway goes away.
    thread_ = std::jthread([this, rows = std::move(rows)]() mutable { TSMTPQueueThread(*this, std::move(rows)).Execute(); });
    // The thread clears it under run_lock_, which is held until here.
    active_ = true;
  } catch (const std::exception& e) {
    LogException(e.what(), "cProcessSMTPQueue");
  }
}

bool SMTPGateway::cOutStreamSMTP(const TaggedRecord& record, const std::vector<std::string>& recipients,
                                 const std::string& sender) {
  try {
    const auto settings = settings_.Snapshot();
    MailDelivery mail;
    mail.to = CheckedAddresses(recipients, [this](std::string_view text) { Log(text); });
    // This throw, like the one for the server address, is caught below, logged, and turned into
    // false.
    if (mail.to.empty()) throw std::runtime_error("No valid recipient address");
    // Each rule's address counts only when it is one valid address; else the next rule holds.
    const std::string sender_email(record.cGetString(smtp_tag::kSenderEMail));
    std::string user_address;
    if (IsMailAddress(sender)) user_address = sender;
    else if (IsMailAddress(sender_email)) user_address = sender_email;

    const auto server = ParseMailServer(settings->SMTPIP);
    if (!server) throw std::runtime_error("The mail server address is not valid");
    if (settings->UserAccounts) {
      // With accounts, the sender is the user's address, or else the first recipient.
      mail.from = !user_address.empty() ? user_address : mail.to.front();
    } else {
      // Without accounts the user's address is the client's own word: the mail comes from the
      // server, and answers go to the user.
      mail.from = ServerSenderAddress(settings->SMTPAccount, server->host);
      mail.reply_to = user_address;
    }
    mail.server = *server;
    mail.account = settings->SMTPAccount;
    // The password is decrypted only when an account is set.
    if (!mail.account.empty()) mail.password = cDecryptString(settings->SMTPPassword);

    MailMessage message;
    message.from = mail.from;
    message.reply_to = mail.reply_to;
    message.to = mail.to;
    message.subject = record.cGetString(smtp_tag::kSubject);
    message.text = cGetMessageText(record);
    // The message id takes its domain from the sender's address.
    mail.text = ComposeMail(message, std::chrono::system_clock::now(), MessageIdFor(mail.from));

    std::string error;
    // Shutdown aborts a send in progress through CheckCancel.
    const std::function<bool()> cancelled = [this] { return ctx_.ShuttingDown(); };
    if (DeliverMail(mail, cancelled, error)) return true;
    cOutSMTPError(error);
    return false;
  } catch (const std::exception& e) {
    Log("SMTP: " + std::string(e.what()));
  }
  return false;
}

void SMTPGateway::cOutSMTPError(std::string_view text) { Log("SMTP: " + std::string(text)); }

// Called last by the worker, under run_lock_, so cProcessSMTPQueue sees active_ cleared only when
// the thread is about to end.
void SMTPGateway::RunEnded() {
  std::lock_guard run(run_lock_);
  active_ = false;
}

// The thread is moved out under run_lock_ and joined without it. The worker's RunEnded takes that
// lock, so joining while holding it would wait forever.
void SMTPGateway::EndRun() {
  std::jthread ending;
  {
    std::lock_guard run(run_lock_);
    ending = std::move(thread_);
  }
  if (ending.joinable()) ending.join();
}

bool SMTPGateway::RunActive() {
  std::lock_guard run(run_lock_);
  return active_;
}

// ---- installation ----

namespace {

// The e-mail queue task and the end of a run at shutdown, in front of the tasks already
// installed (which get every other call).
class SMTPTasks final : public ChainedTasks {
 public:
  // Keeps a reference to the gateway; ChainedTasks passes every other call on to next.
  SMTPTasks(SMTPGateway& gateway, ServerTasks& next) : ChainedTasks(next), gateway_(gateway) {}
  void cProcessSMTPQueue() override { gateway_.cProcessSMTPQueue(); }
  void EndClientThreads() override {
    // The e-mail run ends before the tasks after it end their threads.
    gateway_.EndRun();
    next_.EndClientThreads();
  }

 private:
  SMTPGateway& gateway_;
};

}  // namespace

// life owns the gateway and the tasks; handlers().mail and the task chain hold plain pointers and
// references to them. The run-flag function holds life by reference, so it calls the timer's
// SetRunSMTPQueue.
void InstallSMTPGateway(ServerLife& life) {
  auto gateway = std::make_shared<SMTPGateway>(life.ctx(), life.settings(), life.tables(),
                                               [&life] { life.timer().SetRunSMTPQueue(); });
  auto tasks = std::make_shared<SMTPTasks>(*gateway, life.tasks());
  life.ctx().handlers().mail = gateway.get();
  life.SetTasks(*tasks);
  life.Own(gateway);
  life.Own(tasks);
}

}  // namespace tavrel::server
