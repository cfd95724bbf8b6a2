/*
 * Turns an HTML message body into plain text. HtmlToText scans the document once, dropping
 * comments, declarations and the head, and skipping script, style, title and template content;
 * style rules that name plain elements are kept in a small sheet. Each open element records how it
 * treats white space, taken from its style attribute, a sheet rule, the pre/listing default or its
 * parent. Text runs are decoded by DecodeReferences and fed to TextBuilder, which collapses or
 * keeps spaces by that mode and ends lines at block boundaries, br and hr. Finish repairs invalid
 * UTF-8 and trims trailing white space.
 */
#include "protocol/body_text.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "protocol/compression.h"

namespace tavrel {
namespace {

// How an element treats white space (the CSS property, in the three ways that matter here).
enum class Space {
  kCollapse,  // normal, nowrap
  kPreserve,  // pre, pre-wrap, break-spaces
  kLines,     // pre-line: spaces collapse, line ends stay
};

// Elements nested deeper than this inherit the white space of the deepest one kept.
constexpr std::size_t kMaxOpenElements = 256;
// Scanning stops after this many letters and digits, so a longer name after '&' is not followed by
// ';' and the '&' stays as written.
constexpr std::size_t kMaxEntityName = 32;
constexpr char32_t kReplacement = 0xFFFD;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
bool IsHexDigit(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }
bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string LowerText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsHtmlSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsHtmlSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  return true;
}

template <std::size_t N>
bool OneOf(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

// Block elements are split over two arrays and IsBlock checks both; opening or closing one ends
// the current line. The void elements below are never pushed onto the open-element stack.
constexpr std::array<std::string_view, 40> kBlockElements = {
    "address", "article", "aside",  "blockquote", "body",  "caption", "center", "dd",      "dir",    "div",
    "dl",      "dt",      "fieldset", "figcaption", "figure", "footer", "form",  "h1",      "h2",     "h3",
    "h4",      "h5",      "h6",     "header",     "html",  "legend",  "li",     "listing", "main",   "menu",
    "nav",     "ol",      "p",      "pre",        "section", "table", "tbody",  "td",      "tfoot",  "th"};
constexpr std::array<std::string_view, 3> kMoreBlockElements = {"thead", "tr", "ul"};
constexpr std::array<std::string_view, 15> kVoidElements = {"area",  "base", "basefont", "br",   "col",
                                                            "embed", "frame", "hr",      "img",  "input",
                                                            "link",  "meta", "param",    "source", "wbr"};
// Elements whose content is not text of the document.
constexpr std::array<std::string_view, 4> kHiddenTextElements = {"script", "style", "title", "template"};

bool IsBlock(std::string_view name) { return OneOf(name, kBlockElements) || OneOf(name, kMoreBlockElements); }

// Callers pass at most U+10FFFF; U+00E9, for example, becomes 0xC3 0xA9. Surrogates are not
// filtered here, so DecodeReferences replaces them before calling.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// ---- character references ----

// The Latin-1 names, for U+00A0 to U+00FF in order.
constexpr std::array<std::string_view, 96> kLatin1Names = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
    "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",
    "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave",
    "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",
    "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
    "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute",
    "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};

struct NamedCharacter {
  std::string_view name;
  char32_t cp;
};

constexpr NamedCharacter kOtherNames[] = {
    {"quot", 0x22},     {"amp", 0x26},      {"apos", 0x27},     {"lt", 0x3C},      {"gt", 0x3E},
    {"OElig", 0x152},   {"oelig", 0x153},   {"Scaron", 0x160},  {"scaron", 0x161}, {"Yuml", 0x178},
    {"fnof", 0x192},    {"circ", 0x2C6},    {"tilde", 0x2DC},   {"ensp", 0x2002},  {"emsp", 0x2003},
    {"thinsp", 0x2009}, {"zwnj", 0x200C},   {"zwj", 0x200D},    {"lrm", 0x200E},   {"rlm", 0x200F},
    {"ndash", 0x2013},  {"mdash", 0x2014},  {"lsquo", 0x2018},  {"rsquo", 0x2019}, {"sbquo", 0x201A},
    {"ldquo", 0x201C},  {"rdquo", 0x201D},  {"bdquo", 0x201E},  {"dagger", 0x2020}, {"Dagger", 0x2021},
    {"bull", 0x2022},   {"hellip", 0x2026}, {"permil", 0x2030}, {"prime", 0x2032}, {"Prime", 0x2033},
    {"lsaquo", 0x2039}, {"rsaquo", 0x203A}, {"euro", 0x20AC},   {"trade", 0x2122}, {"larr", 0x2190},
    {"uarr", 0x2191},   {"rarr", 0x2192},   {"darr", 0x2193},   {"harr", 0x2194}};

// Names match case-sensitively, so "Eacute" and "eacute" differ. A Latin-1 name's index gives its
// code point: "copy" sits at index 9 and yields U+00A9.
std::optional<char32_t> NamedEntity(std::string_view name) {
  for (std::size_t i = 0; i < kLatin1Names.size(); ++i)
    if (kLatin1Names[i] == name) return static_cast<char32_t>(0xA0 + i);
  for (const NamedCharacter& n : kOtherNames)
    if (n.name == name) return n.cp;
  return std::nullopt;
}

int HexValue(char c) { return IsDigit(c) ? c - '0' : Lower(c) - 'a' + 10; }

// Decodes "&name;", "&#digits;" and "&#xhex;"; anything else stays as written.
std::string DecodeReferences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      const std::size_t next = text.find('&', i);
      const std::size_t end = next == std::string_view::npos ? text.size() : next;
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == '#') {
      ++j;
      const bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
      if (hex) ++j;
      const std::size_t digits = j;
      // Accumulation stops once value passes 0x10FFFF, so the stored value never exceeds 0x10FFFFF
      // and cannot overflow 32 bits, yet it still fails the range check below.
      std::uint32_t value = 0;
      while (j < text.size() && (hex ? IsHexDigit(text[j]) : IsDigit(text[j]))) {
        // Past the last code point the value only has to stay invalid.
        if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(HexValue(text[j]));
        ++j;
      }
      // When no digits follow "&#" or "&#x", only the '&' is copied, and the rest is read again as
      // ordinary text.
      if (j == digits) {
        out += '&';
        ++i;
        continue;
      }
      // The ';' is optional for numeric references, so "&#65bc" gives "Abc".
      if (j < text.size() && text[j] == ';') ++j;
      char32_t cp = value;
      // NUL, values past U+10FFFF, surrogate halves and C1 controls (0x80 to 0x9F) all become
      // U+FFFD.
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0x80 && cp <= 0x9F)) cp = kReplacement;
      AppendUtf8(out, cp);
      i = j;
      continue;
    }
    while (j < text.size() && j - (i + 1) < kMaxEntityName && IsAlnum(text[j])) ++j;
    // A named reference needs both a ';' and a known name, so "&amp" without ';' and "&foo;" both
    // stay as written.
    if (j > i + 1 && j < text.size() && text[j] == ';') {
      if (const auto cp = NamedEntity(text.substr(i + 1, j - i - 1))) {
        AppendUtf8(out, *cp);
        i = j + 1;
        continue;
      }
    }
    out += '&';
    ++i;
  }
  return out;
}

