#include "QNCore/UQNHash.h"

#include <xxhash.h>

#include "QNCore/UMd5.h"
#include "QNUtils/UExceptions.h"
#include "QNUtils/UUtils.h"

namespace QNCore {

namespace {

class TQNHasherMD5 final : public TQNHasher {
 protected:
  void Digest(const void* AData, std::size_t ALength, std::uint8_t (&Result)[16]) override {
    FState.Reset();
    FState.Update(HashSecret().data(), HashSecret().size());
    FState.Update(AData, ALength);
    TMd5Hash hash;
    FState.Final(hash);
    std::copy(hash.Bytes.begin(), hash.Bytes.end(), Result);
  }

 private:
  TMd5Context FState;
};

class TQNHasherXXH3_128 final : public TQNHasher {
 public:
  TQNHasherXXH3_128() : FState(XXH3_createState()) {
    if (!FState) throw QNUtils::Exception("XXH3: out of memory");
  }
  ~TQNHasherXXH3_128() override { XXH3_freeState(FState); }

 protected:
  void Digest(const void* AData, std::size_t ALength, std::uint8_t (&Result)[16]) override {
    XXH128_hash_t hash;
    if (HashSecret().empty()) {
      hash = XXH3_128bits(AData, ALength);
    } else {
      // Streaming over key then data gives the hash of their concatenation without joining them.
      XXH3_128bits_reset(FState);
      XXH3_128bits_update(FState, HashSecret().data(), HashSecret().size());
      XXH3_128bits_update(FState, AData, ALength);
      hash = XXH3_128bits_digest(FState);
    }
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, hash);
    std::copy(std::begin(canonical.digest), std::end(canonical.digest), Result);
  }

 private:
  XXH3_state_t* FState;
};

}  // namespace

TBytes TQNHasher::BlockHash(const void* AData, std::size_t ALength) {
  std::uint8_t result[16];
  Digest(AData, ALength, result);
  return TBytes(std::begin(result), std::end(result));
}

std::string TQNHasher::DigestToString(const TBytes& Digest) { return QNUtils::BytesToAnsiHex(Digest.data(), Digest.size()); }

std::unique_ptr<TQNHasher> TQNHasherFactory::New(TQNHashType AType) {
  switch (AType) {
    case TQNHashType::QNH_MD5:
      return std::make_unique<TQNHasherMD5>();
    case TQNHashType::QNH_XXH3_128:
      return std::make_unique<TQNHasherXXH3_128>();
  }
  throw QNUtils::EArgumentException("Invalid hash type");
}

}  // namespace QNCore
