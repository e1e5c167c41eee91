#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>

#include "ChunkerTestUtils.h"
#include "Cipher/LbCipher.h"
#include "QNCore/UCipherUtils.h"
#include "QNCore/UQNChunk.h"
#include "QNUtils/UMessages.h"

using namespace QNCore;
using QNCoreTest::Bytes;
using QNCoreTest::PseudoRandomBytes;

namespace {

const char* const LEVEL1 = "5EBE2294ECD0E0F08EAB7690D2A6EE69";  // MD5("secret")

struct TConfigs {
  TQNConfig Plain, Zlib, Aes, AesZlib;
  TConfigs() {
    for (TQNConfig* c : {&Plain, &Zlib, &Aes, &AesZlib}) c->SetChunkType(TQNChunkType::DYNAMIC_FCDC_4M_1_XXHASH);
    Zlib.SetCompress(true);
    AesZlib.SetCompress(true);
    Aes.SetMD5HexPassPhrase(LEVEL1);
    AesZlib.SetMD5HexPassPhrase(LEVEL1);
  }
};

TBytes Compressible(std::size_t Size) {
  TBytes data(Size);
  for (std::size_t i = 0; i < Size; ++i) data[i] = static_cast<std::uint8_t>("Quenlar backup "[i % 15]);
  return data;
}

TBytes ZlibOf(const TBytes& In) {
  uLongf size = compressBound(static_cast<uLong>(In.size()));
  TBytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, In.data(), static_cast<uLong>(In.size()), 6), Z_OK);
  out.resize(size);
  return out;
}

TBytes Concat(TBytes A, const TBytes& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// The AES block-stream form built by hand from the primitive: IV, CBC blocks, last block with
// the remaining bytes, zeros and their count.
TBytes AesFormByHand(const TBytes& Plain, const TBytes& Key, const TBytes& Iv) {
  const TLbBlockCipher aes(TLbCipherKind::AES256, Key);
  TBytes out = Iv;
  TBytes padded = Plain;
  const std::size_t r = Plain.size() % 16;
  padded.resize(Plain.size() - r + 16, 0);
  padded.back() = static_cast<std::uint8_t>(r);
  TBytes previous = Iv;
  for (std::size_t i = 0; i < padded.size(); i += 16) {
    std::uint8_t block[16];
    for (int j = 0; j < 16; ++j) block[j] = padded[i + j] ^ previous[static_cast<std::size_t>(j)];
    aes.EncryptECB(block, block, 16);
    previous.assign(block, block + 16);
    out.insert(out.end(), block, block + 16);
  }
  return out;
}

TBytes ChunkKey() {
  TQNConfig config;
  config.SetMD5HexPassPhrase(LEVEL1);
  return config.Key_HMAC256();
}

template <class E>
void ExpectRead(TQNConfig& Config, const TBytes& Stored, const std::string& Message) {
  TQNChunk chunk(Config, 0, TBytes());
  try {
    chunk.Read(Stored);
    ADD_FAILURE() << "accepted, expected " << Message;
  } catch (const E& e) {
    EXPECT_EQ(e.what(), Message);
  }
}

}  // namespace

