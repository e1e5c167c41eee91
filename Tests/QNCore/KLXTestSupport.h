// Helpers of the stream, packet and KLX tests: byte vectors written as hexadecimal text, an
// output stream that keeps what it receives, and a scripted socket under the socket streams.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "CommLib/UMemory.h"
#include "CommLib/UPacketStreams.h"
#include "CommLib/UStreamEx.h"
#include "QNUtils/UExceptions.h"
#include "Platform/Socket/UBlockSocket.h"

namespace QNTest {

using TByteVector = std::vector<std::uint8_t>;

// "00 3C 61" -> {0x00, 0x3C, 0x61}; blanks are ignored.
inline TByteVector Hex(std::string_view Text) {
  TByteVector Bytes;
  int Half = -1;
  for (char C : Text) {
    int V;
    if (C >= '0' && C <= '9') V = C - '0';
    else if (C >= 'A' && C <= 'F') V = C - 'A' + 10;
    else if (C >= 'a' && C <= 'f') V = C - 'a' + 10;
    else continue;
    if (Half < 0) {
      Half = V;
    } else {
      Bytes.push_back(static_cast<std::uint8_t>(Half * 16 + V));
      Half = -1;
    }
  }
  return Bytes;
}

inline std::string ToHex(const TByteVector& Bytes) {
  static const char* Digits = "0123456789ABCDEF";
  std::string S;
  for (std::uint8_t B : Bytes) {
    if (!S.empty()) S += ' ';
    S += Digits[B >> 4];
    S += Digits[B & 15];
  }
  return S;
}

inline TByteVector Concat(std::initializer_list<TByteVector> Parts) {
  TByteVector All;
  for (const TByteVector& P : Parts) All.insert(All.end(), P.begin(), P.end());
  return All;
}

inline TByteVector Text(std::string_view S) { return TByteVector(S.begin(), S.end()); }

// "Class: message" of the suite's exception that Action raises, or "no exception".
template <class F>
std::string ErrorOf(F&& Action) {
  try {
    Action();
  } catch (const QNUtils::Exception& E) {
    return std::string(E.ClassName()) + ": " + E.Message();
  }
  return "no exception";
}

// Body as one plain packet: L = body size + 1 (big-endian), flag 00, the body.
inline TByteVector PlainPacket(const TByteVector& Body) {
  const auto L = static_cast<std::uint32_t>(Body.size() + 1);
  return Concat({{static_cast<std::uint8_t>(L >> 24), static_cast<std::uint8_t>(L >> 16),
                  static_cast<std::uint8_t>(L >> 8), static_cast<std::uint8_t>(L), 0},
                 Body});
}

// The client's input stack over fixed bytes, tight as the facade builds it.
struct TPacketInput {
  explicit TPacketInput(TByteVector Bytes) : Wire(std::move(Bytes)) {}
  TByteVector Wire;
  QNCore::TMemoryStreamEx Memory{Wire.data(), Wire.size()};
  QNCore::TPacketedInputStream Packets{Memory, true};
  QNCore::TInflateStream Inflate{Packets, true, 1 << 24};
};

// Keeps every byte written; takes at most MaxPerWrite bytes per Write (0: all), and counts the
// calls of Write and WriteBuffer.
class TMemoryOutput : public QNCore::TOutputStream {
 public:
  explicit TMemoryOutput(int MaxPerWrite = 0) : FMaxPerWrite(MaxPerWrite) {}
  int Write(const void* Buffer, int Count, int Offset) override {
    ++Writes;
    const int N = FMaxPerWrite > 0 ? std::min(Count, FMaxPerWrite) : Count;
    const auto* P = static_cast<const std::uint8_t*>(Buffer) + Offset;
    Bytes.insert(Bytes.end(), P, P + N);
    return N;
  }
  void WriteBuffer(const void* Buffer, int Count, int Offset, bool AllowKLXCompression = false) override {
    ++WriteBuffers;
    LastPermission = AllowKLXCompression;
    QNCore::TOutputStream::WriteBuffer(Buffer, Count, Offset, AllowKLXCompression);
  }
  TByteVector Bytes;
  int Writes = 0;
  int WriteBuffers = 0;
  bool LastPermission = false;

 private:
  int FMaxPerWrite;
};

// A socket that serves Input in pieces of at most PieceSize bytes, then reports the peer's close
// (or stays silent when Silent is set); it keeps what is sent.
class TScriptedSocket : public QNPlatform::TBlockSocket {
 public:
  bool CanRead(int) override { return !(Silent && FPos >= Input.size()); }
  int RecvBuffer(void* Buffer, int Count) override {
    const std::size_t N = std::min({static_cast<std::size_t>(Count), PieceSize, Input.size() - FPos});
    std::memcpy(Buffer, Input.data() + FPos, N);
    FPos += N;
    return static_cast<int>(N);
  }
  int SendBuffer(const void* Buffer, int Count) override {
    if (RefuseSend) return 0;
    const auto* P = static_cast<const std::uint8_t*>(Buffer);
    Sent.insert(Sent.end(), P, P + Count);
    return Count;
  }
  void CloseSocket() noexcept override {}

  TByteVector Input;
  TByteVector Sent;
  std::size_t PieceSize = 1 << 20;
  bool Silent = false;
  bool RefuseSend = false;

 private:
  std::size_t FPos = 0;
};

}  // namespace QNTest
