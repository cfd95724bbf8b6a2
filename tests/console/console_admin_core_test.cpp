// The pipes, accounts, settings and chat rooms of the console without a server: what each list
// message gives and what each command sends, the purge interval conversions and the graph's
// counters.
#include <gtest/gtest.h>

#include "console/core/console_accounts.h"
#include "console/core/console_chats.h"
#include "console/core/console_messages.h"
#include "console/core/console_pipes.h"
#include "console/core/console_settings.h"
#include "protocol/string_cipher.h"
#include "tests/server_life/life_test_support.h"

namespace tavrel::console {
namespace {

// Every component under test gets a sender that appends to sent_, so tests read back exactly what
// would go to the server. Members are built in declaration order: folder_ must precede log_, which
// is built from its path, and directory_ must precede chats_.
class Admin : public ::testing::Test {
 protected:
  Admin()
      : log_(folder_.path()),
        pipes_(log_, send()),
        accounts_(log_, send()),
        settings_(log_, send()),
        chats_(directory_, log_, send()) {}
  // Each call returns a fresh lambda over this. All components therefore append to the one sent_
  // vector, in the order they send.
  std::function<void(const TaggedRecord&)> send() {
    return [this](const TaggedRecord& r) { sent_.push_back(r); };
  }
  // The tags of a sent record, in order.
  static std::vector<std::int32_t> Tags(const TaggedRecord& record) {
    std::vector<std::int32_t> tags;
    record.ForEachPair([&](std::int32_t tag, ByteView) {
      tags.push_back(tag);
      return true;
    });
    return tags;
  }
  // Collects, in record order, every value stored under the tag. A repeated tag gives several
  // entries.
  static std::vector<std::string> Texts(const TaggedRecord& record, std::int32_t tag) {
    std::vector<std::string> texts;
    record.ForEachPair([&](std::int32_t t, ByteView value) {
      if (t == tag) texts.emplace_back(value);
      return true;
    });
    return texts;
  }

