#include "QNCore/UActiveVyr.h"

#include <algorithm>
#include <limits>

#include "CommLib/UStreamEx.h"
#include "QNCore/UEnvironment.h"
#include "QNCore/UError.h"
#include "QNCore/UMd5.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/UFormat.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UTextCodec.h"
#include "QNUtils/UUtils.h"

namespace QNCore {

using QNUtils::ResMsg;

namespace {

// The base library version this client offers: the catalog reader of 1.7 is its newest.
constexpr std::uint16_t BASE_LIBRARY_MAJOR = 1;
constexpr std::uint16_t BASE_LIBRARY_MINOR = 7;

// The server the Default key names when it names none.
constexpr const char* DEFAULT_SERVER_HOSTNAME = "backup.dravik.com";
constexpr int DEFAULT_SERVER_PORT = 9055;

// TryLogin's codes that have a message of their own.
constexpr std::int64_t LOGIN_OK = 0;
constexpr std::int64_t LOGIN_ALREADY_LOGGED_IN = 6;
constexpr std::int64_t LOGIN_BAD_CREDENTIALS = 7;
constexpr std::int64_t LOGIN_DISABLED_ACCOUNT = 8;

// QNCore's message language: one word for the process, taken when QNCore loads, as its
// initialisation loads QNCore's message table for the user's default language then.
struct TLanguage {
  std::mutex Lock;
  std::uint16_t Id = QNUtils::GetUserDefaultLangID();
} ProcessLanguage;

bool IsControl(char16_t C) {
  return C < 0x20 || (C >= 0x7F && C <= 0x9F);
}

void CheckHostname(const std::string& Hostname) {
  if (IsValidHostname(Hostname)) return;
  // The message shows the name with its control characters as "?": a NUL would end the text
  // early, and a line break or an escape sequence would change what a log or a dialog shows.
  std::u16string shown = QNUtils::Utf8ToUtf16(Hostname);
  std::replace_if(shown.begin(), shown.end(), IsControl, u'?');
  throw ERuntime(QNUtils::ResMsgFmt("HostnameInvalidChars", QNUtils::Utf16ToUtf8(shown)));
}

std::string DefaultKey() {
  return TEnvironment::GetDefaultKey();
}
constexpr QNUtils::TRootKey MACHINE = QNUtils::TRootKey::LocalMachine;

}  // namespace

bool IsValidHostname(const std::string& Hostname) {
  if (!QNUtils::IsAnsiOnlyStr(Hostname)) return false;
  // Windows-1252 keeps the C0 controls, DEL and the five C1 controls it leaves undefined; a
  // host name has no use for any of them, and they would reach the resolver, the settings store
  // and every message that shows the name.
  const std::u16string wide = QNUtils::Utf8ToUtf16(Hostname);
  return std::none_of(wide.begin(), wide.end(), IsControl);
}

TActiveVyr::TActiveVyr() = default;

TActiveVyr::~TActiveVyr() {
  // The account refers to the connection: it goes first.
  FAccount.reset();
  FConnection.reset();
}

// ---- Connection ----

void TActiveVyr::Connect(const std::string& Hostname, std::uint16_t Port, bool UseSSL,
                         TProxyMode ProxyMode, const std::string& ProxyHostname,
                         std::uint16_t ProxyPort, const std::string& ProxyUsername,
                         const std::string& ProxyPassword) {
  std::lock_guard guard(FLock);
  if (Get_Connected()) throw ERuntime(ResMsg("AlreadyConnected"));
  try {
    Disconnect();
  } catch (const std::exception&) {
    // What is left of an earlier connection must not keep a new one from opening.
  }
  FConnection = std::make_unique<TConnection>(*this);
  try {
    CheckHostname(Hostname);
    TCommFacade& facade = FConnection->GetFacade();
    facade.Connect(Hostname, Port, UseSSL, ProxyMode, ProxyHostname, ProxyPort, ProxyUsername,
                   ProxyPassword);
    std::uint16_t major = BASE_LIBRARY_MAJOR, minor = BASE_LIBRARY_MINOR;
    if (!facade.QueryLibrary(FConnection->GetTarn2BaseLib().GUID(), major, minor)) {
      throw ERuntime(ResMsg("IncompatibleServer"));
    }
    FProtocol = ProtocolLevelOf(major, minor);
  } catch (...) {
    FConnection.reset();
    throw;
  }
}

void TActiveVyr::Disconnect() {
  std::lock_guard guard(FLock);
  if (!FConnection) return;
  std::exception_ptr failure;
  try {
    FConnection->GetFacade().Disconnect();
  } catch (...) {
    failure = std::current_exception();
  }
  FAccount.reset();
  FConnection.reset();
  FProtocol = 0;
  if (failure) std::rethrow_exception(failure);
}

void TActiveVyr::DisconnectNetwork() noexcept {
  std::lock_guard guard(FLock);
  if (FConnection) FConnection->GetFacade().DisconnectNetwork();
}

void TActiveVyr::CheckConnected() const {
  std::lock_guard guard(FLock);
  if (!FConnection) throw EIOException(ResMsg("NetworkNotConnected"));
  FConnection->GetFacade().CheckConnected();
}

bool TActiveVyr::Get_Connected() const {
  std::lock_guard guard(FLock);
  return FConnection && FConnection->GetFacade().Connected();
}

bool TActiveVyr::IsFeatureSupported(TProtocolFeature Feature) const {
  std::lock_guard guard(FLock);
  return Get_Connected() && FConnection->HasProtocolFeature(Feature);
}

// ---- Login and logout ----

TAccount& TActiveVyr::Login(const std::string& Username, const std::string& ClearPassword) {
  std::lock_guard guard(FLock);
  return DoLogin(Username, WideStrToUTFMD5AnsiHex(ClearPassword), nullptr);
}

TAccount& TActiveVyr::LoginProfile(const IProfilePtr& Profile, const std::string& ClearPassword,
                                   bool FromScheduler) {
  QNUtils::QNAssert(Profile != nullptr, "UActiveVyr: a profile login without profile");
  std::lock_guard guard(FLock);
  std::string hash;
  if (!ClearPassword.empty()) {
    hash = WideStrToUTFMD5AnsiHex(ClearPassword);
  } else if (FromScheduler) {
    hash = Profile->GetSchedulerPassword();
  } else {
    hash = Profile->GetUTFMD5HexPassword();
  }
  if (hash.empty()) throw ERuntime(ResMsg("PasswordRequired"));
  return DoLogin(Profile->GetUsername(), hash, Profile);
}

TAccount& TActiveVyr::DoLogin(const std::string& Username, const std::string& UTFMD5HexPassword,
                              const IProfilePtr& Profile) {
  std::lock_guard guard(FLock);
  FLoggedMode = TLoggedMode::None;
  try {
    if (!FConnection) throw ERuntime(ResMsg("NotConnected"));
    if (FAccount) throw ERuntime(ResMsg("AlreadyLoggedIn"));
    const auto status = FConnection->GetBackEnd().TryLogin(Username, UTFMD5HexPassword);
    switch (status->GetCode()) {
      case LOGIN_OK:
        break;
      case LOGIN_ALREADY_LOGGED_IN:
        throw ERuntime(ResMsg("AlreadyLoggedIn") + "\r\n\r\n" + status->GetMess());
      case LOGIN_BAD_CREDENTIALS:
        throw ERuntime(ResMsg("BadCredentials"));
      case LOGIN_DISABLED_ACCOUNT:
        throw ERuntime(ResMsg("DisabledAccount"));
      default:
        throw ERuntime(QNUtils::Format("%s [%d-%s]", status->GetMess(), status->GetCode(),
                                       status->GetStatus()));
    }
    FAccount = std::make_unique<TAccount>(FConnection.get(), Username, UTFMD5HexPassword, Profile,
                                          FCacheStrategy);
    FLoggedMode = TLoggedMode::OnLine;
    return *FAccount;
  } catch (const std::exception& E) {
    FOnLineConnectionErrorMessage = E.what();
    throw;
  }
}

void TActiveVyr::Login(const IProfilePtr& Profile, TLoginModes Modes) {
  QNUtils::QNAssert(Profile != nullptr, "UActiveVyr: a profile login without profile");
  std::lock_guard guard(FLock);
  // An account left by an offline login goes too (it has no connection to log out from): a
  // new online login would otherwise be refused as "AlreadyLoggedIn".
  if (Get_Connected() || FAccount) {
    try {
      Logout();
    } catch (const std::exception&) {
      // The earlier session is over either way; its errors must not stop the new login.
    }
  }
  FLoggedMode = TLoggedMode::None;
  if (Modes.Contains(TLoginModeRequest::OnLine) ||
      Modes.Contains(TLoginModeRequest::OnLineIfPosssible)) {
    try {
      if (!Get_Connected()) {
        Connect(Profile->GetHostname(), Profile->GetPort(), Profile->GetUseSSL(),
                Profile->GetProxyMode(), Profile->GetProxyHostname(), Profile->GetProxyPort(),
                Profile->GetProxyUsername(), Profile->GetProxyPassword());
      }
      LoginProfile(Profile, "", Modes.Contains(TLoginModeRequest::SchedulerPassword));
      FLoggedMode = TLoggedMode::OnLine;
      return;
    } catch (const std::exception& E) {
      FOnLineConnectionErrorMessage = E.what();
      if (Get_Connected()) {
        try {
          Disconnect();
        } catch (const std::exception&) {
          // The failed login is what the caller hears of.
        }
      }
      if (!Modes.Contains(TLoginModeRequest::OnLineIfPosssible)) throw;
      QNUtils::TLogger::Warn("Cannot login, continue offline: " + FOnLineConnectionErrorMessage);
    }
  }
  FProtocol = PROTOCOL_ANY;
  FAccount =
      std::make_unique<TAccount>(FConnection.get(), Profile->GetUsername(),
                                 Profile->GetUTFMD5HexPassword(), Profile, TCacheStrategy::csRead);
  FLoggedMode = TLoggedMode::OffLine;
}

void TActiveVyr::LogoutKeepCatalog() {
  std::lock_guard guard(FLock);
  if (!FConnection || !FAccount || !Get_Connected()) return;
  const TKLXVariant hash = FConnection->GetBackEnd().Logout();
  FConnection->GetFacade().Disconnect();
  const IProfilePtr& profile = FAccount->GetProfile();
  if (!profile->GetReadOnly()) profile->Save(true);
  const TCacheStrategy strategy = FAccount->GetCacheStrategy();
  const bool writes =
      strategy == TCacheStrategy::csWrite || strategy == TCacheStrategy::csReadWrite;
  if (!hash.IsNull() && !hash.IsEmpty() && writes && FAccount->CatalogLoaded()) {
    FAccount->SaveCatalogCache(
        TEnvironment::GetCacheFileName(profile->GetUsername(), profile->GetHostname(),
                                       profile->GetPort()),
        hash.AsInteger());
  }
}

void TActiveVyr::Logout() {
  std::lock_guard guard(FLock);
  try {
    LogoutKeepCatalog();
  } catch (...) {
    FAccount.reset();
    throw;
  }
  FAccount.reset();
}

// ---- Profiles ----

IProfilePtr TActiveVyr::Get_DefaultProfile() const {
  std::lock_guard guard(UserProfilesSync());
  return UserProfiles()->GetDefault();
}

IProfilesPtr TActiveVyr::Get_Profiles(TProfileScope Scope) const {
  switch (Scope) {
    case TProfileScope::psUser: {
      std::lock_guard guard(UserProfilesSync());
      return UserProfiles();
    }
    case TProfileScope::psSystem:
      return std::make_shared<TProfiles>(TProfileScope::psSystem);
  }
  throw EIllegalArgument(ResMsg("IllegalArgument"));
}

void TActiveVyr::ReloadProfiles() {
  std::lock_guard guard(UserProfilesSync());
  DropUserProfiles();
}

// ---- Language ----

std::uint16_t TActiveVyr::Get_Language() const {
  std::lock_guard guard(ProcessLanguage.Lock);
  return ProcessLanguage.Id;
}

void TActiveVyr::Set_Language(std::uint16_t Value) {
  std::lock_guard guard(ProcessLanguage.Lock);
  if (Value == ProcessLanguage.Id) return;
  QNUtils::LoadMessagesFromFile(TEnvironment::GetMessagesFileName(), Value);
  ProcessLanguage.Id = Value;
}

// ---- Current and default settings ----

const TCommFacade& TActiveVyr::CurrentFacade() const {
  if (!FConnection) throw ERuntime(ResMsg("NotConnected"));
  return FConnection->GetFacade();
}

std::string TActiveVyr::CurrentHostname() const {
  std::lock_guard guard(FLock);
  return CurrentFacade().Hostname();
}
std::uint16_t TActiveVyr::CurrentPort() const {
  std::lock_guard guard(FLock);
  return CurrentFacade().Port();
}
bool TActiveVyr::CurrentUseSSL() const {
  std::lock_guard guard(FLock);
  return CurrentFacade().UseSSL();
}
TProxyMode TActiveVyr::CurrentProxyMode() const {
  std::lock_guard guard(FLock);
  return CurrentFacade().ProxyMode();
}
std::string TActiveVyr::CurrentProxyHostname() const {
  std::lock_guard guard(FLock);
  return CurrentFacade().ProxyHostname();
}
std::uint16_t TActiveVyr::CurrentProxyPort() const {
  std::lock_guard guard(FLock);
  return CurrentFacade().ProxyPort();
}
std::string TActiveVyr::CurrentProxyUsername() const {
  std::lock_guard guard(FLock);
  return CurrentFacade().ProxyUsername();
}
std::string TActiveVyr::CurrentProxyPassword() const {
  std::lock_guard guard(FLock);
  return CurrentFacade().ProxyPassword();
}

std::string TActiveVyr::GetDefaultHostname() {
  return QNUtils::RegReadString(MACHINE, DefaultKey(), TEnvironment::GetDefaultHostnameValue(),
                                DEFAULT_SERVER_HOSTNAME);
}
void TActiveVyr::SetDefaultHostname(const std::string& Value) {
  CheckHostname(Value);
  QNUtils::RegWriteString(MACHINE, DefaultKey(), TEnvironment::GetDefaultHostnameValue(), Value);
}
int TActiveVyr::GetDefaultPort() {
  return QNUtils::RegReadInteger(MACHINE, DefaultKey(), TEnvironment::GetDefaultPortValue(),
                                 DEFAULT_SERVER_PORT);
}
void TActiveVyr::SetDefaultPort(int Value) {
  QNUtils::RegWriteInteger(MACHINE, DefaultKey(), TEnvironment::GetDefaultPortValue(), Value);
}
bool TActiveVyr::GetDefaultUseSSL() {
  return QNUtils::RegReadInteger(MACHINE, DefaultKey(), TEnvironment::GetDefaultUseSSLValue(), 1) !=
         0;
}
void TActiveVyr::SetDefaultUseSSL(bool Value) {
  QNUtils::RegWriteInteger(MACHINE, DefaultKey(), TEnvironment::GetDefaultUseSSLValue(),
                           Value ? 1 : 0);
}
TProxyMode TActiveVyr::GetDefaultProxyMode() {
  const int stored =
      QNUtils::RegReadInteger(MACHINE, DefaultKey(), TEnvironment::GetDefaultProxyModeValue(), 0);
  // A number that names no mode means no proxy, as for the profiles' proxy mode.
  return EnumFromOrdinal<TProxyMode>(stored).value_or(TProxyMode::pmNoProxy);
}
void TActiveVyr::SetDefaultProxyMode(TProxyMode Value) {
  QNUtils::RegWriteInteger(MACHINE, DefaultKey(), TEnvironment::GetDefaultProxyModeValue(),
                           static_cast<int>(Value));
}
std::string TActiveVyr::GetDefaultProxyHostname() {
  return QNUtils::RegReadString(MACHINE, DefaultKey(), TEnvironment::GetDefaultProxyHostnameValue(),
                                "");
}
void TActiveVyr::SetDefaultProxyHostname(const std::string& Value) {
  QNUtils::RegWriteString(MACHINE, DefaultKey(), TEnvironment::GetDefaultProxyHostnameValue(),
                          Value);
}
std::uint16_t TActiveVyr::GetDefaultProxyPort() {
  const int stored =
      QNUtils::RegReadInteger(MACHINE, DefaultKey(), TEnvironment::GetDefaultProxyPortValue(), 0);
  // A number that is no port is no port at all.
  return stored >= 0 && stored <= std::numeric_limits<std::uint16_t>::max()
             ? static_cast<std::uint16_t>(stored)
             : 0;
}
void TActiveVyr::SetDefaultProxyPort(std::uint16_t Value) {
  QNUtils::RegWriteInteger(MACHINE, DefaultKey(), TEnvironment::GetDefaultProxyPortValue(), Value);
}

// ---- Plain accessors ----

TConnection* TActiveVyr::GetConnection() const {
  std::lock_guard guard(FLock);
  return FConnection.get();
}
TAccount* TActiveVyr::GetAccount() const {
  std::lock_guard guard(FLock);
  return FAccount.get();
}
TLoggedMode TActiveVyr::GetLoggedMode() const {
  std::lock_guard guard(FLock);
  return FLoggedMode;
}
std::string TActiveVyr::GetOnLineConnectionErrorMessage() const {
  std::lock_guard guard(FLock);
  return FOnLineConnectionErrorMessage;
}
TCacheStrategy TActiveVyr::GetCacheStrategy() const {
  std::lock_guard guard(FLock);
  return FCacheStrategy;
}
void TActiveVyr::SetCacheStrategy(TCacheStrategy Value) {
  std::lock_guard guard(FLock);
  FCacheStrategy = Value;
}

TQNCoreOnProgressEvent TActiveVyr::GetOnProgressEvent() const {
  std::lock_guard guard(FProgressLock);
  return FOnProgressEvent;
}
void TActiveVyr::SetOnProgressEvent(TQNCoreOnProgressEvent Value) {
  std::lock_guard guard(FProgressLock);
  FOnProgressEvent = std::move(Value);
}

}  // namespace QNCore
