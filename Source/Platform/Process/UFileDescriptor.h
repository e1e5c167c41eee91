// Ownership of one file descriptor for the length of a scope. Not copyable; one thread uses it.
#pragma once

#include <unistd.h>

#include <utility>

namespace QNPlatform {

class TFileDescriptor {
 public:
  TFileDescriptor() = default;
  explicit TFileDescriptor(int Fd) : FFd(Fd) {}
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  ~TFileDescriptor() { Close(); }
  int Get() const { return FFd; }
  bool IsOpen() const { return FFd >= 0; }
  void Close() { Reset(-1); }
  // Closes the descriptor held, then holds Fd.
  void Reset(int Fd) {
    if (FFd >= 0) close(FFd);
    FFd = Fd;
  }
  // Hands the descriptor over: the caller closes it.
  int Release() { return std::exchange(FFd, -1); }

 private:
  int FFd = -1;
};

}  // namespace QNPlatform