TEST(ChunkTest, ReadsHandBuiltLayers) {
  TConfigs c;
  const TBytes data = Compressible(42);
  TQNChunk chunk(c.Aes, 0, TBytes());
  chunk.Read(Concat(Bytes({0x01, 0x00}), data));
  EXPECT_EQ(chunk.Data(), data);
  // zlib(raw): 00 01, then the zlib stream of 01 00 + data.
  chunk.Read(Concat(Bytes({0x00, 0x01}), ZlibOf(Concat(Bytes({0x01, 0x00}), data))));
  EXPECT_EQ(chunk.Data(), data);
  // AES(raw) and AES(zlib(raw)), built from the AES primitive with a fixed IV.
  const TBytes iv = PseudoRandomBytes(21, 16);
  chunk.Read(Concat(Bytes({0x04, 0x02}), AesFormByHand(Concat(Bytes({0x01, 0x00}), data), ChunkKey(), iv)));
  EXPECT_EQ(chunk.Data(), data);
  const TBytes zlibLayer = Concat(Bytes({0x00, 0x01}), ZlibOf(Concat(Bytes({0x01, 0x00}), data)));
  chunk.Read(Concat(Bytes({0x04, 0x02}), AesFormByHand(zlibLayer, ChunkKey(), iv)));
  EXPECT_EQ(chunk.Data(), data);
  // A hand-worked zlib layer of 01 00 + "Quenlar" x 6.
  chunk.Read(Bytes({0x00, 0x01, 0x78, 0x9C, 0x63, 0x64, 0x08, 0x2C, 0x4D, 0xCD, 0xCB, 0x49, 0x2C, 0x22, 0x82, 0x02,
                    0x00, 0x6D, 0xB3, 0x11, 0x12}));
  EXPECT_EQ(std::string(chunk.Data().begin(), chunk.Data().end()), "QuenlarQuenlarQuenlarQuenlarQuenlarQuenlar");
}

namespace {

// Worked out apart from this code by Tests/Data/Chunks/stored_chunk_vectors.py: the chunk key of
// "secret" with Python's hmac, the zlib layer with Python's zlib, AES-256-CBC with the openssl
// command line under the IV 00 01 .. 0F.
const TBytes PINNED_KEY = Bytes({0x2E, 0x03, 0xFD, 0x2A, 0x75, 0x3B, 0xBF, 0xB1, 0x5D, 0x7E, 0x57, 0x34, 0x26, 0xA3, 0x1B, 0x12,
                                 0xA4, 0x84, 0xC0, 0x61, 0xDF, 0xEB, 0x8C, 0x65, 0x49, 0x4A, 0xAA, 0x00, 0xB4, 0x03, 0xFD, 0x10});
// AES(raw) of "Quenlar": the raw layer 01 00 + 7 bytes, zeros, and 9 (its length mod 16).
const TBytes PINNED_RAW_PADDED = Bytes({0x01, 0x00, 0x51, 0x75, 0x65, 0x6E, 0x6C, 0x61, 0x72, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09});
const TBytes PINNED_AES_RAW = Bytes({0x04, 0x02, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                                     0x0C, 0x0D, 0x0E, 0x0F, 0xDF, 0x38, 0xFE, 0xBE, 0x71, 0xF0, 0xA6, 0xF1, 0xC3, 0x0D,
                                     0x1A, 0xFD, 0x7C, 0xC3, 0x52, 0x8E});
// AES(zlib(raw)) of "Quenlar" x 6: the 21-byte zlib layer, zeros, and 5 (21 mod 16).
const TBytes PINNED_ZLIB_PADDED = Bytes({0x00, 0x01, 0x78, 0x9C, 0x63, 0x64, 0x08, 0x2C, 0x4D, 0xCD, 0xCB, 0x49, 0x2C, 0x22, 0x82, 0x02,
                                         0x00, 0x6D, 0xB3, 0x11, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05});
const TBytes PINNED_AES_ZLIB = Bytes({0x04, 0x02, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                                      0x0C, 0x0D, 0x0E, 0x0F, 0x97, 0x97, 0x58, 0x14, 0x83, 0x45, 0x6B, 0x8E, 0x70, 0x59,
                                      0xAE, 0xA4, 0x02, 0x1D, 0xAD, 0x4B, 0x19, 0x05, 0x13, 0x52, 0x4C, 0xE8, 0x4A, 0x60,
                                      0xEB, 0x18, 0xBC, 0x58, 0x11, 0x78, 0xEF, 0xE6});

// The AES payload of a stored chunk (after 04 02 and the IV) decrypted by OpenSSL alone, no padding removed.
TBytes OpenSslDecrypt(const TBytes& Stored) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EXPECT_EQ(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, PINNED_KEY.data(), Stored.data() + 2), 1);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  TBytes plain(Stored.size());
  int n = 0;
  EXPECT_EQ(EVP_DecryptUpdate(ctx.get(), plain.data(), &n, Stored.data() + 18, static_cast<int>(Stored.size() - 18)), 1);
  plain.resize(static_cast<std::size_t>(n));
  return plain;
}

}  // namespace

