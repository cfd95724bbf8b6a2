// The XMPP client's tokenizer on what servers send: split anywhere, references, self-closing
// and nested elements, restarts, and broken input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/loadgen/xmpp_client.h"

namespace tavrel::loadgen {
namespace {

using Event = XmlStreamReader::Event;

// Reading it yields a stream open, three stanzas (features, message, iq) and a stream close; the
// declaration, the comment and the newlines produce no events.
constexpr char kServerTalk[] =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "id='a&amp;b' from=\"localhost\" version='1.0'>\n"
    "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism>"
    "</mechanisms><register xmlns='http://jabber.org/features/iq-register'/></stream:features>\n"
    "<!-- a comment --><message from='u@localhost/r' type=\"chat\" id='m7'><body>a &lt;b&gt; &#x41;&#66; &quot;q&apos;"
    "</body><request xmlns='urn:xmpp:receipts'/></message>"
    "<iq type='result' id='ping0'/>"
    "</stream:stream>";

// elements gets one entry per kStreamOpen or kElement, so index 0 is the stream header and the
// stanzas follow from 1.
struct Seen {
  std::vector<Event> events;
  std::vector<XmlElement> elements;
};

// Uses a fresh reader per call and drains each chunk until kNone. The first error ends the read,
// so it is the last event.
Seen Read(const std::vector<std::string>& chunks) {
  XmlStreamReader reader;
  Seen seen;
  for (const std::string& chunk : chunks) {
    reader.Feed(chunk);
    for (;;) {
      XmlElement e;
      const Event event = reader.Next(e);
      if (event == Event::kNone) break;
      seen.events.push_back(event);
      if (event == Event::kElement || event == Event::kStreamOpen) seen.elements.push_back(std::move(e));
      if (event == Event::kError) return seen;
    }
  }
  return seen;
}

TEST(XmlStreamReader, SameStanzasWhereverTheInputIsCut) {
  const std::string all = kServerTalk;
  const Seen whole = Read({all});
  ASSERT_EQ(whole.events, (std::vector<Event>{Event::kStreamOpen, Event::kElement, Event::kElement, Event::kElement,
                                              Event::kStreamClose}));
  EXPECT_EQ(whole.elements[0].Attribute("id"), "a&b");
  EXPECT_EQ(whole.elements[0].Attribute("from"), "localhost");
  const XmlElement& features = whole.elements[1];
  EXPECT_EQ(features.name, "stream:features");
  ASSERT_NE(features.Child("mechanisms", "urn:ietf:params:xml:ns:xmpp-sasl"), nullptr);
  EXPECT_EQ(features.Child("mechanisms")->Child("mechanism")->text, "PLAIN");
  EXPECT_EQ(features.Child("mechanisms", "other"), nullptr);
  EXPECT_NE(features.Child("register"), nullptr);
  const XmlElement& message = whole.elements[2];
  EXPECT_EQ(message.Attribute("type"), "chat");
  // &lt; and &gt; give < and >, &#x41; and &#66; give A and B, and &quot; and &apos; give the
  // quotes.
  EXPECT_EQ(message.Child("body")->text, "a <b> AB \"q'");
  EXPECT_NE(message.Child("request", "urn:xmpp:receipts"), nullptr);
  EXPECT_EQ(whole.elements[3].name, "iq");
  EXPECT_EQ(whole.elements[3].Attribute("id"), "ping0");

  // Every two-way cut must give the same events, body text and unescaped header id, including cuts
  // inside a tag, inside a reference such as &lt; and inside the comment.
  for (std::size_t cut = 1; cut < all.size(); ++cut) {
    const Seen split = Read({all.substr(0, cut), all.substr(cut)});
    ASSERT_EQ(split.events, whole.events) << "cut at " << cut;
    EXPECT_EQ(split.elements[2].Child("body")->text, message.Child("body")->text) << "cut at " << cut;
    EXPECT_EQ(split.elements[0].Attribute("id"), "a&b") << "cut at " << cut;
  }
  // One byte per chunk makes every reference and tag wait for its end at each step.
  std::vector<std::string> bytes;
  for (char c : all) bytes.emplace_back(1, c);
  EXPECT_EQ(Read(bytes).events, whole.events);
}

TEST(XmlStreamReader, RestartReadsANewStream) {
  XmlStreamReader reader;
  XmlElement e;
  reader.Feed("<stream:stream xmlns:stream='x'><success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
  EXPECT_EQ(reader.Next(e), Event::kStreamOpen);
  EXPECT_EQ(reader.Next(e), Event::kElement);
  EXPECT_EQ(e.name, "success");
  // After Reset the reader again accepts a stream header, even though the first stream was never
  // closed, and skips the new declaration.
  reader.Reset();
  reader.Feed("<?xml version='1.0'?><stream:stream xmlns:stream='x'><stream:features><bind/></stream:features>");
  EXPECT_EQ(reader.Next(e), Event::kStreamOpen);
  EXPECT_EQ(reader.Next(e), Event::kElement);
  EXPECT_NE(e.Child("bind"), nullptr);
  // The features element was the last input, so the reader needs more.
  EXPECT_EQ(reader.Next(e), Event::kNone);
}

TEST(XmlStreamReader, BrokenInputIsAnError) {
  const std::vector<std::string> broken = {
      "<message/>",                                          // no stream first
      "<stream:stream><a></b></stream:stream>",              // end tag of another element
      "<stream:stream><a x=1/>",                             // unquoted attribute
      "<stream:stream><a>&bogus;</a>",                       // unknown reference
      "<stream:stream><!DOCTYPE a>",                         // declarations are not allowed
      "<stream:stream></a>",                                 // end tag with nothing open
  };
  // Read stops at the first error, so the last event shows whether the text was rejected.
  for (const std::string& text : broken) {
    EXPECT_EQ(Read({text}).events.back(), Event::kError) << text;
  }
}

// All five special characters are replaced, and other characters are kept in place.
TEST(XmlEscape, EscapesTheFiveCharacters) { EXPECT_EQ(XmlEscape("<a href=\"x\">'&'"), "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;"); }

}  // namespace
}  // namespace tavrel::loadgen
