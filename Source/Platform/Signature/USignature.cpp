#include "Platform/Signature/USignature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

namespace QNPlatform {

namespace {

struct TBioFree {
  void operator()(BIO* Bio) const { BIO_free(Bio); }
};
struct TCertFree {
  void operator()(X509* Cert) const { X509_free(Cert); }
};
struct TCmsFree {
  void operator()(CMS_ContentInfo* Cms) const { CMS_ContentInfo_free(Cms); }
};
struct TCertStackFree {
  // The stack only lends its certificate; the certificate has its own owner.
  void operator()(STACK_OF(X509) * Certs) const { sk_X509_free(Certs); }
};
using TBio = std::unique_ptr<BIO, TBioFree>;
using TCert = std::unique_ptr<X509, TCertFree>;
using TCms = std::unique_ptr<CMS_ContentInfo, TCmsFree>;
using TCertStack = std::unique_ptr<STACK_OF(X509), TCertStackFree>;

// What went wrong, with OpenSSL's reason for it when it gave one; its error queue is emptied.
std::string Failed(const std::string& What) {
  std::string text = What;
  if (const unsigned long code = ERR_peek_last_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += " (" + std::string(reason) + ")";
  }
  ERR_clear_error();
  return text;
}

// A BIO reading Fd from its start; the descriptor stays the caller's.
TBio ReaderOf(int Fd) {
  if (lseek(Fd, 0, SEEK_SET) != 0) return nullptr;
  return TBio(BIO_new_fd(Fd, BIO_NOCLOSE));
}

class TOpenSSLSignatureCheck final : public ISignatureCheck {
 public:
  explicit TOpenSSLSignatureCheck(std::string SignerCertFile)
      : FSignerCertFile(std::move(SignerCertFile)) {}

  bool Verify(int ContentFd, int SignatureFd, std::string& Reason) const override {
    ERR_clear_error();
    TCert signer = ReadSigner();
    if (!signer) {
      Reason = Failed("the signer certificate " + FSignerCertFile + " cannot be read");
      return false;
    }
    const TBio signatureBio = ReaderOf(SignatureFd);
    const TCms cms(signatureBio ? d2i_CMS_bio(signatureBio.get(), nullptr) : nullptr);
    if (!cms) {
      Reason = Failed("the signature is no CMS structure");
      return false;
    }
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
      Reason = "the signature holds no signed data";
      return false;
    }
    // Embedded content would be what the signature vouches for, not the file beside it.
    if (CMS_is_detached(cms.get()) != 1) {
      Reason = "the signature is not detached";
      return false;
    }
    const TBio content = ReaderOf(ContentFd);
    TCertStack certs(sk_X509_new_null());
    if (!content || !certs || sk_X509_push(certs.get(), signer.get()) <= 0) {
      Reason = Failed("the signed file cannot be read");
      return false;
    }
    // NOINTERN: a signer is looked for among the configured certificate only, never among those
    // the signature brings, so every signer must be the configured one; its key then checks
    // the signature. Chains are not built (see NewSignatureCheck).
    const unsigned flags = CMS_BINARY | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY;
    if (CMS_verify(cms.get(), certs.get(), nullptr, content.get(), nullptr, flags) != 1) {
      Reason = Failed("the signature does not verify");
      return false;
    }
    Reason.clear();
    return true;
  }

 private:
  TCert ReadSigner() const {
    const TBio file(BIO_new_file(FSignerCertFile.c_str(), "r"));
    return TCert(file ? PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
  }

  const std::string FSignerCertFile;
};

}  // namespace

std::unique_ptr<ISignatureCheck> NewSignatureCheck(std::string SignerCertFile) {
  return std::make_unique<TOpenSSLSignatureCheck>(std::move(SignerCertFile));
}

}  // namespace QNPlatform
