// Certificates for the test peer's TLS, generated at run time into a folder (nothing secret is
// committed): one trusted root and server certificates that verify, name another host, chain to
// an unknown root, or have expired. Build once per fixture; read-only afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace QNTestPeer {

struct TPeerCertificate {
  std::string CertFile;  // PEM certificate
  std::string KeyFile;   // PEM private key
};

class TPeerPKI {
 public:
  // Writes the files into Folder (which must exist). Raises std::runtime_error on failure.
  explicit TPeerPKI(const std::string& Folder);

  // The root that clients trust (PEM), as the client's root certificate file.
  const std::string& CAFile() const { return FCAFile; }
  // For "localhost" and 127.0.0.1, signed by the root, valid now.
  const TPeerCertificate& Good() const { return FGood; }
  // Signed by the root, valid now, but for "other.invalid" only.
  const TPeerCertificate& WrongHost() const { return FWrongHost; }
  // For "localhost" and 127.0.0.1, valid now, signed by a root nobody trusts.
  const TPeerCertificate& UnknownCA() const { return FUnknownCA; }
  // For "localhost" and 127.0.0.1, signed by the root, expired yesterday.
  const TPeerCertificate& Expired() const { return FExpired; }

 private:
  std::string FCAFile;
  TPeerCertificate FGood, FWrongHost, FUnknownCA, FExpired;
};

// A publisher's certificate (self-signed) with its key, written into Folder as Stem.crt and
// Stem.key. Raises std::runtime_error on failure.
TPeerCertificate IssueFileSigner(const std::string& Folder, const std::string& Stem);
// A CMS signature (DER) of Content by every one of Signers, as a publisher signs a release:
// detached, or with the content embedded. Raises std::runtime_error on failure.
std::string SignFile(const std::vector<TPeerCertificate>& Signers, std::string_view Content, bool Detached = true);

}  // namespace QNTestPeer