  server::life_test::TempFolder folder_{"tavrel-console-admin-core"};
  ConsoleLog log_;
  ConsoleDirectory directory_;
  std::vector<TaggedRecord> sent_;
  ConsolePipes pipes_;
  ConsoleAccounts accounts_;
  ConsoleSettings settings_;
  ConsoleChats chats_;
};

// A pipe of the server's list, ended by the lone 105.
void AddListedPipe(TaggedRecord& record, const std::string& pid, std::int32_t kind, std::int32_t state) {
  // An empty pid writes no PID pair at all. The list test uses this to check that the reader keeps
  // the previous pipe's id.
  if (!pid.empty()) record.AddString(pipe_tag::kPID, pid);
  record.AddString(pipe_tag::kName, "N" + pid)
      .AddInteger(pipe_tag::kPipeKind, kind)
      .AddString(pipe_tag::kSIP, "")
      .AddString(pipe_tag::kDIP, "10.0.0.1")
      .AddBoolean(pipe_tag::kActive, true)
      .AddInteger(pipe_tag::kState, state)
      .AddString(pipe_tag::kAccount, "acct")
      .AddString(pipe_tag::kPassword, cEncryptString("pw"));
  record.AppendInteger(pipe_tag::kEnd);
}

// Four listed entries give two rows. The id-less entry joins P1, and its kind 2 replaces the 3.
// The two P2 entries merge into one row, whose picture reflects the state of its later entry.
TEST_F(Admin, PipeListsHoldValuesAndTheRowPictureFollowsEveryList) {
  TaggedRecord list = TaggedRecord::WithMessage(msg::kPipeSet);
  AddListedPipe(list, "P1", 3, 0);
  AddListedPipe(list, "", 2, 2);  // no 100: the first pipe's id is held
  AddListedPipe(list, "P2", 3, 0);
  AddListedPipe(list, "P2", 3, 1);  // the live link of the same pipe
  pipes_.cInPipeSet(list);
  ASSERT_EQ(pipes_.model().rowCount(), 2);
  EXPECT_TRUE(pipes_.enabled());
  EXPECT_EQ(pipes_.model().SearchPipe("P1")->PipeKind, 2);
  EXPECT_EQ(pipes_.model().SearchPipe("P1")->image, 92);
  EXPECT_EQ(pipes_.model().SearchPipe("P2")->image, 88);
  // Lookups by id ignore case.
  EXPECT_EQ(pipes_.model().SearchPipe("p2"), pipes_.model().SearchPipe("P2")) << "ids without regard to case";
  // The next list replaces the pictures too: the link is down.
  TaggedRecord later = TaggedRecord::WithMessage(msg::kPipeSet);
  AddListedPipe(later, "P2", 3, 0);
  AddListedPipe(later, "P2", 3, 2);
  // Only P2 is listed now, so the P1 row is gone. P2's later entry has state 2, which gives
  // picture 89 instead of 88.
  pipes_.cInPipeSet(later);
  ASSERT_EQ(pipes_.model().rowCount(), 1);
  EXPECT_EQ(pipes_.model().SearchPipe("P2")->image, 89);
  const QModelIndex row = pipes_.model().index(0, PipeListModel::kColType);
  // Kind 3 is shown as "Outgoing".
  EXPECT_EQ(row.data().toString(), "Outgoing");
  EXPECT_EQ(pipes_.model().index(0, PipeListModel::kColIP).data().toString(), "10.0.0.1");
  EXPECT_FALSE(pipes_.model().index(0, 0).data(PipeListModel::kBlueRole).toBool());
  // Reading lists never sends anything.
  EXPECT_TRUE(sent_.empty());
}

TEST_F(Admin, PipeCommandsSendTheWholeListOrTheDeletedIds) {
  // Each click adds a pipe, returns its id and sends the whole list once.
  const std::string a = pipes_.BPipesAddClick(), b = pipes_.BPipesAddClick(), c = pipes_.BPipesAddClick();
  ASSERT_EQ(sent_.size(), 3u);
  // The list as sent reads back whole: eight pairs and the lone end per pipe.
  ConsolePipes echo(log_, [](const TaggedRecord&) {});
  TaggedRecord copy = sent_.back();
  echo.cInPipeSet(copy);
  EXPECT_EQ(echo.model().rowCount(), 3);
  // Editing keeps the stored password unless the dialog gave another.
  const std::string password = cEncryptString("secret");
  pipes_.EditPipe(a, "North", "10.1.1.1:35002", "relay", password);
  TaggedRecord edited = sent_.back();
  echo.cInPipeSet(edited);
  EXPECT_EQ(echo.model().SearchPipe(a)->Password, password);
  EXPECT_EQ(echo.model().SearchPipe(a)->DIP, "10.1.1.1:35002");
  pipes_.EnablePipe(a, true);
  EXPECT_TRUE(pipes_.model().SearchPipe(a)->Active);
  // An incoming link is neither edited nor enabled.
  pipes_.model().SearchPipe(b)->PipeKind = 2;
  const std::size_t before = sent_.size();
  pipes_.EnablePipe(b, true);
  pipes_.EditPipe(b, "x", "y", "", "");
  EXPECT_EQ(sent_.size(), before);
  // Three deleted: one 503, the last selected first.
  pipes_.DeletePipes({a, b, c});
  ASSERT_EQ(sent_.back().MessageNumber(), msg::kPipeDelete);
  // The ids are sent in the reverse of the order given.
  EXPECT_EQ(Texts(sent_.back(), pipe_tag::kPID), (std::vector<std::string>{c, b, a}));
  EXPECT_EQ(pipes_.model().rowCount(), 0);
  EXPECT_EQ(sent_.size(), before + 1) << "no list follows the last pipe";
  pipes_.cOutPipesSet();
  EXPECT_EQ(sent_.size(), before + 1) << "an empty list is not sent";
}

// The first sample only sets the base. The second adds 20480 total bytes and 20480 on the third
// counter (20 to 20500), which is 20 KB at 1024 bytes each. ScaleStep(20) is 100. The next 5120
// bytes give 5 KB, but the scale stays 100 instead of dropping to 25. The peak is the larger
// delta, 20480.
TEST_F(Admin, GraphSamplesScaleAndSurviveACounterWrap) {
  GraphSamples g;
  g.AddSample(1000, 10, 20);
  EXPECT_EQ(g.Total().bytes, 0u) << "the first sample is both";
  g.AddSample(1000 + 20480, 10, 20 + 20480);
  auto total = g.Total();
  EXPECT_EQ(total.bytes, 20480u);
  EXPECT_EQ(total.kb, 20u);
  EXPECT_EQ(total.scale, 100u);
  EXPECT_EQ(g.Message().kb, 20u);
  g.AddSample(1000 + 20480 + 5120, 10, 20);
  total = g.Total();
  EXPECT_EQ(total.kb, 5u);
  EXPECT_EQ(total.scale, 100u) << "the scale only grows";
  EXPECT_EQ(g.peak(), 20480u);
  // A counter that passes 2^32 (or the signed item's top) still gives the bytes in between.
  GraphSamples w;
  // The counter runs 0x1000 up to 2^32 and then another 0x1000, which gives 0x2000 in between.
  w.AddSample(0xFFFFF000u, 0, 0);
  w.AddSample(0x00001000u, 0, 0);
  EXPECT_EQ(w.Total().bytes, 0x2000u);
  // Steps by rate.
  for (const auto& [kb, step] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0, 25}, {9, 25}, {10, 100}, {49, 100}, {50, 250}, {99, 250}, {100, 5000}, {999, 5000}}) {
    GraphSamples s;
    EXPECT_EQ(s.ScaleStep(kb), step) << kb;
  }
  GraphSamples big;
  EXPECT_GT(big.ScaleStep(1500), 1500u);
}

