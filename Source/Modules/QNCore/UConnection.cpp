#include "QNCore/UConnection.h"

#include "Platform/Stream/UStream.h"
#include "QNCore/UActiveVyr.h"
#include "QNCore/UEnvironment.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/UMessages.h"
#include "QNUtils/UUtils.h"

namespace QNCore {

namespace {

constexpr const char* LIBRARY_FILE = "quenlar.lib.xml";

// The whole description, read through one descriptor that holds the readers' lock, so that the
// text parsed is the one a cooperating writer could not change meanwhile.
std::string ReadLibraryText(const std::string& FileName) {
  const auto stream = QNPlatform::OpenFileForRead(FileName, QNPlatform::TFileShare::DenyWrite);
  std::string text;
  char buffer[16384];
  while (const std::size_t got = stream->Read(buffer, sizeof buffer)) text.append(buffer, got);
  return text;
}

}  // namespace

const std::array<TProtocolFeaturesVersion, 7> PROTOCOL_FEATURES = {{
    {TProtocolFeature::pfVersionBlockHashes, 3, PROTOCOL_ANY},
    {TProtocolFeature::pfMaxVersionCount, 3, PROTOCOL_ANY},
    {TProtocolFeature::pfBackupSetEntryEx, 4, PROTOCOL_ANY},
    {TProtocolFeature::pfLookup, 5, PROTOCOL_ANY},
    {TProtocolFeature::pfCatalogPartEx, 6, PROTOCOL_ANY},
    {TProtocolFeature::pfDiffRestore, 7, PROTOCOL_ANY},
    {TProtocolFeature::pfProtocol8, 8, PROTOCOL_ANY},
}};

std::uint8_t ProtocolLevelOf(std::uint16_t Major, std::uint16_t Minor) {
  if (Major == 1 && Minor <= 7) return static_cast<std::uint8_t>(Minor + 1);
  return PROTOCOL_ANY;
}

TConnection::TConnection(TActiveVyr& ActiveVyr) : FActiveVyr(ActiveVyr) {
  FTarn2BaseLib = std::make_unique<TKLXXMLLibrary>(
      TKLXXMLLibrary::TFromText(), ReadLibraryText(QNUtils::ModuleBaseDir() + LIBRARY_FILE));
  FFacade = std::make_unique<TCommFacade>(
      TEnvironment::GetMaxInBufferSize(), TEnvironment::GetMaxOutBufferSize(),
      TEnvironment::GetDeflateTrigger(), TEnvironment::GetConnectTimeOut(),
      TEnvironment::GetReadTimeOut(), TEnvironment::GetPingDelay(),
      TEnvironment::GetPerReadMaxSize(), TEnvironment::GetPerWriteMaxSize(), RootCertFileName(),
      true);
  FBackEnd = std::make_unique<TBackEnd>(*FFacade, *FTarn2BaseLib);
}

std::string TConnection::RootCertFileName() {
  // Paths have no short form here: the file's own name is what the TLS layer gets.
  const std::string file = QNUtils::ModuleBaseDir() + TEnvironment::GetRootCertFile();
  return QNUtils::TWin32File::FileExists(file) ? file : std::string();
}

void TConnection::FireProgress(TFileOperation Operation, std::int64_t Position,
                               std::int64_t EstimatedSize) {
  const TQNCoreOnProgressEvent handler = FActiveVyr.GetOnProgressEvent();
  if (handler) handler(this, Operation, Position, EstimatedSize);
}

bool TConnection::HasProtocolFeature(TProtocolFeature Feature) const {
  const int ordinal = static_cast<int>(Feature);
  if (ordinal < 1 || ordinal > static_cast<int>(PROTOCOL_FEATURES.size())) return false;
  const TProtocolFeaturesVersion& row = PROTOCOL_FEATURES[static_cast<std::size_t>(ordinal - 1)];
  QNUtils::QNAssert(row.Feature == Feature, "UConnection: the feature table is out of order");
  const std::uint8_t level = FActiveVyr.Get_Protocol();
  return level >= row.Lower && level <= row.Higher;
}

void TConnection::CheckProtocolFeature(TProtocolFeature Feature) const {
  if (!HasProtocolFeature(Feature)) {
    throw EKLXDeprecated(
        QNUtils::ResMsgFmt("ProtocolUnsupportedFeature", static_cast<int>(Feature)));
  }
}

}  // namespace QNCore
