// The one way the suite opens a file to read its contents (the chunker, the block reader and the
// open-file helper all go through it), so that they agree on links and on what is no file.
// Safe for concurrent use.
#pragma once

#include <sys/stat.h>

#include <string>

#include "Platform/Process/UFileDescriptor.h"

namespace QNPlatform {

// Opens Path read-only, following links (a link to a file is read as its target). Never blocks:
// the open of a named pipe would wait for a writer that may never come, so it is made without
// waiting and anything but a regular file is refused before a byte is read (EISDIR for a folder,
// ENXIO for a pipe, device or socket, whose reads give no contents of their own). Returns 0 with
// Fd open in blocking mode and Info its status, else the errno code (Info describes what was
// refused when the open itself succeeded).
int OpenRegularFileForRead(const std::string& Path, TFileDescriptor& Fd, struct stat& Info);

// "a folder", "a named pipe", "a device", "a socket" or "a special file", for messages.
const char* FileKindOf(mode_t Mode) noexcept;

}  // namespace QNPlatform