// The answer names K2, so only the second callback fires. Its first argument is the total bytes,
// 77. The unknown tag 999 is skipped without spoiling the answer.
TEST_F(Admin, GraphAnswersGoOnlyToTheirWindow) {
  std::vector<std::uint32_t> one, two;
  pipes_.AddGraph("K1", [&](std::uint32_t t, std::uint32_t, std::uint32_t) { one.push_back(t); });
  pipes_.AddGraph("K2", [&](std::uint32_t t, std::uint32_t, std::uint32_t) { two.push_back(t); });
  TaggedRecord answer = TaggedRecord::WithMessage(msg::kPipeGraphTraffic);
  answer.AddString(pipe_tag::kGraphKey, "K2").AddDateTime(pipe_tag::kSampleTime, 45000).AddInteger(pipe_tag::kTotalBytes, 77);
  answer.AddInteger(pipe_tag::kStatusBytes, 7).AddInteger(pipe_tag::kMessageBytes, 70).AddString(999, "skipped");
  pipes_.cInGraphTrafficPipe(answer);
  EXPECT_TRUE(one.empty());
  EXPECT_EQ(two, std::vector<std::uint32_t>{77});
  pipes_.cOutPipeGraphTraffic("P", "K1");
  // The request carries the graph key and then the pipe id, in that order.
  EXPECT_EQ(Tags(sent_.back()), (std::vector<std::int32_t>{pipe_tag::kGraphKey, pipe_tag::kPID}));
}

// Day text is read without regard to case or surrounding spaces. Unreadable text gives 0. The
// expected intervals are written as the exact values returned: for example, "1 day" and "1 hour"
// must give 1.04166 under EXPECT_DOUBLE_EQ, not 1 + 1/24.
TEST(PurgeInterval, ConversionsBothWays) {
  struct Case {
    const char* days;
    const char* time;
    double interval;
  };
  for (const Case& c : std::vector<Case>{{"0 day", "0 minutes", 0},     {"1 day", "1 hour", 1.04166},
                                         {" 10 DAYS ", "12 hours", 10.5}, {"120 days", "5 minutes", 120.003472},
                                         {"90 days", "30 minutes", 90.02083}, {"15 days", "6 hours", 15.25},
                                         {"seven", "later", 0}}) {
    EXPECT_DOUBLE_EQ(cPurgeInterval(c.days, c.time), c.interval) << c.days << " " << c.time;
  }
  struct Index {
    double interval;
    int days, time;
  };
  // Indices for intervals off the list: 0.5 gives day entry 0 and time entry 5. Anything from 91
  // up, such as 200, gives the last day entry, 7. A negative interval, -1.5, gives time index -1.
  for (const Index& c : std::vector<Index>{{0, 0, 0},       {0.5, 0, 5},       {1, 1, 0},       {1.04166, 1, 3},
                                           {7, 2, 0},       {10.5, 2, 5},      {15.25, 3, 4},   {30.02083, 4, 2},
                                           {60.003472, 5, 1}, {90, 6, 0},      {91, 7, 0},      {200, 7, 0},
                                           {-1.5, 0, -1}}) {
    EXPECT_EQ(cPurgeDaysIndex(c.interval), c.days) << c.interval;
    EXPECT_EQ(cPurgeTimeIndex(c.interval), c.time) << c.interval;
  }
  // Every pair of entries comes back as the same pair.
  for (int d = 0; d < 8; ++d) {
    for (int t = 0; t < 6; ++t) {
      const double interval = cPurgeInterval(kPurgeDays[d], kPurgeTimes[t]);
      EXPECT_EQ(cPurgeDaysIndex(interval), d) << kPurgeDays[d];
      EXPECT_EQ(cPurgeTimeIndex(interval), t) << kPurgeTimes[t];
    }
  }
}

