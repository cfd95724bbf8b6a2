/*
 * Converts between a QTextDocument and RTF text in both directions. Write walks the document's
 * blocks and fragments, collecting font and colour tables as it goes, and emits the tables before
 * the body, since indices are only known after the walk. Read drives RtfReader, a single-pass
 * tokenizer that keeps a stack of GroupState copies, one per open brace, so closing a group
 * restores the outer formatting and destination. Plain text is buffered in `pending_` and inserted
 * only when a formatting change, paragraph, group edge or the end forces a Flush, so each run gets
 * the format in force when it was typed.
 */
#include "client/rtf/rtf.h"

#include <iconv.h>

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextImageFormat>
#include <QUrl>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

namespace tavrel::client::rtf {
namespace {

// Brace nesting cap for the reader; input deeper than this ends reading at the brace that would
// exceed it.
constexpr int kMaxDepth = 256;
// Each picture byte is two hex digits in RTF, so the hex buffer is capped at twice the byte limit.
constexpr std::size_t kMaxPictureHex = 2 * static_cast<std::size_t>(kMaxPictureBytes);

// The byte of code page 1252 for a character, or 0 where the page has none.
unsigned char Windows1252(char16_t u) {
  // Code page 1252 agrees with Unicode for 0xA0..0xFF, so those map to themselves.
  if (u >= 0xA0 && u <= 0xFF) return static_cast<unsigned char>(u);
  // Entry i holds the Unicode character for byte 0x80 + i; a zero marks a byte the page leaves
  // unassigned, so no character matches it.
  static constexpr char16_t kHigh[32] = {0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                                         0x2039, 0x0152, 0, 0x017D, 0, 0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                                         0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};
  for (unsigned i = 0; i < 32; ++i)
    if (kHigh[i] == u) return static_cast<unsigned char>(0x80 + i);
  return 0;
}

// Appends `text` to `out` as RTF, escaping the three RTF special characters and turning tabs and
// line breaks into control words; `form` only decides how non-ASCII characters are written.
void Escape(std::string& out, const QString& text, RtfText form = RtfText::kUnicode) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (QChar c : text) {
    const char16_t u = c.unicode();
    if (u == '\\' || u == '{' || u == '}') {
      out += '\\';
      out += static_cast<char>(u);
    } else if (u == '\t') {
      out += "\\tab ";
    } else if (u == QChar::LineSeparator || u == '\n') {
      out += "\\line ";
    } else if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (const unsigned char byte = Windows1252(u); form == RtfText::kAnsi && byte != 0) {
      out += "\\'";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      // What the code page cannot hold is kept as Unicode in either form.
      out += "\\u" + std::to_string(static_cast<std::int16_t>(u)) + "?";
    }
  }
}

// Looks up the image a fragment names among the document's resources, accepting either an image or
// a pixmap; a null image tells Write to drop the picture.
QImage PictureOf(const QTextDocument& document, const QString& name) {
  const QVariant resource = document.resource(QTextDocument::ImageResource, QUrl(name));
  if (resource.canConvert<QImage>()) return resource.value<QImage>();
  if (resource.canConvert<QPixmap>()) return resource.value<QPixmap>().toImage();
  return {};
}


}  // namespace

