// Chunk types and their table, the file-mask table that picks a chunk type from a file name
// (built-in rows, then a profile's rows from its "ChunkerTypeFilters" text), the pass-phrase hash
// levels, and TQNConfig, the per-file configuration handing out the splitter, hasher and chunk key.
// Tables are read-only; a TQNConfig is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FastCDC/USplitter.h"
#include "QNCore/UQNHash.h"

namespace QNCore {

enum class TQNChunkType : std::uint8_t {
  NULL_CHUNK = 0,
  FIXED_64K_MD5 = 1,
  FIXED_4M_MD5 = 2,
  FIXED_64K_XXHASH = 3,
  FIXED_1M_XXHASH = 4,
  FIXED_4M_XXHASH = 5,
  DYNAMIC_FCDC_1M_2_XXHASH = 6,
  DYNAMIC_FCDC_2M_1_XXHASH = 7,
  DYNAMIC_FCDC_4M_1_XXHASH = 8,
};
// What FromName gives for an unknown name (callers test for it).
inline constexpr auto INVALID_CHUNK_TYPE = static_cast<TQNChunkType>(255);

enum class TQNChunkSplitter : std::uint8_t {
  NULL_SPLITTER = 0,
  FIXED_64K = 1,
  FIXED_1M = 2,
  FIXED_4M = 3,
  DYNAMIC_FCDC_1M_2 = 4,
  DYNAMIC_FCDC_2M_1 = 5,
  DYNAMIC_FCDC_4M_1 = 6,
};

struct TQNChunkTypeRow {
  const char* Name;
  TQNChunkSplitter Splitter;
  TQNHashType Hash;
  std::int32_t TypeId;  // what the server and the catalog know
  std::uint32_t AvgBlockSize;
  std::uint32_t MaxBlockSize;
  bool Legacy;
};
extern const std::array<TQNChunkTypeRow, 9> QN_CHUNK_TYPES;
// The largest chunk any type cuts: the bound of every stored chunk's plain data.
std::uint32_t MaxChunkSizeOfAllTypes() noexcept;

struct TQNChunkTypeHelper {
  // The first row with that type id; none raises EArgumentException "%d is not a valid value for TQNChunkType".
  static TQNChunkType FromTypeId(int AValue);
  // The type whose name equals AValue ignoring case; INVALID_CHUNK_TYPE when none.
  static TQNChunkType FromName(std::string_view AValue);
  // Row of a valid type; REQUIRES: not INVALID_CHUNK_TYPE (EAssertionFailed otherwise).
  static const TQNChunkTypeRow& Row(TQNChunkType AType);
  static std::string ToString(TQNChunkType AType) { return Row(AType).Name; }
  static int GetTypeId(TQNChunkType AType) { return Row(AType).TypeId; }
  static int GetAvgBlockSize(TQNChunkType AType) { return static_cast<int>(Row(AType).AvgBlockSize); }
  static int GetMaxBlockSize(TQNChunkType AType) { return static_cast<int>(Row(AType).MaxBlockSize); }
  static bool IsLegacy(TQNChunkType AType) { return Row(AType).Legacy; }
};

struct TQNChunkerAssocItem {
  std::string FileFilter;  // a file-name mask
  TQNChunkType Chunker;
  bool operator==(const TQNChunkerAssocItem&) const = default;
};
using TQNChunkerAssocItemArray = std::vector<TQNChunkerAssocItem>;

class TQNChunkerTypeFactory {
 public:
  explicit TQNChunkerTypeFactory(TQNChunkerAssocItemArray AProfileChunkerAssocArray);