// ---- the little CSS that matters: white-space ----

std::optional<Space> SpaceOfValue(std::string_view value) {
  // A "!important" suffix is cut off before matching, so " PRE !important" reads as pre; an
  // unknown value gives nullopt and overrides nothing.
  std::string v = LowerText(Trim(value));
  if (const auto bang = v.find('!'); bang != std::string::npos) v = std::string(Trim(std::string_view(v).substr(0, bang)));
  if (v == "normal" || v == "nowrap") return Space::kCollapse;
  if (v == "pre" || v == "pre-wrap" || v == "break-spaces") return Space::kPreserve;
  if (v == "pre-line") return Space::kLines;
  return std::nullopt;
}

// The white-space of a declaration block; the last valid one counts.
std::optional<Space> SpaceOfDeclarations(std::string_view declarations) {
  std::optional<Space> space;
  std::size_t pos = 0;
  // Using <= lets a last declaration without ';' still be read. In "white-space: pre; white-space:
  // bogus" the bogus value is skipped, so the result stays kPreserve.
  while (pos <= declarations.size()) {
    const std::size_t semicolon = declarations.find(';', pos);
    const std::size_t end = semicolon == std::string_view::npos ? declarations.size() : semicolon;
    const std::string_view declaration = declarations.substr(pos, end - pos);
    if (const std::size_t colon = declaration.find(':'); colon != std::string_view::npos) {
      if (LowerText(Trim(declaration.substr(0, colon))) == "white-space") {
        if (const auto s = SpaceOfValue(declaration.substr(colon + 1))) space = s;
      }
    }
    if (semicolon == std::string_view::npos) break;
    pos = semicolon + 1;
  }
  return space;
}

