#pragma once
// Small path routines the item opener and the senders share: the reusable
// name buffer, the long-path test and the native-snapshot path conversion.
// MerrowFile::escapeFileName, IsLongPath and ConvertToHosPath delegate here
// with the members they keep.

#include <cstdint>
#include <string>

class ContentMapper;

// Copies `name` (null counts as empty) unchanged into the caller's reusable
// buffer and returns the buffer. A missing buffer (`nameBufferSize` 0) is
// allocated with the name's length plus 128 bytes, at least 1024; a buffer
// too small for the name is freed and allocated anew that way. The buffer
// stays valid until the next call with the same buffer; the caller frees it
// with delete[]. Throws QxException("escapeFileName", "Not enough memory to
// allocate file name buffer") when no memory can be had.
char* CopyIntoNameBuffer(const char* name, char*& nameBuffer, int32_t& nameBufferSize);

// A name as it is written into one line of the job's lists (failures,
// results, stub candidates): escaped the way collect lines are, so the
// collect-line decoder (decodeEscapeChars) gives the name back and no name
// can split or change a line. '%', line feeds and carriage returns, and
// blanks and tabs at the end of the name, become '%' and two upper-case
// hexadecimal digits. With `escapePercent` false a '%' is kept as it is:
// for entries that are already escaped, which then pass unchanged.
std::string EscapeListName(const std::string& name, bool escapePercent = true);

// Whether an item's path is too long for the fixed name fields: a directory
// whose name has more than 959 characters; anything else when its path has
// 1024 characters or more, or its parent (the text before the last '/') more
// than 959. The reason is logged at level 4.
bool IsLongItemPath(const std::string& mappedName, bool isDirectory);

// For native-snapshot jobs, replaces `path` by its collect-side path through
// the mapper (MakeProxyPathFromHostPath); a path the mapper cannot translate
// stays as it is. Other jobs, or no mapper: unchanged.
void ConvertToHostPath(std::string& path, ContentMapper* mapper, bool useNativeSnap);
