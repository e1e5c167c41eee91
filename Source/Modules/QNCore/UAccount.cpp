#include "QNCore/UAccount.h"

#include <mutex>

#include "QNCore/UConnection.h"
#include "QNUtils/UExceptions.h"

namespace QNCore {

TAccount::TAccount(TConnection* Connection, std::string Username,
                   const std::string& UTFMD5HexPassword, IProfilePtr Profile,
                   TCacheStrategy CacheStrategy)
    : FConnection(Connection),
      FUsername(std::move(Username)),
      FCacheStrategy(CacheStrategy),
      FProfile(std::move(Profile)) {
  if (!FProfile) {
    QNUtils::QNAssert(FConnection != nullptr,
                      "UAccount: a login without profile needs a connection");
    const TCommFacade& facade = FConnection->GetFacade();
    std::lock_guard guard(UserProfilesSync());
    FProfile = UserProfiles()->CreateProfile(FUsername, facade.Hostname(), facade.Port());
  }
  QNUtils::QNAssert(FProfile != nullptr, "UAccount: the account has no profile");
  if (FConnection && FConnection->GetFacade().Connected()) {
    const TCommFacade& facade = FConnection->GetFacade();
    FProfile->SetUseSSL(facade.UseSSL());
    FProfile->SetProxyMode(facade.ProxyMode());
    FProfile->SetProxyHostname(facade.ProxyHostname());
    FProfile->SetProxyPort(facade.ProxyPort());
    FProfile->SetFProxyUsername(facade.ProxyUsername());
    FProfile->SetProxyPassword(facade.ProxyPassword());
    FProfile->SetUTFMD5HexPassword(UTFMD5HexPassword);
    int defaultVersionCount = 0;
    FConnection->GetBackEnd().GetAccountInfo(FFirstName, FLastName, FEmail, FExpiration,
                                             FTotalSpace, FUsedSpace, defaultVersionCount);
    FDefaultVersionCount = static_cast<std::int16_t>(defaultVersionCount);
  } else {
    QNUtils::QNAssert(FCacheStrategy == TCacheStrategy::csRead,
                      "UAccount: an account offline only reads its cache");
  }
}

bool TAccount::CatalogLoaded() const {
  return false;
}

void TAccount::SaveCatalogCache(const std::string&, std::int32_t) const {
  QNUtils::QNAssert(CatalogLoaded(),
                    "UAccount: the catalog cache is written from a loaded catalog only");
}

}  // namespace QNCore
