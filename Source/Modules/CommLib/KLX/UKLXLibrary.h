// KLX libraries: sets of remote procedures under one GUID and version, with the declared type
// word of every argument and of the result. The built-in system library carries the session's
// own procedures; the server's base library is read from an XML library description file.
// A library is built once and then only read: lookups may run on several threads at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CommLib/KLX/UKLX.h"

namespace QNCore {

using TKLXTypes = std::vector<TKLXType>;
using TKLXVariants = std::vector<TKLXVariant>;

// The type words of a list of integer constants, in order (the expected types of a lookup).
TKLXTypes ToKLXTypes(std::initializer_list<int> Constants);

class TKLXLibrary;

class TKLXProcedure {
 public:
  TKLXProcedure(const TKLXLibrary* Lib, std::string Name, TKLXTypes Arguments = {}, TKLXType ReturnType = 0)
      : FLib(Lib), FName(std::move(Name)), FArguments(std::move(Arguments)), FReturnType(ReturnType) {}

  const std::string& Name() const { return FName; }
  const TKLXTypes& Arguments() const { return FArguments; }
  const TKLXLibrary* Lib() const { return FLib; }
  TKLXType ReturnType() const { return FReturnType; }
  // A base type is present in the return type.
  bool IsFunction() const { return (FReturnType & 0xFF) > 3; }

 private:
  const TKLXLibrary* FLib;
  std::string FName;
  TKLXTypes FArguments;
  TKLXType FReturnType;
};

class TKLXLibrary {
 public:
  explicit TKLXLibrary(const TGUID& GUID = TGUID()) : FGUID(GUID) {}
  TKLXLibrary(const TKLXLibrary&) = delete;
  TKLXLibrary& operator=(const TKLXLibrary&) = delete;
  virtual ~TKLXLibrary() = default;

  const TGUID& GUID() const { return FGUID; }
  std::uint16_t MajorVersion() const { return FMajorVersion; }
  std::uint16_t MinorVersion() const { return FMinorVersion; }
  std::size_t Count() const { return FProcedures.size(); }

  // Adds a procedure under its name (compared exactly); a name already present raises
  // QNUtils::EArgumentException.
  const TKLXProcedure& NewProcedure(const std::string& Name, TKLXTypes Arguments = {}, TKLXType ReturnType = 0);
  // The procedure of that name, or none.
  const TKLXProcedure* Find(std::string_view Name) const;
  // The procedure of that name whose declared argument types match Expected under the mask
  // 0xF2FC (ExactMatch) or 0x02FC (base type and array bit). Raises EKLXSysError
  // "KLX: method '%s' not found", "... wrong argument count (%d expected, %d found)" (declared,
  // given) or "... parameter %d missmatch" (0-based index).
  const TKLXProcedure& GetProcedure(std::string_view Name, const TKLXTypes& Expected, bool ExactMatch = false) const;

 protected:
  TGUID FGUID;
  std::uint16_t FMajorVersion = 0;
  std::uint16_t FMinorVersion = 0;

 private:
  std::map<std::string, std::unique_ptr<TKLXProcedure>, std::less<>> FProcedures;
};

// The built-in system library: all-zero GUID, version 0.0.
class TKLXSystemLibrary1_0 : public TKLXLibrary {
 public:
  TKLXSystemLibrary1_0();
  // "KLXConnect"(byref word, byref word).
  const TKLXProcedure& Connect() const { return *FConnect; }
  // "KLXDisconnect"().
  const TKLXProcedure& Disconnect() const { return *FDisconnect; }
  // "KLXQueryLibrary"(string, byref word, byref word): bool.
  const TKLXProcedure& QueryLibrary() const { return *FQueryLibrary; }
  // "KLXPing"().
  const TKLXProcedure& Ping() const { return *FPing; }

 private:
  const TKLXProcedure* FConnect;
  const TKLXProcedure* FDisconnect;
  const TKLXProcedure* FQueryLibrary;
  const TKLXProcedure* FPing;
};

// A library read from a description: <library guid major-version minor-version> holding
// <procedure name return> elements holding one <argument type> per argument. A description
// that breaks the rules raises EKLXParseError ("ParseError"); a missing or malformed guid or
// version raises QNUtils::EConvertError; a file that cannot be read raises EFileException.
class TKLXXMLLibrary : public TKLXLibrary {
 public:
  struct TFromText {};
  explicit TKLXXMLLibrary(const std::string& FileName);
  TKLXXMLLibrary(TFromText, std::string_view Text);

 private:
  void Parse(std::string_view Text);
};

// The type word of a type text ("nullable array string" -> 0x823C); an empty text gives 0.
// A second base word, "out" with "byref", or an unknown word raises EKLXParseError.
TKLXType ParseKLXTypeText(std::string_view Text);

}  // namespace QNCore
