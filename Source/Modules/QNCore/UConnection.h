// TConnection: the protocol stack of one server connection of a session: the server's base
// library description ("quenlar.lib.xml" beside the programs), the connection facade (the
// server's certificate verified against the root certificate file of the settings) and the
// back-end client; and which server features the session's protocol level offers.
// Its session creates and frees it under the session's lock; the facade and the back end may
// then be used from any thread (the facade serialises the calls).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "CommLib/KLX/UKLXLibrary.h"
#include "CommLib/UFacade.h"
#include "QNCore/UBackEnd.h"
#include "QNCore/UQnCoreTypes.h"

namespace QNCore {

class TActiveVyr;

// The protocol level of a session working offline, or whose server answered a version this
// client does not know: it lies inside every row of the feature table.
inline constexpr std::uint8_t PROTOCOL_ANY = 255;

// The protocol feature table, in feature order: the protocol levels that offer each feature.
extern const std::array<TProtocolFeaturesVersion, 7> PROTOCOL_FEATURES;

// The protocol level of the base library version the server answered: 1.0 ... 1.7 give
// 1 ... 8; any other version gives PROTOCOL_ANY (a newer server offers every feature).
std::uint8_t ProtocolLevelOf(std::uint16_t Major, std::uint16_t Minor);

class TConnection {
 public:
  // Reads the library description while denying writers (a missing, unreadable or invalid
  // description raises: no session without it), then builds the facade with the settings'
  // buffer sizes, time-outs and ping delay, server verification on, and the back end.
  explicit TConnection(TActiveVyr& ActiveVyr);
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;
  // Frees back end, facade (which disconnects) and library, in that order.
  ~TConnection() = default;

  TCommFacade& GetFacade() const { return *FFacade; }
  TBackEnd& GetBackEnd() const { return *FBackEnd; }
  const TKLXLibrary& GetTarn2BaseLib() const { return *FTarn2BaseLib; }

  // Calls the session's progress handler, when one is set, with this connection as Sender; on
  // the calling thread (the transfer engines report from theirs).
  void FireProgress(TFileOperation Operation, std::int64_t Position, std::int64_t EstimatedSize);
  // False for a value outside the features; otherwise whether the session's protocol level lies
  // in the feature's row, both ends included.
  bool HasProtocolFeature(TProtocolFeature Feature) const;
  // Raises EKLXDeprecated "ProtocolUnsupportedFeature" (the feature's number) when the server
  // does not offer Feature.
  void CheckProtocolFeature(TProtocolFeature Feature) const;

  // The root certificate file the facade verifies against: the installation folder followed by
  // the RootCertFile setting, or "" when that file does not exist (the facade then trusts the
  // system's store).
  static std::string RootCertFileName();

 private:
  TActiveVyr& FActiveVyr;
  // Declared in the reverse order of freeing.
  std::unique_ptr<TKLXXMLLibrary> FTarn2BaseLib;
  std::unique_ptr<TCommFacade> FFacade;
  std::unique_ptr<TBackEnd> FBackEnd;
};

}  // namespace QNCore
