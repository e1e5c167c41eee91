#include "QNCore/UQNChunk.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "QNCore/UCipherUtils.h"
#include "QNUtils/UFormat.h"
#include "QNUtils/UMessages.h"

namespace QNCore {

namespace {

constexpr std::size_t HEADER_SIZE = 2;
constexpr int ZLIB_LEVEL = 6;

void PutHeader(std::uint8_t* P, std::uint16_t Word) noexcept {
  P[0] = static_cast<std::uint8_t>(Word);
  P[1] = static_cast<std::uint8_t>(Word >> 8);
}

std::uint16_t GetHeader(const std::uint8_t* P) noexcept { return static_cast<std::uint16_t>(P[0] | (P[1] << 8)); }

const char* LayerName(std::uint16_t Word) noexcept {
  switch (Word) {
    case QN_CHUNK_RAW:
      return "raw";
    case QN_CHUNK_ZLIB:
      return "zlib";
    default:
      return "AES";
  }
}

// The zlib layer of Raw when it is strictly shorter than Raw, else empty. Both encoders get their
// worst-case bound as room and the sizes are compared afterwards: libdeflate refuses to write into
// a buffer without slack, so a buffer cut at the raw size would lose layers a few bytes shorter.
TBytes CompressLayer(const TBytes& Raw, TZlibEncoder Encoder) {
  TBytes out;
  std::size_t written = 0;
  if (Encoder == TZlibEncoder::Libdeflate) {
    struct TFree {
      void operator()(libdeflate_compressor* C) const noexcept { libdeflate_free_compressor(C); }
    };
    // One compressor per thread: its allocation costs more than compressing a small chunk.
    thread_local std::unique_ptr<libdeflate_compressor, TFree> compressor(libdeflate_alloc_compressor(ZLIB_LEVEL));
    if (!compressor) throw EZCompressionError("insufficient memory");
    out.resize(HEADER_SIZE + libdeflate_zlib_compress_bound(compressor.get(), Raw.size()));
    written = libdeflate_zlib_compress(compressor.get(), Raw.data(), Raw.size(), out.data() + HEADER_SIZE,
                                       out.size() - HEADER_SIZE);
    QNUtils::QNAssert(written != 0, "UQNChunk: libdeflate's output exceeds its own bound");
  } else {
    z_stream zs{};
    int rc = deflateInit(&zs, ZLIB_LEVEL);
    if (rc != Z_OK) throw EZCompressionError(zError(rc));
    struct TEnd {
      z_stream& S;
      ~TEnd() { deflateEnd(&S); }
    } end{zs};
    out.resize(HEADER_SIZE + deflateBound(&zs, static_cast<uLong>(Raw.size())));
    zs.next_in = const_cast<Bytef*>(Raw.data());
    zs.avail_in = static_cast<uInt>(Raw.size());
    zs.next_out = out.data() + HEADER_SIZE;
    zs.avail_out = static_cast<uInt>(out.size() - HEADER_SIZE);
    rc = deflate(&zs, Z_FINISH);
    // With its bound as room one call ends the stream; anything else is an error.
    if (rc != Z_STREAM_END) throw EZCompressionError(zError(rc));
    written = zs.total_out;
  }
  if (HEADER_SIZE + written >= Raw.size()) return {};
  PutHeader(out.data(), QN_CHUNK_ZLIB);
  out.resize(HEADER_SIZE + written);
  return out;
}

// Inflates a zlib stream that must decode to at most Limit bytes and end exactly at its input's end.
TBytes InflateBounded(std::span<const std::uint8_t> In, std::size_t Limit) {
  // No zlib stream of at most Limit bytes is longer than zlib's bound for Limit bytes (this also
  // keeps sizes inside zlib's 32-bit counters).
  if (In.size() > compressBound(static_cast<uLong>(Limit))) throw EQNChunkError(QNUtils::ResMsgFmt("ChunkTooLarge", static_cast<std::int64_t>(Limit)));
  z_stream zs{};
  int rc = inflateInit(&zs);
  if (rc != Z_OK) throw EZDecompressionError(zError(rc));
  struct TEnd {
    z_stream& S;
    ~TEnd() { inflateEnd(&S); }
  } end{zs};
  zs.next_in = const_cast<Bytef*>(In.data());
  zs.avail_in = static_cast<uInt>(In.size());
  // Grow with the output actually produced, never to the limit at once.
  TBytes out(std::min(Limit + 1, std::max<std::size_t>(In.size() * 4, 65536)));
  for (;;) {
    zs.next_out = out.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR)
      throw EZDecompressionError(zs.msg ? zs.msg : zError(rc));
    if (zs.total_out > Limit)
      throw EQNChunkError(QNUtils::ResMsgFmt("ChunkTooLarge", static_cast<std::int64_t>(Limit)));
    if (zs.avail_in == 0 && zs.avail_out != 0)  // input ended before the stream did
      throw EZDecompressionError(QNUtils::ResMsgFmt("ChunkBadSize", "zlib", "truncated stream"));
    if (zs.avail_out == 0) out.resize(std::min(Limit + 1, out.size() * 2));
  }
  if (zs.total_out > Limit) throw EQNChunkError(QNUtils::ResMsgFmt("ChunkTooLarge", static_cast<std::int64_t>(Limit)));
  if (zs.avail_in != 0) throw EQNChunkError(QNUtils::ResMsgFmt("ChunkBadSize", "zlib", "bytes after the stream"));
  out.resize(zs.total_out);
  return out;
}

}  // namespace

