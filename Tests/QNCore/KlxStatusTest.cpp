// Status answers of the JSON procedures: code, status, message, typed results, ErrorCheck.
#include <gtest/gtest.h>

#include "CommLib/KLX/UKLX.h"
#include "QNCore/UKlxStatus.h"

using namespace QNCore;

namespace {

struct TSample final : TKLXResult {
  std::string Name;
  std::int64_t Count = 0;
  bool Flag = false;
  std::string Id;
  void Parse(const TJsonObject& Value) override {
    Name = Value.GetString("name");
    Count = Value.GetInteger("count");
    Flag = Value.GetBoolean("flag");
    Id = Value.GetText("id", "0");
  }
};

TEST(KlxStatusTest, CodeStatusAndMessage) {
  const auto status = TKLXStatus::Create("TryLogin", R"({"code":3,"status":"denied","message":"bad password"})");
  EXPECT_EQ(status->GetCode(), 3);
  EXPECT_EQ(status->GetStatus(), "denied");
  EXPECT_EQ(status->GetMess(), "bad password");
  try {
    status->ErrorCheck();
    FAIL() << "no exception";
  } catch (const EKLXSysError& E) {
    EXPECT_STREQ(E.what(), "KLX: method failed: [3-denied] bad password");
  }
  status->ToLogger();
}

TEST(KlxStatusTest, CodeKeepsItsFullValue) {
  struct TRow {
    const char* Json;
    std::int64_t Code;
  };
  const TRow rows[] = {{R"({"code":0})", 0},
                       {R"({"code":256})", 256},
                       {R"({"code":-1})", -1},
                       {R"({"code":4294967296})", 4294967296LL}};
  for (const TRow& row : rows) {
    const auto status = TKLXStatus::Create("Notify", row.Json);
    EXPECT_EQ(status->GetCode(), row.Code) << row.Json;
    if (row.Code == 0) {
      EXPECT_NO_THROW(status->ErrorCheck());
    } else {
      EXPECT_THROW(status->ErrorCheck(), EKLXSysError) << row.Json;
    }
  }
  EXPECT_EQ(TKLXStatus::Create("Notify", R"({"code":0})")->GetStatus(), "");
}

TEST(KlxStatusTest, BadAnswersAreJsonErrors) {
  for (const char* json : {"", "not json", "[]", "{}", R"({"code":"0"})", R"({"code":1.5})",
                           R"({"code":18446744073709551615})", R"({"code":0)", R"({"code":0,"status":[1]})"}) {
    EXPECT_THROW(TKLXStatus::Create("TryLogin", json), EJSONError) << json;
  }
}

TEST(KlxStatusTest, TypedResult) {
  const auto status = TKLXStatusT<TSample>::Create(
      "X", R"({"code":0,"result":{"name":"n\u00e9","count":12,"flag":true,"id":"77"}})");
  ASSERT_NE(status->GetResult(), nullptr);
  EXPECT_EQ(status->GetResult()->Name, "n\xC3\xA9");
  EXPECT_EQ(status->GetResult()->Count, 12);
  EXPECT_TRUE(status->GetResult()->Flag);
  EXPECT_EQ(status->GetResult()->Id, "77");
  const std::shared_ptr<IKLXStatus> plain = status;
  EXPECT_EQ(plain->GetCode(), 0);
}

TEST(KlxStatusTest, AbsentOrNullResultIsNone) {
  EXPECT_EQ(TKLXStatusT<TSample>::Create("X", R"({"code":0})")->GetResult(), nullptr);
  EXPECT_EQ(TKLXStatusT<TSample>::Create("X", R"({"code":0,"result":null})")->GetResult(), nullptr);
}

TEST(KlxStatusTest, ResultWithMissingOrWrongMembersFails) {
  for (const char* json : {R"({"code":0,"result":{"count":1,"flag":true}})",
                           R"({"code":0,"result":{"name":"a","count":"1","flag":true}})",
                           R"({"code":0,"result":{"name":"a","count":1,"flag":1}})",
                           R"({"code":0,"result":{"name":"a","count":1,"flag":true,"id":[]}})",
                           R"({"code":0,"result":5})"}) {
    EXPECT_THROW(TKLXStatusT<TSample>::Create("X", json), EJSONError) << json;
  }
  const auto numeric = TKLXStatusT<TSample>::Create("X", R"({"code":0,"result":{"name":"a","count":1,"flag":false,"id":42}})");
  EXPECT_EQ(numeric->GetResult()->Id, "42");
  const auto absent = TKLXStatusT<TSample>::Create("X", R"({"code":0,"result":{"name":"a","count":1,"flag":false,"id":null}})");
  EXPECT_EQ(absent->GetResult()->Id, "0");
}

}  // namespace
