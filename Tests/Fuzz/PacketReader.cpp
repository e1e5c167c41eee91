// Feeds arbitrary bytes to the packet reader stack as a peer would send them: every outcome must
// be served bytes or a clean error of the suite, never a crash, a hang or a large allocation.
#include <cstddef>
#include <cstdint>

#include "CommLib/UMemory.h"
#include "CommLib/UPacketStreams.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  if (Size < 1) return 0;
  // The first byte picks the read pattern; the rest is the byte stream.
  const std::uint8_t Pattern = Data[0];
  QNCore::TMemoryStreamEx Bytes(Data + 1, Size - 1);
  QNCore::TPacketedInputStream Packets(Bytes, true);
  QNCore::TInflateStream Inflate(Packets, (Pattern & 1) != 0, 1 << 20);
  std::uint8_t Buffer[4096];
  try {
    for (int Round = 0; Round < 64; ++Round) {
      const int Count = 1 + (Pattern >> 1) * (Round + 1) % static_cast<int>(sizeof Buffer);
      if (Round % 5 == 4) Inflate.Skip();
      else if (Inflate.ReadBuffer(Buffer, Count, 0) == 0 && Bytes.BytesLeft() == 0) break;
    }
  } catch (const QNUtils::Exception&) {
    // Refused input: what a malformed packet must give.
  }
  return 0;
}
