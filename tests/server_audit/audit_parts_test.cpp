// The audit link's parts in-process: the report filter, where an audit address dials, and the
// queue table as records are reported while no link is up.
#include <gtest/gtest.h>

#include <filesystem>

#include "server/links/audit_link.h"
#include "server/links/pipe_link.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/store/table_rows.h"
#include "server/transport/server_context.h"
#include "tests/server_life/life_test_support.h"

namespace tavrel::server::audit_test {
namespace {

// Each case pairs a message number with the one switch that lets it through, or with none, plus
// whether it is reported even with every switch off; the loop checks all four switch settings
// against IsAuditReported.
TEST(AuditFilter, StatusAlwaysEachRangeByItsSwitch) {
  const AuditReportSwitches all{};
  const AuditReportSwitches none{false, false, false, false, false, false};
  struct Case {
    std::int32_t number;
    bool AuditReportSwitches::*which;  // the switch that lets it through; null: none does
    bool always;
  };
  using S = AuditReportSwitches;
  // 903 sits between 902 and 999, which pass by the chat switch, yet it has no switch, so no
  // setting may report it. Likewise 107, 111 and 115 fall between the admin and remote numbers but
  // are never reported.
  const Case cases[] = {
      {4, nullptr, true},          {100, &S::message, false},   {400, &S::message, false},
      {405, &S::message, false},   {499, &S::message, false},   {900, &S::chat, false},
      {902, &S::chat, false},      {999, &S::chat, false},      {903, nullptr, false},
      {102, &S::admin, false},     {106, &S::admin, false},     {1400, &S::admin, false},
      {1699, &S::admin, false},    {108, &S::remote, false},    {110, &S::remote, false},
      {112, &S::remote, false},    {114, &S::remote, false},    {1700, &S::remote, false},
      {1799, &S::remote, false},   {1800, &S::app_share, false}, {1899, &S::app_share, false},
      {1900, &S::voice, false},    {1999, &S::voice, false},    {101, nullptr, false},
      {107, nullptr, false},       {111, nullptr, false},       {115, nullptr, false},
      {399, nullptr, false},       {500, nullptr, false},       {899, nullptr, false},
      {1000, nullptr, false},      {1399, nullptr, false},      {2000, nullptr, false},
      {5, nullptr, false},         {1, nullptr, false},
  };
  for (const Case& c : cases) {
    // With all switches on, a number passes when it is always reported or has a switch; for
    // example 4 passes, 101 does not.
    const bool reportable = c.always || c.which != nullptr;
    EXPECT_EQ(IsAuditReported(c.number, all), reportable) << c.number << " with every switch on";
    EXPECT_EQ(IsAuditReported(c.number, none), c.always) << c.number << " with every switch off";
    // The pointer to member lets one loop turn any single field on or off, proving each switch is
    // enough alone and also needed: 100 passes with only message on and fails with only message
    // off.
    if (c.which != nullptr) {
      S only = none;
      only.*(c.which) = true;
      EXPECT_TRUE(IsAuditReported(c.number, only)) << c.number << " by its own switch";
      S all_but = all;
      all_but.*(c.which) = false;
      EXPECT_FALSE(IsAuditReported(c.number, all_but)) << c.number << " without its switch";
    }
  }
}

// A missing, non-numeric or zero port falls back to the given default, expected here to be 35005;
// "audit.example:36005" keeps 36005.
TEST(AuditAddress, AHostAloneDialsTheAuditPort) {
  struct Case {
    const char* address;
    const char* host;
    int port;
  };
  for (const Case& c : {Case{"audit.example", "audit.example", 35005}, Case{"audit.example:36005", "audit.example", 36005},
                        Case{"audit.example:x", "audit.example", 35005}, Case{"10.1.2.3:0", "10.1.2.3", 35005}}) {
    const DialTarget target = SplitDialAddress(c.address, kDefaultAuditPort);
    EXPECT_EQ(target.host, c.host) << c.address;
    EXPECT_EQ(target.port, c.port) << c.address;
  }
}

// Reports with no link up, on a server whose clock the test sets.
class AuditQueueStore : public ::testing::Test {
 protected:
  // Both tables must exist before the link reports, and the link is set as the context's audit
  // handler, so reports reach it through ctx_.
  AuditQueueStore() {
    ctx_.settings().ConsoleLog = true;
    EXPECT_TRUE(tables_.cCreateTDSetting());
    EXPECT_TRUE(tables_.cCreateTDAuditQueue());
    settings_.Update([](store::ServerSettings& s) {
      s.AuditEnable = true;
      s.AuditQueueEnable = true;
      s.AuditDays = 7;
    });
    ctx_.handlers().audit = &link_;
  }
  // The context is stopped before the shared tables are closed.
  ~AuditQueueStore() override {
    ctx_.Stop();
    tables_.CloseSharedTables();
  }