TEST(ChunkTest, StoredBytesWorkedOutApart) {
  TConfigs c;
  EXPECT_EQ(c.Aes.Key_HMAC256(), PINNED_KEY);
  const std::string quenlar = "Quenlar";
  const TBytes shortData(quenlar.begin(), quenlar.end());
  TBytes repeated;
  for (int i = 0; i < 6; ++i) repeated.insert(repeated.end(), shortData.begin(), shortData.end());

  // Reading the pinned chunks.
  EXPECT_EQ(TQNChunk::FromStorage(c.Aes, 0, PINNED_AES_RAW)->Data(), shortData);
  EXPECT_EQ(TQNChunk::FromStorage(c.AesZlib, 0, PINNED_AES_ZLIB)->Data(), repeated);

  // Writing: a fresh IV each time, after which the bytes are the pinned ones.
  TQNChunk raw(c.Aes, 0, shortData);
  const TBytes storedRaw = raw.Write();
  ASSERT_EQ(storedRaw.size(), PINNED_AES_RAW.size());
  EXPECT_EQ(TBytes(storedRaw.begin(), storedRaw.begin() + 2), Bytes({0x04, 0x02}));
  EXPECT_EQ(OpenSslDecrypt(storedRaw), PINNED_RAW_PADDED);
  TQNChunk zlib(c.AesZlib, 0, repeated);
  const TBytes storedZlib = zlib.Write(TZlibEncoder::Zlib);
  ASSERT_EQ(storedZlib.size(), PINNED_AES_ZLIB.size());
  EXPECT_EQ(OpenSslDecrypt(storedZlib), PINNED_ZLIB_PADDED);
  // libdeflate may choose other deflate blocks, never another layer nesting.
  const TBytes viaLibdeflate = zlib.Write(TZlibEncoder::Libdeflate);
  const TBytes inner = OpenSslDecrypt(viaLibdeflate);
  EXPECT_EQ(TBytes(inner.begin(), inner.begin() + 2), Bytes({0x00, 0x01}));
  EXPECT_EQ(TQNChunk::FromStorage(c.AesZlib, 0, viaLibdeflate)->Data(), repeated);
  // Without a pass phrase the raw layer is the data behind 01 00, byte for byte.
  TQNChunk plain(c.Plain, 0, shortData);
  EXPECT_EQ(plain.Write(), Bytes({0x01, 0x00, 0x51, 0x75, 0x65, 0x6E, 0x6C, 0x61, 0x72}));
}

TEST(ChunkTest, WritesEachLayerCombination) {
  TConfigs c;
  const TBytes compressible = Compressible(100000);
  const TBytes random = PseudoRandomBytes(4, 100000);
  const struct {
    TQNConfig* Config;
    const TBytes* Data;
    std::uint16_t Outer;
    bool Zlib;
  } rows[] = {
      {&c.Plain, &compressible, QN_CHUNK_RAW, false},   {&c.Zlib, &compressible, QN_CHUNK_ZLIB, true},
      {&c.Zlib, &random, QN_CHUNK_RAW, false},          {&c.Aes, &compressible, QN_CHUNK_AES, false},
      {&c.AesZlib, &compressible, QN_CHUNK_AES, true},  {&c.AesZlib, &random, QN_CHUNK_AES, false},
  };
  for (const auto& row : rows) {
    for (TZlibEncoder encoder : {TZlibEncoder::Zlib, TZlibEncoder::Libdeflate}) {
      SCOPED_TRACE(testing::Message() << &row - rows << " encoder " << static_cast<int>(encoder));
      TQNChunk chunk(*row.Config, 77, *row.Data);
      const TBytes stored = chunk.Write(encoder);
      ASSERT_GT(stored.size(), 2u);
      EXPECT_EQ(stored[0] | (stored[1] << 8), row.Outer);
      TBytes inner(stored.begin() + 2, stored.end());
      if (row.Outer == QN_CHUNK_AES) {
        // 2 + 16 * (inner size div 16 + 2) bytes; decrypted by hand it is the inner layer.
        TBytes plain(inner.size());
        plain.resize(AES_Decrypt(inner.data(), plain.data(), inner.size(), ChunkKey()));
        EXPECT_EQ(stored.size(), 2 + 16 * (plain.size() / 16 + 2));
        inner = plain;
        EXPECT_EQ(inner[0] | (inner[1] << 8), row.Zlib ? QN_CHUNK_ZLIB : QN_CHUNK_RAW);
        inner.erase(inner.begin(), inner.begin() + 2);
      }
      if (row.Zlib) {
        TBytes raw(row.Data->size() + 2);
        uLongf size = static_cast<uLongf>(raw.size());
        ASSERT_EQ(uncompress(raw.data(), &size, inner.data(), static_cast<uLong>(inner.size())), Z_OK);
        EXPECT_EQ(raw, Concat(Bytes({0x01, 0x00}), *row.Data));
      } else if (row.Outer == QN_CHUNK_RAW) {
        EXPECT_EQ(inner, *row.Data);
      }
      const auto back = TQNChunk::FromStorage(*row.Config, 77, stored);
      EXPECT_EQ(back->Data(), *row.Data);
      EXPECT_EQ(back->Offset(), 77u);
    }
  }
}