// Builds RTF for `document`: one \pard group per block with its alignment, one brace group per
// text fragment, PNG pictures for image fragments and HYPERLINK fields for anchors. `object_text`
// supplies text for custom objects; without it, or when it returns nothing, the object is left
// out.
std::string Write(const QTextDocument& document, RtfText form, const ObjectText& object_text) {
  std::vector<QString> fonts;
  std::vector<QColor> colours;
  // Linear search keeps the table small and ordered by first use; the returned index is the \f
  // number.
  auto font_index = [&](const QString& family) {
    for (std::size_t i = 0; i < fonts.size(); ++i)
      if (fonts[i] == family) return i;
    fonts.push_back(family);
    return fonts.size() - 1;
  };
  // Colour numbers start at 1 because entry 0 of \colortbl is the empty automatic colour written
  // at the head of the table.
  auto colour_index = [&](const QColor& colour) {
    for (std::size_t i = 0; i < colours.size(); ++i)
      if (colours[i] == colour) return i + 1;
    colours.push_back(colour);
    return colours.size();
  };
  // Registering the default family first makes it font 0, matching \deff0 in the header.
  font_index(document.defaultFont().family());
  std::string body;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    body += "\\pard";
    const Qt::Alignment alignment = block.blockFormat().alignment();
    body += alignment & Qt::AlignHCenter ? "\\qc" : alignment & Qt::AlignRight ? "\\qr" : alignment & Qt::AlignJustify ? "\\qj" : "\\ql";
    body += ' ';
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      const QTextCharFormat format = fragment.charFormat();
      // Custom objects are written as their text only, escaped in Unicode form whatever `form` is.
      if (format.objectType() >= QTextFormat::UserObject) {
        const std::optional<QString> text = object_text ? object_text(document, fragment) : std::nullopt;
        if (text) Escape(body, *text);
        continue;
      }
      if (format.isImageFormat()) {
        const QImage image = PictureOf(document, format.toImageFormat().name());
        if (image.isNull()) continue;
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        // \picw and \pich are in pixels; the goal sizes are in twips at 15 per pixel, which Read
        // divides back by 15, e.g. 40 px wide gives \picwgoal600.
        body += "{\\pict\\pngblip\\picw" + std::to_string(image.width()) + "\\pich" + std::to_string(image.height()) +
                "\\picwgoal" + std::to_string(image.width() * 15) + "\\pichgoal" + std::to_string(image.height() * 15) +
                " " + png.toHex().toStdString() + "}";
        continue;
      }
      std::string group = "{\\f" + std::to_string(font_index(format.font().family()));
      // RTF sizes are half-points, so 10.5 pt becomes \fs21; a size of 0 means Qt has none set and
      // no \fs is written.
      if (format.fontPointSize() > 0) group += "\\fs" + std::to_string(static_cast<int>(format.fontPointSize() * 2));
      if (format.fontWeight() >= QFont::Bold) group += "\\b";
      if (format.fontItalic()) group += "\\i";
      if (format.fontUnderline()) group += "\\ul";
      // Without a foreground brush no \cf is written, and the reader leaves colour 0, the
      // automatic one.
      if (format.foreground().style() != Qt::NoBrush)
        group += "\\cf" + std::to_string(colour_index(format.foreground().color()));
      group += ' ';
      std::string text;
      Escape(text, fragment.text(), form);
      // The link target is escaped in Unicode form; the visible text goes in \fldrslt with the
      // fragment's own formatting group.
      if (format.isAnchor() && !format.anchorHref().isEmpty()) {
        std::string href;
        Escape(href, format.anchorHref());
        body += "{\\field{\\*\\fldinst HYPERLINK \"" + href + "\"}{\\fldrslt " + group + text + "}}}";
      } else {
        body += group + text + "}";
      }
    }
    // \par separates blocks rather than ending each one, so reading the output back yields no
    // extra empty block at the end.
    if (block.next().isValid()) body += "\\par\n";
  }
  // \ansicpg1252 tells a reader which page the \' escapes produced by Windows1252 belong to.
  std::string out = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl";
  for (std::size_t i = 0; i < fonts.size(); ++i) {
    out += "{\\f" + std::to_string(i) + "\\fnil ";
    Escape(out, fonts[i]);
    out += ";}";
  }
  out += "}{\\colortbl;";
  for (const QColor& c : colours)
    out += "\\red" + std::to_string(c.red()) + "\\green" + std::to_string(c.green()) + "\\blue" + std::to_string(c.blue()) + ";";
  out += "}\n" + body + "}";
  return out;
}

namespace {

struct GroupState {
  int font = -1;
  int colour = 0;
  bool bold = false, italic = false, underline = false;
  double size = 0;
  int uc = 1;
  Qt::Alignment alignment = Qt::AlignLeft;
  enum Dest { kText, kSkip, kFontTable, kColourTable, kPicture, kFieldInstruction, kFieldResult } dest = kText;
};

class RtfReader {
 public:
  // The cursor starts at the end, so Read appends to whatever the document already holds.
  RtfReader(std::string_view rtf, QTextDocument& document) : in_(rtf), document_(document), cursor_(&document) {
    cursor_.movePosition(QTextCursor::End);
  }

