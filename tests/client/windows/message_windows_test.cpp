// The message windows on the offscreen platform with the client's sends recorded: instant
// buttons kept in order through the marker form, the send road and its size limits, the
// viewer's buttons, replies and forwards, received files, rich text, spelling and printing.
#include <gtest/gtest.h>

#include <QUrl>

#include <QDropEvent>

#include <QMimeData>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAccessible>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QMenu>
#include <QTabWidget>
#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QImage>
#include <QRegularExpression>
#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QToolTip>
#include <QHelpEvent>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextCursor>
#include <QTextImageFormat>
#include <QTreeWidget>
#include <fstream>
#include <random>

#include "tests/support/going_window.h"
#include "client/core/date_text.h"
#include "client/core/headless_windows.h"
#include "client/windows/find_replace.h"
#include "client/windows/image_list.h"
#include "client/windows/instant_button.h"
#include "client/windows/form_placement.h"
#include "client/windows/message_composer.h"
#include "client/windows/message_properties.h"
#include "protocol/date_time.h"
#include "protocol/string_cipher.h"
#include "ui_FMessageButton.h"
#include "ui_FMessageProp.h"
#include "client/windows/message_viewer.h"
#include "client/windows/main_window.h"
#include "client/windows/qt_windows.h"
#include <QTimer>
#include <QToolBar>
#include <QWidgetAction>
#include <QPushButton>
#include <QLabel>
#include "client/windows/rich_text.h"
#include "client/windows/spelling.h"
#include "client/windows/thesaurus.h"
#include "protocol/compression.h"
#include "tests/support/picture_overlap.h"
#include "temp_dir.h"
#include "tests/support/open_watch.h"

namespace tavrel::client::windows {
namespace {

// Collects the tag of each pair that ForEachPair hands over, in the order given, so a test can
// compare a record's layout tag by tag. The callback returns true for every pair.
std::vector<std::int32_t> TagsOf(const TaggedRecord& record) {
  std::vector<std::int32_t> tags;
  record.ForEachPair([&](std::int32_t tag, ByteView) {
    tags.push_back(tag);
    return true;
  });
  return tags;
}

// Builds an instant button with only its caption, delivery response and state set. By default
// there is no delivery response and the state is 1; every other field keeps MessageButton's
// default.
MessageButton Button(std::string caption, bool delivery = false, std::int32_t state = 1) {
  MessageButton b;
  b.caption = std::move(caption);
  b.delivery_response = delivery;
  b.state = state;
  return b;
}

// Encodes an 8 by 6 red image as a PNG data URL. The rich-text round trip later checks that the
// picture read back still measures 8 by 6.
QString PngDataUrl() {
  QImage image(8, 6, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

// The text a PDF of our printer shows: each font's glyph codes through its ToUnicode map.
QString PdfText(const QByteArray& pdf) {
  // Latin-1 maps each byte to one character, so indexes into this string are byte offsets into the
  // PDF, and binary stream data survives the conversion back with toLatin1.
  const QString raw = QString::fromLatin1(pdf);
  std::map<int, QByteArray> streams;  // object -> stream data, inflated
  std::map<int, QString> dicts;       // object -> its dictionary text
  // The non-greedy match over "N 0 obj ... endobj" takes each indirect object separately. Only
  // generation-0 objects are found, and DotMatchesEverything lets a body span lines.
  QRegularExpression object(QStringLiteral("(\\d+) 0 obj(.*?)endobj"), QRegularExpression::DotMatchesEverythingOption);
  for (auto it = object.globalMatch(raw); it.hasNext();) {
    const auto m = it.next();
    const int id = m.captured(1).toInt();
    QString body = m.captured(2);
    const qsizetype at = body.indexOf(QStringLiteral("stream"));
    // The dictionary is everything before the stream keyword, or the whole body for an object
    // without a stream. The font lookup below searches these texts.
    dicts[id] = at < 0 ? body : body.left(at);
    if (at < 0) continue;
    // Six is the length of "stream". The CR and LF bytes after the keyword are skipped so that the
    // data starts at its first byte.
    qsizetype start = at + 6;
    while (start < body.size() && (body[start] == '\r' || body[start] == '\n')) ++start;
    // lastIndexOf rather than indexOf, so bytes inside the data that happen to spell endstream do
    // not cut the stream short.
    const qsizetype end = body.lastIndexOf(QStringLiteral("endstream"));
    QByteArray data = body.mid(start, end - start).toLatin1();
    // Only streams whose dictionary names FlateDecode are inflated. A stream that fails to inflate
    // is kept as empty, so its text simply does not appear.
    if (dicts[id].contains(QStringLiteral("FlateDecode"))) {
      const auto inflated = DecompressStream(std::string_view(data.constData(), static_cast<std::size_t>(data.size())));
      data = inflated ? QByteArray::fromStdString(*inflated) : QByteArray();
    }
    streams[id] = data;
  }
  // Font resource name -> its code map.
  std::map<QString, std::map<int, QString>> maps;
  // Finds font resource entries such as "/F1 7 0 R" in any dictionary. Group 1 is the resource
  // name that Tf uses, and group 2 is the font's object number.
  QRegularExpression resource(QStringLiteral("/(F\\d+) (\\d+) 0 R"));
  for (const auto& [id, dict] : dicts) {
    for (auto it = resource.globalMatch(dict); it.hasNext();) {
      const auto m = it.next();
      const auto font = dicts.find(m.captured(2).toInt());
      if (font == dicts.end()) continue;
      // A font without a ToUnicode entry is passed over, so glyphs set in it add nothing to the
      // result.
      const auto unicode = QRegularExpression(QStringLiteral("/ToUnicode (\\d+) 0 R")).match(font->second);
      if (!unicode.hasMatch()) continue;
      const QString cmap = QString::fromLatin1(streams[unicode.captured(1).toInt()]);
      std::map<int, QString>& codes = maps[m.captured(1)];
      // Reads only the bracketed bfrange form "<first> <last> [<u1> <u2> ...]", whose targets go
      // to consecutive codes starting at first. For example, <0003> <0004> [<0048> <0065>] maps
      // code 3 to H and code 4 to e. No other cmap form is read.
      QRegularExpression range(QStringLiteral("<([0-9A-Fa-f]+)> <([0-9A-Fa-f]+)> \\[([^\\]]*)\\]"));
      for (auto r = range.globalMatch(cmap); r.hasNext();) {
        const auto rm = r.next();
        int code = rm.captured(1).toInt(nullptr, 16);
        for (const QString& target : rm.captured(3).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
          // mid strips the angle brackets, and the target becomes a single UTF-16 unit made from
          // what toInt reads of the hex string.
          codes[code++] = QString(QChar(static_cast<char16_t>(target.mid(1, target.size() - 2).toInt(nullptr, 16))));
        }
      }
    }
  }
  QString text;
  // One pattern covers both operators. Group 1 is set when Tf selects a font and group 2 when Tj
  // shows a hex string, so the loop tells them apart by which group captured.
  QRegularExpression token(QStringLiteral("/(F\\d+) [0-9.]+ Tf|<([0-9A-Fa-f]+)> Tj"));
  for (const auto& [id, data] : streams) {
    // Streams without BT hold no text objects and are skipped. Text streams are read in ascending
    // object number, because std::map is ordered.
    if (!data.contains("BT")) continue;
    // The font starts empty in each content stream, so a Tj before any Tf looks up an empty code
    // map and adds nothing.
    QString font;
    for (auto it = token.globalMatch(QString::fromLatin1(data)); it.hasNext();) {
      const auto m = it.next();
      if (!m.captured(1).isEmpty()) {
        font = m.captured(1);
        continue;
      }
      const QString hex = m.captured(2);
      // Glyph codes are read as two-byte values, four hex digits at a time. "<00030004>" under F1
      // adds maps[F1][3] and then maps[F1][4]; trailing digits short of four are dropped.
      for (qsizetype i = 0; i + 4 <= hex.size(); i += 4) text += maps[font][hex.mid(i, 4).toInt(nullptr, 16)];
    }
  }
  return text;
}

// The parts of a client whose every send, box and question is recorded.
class Recorded : public ::testing::Test {
 protected:
  // Fills the fixture's MessageParts so that each callback the message windows reach writes into a
  // member the tests inspect. The identity is "Me" and the own UID is UID-ME.
  Recorded() : windows_(store_, state_.policy) {
    state_.run.OwnUID = "UID-ME";
    state_.run.ServerMode = true;
    parts_.state = &state_;
    parts_.users = &users_;
    parts_.log = &log_;
    parts_.windows = &windows_;
    parts_.identity = [] { return std::string("Me"); };
    // A fixed clock, so any date derived from it is the same on every run.
    parts_.now = [] { return 46000.5; };
    // Reads limit_ on every call, so a test can change the limit after the parts are built.
    parts_.size_limit = [this] { return limit_; };
    parts_.can_send = [] { return true; };
    parts_.join = [this](std::string_view channel, const RecipientList& members) {
      joined_.emplace_back(channel);
      join_members_ = members;
    };
    parts_.leave_all = [this](std::string_view channel) { left_.emplace_back(channel); };
    // Records one send as a join, the record and a leave, in that order, and reports success.
    // filed_ counts the sends, so tests can check that the channel joined is the one left.
    parts_.send = [this](const std::string& channel, const RecipientList& members, TaggedRecord record) {
      joined_.push_back(channel);
      join_members_ = members;
      sent_.push_back(std::move(record));
      left_.push_back(channel);
      ++filed_;
      return true;
    };
    parts_.delivered = [this](std::string_view mid, std::int32_t state) { delivered_.emplace_back(mid, state); };
    // Keeps the failure callback of the last target instead of calling it. A test can then report
    // an open failure later, after the window that launched it has gone.
    parts_.execute = [this](const std::string& target, std::function<void(const QString&)> failed) {
      executed_.push_back(target);
      open_failed_ = std::move(failed);
    };
    // Answers each question at once with answer_. answer_ is false unless a test sets it, so by
    // default every confirmation is declined.
    parts_.ask = [this](QObject*, const QString& question, std::function<void(bool)> answered) {
      asked_.push_back(question);
      answered(answer_);
    };
    parts_.message_box = [this](const QString& text, BoxKind) { boxes_.push_back(text); };
    parts_.temp_folder = [this] { return temp_.path(); };
  }

  // The returned pointer owns the composer, so delete-on-close is turned off; otherwise closing
  // would free the window under the unique_ptr. By default the composer is addressed to Bob alone.
  std::unique_ptr<TFMessageOut> Composer(const ObjectList& to = {{"Bob", {"UID-BOB"}}}) {
    auto composer = std::make_unique<TFMessageOut>(parts_, 1);
    composer->setAttribute(Qt::WA_DeleteOnClose, false);
    composer->AddRecipients(to);
    return composer;
  }

  // dir_ holds the settings, the log and the files tests create. temp_ is the folder that
  // parts_.temp_folder reports, where forwarded attachments and sound copies end up.
  tavrel::testing::TempDir dir_;
  tavrel::testing::TempDir temp_;
  platform::SettingsStore store_{dir_.File("settings")};
  ClientState state_;
  UserMap users_;
  LogWriter log_{dir_.File("Tavrel.log"), ""};
  HeadlessWindows windows_;
  MessageParts parts_;
  // Read through parts_.size_limit on every call; 5000000 bytes unless a test changes it.
  std::optional<std::int64_t> limit_ = 5000000;
  std::vector<std::string> joined_, left_, executed_;
  RecipientList join_members_;
  std::vector<TaggedRecord> sent_;
  int filed_ = 0;
  std::vector<std::pair<std::string, std::int32_t>> delivered_;
  std::vector<QString> asked_, boxes_;
  bool answer_ = false;
  std::function<void(const QString& why)> open_failed_;  // of the last target opened
};

// Three buttons go out as escaped BUTTON markers in the body, with their records kept apart.
// Loading the body and records back must give the same buttons, in the same order, with the same
// plain text and no marker left.
TEST(InstantButtons, TravelAsMarkersAndComeBackInOrderWithExtrasAtTheEnd) {
  BodyDocument out;
  RegisterButtons(out);
  QTextCursor cursor(&out);
  cursor.insertText("Please answer: ");
  InsertButton(cursor, Button("Agree", true, 7));
  cursor.insertText(" or ");
  InsertButton(cursor, Button("Disagree", true, 8));
  cursor.insertBlock();
  InsertButton(cursor, Button("Later"));
  // Each marker is expected HTML-escaped in the body, three in all, one per button.
  const std::string body = BodyWithMarkers(out);
  EXPECT_EQ(QString::fromStdString(body).count("&lt;/BUTTON&gt;"), 3);
  ASSERT_EQ(Buttons(out).size(), 3u);

  BodyDocument in;
  std::vector<MessageButton> records = Buttons(out);
  LoadBodyWithButtons(in, body, records);
  EXPECT_EQ(Buttons(in), records);
  EXPECT_EQ(in.toPlainText(), out.toPlainText());
  EXPECT_FALSE(in.toPlainText().contains("</BUTTON>"));

  // One record more than markers: the extra one follows a blank line pair at the end.
  records.push_back(Button("Extra"));
  // When there are more records than markers, the surplus ones land after the body, and the
  // document ends up with three blocks.
  BodyDocument more;
  LoadBodyWithButtons(more, "<p>Plain text</p>", records);
  const auto got = Buttons(more);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].caption, "Agree");
  EXPECT_EQ(got[3].caption, "Extra");
  EXPECT_EQ(more.blockCount(), 3) << "the text, then a blank line pair before the extra button";
}

// A button's caption comes from the sender: its tool tip shows it as text, and hovering over
// it never reads a picture the caption names from this computer.
TEST(InstantButtons, ACaptionsToolTipIsTextAndOpensNoLocalFile) {
  // Plants a picture file and watches whether anything opens it while the caption that names it is
  // loaded, shown and hovered.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString planted = dir.filePath("planted.png");
  const auto watch = test_support::OpenWatch::Planted(planted.toStdString());
  ASSERT_TRUE(watch.valid());

  QTextEdit edit;
  auto* document = new BodyDocument(&edit);
  edit.setDocument(document);
  // The caption is HTML that would load the planted file if it were rendered as markup.
  const std::string caption = "<img src=\"" + planted.toStdString() + "\"> & more";
  LoadBodyWithButtons(*document, "<p>Answer</p>", {Button(caption)});
  edit.resize(400, 300);
  edit.show();
  QApplication::processEvents();
  QString tip;
  int at = -1;
  // Takes the last fragment that carries a tool tip; the button's character is the only one
  // expected to carry one.
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      if (it.fragment().charFormat().toolTip().isEmpty()) continue;
      tip = it.fragment().charFormat().toolTip();
      at = it.fragment().position();
    }
  }
  ASSERT_GE(at, 0);
  QTextDocument shown;
  // Rendering the tip as HTML must give back the caption text with the img tag as literal
  // characters. That shows the tip was escaped rather than passed on as markup.
  shown.setHtml(tip);
  EXPECT_EQ(shown.toPlainText().toStdString(), caption);
  QTextCursor cursor(document);
  cursor.setPosition(at);
  const QRect place = edit.cursorRect(cursor);
  // Three pixels right of the caret rectangle at the button's position falls on the button itself,
  // so the help event asks for the button's tool tip.
  const QPoint point(place.right() + 3, place.center().y());
  QHelpEvent hover(QEvent::ToolTip, point, edit.viewport()->mapToGlobal(point));
  QApplication::sendEvent(edit.viewport(), &hover);
  QApplication::processEvents();
  EXPECT_TRUE(QToolTip::isVisible());
  QToolTip::hideText();
  EXPECT_FALSE(watch.Opened()) << "the picture the caption named was opened";
}