TEST(ChunkTest, ZlibOnlyWhenItSavesAByte) {
  TConfigs c;
  TQNChunk tiny(c.Zlib, 0, Bytes({'a', 'b', 'c'}));
  EXPECT_EQ(tiny.Write(), Bytes({0x01, 0x00, 'a', 'b', 'c'}));
  TQNChunk plain(c.Plain, 0, Compressible(1000));
  EXPECT_EQ(plain.Write()[0], 0x01);  // Compress not set
}

// Small chunks whose zlib layer is 1 to 9 bytes shorter than their raw layer: the zlib layer
// stays, whichever encoder writes it. The data are K pseudo-random bytes (seed 7) followed by M
// letters "a"; the savings are zlib's at level 6 (Tests/Data/Chunks/stored_chunk_vectors.py) and
// libdeflate's alike at these sizes.
TEST(ChunkTest, ZlibLayerKeptWhenItSavesOneToNineBytes) {
  TConfigs c;
  const struct {
    std::size_t K, M, Saving;
  } rows[] = {{16, 14, 1}, {15, 15, 2}, {14, 16, 3}, {13, 17, 4}, {12, 18, 5},
              {11, 19, 6}, {10, 20, 7}, {10, 21, 8}, {10, 22, 9}};
  for (const auto& row : rows) {
    TBytes data = PseudoRandomBytes(7, row.K);
    data.insert(data.end(), row.M, 'a');
    const TBytes raw = Concat(Bytes({0x01, 0x00}), data);
    for (TZlibEncoder encoder : {TZlibEncoder::Zlib, TZlibEncoder::Libdeflate}) {
      SCOPED_TRACE(testing::Message() << "K " << row.K << " M " << row.M << " encoder " << static_cast<int>(encoder));
      TQNChunk chunk(c.Zlib, 0, data);
      const TBytes stored = chunk.Write(encoder);
      EXPECT_EQ(stored.size(), raw.size() - row.Saving);
      EXPECT_EQ(TBytes(stored.begin(), stored.begin() + 2), Bytes({0x00, 0x01}));
      if (encoder == TZlibEncoder::Zlib) {
        EXPECT_EQ(stored, Concat(Bytes({0x00, 0x01}), ZlibOf(raw)));
      }
      EXPECT_EQ(TQNChunk::FromStorage(c.Zlib, 0, stored)->Data(), data);
    }
  }
}

TEST(ChunkTest, AesLayerTwoWritesDiffer) {
  TConfigs c;
  TQNChunk chunk(c.Aes, 0, Compressible(64));
  EXPECT_NE(chunk.Write(), chunk.Write());
}

