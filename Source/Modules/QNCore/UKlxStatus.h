// The status answers of the server's JSON procedures: {"code":n,"status":s,"message":m} with an
// optional "result" object, read into immutable, reference-counted status objects. The JSON
// library stays inside this unit: typed results read their members through TJsonObject.
// Status objects are built on the calling thread and only read afterwards (any thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QNUtils/UExceptions.h"

namespace QNCore {

// An answer that is not JSON, lacks a mandatory member or has one of the wrong type; the
// message names the procedure and the JSON library's reason.
QN_DECLARE_EXCEPTION(EJSONError, QNUtils::Exception);

// Read access to one JSON object. The getters of mandatory members raise EJSONError when the
// member is missing or of another type.
class TJsonObject {
 public:
  virtual ~TJsonObject() = default;
  virtual bool Has(std::string_view Name) const = 0;
  virtual std::string GetString(std::string_view Name) const = 0;
  virtual bool GetBoolean(std::string_view Name) const = 0;
  virtual std::int64_t GetInteger(std::string_view Name) const = 0;
  // A string member as it is, a number member as its decimal text, Default when the member is
  // absent or null.
  virtual std::string GetText(std::string_view Name, std::string_view Default) const = 0;
  // An object member; null when absent or null, EJSONError when of another type.
  virtual std::unique_ptr<TJsonObject> GetObject(std::string_view Name) const = 0;
};

class IKLXStatus {
 public:
  virtual ~IKLXStatus() = default;
  // 0 on success; any other value, whatever its size, is a failure code.
  virtual std::int64_t GetCode() const = 0;
  virtual const std::string& GetStatus() const = 0;
  virtual const std::string& GetMess() const = 0;
  // Raises EKLXSysError "KLX: method failed: [code-status] message" when the code is not 0.
  virtual void ErrorCheck() const = 0;
  // Logs "KLXStatus [code-status] message": Error level for a failure, Debug for success.
  virtual void ToLogger() const = 0;
};

// A status whose answer may carry a typed result.
template <class T>
class IKLXStatusT : public IKLXStatus {
 public:
  // The result, or null when the answer had no (or a null) "result" member.
  virtual const T* GetResult() const = 0;
};

// Base of the typed results: reads its members from the "result" object.
class TKLXResult {
 public:
  virtual ~TKLXResult() = default;
  virtual void Parse(const TJsonObject& Value) = 0;
};

// The "result" member of an answer (see GetObject).
std::unique_ptr<TJsonObject> ResultOf(const TJsonObject& Answer);

// The answer's fields, shared by every status class.
struct TKLXStatusFields {
  std::string Api;
  std::int64_t Code = 0;
  std::string Status;
  std::string Mess;
};

// Parses JsonStr, the answer of procedure Api, into Fields and passes the answer object to
// OnAnswer. Raises EJSONError when it is not a JSON object or "code" is missing or no integer.
void ParseKLXStatus(std::string_view Api, std::string_view JsonStr, TKLXStatusFields& Fields,
                    const std::function<void(const TJsonObject&)>& OnAnswer);
void KLXStatusErrorCheck(const TKLXStatusFields& Fields);
void KLXStatusToLogger(const TKLXStatusFields& Fields);

template <class TInterface>
class TKLXStatusBase : public TInterface {
 public:
  std::int64_t GetCode() const override { return FFields.Code; }
  const std::string& GetStatus() const override { return FFields.Status; }
  const std::string& GetMess() const override { return FFields.Mess; }
  void ErrorCheck() const override { KLXStatusErrorCheck(FFields); }
  void ToLogger() const override { KLXStatusToLogger(FFields); }
  const std::string& Api() const { return FFields.Api; }

 protected:
  TKLXStatusFields FFields;
};

// A status without result.
class TKLXStatus final : public TKLXStatusBase<IKLXStatus> {
 public:
  static std::shared_ptr<IKLXStatus> Create(std::string_view Api, std::string_view JsonStr);
};

// A status whose "result" object, when present and not null, is read into a T.
template <class T>
class TKLXStatusT final : public TKLXStatusBase<IKLXStatusT<T>> {
 public:
  static std::shared_ptr<IKLXStatusT<T>> Create(std::string_view Api, std::string_view JsonStr) {
    auto status = std::make_shared<TKLXStatusT>();
    ParseKLXStatus(Api, JsonStr, status->FFields, [&status](const TJsonObject& Answer) {
      std::unique_ptr<TJsonObject> result = ResultOf(Answer);
      if (!result) return;
      auto value = std::make_unique<T>();
      value->Parse(*result);
      status->FResult = std::move(value);
    });
    return status;
  }
  const T* GetResult() const override { return FResult.get(); }

 private:
  std::unique_ptr<T> FResult;
};

}  // namespace QNCore
