// Helpers shared by the chunk-store suites: deterministic pseudo-random bytes (the generator the
// cut-point script in Tests/Data/Chunks uses), an in-memory stream, and the check that opening a
// named pipe fails at once; the temporary folder is the common one.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "Common/TTestFolder.h"
#include "Platform/Stream/UStream.h"
#include "QNUtils/UExceptions.h"

namespace QNCoreTest {

// SplitMix64, each output word little-endian: same bytes as splitmix64_bytes() of the script.
inline std::vector<std::uint8_t> PseudoRandomBytes(std::uint64_t Seed, std::size_t Size) {
  std::vector<std::uint8_t> out(Size);
  std::uint64_t state = Seed;
  for (std::size_t i = 0; i < Size; i += 8) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    for (std::size_t j = 0; j < 8 && i + j < Size; ++j) out[i + j] = static_cast<std::uint8_t>(z >> (8 * j));
  }
  return out;
}

inline std::vector<std::uint8_t> Bytes(std::initializer_list<int> Values) {
  std::vector<std::uint8_t> out;
  for (int v : Values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// A stream over bytes held in memory; Data may change between reads (a file that changes).
class TMemoryTestStream final : public QNPlatform::TStream {
 public:
  explicit TMemoryTestStream(std::vector<std::uint8_t> AData) : Data(std::move(AData)) {}
  std::size_t Read(void* Buffer, std::size_t Count) override {
    const std::size_t n = Position_ >= Data.size() ? 0 : std::min(Count, Data.size() - Position_);
    if (n) std::memcpy(Buffer, Data.data() + Position_, n);
    Position_ += n;
    return n;  // fewer than Count only at the end, as the stream contract says
  }
  std::uint64_t Seek(std::int64_t Offset, QNPlatform::TSeekOrigin Origin) override {
    const std::int64_t base = Origin == QNPlatform::TSeekOrigin::soBeginning ? 0
                              : Origin == QNPlatform::TSeekOrigin::soCurrent ? static_cast<std::int64_t>(Position_)
                                                                              : static_cast<std::int64_t>(Data.size());
    Position_ = static_cast<std::size_t>(base + Offset);
    return Position_;
  }
  std::uint64_t Size() override { return Data.size(); }

  std::vector<std::uint8_t> Data;

 private:
  std::size_t Position_ = 0;
};

// Runs Open, which opens the named pipe Fifo and must raise QNUtils::EOSError without waiting,
// and returns the error's message ("accepted" when it did not raise). Should the open wait for a
// writer, this becomes that writer after a generous wait, so that the test fails, not hangs.
inline std::string RefusalOfNamedPipe(const std::string& Fifo, const std::function<void()>& Open) {
  auto outcome = std::async(std::launch::async, [&Open]() -> std::string {
    try {
      Open();
      return "accepted";
    } catch (const QNUtils::EOSError& e) {
      return e.what();
    }
  });
  if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the open of a named pipe waits for a writer";
    const int writer = ::open(Fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);  // the reader's open has returned; its reads see the end
  }
  return outcome.get();
}

}  // namespace QNCoreTest