std::string WithoutComments(std::string_view css) {
  std::string out;
  std::size_t pos = 0;
  while (pos < css.size()) {
    const std::size_t open = css.find("/*", pos);
    if (open == std::string_view::npos) {
      out.append(css.substr(pos));
      break;
    }
    out.append(css.substr(pos, open - pos));
    const std::size_t close = css.find("*/", open + 2);
    // An unclosed comment swallows the rest of the style text.
    if (close == std::string_view::npos) break;
    pos = close + 2;
  }
  return out;
}

using StyleSheet = std::map<std::string, Space, std::less<>>;

// Rules of a style element whose selectors are plain element names ("p, li { ... }").
void ReadStyleSheet(std::string_view css_text, StyleSheet& sheet) {
  const std::string css = WithoutComments(css_text);
  std::size_t pos = 0;
  // The selectors are the text between the previous '}' (or the start) and the next '{'. A block
  // with no valid white-space value is skipped whole, and a missing '}' makes the block run to the
  // end.
  while (pos < css.size()) {
    const std::size_t open = css.find('{', pos);
    if (open == std::string::npos) break;
    std::size_t close = css.find('}', open);
    if (close == std::string::npos) close = css.size();
    const std::string_view selectors = std::string_view(css).substr(pos, open - pos);
    if (const auto space = SpaceOfDeclarations(std::string_view(css).substr(open + 1, close - open - 1))) {
      std::size_t s = 0;
      while (s <= selectors.size()) {
        const std::size_t comma = selectors.find(',', s);
        const std::size_t end = comma == std::string_view::npos ? selectors.size() : comma;
        const std::string name = LowerText(Trim(selectors.substr(s, end - s)));
        bool plain = !name.empty();
        // Only selectors made of letters and digits count: in "p, li, div p, .x" only p and li are
        // set. A later rule for a name overwrites an earlier one.
        for (char c : name) plain = plain && IsAlnum(c);
        if (plain) sheet[name] = *space;
        if (comma == std::string_view::npos) break;
        s = comma + 1;
      }
    }
    pos = close + 1;
  }
}

// ---- the text being built ----

