// The proxy handshakes that turn a TCP connection to a proxy into a tunnel to the server:
// HTTP CONNECT (with Basic authorisation when a user is given), SOCKS4 (SOCKS4a for host
// names) and SOCKS5 (no authentication or user name and password). Re-entrant.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Socket/UTCPBlockSocket.h"

namespace QNPlatform {

// Runs Proxy's handshake over Socket (connected to the proxy) for a tunnel to Host:Port; every
// answer from the proxy is awaited at most TimeoutMs (0: no limit) and bounded in size. Raises
// ESynapseError naming the proxy's refusal or the malformed answer. Proxy.Kind must not be None.
void OpenProxyTunnel(TBlockSocket& Socket, const TSocketProxy& Proxy, const std::string& Host, std::uint16_t Port,
                     int TimeoutMs);

}  // namespace QNPlatform