// Tag 777 is not a known field, so it is neither kept nor sent. The date-time under 123 is read
// back as the interval 10.5.
TEST_F(Admin, SettingsAreReadByTagAndSentInTheirOrder) {
  EXPECT_EQ(SettingFields().size(), 47u);
  TaggedRecord in = TaggedRecord::WithMessage(msg::kSettingSet);
  in.AddString(100, "code").AddInteger(102, 75).AddString(777, "unknown").AddBoolean(121, true);
  in.AddDateTime(123, 10.5).AddString(113, "35011").AddInteger(118, 104);
  settings_.cInSettingSet(in);
  SettingsCopy& copy = settings_.copy();
  EXPECT_EQ(copy.Text(100), "code");
  EXPECT_EQ(copy.Number(102), 75);
  EXPECT_TRUE(copy.Flag(121));
  EXPECT_DOUBLE_EQ(copy.Interval(), 10.5);
  settings_.cOutSettingSet();
  ASSERT_EQ(sent_.size(), 1u);
  // All 47 fields are sent, even those never received, in their field order rather than by number:
  // 152 follows 121, for example.
  EXPECT_EQ(Tags(sent_[0]),
            (std::vector<std::int32_t>{100, 102, 104, 108, 109, 110, 111, 112, 113, 114, 116, 118, 119, 120, 121, 152,
                                       122, 123, 125, 126, 137, 154, 155, 156, 157, 127, 128, 129, 130, 132, 131, 133,
                                       138, 139, 134, 140, 141, 142, 143, 144, 153, 146, 147, 148, 149, 150, 151}));
  EXPECT_EQ(sent_[0].cGetString(113), "35011");
  EXPECT_DOUBLE_EQ(sent_[0].cGetDateTime(123), 10.5);
  // A value of the wrong type is not taken.
  copy.Set(102, std::string("text"));
  EXPECT_EQ(copy.Number(102), 75);
}

// A 102 that comes before any 100 has no account to belong to and is dropped.
TEST_F(Admin, AccountsAddEditAndDelete) {
  TaggedRecord in = TaggedRecord::WithMessage(msg::kAccountsSet);
  in.AddBoolean(102, true);  // before the first account: skipped
  in.AddString(100, "Boss").AddString(101, cEncryptString("b")).AddBoolean(102, true).AddBoolean(103, false);
  accounts_.cInAccountsSet(in);
  ASSERT_EQ(accounts_.entries().size(), 1u);
  // Adding a listed name changes that account.
  TSysAccount* boss = accounts_.Add("BOSS", "new", false, true);
  ASSERT_EQ(boss, accounts_.entries()[0].record.get());
  EXPECT_EQ(boss->Password, cEncryptString("new"));
  EXPECT_TRUE(boss->PipeRight);
  EXPECT_EQ(Texts(sent_.back(), account_tag::kAccount), std::vector<std::string>{"Boss"});
  // An empty field drops the add; an empty password keeps the stored one on edit.
  const std::size_t before = sent_.size();
  EXPECT_EQ(accounts_.Add("x", "", true, true), nullptr);
  EXPECT_EQ(sent_.size(), before);
  accounts_.Edit(boss, "Chief", "", true, false);
  EXPECT_EQ(boss->Password, cEncryptString("new"));
  EXPECT_EQ(Texts(sent_.back(), account_tag::kAccount), std::vector<std::string>{"Chief"});
  // The list still knows the record by its first name: an add under the new one is a second.
  ASSERT_NE(accounts_.Add("Chief", "pw", true, false), boss);
  EXPECT_EQ(accounts_.entries().size(), 2u);
  accounts_.Delete(accounts_.entries()[1].record.get());
  accounts_.Delete(accounts_.entries()[0].record.get());
  EXPECT_EQ(Tags(sent_.back()), std::vector<std::int32_t>{}) << "an empty list empties the server's";
  EXPECT_EQ(sent_.back().MessageNumber(), msg::kAccountsSet);
}

