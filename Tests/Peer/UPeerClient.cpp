#include "Peer/UPeerClient.h"

namespace QNTestPeer {

std::unique_ptr<QNCore::TCommFacade> MakeTestFacade(int ReadTimeOut, int PingDelay, const std::string& RootCertFile) {
  return std::make_unique<QNCore::TCommFacade>(10485760, 10485760, 50, TEST_TIMEOUT, ReadTimeOut, PingDelay, 16384,
                                               16384, RootCertFile, true);
}

std::unique_ptr<QNCore::TCommFacade> ConnectTestFacade(std::uint16_t Port) {
  auto facade = MakeTestFacade();
  facade->Connect("127.0.0.1", Port, false, QNCore::TProxyMode::pmNoProxy, "", 0, "", "");
  return facade;
}

TCatalogListing ReadCatalog(QNCore::TBackEnd& BackEnd, int MaxRecs) {
  TCatalogListing all;
  const auto append = [](auto& To, const auto& From) { To.insert(To.end(), From.begin(), From.end()); };
  for (bool next = false;; next = true) {
    QNCore::TFileSystemRecs fs;
    QNCore::TDirectoryRecs dirs;
    QNCore::TFileRecs files;
    QNCore::TVersionRecs versions;
    QNCore::TBackupSetRecs sets;
    QNCore::TBackupSetEntryRecs entries;
    all.LastCode = BackEnd.GetCatalogPartEx(next ? QNCore::TKLXVariant() : QNCore::TKLXVariant::Null(), next, MaxRecs,
                                            fs, dirs, files, versions, sets, entries);
    ++all.Pages;
    append(all.FileSystems, fs);
    append(all.Directories, dirs);
    append(all.Files, files);
    append(all.Versions, versions);
    append(all.BackupSets, sets);
    append(all.BackupSetEntries, entries);
    if (all.LastCode != QNCore::TBackEnd::GCP_OK) return all;
  }
}

}  // namespace QNTestPeer
