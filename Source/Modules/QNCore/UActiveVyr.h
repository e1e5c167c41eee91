// TActiveVyr: one server session: the connection (with the protocol level its library query
// fixed) and, after a login, the account. It logs in online from a user name and password or
// from a profile, falls back to offline work from the catalog cache, logs out (saving the
// profile and the cache), and gives the machine's default server and proxy settings, QNCore's
// process-wide message language and the profile lists.
// Connect, disconnect, login, logout and the current settings run under the session's
// re-entrant lock; the default settings and the profile lists do not take it (the shared
// profile list has its own lock, UserProfilesSync, never taken by this unit while it waits for
// the session's). The account is not guarded: its callers take turns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "QNCore/UAccount.h"
#include "QNCore/UConnection.h"
#include "QNCore/UEnumSet.h"
#include "QNCore/UProfile.h"
#include "QNCore/UQnCoreTypes.h"

namespace QNCore {

enum class TLoginModeRequest : std::uint8_t {
  OnLine,
  OnLineIfPosssible,
  OffLine,
  SchedulerPassword
};
using TLoginModes = EnumSet<TLoginModeRequest>;
enum class TLoggedMode : std::uint8_t { None, OnLine, OffLine };

// Whether a server host name may be stored or used: characters of the ANSI code page
// (Windows-1252) only, and no control characters.
bool IsValidHostname(const std::string& Hostname);

class TActiveVyr {
 public:
  // Cache strategy csReadWrite; the language is the process's (set when QNCore loaded).
  TActiveVyr();
  // Frees account and connection (the facade then ends its session); no logout.
  ~TActiveVyr();
  TActiveVyr(const TActiveVyr&) = delete;
  TActiveVyr& operator=(const TActiveVyr&) = delete;

  // Drops an earlier connection (its errors ignored), checks the host name
  // ("HostnameInvalidChars"), connects the facade and asks the server for the base library,
  // offering version 1.7; the answered version fixes the protocol level. A refused library raises
  // "IncompatibleServer". Already connected raises "AlreadyConnected". Any failure leaves no
  // connection behind.
  void Connect(const std::string& Hostname, std::uint16_t Port, bool UseSSL, TProxyMode ProxyMode,
               const std::string& ProxyHostname, std::uint16_t ProxyPort,
               const std::string& ProxyUsername, const std::string& ProxyPassword);
  // Disconnects the facade and frees connection and account (also when the facade's
  // disconnection fails, whose error then propagates); protocol level 0.
  void Disconnect();
  // Drops the network link, keeping every object; never raises.
  void DisconnectNetwork() noexcept;
  // No connection raises EIOException "NetworkNotConnected"; else the facade's check.
  void CheckConnected() const;
  bool Get_Connected() const;

  // Online logins on the current connection: the server's answer decides (0 logs in; 6
  // "AlreadyLoggedIn" with the server's message after a blank line; 7 "BadCredentials"; 8
  // "DisabledAccount"; any other code "<message> [<code>-<status>]"). No connection raises
  // "NotConnected", an existing account "AlreadyLoggedIn". The message of any failure is kept as
  // OnLineConnectionErrorMessage. The account is the session's.
  // By user name and password (the account finds or creates the profile).
  TAccount& Login(const std::string& Username, const std::string& ClearPassword);
  // With a profile: the hash of ClearPassword when given, else the profile's scheduler
  // password when FromScheduler, else its stored password hash; none raises "PasswordRequired".
  TAccount& LoginProfile(const IProfilePtr& Profile, const std::string& ClearPassword,
                         bool FromScheduler);
  // Logs out first (errors ignored), then online when Modes asks for it: connects with the
  // profile's settings unless connected, logs in with the stored (or, with SchedulerPassword,
  // the scheduler) password. A failure leaves the session disconnected; without
  // OnLineIfPosssible it propagates, with it (logged as a warning) the session works offline:
  // protocol 255 and an account that only reads the catalog cache (csRead for that account: the
  // session's own strategy is unchanged, so a later online login writes the cache again).
  void Login(const IProfilePtr& Profile, TLoginModes Modes);