// The cases show the choice. 40000 stays in bytes, while 250000 and more give megabytes with at
// most one decimal and no trailing ".0", as 5000000 gives 5MB. 1550000 gives 1.6MB and 250000
// gives 0.2MB.
TEST(SizeLimit, TextsGiveMegabytesWithOneDecimalOrBytes) {
  const struct {
    std::int64_t limit;
    const char* text;
  } cases[] = {
      {40000, "The total message size has been limited to 40000 bytes.\r\n\r\nThis message has not been sent."},
      {250000, "The total message size has been limited to 0.2MB.\r\n\r\nThis message has not been sent."},
      {5000000, "The total message size has been limited to 5MB.\r\n\r\nThis message has not been sent."},
      {1550000, "The total message size has been limited to 1.6MB.\r\n\r\nThis message has not been sent."},
  };
  for (const auto& c : cases) EXPECT_EQ(SizeLimitText(c.limit), QString::fromLatin1(c.text)) << c.limit;
}

TEST(ReceivedFiles, NamesBecomeBaseNamesWrittenOnceWithOwnerOnlyMode) {
  const struct {
    const char* given;
    const char* safe;
  } names[] = {{"C:\\Users\\anna\\report.doc", "report.doc"}, {"/etc/passwd", "passwd"}, {"../../x.sh", "x.sh"},
               {"..", ""}, {".", ""}, {"dir/", ""}, {"", ""}, {"a\\..", ""}};
  // Each name reduces to its last component, whichever slash separates it. Names ending in a
  // separator, dot names and the empty string reduce to empty.
  for (const auto& n : names) EXPECT_EQ(SafeAttachmentName(n.given), n.safe) << n.given;

  tavrel::testing::TempDir folder;
  const Bytes data = CompressStream("#!/bin/sh\necho hi\n");
  // Both names reduce to run.sh. The second write must not overwrite the first, so it gets " (1)"
  // before the extension.
  const std::string first = WriteReceivedFile(folder.path(), "../run.sh", data);
  const std::string second = WriteReceivedFile(folder.path(), "C:\\run.sh", data);
  EXPECT_EQ(first, folder.File("run.sh"));
  EXPECT_EQ(second, folder.File("run (1).sh"));
  struct stat info{};
  ASSERT_EQ(::stat(first.c_str(), &info), 0);
  // Only the owner may read and write the written file, and no execute bit is set, even for a
  // shell script.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(WriteReceivedFile(folder.path(), "..", data).empty());
  // The data passed in is deflate-compressed, so content that does not inflate writes nothing and
  // returns an empty path, as a name reducing to empty does.
  EXPECT_TRUE(WriteReceivedFile(folder.path(), "bad.bin", "not deflate data").empty());
}

TEST_F(Recorded, SendWritesTheRecordInOrderJoinsFilesAndLeaves) {
  // A group entry without members travels together with Bob's user entry.
  auto composer = Composer({{"Bob", {"UID-BOB"}}, {"G=Sales", {}}});
  composer->SetSubject("Lunch");
  composer->AppendBodyText("Where shall we go? see www.example.com today");
  QTextCursor cursor(composer->document());
  cursor.movePosition(QTextCursor::End);
  InsertButton(cursor, Button("Agree", true, 7));
  const std::string file = dir_.File("menu.txt");
  std::ofstream(file) << "soup";
  // cAddFile reads the file now, and the record carries its compressed content, which is checked
  // by inflating it below.
  ASSERT_TRUE(composer->cAddFile(QString::fromStdString(file)));
  composer->show();
  // Sending closes the window; the file and the button go into the record together with the body.
  composer->BSendClick();

  ASSERT_EQ(sent_.size(), 1u);
  ASSERT_EQ(joined_.size(), 1u);
  EXPECT_EQ(left_, joined_);
  EXPECT_EQ(filed_, 1);
  EXPECT_FALSE(composer->isVisible());
  const std::vector<std::int32_t> tags = TagsOf(sent_[0]);
  // The first sixteen tags fix the order of the header fields. The last two tags, 3 and then 4,
  // must close the record whatever comes between.
  const std::vector<std::int32_t> head(tags.begin(), tags.begin() + 16);
  // The To list is sorted; only the user object carries its member.
  EXPECT_EQ(head, (std::vector<std::int32_t>{9, 101, 102, 108, 102, 103, 109, 141, 105, 106, 100, 110, 111, 5, 104, 107}));
  EXPECT_EQ(tags.end()[-2], 3);
  EXPECT_EQ(tags.back(), 4);
  const auto message = ReadMessage(sent_[0]);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->subject, "Lunch");
  EXPECT_EQ(message->sender_uid, "UID-ME");
  ASSERT_EQ(message->buttons.size(), 1u);
  EXPECT_EQ(message->buttons[0].state, 7);
  // The button travels as an escaped marker inside the body, and its state 7 travels in the
  // separate button list.
  EXPECT_NE(message->body.find("&lt;/BUTTON&gt;"), std::string::npos);
  // A bare www address in the typed text becomes a link whose href keeps the address as typed.
  EXPECT_NE(message->body.find("href=\"www.example.com\""), std::string::npos);
  ASSERT_EQ(message->attachments.size(), 1u);
  EXPECT_EQ(DecompressStream(message->attachments[0].data), std::optional<Bytes>("soup"));
}

TEST_F(Recorded, MacroContentRoundTripsAndUpdateStoresInsteadOfSending) {
  // ContentForm serializes the composer's whole content, including recipients, the button and the
  // properties, so a second composer can be filled from it.
  auto composer = Composer({{"Bob", {"UID-BOB"}}, {"G=Sales", {}}});
  composer->SetSubject("Fire drill");
  composer->AppendBodyText("Leave now");
  QTextCursor cursor(composer->document());
  cursor.movePosition(QTextCursor::End);
  InsertButton(cursor, Button("OK", true, 6));
  composer->SetReceipt(true);
  composer->SetReplyAllowed(false);
  composer->properties().expire_relative = true;
  composer->properties().expire_minutes = 3;
  const Bytes content = composer->ContentForm();

  auto editor = Composer({});
  // Loading fills an empty composer. The subject, the reply setting, both recipients, the button
  // with its state and the relative expiry all come back.
  editor->LoadContent(content);
  EXPECT_EQ(editor->Subject(), "Fire drill");
  EXPECT_FALSE(editor->ReplyAllowed());
  EXPECT_EQ(editor->Recipients().size(), 2u);
  ASSERT_EQ(Buttons(*editor->document()).size(), 1u);
  EXPECT_EQ(Buttons(*editor->document())[0].state, 6);
  EXPECT_TRUE(editor->properties().expire_relative);
  EXPECT_EQ(editor->properties().expire_minutes, 3);
  Bytes stored;
  // With a macro update set, Send hands the content form to this callback and closes the window;
  // parts_.send is never called.
  editor->SetMacroUpdate([&](const Bytes& c) { stored = c; });
  editor->show();
  editor->BSendClick();
  EXPECT_TRUE(sent_.empty()) << "an update sends nothing";
  EXPECT_FALSE(editor->isVisible());
  // The stored bytes are read in the content form, not the wire form. The receipt flag set before
  // survives both trips.
  const auto back = ReadMessage(stored, MessageForm::kContent);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->subject, "Fire drill");
  EXPECT_TRUE(back->receipt);
}

// With no recipients, Send returns without joining a channel, and the window stays open.
TEST_F(Recorded, EmptyToListDoesNothingAndKeepsTheWindow) {
  auto composer = Composer({});
  composer->show();
  composer->BSendClick();
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(joined_.empty());
  EXPECT_TRUE(composer->isVisible());
}

TEST_F(Recorded, RecordAtTheLimitGoesOutOneByteMoreIsRefusedAndTheTextStays) {
  // An incompressible attachment sized so that the whole record is exactly 5000000 bytes.
  std::mt19937 random(7);
  // Random bytes do not compress, so each byte of the file adds to the record, and the length can
  // be tuned to give a record of exactly 5000000 bytes. Seed 7 gives the same content on every
  // run.
  std::string content(5000000, '\0');
  for (char& c : content) c = static_cast<char>(random());
  const std::string file = dir_.File("noise.bin");
  // Writes the first length bytes of the noise to the file and measures the record a new composer
  // builds with it. The size therefore includes the headers and the compressed attachment.
  auto record_size = [&](std::size_t length) {
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(length));
    auto composer = Composer();
    composer->SetSubject("Big");
    composer->AppendBodyText("payload");
    EXPECT_TRUE(composer->cAddFile(QString::fromStdString(file)));
    return static_cast<std::int64_t>(composer->BuildRecord(std::string(38, 'c'), std::string(38, 'm')).bytes().size());
  };
  std::size_t length = content.size();
  // Each round corrects the length by the difference: a record of 5000300 bytes takes 300 bytes
  // off the file. Compression need not shift the size one for one, so up to twenty rounds are
  // allowed.
  for (int i = 0; i < 20; ++i) {
    const std::int64_t size = record_size(length);
    if (size == 5000000) break;
    length = static_cast<std::size_t>(static_cast<std::int64_t>(length) + (5000000 - size));
  }
  ASSERT_EQ(record_size(length), 5000000);
  parts_.size_limit = [] { return std::optional<std::int64_t>(5000000); };

  for (const bool over : {false, true}) {
    // In the over case the file is rewritten one byte longer, so the record exceeds the limit by
    // that byte.
    if (over) record_size(length + 1);
    auto composer = Composer();
    composer->SetSubject("Big");
    composer->AppendBodyText("payload");
    ASSERT_TRUE(composer->cAddFile(QString::fromStdString(file)));
    composer->show();
    const std::size_t before = sent_.size();
    composer->BSendClick();
    if (!over) {
      EXPECT_EQ(sent_.size(), before + 1);
      EXPECT_FALSE(composer->isVisible());
    } else {
      // When the record is refused, nothing reaches send, a box shows the limit text for 5000000,
      // and the window stays open with its text.
      EXPECT_EQ(sent_.size(), before);
      ASSERT_FALSE(boxes_.empty());
      EXPECT_EQ(boxes_.back(), SizeLimitText(5000000));
      EXPECT_TRUE(composer->isVisible()) << "a refused message keeps its window";
      EXPECT_EQ(composer->document()->toPlainText(), "payload");
      EXPECT_EQ(left_.size(), joined_.size()) << "the channel is left either way";
    }
  }
}

