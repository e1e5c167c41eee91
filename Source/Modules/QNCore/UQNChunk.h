// A chunk: a slice of a file's contents with its keyed id, and its stored form, a nest of layers
// each led by a 16-bit little-endian header word: raw (01 00), zlib (00 01), AES-256-CBC (04 02).
// A stored chunk is one of raw, zlib(raw), AES(raw), AES(zlib(raw)); reading accepts exactly those
// and never inflates past the largest chunk. A chunk is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "CommLib/UPacketStreams.h"  // the zlib exception classes, shared with the packet layer
#include "QNCore/UQNChunkConfig.h"
#include "QNUtils/UExceptions.h"

namespace QNCore {

QN_DECLARE_EXCEPTION(EInvalidContainer, QNUtils::Exception);
// A stored chunk that is not one of the legal forms: bad header, layer order, size or padding.
QN_DECLARE_EXCEPTION(EQNChunkError, QNUtils::Exception);

inline constexpr std::uint16_t QN_CHUNK_RAW = 0x0001;
inline constexpr std::uint16_t QN_CHUNK_ZLIB = 0x0100;
inline constexpr std::uint16_t QN_CHUNK_AES = 0x0204;

// Which encoder writes the zlib layer: both give the zlib format at level 6 (ids cover the plain
// data, so no reader depends on the compressor's exact bytes); libdeflate is the faster.
enum class TZlibEncoder { Zlib, Libdeflate };

class TQNChunk {
 public:
  // A chunk holding ARowData (size = its length).
  TQNChunk(TQNConfig& AConfig, std::uint64_t AOffset, TBytes ARowData);
  // A chunk of ASize bytes without data, as if lightened.
  TQNChunk(TQNConfig& AConfig, std::uint64_t AOffset, std::size_t ASize);
  TQNChunk(const TQNChunk&) = delete;
  TQNChunk& operator=(const TQNChunk&) = delete;
  virtual ~TQNChunk() = default;

  // A chunk whose data are the payload of the stored bytes AData (see Read).
  static std::unique_ptr<TQNChunk> FromStorage(TQNConfig& AConfig, std::uint64_t AOffset, std::span<const std::uint8_t> AData);

  // The chunk id, computed once with the configuration's hasher. REQUIRES: data present at the
  // first request (EAssertionFailed otherwise).
  const TBytes& GetHash();
  // Drops the data, keeping size and id.
  void Lighten();
  bool IsLightened() const noexcept { return FSize != 0 && FData.empty(); }
  // Makes the data present; the base chunk cannot: a lightened one raises "Data Reload not defined.".
  virtual void EnsureData();

  // A lightened chunk raises EInvalidContainer "Attempt to get data from a ligthened chunk.".
  const TBytes& Data() const;
  void SetData(TBytes AData);
  // Data read again from the chunk's source: when the id is known, the data must still hash to
  // it (EQNChunkError otherwise), so that changed contents never travel under an old id.
  void SetReloadedData(TBytes AData);
  std::size_t GetSize() const noexcept { return FData.empty() ? FSize : FData.size(); }
  std::uint64_t Offset() const noexcept { return FOffset; }

  // The stored form (calls EnsureData first).
  TBytes Write(TZlibEncoder Encoder = TZlibEncoder::Libdeflate);
  // Clears id, offset and data, then unwraps AData. Raises EQNChunkError for an illegal layer
  // order, a damaged layer or data above the largest chunk size; EInvalidContainer for an unknown
  // header word or an AES layer without pass phrase; EZDecompressionError for a corrupt zlib
  // stream; ECipherException "Invalid file format" for a bad AES padding.
  void Read(std::span<const std::uint8_t> AData);

 protected:
  TQNConfig& Config() const noexcept { return FConfig; }

 private:
  TBytes FData;
  std::size_t FSize;
  std::uint64_t FOffset;
  TBytes FHashDigest;
  TQNConfig& FConfig;
};

}  // namespace QNCore
