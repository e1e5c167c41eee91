#include "QNCore/UQNChunkConfig.h"

#include <algorithm>

#include "FastCDC/USplitter.FastCDC2020.h"
#include "FastCDC/Usplitter.Fixed.h"
#include "QNCore/UCipherUtils.h"
#include "QNCore/UMd5.h"
#include "QNShellHelper/UFilters.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/UFormat.h"
#include "QNUtils/ULogger.h"
#include "QNUtils/UUtils.h"

namespace QNCore {

using enum TQNChunkType;
using enum TQNChunkSplitter;
using enum TQNHashType;

const std::array<TQNChunkTypeRow, 9> QN_CHUNK_TYPES = {{
    {"NULL_CHUNK", NULL_SPLITTER, QNH_MD5, 0, 0, 0, true},
    {"FIXED_64K_MD5", FIXED_64K, QNH_MD5, 65536, 65536, 65536, true},
    {"FIXED_4M_MD5", FIXED_4M, QNH_MD5, 4194304, 4194304, 4194304, true},
    {"FIXED_64K_XXHASH", FIXED_64K, QNH_XXH3_128, -1, 65536, 65536, false},
    {"FIXED_1M_XXHASH", FIXED_1M, QNH_XXH3_128, -2, 1048576, 1048576, false},
    {"FIXED_4M_XXHASH", FIXED_4M, QNH_XXH3_128, -3, 4194304, 4194304, false},
    {"DYNAMIC_FCDC_1M_2_XXHASH", DYNAMIC_FCDC_1M_2, QNH_XXH3_128, -100, 1048576, 2097152, false},
    {"DYNAMIC_FCDC_2M_1_XXHASH", DYNAMIC_FCDC_2M_1, QNH_XXH3_128, -101, 2097152, 4194304, false},
    {"DYNAMIC_FCDC_4M_1_XXHASH", DYNAMIC_FCDC_4M_1, QNH_XXH3_128, -102, 4194304, 8388608, false},
}};

std::uint32_t MaxChunkSizeOfAllTypes() noexcept {
  std::uint32_t result = 0;
  for (const auto& row : QN_CHUNK_TYPES) result = std::max(result, row.MaxBlockSize);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Chunk type helper

TQNChunkType TQNChunkTypeHelper::FromTypeId(int AValue) {
  for (std::size_t i = 0; i < QN_CHUNK_TYPES.size(); ++i)
    if (QN_CHUNK_TYPES[i].TypeId == AValue) return static_cast<TQNChunkType>(i);
  throw QNUtils::EArgumentException(QNUtils::Format("%d is not a valid value for TQNChunkType", AValue));
}

TQNChunkType TQNChunkTypeHelper::FromName(std::string_view AValue) {
  for (std::size_t i = 0; i < QN_CHUNK_TYPES.size(); ++i)
    if (QNUtils::SameText(QN_CHUNK_TYPES[i].Name, AValue)) return static_cast<TQNChunkType>(i);
  return INVALID_CHUNK_TYPE;
}

const TQNChunkTypeRow& TQNChunkTypeHelper::Row(TQNChunkType AType) {
  const auto index = static_cast<std::size_t>(AType);
  QNUtils::QNAssert(index < QN_CHUNK_TYPES.size(), "UQNChunkConfig: invalid chunk type");
  return QN_CHUNK_TYPES[index];
}

// ---------------------------------------------------------------------------------------------
// File masks

TQNChunkerTypeFactory::TQNChunkerTypeFactory(TQNChunkerAssocItemArray AProfileChunkerAssocArray)
    : FUserRows(std::move(AProfileChunkerAssocArray)) {}

TQNChunkerAssocItemArray TQNChunkerTypeFactory::DefaultChunkerAssocArray() {
  TQNChunkerAssocItemArray rows = {{"*", FIXED_4M_MD5}};
  for (const char* mask : {"*.vbk", "*.vrb", "*.vib", "*.tib*", "*.zip", "*.rar", "*.tar", "*.7z", "*.gz", "*.z",
                           "*.bak", "*.tar", "*.dump"})
    rows.push_back({mask, DYNAMIC_FCDC_4M_1_XXHASH});
  return rows;
}

TQNChunkType TQNChunkerTypeFactory::GetChunkerType(std::string_view APath) const {
  static const TQNChunkerAssocItemArray defaults = DefaultChunkerAssocArray();
  return GetChunkerTypeFrom(APath, FUserRows, GetChunkerTypeFrom(APath, defaults, NULL_CHUNK));
}

TQNChunkType TQNChunkerTypeFactory::GetChunkerTypeFrom(std::string_view APath, const TQNChunkerAssocItemArray& Rows,
                                                       TQNChunkType AStart) {
  const std::size_t slash = APath.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? APath : APath.substr(slash + 1);
  TQNChunkType result = AStart;
  for (const auto& row : Rows) {
    try {
      if (QNShellHelper::TFileMask(row.FileFilter).Matches(name)) result = row.Chunker;
    } catch (const QNShellHelper::EMaskException& e) {
      QNUtils::TLogger::Error("TQNChunkerAssoc.GetQNChunkTypeFrom invalid filter \"%s\" (%s)", row.FileFilter,
                              e.Message());
    }
  }
  return result;
}

namespace {

// One item of a delimited text read without strict delimiting: blanks and control characters end
// an item too, and an item may be quoted ("" inside for one quote).
std::vector<std::string> SplitDelimitedText(std::string_view Text, char Delimiter) {
  std::vector<std::string> items;
  std::size_t p = 0;
  const auto isBlank = [&](std::size_t i) { return i < Text.size() && static_cast<unsigned char>(Text[i]) <= ' '; };
  while (isBlank(p)) ++p;
  while (p < Text.size()) {
    std::string item;
    if (Text[p] == '"') {
      ++p;
      while (p < Text.size()) {
        if (Text[p] == '"') {
          if (p + 1 < Text.size() && Text[p + 1] == '"') {
            item += '"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item += Text[p++];
      }
    } else {
      const std::size_t start = p;
      while (p < Text.size() && !isBlank(p) && Text[p] != Delimiter) ++p;
      item.assign(Text.substr(start, p - start));
    }
    items.push_back(std::move(item));
    while (isBlank(p)) ++p;
    if (p < Text.size() && Text[p] == Delimiter) {
      if (p + 1 == Text.size()) items.emplace_back();
      do {
        ++p;
      } while (isBlank(p));
    }
  }
  return items;
}

std::string_view TrimBlanks(std::string_view S) {
  while (!S.empty() && static_cast<unsigned char>(S.front()) <= ' ') S.remove_prefix(1);
  while (!S.empty() && static_cast<unsigned char>(S.back()) <= ' ') S.remove_suffix(1);
  return S;
}

}  // namespace

TQNChunkerAssocItemArray TQNChunkerTypeFactory::ParseChunkerTypeFilters(std::string_view Text) {
  TQNChunkerAssocItemArray rows;
  for (const std::string& item : SplitDelimitedText(Text, '|')) {
    const std::size_t eq = item.find('=');
    const std::string mask = item.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
    const TQNChunkType type = TQNChunkTypeHelper::FromName(TrimBlanks(value));
    if (type == INVALID_CHUNK_TYPE) {
      QNUtils::TLogger::Error("Invalid chunker association('%s'==>'%s'), ingored", mask, value);
      continue;
    }
    rows.push_back({mask, type});
  }
  return rows;
}

std::string TQNChunkerTypeFactory::ChunkerTypeFiltersText(const TQNChunkerAssocItemArray& Rows) {
  std::string text;
  for (const auto& row : Rows) {
    if (!text.empty()) text += '|';
    text += row.FileFilter + "=" + TQNChunkTypeHelper::ToString(row.Chunker);
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Pass-phrase levels, splitters, configuration

std::string UTFMD5HexPassPhraseOf(std::string_view PassPhrase) { return WideStrToUTFMD5AnsiHex(PassPhrase); }

std::string NextPassPhraseLevel(std::string_view LevelHex) { return WideHexToMD5Hex(LevelHex); }

ISplitterCutterPtr TSplitterFactory::GetCutterInterface(TQNChunkSplitter AValue) {
  switch (AValue) {
    case FIXED_64K:
      return std::make_shared<TFixedChunker>(65536);
    case FIXED_1M:
      return std::make_shared<TFixedChunker>(1048576);
    case FIXED_4M:
      return std::make_shared<TFixedChunker>(4194304);
    case DYNAMIC_FCDC_1M_2:
      return std::make_shared<TFastCdcChunker2020>(262144, 1048576, 2097152, TFastCdcNormalization::Level2);
    case DYNAMIC_FCDC_2M_1:
      return std::make_shared<TFastCdcChunker2020>(524288, 2097152, 4194304, TFastCdcNormalization::Level1);
    case DYNAMIC_FCDC_4M_1:
      return std::make_shared<TFastCdcChunker2020>(1048576, 4194304, 8388608, TFastCdcNormalization::Level1);
    case NULL_SPLITTER:
      break;
  }
  throw QNUtils::EArgumentException("Invalid chunker type");
}

void TQNConfig::SetChunkType(TQNChunkType AValue) {
  const TQNChunkTypeRow& row = TQNChunkTypeHelper::Row(AValue);
  FChunkType = AValue;
  FSplitterType = row.Splitter;
  FHashType = row.Hash;
}

void TQNConfig::SetMD5HexPassPhrase(std::string AValue) {
  FUTFMD5HexPassPhrase = std::move(AValue);
  FKey.clear();
  FKeyReady = false;
}

const TBytes& TQNConfig::Key_HMAC256() {
  if (FKeyReady || FUTFMD5HexPassPhrase.empty()) return FKey;
  TBytes message;
  if (FUTFMD5HexPassPhrase.size() != 32 || !QNUtils::TryHexToBytes(FUTFMD5HexPassPhrase, message))
    throw QNUtils::EArgumentException("The pass-phrase hash is not a 32-character hexadecimal text");
  const auto key = HMAC_SHA256(CHUNK_KEY_HMAC_CONSTANT, message);
  FKey.assign(key.begin(), key.end());
  FKeyReady = true;
  return FKey;
}

TQNHasher& TQNConfig::GetHasher() {
  if (!FHasher) {
    FHasher = TQNHasherFactory::New(FHashType);
    FHasher->SetHashSecret(Key_HMAC256());
  }
  return *FHasher;
}

std::unique_ptr<TStreamSplitter> TQNConfig::NewSplitter() const {
  return std::make_unique<TStreamSplitter>(TSplitterFactory::GetCutterInterface(FSplitterType));
}

}  // namespace QNCore