TEST_F(Recorded, PeerModeRefusesAnAttachmentOneByteOverWithBothMessages) {
  // Without server mode, attachments are capped at 1500000 bytes. A file one byte over is refused
  // with two boxes, one giving the limit and one naming the file, while the file that fits is
  // still added.
  state_.run.ServerMode = false;
  const std::string big = dir_.File("big.bin");
  const std::string fits = dir_.File("fits.bin");
  std::ofstream(big, std::ios::binary) << std::string(1500001, 'x');
  std::ofstream(fits, std::ios::binary) << std::string(1500000, 'x');
  auto composer = Composer();
  composer->cAddFiles({QString::fromStdString(big), QString::fromStdString(fits)});
  EXPECT_EQ(composer->Attachments(), QStringList{QString::fromStdString(fits)});
  EXPECT_EQ(boxes_, (std::vector<QString>{QStringLiteral("The size of the attachment cannot exceed 1.5Mb"),
                                          QStringLiteral("The file %1 cannot be attached.").arg(QString::fromStdString(big))}));
  // With server mode back on, the same file is accepted without a box.
  state_.run.ServerMode = true;
  boxes_.clear();
  composer->cAddFiles({QString::fromStdString(big)});
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(Recorded, MessageTextFileRoundTripsAndCutsAtTheComment) {
  // Each line of the message file is "/Key=value", and any text after " //" is cut. An /Object
  // before any /To does not survive, unknown keys are ignored, and values are trimmed.
  const std::string path = dir_.File("capi.txt");
  std::ofstream(path) << "/Object=UID-LOST //nobody\n/Subject= Hello \n/Reply\n/Body=first // not this\n"
                         "/To=Bob\n/Object=UID-BOB //Bob\n/Receipt\n/Other=x\n";
  auto composer = Composer({});
  composer->CAPIToMessage(path);
  EXPECT_EQ(composer->Subject(), "Hello");
  EXPECT_TRUE(composer->ReplyAllowed());
  EXPECT_EQ(composer->document()->toPlainText(), "first");
  const ObjectList to = composer->Recipients();
  ASSERT_EQ(to.size(), 1u);
  EXPECT_EQ(to[0].display, "Bob");
  EXPECT_EQ(to[0].objects, std::vector<std::string>{"UID-BOB"});
  ASSERT_TRUE(composer->MessageToCAPI(dir_.File("out.txt")));
  std::ifstream in(dir_.File("out.txt"));
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  // The written file puts the flags before the body and each To before its Object. Lines end in
  // CRLF, and the display name is kept as the Object's comment.
  EXPECT_EQ(written, "/Subject=Hello\r\n/Reply\r\n/Receipt\r\n/Body=first\r\n/To=Bob\r\n/Object=UID-BOB //Bob\r\n");
}

// A received record with the body, three buttons and an attachment.
TaggedRecord Received(const std::string& subject, const std::string& body_text = "Hello there") {
  // The body ends with three buttons after the text: two with delivery responses and states 7 and
  // 8, and one plain. The recipients include the user's own UID-ME so that reply to all can leave
  // it out.
  BodyDocument body;
  RegisterButtons(body);
  QTextCursor cursor(&body);
  cursor.insertText(QString::fromStdString(body_text));
  cursor.insertBlock();
  InsertButton(cursor, Button("Agree", true, 7));
  InsertButton(cursor, Button("Disagree", true, 8));
  InsertButton(cursor, Button("Call me"));
  MessageRecord m;
  m.channel_id = "CH";
  m.mid = "MID-1";
  m.recipients = {{"Me", std::string("UID-ME")}, {"Carl", std::string("UID-CARL")}};
  m.sender_identity = "Anna";
  m.sender_uid = "UID-ANNA";
  m.subject = subject;
  m.sent_time = 46000.25;
  m.body = BodyWithMarkers(body);
  m.buttons = Buttons(body);
  // The attachment names carry folders, and the viewer must list them by base name. The data is
  // compressed, as a received file expects.
  m.attachments = {{"C:\\docs\\plan.txt", CompressStream("the plan")}, {"../evil.sh", CompressStream("rm -rf")}};
  return WriteMessage(m);
}

// "Chat" in the composer's To menu and the viewer's sender menu starts a room titled after the
// message: with the To objects, and with the sender alone; without rooms neither is offered.
TEST_F(Recorded, TheBarsCaptionKeysSendReplyAndForward) {
  auto composer = Composer();
  composer->SetSubject("Keys");
  composer->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(composer.get()));
  // Alt+S on the body sends the message, like the bar's caption key. Alt+R and Alt+F on a viewer
  // then make a reply and a forward through the factory.
  QTest::keyClick(composer->body(), Qt::Key_S, Qt::AltModifier);
  EXPECT_EQ(sent_.size(), 1u);

  for (const Qt::Key key : {Qt::Key_R, Qt::Key_F}) {
    TFMessageOut* made = nullptr;
    // The factory is called with the recipients for the new composer. It returns a window that
    // deletes itself when closed, so closing it at the end of each round frees it.
    auto* viewer = new TFMessageIn(parts_, 7, [&](const ObjectList& to) {
      made = new TFMessageOut(parts_, 8);
      made->setAttribute(Qt::WA_DeleteOnClose);
      made->AddRecipients(to);
      return made;
    });
    viewer->cStreamToMessage(Received("Budget"));
    viewer->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(viewer));
    QTest::keyClick(viewer, key, Qt::AltModifier);
    ASSERT_NE(made, nullptr) << "Alt+" << char(key);
    EXPECT_EQ(made->Subject(), key == Qt::Key_R ? QStringLiteral("RE: Budget") : QStringLiteral("FW: Budget"));
    made->close();
  }
}

// Every control a user can reach, or reads the message from, has a name for screen readers.
std::vector<std::string> Unnamed(QWidget& window) {
  // Lists the class and object name of each widget a screen reader would reach but cannot name.
  // Such a widget is shown within the window and is either focusable or a named label the user
  // reads the message from.
  std::vector<std::string> unnamed;
  for (QWidget* w : window.findChildren<QWidget*>()) {
    // A label counts as read only when it has an object name of its own. Unnamed labels are
    // captions of other controls and are skipped.
    const bool reads = qobject_cast<QLabel*>(w) != nullptr && !w->objectName().isEmpty() &&
                       !w->objectName().startsWith(QStringLiteral("qt_"));
    // Qt's own parts of a control (a date box's edit) speak through the control.
    if (w->objectName().startsWith(QStringLiteral("qt_"))) continue;
    if (!w->isVisibleTo(&window) || (w->focusPolicy() == Qt::NoFocus && !reads)) continue;
    if (qobject_cast<QLabel*>(w) != nullptr && !reads) continue;
    // Whatever Qt's accessibility interface reports as the Name counts; a name made only of blanks
    // counts as none.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
    if (face == nullptr || face->text(QAccessible::Name).trimmed().isEmpty())
      unnamed.push_back(std::string(w->metaObject()->className()) + " " + w->objectName().toStdString());
  }
  return unnamed;
}

TEST_F(Recorded, EveryControlOfTheMessageWindowsHasANameForScreenReaders) {
  // Checks the composer, a viewer with attachments, each page of the properties dialog in turn,
  // and the button editor.
  auto composer = Composer();
  composer->show();
  EXPECT_EQ(Unnamed(*composer), std::vector<std::string>{});
  TFMessageIn viewer(parts_, 9, nullptr);
  viewer.setAttribute(Qt::WA_DeleteOnClose, false);
  viewer.cStreamToMessage(Received("Files"));
  viewer.show();
  EXPECT_EQ(Unnamed(viewer), std::vector<std::string>{});
  TFMessageProp properties(parts_);
  properties.show();
  auto* pages = properties.findChild<QTabWidget*>(QStringLiteral("PPages"));
  ASSERT_NE(pages, nullptr);
  // Controls on a page that is not shown are not visible and would be skipped, so each page is
  // made current before it is checked.
  for (int page = 0; page < pages->count(); ++page) {
    pages->setCurrentIndex(page);
    EXPECT_EQ(Unnamed(properties), std::vector<std::string>{}) << pages->tabText(page).toStdString();
  }
  TFMessageButton editor(nullptr);
  editor.show();
  EXPECT_EQ(Unnamed(editor), std::vector<std::string>{});
}

// Without chat_create in the parts, the To menu's third item is hidden and the viewer builds no
// sender menu at all.
TEST_F(Recorded, ChatStartsARoomWithTheToObjectsOrTheSender) {
  {
    auto composer = Composer();
    EXPECT_FALSE(composer->findChild<QMenu*>("PMTo")->actions().at(2)->isVisible());
    TFMessageIn viewer(parts_, 6, nullptr);
    EXPECT_EQ(viewer.findChild<QMenu*>("PFrom"), nullptr);
  }
  std::vector<std::pair<RecipientList, std::string>> rooms;
  // Once chat_create is set, each room request is recorded with its objects and its title.
  parts_.chat_create = [&](const RecipientList& objects, std::string_view title) { rooms.emplace_back(objects, title); };
  // Both To entries carry an object here, so the room gets two.
  auto composer = Composer({{"Bob", {"UID-BOB"}}, {"G=Sales", {"UID-CAL"}}});
  composer->SetSubject("Lunch");
  QAction* chat = composer->findChild<QMenu*>("PMTo")->actions().at(2);
  ASSERT_EQ(chat->text(), "&Chat");
  EXPECT_TRUE(chat->isVisible());
  chat->trigger();
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(rooms[0].second, "RE: Lunch");
  // The room is titled with RE: before the subject, and its objects come from the To list.
  ASSERT_EQ(rooms[0].first.size(), 2u);

  TFMessageIn viewer(parts_, 7, nullptr);
  viewer.setAttribute(Qt::WA_DeleteOnClose, false);
  viewer.cStreamToMessage(Received("Budget"));
  QMenu* sender = viewer.findChild<QMenu*>("PFrom");
  ASSERT_NE(sender, nullptr);
  // The sender menu's first item opens a room with the sender alone, named by identity and UID.
  sender->actions().at(0)->trigger();
  ASSERT_EQ(rooms.size(), 2u);
  EXPECT_EQ(rooms[1].second, "RE: Budget");
  ASSERT_EQ(rooms[1].first.size(), 1u);
  EXPECT_EQ(rooms[1].first[0].display, "Anna");
  EXPECT_EQ(rooms[1].first[0].objects, std::vector<std::string>{viewer.message().sender_uid});
  EXPECT_FALSE(viewer.message().sender_uid.empty());
}

TEST_F(Recorded, ViewerShowsButtonsInOrderAndAgreeAnswersAndCloses) {
  TFMessageIn viewer(parts_, 5, nullptr);
  viewer.setAttribute(Qt::WA_DeleteOnClose, false);
  viewer.cStreamToMessage(Received("Budget"));
  viewer.show();
  const auto buttons = Buttons(*viewer.document());
  ASSERT_EQ(buttons.size(), 3u);
  EXPECT_EQ(buttons[0].caption, "Agree");
  EXPECT_EQ(buttons[1].caption, "Disagree");
  EXPECT_EQ(buttons[2].caption, "Call me");
  EXPECT_EQ(viewer.LFrom(), "Anna");
  EXPECT_EQ(viewer.windowTitle(), "Budget");
  // The sent time reads as the message lists show it, in the user's own date format.
  auto* sent = viewer.findChild<QLabel*>(QStringLiteral("LSent"));
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->text(), LocaleDateTimeText(46000.25));
  ASSERT_EQ(viewer.attachments()->topLevelItemCount(), 2);
  // Attachments are listed by base name, with the folders of the given names dropped.
  EXPECT_EQ(viewer.attachments()->topLevelItem(0)->text(0), "plan.txt");
  EXPECT_EQ(viewer.attachments()->topLevelItem(1)->text(0), "evil.sh");

  const QString plain = viewer.document()->toPlainText();
  // The first object replacement character in the plain text is the first button, Agree, so its
  // position is what a click on that button passes.
  const int agree = static_cast<int>(plain.indexOf(QChar::ObjectReplacementCharacter));
  // Agree has a delivery response, so the click reports state 7 for MID-1. It asks for a simple
  // reply to the sender with the caption as body and "RE: Budget (Agree)" as subject, then hides
  // the viewer.
  viewer.BInstantButtonMouseUp(agree);
  EXPECT_EQ(delivered_, (std::vector<std::pair<std::string, std::int32_t>>{{"MID-1", 7}}));
  EXPECT_TRUE(windows_.Called("cMessageSimple \"RE: Budget (Agree)\""));
  ASSERT_EQ(windows_.composers().size(), 1u);
  const HeadlessComposer& reply = windows_.composers().begin()->second;
  ASSERT_EQ(reply.recipients.size(), 1u);
  EXPECT_EQ(reply.recipients[0].display, "Anna");
  EXPECT_EQ(reply.recipients[0].objects, std::vector<std::string>{"UID-ANNA"});
  EXPECT_EQ(reply.body, "Agree");
  EXPECT_FALSE(viewer.isVisible());
}

// A message whose body is the one button.
TaggedRecord WithButton(const MessageButton& button) {
  // The button is the only content, so it sits at position 0, the position the tests click.
  BodyDocument body;
  InsertButton(QTextCursor(&body), button);
  MessageRecord m;
  m.mid = "M";
  m.body = BodyWithMarkers(body);
  m.buttons = {button};
  return WriteMessage(m);
}