  // Builds a record carrying the mark in tag 16, which Rows reads back to tell rows apart.
  void Report(std::int32_t number, const std::string& mark) {
    TaggedRecord record = TaggedRecord::WithMessage(number);
    record.AddString(16, mark);
    record.Seek(8);
    link_.cOutStreamEchoAudit(record, number);
  }
  // (Logged, mark) of each row in table order.
  std::vector<std::pair<double, std::string>> Rows() {
    // Each row yields its Logged time and the tag-16 string of the stored record, so a test can
    // compare both order and timing.
    std::vector<std::pair<double, std::string>> rows;
    store::TableUse use = tables_.Use(store::TableId::kAuditQueue);
    sqlite::Error error;
    EXPECT_TRUE(store::ReadRows(
        *use, store::kAuditQueueLayout,
        [&](const store::RowView& row) {
          rows.emplace_back(row.Real("Logged"), TaggedRecord(row.Blob("Stream")).cGetString(16));
          return true;
        },
        error));
    return rows;
  }

  life_test::TempFolder folder_{"tavrel-audit-queue"};
  ServerContext ctx_{ServerOptions{folder_.path(), {}}};
  store::ServerTables tables_{folder_.path(), [](std::string_view) {}};
  store::SettingsTable settings_{tables_};
  // The link's clock reads this through the lambda, so each Report's Logged value is the current
  // now_; AuditDays is measured in the same units.
  double now_ = 45000.0;
  AuditLinkService link_{ctx_, settings_, tables_, {}, AuditOptions{std::chrono::milliseconds(1000), [this] { return now_; }}};
};

// 903 and the message sent with AuditMessage off are both dropped, leaving rows at 45000 and
// 45005.
TEST_F(AuditQueueStore, ReportableRecordsQueueAndExpiredOnesLeaveFromTheFront) {
  Report(4, "status");
  Report(903, "chat key");  // never reported, so never queued
  now_ += 5;
  Report(100, "message");
  settings_.Update([](store::ServerSettings& s) { s.AuditMessage = false; });
  Report(100, "message, switch off");
  EXPECT_EQ(Rows(), (std::vector<std::pair<double, std::string>>{{45000.0, "status"}, {45005.0, "message"}}));

  // Only the rows older than AuditDays at the front go; the age is strictly greater.
  now_ = 45007.0;
  // At 45007 the 45000 row is exactly 7 old, not older than AuditDays, so it stays and the table
  // holds 3 rows.
  Report(4, "day 7");
  EXPECT_EQ(Rows().size(), 3u) << "a row exactly AuditDays old stays";
  // At 45007.5 the 45000 row is 7.5 old and goes; the 45005 row, 2.5 old, stays.
  now_ = 45007.5;
  Report(4, "later");
  EXPECT_EQ(Rows(), (std::vector<std::pair<double, std::string>>{
                        {45005.0, "message"}, {45007.0, "day 7"}, {45007.5, "later"}}));

  // With AuditDays 0 every earlier row with any age is dropped first.
  settings_.Update([](store::ServerSettings& s) { s.AuditDays = 0; });
  // With AuditDays 0 the rows at 45005, 45007 and 45007.5 all have an age above zero, so each
  // goes.
  now_ = 45007.6;
  Report(4, "alone");
  EXPECT_EQ(Rows(), (std::vector<std::pair<double, std::string>>{{45007.6, "alone"}}));
}

// Queueing off drops the record; with queueing on and AuditEnable off, the delivery report is
// still queued.
TEST_F(AuditQueueStore, NothingIsQueuedWithQueueingOffAndDeliveriesCarryTheirFields) {
  settings_.Update([](store::ServerSettings& s) { s.AuditQueueEnable = false; });
  Report(4, "dropped");
  EXPECT_TRUE(Rows().empty());

  // Queueing on with the link disabled still keeps records.
  settings_.Update([](store::ServerSettings& s) {
    s.AuditQueueEnable = true;
    s.AuditEnable = false;
  });
  link_.cOutMessageDeliveredAudit("{MID}", "SMTP=a@example.com", "SMTP=a@example.com", 2);
  store::TableUse use = tables_.Use(store::TableId::kAuditQueue);
  std::vector<Bytes> streams;
  sqlite::Error error;
  store::ReadRows(
      *use, store::kAuditQueueLayout,
      [&](const store::RowView& row) {
        streams.push_back(row.Blob("Stream"));
        return true;
      },
      error);
  ASSERT_EQ(streams.size(), 1u);
  // The stored stream is compared byte for byte, so the tags must appear in this order, with 123
  // holding the test clock's time at the delivery.
  TaggedRecord expected = TaggedRecord::WithMessage(405);
  expected.AddString(101, "{MID}")
      .AddString(10, "SMTP=a@example.com")
      .AddString(17, "SMTP=a@example.com")
      .AddInteger(122, 2)
      .AddDateTime(123, now_);
  EXPECT_EQ(streams[0], expected.bytes());
}

}  // namespace
}  // namespace tavrel::server::audit_test
