// The signature check of downloaded programs: a detached CMS signature over the whole file by
// the configured signer verifies; any other signer, other bytes, embedded content or a missing
// signer certificate does not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "Common/TTestFolder.h"
#include "Peer/UPeerPKI.h"
#include "Platform/Process/UFileDescriptor.h"
#include "Platform/Signature/USignature.h"

using namespace QNTestPeer;
using QNPlatform::TFileDescriptor;

namespace {

constexpr const char* CONTENT = "#!/bin/sh\necho installing\n";

TEST(SignatureTest, OnlyADetachedSignatureOfTheWholeFileByTheSignerVerifies) {
  const QNTests::TTempFolder folder;
  const TPeerCertificate publisher = IssueFileSigner(folder.Path(), "publisher");
  const TPeerCertificate stranger = IssueFileSigner(folder.Path(), "stranger");
  struct TRow {
    const char* Name;
    std::string Content;    // the file checked
    std::string Signature;  // the signature file beside it
    std::string SignerCert;
    bool Valid;
  };
  const TRow rows[] = {
      {"signed by the publisher", CONTENT, SignFile({publisher}, CONTENT), publisher.CertFile,
       true},
      {"signed by another publisher", CONTENT, SignFile({stranger}, CONTENT), publisher.CertFile,
       false},
      {"signed by the publisher and another", CONTENT, SignFile({publisher, stranger}, CONTENT),
       publisher.CertFile, false},
      {"one byte changed", "#!/bin/sh\necho installinG\n", SignFile({publisher}, CONTENT),
       publisher.CertFile, false},
      {"a byte added", std::string(CONTENT) + "\n", SignFile({publisher}, CONTENT),
       publisher.CertFile, false},
      {"content embedded", CONTENT, SignFile({publisher}, CONTENT, false), publisher.CertFile,
       false},
      {"empty signature", CONTENT, "", publisher.CertFile, false},
      {"no CMS structure", CONTENT, "0\x82 not DER", publisher.CertFile, false},
      {"no signer certificate", CONTENT, SignFile({publisher}, CONTENT), folder / "missing.crt",
       false},
  };
  for (const TRow& row : rows) {
    const std::string file = folder.Write("file", row.Content);
    folder.Write("file.sig", row.Signature);
    const TFileDescriptor content(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    const TFileDescriptor signature(open((file + ".sig").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(content.IsOpen() && signature.IsOpen()) << row.Name;
    // Where a reader left the descriptors does not matter: the whole file is checked.
    lseek(content.Get(), 0, SEEK_END);
    lseek(signature.Get(), 3, SEEK_SET);
    std::string reason;
    EXPECT_EQ(QNPlatform::NewSignatureCheck(row.SignerCert)
                  ->Verify(content.Get(), signature.Get(), reason),
              row.Valid)
        << row.Name << ": " << reason;
    EXPECT_EQ(reason.empty(), row.Valid) << row.Name << ": " << reason;
  }
}

}  // namespace
