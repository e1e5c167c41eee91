#include "Peer/UPeerPKI.h"

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace QNTestPeer {

namespace {

struct TKeyFree {
  void operator()(EVP_PKEY* Key) const { EVP_PKEY_free(Key); }
};
struct TCertFree {
  void operator()(X509* Cert) const { X509_free(Cert); }
};
using TKey = std::unique_ptr<EVP_PKEY, TKeyFree>;
using TCert = std::unique_ptr<X509, TCertFree>;

void Check(bool Ok, const char* What) {
  if (!Ok) throw std::runtime_error(std::string("test PKI: ") + What);
}

TKey NewKey() {
  TKey key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

void AddExtension(X509* Cert, X509* Issuer, int Nid, const char* Value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, Issuer, Cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, Nid, Value);
  Check(ext != nullptr, "extension");
  X509_add_ext(Cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for Name with Key, issued by Issuer/IssuerKey (itself when null), valid from
// FromDays to ToDays relative to now.
TCert NewCert(const char* Name, EVP_PKEY* Key, X509* Issuer, EVP_PKEY* IssuerKey, const char* AltNames, long FromDays,
              long ToDays) {
  static std::atomic<long> serial{1};
  TCert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), FromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), ToDays * 86400);
  X509_set_pubkey(cert.get(), Key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(Name), -1, -1, 0);
  X509* issuer = Issuer ? Issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  if (!Issuer) {
    AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), issuer, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert.get(), issuer, NID_subject_alt_name, AltNames);
    AddExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  }
  AddExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
  Check(X509_sign(cert.get(), IssuerKey ? IssuerKey : Key, EVP_sha256()) > 0, "signing");
  return cert;
}

void WriteCert(const std::string& File, X509* Cert) {
  FILE* f = std::fopen(File.c_str(), "w");
  Check(f != nullptr, "cannot write a certificate file");
  const int ok = PEM_write_X509(f, Cert);
  std::fclose(f);
  Check(ok == 1, "PEM certificate");
}

void WriteKey(const std::string& File, EVP_PKEY* Key) {
  FILE* f = std::fopen(File.c_str(), "w");
  Check(f != nullptr, "cannot write a key file");
  const int ok = PEM_write_PrivateKey(f, Key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  Check(ok == 1, "PEM key");
}

TPeerCertificate Issue(const std::string& Folder, const char* Stem, const char* AltNames, X509* Issuer,
                       EVP_PKEY* IssuerKey, long FromDays, long ToDays) {
  TKey key = NewKey();
  TCert cert = NewCert(Stem, key.get(), Issuer, IssuerKey, AltNames, FromDays, ToDays);
  TPeerCertificate result{Folder + "/" + Stem + ".crt", Folder + "/" + Stem + ".key"};
  WriteCert(result.CertFile, cert.get());
  WriteKey(result.KeyFile, key.get());
  return result;
}

constexpr const char* LOCAL_NAMES = "DNS:localhost,IP:127.0.0.1";

template <class T, class F>
std::unique_ptr<T, F> Read(const std::string& File, T* (*Reader)(BIO*, T**, pem_password_cb*, void*), F) {
  BIO* bio = BIO_new_file(File.c_str(), "r");
  Check(bio != nullptr, "cannot read a PEM file");
  std::unique_ptr<T, F> value(Reader(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  Check(value != nullptr, "PEM file");
  return value;
}

}  // namespace

TPeerCertificate IssueFileSigner(const std::string& Folder, const std::string& Stem) {
  return Issue(Folder, Stem.c_str(), nullptr, nullptr, nullptr, -1, 30);
}

std::string SignFile(const std::vector<TPeerCertificate>& Signers, std::string_view Content, bool Detached) {
  const unsigned flags = CMS_BINARY | CMS_PARTIAL | (Detached ? CMS_DETACHED : 0);
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      CMS_sign(nullptr, nullptr, nullptr, nullptr, flags), CMS_ContentInfo_free);
  Check(cms != nullptr, "CMS structure");
  for (const TPeerCertificate& signer : Signers) {
    const TCert cert = Read(signer.CertFile, PEM_read_bio_X509, TCertFree());
    const TKey key = Read(signer.KeyFile, PEM_read_bio_PrivateKey, TKeyFree());
    Check(CMS_add1_signer(cms.get(), cert.get(), key.get(), EVP_sha256(), flags) != nullptr, "CMS signer");
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> content(BIO_new_mem_buf(Content.data(), static_cast<int>(Content.size())),
                                                    BIO_free);
  Check(content && CMS_final(cms.get(), content.get(), nullptr, flags) == 1, "CMS signing");
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  Check(out && i2d_CMS_bio(out.get(), cms.get()) == 1, "CMS encoding");
  char* bytes = nullptr;
  const long length = BIO_get_mem_data(out.get(), &bytes);
  return std::string(bytes, static_cast<std::size_t>(length));
}

TPeerPKI::TPeerPKI(const std::string& Folder) {
  TKey rootKey = NewKey();
  TCert root = NewCert("Quenlar Test Root", rootKey.get(), nullptr, nullptr, nullptr, -1, 30);
  FCAFile = Folder + "/testca.crt";
  WriteCert(FCAFile, root.get());

  TKey strangerKey = NewKey();
  TCert stranger = NewCert("Unknown Test Root", strangerKey.get(), nullptr, nullptr, nullptr, -1, 30);

  FGood = Issue(Folder, "good", LOCAL_NAMES, root.get(), rootKey.get(), -1, 30);
  FWrongHost = Issue(Folder, "wronghost", "DNS:other.invalid", root.get(), rootKey.get(), -1, 30);
  FUnknownCA = Issue(Folder, "unknownca", LOCAL_NAMES, stranger.get(), strangerKey.get(), -1, 30);
  FExpired = Issue(Folder, "expired", LOCAL_NAMES, root.get(), rootKey.get(), -3, -1);
}

}  // namespace QNTestPeer