TEST_F(Recorded, LaunchOnlyButtonAsksForAProgramOpensWebLinksAndStaysOpen) {
  MessageButton launch = Button("Open");
  // With instant_reply off and launch on, a click only launches: it sends no answer and leaves the
  // window open.
  launch.instant_reply = false;
  launch.launch = true;
  for (const auto& [link, asks] : std::vector<std::pair<std::string, bool>>{
           {"https://intranet/x", false}, {"www.example.org/a", false}, {"/usr/bin/xterm -e sh", true}, {"file:///etc/passwd", true}}) {
    launch.launch_link = link;
    TFMessageIn viewer(parts_, 6, nullptr);
    viewer.setAttribute(Qt::WA_DeleteOnClose, false);
    viewer.cStreamToMessage(WithButton(launch));
    viewer.show();
    asked_.clear();
    executed_.clear();
    viewer.BInstantButtonMouseUp(0);
    // A question must name the link in its text, so the user sees what would be opened.
    EXPECT_EQ(asked_.size(), asks ? 1u : 0u) << link;
    if (asks) {
      EXPECT_TRUE(asked_[0].contains(QString::fromStdString(link)));
      EXPECT_TRUE(executed_.empty()) << "declined";
    } else {
      EXPECT_EQ(executed_, std::vector<std::string>{link.starts_with("www.") ? "http://" + link : link});
    }
    EXPECT_TRUE(viewer.isVisible());
  }
}

// A launch answered Yes that the desktop then fails to open is told in one box naming the
// target and why, though the answered window has closed by then.
TEST_F(Recorded, ALaunchThatCannotBeOpenedIsToldAfterItsWindowWent) {
  // This button both answers, with delivery and state 7, and launches. So a Yes runs the target,
  // and the answer closes the viewer, which deletes itself.
  MessageButton launch = Button("Open the plan", true, 7);
  launch.launch = true;
  launch.launch_link = "file:///srv/plans/plan.txt";
  const QPointer<TFMessageIn> viewer = new TFMessageIn(parts_, 6, nullptr);
  viewer->cStreamToMessage(WithButton(launch));
  viewer->show();
  answer_ = true;
  viewer->BInstantButtonMouseUp(0);
  EXPECT_EQ(executed_, std::vector<std::string>{launch.launch_link});
  // The QPointer becomes null once the viewer is deleted. The wait gives the deferred deletion up
  // to 5 s.
  ASSERT_TRUE(QTest::qWaitFor([&] { return viewer.isNull(); }, 5000)) << "the answered window stayed";
  ASSERT_TRUE(open_failed_);
  boxes_.clear();
  // The failure arrives after the viewer has gone. The box must still name the link and the
  // reason, with blank lines between.
  open_failed_(QStringLiteral("No program on this computer is set to open it."));
  EXPECT_EQ(boxes_, std::vector<QString>{QStringLiteral("The following could not be opened:\r\n\r\nfile:///srv/plans/plan.txt"
                                               "\r\n\r\nNo program on this computer is set to open it.")});
}

TEST_F(Recorded, ReplyAndForwardFollowTheSubjectQuoteAndAttachmentRules) {
  std::vector<std::unique_ptr<TFMessageOut>> made;
  // Each composer made is kept in made, so every reply and forward stays alive until the test
  // ends.
  auto factory = [&](const ObjectList& to) {
    made.push_back(Composer(to));
    return made.back().get();
  };
  // Three lines in three paragraphs, as plain text with newlines makes them.
  const std::string agenda = "Line one of the agenda\nLine two of the agenda\nLine three of the agenda";
  // One paragraph of three lines, as a message file's three body lines make it.
  const std::string lines = "Line one of the agenda\u2028Line two of the agenda\u2028Line three of the agenda";
  // `details`: the header lines head the quote, after a third blank line.
  const struct {
    // kind 0 is Reply, 1 is Reply to All and 2 is Forward, as the call below chooses.
    int kind;
    const char* subject;
    const char* expected;
    std::string body = "line one";
    bool details = false;
  } cases[] = {{0, "re: x", "RE: re: x"},         {0, "RE: x", "RE: x"},
               {1, "Plan", "RE: Plan"},           {2, "fw: y", "FW: fw: y"},
               {2, "Was FW: y", "Was FW: y"},     {0, "Agenda", "RE: Agenda", agenda},
               {0, "Agenda", "RE: Agenda", agenda, true}, {2, "Agenda", "FW: Agenda", agenda, true},
               {1, "Agenda", "RE: Agenda", lines},        {2, "Agenda", "FW: Agenda", lines}};
  // The cases show the prefix rule. The prefix is not added when the subject already contains it
  // in capitals, even away from its start: "Was FW: y" stays as it is. A lower-case "re: x" still
  // gets "RE: ".
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.subject) + " " + std::to_string(c.kind) + (c.details ? " with details" : ""));
    // Only CMessageHeader follows the case, and every other option reads as off. Each viewer is
    // made after the option is set for its case.
    parts_.option = [&c](std::string_view name) { return c.details && name == "CMessageHeader"; };
    auto* viewer = new TFMessageIn(parts_, 7, factory);
    viewer->cStreamToMessage(Received(c.subject, c.body));
    TFMessageOut* composer = c.kind == 0 ? viewer->BReplyClick() : c.kind == 1 ? viewer->BReplyToAllClick() : viewer->BForwardClick();
    ASSERT_NE(composer, nullptr);
    EXPECT_EQ(composer->Subject(), c.expected);
    // What the user types stands on its own line above the quote, which a reply marks whole.
    QTest::keyClicks(composer->body(), QStringLiteral("MY ANSWER"));
    const QTextDocument& body = *composer->document();
    const std::string text = body.toPlainText().toStdString();
    EXPECT_EQ(body.firstBlock().text().toStdString(), "MY ANSWER") << text;
    // Block 0 holds the typed answer, and the blocks before the quote are blank. The quote starts
    // at block 2, or at block 3 when the header lines are included.
    const int quote = c.details ? 3 : 2;
    for (int n = 1; n < quote; ++n) EXPECT_EQ(body.findBlockByNumber(n).text().toStdString(), "") << n << "\n" << text;
    // The quote's first line is either the header marker or the body's first line. section cuts a
    // one-paragraph body at its first line separator.
    const QString first = QString::fromStdString(c.details ? "-----Original Tavrel-----" : c.body.substr(0, c.body.find('\n')))
                              .section(QChar::LineSeparator, 0, 0);
    EXPECT_TRUE(body.findBlockByNumber(quote).text().startsWith((c.kind != 2 ? QStringLiteral(">") : QString()) + first))
        << text;
    // Every line of the quote, also each line of a paragraph, is marked in a reply only.
    for (QTextBlock block = body.findBlockByNumber(quote); block.isValid(); block = block.next()) {
      for (const QString& line : block.text().split(QChar::LineSeparator)) {
        EXPECT_EQ(line.startsWith(QLatin1Char('>')), c.kind != 2) << block.blockNumber() << "\n" << text;
      }
    }
    if (c.body == lines) {
      EXPECT_EQ(body.findBlockByNumber(quote).text().split(QChar::LineSeparator).size(), 3) << text;
    }
    if (c.body == agenda && !c.details) {
      // Without header lines, the three agenda paragraphs fill blocks 2 to 4, so block 4 holds the
      // third line marked with >.
      EXPECT_EQ(body.findBlockByNumber(4).text().toStdString(), ">Line three of the agenda") << text;
    }
    std::vector<std::string> to;
    for (const Recipient& r : composer->Recipients()) to.push_back(r.display);
    // Reply goes to the sender only. Reply to all adds Carl and leaves out UID-ME. A forward
    // starts with no recipients.
    if (c.kind == 0) {
      EXPECT_EQ(to, std::vector<std::string>{"Anna"});
    }
    if (c.kind == 1) {
      EXPECT_EQ(to, (std::vector<std::string>{"Anna", "Carl"})) << "own UID left out";
    }
    // A forward writes the attachments back to files in temp_ and attaches them again. evil.sh
    // keeps only its base name, and no execute bit is set on it.
    if (c.kind == 2) {
      EXPECT_TRUE(to.empty());
      const QStringList files = composer->Attachments();
      ASSERT_EQ(files.size(), 2);
      EXPECT_TRUE(QFileInfo(files[0]).fileName().startsWith("plan")) << files[0].toStdString();
      EXPECT_TRUE(files[0].startsWith(QString::fromStdString(temp_.path())));
      EXPECT_TRUE(QFileInfo(files[1]).fileName().startsWith("evil")) << files[1].toStdString();
      struct stat info{};
      ASSERT_EQ(::stat(files[1].toStdString().c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0111, 0u);
    }
  }
  // An empty body gives an empty reply body.
  MessageRecord empty;
  // A record with only a subject has nothing to quote, so the reply body stays empty.
  empty.subject = "Blank";
  auto* viewer = new TFMessageIn(parts_, 8, factory);
  viewer->cStreamToMessage(WriteMessage(empty));
  TFMessageOut* composer = viewer->BReplyClick();
  ASSERT_NE(composer, nullptr);
  EXPECT_TRUE(composer->document()->isEmpty());
}

TEST_F(Recorded, ASoundThatTravelsIsPlayedFromAPrivateCopy) {
  // Records each sound the viewer hands to window_sound, or nullopt when the viewer gives none.
  std::vector<std::optional<WindowSound>> sounds;
  parts_.window_sound = [&](WindowId, std::optional<WindowSound> sound) { sounds.push_back(std::move(sound)); };
  for (const bool local : {false, true}) {
    MessageRecord m;
    m.subject = "Alarm";
    // The last field is the compressed sound data. With local off, the viewer plays a copy written
    // from that data to temp_; with local on, it plays the recipient's own file at the given path.
    m.sound = MessageSound{"C:\\Sounds\\alarm.wav", true, local, false, CompressStream("RIFF....WAVE")};
    TFMessageIn viewer(parts_, 11, nullptr);
    viewer.cStreamToMessage(WriteMessage(m));
  }
  ASSERT_EQ(sounds.size(), 2u);
  ASSERT_TRUE(sounds[0]);
  EXPECT_TRUE(sounds[0]->continuous);
  EXPECT_EQ(QFileInfo(QString::fromStdString(sounds[0]->file)).absolutePath(), QString::fromStdString(temp_.path()));
  // The copy holds the inflated bytes.
  std::ifstream in(sounds[0]->file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "RIFF....WAVE");
  ASSERT_TRUE(sounds[1]);
  EXPECT_EQ(sounds[1]->file, "C:\\Sounds\\alarm.wav") << "a local sound plays the recipient's own file";
}

TEST_F(Recorded, AKeyStopsTheFlashAndTheSoundUnlessItPlaysUntilClosed) {
  for (const bool until_closed : {false, true}) {
    MessageRecord m;
    m.subject = "Alert";
    // No sound data travels and the file does not exist. Only the calls made are checked.
    m.sound = MessageSound{"/nonexistent/alarm.wav", true, true, until_closed, std::nullopt};
    TFMessageIn viewer(parts_, 12, nullptr);
    viewer.setAttribute(Qt::WA_DeleteOnClose, false);
    viewer.cStreamToMessage(WriteMessage(m));
    viewer.show();
    viewer.cActivateFlash(true);
    EXPECT_TRUE(viewer.flashing());
    windows_.ClearCalls();
    // Any key, here Shift alone, ends the flash and restores the title. StopSound is called only
    // when the sound is not set to play until the window closes.
    QTest::keyClick(&viewer, Qt::Key_Shift);
    EXPECT_FALSE(viewer.flashing());
    EXPECT_EQ(viewer.windowTitle(), "Alert");
    EXPECT_EQ(windows_.Called("StopSound"), !until_closed);
  }
}

TEST_F(Recorded, SaveOffersQuotedBaseNamesAndWarnsWhenTheUserKeptFewerNames) {
  TFMessageIn viewer(parts_, 9, nullptr);
  viewer.setAttribute(Qt::WA_DeleteOnClose, false);
  viewer.cStreamToMessage(Received("Files"));
  tavrel::testing::TempDir target;
  const QString folder = QString::fromStdString(target.path());
  // The real dialog: what its file-name box offers, and what the user keeps of it.
  QString offered;
  // The dialog is modal and opened from a click, so a timer polls every 20 ms for the active modal
  // file dialog and answers it.
  QTimer answer;
  answer.setInterval(20);
  QObject::connect(&answer, &QTimer::timeout, &viewer, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    answer.stop();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Save Attachments"));
    auto* names = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(names, nullptr);
    offered = names->text();
    dialog->setDirectory(folder);
    // The user keeps one name of the two offered. The first attachment's data goes to kept.txt,
    // the second is not saved, and a box reports that.
    names->setText(QStringLiteral("\"kept.txt\" "));
    QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
  });
  answer.start();
  // The click is queued so the test reaches the event loop, where the timer can find and answer
  // the dialog.
  QMetaObject::invokeMethod(viewer.findChild<QPushButton*>(QStringLiteral("BSave")), "click", Qt::QueuedConnection);
  ASSERT_TRUE(QTest::qWaitFor([&] { return boxes_.size() == 1; }, 10000)) << boxes_.size();
  // The offered names are base names, each one quoted and followed by a space.
  EXPECT_EQ(offered, QStringLiteral("\"plan.txt\" \"evil.sh\" "));
  EXPECT_EQ(boxes_[0], QStringLiteral("Some selected attachments were not saved because a filename was not provided."));
  std::ifstream kept(target.File("kept.txt"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "the plan");
  EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/evil.sh")));

  // Only the selected ones are offered; a name that cannot be written is told and the next one follows.
  viewer.attachments()->topLevelItem(1)->setSelected(true);
  viewer.attachments()->topLevelItem(0)->setSelected(true);
  EXPECT_EQ(viewer.SaveNamesText(), QStringLiteral("\"plan.txt\" \"evil.sh\" "));
  viewer.attachments()->topLevelItem(0)->setSelected(false);
  EXPECT_EQ(viewer.SaveNamesText(), QStringLiteral("\"evil.sh\" "));
  viewer.attachments()->topLevelItem(0)->setSelected(true);
  boxes_.clear();
  // The first target folder does not exist. That write fails with one box, the next name is still
  // written, and only the written paths come back.
  const QStringList written =
      viewer.SaveAttachmentsAs({folder + QStringLiteral("/missing/plan.txt"), folder + QStringLiteral("/second.sh")});
  EXPECT_EQ(written, QStringList{folder + QStringLiteral("/second.sh")});
  EXPECT_EQ(boxes_, (std::vector<QString>{QStringLiteral("Unable to save attachments to this location.")}));
}

