// TEMPORARY stand-in for the session's TConnection, removed when the session lands: only the
// operations the transfer engines call, over a facade and back end the caller owns.
#pragma once

#include <cstdint>

#include "CommLib/UFacade.h"
#include "QNCore/UBackEnd.h"
#include "QNCore/UQnCoreTypes.h"
#include "QNUtils/UMessages.h"

namespace QNCore {

class TConnection {
 public:
  TConnection(TCommFacade& Facade, TBackEnd& BackEnd, std::uint8_t Protocol = 8)
      : FFacade(Facade), FBackEnd(BackEnd), FProtocol(Protocol) {}

  TCommFacade& GetFacade() const { return FFacade; }
  TBackEnd& GetBackEnd() const { return FBackEnd; }
  void SetOnProgressEvent(TQNCoreOnProgressEvent Event) { FOnProgressEvent = std::move(Event); }
  void FireProgress(TFileOperation Operation, std::int64_t Position, std::int64_t EstimatedSize) {
    if (FOnProgressEvent) FOnProgressEvent(this, Operation, Position, EstimatedSize);
  }
  bool HasProtocolFeature(TProtocolFeature Feature) const {
    const int lower[] = {0, 3, 3, 4, 5, 6, 7, 8};
    const int f = static_cast<int>(Feature);
    return f >= 1 && f <= 7 && FProtocol >= lower[f];
  }
  void CheckProtocolFeature(TProtocolFeature Feature) const {
    if (!HasProtocolFeature(Feature))
      throw EKLXDeprecated(QNUtils::ResMsgFmt("ProtocolUnsupportedFeature", static_cast<int>(Feature)));
  }

 private:
  TCommFacade& FFacade;
  TBackEnd& FBackEnd;
  std::uint8_t FProtocol;
  TQNCoreOnProgressEvent FOnProgressEvent;
};

}  // namespace QNCore