TEST(ChunkTest, RejectsUnknownAndMissingLayers) {
  TConfigs c;
  // "%04X" pads with blanks: the format has no "0" flag, the 0 starts the width.
  ExpectRead<EInvalidContainer>(c.Plain, Bytes({0x02, 0x00, 0x41}), "   2 is not a valid chunk type.");
  ExpectRead<EInvalidContainer>(c.Plain, Bytes({0x34, 0x12, 0x41}), "1234 is not a valid chunk type.");
  ExpectRead<EQNChunkError>(c.Plain, Bytes({0x01, 0x00}), "No QNCHunkHeader in Data");
  ExpectRead<EQNChunkError>(c.Plain, Bytes({0x01}), "No QNCHunkHeader in Data");
  TQNChunk aes(c.Aes, 0, Compressible(10));
  ExpectRead<EInvalidContainer>(c.Plain, aes.Write(), "Missing passphrase for decryt chunk.");
}

TEST(ChunkTest, RejectsIllegalLayerOrders) {
  TConfigs c;
  const TBytes data = Compressible(300);
  const TBytes raw = Concat(Bytes({0x01, 0x00}), data);
  const TBytes zlib = Concat(Bytes({0x00, 0x01}), ZlibOf(raw));
  const TBytes iv(16, 0x11);
  const TBytes aes = Concat(Bytes({0x04, 0x02}), AesFormByHand(raw, ChunkKey(), iv));
  using QNUtils::ResMsgFmt;
  ExpectRead<EQNChunkError>(c.Aes, Concat(Bytes({0x00, 0x01}), ZlibOf(zlib)),
                            ResMsgFmt("ChunkLayerNotAllowed", "zlib", "zlib"));
  ExpectRead<EQNChunkError>(c.Aes, Concat(Bytes({0x00, 0x01}), ZlibOf(aes)),
                            ResMsgFmt("ChunkLayerNotAllowed", "zlib", "AES"));
  ExpectRead<EQNChunkError>(c.Aes, Concat(Bytes({0x04, 0x02}), AesFormByHand(aes, ChunkKey(), iv)),
                            ResMsgFmt("ChunkLayerNotAllowed", "AES", "AES"));
  ExpectRead<EQNChunkError>(c.Aes, Concat(Bytes({0x04, 0x02}), AesFormByHand(Concat(Bytes({0x00, 0x01}), ZlibOf(zlib)), ChunkKey(), iv)),
                            ResMsgFmt("ChunkLayerNotAllowed", "zlib", "zlib"));
}

TEST(ChunkTest, RejectsDamagedLayers) {
  TConfigs c;
  using QNUtils::ResMsgFmt;
  const TBytes raw = Concat(Bytes({0x01, 0x00}), Compressible(5000));
  TBytes zlib = Concat(Bytes({0x00, 0x01}), ZlibOf(raw));
  // Truncated, trailing bytes, corrupt.
  ExpectRead<EZDecompressionError>(c.Plain, TBytes(zlib.begin(), zlib.end() - 5),
                                   ResMsgFmt("ChunkBadSize", "zlib", "truncated stream"));
  ExpectRead<EQNChunkError>(c.Plain, Concat(zlib, Bytes({0})), ResMsgFmt("ChunkBadSize", "zlib", "bytes after the stream"));
  TBytes corrupt = zlib;
  corrupt[2] ^= 0xFF;  // the zlib header's first byte
  TQNChunk chunk(c.Plain, 0, TBytes());
  EXPECT_THROW(chunk.Read(corrupt), EZDecompressionError);

  // AES: not whole blocks, too short, wrong key (bad count byte or bad inner header).
  TQNChunk aes(c.Aes, 0, Compressible(100));
  const TBytes stored = aes.Write();
  ExpectRead<EQNChunkError>(c.Aes, TBytes(stored.begin(), stored.end() - 1),
                            ResMsgFmt("ChunkBadSize", "AES", "not a whole number of blocks"));
  ExpectRead<EQNChunkError>(c.Aes, TBytes(stored.begin(), stored.begin() + 18),
                            ResMsgFmt("ChunkBadSize", "AES", "not a whole number of blocks"));
  TBytes badPadding = Concat(Bytes({0x04, 0x02}), AesFormByHand(Concat(Bytes({0x01, 0x00}), Compressible(30)), ChunkKey(), TBytes(16, 0)));
  badPadding[badPadding.size() - 17] ^= 0x40;  // flips bit 6 of the last block's count byte
  ExpectRead<ECipherException>(c.Aes, badPadding, "Invalid file format");
}