// A window that goes while one of its file or print dialogs is open (the expiry closes a
// viewer; the program's unload a composer): the dialog is the window's own and modal to it
// alone, so it goes along, and the click under it has long returned. A dialog that waited in the
// click would have the window freed under the button that opened it.
TEST_F(Recorded, AWindowThatGoesWhileItsDialogIsOpenTakesTheDialogAlong) {
  struct Case {
    bool viewer;
    const char* button;
  };
  // Each case opens a file or print dialog from a bar button and makes the window go while the
  // dialog is open. WindowGoesUnderItsDialog drives the click, calls go, and waits with qWaitFor
  // for up to 10 s.
  for (const Case& c : {Case{true, "BExport"}, Case{true, "BPrint"}, Case{false, "BExport"}, Case{false, "BPrint"},
                        Case{false, "BSaveCAPI"}, Case{false, "BAttach"}, Case{false, "BImport"}}) {
    SCOPED_TRACE(std::string(c.viewer ? "viewer " : "composer ") + c.button);
    QMainWindow* window = nullptr;
    if (c.viewer) {
      auto* viewer = new TFMessageIn(parts_, 31, nullptr);
      viewer->cStreamToMessage(Received("Budget"));
      window = viewer;
    } else {
      window = new TFMessageOut(parts_, 32);
    }
    window->show();
    const QPointer<QMainWindow> alive(window);
    // The expiry closes a viewer, which deletes itself; the unload deletes a composer.
    const auto go = [&] { c.viewer ? static_cast<void>(alive->close()) : alive->deleteLater(); };
    test_support::WindowGoesUnderItsDialog(window, c.button, go,
                                           [](const std::function<bool()>& done) { return QTest::qWaitFor(done, 10000); });
    // Deletes the window if it is still there; deleting the null data of a cleared QPointer does
    // nothing.
    delete alive.data();
  }

  // Answered, the dialog does its work for the window still there.
  TFMessageIn viewer(parts_, 33, nullptr);
  viewer.setAttribute(Qt::WA_DeleteOnClose, false);
  viewer.cStreamToMessage(Received("Budget"));
  viewer.show();
  // Accepting the export dialog writes the file with .rtf added to the chosen name.
  test_support::ClickBarButton(viewer, "BExport");
  auto* dialog = viewer.findChild<QFileDialog*>();
  ASSERT_NE(dialog, nullptr);
  tavrel::testing::TempDir target;
  const QString chosen = QString::fromStdString(target.File("budget"));
  dialog->selectFile(chosen);
  static_cast<QDialog*>(dialog)->accept();
  EXPECT_TRUE(QFileInfo::exists(chosen + QStringLiteral(".rtf")));
}

// F1 in a message window opens the help from the program folder, and says so when it is not
// there.
TEST_F(Recorded, F1InAMessageWindowAsksForTheHelp) {
  // The empty program folder holds no help file, so F1 in each window gives one box naming the
  // path where the help should be.
  tavrel::testing::TempDir folder;
  state_.run.ProgramFolder = folder.path() + "/";
  TFMessageIn viewer(parts_, 34, nullptr);
  viewer.setAttribute(Qt::WA_DeleteOnClose, false);
  const std::unique_ptr<TFMessageOut> composer = Composer();
  for (QWidget* window : {static_cast<QWidget*>(&viewer), static_cast<QWidget*>(composer.get())}) {
    boxes_.clear();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_F1);
    ASSERT_EQ(boxes_.size(), 1u) << window->objectName().toStdString();
    EXPECT_TRUE(boxes_[0].contains(QString::fromStdString(folder.path() + "/Tavrel.html"))) << boxes_[0].toStdString();
    window->hide();
  }
}

