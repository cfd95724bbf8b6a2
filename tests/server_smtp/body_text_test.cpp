// The body document as plain text: what the client's windows save and what the e-mail gateway
// mails. Documents as the composer writes them, hand-written ones, and broken ones.
#include <gtest/gtest.h>

#include <string>

#include "protocol/body_text.h"
#include "protocol/compression.h"
#include "protocol/record_codec.h"

namespace tavrel {
namespace {

// One conversion case: a name shown on failure, the input document and the expected plain text.
struct BodyCase {
  const char* name;
  std::string document;
  std::string text;
};

// A document the way the composer's rich-text editor writes it.
const std::string kComposerDocument =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\" \"http://www.w3.org/TR/REC-html40/strict.dtd\">\n"
    "<html><head><meta name=\"qrichtext\" content=\"1\" /><meta charset=\"utf-8\" /><style type=\"text/css\">\n"
    "p, li { white-space: pre-wrap; }\nhr { height: 1px; border-width: 0; }\n"
    "li.unchecked::marker { content: \"\\2610\"; }\n</style></head>"
    "<body style=\" font-family:'Sans Serif'; font-size:9pt;\">\n"
    "<p style=\" margin-top:0px; -qt-block-indent:0;\">Hello  world\twith tab &amp; &lt;angle&gt; &quot;q&quot; "
    "caf\xC3\xA9</p>\n"
    "<p style=\"-qt-paragraph-type:empty; margin-top:0px;\"><br /></p>\n"
    "<p style=\" margin-top:0px;\">line<br />sep</p>\n"
    "<ul style=\"margin-top: 0px; -qt-list-indent: 1;\">\n"
    "<li style=\" margin-top:0px;\">item one</li>\n<li style=\" margin-top:0px;\">item two</li></ul>\n"
    "<hr />\n<p style=\" margin-top:0px;\">   leading spaces</p></body></html>";

// An <hr> becomes a line of dashes kBodyTextLineWidth wide, as the composer case expects.
const std::string kRule(kBodyTextLineWidth, '-');

TEST(BodyText, DocumentsBecomeLines) {
  // Outside pre-like white-space, runs of spaces, tabs and line ends become one space and the ends
  // are trimmed. For example, "  a \n\n  b\t c  " gives "a b c", and a line end in plain text
  // becomes a space.
  const BodyCase cases[] = {
      {"composer document", kComposerDocument,
       "Hello  world\twith tab & <angle> \"q\" caf\xC3\xA9\n\nline\nsep\nitem one\nitem two\n" + kRule +
           "\n   leading spaces"},
      {"server notice", "<html><head><meta charset=\"utf-8\"></head><body>\nFirst line<br>\nSecond line<br>\n</body></html>\n",
       "First line\nSecond line"},
      {"blanks collapse outside pre", "<p>  a \n\n  b\t c  </p>", "a b c"},
      {"pre keeps its text", "<pre>\n  x  y\n z</pre>after", "  x  y\n z\nafter"},
      {"style attribute keeps blanks", "<div style=\"white-space: pre\">a   b</div><div>c   d</div>", "a   b\nc d"},
      {"pre-line keeps line ends only", "<p style='white-space:pre-line'>a   b\nc</p>", "a b\nc"},
      {"inherited white space", "<style>div{white-space:pre-wrap}</style><div><span>a  b</span></div>", "a  b"},
      {"blocks and breaks", "<h1>Title</h1><div>one</div>two<p>three<br></p><p><br></p><p>four</p>",
       "Title\none\ntwo\nthree\n\nfour"},
      {"table cells are lines", "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a\nb\nc"},
      {"head, script, style and comments hidden",
       "<html><head><title>T</title></head><body><script>x<y</script><!-- c --><style>p{}</style>shown</body>",
       "shown"},
      {"entities", "&lt;&gt;&amp;&quot;&apos;&nbsp;&copy;&eacute;&euro;&mdash;&#65;&#x42;&#x1F600;",
       "<>&\"' \xC2\xA9\xC3\xA9\xE2\x82\xAC\xE2\x80\x94" "AB\xF0\x9F\x98\x80"},
      {"bad references stay or become U+FFFD", "&bogus; & &#; &#0; &#xD800; &#1114112; &amp",
       "&bogus; & &#; \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD &amp"},
      {"nbsp does not collapse", "a&nbsp;&nbsp;b", "a  b"},
      {"case of tags", "<P>a</P><BR><DIV>b</DIV>", "a\n\nb"},
      {"quoted attribute holding >", "<p title=\"x>y\">text</p>", "text"},
      {"lone angle bracket", "a < b and c<3", "a < b and c<3"},
      {"unclosed tag drops the rest", "before<p class=\"x", "before"},
      {"unclosed comment drops the rest", "before<!-- never closed", "before"},
      {"control characters dropped", std::string("a\x01" "b\x7F" "c\0d", 7), "abcd"},
      {"invalid UTF-8 replaced", "a\xC3(b\xFF", "a\xEF\xBF\xBD(b\xEF\xBF\xBD"},
      {"plain text without markup", "just text\nwith a line end", "just text with a line end"},
      {"empty", "", ""},
  };
  // Each case's name is added to its failure message.
  for (const BodyCase& c : cases) EXPECT_EQ(BodyDocumentToText(c.document), c.text) << c.name;
}

TEST(BodyText, DeepNestingAndLongInputStayBounded) {
  std::string document;
  // Five thousand nested pre divs must still convert, and the blanks inside must be kept.
  for (int i = 0; i < 5000; ++i) document += "<div style=\"white-space:pre\">";
  document += "x  y";
  for (int i = 0; i < 5000; ++i) document += "</div>";
  EXPECT_EQ(BodyDocumentToText(document), "x  y");
  // A hundred thousand lone '<' characters stay as text, as in the lone angle bracket case.
  EXPECT_EQ(BodyDocumentToText(std::string(100000, '<')), std::string(100000, '<'));
}

TEST(BodyText, MessageBodyFromEitherTag) {
  const std::string document = "<p>Body <b>text</b></p>";

  TaggedRecord plain = TaggedRecord::WithMessage(100);
  // The plain body tag gives text with its markup removed; the inline <b> adds no break.
  plain.AddString(105, "subject").AddStream(kTagBody, document);
  EXPECT_EQ(cGetMessageText(plain), "Body text");

  TaggedRecord packed = TaggedRecord::WithMessage(100);
  // A compressed body is decompressed and then converted the same way.
  packed.AddStream(kTagBodyCompressed, CompressStream(document));
  EXPECT_EQ(cGetMessageText(packed), "Body text");

  // Body wins over BodyCompressed.
  TaggedRecord both = TaggedRecord::WithMessage(100);
  // The compressed body is added first, yet the plain Body tag still decides the text.
  both.AddStream(kTagBodyCompressed, CompressStream("<p>other</p>")).AddStream(kTagBody, document);
  EXPECT_EQ(cGetMessageText(both), "Body text");

  TaggedRecord damaged = TaggedRecord::WithMessage(100);
  // A compressed body that cannot be decompressed gives empty text rather than an error.
  damaged.AddStream(kTagBodyCompressed, "not zlib at all");
  EXPECT_EQ(cGetMessageText(damaged), "");

  // A message with no body tag at all gives empty text.
  EXPECT_EQ(cGetMessageText(TaggedRecord::WithMessage(100)), "");

  // A body item whose length runs past the end of the record.
  TaggedRecord cut = TaggedRecord::WithMessage(100);
  cut.AddStream(kTagBody, document);
  // Removing the last five bytes leaves the body item's length pointing past the record's end, and
  // the result is empty text.
  cut.bytes().resize(cut.size() - 5);
  EXPECT_EQ(cGetMessageText(cut), "");
}

}  // namespace
}  // namespace tavrel