  // When connected with an account: ends the server session (keeping its catalog hash), closes
  // the facade, saves the profile as the user's default unless it is read-only, and writes the
  // catalog cache when the server gave a hash, the account's strategy writes and its catalog is
  // loaded (and loaded whole: TAccount::SaveCatalogCache). The account stays. Otherwise nothing
  // happens. Failures reach the caller; those of the cache write are only logged.
  void LogoutKeepCatalog();
  // LogoutKeepCatalog, then frees the account (also when the first step fails).
  void Logout();

  // The current user's default profile, from the shared list (under UserProfilesSync).
  IProfilePtr Get_DefaultProfile() const;
  // psUser: the shared current-user list (hold UserProfilesSync while using it); psSystem: a new
  // list of every enabled user's profiles; any other value raises EIllegalArgument.
  IProfilesPtr Get_Profiles(TProfileScope Scope) const;
  // Drops the shared current-user list: its next use reads the store again.
  void ReloadProfiles();

  // QNCore's message language, one for the process. Setting another language loads QNCore's
  // message file for it into the process's table; setting the current one does nothing.
  std::uint16_t Get_Language() const;
  void Set_Language(std::uint16_t Value);

  // Connected, and the protocol level offers Feature.
  bool IsFeatureSupported(TProtocolFeature Feature) const;

  // The values of the current connection; no connection raises "NotConnected".
  std::string CurrentHostname() const;
  std::uint16_t CurrentPort() const;
  bool CurrentUseSSL() const;
  TProxyMode CurrentProxyMode() const;
  std::string CurrentProxyHostname() const;
  std::uint16_t CurrentProxyPort() const;
  std::string CurrentProxyUsername() const;
  std::string CurrentProxyPassword() const;

  // The machine's default server and proxy, read from and written to the Default key on every
  // access. Writers raise the store's errors; DefaultHostname checks the name first
  // ("HostnameInvalidChars").
  static std::string GetDefaultHostname();
  static void SetDefaultHostname(const std::string& Value);
  static int GetDefaultPort();
  static void SetDefaultPort(int Value);
  static bool GetDefaultUseSSL();
  static void SetDefaultUseSSL(bool Value);
  static TProxyMode GetDefaultProxyMode();
  static void SetDefaultProxyMode(TProxyMode Value);
  static std::string GetDefaultProxyHostname();
  static void SetDefaultProxyHostname(const std::string& Value);
  static std::uint16_t GetDefaultProxyPort();
  static void SetDefaultProxyPort(std::uint16_t Value);
  // No proxy credentials are stored with the defaults: always empty.
  static std::string GetDefaultProxyUsername() { return {}; }
  static std::string GetDefaultProxyPassword() { return {}; }

  TConnection* GetConnection() const;
  TAccount* GetAccount() const;
  TLoggedMode GetLoggedMode() const;
  // 0 when disconnected, 1 to 8 after the library query, 255 offline or for an unknown version.
  std::uint8_t Get_Protocol() const { return FProtocol.load(); }
  std::string GetOnLineConnectionErrorMessage() const;
  TCacheStrategy GetCacheStrategy() const;
  // The strategy given to the accounts of later online logins.
  void SetCacheStrategy(TCacheStrategy Value);

  // One slot, set by the run that wants the transfer progress and cleared afterwards; the
  // handler runs on the engine's thread.
  TQNCoreOnProgressEvent GetOnProgressEvent() const;
  void SetOnProgressEvent(TQNCoreOnProgressEvent Value);

 private:
  TAccount& DoLogin(const std::string& Username, const std::string& UTFMD5HexPassword,
                    const IProfilePtr& Profile);
  // REQUIRES: FLock held. The connection, or "NotConnected".
  const TCommFacade& CurrentFacade() const;

  mutable std::recursive_mutex FLock;
  std::unique_ptr<TConnection> FConnection;
  std::unique_ptr<TAccount> FAccount;
  TLoggedMode FLoggedMode = TLoggedMode::None;
  std::string FOnLineConnectionErrorMessage;
  TCacheStrategy FCacheStrategy = TCacheStrategy::csReadWrite;
  // Read by the transfer engines' threads while the session may connect.
  std::atomic<std::uint8_t> FProtocol{0};
  mutable std::mutex FProgressLock;
  TQNCoreOnProgressEvent FOnProgressEvent;
};

}  // namespace QNCore
