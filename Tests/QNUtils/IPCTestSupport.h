// Helpers of the IPC tests of every suite: bytes written out by hand ("0E 00 ...", ASCII texts
// as UTF-16LE, little-endian lengths), a connection of raw bytes for what a well-behaved client
// never sends, and a bare listener for servers that misbehave. Each object belongs to one thread.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "Platform/IPC/UIPCSocket.h"
#include "Platform/Process/UFileDescriptor.h"

namespace QNTests {

using Bytes = std::vector<std::uint8_t>;

inline constexpr int IPC_TEST_TIMEOUT_MS = 30000;

// "0E 00 ..." to bytes.
inline Bytes Hex(const std::string& Text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < Text.size(); ++i) {
    if (Text[i] == ' ') continue;
    out.push_back(static_cast<std::uint8_t>(std::stoul(Text.substr(i, 2), nullptr, 16)));
    ++i;
  }
  return out;
}

// An ASCII text as UTF-16LE, written out independently of the codec under test.
inline Bytes Wide(const std::string& Ascii) {
  Bytes out;
  for (const char c : Ascii) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

inline Bytes Join(std::initializer_list<Bytes> Parts) {
  Bytes out;
  for (const Bytes& part : Parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes Le64(std::int64_t Value) {
  Bytes out;
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(Value) >> (8 * i)));
  return out;
}

// Worked out by hand: a "status" request whose ID is "12:00".
inline const Bytes STATUS_REQUEST =
    Join({Hex("0A 00 00 00 00 00 00 00"), Wide("12:00"), Hex("26 00 00 00 00 00 00 00"),
          Hex("0E 00 00 00"), Wide(".action"), Hex("0C 00 00 00 00 00 00 00"), Wide("status")});
// Its reply: empty ID, ".result" 2, "wk" 1, "wj" 3, "ws" 6.
inline const Bytes STATUS_REPLY =
    Join({Hex("00 00 00 00 00 00 00 00"), Hex("5A 00 00 00 00 00 00 00"),  //
          Hex("0E 00 00 00"), Wide(".result"), Hex("04 00 00 00 00 00 00 00 02 00 00 00"),
          Hex("04 00 00 00"), Wide("wk"), Hex("04 00 00 00 00 00 00 00 01 00 00 00"),
          Hex("04 00 00 00"), Wide("wj"), Hex("04 00 00 00 00 00 00 00 03 00 00 00"),
          Hex("04 00 00 00"), Wide("ws"), Hex("04 00 00 00 00 00 00 00 06 00 00 00")});

class TRawConnection {
 public:
  explicit TRawConnection(const std::string& Path)
      : FSocket(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_un address = QNPlatform::IPCSocketAddress(Path);
    FConnected =
        connect(FSocket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  // A connection the listener Listener accepted.
  explicit TRawConnection(int Accepted) : FSocket(Accepted), FConnected(Accepted >= 0) {}
  bool Connected() const { return FConnected; }
  int Fd() const { return FSocket.Get(); }
  void Send(const Bytes& Data) {
    ASSERT_EQ(send(FSocket.Get(), Data.data(), Data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(Data.size()));
  }
  // Count bytes, fewer when the other end closes first or IPC_TEST_TIMEOUT_MS passes.
  Bytes Receive(std::size_t Count) {
    Bytes out(Count);
    std::size_t got = 0;
    while (got < Count) {
      pollfd entry{FSocket.Get(), POLLIN, 0};
      if (poll(&entry, 1, IPC_TEST_TIMEOUT_MS) != 1) break;
      const ssize_t n = recv(FSocket.Get(), out.data() + got, Count - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }
  // True once the other end has closed (waited for at most IPC_TEST_TIMEOUT_MS).
  bool ClosedByPeer() {
    pollfd entry{FSocket.Get(), POLLIN, 0};
    if (poll(&entry, 1, IPC_TEST_TIMEOUT_MS) != 1) return false;
    char byte;
    const ssize_t n = recv(FSocket.Get(), &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  QNPlatform::TFileDescriptor FSocket;
  bool FConnected = false;
};

// A bare listening socket at Path (its folder must exist), with Backlog waiting connections.
class TRawListener {
 public:
  TRawListener(const std::string& Path, int Backlog)
      : FSocket(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_un address = QNPlatform::IPCSocketAddress(Path);
    FListening =
        bind(FSocket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        listen(FSocket.Get(), Backlog) == 0;
  }
  bool Listening() const { return FListening; }
  // The next connection, waited for at most IPC_TEST_TIMEOUT_MS; -1 when none came.
  int Accept() {
    pollfd entry{FSocket.Get(), POLLIN, 0};
    if (poll(&entry, 1, IPC_TEST_TIMEOUT_MS) != 1) return -1;
    return accept4(FSocket.Get(), nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  QNPlatform::TFileDescriptor FSocket;
  bool FListening = false;
};

}  // namespace QNTests