  // The base state pushed first is the outermost group; the `{\rtf1` brace pushes a copy, and its
  // closing brace leaves only the base state on the stack.
  void Run() {
    stack_.push_back(GroupState{});
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c == '{') {
        ++pos_;
        skip_ = 0;
        // Text before the brace is inserted with the outer group's format before the new group can
        // change it.
        Flush();
        if (stack_.size() >= kMaxDepth) return;
        stack_.push_back(stack_.back());
        ignorable_next_ = false;
      } else if (c == '}') {
        ++pos_;
        skip_ = 0;
        EndGroup();
        // A `}` with no group left to close ends reading.
        if (stack_.empty()) return;
      } else if (c == '\\') {
        ++pos_;
        ControlWord();
      } else if (c == '\r' || c == '\n') {
        ++pos_;
      } else {
        ++pos_;
        Byte(static_cast<unsigned char>(c));
      }
    }
    Flush();
  }

  ~RtfReader() {
    if (converter_ != reinterpret_cast<iconv_t>(-1)) iconv_close(converter_);
  }

 private:
  GroupState& top() { return stack_.back(); }

  // Nested groups inherit their parent's destination, so each destination action below fires only
  // when the outermost group of that destination closes.
  void EndGroup() {
    Flush();
    const GroupState closing = stack_.back();
    stack_.pop_back();
    if (closing.dest == GroupState::kPicture && (stack_.empty() || stack_.back().dest != GroupState::kPicture)) {
      InsertPicture();
    }
    if (closing.dest == GroupState::kFieldInstruction &&
        (stack_.empty() || stack_.back().dest != GroupState::kFieldInstruction)) {
      const QString instruction = QString::fromStdString(instruction_).trimmed();
      instruction_.clear();
      if (instruction.startsWith(QStringLiteral("HYPERLINK"), Qt::CaseInsensitive)) {
        // The text after HYPERLINK, with surrounding quotes removed, becomes the target for text
        // read in the field result.
        QString target = instruction.mid(9).trimmed();
        if (target.startsWith(QLatin1Char('"'))) target = target.mid(1, target.indexOf(QLatin1Char('"'), 1) - 1);
        href_ = target;
      }
    }
    if (closing.dest == GroupState::kFieldResult &&
        (stack_.empty() || stack_.back().dest != GroupState::kFieldResult)) {
      // Text after the field result is no longer part of the link.
      href_.clear();
    }
    if (closing.dest == GroupState::kFontTable && !font_name_.empty()) {
      AddFontName();
    }
  }

  // Stores the collected name under the last \f number, dropping the trailing ';' and spaces, e.g.
  // "{\f0\fnil Arial;}" stores "Arial" as font 0.
  void AddFontName() {
    std::string name = font_name_;
    font_name_.clear();
    while (!name.empty() && (name.back() == ';' || name.back() == ' ')) name.pop_back();
    if (font_number_ >= 0 && !name.empty()) fonts_[font_number_] = QString::fromStdString(name);
  }

  // Reads one control word or control symbol after a backslash; `pos_` points just past the
  // backslash.
  void ControlWord() {
    if (pos_ >= in_.size()) return;
    const char c = in_[pos_];
    if (!std::isalpha(static_cast<unsigned char>(c))) {
      ++pos_;
      // After \u a control symbol counts as one of the characters to skip.
      if (skip_ > 0 && c != '\'') {
        --skip_;
        return;
      }
      switch (c) {
        case '\\': case '{': case '}': Byte(static_cast<unsigned char>(c)); break;
        case '~': Text(QString(QChar(0xA0))); break;
        case '_': Text(QStringLiteral("-")); break;
        case '*': ignorable_next_ = true; break;
        case '\'': {
          auto hex = [](char h) {
            return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
          };
          if (pos_ + 2 <= in_.size() && hex(in_[pos_]) >= 0 && hex(in_[pos_ + 1]) >= 0) {
            const int value = hex(in_[pos_]) * 16 + hex(in_[pos_ + 1]);
            pos_ += 2;
            if (skip_ > 0) {
              --skip_;
            } else {
              // Passed as escaped so Byte does not count it against `skip_` a second time.
              Byte(static_cast<unsigned char>(value), true);
            }
          }
          break;
        }
        case '\n': case '\r': Paragraph(); break;
        default: break;
      }
      return;
    }
    std::size_t start = pos_;
    while (pos_ < in_.size() && std::isalpha(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    const std::string word(in_.substr(start, pos_ - start));
    bool has_param = false;
    long param = 0;
    start = pos_;
    // The parameter is an optional '-' and at most nine more digits, so strtol cannot overflow a
    // long; a lone '-' is not a parameter.
    if (pos_ < in_.size() && (in_[pos_] == '-' || std::isdigit(static_cast<unsigned char>(in_[pos_])))) {
      ++pos_;
      while (pos_ < in_.size() && pos_ - start < 10 && std::isdigit(static_cast<unsigned char>(in_[pos_]))) ++pos_;
      const std::string digits(in_.substr(start, pos_ - start));
      if (digits != "-") {
        param = std::strtol(digits.c_str(), nullptr, 10);
        has_param = true;
      }
    }
    // One space after a control word is its delimiter and not text.
    if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;
    Word(word, has_param, param);
  }

  void Word(const std::string& word, bool has_param, long param) {
    GroupState& s = top();
    // \bin is exempt because its binary data must be skipped even while fallback characters are
    // pending.
    if (skip_ > 0 && word != "bin") {
      --skip_;
      return;
    }
    const bool was_ignorable = ignorable_next_;
    ignorable_next_ = false;
    if (word == "bin") {
      Flush();
      // \bin N skips N raw bytes, clamped to the end of the input.
      if (has_param && param > 0) pos_ = std::min(in_.size(), pos_ + static_cast<std::size_t>(param));
      return;
    }
    // Words inside a skipped group are ignored, except \bin above, whose raw bytes could otherwise
    // be read as braces.
    if (s.dest == GroupState::kSkip) return;
    // Destination words change the state of the group they appear in, so closing that group ends
    // the destination.
    if (word == "fonttbl") { Flush(); s.dest = GroupState::kFontTable; return; }
    if (word == "colortbl") { Flush(); s.dest = GroupState::kColourTable; colour_ = QColor(0, 0, 0); return; }
    if (word == "pict") { Flush(); s.dest = GroupState::kPicture; picture_.clear(); picture_type_.clear(); return; }
    if (word == "fldinst") { Flush(); s.dest = GroupState::kFieldInstruction; instruction_.clear(); return; }
    if (word == "fldrslt") { Flush(); s.dest = GroupState::kFieldResult; return; }
    if (word == "field") return;
    if (s.dest == GroupState::kFontTable) {
      if (word == "f" && has_param) {
        if (!font_name_.empty()) AddFontName();
        font_number_ = static_cast<int>(param);
      }
      return;
    }
    if (s.dest == GroupState::kColourTable) {
      // Colour components are clamped to 0..255 and collected until the ';' that ends the entry.
      if (word == "red") colour_.setRed(static_cast<int>(std::clamp(param, 0L, 255L)));
      if (word == "green") colour_.setGreen(static_cast<int>(std::clamp(param, 0L, 255L)));
      if (word == "blue") colour_.setBlue(static_cast<int>(std::clamp(param, 0L, 255L)));
      return;
    }
    if (s.dest == GroupState::kPicture) {
      if (word == "pngblip") picture_type_ = "png";
      if (word == "jpegblip") picture_type_ = "jpeg";
      // Goal sizes in twips become pixels at 15 per pixel, as Write produces them.
      if (word == "picwgoal" && has_param) picture_width_ = static_cast<int>(param / 15);
      if (word == "pichgoal" && has_param) picture_height_ = static_cast<int>(param / 15);
      return;
    }
    // Groups starting with these words carry no document text and are skipped whole.
    static const char* kSkipped[] = {"stylesheet", "info", "header", "footer", "headerl", "headerr", "footerl",
                                     "footerr", "pntext", "listtable", "listoverridetable", "rsidtbl", "generator",
                                     "xmlnstbl", "themedata", "colorschememapping", "latentstyles", "datastore",
                                     "fldtype", "object", "nonshppict", "shppict", "bkmkstart", "bkmkend"};
    for (const char* skip : kSkipped) {
      if (word == skip) {
        Flush();
        s.dest = GroupState::kSkip;
        return;
      }
    }
    if (word == "ansicpg" && has_param) { SetCodePage(param); return; }
    if (word == "par") { Paragraph(); return; }
    if (word == "line") { Text(QString(QChar::LineSeparator)); return; }
    if (word == "tab") { Text(QStringLiteral("\t")); return; }
    if (word == "emdash") { Text(QString(QChar(0x2014))); return; }
    if (word == "endash") { Text(QString(QChar(0x2013))); return; }
    if (word == "lquote") { Text(QString(QChar(0x2018))); return; }
    if (word == "rquote") { Text(QString(QChar(0x2019))); return; }
    if (word == "ldblquote") { Text(QString(QChar(0x201C))); return; }
    if (word == "rdblquote") { Text(QString(QChar(0x201D))); return; }
    if (word == "bullet") { Text(QString(QChar(0x2022))); return; }
    if (word == "uc" && has_param) { s.uc = static_cast<int>(std::clamp(param, 0L, 10L)); return; }
    if (word == "u" && has_param) {
      long code = param;
      if (code < 0) code += 65536;
      Text(QString(QChar(static_cast<char16_t>(code & 0xFFFF))));
      // The next `uc` characters are the fallback for readers without Unicode and are dropped.
      skip_ = s.uc;
      return;
    }
    // Text read so far keeps the old format; the changes below apply only after it.
    Flush();
    if (word == "pard") { s.alignment = Qt::AlignLeft; ApplyAlignment(); return; }
    if (word == "ql") { s.alignment = Qt::AlignLeft; ApplyAlignment(); return; }
    if (word == "qc") { s.alignment = Qt::AlignHCenter; ApplyAlignment(); return; }
    if (word == "qr") { s.alignment = Qt::AlignRight; ApplyAlignment(); return; }
    if (word == "qj") { s.alignment = Qt::AlignJustify; ApplyAlignment(); return; }
    if (word == "plain") { s.bold = s.italic = s.underline = false; s.size = 0; s.font = -1; s.colour = 0; return; }
    if (word == "b") { s.bold = !has_param || param != 0; return; }
    if (word == "i") { s.italic = !has_param || param != 0; return; }
    if (word == "ul") { s.underline = !has_param || param != 0; return; }
    if (word == "ulnone") { s.underline = false; return; }
    // Half-points clamped to 1..1600 points.
    if (word == "fs" && has_param) { s.size = std::clamp(param, 2L, 3200L) / 2.0; return; }
    if (word == "f" && has_param) { s.font = static_cast<int>(param); return; }
    if (word == "cf" && has_param) { s.colour = static_cast<int>(param); return; }
    // An unknown destination marked ignorable is skipped whole.
    if (was_ignorable) s.dest = GroupState::kSkip;
  }

  void SetCodePage(long page) {
    // `converter_` holds the last \ansicpg page seen; a page iconv does not know leaves it closed,
    // and Decode then tries 1252.
    if (converter_ != reinterpret_cast<iconv_t>(-1)) iconv_close(converter_);
    const std::string name = "CP" + std::to_string(page);
    converter_ = iconv_open("UTF-16LE", name.c_str());
  }

  // ASCII passes through; other bytes go through iconv for the current code page, opened as 1252
  // on first need. If conversion fails or yields nothing, the byte is taken as the Unicode
  // character of the same number.
  QString Decode(unsigned char byte) {
    if (byte < 0x80) return QString(QChar(byte));
    if (converter_ == reinterpret_cast<iconv_t>(-1)) SetCodePage(1252);
    if (converter_ != reinterpret_cast<iconv_t>(-1)) {
      char in[1] = {static_cast<char>(byte)};
      char out[8];
      char* in_ptr = in;
      char* out_ptr = out;
      std::size_t in_left = 1, out_left = sizeof out;
      // Resets the converter's shift state so each byte converts on its own.
      iconv(converter_, nullptr, nullptr, nullptr, nullptr);
      // `out_left <= 6` requires at least one UTF-16 code unit of output.
      if (iconv(converter_, &in_ptr, &in_left, &out_ptr, &out_left) != static_cast<std::size_t>(-1) && out_left <= 6) {
        return QString::fromUtf16(reinterpret_cast<const char16_t*>(out), static_cast<qsizetype>((sizeof out - out_left) / 2));
      }
    }
    return QString(QChar(byte));
  }

  // Routes a literal or \' byte by destination: table and picture destinations collect raw bytes;
  // text destinations drop a fallback character or decode it into text.
  void Byte(unsigned char byte, bool escaped = false) {
    GroupState& s = top();
    switch (s.dest) {
      case GroupState::kSkip: return;
      case GroupState::kFontTable: font_name_ += static_cast<char>(byte); if (byte == ';') AddFontName(); return;
      case GroupState::kColourTable:
        if (byte == ';') {
          colours_.push_back(colour_);
          colour_ = QColor(0, 0, 0);
        }
        return;
      case GroupState::kPicture:
        // Non-hex bytes such as line breaks inside the hex data are ignored; digits beyond the cap
        // are dropped.
        if (std::isxdigit(byte) && picture_.size() < kMaxPictureHex) picture_ += static_cast<char>(byte);
        return;
      case GroupState::kFieldInstruction: instruction_ += static_cast<char>(byte); return;
      default: break;
    }
    if (skip_ > 0 && !escaped) {
      --skip_;
      return;
    }
    Text(Decode(byte));
  }

  // Decoded text in a field instruction is added to the instruction; in body text or a field
  // result it waits in `pending_` for Flush.
  void Text(const QString& text) {
    if (top().dest == GroupState::kSkip || top().dest == GroupState::kFontTable ||
        top().dest == GroupState::kColourTable || top().dest == GroupState::kPicture)
      return;
    if (top().dest == GroupState::kFieldInstruction) {
      instruction_ += text.toStdString();
      return;
    }
    pending_ += text;
  }

  // Builds the character format from the top group; an unknown font number leaves the document's
  // default family.
  QTextCharFormat Format() {
    const GroupState& s = top();
    QTextCharFormat format;
    if (auto it = fonts_.find(s.font); it != fonts_.end()) format.setFontFamilies({it->second});
    format.setFontWeight(s.bold ? QFont::Bold : QFont::Normal);
    format.setFontItalic(s.italic);
    format.setFontUnderline(s.underline);
    if (s.size > 0) format.setFontPointSize(s.size);
    // Colour 0 is the automatic one; table entries start at 1.
    if (s.colour > 0 && static_cast<std::size_t>(s.colour) < colours_.size())
      format.setForeground(colours_[static_cast<std::size_t>(s.colour)]);
    if (!href_.isEmpty()) {
      format.setAnchor(true);
      format.setAnchorHref(href_);
    }
    return format;
  }

  void Flush() {
    if (pending_.isEmpty()) return;
    cursor_.insertText(pending_, Format());
    pending_.clear();
  }

  void Paragraph() {
    // Breaks inside tables, pictures and instructions are ignored.
    if (top().dest != GroupState::kText && top().dest != GroupState::kFieldResult) return;
    Flush();
    cursor_.insertBlock();
    ApplyAlignment();
  }

  // Sets the top group's alignment on the block the cursor is in, so \qc after \par aligns the new
  // paragraph.
  void ApplyAlignment() {
    QTextBlockFormat block = cursor_.blockFormat();
    block.setAlignment(top().alignment);
    cursor_.setBlockFormat(block);
  }

  // Only PNG and JPEG data are loaded; other picture types and undecodable data insert nothing.
  void InsertPicture() {
    if (picture_type_.empty() || picture_.size() < 2) return;
    const QByteArray data = QByteArray::fromHex(QByteArray::fromStdString(picture_));
    picture_.clear();
    QImage image;
    if (!image.loadFromData(data, picture_type_ == "png" ? "PNG" : "JPEG")) return;
    QTextImageFormat format;
    // The data URL both names the image and is its resource key, so PictureOf finds the same image
    // when the document is written again.
    format.setName(QStringLiteral("data:image/%1;base64,").arg(QString::fromStdString(picture_type_)) +
                   QString::fromLatin1(data.toBase64()));
    if (picture_width_ > 0) format.setWidth(picture_width_);
    if (picture_height_ > 0) format.setHeight(picture_height_);
    document_.addResource(QTextDocument::ImageResource, QUrl(format.name()), image);
    cursor_.insertImage(format);
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  QTextDocument& document_;
  QTextCursor cursor_;
  std::vector<GroupState> stack_;
  bool ignorable_next_ = false;
  int skip_ = 0;
  QString pending_;
  std::map<int, QString> fonts_;
  int font_number_ = -1;
  std::string font_name_;
  std::vector<QColor> colours_;
  QColor colour_;
  std::string picture_, picture_type_;
  int picture_width_ = 0, picture_height_ = 0;
  std::string instruction_;
  QString href_;
  iconv_t converter_ = reinterpret_cast<iconv_t>(-1);
};

}  // namespace

// Parses `rtf` and appends its text, formats, pictures and links to `document`; the reader and its
// converter live only for this call.
void Read(std::string_view rtf, QTextDocument& document) {
  RtfReader reader(rtf, document);
  reader.Run();
}

}  // namespace tavrel::client::rtf
