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

}  // namespace QNTestPeer
