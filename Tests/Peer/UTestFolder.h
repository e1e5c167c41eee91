// A temporary folder per test, with every folder variable the suite reads (settings, run and
// data folders, TMPDIR) pointed inside it, restored and removed on destruction. One per test;
// tests of one process run one after the other, so changing the environment here is safe.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace QNTestPeer {

class TTestFolder {
 public:
  TTestFolder();
  ~TTestFolder();
  TTestFolder(const TTestFolder&) = delete;
  TTestFolder& operator=(const TTestFolder&) = delete;

  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
  std::vector<std::pair<std::string, std::string>> FSaved;  // name, earlier value ("\x01" when unset)
};

}  // namespace QNTestPeer
