// The messages of the local IPC channel between the suite's programs: a message is an ID text
// and a data block of named values. On the wire (all integers little-endian, texts UTF-16LE
// without terminator):
//   message     = ID length (int64, bytes) | ID | data size (int64) | data
//   data        = named value*
//   named value = name length (int32, bytes) | name | value size (int64) | value
//   terminator  = the ID length -1 (eight FF bytes): the client ends the connection
// An integer value is 4 bytes (int32); a string value is its UTF-16LE characters, and an empty
// string is not written at all; a name occurs at most once. Reading an absent name gives 0 or "".
// A reader never takes a length on trust: a negative length, an odd UTF-16 byte count, a value
// past its data, or a message over the cap is an EIPCFormatError before anything is read or
// allocated for it. Thread-safe as values: one object per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QNUtils/UExceptions.h"

namespace QNPlatform {

// A failure of the IPC channel: the message is the description, ErrorCode the errno it stands
// for (ETIMEDOUT for a time-out, EPROTO for a malformed message ...).
class EIPCError : public QNUtils::EOSError {
 public:
  using QNUtils::EOSError::EOSError;
  const char* ClassName() const noexcept override { return "EIPCError"; }
};

// Bytes on the wire that break the format.
class EIPCFormatError : public EIPCError {
 public:
  explicit EIPCFormatError(std::string Message);
  const char* ClassName() const noexcept override { return "EIPCFormatError"; }
};

// The largest message a peer accepts: ID and data together. The scheduler's messages are a few
// dozen bytes; the cap only keeps a bad peer from making the other allocate.
inline constexpr std::size_t IPC_MAX_MESSAGE_SIZE = 65536;
// A writer sends the data in pieces of at most this many bytes.
inline constexpr std::size_t IPC_WRITE_PIECE = 65536;

// The named values of one message's data, in the order they were set.
class TIPCData {
 public:
  // Sets Name to the 32-bit integer Value (replacing an earlier value of Name).
  void SetInteger(std::string_view Name, std::int32_t Value);
  // Sets Name to the text Value; an empty Value removes Name, since an empty string is not sent.
  void SetString(std::string_view Name, std::string_view Value);

  bool Exists(std::string_view Name) const;
  // The integer Name; 0 when absent. Raises EIPCFormatError when its value is not 4 bytes.
  std::int32_t ReadInteger(std::string_view Name) const;
  // The same 4 bytes read as unsigned.
  std::uint32_t ReadCardinal(std::string_view Name) const;
  // The text Name; "" when absent. Raises EIPCFormatError when its size is odd.
  std::string ReadString(std::string_view Name) const;

  bool Empty() const { return FValues.empty(); }
  // The data block as sent.
  std::vector<std::uint8_t> Encode() const;
  // The named values of a received data block. Raises EIPCFormatError when Data breaks the
  // format or holds a name twice.
  static TIPCData Decode(std::span<const std::uint8_t> Data);

 private:
  const std::vector<std::uint8_t>* Find(std::string_view Name) const;
  void Set(std::string_view Name, std::vector<std::uint8_t> Value);

  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> FValues;
};

struct TIPCMessage {
  std::string ID;
  TIPCData Data;
};

// The bytes of Message as sent. Raises EIPCFormatError when it is over IPC_MAX_MESSAGE_SIZE.
std::vector<std::uint8_t> EncodeMessage(const TIPCMessage& Message);
// The eight bytes of the terminator.
std::span<const std::uint8_t, 8> IPCTerminator();

// Takes the bytes of one message (or the terminator) as they arrive, in pieces of any size, and
// never more than the message needs: Wanted() tells how many bytes to read next, so that a reader
// never takes bytes of what follows. One object per connection, reused message after message.
class TIPCMessageReader {
 public:
  enum class TState { NeedMore, Message, Terminator };

  explicit TIPCMessageReader(std::size_t MaxMessageSize = IPC_MAX_MESSAGE_SIZE);

  // At most Wanted() bytes of Bytes are taken; returns how many. Raises EIPCFormatError as soon
  // as a length breaks the format (the rest is then neither read nor allocated).
  // REQUIRES: State() is NeedMore.
  std::size_t Feed(std::span<const std::uint8_t> Bytes);
  TState State() const { return FState; }
  // How many bytes the message still needs before the next length is known; 0 once complete.
  std::size_t Wanted() const;
  // True once bytes of a message (or of the terminator) have come in.
  bool Started() const { return FStarted; }
  // The message read; the reader starts the next one. REQUIRES: State() is Message.
  TIPCMessage TakeMessage();
  // Forgets what was read (after a terminator or an error).
  void Reset();

 private:
  enum class TStep { IdLength, Id, DataSize, Data };
  // Starts Step, which takes Bytes.
  void Begin(TStep Step, std::size_t Bytes);
  // The current step has all its bytes.
  void Complete();

  std::size_t FMax;
  TState FState = TState::NeedMore;
  TStep FStep = TStep::IdLength;
  bool FStarted = false;
  std::vector<std::uint8_t> FPart;  // the bytes of the current step
  std::size_t FNeed = 8;            // bytes of the current step
  std::string FId;
  std::size_t FIdBytes = 0;
  std::vector<std::uint8_t> FData;
};

}  // namespace QNPlatform
