// The client side as the tests build it: a connection facade with the default buffer sizes and
// generous time-outs, aimed at the test peer on 127.0.0.1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CommLib/UFacade.h"

namespace QNTestPeer {

constexpr int TEST_TIMEOUT = 30000;

// Not connected yet. RootCertFile empty: the system's trust store.
std::unique_ptr<QNCore::TCommFacade> MakeTestFacade(int ReadTimeOut = TEST_TIMEOUT, int PingDelay = 600000,
                                                    const std::string& RootCertFile = "");
// Connected to 127.0.0.1:Port over plain TCP.
std::unique_ptr<QNCore::TCommFacade> ConnectTestFacade(std::uint16_t Port);

}  // namespace QNTestPeer
