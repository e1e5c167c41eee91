// The request texts of the JSON procedures, byte for byte as the server expects them, and the
// typed results read from their answers.
#include <gtest/gtest.h>

#include <climits>

#include "QNCore/UBackEnd.h"

using namespace QNCore;

namespace {

const TClientInfo CLIENT{"QNClient", "x86_64", "/opt/quenlar", "2.6.0.0", "pc1", "Debian 12 Linux 6.1", "bob"};
const char* const CLIENT_TEXT =
    R"({"application":"QNClient","architecture":"x86_64","path":"\/opt\/quenlar","version":"2.6.0.0",)"
    R"("host":"pc1","os":"Debian 12 Linux 6.1","user":"bob"})";

TEST(BackEndJsonTest, ClientInfoAndLogin) {
  EXPECT_EQ(TBackEnd::ClientInfoText(CLIENT), CLIENT_TEXT);
  EXPECT_EQ(TBackEnd::TryLoginRequest("bob", "5F4DCC3B5AA765D61D8327DEB882CF99", CLIENT_TEXT),
            std::string(R"({"authorization":"login","login":"bob","password":"5F4DCC3B5AA765D61D8327DEB882CF99","client":)") +
                CLIENT_TEXT + "}");
  // A user name with a quote and a control character stays one JSON string.
  EXPECT_EQ(TBackEnd::TryLoginRequest("a\"b\x02", "P", "{}"),
            R"({"authorization":"login","login":"a\"b\u0002","password":"P","client":{}})");
}

TEST(BackEndJsonTest, BatchSessionRequests) {
  struct TRow {
    std::string OldId;
    std::int64_t SetId;
    TBackupTarget Repository;
    TBatchSessionAction Action;
    TBatchStatus Status;
    std::string Expected;
  };
  const TRow rows[] = {
      {"", 0, TBackupTarget::RemoteOnly, TBatchSessionAction::Undefined, TBatchStatus::RUNNING_WARNING,
       R"({"id":"","save_set_id":null,"action":"","repository":"cloud","status":"running_warning"})"},
      {"7f3a", 42, TBackupTarget::LocalAndRemote, TBatchSessionAction::Backup, TBatchStatus::COMPLETED,
       R"({"id":"7f3a","save_set_id":42,"action":"backup","repository":"mixed","status":"completed"})"},
      {"x", 9007199254740993LL, TBackupTarget::LocalOnly, TBatchSessionAction::Purge, TBatchStatus::PENDING,
       R"({"id":"x","save_set_id":9007199254740993,"action":"purge","repository":"local","status":"pending"})"},
      {"", 1, TBackupTarget::Default, TBatchSessionAction::Restore, TBatchStatus::NONE,
       R"({"id":"","save_set_id":1,"action":"restore","repository":"","status":"none"})"},
      // An id is escaped, not pasted: it cannot add members.
      {R"(a","status":"x)", 1, TBackupTarget::RemoteOnly, TBatchSessionAction::Update, TBatchStatus::ABORTED,
       R"({"id":"a\",\"status\":\"x","save_set_id":1,"action":"update","repository":"cloud","status":"aborted"})"},
  };
  for (const TRow& row : rows) {
    EXPECT_EQ(TBackEnd::BatchSessionOpenRequest(row.OldId, row.SetId, row.Repository, row.Action, row.Status),
              row.Expected);
  }
  EXPECT_EQ(TBackEnd::BatchSessionSetStatusRequest("s1", TBatchStatus::COMPLETED_ERROR),
            R"({"id":"s1","status":"completed_error"})");
}

TEST(BackEndJsonTest, NotifyRequest) {
  EXPECT_EQ(TBackEnd::NotifyRequest({}), "[]");
  TBackEnd::TEvent full;
  full.SessionId = "S";
  full.Repository = TBackupTarget::LocalOnly;
  // 2001-09-09 01:46:40 UTC.
  full.Time = QNUtils::UTCToLocal(QNUtils::TDateTime(37143.0 + 6400.0 / 86400.0));
  full.Severity = 30000;
  full.MsgStr = "disk \"C\" full\n";
  full.MsgId = "E12";
  full.Data = "{}";
  TBackEnd::TEvent bare;
  bare.Severity = 40000;
  EXPECT_EQ(TBackEnd::NotifyRequest({full, bare}),
            R"([{"session_id":"S","repository":"local","time":1000000000,"severity":"warn",)"
            R"("msg_str":"disk \"C\" full\n","msg_id":"E12","data":"{}"},{"severity":"error"}])");
}

