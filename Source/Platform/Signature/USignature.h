// Whether a file comes from its publisher: a detached CMS signature (DER-encoded SignedData, as
// "openssl cms -sign -binary -outform DER" makes it) over the whole file, checked against one
// configured signer certificate. Programs that start what they downloaded (the self-update
// installer, the support tool) start it only when its signature verifies. The check reads open
// descriptors, so that the bytes checked are the bytes then run: the caller starts the program
// from the same descriptor, never by its path again.
// Stands on OpenSSL and the standard library alone, so that any program can compile it in.
// Safe for concurrent use: a check keeps no state between calls.
#pragma once

#include <memory>
#include <string>

namespace QNPlatform {

class ISignatureCheck {
 public:
  ISignatureCheck() = default;
  ISignatureCheck(const ISignatureCheck&) = delete;
  ISignatureCheck& operator=(const ISignatureCheck&) = delete;
  virtual ~ISignatureCheck() = default;

  // True when SignatureFd holds a detached CMS signature of all the bytes of ContentFd (read from
  // its start to its end) whose every signer is the signer certificate, its signature made with
  // that certificate's key. A signature that embeds content, names any other signer, or does not
  // match the bytes is false, and so is a signer certificate that cannot be read; Reason then
  // says why, for the log. REQUIRES: both descriptors are open regular files, readable and
  // seekable; they stay open, at positions of no meaning.
  virtual bool Verify(int ContentFd, int SignatureFd, std::string& Reason) const = 0;
};

// The check against the PEM certificate in SignerCertFile. The certificate is the trust itself:
// no chain is built and its dates are not looked at, since the signer was chosen by whoever
// installed the file, and a release stays signed when the certificate has expired since. The
// file is read at each Verify: without it nothing verifies.
std::unique_ptr<ISignatureCheck> NewSignatureCheck(std::string SignerCertFile);

}  // namespace QNPlatform
