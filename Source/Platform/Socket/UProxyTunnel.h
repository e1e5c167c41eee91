// The proxy handshakes that turn a TCP connection to a proxy into a tunnel to the server:
// HTTP CONNECT (with Basic authorisation when a user is given), SOCKS4 (SOCKS4a for host
// names) and SOCKS5 (no authentication or user name and password). Re-entrant.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Socket/UTCPBlockSocket.h"

namespace QNPlatform {

// Runs Proxy's handshake over Socket (connected to the proxy) for a tunnel to Host:Port. The
// proxy's whole answer (every answer of the handshake together) must arrive within TimeoutMs
// (0: no limit), however it is cut, and is bounded in size; the bytes that follow it stay unread.
// Raises ESynapseError naming the proxy's refusal, the malformed answer or the time-out.
// Proxy.Kind must not be None.
void OpenProxyTunnel(TPeekSocket& Socket, const TSocketProxy& Proxy, const std::string& Host, std::uint16_t Port,
                     int TimeoutMs);

}  // namespace QNPlatform
