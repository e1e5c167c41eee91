// The client side as the tests build it: a connection facade with the default buffer sizes and
// generous time-outs, aimed at the test peer on 127.0.0.1, and the whole catalog read through the
// back-end client page by page.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CommLib/UFacade.h"
#include "QNCore/UBackEnd.h"

namespace QNTestPeer {

constexpr int TEST_TIMEOUT = 30000;

// Not connected yet. RootCertFile empty: the system's trust store.
std::unique_ptr<QNCore::TCommFacade> MakeTestFacade(int ReadTimeOut = TEST_TIMEOUT, int PingDelay = 600000,
                                                    const std::string& RootCertFile = "");
// Connected to 127.0.0.1:Port over plain TCP.
std::unique_ptr<QNCore::TCommFacade> ConnectTestFacade(std::uint16_t Port);

// Every record of the catalog pages, in the order they came.
struct TCatalogListing {
  QNCore::TFileSystemRecs FileSystems;
  QNCore::TDirectoryRecs Directories;
  QNCore::TFileRecs Files;
  QNCore::TVersionRecs Versions;
  QNCore::TBackupSetRecs BackupSets;
  QNCore::TBackupSetEntryRecs BackupSetEntries;
  int Pages = 0;
  int LastCode = 0;  // the result of the last GetCatalogPartEx
};
// Reads the catalog from the first page (no catalog hash offered) to the last, MaxRecs records a
// page at most.
TCatalogListing ReadCatalog(QNCore::TBackEnd& BackEnd, int MaxRecs);

}  // namespace QNTestPeer