TEST(RichText, ExportThenImportKeepsStylesLinksAndAPicture) {
  BodyDocument out;
  QTextCursor cursor(&out);
  QTextCharFormat bold;
  bold.setFontWeight(QFont::Bold);
  bold.setForeground(QColor(200, 0, 0));
  cursor.insertText("Bold red", bold);
  QTextCharFormat italic;
  italic.setFontItalic(true);
  italic.setFontUnderline(true);
  italic.setFontPointSize(14);
  cursor.insertText(" italic caf\u00e9 \u20ac", italic);
  cursor.insertBlock();
  QTextBlockFormat centre;
  centre.setAlignment(Qt::AlignHCenter);
  cursor.setBlockFormat(centre);
  QTextCharFormat link;
  link.setAnchor(true);
  link.setAnchorHref("https://example.com/a");
  cursor.insertText("the site", link);
  cursor.insertBlock();
  QTextImageFormat picture;
  picture.setName(PngDataUrl());
  cursor.insertImage(picture);
  out.SettlePictures();

  const std::string rtf = WriteRtf(out);
  BodyDocument in;
  ReadRtf(rtf, in);
  EXPECT_EQ(in.toPlainText(), out.toPlainText());
  QTextCursor at(&in);
  // A cursor's charFormat is the format of the character before its position. Position 2 is inside
  // "Bold red" and position 12 is inside " italic".
  at.setPosition(2);
  EXPECT_EQ(at.charFormat().fontWeight(), QFont::Bold);
  EXPECT_EQ(at.charFormat().foreground().color(), QColor(200, 0, 0));
  at.setPosition(12);
  EXPECT_TRUE(at.charFormat().fontItalic());
  EXPECT_TRUE(at.charFormat().fontUnderline());
  EXPECT_EQ(at.charFormat().fontPointSize(), 14);
  const QTextBlock second = in.findBlockByNumber(1);
  EXPECT_EQ(second.blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
  // Two characters into the centred second paragraph lies within the link text.
  at.setPosition(second.position() + 2);
  EXPECT_EQ(at.charFormat().anchorHref(), "https://example.com/a");
  const QTextBlock third = in.findBlockByNumber(2);
  // The third paragraph's first character is the picture, and its resource is looked up by the
  // image name the reader gave it.
  at.setPosition(third.position() + 1);
  ASSERT_TRUE(at.charFormat().isImageFormat());
  const QVariant image = in.resource(QTextDocument::ImageResource, QUrl(at.charFormat().toImageFormat().name()));
  EXPECT_EQ(image.value<QImage>().size(), QSize(8, 6));
}

TEST(RichText, ReadsCodePageEscapesUnicodeAndHyperlinkFields) {
  const struct {
    const char* rtf;
    const char* text;
  } cases[] = {
      {R"({\rtf1\ansi\ansicpg1252\deff0 caf\'e9 \'80})", "caf\u00e9 \u20ac"},
      {R"({\rtf1\ansi\ansicpg1251 \'c4\'e0})", "\u0414\u0430"},
      {R"({\rtf1\ansi price \u8364? 5\par next})", "price \u20ac 5\nnext"},
      {R"({\rtf1\ansi\uc2 \u8364\'80\'80 x})", "\u20ac x"},
      {R"({\rtf1{\*\unknown skipped}{\fonttbl{\f0 Arial;}}{\stylesheet{x}}kept})", "kept"},
  };
  for (const auto& c : cases) {
    QTextDocument document;
    ReadRtf(c.rtf, document);
    EXPECT_EQ(document.toPlainText(), QString::fromUtf8(c.text)) << c.rtf;
  }
  QTextDocument document;
  // The HYPERLINK field gives its link to the result text only. Position 6 falls in "here" and
  // position 11 in "now".
  ReadRtf(R"({\rtf1 see {\field{\*\fldinst HYPERLINK "http://host/p?q=1"}{\fldrslt here}} now})", document);
  EXPECT_EQ(document.toPlainText(), "see here now");
  QTextCursor at(&document);
  at.setPosition(6);
  EXPECT_EQ(at.charFormat().anchorHref(), "http://host/p?q=1");
  at.setPosition(11);
  EXPECT_FALSE(at.charFormat().isAnchor());
}

// What the fuzz target checks, on the sample cut at every length and on noisy variants.
TEST(RichText, CutAndNoisyInputReadsAndRoundTripsItsText) {
  // TAVREL_SOURCE_DIR comes from the build, so the sample is read from the source tree.
  QFile sample(QStringLiteral(TAVREL_SOURCE_DIR "/tests/fuzz/corpus/rtf_reader/sample.rtf"));
  ASSERT_TRUE(sample.open(QIODevice::ReadOnly));
  const std::string rtf = sample.readAll().toStdString();
  std::vector<std::string> inputs;
  // Every prefix is tried, from the empty string to the whole sample, so a stop at any byte gets
  // read.
  for (std::size_t n = 0; n <= rtf.size(); ++n) inputs.push_back(rtf.substr(0, n));
  std::mt19937 random(11);
  for (int i = 0; i < 2000; ++i) {
    std::string noisy = rtf;
    // Four bytes of each copy are replaced at random positions. Seed 11 keeps the inputs the same
    // on every run.
    for (int k = 0; k < 4; ++k) noisy[random() % noisy.size()] = static_cast<char>(random());
    inputs.push_back(noisy);
  }
  for (const std::string& input : inputs) {
    QTextDocument first;
    ReadRtf(input, first);
    QTextDocument second;
    ReadRtf(WriteRtf(first), second);
    // Reading, writing and reading again must keep the plain text. Object replacement characters
    // are removed from both sides, because a button leaves as bracketed text and need not come
    // back as an object.
    ASSERT_EQ(second.toPlainText().remove(QChar::ObjectReplacementCharacter),
              first.toPlainText().remove(QChar::ObjectReplacementCharacter))
        << input;
  }
}

TEST(RichText, ButtonsLeaveAsTheirCaptionInBrackets) {
  BodyDocument body;
  QTextCursor cursor(&body);
  cursor.insertText("Answer ");
  InsertButton(cursor, Button("Yes"));
  QTextDocument back;
  ReadRtf(WriteRtf(body), back);
  // The button leaves the RTF as its caption in brackets, so the document read back holds no
  // object.
  EXPECT_EQ(back.toPlainText(), "Answer [Yes]");
}

TEST(Spelling, MarksAMisspeltWordAndSuggestsTheRightOne) {
  // The folder passed does not exist; the test runs only when FindDictionary still returns a
  // dictionary.
  const QString dictionary = FindDictionary(QStringLiteral("/nonexistent"));
  if (dictionary.isEmpty()) GTEST_SKIP() << "no Hunspell dictionary installed";
  Speller speller(dictionary);
  ASSERT_TRUE(speller.ok());
  EXPECT_TRUE(speller.Correct("message"));
  EXPECT_FALSE(speller.Correct("mesage"));
  EXPECT_TRUE(speller.Suggest("mesage").contains("message"));

  // In a body the misspelt word is marked, the others are not.
  QTextDocument body;
  SpellHighlighter marks(&body, dictionary);
  body.setPlainText("A short mesage here");
  marks.rehighlight();
  const auto formats = body.firstBlock().layout()->formats();
  // There is exactly one format range: "mesage" starts at offset 8 in "A short mesage here" and is
  // 6 characters long.
  ASSERT_EQ(formats.size(), 1);
  EXPECT_EQ(formats[0].start, 8);
  EXPECT_EQ(formats[0].length, 6);
  EXPECT_EQ(formats[0].format.underlineStyle(), QTextCharFormat::SpellCheckUnderline);
}

TEST_F(Recorded, PrintedPageHoldsTheHeaderLinesAndTheBody) {
  auto composer = Composer();
  composer->SetSubject("Quarterly");
  composer->AppendBodyText("Numbers inside");
  // The printed document has the To, From and Sent lines, then Subject, a rule line and the body.
  const QString page = composer->PrintPage()->toPlainText();
  EXPECT_TRUE(page.startsWith("To: Bob\nFrom: Me\nSent: ")) << page.toStdString();
  EXPECT_TRUE(page.endsWith("\nSubject: Quarterly\n_________________________________\nNumbers inside")) << page.toStdString();
  const QString pdf = QString::fromStdString(dir_.File("page.pdf"));
  ASSERT_TRUE(composer->PrintToPdf(pdf));
  QFile file(pdf);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  EXPECT_TRUE(bytes.startsWith("%PDF"));
  // The text the PDF shows, blanks left out (the writer's map gives them as tabs).
  const QString shown = PdfText(bytes).remove(QRegularExpression(QStringLiteral("\\s")));
  // Parts are checked with their blanks removed, so "To: Bob" becomes "To:Bob".
  for (const char* part : {"To:Bob", "From:Me", "Sent:", "Subject:Quarterly", "Numbersinside"}) {
    EXPECT_TRUE(shown.contains(QString::fromLatin1(part))) << part << " in " << shown.toStdString();
  }
}

// The dates and times of the message windows read as every other of the client: the Expire tab's
// fields and the printed page's "Sent:" (the viewer's sent time: ViewerShowsButtons...).
TEST_F(Recorded, TheExpireTabAndThePrintedPageReadDatesAsTheRestOfTheClient) {
  // The Expire tab's date and time fields, joined by a space, must match the shared formatter for
  // kWhen.
  constexpr double kWhen = 46372.75;
  TFMessageProp dialog(parts_);
  MessageRecord m;
  m.expire_never = false;
  m.expire_absolute = true;
  m.expire_time = kWhen;
  dialog.Load(m);
  auto composer = Composer();
  // The printed page takes the time when it is built. Reading the clock before and after lets the
  // test pass even if the shown time changes between the two readings.
  const double before = NowAsDateTime();
  const QString page = composer->PrintPage()->toPlainText();
  const double after = NowAsDateTime();
  const struct {
    const char* where;
    QString shown;
    QStringList expected;
  } rows[] = {
      {"Expire tab", dialog.ui().DExpireDate->text() + u' ' + dialog.ui().DExpireTime->text(),
       {LocaleDateTimeText(kWhen)}},
      {"printed page", page.section(u'\n', 2, 2),
       {"Sent: " + LocaleDateTimeText(before), "Sent: " + LocaleDateTimeText(after)}},
  };
  for (const auto& row : rows) {
    EXPECT_TRUE(row.expected.contains(row.shown))
        << row.where << ": " << row.shown.toStdString() << " for " << row.expected.front().toStdString();
  }
}

TEST_F(Recorded, PropertiesReadBackWithTheirFallbacks) {
  auto composer = Composer();
  // The expiry set on the composer must come back out of the sent record: a relative expiry of one
  // minute, with deletion.
  MessageRecord& p = composer->properties();
  p.expire_relative = true;
  p.expire_never = false;
  p.expire_minutes = 1;
  p.expire_delete = true;
  composer->show();
  composer->BSendClick();
  ASSERT_EQ(sent_.size(), 1u);
  const auto m = ReadMessage(sent_[0]);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->expire_relative);
  EXPECT_EQ(m->expire_minutes, 1);
  EXPECT_TRUE(m->expire_delete);
}

TEST_F(Recorded, PropertiesAskForTheLinkCodeAndFallBackOnBadNumbers) {
  for (const bool yes : {false, true}) {
    // The scripted confirm answers the link-code question. Only a Yes is followed by the edit
    // prompt, which is scripted to return s3cret.
    windows_.script().confirm.push_back({yes ? ConfirmAnswer::kYes : ConfirmAnswer::kNo, true});
    if (yes) windows_.script().edit.push_back(std::string("s3cret"));
    TFMessageProp dialog(parts_);
    MessageRecord m;
    dialog.Load(m);
    dialog.ui().ELink->setText("https://intranet/run");
    // Numbers that cannot be read fall back: the width "wide" gives 400 and the relative expiry
    // "soon" gives 10 minutes. The fixed-size radio gives size_mode 2.
    dialog.ui().ESizeWidth->setText("wide");
    dialog.ui().EExpireRelativeTime->setText("soon");
    dialog.ui().RSizeFixed->setChecked(true);
    dialog.BOKClick();
    EXPECT_EQ(dialog.result(), QDialog::Accepted) << "OK closes the dialog whatever was answered";
    dialog.Store(m);
    EXPECT_EQ(m.launch_link, "https://intranet/run");
    // The link code is set only when Yes was answered, and it is stored enciphered.
    EXPECT_EQ(m.link_code.empty(), !yes);
    if (yes) {
      EXPECT_EQ(cDecryptString(m.link_code), "s3cret") << "kept enciphered";
    }
    EXPECT_EQ(m.window_width, 400);
    EXPECT_EQ(m.expire_minutes, 10);
    EXPECT_EQ(m.size_mode, 2);
  }
  TFMessageButton editor(nullptr);
  // State 42 matches no named choice, so the editor selects Custom and shows the number.
  editor.Load(Button("Odd", true, 42));
  EXPECT_TRUE(editor.ui().RCustom->isChecked());
  EXPECT_EQ(editor.ui().ECustom->text(), "42");
  editor.ui().ECustom->setText("x1");
  // A custom value that is not a number gives state 1, and choosing Agree gives 7.
  EXPECT_EQ(editor.Result().state, 1);
  editor.ui().RAgree->setChecked(true);
  EXPECT_EQ(editor.Result().state, 7);
  EXPECT_TRUE(editor.ui().PDelivery->isEnabled());
  // Turning off the delivery check disables the delivery panel.
  editor.ui().CDelivery->setChecked(false);
  EXPECT_FALSE(editor.ui().PDelivery->isEnabled());
}

TEST(FindReplace, FindRemembersAndReplaceAllReplacesEveryMatch) {
  QTextEdit body;
  body.setPlainText("one Two one two ONE");
  // Find ignores case, so Replace All changes both "one" and "ONE", three matches in all.
  // Afterwards nothing matches, so FindNext fails and found() is cleared.
  FindReplace dialog(body, true);
  dialog.SetFindText("one");
  EXPECT_TRUE(dialog.FindNext());
  EXPECT_TRUE(dialog.found());
  dialog.SetReplaceText("1");
  EXPECT_EQ(dialog.ReplaceAll(), 3);
  EXPECT_EQ(body.toPlainText(), "1 Two 1 two 1");
  EXPECT_FALSE(dialog.FindNext());
  EXPECT_FALSE(dialog.found());
}

TEST(FitToScreen, AWindowPastTheEdgesMovesInAndShrinksToTheScreenLess30) {
  QWidget window;
  window.show();
  // The screen's available area, without the reserved areas such as panels, is the room the window
  // may take.
  const QRect area = window.screen()->availableGeometry();
  // Frame rectangles: where the window is put, and where it must end up.
  const struct {
    QRect before;
    QRect after;
  } cases[] = {
      {{area.left() + 10, area.top() + 10, 200, 150}, {area.left() + 10, area.top() + 10, 200, 150}},
      {{area.right() - 100, area.bottom() - 50, 200, 150}, {area.left(), area.top(), 200, 150}},
      {{area.left() + 50, area.top() + 40, area.width() + 100, area.height() + 100},
       {area.left(), area.top(), area.width() - 30, area.height() - 30}},
  };
  // A window inside the area stays where it is. One running past the right and bottom edges moves
  // to the area's top-left corner at the same size. One larger than the area moves to the corner
  // and shrinks to the area less 30 pixels each way.
  for (const auto& c : cases) {
    // The frame size minus the client size; resizing the client to the wanted size minus this
    // gives the wanted frame rectangle.
    const QSize extra = window.frameGeometry().size() - window.size();
    window.resize(c.before.size() - extra);
    window.move(c.before.topLeft());
    ASSERT_EQ(window.frameGeometry(), c.before);
    FitToScreen(window);
    EXPECT_EQ(window.frameGeometry(), c.after) << c.before.x() << "," << c.before.y();
  }
}

// The factory's policy: Reply and Export hidden in the bar are hidden and dead in the body menu
// too, whatever the message allows; the Receipt toggle's state is kept only with the option.
TEST_F(Recorded, FactoryPolicyHidesAndDisablesReplyAndExportAndTheReceiptFollowsItsOption) {
  // QtWindows is the window factory, built over the headless windows and a main window. The parts
  // are passed in again after each change.
  TavrelMainWindow main(store_, state_);
  QtWindows qt(windows_, main, store_, state_);
  std::map<std::string, bool> options = {{"CMessageReceiptState", false}};
  parts_.store = &store_;
  parts_.option = [&options](std::string_view name) { return options[std::string(name)]; };
  qt.set_message_parts(parts_);
  state_.policy.ReplyDisabled = true;
  state_.policy.ExportDisabled = true;
  const WindowId id = qt.cCreateMessageIn();
  TFMessageIn* viewer = qt.viewer(id);
  ASSERT_NE(viewer, nullptr);
  viewer->setAttribute(Qt::WA_DeleteOnClose, false);
  viewer->cStreamToMessage(Received("Policy"));
  // With reply and export turned off, all six reply, forward and export actions of the bar and the
  // menu are hidden and disabled.
  for (const char* name : {"BReply", "BReplyToAll", "BForward", "MReply", "BExport", "MExport"}) {
    QAction* action = viewer->findChild<QAction*>(name);
    ASSERT_NE(action, nullptr) << name;
    EXPECT_FALSE(action->isVisible()) << name;
    EXPECT_FALSE(action->isEnabled()) << name;
  }
  // Triggering the disabled menu action must not open a composer, so the top-level widgets are
  // searched for an FMessageOut.
  viewer->findChild<QAction*>("MReply")->trigger();
  for (QWidget* widget : qApp->topLevelWidgets()) EXPECT_NE(widget->objectName(), "FMessageOut") << "a reply opened";
  delete viewer;

  // The composer's share of the same policy.
  state_.policy.AttachmentsDisabled = true;
  state_.policy.RecipientsLocked = true;
  state_.policy.SubjectDisabled = true;
  state_.policy.SendState[2] = 2;
  parts_.chat_create = [](const RecipientList&, std::string_view) {};
  qt.set_message_parts(parts_);
  TFMessageOut* hidden = qt.composer(qt.cCreateMessageOut({}));
  ASSERT_NE(hidden, nullptr);
  // With attachments forbidden, recipients locked and the subject off, the attach, allow-reply and
  // export buttons are hidden and disabled. Paste is dead, Chat is hidden though chat_create is
  // set, and the subject panel is hidden.
  for (const char* name : {"BAttach", "BAllowReply", "BExport"}) {
    EXPECT_FALSE(hidden->findChild<QAction*>(name)->isVisible()) << name;
    EXPECT_FALSE(hidden->findChild<QAction*>(name)->isEnabled()) << name;
  }
  const QList<QAction*> to_menu = hidden->findChild<QMenu*>("PMTo")->actions();
  EXPECT_FALSE(to_menu[0]->isEnabled()) << "Paste";
  EXPECT_FALSE(to_menu[2]->isVisible()) << "Chat";
  EXPECT_FALSE(hidden->findChild<QWidget*>("PTSubject")->isVisibleTo(hidden));
  hidden->close();
  // Reset so the composers below start from the default policy, without chat.
  state_.policy = ClientPolicy{};
  parts_.chat_create = nullptr;
  qt.set_message_parts(parts_);

  // Receipt: with the option off every composer starts released; with it on, as the last one left it.
  const auto receipt_of = [&qt](WindowId composer) {
    return qt.composer(composer)->findChild<QAction*>("BReceipt")->isChecked();
  };
  // With the option on, the first composer still starts unchecked. A composer closed with Receipt
  // on makes the next one start on. With the option off, the next one starts off again.
  options["CMessageReceiptState"] = true;
  const WindowId first = qt.cCreateMessageOut({});
  EXPECT_FALSE(receipt_of(first));
  qt.composer(first)->show();
  qt.composer(first)->SetReceipt(true);
  qt.composer(first)->close();
  const WindowId second = qt.cCreateMessageOut({});
  EXPECT_TRUE(receipt_of(second)) << "retained";
  qt.composer(second)->close();
  options["CMessageReceiptState"] = false;
  const WindowId third = qt.cCreateMessageOut({});
  EXPECT_FALSE(receipt_of(third)) << "released without the option";
  qt.composer(third)->close();
  QApplication::processEvents();
}

// Item by item what the viewer does on its own: the caption stays as it is while the window
// flashes (the window manager's urgency draws the eye), a bar click stops the alert and stopping
// restores the tray, "on top" brings the window to the front, a screen saver is closed when the
// message or the policy asks, and a cut record shows what was read before the fault.
TEST_F(Recorded, ViewerFlashesKeepingItsCaptionAndStopsOnABarClick) {
  int tray_restored = 0;
  parts_.restore_tray = [&tray_restored] { ++tray_restored; };
  // Only CMessageFlash is on, so the viewer flashes, and each tray restore is counted.
  parts_.option = [](std::string_view name) { return name == "CMessageFlash"; };
  TFMessageIn viewer(parts_, 21, nullptr);
  viewer.setAttribute(Qt::WA_DeleteOnClose, false);
  viewer.cStreamToMessage(Received("Flashing"));
  viewer.show();
  viewer.cActivateFlash(true);
  auto* timer = viewer.findChild<QTimer*>("TFlash");
  ASSERT_NE(timer, nullptr);
  // The flash timer is sped up to 10 ms so six ticks come quickly, and each tick records any new
  // window title.
  timer->setInterval(10);
  timer->start();
  int ticks = 0;
  QStringList captions;
  QObject::connect(timer, &QTimer::timeout, [&] {
    ++ticks;
    if (!captions.contains(viewer.windowTitle())) captions << viewer.windowTitle();
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return ticks >= 6; }, 3000));
  EXPECT_EQ(captions, QStringList{QStringLiteral("Flashing")});
  // A bar button, here Copy, ends the flash, and restore_tray is called once when the alert stops.
  viewer.findChild<QAction*>("BCopy")->trigger();
  EXPECT_FALSE(viewer.flashing()) << "a bar click stops the alert";
  EXPECT_EQ(viewer.windowTitle(), "Flashing");
  EXPECT_EQ(tray_restored, 1);
}