TQNChunk::TQNChunk(TQNConfig& AConfig, std::uint64_t AOffset, TBytes ARowData)
    : FData(std::move(ARowData)), FSize(FData.size()), FOffset(AOffset), FConfig(AConfig) {}

TQNChunk::TQNChunk(TQNConfig& AConfig, std::uint64_t AOffset, std::size_t ASize)
    : FSize(ASize), FOffset(AOffset), FConfig(AConfig) {}

std::unique_ptr<TQNChunk> TQNChunk::FromStorage(TQNConfig& AConfig, std::uint64_t AOffset,
                                                std::span<const std::uint8_t> AData) {
  auto chunk = std::make_unique<TQNChunk>(AConfig, AOffset, TBytes());
  chunk->Read(AData);
  chunk->FOffset = AOffset;
  return chunk;
}

const TBytes& TQNChunk::GetHash() {
  if (FHashDigest.empty()) {
    QNUtils::QNAssert(!IsLightened(), "UQNChunk: a chunk is hashed while its data are present");
    FHashDigest = FConfig.GetHasher().BlockHash(FData.data(), FData.size());
  }
  return FHashDigest;
}

void TQNChunk::Lighten() {
  if (FData.empty()) return;
  FSize = FData.size();
  TBytes().swap(FData);
}

void TQNChunk::EnsureData() {
  if (IsLightened()) throw QNUtils::Exception("Data Reload not defined.");
}

const TBytes& TQNChunk::Data() const {
  if (IsLightened()) throw EInvalidContainer("Attempt to get data from a ligthened chunk.");
  return FData;
}

void TQNChunk::SetData(TBytes AData) {
  FData = std::move(AData);
  FSize = FData.size();
}

void TQNChunk::SetReloadedData(TBytes AData) {
  if (!FHashDigest.empty() && (AData.size() != FSize || FConfig.GetHasher().BlockHash(AData.data(), AData.size()) != FHashDigest))
    throw EQNChunkError(QNUtils::ResMsgFmt("ChunkIdMismatch", FOffset));
  SetData(std::move(AData));
}

TBytes TQNChunk::Write(TZlibEncoder Encoder) {
  EnsureData();
  TBytes layer(HEADER_SIZE + FData.size());
  PutHeader(layer.data(), QN_CHUNK_RAW);
  std::copy(FData.begin(), FData.end(), layer.begin() + HEADER_SIZE);
  if (FConfig.Compress()) {
    TBytes zlib = CompressLayer(layer, Encoder);
    if (!zlib.empty()) layer.swap(zlib);
  }
  if (!FConfig.HasPassPhrase()) return layer;
  TBytes out(HEADER_SIZE + AES_DataSize(layer.size()));
  PutHeader(out.data(), QN_CHUNK_AES);
  AES_Encrypt(layer.data(), out.data() + HEADER_SIZE, layer.size(), FConfig.Key_HMAC256());
  return out;
}

void TQNChunk::Read(std::span<const std::uint8_t> AData) {
  FHashDigest.clear();
  FOffset = 0;
  FData.clear();
  FSize = 0;
  const std::size_t limit = MaxChunkSizeOfAllTypes();
  // The layers allowed next, from the outside in: AES, then zlib, then raw.
  bool aesAllowed = true, zlibAllowed = true;
  std::uint16_t outer = QN_CHUNK_AES;
  TBytes layer;  // the current inner layer once one was unwrapped
  std::span<const std::uint8_t> bytes = AData;
  for (;;) {
    if (bytes.size() <= HEADER_SIZE) throw EQNChunkError("No QNCHunkHeader in Data");
    const std::uint16_t word = GetHeader(bytes.data());
    const std::span<const std::uint8_t> payload = bytes.subspan(HEADER_SIZE);
    if (word == QN_CHUNK_RAW) {
      if (payload.size() > limit) throw EQNChunkError(QNUtils::ResMsgFmt("ChunkTooLarge", static_cast<std::int64_t>(limit)));
      SetData(TBytes(payload.begin(), payload.end()));
      return;
    }
    if (word == QN_CHUNK_ZLIB) {
      if (!zlibAllowed) throw EQNChunkError(QNUtils::ResMsgFmt("ChunkLayerNotAllowed", LayerName(outer), "zlib"));
      layer = InflateBounded(payload, limit + HEADER_SIZE);
      aesAllowed = zlibAllowed = false;
    } else if (word == QN_CHUNK_AES) {
      if (!aesAllowed) throw EQNChunkError(QNUtils::ResMsgFmt("ChunkLayerNotAllowed", LayerName(outer), "AES"));
      if (!FConfig.HasPassPhrase()) throw EInvalidContainer("Missing passphrase for decryt chunk.");
      // The AES form of the largest legal inner layer bounds what is worth decrypting.
      if (payload.size() > AES_DataSize(limit + HEADER_SIZE))
        throw EQNChunkError(QNUtils::ResMsgFmt("ChunkTooLarge", static_cast<std::int64_t>(limit)));
      if (payload.size() % 16 != 0 || payload.size() < 32)
        throw EQNChunkError(QNUtils::ResMsgFmt("ChunkBadSize", "AES", "not a whole number of blocks"));
      TBytes plain(payload.size());
      plain.resize(AES_Decrypt(payload.data(), plain.data(), payload.size(), FConfig.Key_HMAC256()));
      layer.swap(plain);
      aesAllowed = false;
    } else {
      throw EInvalidContainer(QNUtils::Format("%04X is not a valid chunk type.", static_cast<int>(word)));
    }
    outer = word;
    bytes = layer;
  }
}

}  // namespace QNCore