  // A fresh copy of the 14 built-in rows.
  static TQNChunkerAssocItemArray DefaultChunkerAssocArray();
  // The last matching row wins: default rows first, then the profile's.
  TQNChunkType GetChunkerType(std::string_view APath) const;
  // Runs Rows over the file-name part of APath (after the last "/") from AStart. Masks match as
  // the profile's file filters do (QNShellHelper::TFileMask: "*", "?", "[set]", letters without
  // case); a mask the matcher rejects is logged and skipped.
  static TQNChunkType GetChunkerTypeFrom(std::string_view APath, const TQNChunkerAssocItemArray& Rows,
                                         TQNChunkType AStart);
  const TQNChunkerAssocItemArray& UserChunkerAssocArray() const noexcept { return FUserRows; }

  // The rows of a "ChunkerTypeFilters" text ("mask=TYPE" items joined by "|"); an unknown or
  // empty type name is logged and its row dropped.
  static TQNChunkerAssocItemArray ParseChunkerTypeFilters(std::string_view Text);
  // The text the settings page writes: rows joined by "|", no trailing separator.
  static std::string ChunkerTypeFiltersText(const TQNChunkerAssocItemArray& Rows);

 private:
  TQNChunkerAssocItemArray FUserRows;
};

// The HMAC key of the chunk-key derivation. Every chunk id and AES key of stored data depends on
// it, so it is one fixed value for all installations; it lives here, named, rather than inside code.
inline constexpr std::array<std::uint8_t, 11> CHUNK_KEY_HMAC_CONSTANT = {'Q', 'u', 'e', 'n', 'l', 'a',
                                                                          'r', '-', 'C', 'K', '1'};

// Pass-phrase hash levels (upper-case hex, 32 characters): level 1 is the MD5 of the UTF-8 pass
// phrase; each next level is the MD5 of the 16 bytes the previous level denotes.
std::string UTFMD5HexPassPhraseOf(std::string_view PassPhrase);
std::string NextPassPhraseLevel(std::string_view LevelHex);

struct TSplitterFactory {
  // NULL_SPLITTER (or any other value) raises EArgumentException "Invalid chunker type".
  static ISplitterCutterPtr GetCutterInterface(TQNChunkSplitter AValue);
};

class TQNConfig {
 public:
  TQNConfig() = default;
  TQNConfig(const TQNConfig&) = delete;
  TQNConfig& operator=(const TQNConfig&) = delete;

  TQNChunkType ChunkType() const noexcept { return FChunkType; }
  void SetChunkType(TQNChunkType AValue);
  TQNChunkSplitter SplitterType() const noexcept { return FSplitterType; }
  TQNHashType HashType() const noexcept { return FHashType; }

  // The level-1 pass-phrase hash, empty when the file is not encrypted; setting it drops the cached key.
  const std::string& UTFMD5HexPassPhrase() const noexcept { return FUTFMD5HexPassPhrase; }
  void SetMD5HexPassPhrase(std::string AValue);
  bool HasPassPhrase() const noexcept { return !FUTFMD5HexPassPhrase.empty(); }

  bool Compress() const noexcept { return FCompress; }
  void SetCompress(bool AValue) noexcept { FCompress = AValue; }

  // Empty without a pass phrase; else HMAC-SHA256(CHUNK_KEY_HMAC_CONSTANT, the 16 bytes of the
  // level-1 hash), computed once and cached. A level-1 text that is not 32 hex characters raises.
  const TBytes& Key_HMAC256();
  // Created on first call with the key of that moment; later calls return the same hasher, so
  // set the chunk type and the pass phrase before the first chunk is hashed.
  TQNHasher& GetHasher();
  // A new splitter over the cutter of the configuration's splitter type.
  std::unique_ptr<TStreamSplitter> NewSplitter() const;

 private:
  TQNChunkType FChunkType = TQNChunkType::NULL_CHUNK;
  TQNChunkSplitter FSplitterType = TQNChunkSplitter::NULL_SPLITTER;
  TQNHashType FHashType = TQNHashType::QNH_MD5;
  std::string FUTFMD5HexPassPhrase;
  bool FCompress = false;
  TBytes FKey;
  bool FKeyReady = false;
  std::unique_ptr<TQNHasher> FHasher;
};

}  // namespace QNCore