TEST_F(Recorded, ViewerComesToTheFrontAndClosesTheScreenSaverWhenAsked) {
  bool top = true;
  parts_.option = [&top](std::string_view name) { return name == "CMessageTop" && top; };
  // CMessageTop is on in the first round only, and SetForegroundWindow with the viewer's id is
  // expected just then.
  for (const bool on : {true, false}) {
    top = on;
    windows_.ClearCalls();
    TFMessageIn viewer(parts_, 22, nullptr);
    viewer.setAttribute(Qt::WA_DeleteOnClose, false);
    viewer.cStreamToMessage(Received("Front"));
    viewer.show();
    EXPECT_EQ(windows_.Called("SetForegroundWindow 22"), on);
  }
  struct Case {
    bool message, policy, closes;
  };
  // The screen saver is closed when either the message or the policy asks for it, and left running
  // when neither does.
  for (const Case c : {Case{true, false, true}, Case{false, true, true}, Case{false, false, false}}) {
    windows_.set_screen_saver_active(true);
    windows_.ClearCalls();
    state_.policy.CloseScreenSaver = c.policy;
    MessageRecord m;
    m.subject = "Saver";
    m.suspend_saver = c.message;
    TFMessageIn viewer(parts_, 23, nullptr);
    viewer.cStreamToMessage(WriteMessage(m));
    EXPECT_EQ(windows_.Called("CloseScreenSaver"), c.closes) << c.message << c.policy;
  }
}

TEST_F(Recorded, ACutRecordShowsWhatWasReadBeforeTheFault) {
  TaggedRecord record = Received("Cut short");
  Bytes bytes = record.bytes();
  // One more pair: tag 105, then a value whose length runs far past the end.
  bytes += std::string("\x04\x00\x00\x00\x69\x00\x00\x00\xff\xff\x00\x00", 12);
  // Reading stops at the broken pair, but the sender, the caption and both attachments read before
  // it are still shown.
  TFMessageIn viewer(parts_, 24, nullptr);
  viewer.cStreamToMessage(TaggedRecord(bytes));
  EXPECT_EQ(viewer.LFrom(), "Anna");
  EXPECT_EQ(viewer.caption_text(), "Cut short");
  EXPECT_EQ(viewer.attachments()->topLevelItemCount(), 2);
}

// The composer: the options' e-mail travels in 141, its message font starts the body, the To
// menu pastes the main window's copy, dragged directory nodes join the To list, an unopenable
// file ends the adding pass.
TEST_F(Recorded, ComposerCarriesTheOptionsEmailAndStartsInTheMessageFont) {
  parts_.email = [] { return std::string("anna@example.com"); };
  QFont chosen(QStringLiteral("Serif"), 17);
  parts_.message_font = [&chosen] { return chosen.toString(); };
  auto composer = Composer();
  // The body's current format takes the message font before any text is typed, and appended text
  // keeps it.
  EXPECT_EQ(composer->body()->currentCharFormat().font().pointSize(), 17);
  composer->AppendBodyText("Hello");
  EXPECT_EQ(QTextCursor(composer->document()).charFormat().font().pointSize(), 17);
  composer->BSendClick();
  ASSERT_EQ(sent_.size(), 1u);
  // The e-mail address from the options travels as a string under tag 141.
  EXPECT_EQ(sent_.front().cGetString(141), "anna@example.com");
}

TEST_F(Recorded, ToMenuPastesTheCopyAndDraggedNodesJoinUnlessRecipientsAreFixed) {
  const ObjectList copied = {{"Carl", {"UID-CARL"}}};
  parts_.copy_buffer = [&copied] { return copied; };
  QTreeWidget directory, elsewhere;
  // Only the directory tree is known as a drag source; anything else gives no objects, and the
  // drop is refused.
  parts_.dragged_objects = [&directory](const QObject* source) -> std::optional<ObjectList> {
    if (source == &directory) return ObjectList{{"Dora", {"UID-DORA"}}};
    return std::nullopt;
  };
  for (const bool locked : {false, true}) {
    state_.policy.RecipientsLocked = locked;
    auto composer = Composer();
    auto* menu = composer->findChild<QMenu*>("PMTo");
    ASSERT_NE(menu, nullptr);
    QAction* paste = menu->actions().front();
    ASSERT_EQ(paste->text(), "&Paste");
    paste->trigger();
    EXPECT_FALSE(composer->DropObjects(&elsewhere, true));
    // Pasting and dropping both add to the To list unless recipients are locked, in which case
    // only Bob stays.
    EXPECT_EQ(composer->DropObjects(&directory, true), !locked);
    std::vector<std::string> names;
    for (const Recipient& r : composer->Recipients()) names.push_back(r.display);
    if (locked) {
      EXPECT_EQ(names, std::vector<std::string>{"Bob"});
    } else {
      EXPECT_EQ(names, (std::vector<std::string>{"Bob", "Carl", "Dora"}));
    }
  }
}

// Files dragged from the file manager onto the body are attached, not typed in as their names;
// with attachments forbidden the body refuses them.
TEST_F(Recorded, FilesDroppedOnTheBodyAreAttached) {
  tavrel::testing::TempDir files;
  std::ofstream(files.File("plan.txt")) << "plan";
  const QString path = QString::fromStdString(files.File("plan.txt"));
  for (const bool forbidden : {false, true}) {
    SCOPED_TRACE(forbidden);
    state_.policy.AttachmentsDisabled = forbidden;
    auto composer = Composer();
    composer->show();
    QWidget* target = composer->body()->viewport();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(path)});
    const QPoint at = target->rect().center();
    // The drag enter decides: it is accepted when attachments are allowed and refused when they
    // are not. The drop then adds the file in the first case and nothing in the second, and the
    // file name never becomes body text.
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    EXPECT_EQ(enter.isAccepted(), !forbidden);
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    EXPECT_EQ(composer->Attachments(), forbidden ? QStringList{} : QStringList{path});
    EXPECT_FALSE(composer->body()->toPlainText().contains("plan.txt")) << composer->body()->toPlainText().toStdString();
  }
  state_.policy.AttachmentsDisabled = false;
}

TEST_F(Recorded, AFileThatCannotBeOpenedEndsTheAddingPass) {
  tavrel::testing::TempDir files;
  for (const char* name : {"a.txt", "c.txt"}) std::ofstream(files.File(name)) << name;
  auto composer = Composer();
  // b.txt does not exist. Its box names it, and c.txt after it is not added, though it exists.
  composer->cAddFiles({QString::fromStdString(files.File("a.txt")), QString::fromStdString(files.File("b.txt")),
                       QString::fromStdString(files.File("c.txt"))});
  EXPECT_EQ(composer->Attachments(), QStringList{QString::fromStdString(files.File("a.txt"))});
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_TRUE(boxes_.front().contains("b.txt"));
}

TEST_F(Recorded, ComposerKeysFormatAndFocusStartsInTheToListOrTheBody) {
  auto empty = Composer({});
  empty->show();
  // With no recipients, focus starts in the To list; otherwise it starts in the body.
  EXPECT_EQ(empty->focusWidget(), empty->findChild<QTreeWidget*>("TTo"));
  auto composer = Composer();
  composer->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(composer.get()));
  EXPECT_EQ(composer->focusWidget(), composer->body());
  QTest::keyClicks(composer->body(), "plain");
  QTest::keyClick(composer->body(), Qt::Key_B, Qt::ControlModifier);
  QTest::keyClicks(composer->body(), "bold");
  QTest::keyClick(composer->body(), Qt::Key_I, Qt::ControlModifier);
  QTest::keyClicks(composer->body(), "x");
  QTextCursor at(composer->document());
  at.setPosition(3);
  EXPECT_LT(at.charFormat().fontWeight(), QFont::Bold);
  at.setPosition(8);
  EXPECT_EQ(at.charFormat().fontWeight(), QFont::Bold);
  EXPECT_FALSE(at.charFormat().fontItalic());
  at.setPosition(10);
  EXPECT_TRUE(at.charFormat().fontItalic());
  EXPECT_EQ(composer->document()->toPlainText(), "plainboldx");

  // F7 checks the spelling from the body.
  if (FindDictionary(QString()).isEmpty()) GTEST_SKIP() << "no Hunspell dictionary installed";
  composer->document()->setPlainText(QStringLiteral("a short mesage"));
  QString title;
  // Answers the spell-check dialog from the event loop. It takes the dialog's title, picks
  // "message" in its combo box and accepts through a queued call.
  QTimer::singleShot(0, composer.get(), [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    ASSERT_NE(dialog, nullptr);
    title = dialog->windowTitle();
    auto* choice = dialog->findChild<QComboBox*>();
    ASSERT_NE(choice, nullptr);
    choice->setCurrentText(QStringLiteral("message"));
    QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
  });
  // The question is the composer's own and does not wait: the change comes with the answer.
  QTest::keyClick(composer->body(), Qt::Key_F7);
  // The correction arrives with the answer, so the test waits up to 10 s for the changed text.
  EXPECT_TRUE(QTest::qWaitFor([&] { return composer->document()->toPlainText() == QStringLiteral("a short message"); }, 10000))
      << composer->document()->toPlainText().toStdString();
  EXPECT_EQ(title, QStringLiteral("Spell Check"));
}

TEST_F(Recorded, EveryBarButtonHasAPictureAndReceiptShowsAtTheDefaultWidth) {
  auto composer = Composer();
  composer->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(composer.get()));
  TFMessageIn viewer(parts_, 25, nullptr);
  viewer.setAttribute(Qt::WA_DeleteOnClose, false);
  viewer.show();
  for (QWidget* window : {static_cast<QWidget*>(composer.get()), static_cast<QWidget*>(&viewer)}) {
    for (QToolBar* bar : window->findChildren<QToolBar*>()) {
      for (QAction* action : bar->actions()) {
        // Separators and widget actions have no picture of their own. The thesaurus button is
        // skipped while it is hidden.
        if (action->isSeparator() || qobject_cast<QWidgetAction*>(action) != nullptr) continue;
        if (action->objectName() == "BThesaurus" && !action->isVisible()) continue;
        // Each icon must give a pixmap at 16 by 16 with a device pixel ratio of 2.
        EXPECT_FALSE(action->icon().pixmap(QSize(16, 16), 2.0).isNull()) << action->objectName().toStdString();
      }
    }
  }
  QToolBar* bar = composer->findChild<QToolBar*>("TButton");
  // At the default width, the Receipt button must have its own widget inside the bar, not be
  // pushed into the overflow menu.
  QWidget* receipt = bar->widgetForAction(composer->findChild<QAction*>("BReceipt"));
  ASSERT_NE(receipt, nullptr);
  EXPECT_TRUE(receipt->isVisible()) << "Receipt went to the overflow: bar " << bar->width() << " of "
                                    << composer->width() << ", send " << bar->widgetForAction(composer->findChild<QAction*>("BSend"))->width();
  EXPECT_LE(receipt->geometry().right(), bar->width());
}

// Buttons of one bar that do different things do not share a picture.
TEST_F(Recorded, LookAlikeCommandsHavePicturesOfTheirOwn) {
  auto composer = Composer();
  const auto icon = [&](const char* name) {
    auto* action = composer->findChild<QAction*>(QString::fromLatin1(name));
    return action != nullptr ? action->icon() : QIcon();
  };
  // Each pair must look different: less than half of their pictures may overlap, as PictureOverlap
  // measures it.
  for (const auto& [one, other] : {std::pair{"BAllowReply", "BUndo"}, std::pair{"BSaveCAPI", "BExport"}}) {
    ASSERT_FALSE(icon(one).isNull()) << one;
    ASSERT_FALSE(icon(other).isNull()) << other;
    EXPECT_LT(test_support::PictureOverlap(icon(one), icon(other)), 0.5) << one << " / " << other;
  }
}

TEST_F(Recorded, PropertiesPlayThroughTheClientsSoundRoutine) {
  std::vector<std::string> played;
  // Play in the dialog must hand the sound file to the client's routine, never to the headless
  // windows' PlaySoundFile.
  parts_.play_sound = [&played](const std::string& file) { played.push_back(file); };
  TFMessageProp dialog(parts_, nullptr);
  MessageRecord m;
  m.sound = MessageSound{"BEEP", false, true, false, std::nullopt};
  dialog.Load(m);
  dialog.findChild<QPushButton*>("BSoundPlay")->click();
  EXPECT_EQ(played, std::vector<std::string>{"BEEP"});
  EXPECT_FALSE(windows_.Called("PlaySoundFile")) << "no sound bypasses the routine";
}

