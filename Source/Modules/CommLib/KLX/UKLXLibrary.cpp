#include "CommLib/KLX/UKLXLibrary.h"

#include <pugixml.hpp>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include "QNUtils/UFormat.h"
#include "QNUtils/UMessages.h"

namespace QNCore {

using QNUtils::Format;

TKLXTypes ToKLXTypes(std::initializer_list<int> Constants) {
  TKLXTypes Types;
  Types.reserve(Constants.size());
  for (int C : Constants) Types.push_back(static_cast<TKLXType>(C));
  return Types;
}

// ---- TKLXLibrary ----------------------------------------------------------------------------------

const TKLXProcedure& TKLXLibrary::NewProcedure(const std::string& Name, TKLXTypes Arguments, TKLXType ReturnType) {
  auto [It, Added] = FProcedures.try_emplace(Name);
  if (!Added) throw QNUtils::EArgumentException(Format("Duplicate procedure '%s' in KLX library", Name));
  It->second = std::make_unique<TKLXProcedure>(this, Name, std::move(Arguments), ReturnType);
  return *It->second;
}

const TKLXProcedure* TKLXLibrary::Find(std::string_view Name) const {
  const auto It = FProcedures.find(Name);
  return It == FProcedures.end() ? nullptr : It->second.get();
}

const TKLXProcedure& TKLXLibrary::GetProcedure(std::string_view Name, const TKLXTypes& Expected, bool ExactMatch) const {
  const TKLXType Mask = ExactMatch ? 0xF2FC : 0x02FC;
  const TKLXProcedure* Proc = Find(Name);
  if (!Proc) throw EKLXSysError(Format("KLX: method '%s' not found", Name));
  const TKLXTypes& Declared = Proc->Arguments();
  if (Declared.size() != Expected.size())
    throw EKLXSysError(Format("KLX: method '%s' wrong argument count (%d expected, %d found)", Name,
                              static_cast<int>(Declared.size()), static_cast<int>(Expected.size())));
  for (std::size_t I = 0; I < Declared.size(); ++I)
    if ((Declared[I] & Mask) != (Expected[I] & Mask))
      throw EKLXSysError(Format("KLX: method '%s' parameter %d missmatch", Name, static_cast<int>(I)));
  return *Proc;
}

// ---- TKLXSystemLibrary1_0 -------------------------------------------------------------------------

TKLXSystemLibrary1_0::TKLXSystemLibrary1_0() {
  constexpr TKLXType ByrefWord = KLX::BYREF | KLX::WORD;
  FConnect = &NewProcedure("KLXConnect", {ByrefWord, ByrefWord});
  FDisconnect = &NewProcedure("KLXDisconnect");
  FQueryLibrary = &NewProcedure("KLXQueryLibrary", {KLX::STRING, ByrefWord, ByrefWord}, KLX::BOOL);
  FPing = &NewProcedure("KLXPing");
}

// ---- Type texts -----------------------------------------------------------------------------------

namespace {

[[noreturn]] void RaiseParseError() { throw EKLXParseError(QNUtils::ResMsg("ParseError")); }

struct TTypeWord {
  std::string_view Word;
  TKLXType Bits;
};

constexpr TTypeWord TYPE_WORDS[] = {
    {"nullable", KLX::NULLABLE}, {"out", KLX::OUT},         {"byref", KLX::BYREF},       {"optional", KLX::OPTIONAL},
    {"array", KLX::ARRAY},       {"bool", KLX::BOOL},       {"boolean", KLX::BOOL},      {"byte", KLX::BYTE},
    {"char", KLX::CHAR},         {"word", KLX::WORD},       {"short", KLX::SHORT},       {"integer", KLX::INTEGER},
    {"uinteger", KLX::UINTEGER}, {"long", KLX::LONG},       {"float", KLX::FLOAT},       {"double", KLX::DOUBLE},
    {"binary", KLX::BINARY},     {"date", KLX::DATE},       {"ulong", KLX::ULONG},       {"string", KLX::STRING},
    {"timestamp", KLX::TIMESTAMP}};

bool IsBlank(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n' || C == '\f' || C == '\v'; }

std::uint16_t ParseVersion(const pugi::xml_node& Node, const char* Name) {
  const pugi::xml_attribute A = Node.attribute(Name);
  const std::string_view Text = A ? A.value() : "";
  unsigned Value = 0;
  const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  if (Text.empty() || Error != std::errc() || End != Text.data() + Text.size() || Value > 0xFFFF)
    throw QNUtils::EConvertError(Format("'%s' is not a valid integer value", Text));
  return static_cast<std::uint16_t>(Value);
}

}  // namespace

TKLXType ParseKLXTypeText(std::string_view Text) {
  std::set<std::string_view> Words;
  for (std::size_t I = 0; I < Text.size();) {
    while (I < Text.size() && IsBlank(Text[I])) ++I;
    const std::size_t Start = I;
    while (I < Text.size() && !IsBlank(Text[I])) ++I;
    if (I > Start) Words.insert(Text.substr(Start, I - Start));
  }
  TKLXType Type = 0;
  for (std::string_view W : Words) {
    const TTypeWord* Found = nullptr;
    for (const TTypeWord& T : TYPE_WORDS)
      if (T.Word == W) Found = &T;
    if (!Found) RaiseParseError();
    if ((Found->Bits & KLX::BASE_MASK) != 0 && (Type & KLX::BASE_MASK) != 0) RaiseParseError();
    Type |= Found->Bits;
  }
  if ((Type & KLX::OUT) && (Type & KLX::BYREF)) RaiseParseError();
  return Type;
}

// ---- TKLXXMLLibrary -------------------------------------------------------------------------------

TKLXXMLLibrary::TKLXXMLLibrary(const std::string& FileName) {
  std::ifstream File(FileName, std::ios::binary);
  std::ostringstream Text;
  if (File) Text << File.rdbuf();
  if (!File || File.bad())
    throw EFileException(QNUtils::ResMsgFmt("ReadFileError", FileName, errno));
  Parse(Text.str());
}

TKLXXMLLibrary::TKLXXMLLibrary(TFromText, std::string_view Text) { Parse(Text); }

void TKLXXMLLibrary::Parse(std::string_view Text) {
  pugi::xml_document Doc;
  // Comments, processing instructions and declarations are not kept; text is ignored below.
  if (!Doc.load_buffer(Text.data(), Text.size(), pugi::parse_default, pugi::encoding_utf8)) RaiseParseError();
  for (const pugi::xml_node& Top : Doc.children()) {
    if (Top.type() != pugi::node_element) continue;
    if (std::string_view(Top.name()) != "library") RaiseParseError();
    const pugi::xml_attribute Guid = Top.attribute("guid");
    FGUID = TGUID::FromString(Guid ? Guid.value() : "");
    FMajorVersion = ParseVersion(Top, "major-version");
    FMinorVersion = ParseVersion(Top, "minor-version");
    if (FGUID.IsZero()) RaiseParseError();
    for (const pugi::xml_node& P : Top.children()) {
      if (P.type() != pugi::node_element) continue;
      if (std::string_view(P.name()) != "procedure") RaiseParseError();
      const std::string Name = P.attribute("name").value();
      if (Name.empty()) RaiseParseError();
      const TKLXType Return = ParseKLXTypeText(P.attribute("return").value());
      if (Return & (KLX::OUT | KLX::OPTIONAL | KLX::BYREF)) RaiseParseError();
      TKLXTypes Arguments;
      for (const pugi::xml_node& A : P.children()) {
        if (A.type() != pugi::node_element) continue;
        if (std::string_view(A.name()) != "argument") RaiseParseError();
        for (const pugi::xml_node& Inner : A.children())
          if (Inner.type() == pugi::node_element) RaiseParseError();
        const TKLXType Type = ParseKLXTypeText(A.attribute("type").value());
        if ((Type & KLX::BASE_MASK) == 0) RaiseParseError();
        Arguments.push_back(Type);
      }
      NewProcedure(Name, std::move(Arguments), Return);
    }
  }
  if (FGUID.IsZero()) RaiseParseError();
}

}  // namespace QNCore