// A zlib layer that inflates past the largest chunk is refused without inflating it all.
TEST(ChunkTest, DecompressionIsBoundedByTheLargestChunk) {
  TConfigs c;
  TBytes huge(MaxChunkSizeOfAllTypes() + 3, 0);
  huge[0] = 0x01;
  huge[1] = 0x00;
  const TBytes bomb = Concat(Bytes({0x00, 0x01}), ZlibOf(huge));
  EXPECT_LT(bomb.size(), 20000u);
  ExpectRead<EQNChunkError>(c.Plain, bomb, QNUtils::ResMsgFmt("ChunkTooLarge", static_cast<std::int64_t>(MaxChunkSizeOfAllTypes() + 2)));
  // Layers longer than any legal one are refused before any work on them.
  const auto tooLarge = QNUtils::ResMsgFmt("ChunkTooLarge", static_cast<std::int64_t>(MaxChunkSizeOfAllTypes()));
  TBytes aes(2 + AES_DataSize(MaxChunkSizeOfAllTypes() + 2) + 16, 0);
  aes[0] = 0x04;
  aes[1] = 0x02;
  ExpectRead<EQNChunkError>(c.Aes, aes, tooLarge);
  TBytes zlib(2 + compressBound(MaxChunkSizeOfAllTypes() + 2) + 1, 0);
  zlib[1] = 0x01;
  ExpectRead<EQNChunkError>(c.Plain, zlib, QNUtils::ResMsgFmt("ChunkTooLarge", static_cast<std::int64_t>(MaxChunkSizeOfAllTypes() + 2)));
  TBytes raw(2 + MaxChunkSizeOfAllTypes() + 1, 0);
  raw[0] = 0x01;
  ExpectRead<EQNChunkError>(c.Plain, raw, tooLarge);
  // Exactly the largest chunk is fine.
  huge.resize(MaxChunkSizeOfAllTypes() + 2);
  TQNChunk chunk(c.Plain, 0, TBytes());
  chunk.Read(Concat(Bytes({0x00, 0x01}), ZlibOf(huge)));
  EXPECT_EQ(chunk.GetSize(), MaxChunkSizeOfAllTypes());
}

TEST(ChunkTest, LightenKeepsIdAndSize) {
  TConfigs c;
  TQNChunk chunk(c.Plain, 5, Compressible(1000));
  const TBytes id = chunk.GetHash();
  EXPECT_EQ(id.size(), 16u);
  chunk.Lighten();
  EXPECT_TRUE(chunk.IsLightened());
  EXPECT_EQ(chunk.GetSize(), 1000u);
  EXPECT_EQ(chunk.GetHash(), id);
  try {
    (void)chunk.Data();
    ADD_FAILURE();
  } catch (const EInvalidContainer& e) {
    EXPECT_STREQ(e.what(), "Attempt to get data from a ligthened chunk.");
  }
  try {
    chunk.Write();
    ADD_FAILURE();
  } catch (const QNUtils::Exception& e) {
    EXPECT_STREQ(e.what(), "Data Reload not defined.");
  }
  // Data read again must still be the data of the id.
  TBytes other = Compressible(1000);
  other[999] ^= 1;
  EXPECT_THROW(chunk.SetReloadedData(other), EQNChunkError);
  EXPECT_TRUE(chunk.IsLightened());
  chunk.SetReloadedData(Compressible(1000));
  EXPECT_FALSE(chunk.IsLightened());
}

TEST(ChunkTest, IdsDependOnThePassPhrase) {
  TConfigs c;
  TQNChunk plain(c.Plain, 0, Compressible(1000)), keyed(c.Aes, 0, Compressible(1000));
  EXPECT_NE(plain.GetHash(), keyed.GetHash());
}
