// The test peer's durable memory: one append-only file of records in a folder, each framed with
// its length and CRC-32, reloaded in order at start. A record is written at once; Commit makes
// everything written so far durable, so that the peer commits before it answers and a killed
// peer loses nothing it acknowledged. A torn last record (the write a kill cut short) is cut off
// at load; damage anywhere else refuses the folder. Not thread-safe: its owner serialises.
// A journal that is not Durable writes each record at once as well (a killed peer still loses
// nothing: what it wrote is the system's) but does not wait for the disk, so a crash of the
// machine may cost what the last moments wrote; a run of tens of thousands of small calls then
// measures the client, not the disk's flushes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "CommLib/KLX/UKLX.h"
#include "Platform/Process/UFileDescriptor.h"

namespace QNTestPeer {

// The fields of one record, written in order (integers little-endian, texts and byte strings
// with a 32-bit length before them).
class TPeerRecordWriter {
 public:
  TPeerRecordWriter& Int(std::int64_t Value);
  TPeerRecordWriter& Text(std::string_view Value);
  const std::string& Bytes() const { return FBytes; }

 private:
  std::string FBytes;
};

// Reads the fields back in the order they were written; a record that ends early raises
// std::runtime_error (a record from a folder is outside input).
class TPeerRecordReader {
 public:
  explicit TPeerRecordReader(std::string_view Bytes) : FBytes(Bytes) {}
  std::int64_t Int();
  std::string Text();
  // Passes over a text without copying it; returns its length (its bytes begin 4 bytes after the
  // position before the call).
  std::size_t SkipText();
  // Position of the next field from the record's start.
  std::size_t Position() const { return FPosition; }

 private:
  std::string_view FBytes;
  std::size_t FPosition = 0;
};

class TPeerJournal {
 public:
  // One record as it is reloaded: its fields, and where it lies in the file so that a long field
  // can be read again later (ReadAt) instead of being kept in memory.
  using TVisitor = std::function<void(TPeerRecordReader& Record, std::int64_t RecordOffset)>;

  // Opens Folder/"journal" (folder and file are created when missing). Raises
  // std::runtime_error when it cannot.
  explicit TPeerJournal(const std::string& Folder, bool Durable = true);
  TPeerJournal(const TPeerJournal&) = delete;
  TPeerJournal& operator=(const TPeerJournal&) = delete;

  // Hands every record to Visitor in order; once, before anything is appended. Raises
  // std::runtime_error when the file is damaged before its last record, or what Visitor raises.
  void Replay(const TVisitor& Visitor);
  // Writes one record (not yet durable) and returns its offset in the file. A failed write
  // leaves the file as it was and raises std::runtime_error.
  std::int64_t Append(const TPeerRecordWriter& Record);
  // Makes every record written so far durable (Durable: on the disk); raises std::runtime_error
  // when it cannot.
  void Commit();
  // Count bytes of the record at RecordOffset, from its field position Position.
  QNCore::TBytes ReadAt(std::int64_t RecordOffset, std::size_t Position, std::size_t Count) const;

 private:
  QNPlatform::TFileDescriptor FFile;
  std::string FFolder, FName;
  std::int64_t FEnd = 0;
  bool FDirty = false;
  bool FDurable;
};

}  // namespace QNTestPeer
