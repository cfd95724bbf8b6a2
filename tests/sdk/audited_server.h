#pragma once
// The built server reporting to a fake audit server, where the component's receipts show up as
// the server reports them.
#include <gtest/gtest.h>

#include <memory>

#include "tests/server_audit/audit_fake.h"
#include "tests/server_pipes/pipe_process.h"

namespace tavrel::sdk::test {

// Starts `server` reporting to `listener` (audit name "Ledger", no status reports) and takes
// its audit link once approved; null when the link did not come or was not approved.
inline std::unique_ptr<server::audit_test::FakeAudit> StartAudited(server::pipe_test::PipeServer& server,
                                                                   server::audit_test::AuditListener& listener) {
  server.Configure([&](tavrel::store::ServerSettings& s) {
    s.AuditEnable = true;
    s.AuditIP = listener.address();
    s.AuditName = "Ledger";
    s.AuditStatus = false;
  });
  server.Start();
  auto audit = listener.Accept(kCipherSessionStream);
  EXPECT_TRUE(audit) << "the server did not connect to the audit server";
  if (!audit || !audit->Handshake().approved) return nullptr;
  return audit;
}

}  // namespace tavrel::sdk::test
