// Ownership of one file descriptor for the length of a scope. Not copyable; one thread uses it.
#pragma once

#include <unistd.h>

#include <utility>

namespace QNPlatform {

class TFileDescriptor {
 public:
  explicit TFileDescriptor(int Fd) : FFd(Fd) {}
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  ~TFileDescriptor() {
    if (FFd >= 0) close(FFd);
  }
  int Get() const { return FFd; }
  // Hands the descriptor over: the caller closes it.
  int Release() { return std::exchange(FFd, -1); }

 private:
  int FFd;
};

}  // namespace QNPlatform