class TextBuilder {
 public:
  // Outside kPreserve, pending_space_ holds a space back until a visible character follows. A run
  // of blanks therefore becomes one space, with none at a line start or before a line end. In
  // kCollapse a line end counts only as such a space; otherwise "\r\n", "\r" or "\n" each give one
  // Break.
  void Text(std::string_view text, Space space) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\r' || c == '\n') {
        if (space == Space::kCollapse) {
          pending_space_ = !line_start_;
          continue;
        }
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        Break();
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\f') {
        if (space != Space::kPreserve) {
          pending_space_ = !line_start_;
          continue;
        }
        Put(c == '\t' ? '\t' : ' ');
        continue;
      }
      const auto u = static_cast<unsigned char>(c);
      // Other control bytes are dropped, while bytes from 0x80 up pass through, so multi-byte
      // UTF-8 stays whole.
      if (u < 0x20 || u == 0x7F) continue;
      Put(c);
    }
  }
  // Always adds a line end, even at a line start, so "a<br><br>b" gives an empty line between a
  // and b.
  void Break() {
    out_ += '\n';
    line_start_ = true;
    pending_space_ = false;
  }
  // Ends only a line that has content, so nested blocks such as "<div><p>" give one line end
  // rather than empty lines.
  void BlockBoundary() {
    if (!line_start_) Break();
    pending_space_ = false;
  }
  void Rule() {
    BlockBoundary();
    out_.append(kBodyTextLineWidth, '-');
    Break();
  }
  std::string Finish() {
    // ValidUtf8 runs first, so the output is valid UTF-8 even when the document is not.
    std::string text = ValidUtf8(out_);
    // A no-break space reads as an ordinary one in plain text.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
        out += ' ';
        ++i;
      } else {
        out += text[i];
      }
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t')) out.pop_back();
    return out;
  }

 private:
  void Put(char c) {
    if (pending_space_) out_ += ' ';
    pending_space_ = false;
    out_ += c;
    line_start_ = false;
  }

  std::string out_;
  bool line_start_ = true;
  bool pending_space_ = false;
};

// ---- the document ----

struct Attribute {
  std::string name;
  std::string value;
};

class HtmlToText {
 public:
  explicit HtmlToText(std::string_view document) : doc_(document) {}

