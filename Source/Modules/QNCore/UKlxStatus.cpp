#include "QNCore/UKlxStatus.h"

#include <nlohmann/json.hpp>

#include "CommLib/KLX/UKLX.h"
#include "QNUtils/UFormat.h"
#include "QNUtils/ULogger.h"

namespace QNCore {

namespace {

using nlohmann::json;

class TNlohmannObject final : public TJsonObject {
 public:
  TNlohmannObject(std::string Api, json Value) : FApi(std::move(Api)), FValue(std::move(Value)) {}

  bool Has(std::string_view Name) const override { return FValue.contains(Name); }

  std::string GetString(std::string_view Name) const override {
    const json& v = Member(Name);
    if (!v.is_string()) Refuse(Name, "is not a string");
    return v.get<std::string>();
  }
  bool GetBoolean(std::string_view Name) const override {
    const json& v = Member(Name);
    if (!v.is_boolean()) Refuse(Name, "is not a Boolean");
    return v.get<bool>();
  }
  std::int64_t GetInteger(std::string_view Name) const override {
    const json& v = Member(Name);
    // An unsigned value above the signed range is refused rather than wrapped.
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)) {
      Refuse(Name, "is not an integer");
    }
    return v.get<std::int64_t>();
  }
  std::string GetText(std::string_view Name, std::string_view Default) const override {
    const auto it = FValue.find(Name);
    if (it == FValue.end() || it->is_null()) return std::string(Default);
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return it->dump();
    Refuse(Name, "is neither text nor an integer");
  }

  std::unique_ptr<TJsonObject> GetObject(std::string_view Name) const override {
    const auto it = FValue.find(Name);
    if (it == FValue.end() || it->is_null()) return nullptr;
    if (!it->is_object()) Refuse(Name, "is not an object");
    return std::make_unique<TNlohmannObject>(FApi, *it);
  }

  [[noreturn]] void Refuse(std::string_view Name, const char* Reason) const {
    throw EJSONError(QNUtils::Format("JSON answer of %s: member \"%s\" %s", FApi, Name, Reason));
  }

 private:
  const json& Member(std::string_view Name) const {
    const auto it = FValue.find(Name);
    if (it == FValue.end()) Refuse(Name, "is missing");
    return *it;
  }

  std::string FApi;
  json FValue;
};

}  // namespace

std::unique_ptr<TJsonObject> ResultOf(const TJsonObject& Answer) { return Answer.GetObject("result"); }

void ParseKLXStatus(std::string_view Api, std::string_view JsonStr, TKLXStatusFields& Fields,
                    const std::function<void(const TJsonObject&)>& OnAnswer) {
  Fields.Api = std::string(Api);
  json value;
  try {
    value = json::parse(JsonStr);
  } catch (const json::exception& E) {
    throw EJSONError(QNUtils::Format("JSON answer of %s: %s", Api, E.what()));
  }
  if (!value.is_object()) throw EJSONError(QNUtils::Format("JSON answer of %s: not an object", Api));
  const TNlohmannObject answer(Fields.Api, std::move(value));
  Fields.Code = answer.GetInteger("code");
  Fields.Status = answer.GetText("status", "");
  Fields.Mess = answer.GetText("message", "");
  OnAnswer(answer);
}

void KLXStatusErrorCheck(const TKLXStatusFields& Fields) {
  if (Fields.Code != 0) {
    throw EKLXSysError(QNUtils::Format("KLX: method failed: [%d-%s] %s", Fields.Code, Fields.Status, Fields.Mess));
  }
}

void KLXStatusToLogger(const TKLXStatusFields& Fields) {
  QNUtils::TLogger::Log(Fields.Code != 0 ? QNUtils::TLogType::Error : QNUtils::TLogType::Debug, "KLXStatus [%d-%s] %s",
                        Fields.Code, Fields.Status, Fields.Mess);
}

std::shared_ptr<IKLXStatus> TKLXStatus::Create(std::string_view Api, std::string_view JsonStr) {
  auto status = std::make_shared<TKLXStatus>();
  ParseKLXStatus(Api, JsonStr, status->FFields, [](const TJsonObject&) {});
  return status;
}

}  // namespace QNCore