TEST(BackEndJsonTest, SeverityWords) {
  const std::pair<int, const char*> rows[] = {{5000, "trace"}, {10000, "debug"}, {20000, "info"}, {30000, "warn"},
                                              {INT_MAX, "off"}, {INT_MIN, "all"}, {40000, "error"}, {0, "error"},
                                              {29999, "error"}};
  for (const auto& [severity, word] : rows) EXPECT_EQ(TBackEnd::SeverityWord(severity), word) << severity;
}

TEST(BackEndJsonTest, FileAndUpdateRequests) {
  EXPECT_EQ(TBackEnd::GetFileRequest("https://h/u?a=1"), R"({"url":"https:\/\/h\/u?a=1","buffer_size":1048576})");
  EXPECT_EQ(TBackEnd::GetFileRequest(""), R"({"buffer_size":1048576})");
  EXPECT_EQ(TBackEnd::GetUpdateInfoRequest(CLIENT_TEXT), std::string(R"({"client":)") + CLIENT_TEXT + R"(,"channel":"final"})");
}

TEST(BackEndJsonTest, BatchSessionOpenResult) {
  using TStatus = TKLXStatusT<TBackEnd::TBatchSessionOpenResult>;
  EXPECT_EQ(TStatus::Create("BatchSessionOpen", R"({"code":0})")->GetResult(), nullptr);
  const auto full = TStatus::Create(
      "BatchSessionOpen", R"({"code":0,"result":{"id":"S1","save_set_id":"77","repository":"cloud","action":"backup"}})");
  ASSERT_NE(full->GetResult(), nullptr);
  EXPECT_EQ(full->GetResult()->Id, "S1");
  EXPECT_EQ(full->GetResult()->BackupSetId, 77);
  EXPECT_EQ(full->GetResult()->Repository, "cloud");
  EXPECT_EQ(full->GetResult()->Action, "backup");
  EXPECT_EQ(TStatus::Create("B", R"({"code":0,"result":{"id":"","save_set_id":12,"repository":"","action":""}})")
                ->GetResult()->BackupSetId, 12);
  EXPECT_EQ(TStatus::Create("B", R"({"code":0,"result":{"id":"","repository":"","action":""}})")->GetResult()->BackupSetId, 0);
  EXPECT_EQ(TStatus::Create("B", R"({"code":0,"result":{"id":"","save_set_id":null,"repository":"","action":""}})")
                ->GetResult()->BackupSetId, 0);
  EXPECT_THROW(TStatus::Create("B", R"({"code":0,"result":{"id":"","save_set_id":"x1","repository":"","action":""}})"), EJSONError);
  EXPECT_THROW(TStatus::Create("B", R"({"code":0,"result":{"save_set_id":1,"repository":"","action":""}})"), EJSONError);
}

TEST(BackEndJsonTest, UpdateUrgency) {
  const std::pair<const char*, TUpdateUrgency> rows[] = {{"critical", TUpdateUrgency::CRITICAL},
                                                         {"", TUpdateUrgency::UNDEFINED},
                                                         {"Low", TUpdateUrgency::LOW},
                                                         {"whenever", TUpdateUrgency::HIGHT}};
  for (const auto& [word, urgency] : rows) {
    const std::string json = std::string(R"({"code":0,"result":{"version":"2.7","date":"2027-01-01","url":"u",)") +
                             R"("notes":"n","channel":"final","urgency":")" + word + "\"}}";
    const auto status = TKLXStatusT<TBackEnd::TGetUpdateInfoResult>::Create("GetUpdateInfo", json);
    ASSERT_NE(status->GetResult(), nullptr);
    EXPECT_EQ(status->GetResult()->Urgency, urgency) << word;
    EXPECT_EQ(status->GetResult()->UrgencyStr, word);
    EXPECT_EQ(status->GetResult()->Version, "2.7");
    EXPECT_EQ(status->GetResult()->ReleaseDate, "2027-01-01");
  }
}

TEST(BackEndJsonTest, GetFileResult) {
  const auto status = TKLXStatusT<TBackEnd::TGetFileResult>::Create(
      "GetFile", R"({"code":0,"result":{"eof":true,"content_length":3000000,"chunk_length":1048576}})");
  ASSERT_NE(status->GetResult(), nullptr);
  EXPECT_TRUE(status->GetResult()->Eof);
  EXPECT_EQ(status->GetResult()->ContentLength, 3000000);
  EXPECT_EQ(status->GetResult()->ChunkLength, 1048576);
  EXPECT_THROW(TKLXStatusT<TBackEnd::TGetFileResult>::Create("GetFile", R"({"code":0,"result":{"eof":true}})"), EJSONError);
}

}  // namespace