TEST_F(Recorded, TheSecurityCodePromptMasksWhatIsTyped) {
  TavrelMainWindow main(store_, state_);
  QtWindows qt(windows_, main, store_, state_);
  qt.set_message_parts(parts_);
  QLineEdit::EchoMode mode = QLineEdit::Normal;
  // Runs from the event loop: it finds the visible FEdit prompt, notes its echo mode, types 1234
  // and presses OK.
  QTimer::singleShot(0, [&mode] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() != "FEdit" || !widget->isVisible()) continue;
      auto* edit = widget->findChild<QLineEdit*>("EItem");
      mode = edit->echoMode();
      edit->setText("1234");
      widget->findChild<QPushButton*>("BOK")->click();
    }
  });
  std::optional<std::string> code;
  // The answer comes through the callback, so the test waits until it is set.
  qt.message_parts()->secret_prompt(nullptr, "Edit Security Code", "Code", "Edit the code.", "",
                                    [&](std::string typed) { code = std::move(typed); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return code.has_value(); }, 10000));
  EXPECT_EQ(mode, QLineEdit::Password);
  EXPECT_EQ(code, "1234");

  // The composer's prompts show their picture in the title panel, not a bare word.
  QPixmap shown;
  // Copies the picture from the title panel of the Add Instant Button prompt, then cancels the
  // prompt.
  QTimer::singleShot(0, [&shown] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() != "FEdit" || !widget->isVisible()) continue;
      if (auto* picture = widget->findChild<QLabel*>("ITitle")) shown = picture->pixmap();
      widget->findChild<QPushButton*>("BCancel")->click();
    }
  });
  auto composer = std::make_unique<TFMessageOut>(*qt.message_parts(), 40);
  composer->setAttribute(Qt::WA_DeleteOnClose, false);
  composer->findChild<QAction*>("BAddButton")->trigger();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !shown.isNull(); }, 10000)) << "no picture in the Add Instant Button prompt";
}

TEST_F(Recorded, FileDialogsStartInTheMessageFolderOrTheProgramFolder) {
  tavrel::testing::TempDir program, messages;
  state_.run.ProgramFolder = program.path() + "/";
  std::string folder = messages.path();
  parts_.message_folder = [&folder] { return folder; };
  // With true, the message folder is used when it exists. With false, or when the folder is
  // missing, the program folder is used, with its trailing slash.
  EXPECT_EQ(StartFolder(parts_, true), QString::fromStdString(messages.path()));
  EXPECT_EQ(StartFolder(parts_, false), QString::fromStdString(program.path() + "/"));
  folder = messages.File("missing");
  EXPECT_EQ(StartFolder(parts_, true), QString::fromStdString(program.path() + "/")) << "a folder that is not there";
}

// A thesaurus in the program folder (the "MyThes" index and data the Debian packages ship) gives
// the Thesaurus command; a chosen synonym replaces the word at the caret.
TEST_F(Recorded, ThesaurusOffersSynonymsAndReplacesTheWordAtTheCaret) {
  tavrel::testing::TempDir program;
  // In the data file, a line "word|count" is followed by that many meaning lines, each in the form
  // "(part)|synonym|...".
  const std::string data = "UTF-8\nhappy|2\n(adj)|glad|content\n(adj)|felicitous\nquick|1\n(adj)|fast|speedy\n";
  std::ofstream(program.File("th_en_US_v2.dat")) << data;
  // The index holds the byte offset of each word's line in the data file, so the offsets are taken
  // from the data string.
  const auto offset = [&data](const char* word) { return data.find(std::string(word) + "|"); };
  std::ofstream(program.File("th_en_US_v2.idx")) << "UTF-8\n2\nhappy|" << offset("happy") << "\nquick|"
                                                   << offset("quick") << "\n";
  EXPECT_EQ(FindThesaurus(QString::fromStdString(program.path())),
            QString::fromStdString(program.File("th_en_US_v2.idx")));
  // The lookup ignores case, so "Quick" finds quick, and an unknown word gives no meanings.
  const auto meanings = LookUp(QString::fromStdString(program.File("th_en_US_v2.idx")), "Quick");
  ASSERT_EQ(meanings.size(), 1u);
  EXPECT_EQ(meanings[0].synonyms, (QStringList{"fast", "speedy"}));
  EXPECT_TRUE(LookUp(QString::fromStdString(program.File("th_en_US_v2.idx")), "slow").empty());

  state_.run.ProgramFolder = program.path() + "/";
  auto composer = Composer();
  EXPECT_TRUE(composer->findChild<QAction*>("BThesaurus")->isVisible()) << "a thesaurus gives the command";
  composer->AppendBodyText("A happy day");
  QTextCursor caret(composer->document());
  // Position 4 lies inside "happy", so that word is looked up and replaced.
  caret.setPosition(4);
  composer->body()->setTextCursor(caret);
  const QStringList choices = composer->ThesaurusChoices();
  // Each choice is a synonym, two spaces and the part of speech in brackets; the replacement uses
  // only the synonym.
  ASSERT_EQ(choices, (QStringList{"glad  (adj)", "content  (adj)", "felicitous  (adj)"}));
  composer->ReplaceWordAtCaret(choices[0]);
  EXPECT_EQ(composer->document()->toPlainText(), "A glad day");

  tavrel::testing::TempDir none;
  state_.run.ProgramFolder = none.path() + "/";
  // Checked only when FindThesaurus finds nothing for the empty folder.
  if (FindThesaurus(QString::fromStdString(none.path())).isEmpty()) {
    EXPECT_FALSE(Composer()->findChild<QAction*>("BThesaurus")->isVisible()) << "no thesaurus, no command";
  }
}

// A thesaurus is taken only from a program folder nobody else may write, and a pipe in place of
// its data neither freezes the composer nor gives meanings.
TEST(Thesaurus, ComesFromAFolderNobodyElseWritesAndAPipeNeverBlocks) {
  tavrel::testing::TempDir program;
  std::ofstream(program.File("th_en_US_v2.idx")) << "UTF-8\n1\nquick|0\n";
  // The data file is a FIFO with no writer, so a plain open for reading would wait for one.
  ASSERT_EQ(::mkfifo(program.File("th_en_US_v2.dat").c_str(), 0644), 0);
  const QString index = QString::fromStdString(program.File("th_en_US_v2.idx"));
  ::chmod(program.path().c_str(), 0755);
  EXPECT_EQ(FindThesaurus(QString::fromStdString(program.path())), index);
  QElapsedTimer timer;
  timer.start();
  EXPECT_TRUE(LookUp(index, "quick").empty());
  // The lookup must give up within 2 s and return no meanings.
  EXPECT_LT(timer.elapsed(), 2000);
  ::chmod(program.path().c_str(), 0775);
  EXPECT_NE(FindThesaurus(QString::fromStdString(program.path())), index) << "a folder the group may write";
}

// The paragraphs of a document that begin with the image list's bullet, decoded as the reader
// sees it: a picture under another name or a broken one does not count.
QList<int> BulletedBlocks(QTextDocument& document) {
  // The reference bullet is converted to ARGB32 so that pixels compare equal whatever format each
  // image was stored in.
  const QImage bullet = ImageListIcon(99).pixmap(QSize(16, 16), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
  QList<int> found;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    const auto first = block.begin();
    if (first.atEnd() || !first.fragment().charFormat().isImageFormat()) continue;
    const QString name = first.fragment().charFormat().toImageFormat().name();
    const QImage shown = document.resource(QTextDocument::ImageResource, QUrl(name)).value<QImage>();
    // A paragraph counts only when its first fragment is a PNG data URL whose decoded picture
    // equals the bullet pixel for pixel.
    if (name.startsWith(QLatin1String("data:image/png;base64,")) && shown.convertToFormat(QImage::Format_ARGB32) == bullet) {
      found.push_back(block.blockNumber());
    }
  }
  return found;
}

TEST_F(Recorded, BulletPutsThePictureBeforeEverySelectedParagraphAndItReachesTheReader) {
  auto composer = Composer();
  QTextCursor cursor(composer->document());
  cursor.insertText("One");
  for (const char* text : {"Two", "Three", "Four"}) {
    cursor.insertBlock();
    cursor.insertText(text);
  }
  QAction* bullet = composer->findChild<QAction*>("BBullet");
  // A caret alone marks its own paragraph.
  cursor.setPosition(1);
  composer->body()->setTextCursor(cursor);
  bullet->trigger();
  EXPECT_EQ(BulletedBlocks(*composer->document()), (QList<int>{0}));
  composer->body()->undo();
  EXPECT_EQ(composer->document()->toPlainText(), "One\nTwo\nThree\nFour");

  // From the middle of the second paragraph to the middle of the third: both, and the text stays.
  const QString plain = composer->document()->toPlainText();
  // The selection's anchor and position decide the paragraphs. mid(1) below skips the picture
  // character, so the text can be checked intact.
  cursor.setPosition(static_cast<int>(plain.indexOf("Two")) + 1);
  cursor.setPosition(static_cast<int>(plain.indexOf("Three")) + 2, QTextCursor::KeepAnchor);
  composer->body()->setTextCursor(cursor);
  bullet->trigger();
  EXPECT_EQ(BulletedBlocks(*composer->document()), (QList<int>{1, 2}));
  EXPECT_EQ(composer->document()->findBlockByNumber(1).text().mid(1).toStdString(), "Two");
  EXPECT_EQ(composer->document()->findBlockByNumber(2).text().mid(1).toStdString(), "Three");
  EXPECT_EQ(composer->document()->blockCount(), 4) << "no paragraph is split or made a list";
  EXPECT_FALSE(composer->document()->findBlockByNumber(1).textList());

  composer->show();
  // After sending, a viewer loaded from the record must find the same two paragraphs bulleted,
  // each picture still one object character.
  composer->BSendClick();
  ASSERT_EQ(sent_.size(), 1u);
  TFMessageIn viewer(parts_, 5, nullptr);
  viewer.setAttribute(Qt::WA_DeleteOnClose, false);
  viewer.cStreamToMessage(sent_[0]);
  EXPECT_EQ(BulletedBlocks(*viewer.document()), (QList<int>{1, 2}));
  EXPECT_EQ(viewer.document()->toPlainText().count(QChar::ObjectReplacementCharacter), 2);
}

TEST_F(Recorded, ViewerToListWrapsAndScrollsUpAndDownOnceItTakesTwoLines) {
  // Builds a message for the given recipients and shows a 520 by 400 viewer of it; the returned
  // pointer owns the window.
  const auto show = [&](std::vector<MessageRecipient> recipients) {
    MessageRecord m;
    m.mid = "MID-TO";
    m.sender_identity = "Anna";
    m.subject = "Many";
    m.body = "<p>Hello</p>";
    m.recipients = std::move(recipients);
    auto viewer = std::make_unique<TFMessageIn>(parts_, 5, nullptr);
    viewer->setAttribute(Qt::WA_DeleteOnClose, false);
    viewer->resize(520, 400);
    viewer->cStreamToMessage(WriteMessage(m));
    viewer->show();
    return viewer;
  };
  // The line count of the To box's first block once it is laid out, or 0 before that.
  const auto lines = [](QPlainTextEdit* to) {
    const QTextBlock block = to->document()->firstBlock();
    return block.layout() ? block.layout()->lineCount() : 0;
  };

  std::vector<MessageRecipient> many;
  // Forty long names fill more than one line of a 520-pixel window.
  for (int i = 0; i < 40; ++i) many.push_back({"Recipient number " + std::to_string(i), std::string("UID-") + std::to_string(i)});
  auto viewer = show(many);
  auto* to = viewer->findChild<QPlainTextEdit*>("MTo");
  ASSERT_TRUE(to);
  EXPECT_EQ(to->accessibleName(), "To");
  EXPECT_TRUE(to->isReadOnly());
  // The names are joined with "; " in order.
  EXPECT_TRUE(to->toPlainText().startsWith("Recipient number 0; Recipient number 1; "));
  ASSERT_TRUE(QTest::qWaitFor([&] { return lines(to) >= 2; }, 5000)) << "the list does not wrap";
  EXPECT_TRUE(QTest::qWaitFor([&] { return to->verticalScrollBar()->isVisible(); }, 5000));
  EXPECT_GE(to->verticalScrollBar()->maximum(), 1) << "the later lines are reached by scrolling";
  EXPECT_FALSE(to->horizontalScrollBar()->isVisible());
  // The box stays one line high, so the later lines are reached only with the vertical bar.
  EXPECT_LT(to->height(), 2 * to->fontMetrics().lineSpacing()) << "the box stays one line high";

  // Names added one at a time: one line without the bar until the list first takes two.
  std::vector<MessageRecipient> few;
  int last_lines = 1;
  // Adds one name per round and rebuilds the viewer until the list first wraps. While it fits on
  // one line, no scroll bar shows; the first wrap must give two lines, with more than one name.
  while (last_lines == 1 && few.size() < many.size()) {
    few.push_back(many[few.size()]);
    viewer = show(few);
    to = viewer->findChild<QPlainTextEdit*>("MTo");
    ASSERT_TRUE(QTest::qWaitFor([&] { return lines(to) > 0; }, 5000));
    last_lines = lines(to);
    if (last_lines == 1) {
      EXPECT_FALSE(to->verticalScrollBar()->isVisible()) << few.size() << " names";
    }
  }
  ASSERT_EQ(last_lines, 2);
  EXPECT_GT(few.size(), 1u);
  EXPECT_TRUE(QTest::qWaitFor([&] { return to->verticalScrollBar()->isVisible(); }, 5000)) << few.size() << " names";
}

}  // namespace
}  // namespace tavrel::client::windows