  std::string Run() {
    while (pos_ < doc_.size()) {
      if (doc_[pos_] != '<') {
        const std::size_t next = doc_.find('<', pos_);
        const std::size_t end = next == std::string_view::npos ? doc_.size() : next;
        EmitText(doc_.substr(pos_, end - pos_));
        pos_ = end;
        continue;
      }
      // Each case below is tested in order: "<!--", CDATA, other "<!" or "<?" declarations, an end
      // tag, and a start tag when a letter follows. Anything else, as in "a < b", is emitted as a
      // literal '<'.
      const std::string_view rest = doc_.substr(pos_);
      if (rest.starts_with("<!--")) {
        SkipPast("-->", pos_ + 4);
      } else if (rest.starts_with("<![CDATA[")) {
        SkipPast("]]>", pos_ + 9);
      } else if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '?')) {
        SkipPast(">", pos_ + 2);
      } else if (rest.size() > 1 && rest[1] == '/') {
        std::size_t i = pos_ + 2;
        while (i < doc_.size() && IsAlnum(doc_[i])) ++i;
        const std::string name = LowerText(doc_.substr(pos_ + 2, i - pos_ - 2));
        SkipPast(">", i);
        // An end tag without a name, such as "</>" or "</ >", is skipped with no effect.
        if (!name.empty()) EndTag(name);
      } else if (rest.size() > 1 && IsAlpha(rest[1])) {
        StartTag();
      } else {
        EmitText("<");
        ++pos_;
      }
    }
    return text_.Finish();
  }

 private:
  struct Open {
    std::string name;
    Space space;
  };

  // Text outside every recorded element collapses white space.
  Space Current() const { return open_.empty() ? Space::kCollapse : open_.back().space; }

  void SkipPast(std::string_view marker, std::size_t from) {
    // An unterminated comment, declaration or tag skips to the end of the document; the from check
    // keeps find from starting past the end.
    const std::size_t at = from <= doc_.size() ? doc_.find(marker, from) : std::string_view::npos;
    pos_ = at == std::string_view::npos ? doc_.size() : at + marker.size();
  }

  void EmitText(std::string_view raw) {
    if (in_head_ || raw.empty()) return;
    // References are decoded before white space is handled, so "&#10;" acts as a line end and
    // "&nbsp;" counts as a visible character until Finish turns it into a plain space.
    std::string text = DecodeReferences(raw);
    std::string_view view = text;
    // A line end right after <pre> belongs to the markup.
    if (skip_newline_) {
      if (view.starts_with("\r\n")) view.remove_prefix(2);
      else if (view.starts_with("\n") || view.starts_with("\r")) view.remove_prefix(1);
    }
    // Cleared after any text, and also by any tag, so the line end is dropped only at the very
    // start of the first text after <pre>.
    skip_newline_ = false;
    text_.Text(view, Current());
  }

  // Reads "<name attributes...>" from pos_ and moves past it.
  void StartTag() {
    std::size_t i = pos_ + 1;
    while (i < doc_.size() && IsAlnum(doc_[i])) ++i;
    const std::string name = LowerText(doc_.substr(pos_ + 1, i - pos_ - 1));
    std::vector<Attribute> attributes;
    bool self_closing = false;
    bool closed = false;
    while (i < doc_.size()) {
      const char c = doc_[i];
      if (c == '>') {
        ++i;
        closed = true;
        break;
      }
      if (IsHtmlSpace(c)) {
        ++i;
        continue;
      }
      if (c == '/') {
        // A '/' marks the tag self-closing only right before '>'; elsewhere it is skipped like a
        // blank.
        self_closing = i + 1 < doc_.size() && doc_[i + 1] == '>';
        ++i;
        continue;
      }
      const std::size_t name_start = i;
      while (i < doc_.size() && !IsHtmlSpace(doc_[i]) && doc_[i] != '=' && doc_[i] != '>' && doc_[i] != '/') ++i;
      if (i == name_start) ++i;  // a stray '=' or quote
      Attribute attribute{LowerText(doc_.substr(name_start, i - name_start)), {}};
      while (i < doc_.size() && IsHtmlSpace(doc_[i])) ++i;
      if (i < doc_.size() && doc_[i] == '=') {
        ++i;
        while (i < doc_.size() && IsHtmlSpace(doc_[i])) ++i;
        if (i < doc_.size() && (doc_[i] == '"' || doc_[i] == '\'')) {
          const char quote = doc_[i];
          const std::size_t close = doc_.find(quote, i + 1);
          const std::size_t end = close == std::string_view::npos ? doc_.size() : close;
          attribute.value = DecodeReferences(doc_.substr(i + 1, end - i - 1));
          // An unclosed quote takes the rest of the document as the value, which leaves the tag
          // unclosed.
          i = end == doc_.size() ? end : end + 1;
        } else {
          const std::size_t value_start = i;
          while (i < doc_.size() && !IsHtmlSpace(doc_[i]) && doc_[i] != '>') ++i;
          attribute.value = DecodeReferences(doc_.substr(value_start, i - value_start));
        }
      }
      attributes.push_back(std::move(attribute));
    }
    pos_ = i;
    // A tag that never ends is no tag: the rest of the document is inside it.
    if (!closed) return;
    skip_newline_ = false;

    // While in the head, only </head> or <body> ends the skipping; the head element itself is
    // never pushed.
    if (name == "head") {
      in_head_ = true;
      return;
    }
    if (name == "body") in_head_ = false;
    // This check comes before the head test, so a style element in the head still feeds the sheet.
    // Content up to the matching end tag is skipped, and without an end tag the rest of the
    // document goes.
    if (OneOf(name, kHiddenTextElements)) {
      const std::size_t end = FindEndTag(name);
      if (name == "style") ReadStyleSheet(doc_.substr(pos_, end - pos_), sheet_);
      SkipPast(">", end);
      return;
    }
    if (in_head_) return;
    if (name == "br") {
      text_.Break();
      return;
    }
    if (name == "hr") {
      text_.Rule();
      return;
    }
    // The block boundary comes before the void check, so "<p/>" still ends the line.
    if (IsBlock(name)) text_.BlockBoundary();
    if (self_closing || OneOf(name, kVoidElements)) return;

    // The mode is chosen in this order: the last style attribute, a sheet rule for the name, the
    // pre/listing default, then the parent's mode. A last style attribute without white-space
    // gives nothing and so defers to the sheet. <pre style="white-space:normal"> collapses.
    std::optional<Space> space;
    for (const Attribute& a : attributes)
      if (a.name == "style") space = SpaceOfDeclarations(a.value);
    if (!space) {
      if (const auto rule = sheet_.find(name); rule != sheet_.end()) space = rule->second;
    }
    if (!space && (name == "pre" || name == "listing")) space = Space::kPreserve;
    // Past kMaxOpenElements the element is not recorded, so its content takes the deepest recorded
    // mode.
    if (open_.size() < kMaxOpenElements) open_.push_back({name, space.value_or(Current())});
    if (name == "pre" || name == "listing") skip_newline_ = true;
  }

  void EndTag(const std::string& name) {
    skip_newline_ = false;
    if (name == "head") {
      in_head_ = false;
      return;
    }
    if (in_head_) return;
    // "</br>" is read as a line break, as browsers do.
    if (name == "br") {
      text_.Break();
      return;
    }
    if (IsBlock(name)) text_.BlockBoundary();
    // Pops the nearest open element of that name together with every element opened inside it; an
    // end tag with no open match changes nothing.
    for (std::size_t i = open_.size(); i-- > 0;) {
      if (open_[i].name == name) {
        open_.resize(i);
        break;
      }
    }
  }

  // Where "</name" begins after pos_ (letter case ignored); the end of the document if nowhere.
  std::size_t FindEndTag(std::string_view name) const {
    std::size_t at = pos_;
    while ((at = doc_.find("</", at)) != std::string_view::npos) {
      const std::string_view rest = doc_.substr(at + 2);
      // The name must end here, followed by a blank, '>', '/' or the end of the document, so
      // "</scripts" does not end a script.
      if (StartsWithNoCase(rest, name) &&
          (rest.size() == name.size() || IsHtmlSpace(rest[name.size()]) || rest[name.size()] == '>' ||
           rest[name.size()] == '/'))
        return at;
      at += 2;
    }
    return doc_.size();
  }

  std::string_view doc_;
  std::size_t pos_ = 0;
  TextBuilder text_;
  StyleSheet sheet_;
  std::vector<Open> open_;
  bool in_head_ = false;
  bool skip_newline_ = false;
};

}  // namespace

