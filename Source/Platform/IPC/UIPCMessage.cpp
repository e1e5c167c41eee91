#include "Platform/IPC/UIPCMessage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "QNUtils/UFormat.h"
#include "QNUtils/UTextCodec.h"

namespace QNPlatform {

namespace {

constexpr std::uint8_t TERMINATOR[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

template <class T>
void PutLE(std::vector<std::uint8_t>& Out, T Value) {
  auto bits = static_cast<std::make_unsigned_t<T>>(Value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    Out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    bits = static_cast<decltype(bits)>(bits >> 8);
  }
}

template <class T>
T GetLE(const std::uint8_t* Bytes) {
  std::make_unsigned_t<T> bits = 0;
  for (std::size_t i = sizeof(T); i-- > 0;)
    bits = static_cast<decltype(bits)>((bits << 8) | Bytes[i]);
  return static_cast<T>(bits);
}

void PutText(std::vector<std::uint8_t>& Out, std::string_view Text) {
  for (const char16_t unit : QNUtils::Utf8ToUtf16(Text))
    PutLE(Out, static_cast<std::uint16_t>(unit));
}

std::string GetText(const std::uint8_t* Bytes, std::size_t Count) {
  std::u16string units(Count / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(GetLE<std::uint16_t>(Bytes + 2 * i));
  return QNUtils::Utf16ToUtf8(units);
}

std::vector<std::uint8_t> TextBytes(std::string_view Text) {
  std::vector<std::uint8_t> bytes;
  PutText(bytes, Text);
  return bytes;
}

}  // namespace

EIPCFormatError::EIPCFormatError(std::string Message) : EIPCError(std::move(Message), EPROTO) {}

// TIPCData

const std::vector<std::uint8_t>* TIPCData::Find(std::string_view Name) const {
  const auto found =
      std::find_if(FValues.begin(), FValues.end(), [&](const auto& V) { return V.first == Name; });
  return found == FValues.end() ? nullptr : &found->second;
}

void TIPCData::Set(std::string_view Name, std::vector<std::uint8_t> Value) {
  const auto found =
      std::find_if(FValues.begin(), FValues.end(), [&](const auto& V) { return V.first == Name; });
  if (found != FValues.end()) {
    found->second = std::move(Value);
  } else {
    FValues.emplace_back(std::string(Name), std::move(Value));
  }
}

void TIPCData::SetInteger(std::string_view Name, std::int32_t Value) {
  std::vector<std::uint8_t> bytes;
  PutLE(bytes, Value);
  Set(Name, std::move(bytes));
}

void TIPCData::SetString(std::string_view Name, std::string_view Value) {
  if (!Value.empty()) {
    Set(Name, TextBytes(Value));
    return;
  }
  std::erase_if(FValues, [&](const auto& V) { return V.first == Name; });
}

bool TIPCData::Exists(std::string_view Name) const {
  return Find(Name) != nullptr;
}

std::int32_t TIPCData::ReadInteger(std::string_view Name) const {
  const std::vector<std::uint8_t>* value = Find(Name);
  if (!value) return 0;
  if (value->size() != 4) {
    throw EIPCFormatError(QNUtils::Format("The value \"%s\" holds %d bytes, not a 32-bit integer",
                                          Name, static_cast<std::int64_t>(value->size())));
  }
  return GetLE<std::int32_t>(value->data());
}

std::uint32_t TIPCData::ReadCardinal(std::string_view Name) const {
  return static_cast<std::uint32_t>(ReadInteger(Name));
}

std::string TIPCData::ReadString(std::string_view Name) const {
  const std::vector<std::uint8_t>* value = Find(Name);
  if (!value) return "";
  if (value->size() % 2 != 0) {
    throw EIPCFormatError(
        QNUtils::Format("The value \"%s\" holds an odd number of UTF-16 bytes", Name));
  }
  return GetText(value->data(), value->size());
}

std::vector<std::uint8_t> TIPCData::Encode() const {
  std::vector<std::uint8_t> out;
  for (const auto& [name, value] : FValues) {
    const std::vector<std::uint8_t> nameBytes = TextBytes(name);
    PutLE(out, static_cast<std::int32_t>(nameBytes.size()));
    out.insert(out.end(), nameBytes.begin(), nameBytes.end());
    PutLE(out, static_cast<std::int64_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

TIPCData TIPCData::Decode(std::span<const std::uint8_t> Data) {
  TIPCData result;
  std::size_t at = 0;
  const auto need = [&](std::size_t Count, const char* What) {
    if (Data.size() - at < Count)
      throw EIPCFormatError(QNUtils::Format("The %s runs past the message's data", What));
  };
  while (at < Data.size()) {
    need(4, "length of a name");
    const std::int32_t nameLength = GetLE<std::int32_t>(Data.data() + at);
    at += 4;
    if (nameLength < 0 || nameLength % 2 != 0) {
      throw EIPCFormatError(
          QNUtils::Format("Invalid name length %d in the message's data", nameLength));
    }
    need(static_cast<std::size_t>(nameLength), "name of a value");
    std::string name = GetText(Data.data() + at, static_cast<std::size_t>(nameLength));
    at += static_cast<std::size_t>(nameLength);
    need(8, "size of a value");
    const std::int64_t size = GetLE<std::int64_t>(Data.data() + at);
    at += 8;
    if (size < 0 || static_cast<std::uint64_t>(size) > Data.size() - at) {
      throw EIPCFormatError(
          QNUtils::Format("The value \"%s\" of %d bytes runs past the message's data", name, size));
    }
    if (result.Exists(name))
      throw EIPCFormatError(QNUtils::Format("The name \"%s\" occurs twice", name));
    const auto begin = Data.begin() + static_cast<std::ptrdiff_t>(at);
    result.FValues.emplace_back(
        std::move(name),
        std::vector<std::uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(size)));
    at += static_cast<std::size_t>(size);
  }
  return result;
}

// Framing

std::vector<std::uint8_t> EncodeMessage(const TIPCMessage& Message) {
  const std::vector<std::uint8_t> id = TextBytes(Message.ID);
  const std::vector<std::uint8_t> data = Message.Data.Encode();
  if (id.size() + data.size() > IPC_MAX_MESSAGE_SIZE) {
    throw EIPCFormatError(QNUtils::Format("A message of %d bytes is over the limit of %d bytes",
                                          static_cast<std::int64_t>(id.size() + data.size()),
                                          static_cast<std::int64_t>(IPC_MAX_MESSAGE_SIZE)));
  }
  std::vector<std::uint8_t> out;
  out.reserve(16 + id.size() + data.size());
  PutLE(out, static_cast<std::int64_t>(id.size()));
  out.insert(out.end(), id.begin(), id.end());
  PutLE(out, static_cast<std::int64_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::span<const std::uint8_t, 8> IPCTerminator() {
  return std::span<const std::uint8_t, 8>(TERMINATOR);
}

// TIPCMessageReader

TIPCMessageReader::TIPCMessageReader(std::size_t MaxMessageSize) : FMax(MaxMessageSize) {}

std::size_t TIPCMessageReader::Wanted() const {
  return FState == TState::NeedMore ? FNeed - FPart.size() : 0;
}

std::size_t TIPCMessageReader::Feed(std::span<const std::uint8_t> Bytes) {
  QNUtils::QNAssert(FState == TState::NeedMore, "TIPCMessageReader.Feed: the message is complete");
  std::size_t taken = 0;
  while (FState == TState::NeedMore && taken < Bytes.size()) {
    const std::size_t count = std::min(Wanted(), Bytes.size() - taken);
    FPart.insert(FPart.end(), Bytes.begin() + static_cast<std::ptrdiff_t>(taken),
                 Bytes.begin() + static_cast<std::ptrdiff_t>(taken + count));
    taken += count;
    if (count > 0) FStarted = true;
    if (FPart.size() == FNeed) Complete();
  }
  return taken;
}

void TIPCMessageReader::Begin(TStep Step, std::size_t Bytes) {
  FStep = Step;
  FNeed = Bytes;
  FPart.clear();
  FPart.reserve(Bytes);
  // A step of no bytes (an empty ID or data) is complete at once.
  if (Bytes == 0) Complete();
}

void TIPCMessageReader::Complete() {
  switch (FStep) {
    case TStep::IdLength: {
      const std::int64_t length = GetLE<std::int64_t>(FPart.data());
      if (length == -1) {
        FState = TState::Terminator;
        return;
      }
      if (length < 0 || length % 2 != 0 || static_cast<std::uint64_t>(length) > FMax) {
        throw EIPCFormatError(QNUtils::Format("Invalid ID length %d", length));
      }
      Begin(TStep::Id, static_cast<std::size_t>(length));
      return;
    }
    case TStep::Id:
      FId = GetText(FPart.data(), FPart.size());
      FIdBytes = FPart.size();
      Begin(TStep::DataSize, 8);
      return;
    case TStep::DataSize: {
      const std::int64_t size = GetLE<std::int64_t>(FPart.data());
      if (size < 0 || static_cast<std::uint64_t>(size) > FMax - FIdBytes) {
        throw EIPCFormatError(QNUtils::Format("Invalid data size %d", size));
      }
      Begin(TStep::Data, static_cast<std::size_t>(size));
      return;
    }
    case TStep::Data:
      FData = std::move(FPart);
      FPart.clear();
      FState = TState::Message;
      return;
  }
}

TIPCMessage TIPCMessageReader::TakeMessage() {
  QNUtils::QNAssert(FState == TState::Message, "TIPCMessageReader.TakeMessage: no message read");
  TIPCMessage message;
  message.ID = std::move(FId);
  const std::vector<std::uint8_t> data = std::move(FData);
  Reset();
  message.Data = TIPCData::Decode(data);
  return message;
}

void TIPCMessageReader::Reset() {
  FState = TState::NeedMore;
  FStep = TStep::IdLength;
  FStarted = false;
  FPart.clear();
  FNeed = 8;
  FId.clear();
  FIdBytes = 0;
  FData.clear();
}

}  // namespace QNPlatform