// The 9 and 106 pairs come before the first 105, so they belong to no room.
TEST_F(Admin, ChatRoomsListedAndCommandsSentLastSelectedFirst) {
  TUser& user = directory_.AddUser("U1");
  user.Identity = "Olga";
  TaggedRecord in = TaggedRecord::WithMessage(msg::kChatsSet);
  in.AddString(9, "").AddString(106, "before any room");
  for (const auto& [cid, owner, pub, pw] : std::vector<std::tuple<std::string, std::string, bool, bool>>{
           {"C2", "U1", true, true}, {"C1", "U9", false, false}, {"C3", "U1", true, false}}) {
    in.AddString(105, cid).AddString(106, "Room " + cid).AddString(107, owner).AddInteger(116, 4);
    in.AddBoolean(117, pub).AddBoolean(119, pw);
  }
  chats_.sInChatsSet(in);
  ChatListModel& model = chats_.model();
  model.cShowChats();
  // Rows are ordered by CID, so C1 comes first even though it was listed second. Its owner U9 is
  // not in the directory, which gives "<Unknown>", and it is not public, which gives "Private".
  ASSERT_EQ(model.rowCount(), 3);
  EXPECT_EQ(model.index(0, 0).data(ChatListModel::kCidRole).toString(), "C1") << "by CID";
  EXPECT_EQ(model.index(0, ChatListModel::kColModerator).data().toString(), "<Unknown>");
  EXPECT_EQ(model.index(0, ChatListModel::kColType).data().toString(), "Private");
  EXPECT_EQ(model.index(1, ChatListModel::kColModerator).data().toString(), "Olga");
  EXPECT_EQ(model.index(1, 0).data(ChatListModel::kImageRole).toInt(), kImageChatPassword) << "even when public";
  EXPECT_EQ(model.index(1, ChatListModel::kColPassword).data(Qt::CheckStateRole).toInt(), Qt::Checked);
  EXPECT_EQ(model.index(2, 0).data(ChatListModel::kImageRole).toInt(), kImageChatPublic);

  // One delete goes out per chat, last given first: C3 is sent first and C1 last. The moderator
  // command likewise starts with B.
  chats_.DeleteChats({"C1", "C2", "C3"});
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[0].cGetString(105), "C3");
  EXPECT_EQ(sent_[2].cGetString(105), "C1");
  EXPECT_EQ(model.rowCount(), 0);
  chats_.AssignModerator({"A", "B"}, "U1");
  EXPECT_EQ(sent_[3].MessageNumber(), msg::kChatModerator);
  EXPECT_EQ(sent_[3].cGetString(105), "B");
  EXPECT_EQ(sent_[3].cGetString(109), "U1");

  std::vector<ChatLine> lines;
  QObject::connect(&chats_, &ConsoleChats::contentLine, [&](const ChatLine& l) { lines.push_back(l); });
  TaggedRecord content = TaggedRecord::WithMessage(msg::kChatContentSet);
  // The second line repeats only the text and time. The room, user and name carry over from the
  // line before.
  content.AddString(105, "C9").AddString(109, "U1").AddString(108, "Olga").AddString(103, "hi").AddDateTime(115, 45000.5);
  content.AddString(103, "again").AddDateTime(115, 45000.75);
  chats_.cInChatContentSet(content);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].name, "Olga") << "values are kept between lines";
  EXPECT_EQ(lines[1].text, "again");
  chats_.cShowChatContent({});
  // Three deletes plus two moderator commands make five records, and the empty selection adds
  // none.
  EXPECT_EQ(sent_.size(), 5u) << "nothing without a selection";
}

}  // namespace
}  // namespace tavrel::console