std::size_t Utf8CharacterLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t least = 0;
  // Lead bytes 0x80 to 0xC1 and 0xF5 up leave length 0 and are rejected. The least bound rejects
  // overlong forms: E0 80 80 decodes to 0, below 0x800. The final test rejects F4 90 80 80
  // (U+110000) and surrogates.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    least = 0x10000;
  }
  if (length == 0 || length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp >= least && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) ? length : 0;
}

// Each byte that does not begin a valid character becomes its own U+FFFD. The truncated pair E2 82
// gives two replacements, since 0x82 cannot begin a character either.
std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (const std::size_t length = Utf8CharacterLength(text.substr(i)); length != 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      AppendUtf8(out, kReplacement);
      ++i;
    }
  }
  return out;
}

std::string BodyDocumentToText(std::string_view document) { return HtmlToText(document).Run(); }

std::string cGetMessageText(const TaggedRecord& record) {
  // The plain body wins; the compressed stream is read only when there is no plain one. A failed
  // decompression gives empty text, as a missing body does.
  std::optional<Bytes> body = record.cGetStream(kTagBody);
  if (!body) {
    const std::optional<Bytes> packed = record.cGetStream(kTagBodyCompressed);
    if (!packed) return {};
    body = DecompressStream(*packed);
    if (!body) return {};
  }
  return BodyDocumentToText(*body);
}

}  // namespace tavrel
