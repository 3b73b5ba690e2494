#pragma once
// Collect lines: reading them from a collect file and taking them apart.
//
// A collect file names the items of one backup stream, one entry per line
// (ended by a line feed; a carriage return stays part of the line). An entry
// is an absolute path, possibly behind markers and prefixes; "%XX" (two
// hexadecimal digits) stands for the byte XX. The per-file backup object's
// line readers (MerrowFile::GetLine, SiloGetLine, ProcessCollectEntry, ...)
// delegate to the functions here, handing in the members they keep.
//
// The order in which a line is taken apart:
//   1. "///device/" before the path: a raw device (removed by the readers)
//   2. SILO markers and '?' fields (SILO jobs only; see ReadSiloCollectLine)
//   3. "|n" ending the line, n a decimal number: sub-store n (sub-store mode
//      only); any other "|" is part of the path
//   4. "%DBLOGBKPMETADATAFILE%" + text: database-log metadata (log sweeps only)
//   5. escapes decoded
//   6. '#' first: hard-link entry ("#", inode, device, ctime, size, path)
//   7. trailing '/' removed (entries of two or more characters)
//   8. application tags ("%SCFILES%", "%GPDB%", ...)
//   9. '-' first: back the item up with its AppleDouble data
//  10. "??OD" ad-hoc item, "??MA" Migration Assistant item, "??CD" the
//      top-level cache-database item (becomes "?f?/%CACHEDB%")
//  11. kind prefix: "???", "??d", "??D", "??R", "?b?", "?s?", "?f?", "?F?"
//  12. an empty entry is the root "/"
// An item entry that is then not an absolute path is malformed.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <istream>
#include <list>
#include <string>

class CCollectFileReader;

// Prefix of a line naming a raw device reached through a symbolic link.
extern const char kRawDevicePrefix[];  // "///device/"

// Entry kinds (ClassifyCollectEntry).
enum CollectEntryKind {
  kEntryPlain = 0,            // '/' or "???": an item
  kEntryDeletedFile = 1,      // "??d"
  kEntryDeletedDir = 2,       // "??D"
  kEntryBackupCopyOnly = 3,   // "?b?"
  kEntrySnapOnly = 4,         // "?s?"
  kEntryMarked = 5,           // "??R"
  kEntryPseudo = 6,           // "?f?"
  kEntryPseudoMountPoint = 7, // "?F?"
};

// ---------------------------------------------------------------------------
// Line readers. Each clears nothing but what it says and strips the raw-device
// prefix, setting `rawDevice` to 1 when it was there. A line holding a raw
// NUL byte is malformed: the string readers hand it on whole (the decoder
// refuses it, see DecodeCollectLine), the readers that would have to cut it
// (the C-file and SILO readers) refuse it themselves: they log
// MalformedNulLineError and go on with the next line. No reader ever hands
// on part of a line as if it were a line.

// Next non-empty line of a stream, without its line feed (empty lines are
// skipped). `rawDevice` is cleared first. Returns 1 for a line, 0 at the end
// of the stream, -EIO when the stream failed without reaching its end (a
// read error, or a stream left failed by a seek): a read error is never
// taken for the end of the collect file.
int ReadCollectLine(std::istream& collect, std::string& line, int32_t& rawDevice);

// Next line into a caller's buffer of `size` bytes (1024 when `size` is
// below 1), without its line feed; an empty line comes back as an empty
// text. `rawDevice` is cleared first. Returns 1 for a line; 0 at the end of
// the file or on a read error. A line too long for the buffer or holding a
// NUL byte is consumed whole, refused (logged as a malformed collect line)
// and skipped: the next line comes back instead, so neither a cut name nor
// the text after a NUL ever names an item.
int ReadCollectLine(FILE* file, char* buffer, int size, int32_t& rawDevice);

// Next non-empty line from the collect-file reader, without trailing line
// feeds. `rawDevice` is only set (to 1, for a raw-device line), never
// cleared: whoever uses the flag clears it. Returns 1 for a line, 0 when a
// read answers that no data is left, -22 for a null reader, and for a read
// error a negative code (that of the reader's read error) after logging
// "read failed, error=%s". The end of the data is only ever taken from a
// read's answer.
int ReadCollectLine(CCollectFileReader* reader, std::string& line, int32_t& rawDevice);

// The error text of a collect line holding a raw NUL byte: the text before
// the NUL is named, the rest is not.
std::string MalformedNulLineError(const std::string& line);

// ---------------------------------------------------------------------------
// SILO collect lines: three marker characters ('*' set, anything else clear),
// the item path, '?', the volume path. The second marker marks the end of
// the volume, the third a volume-path line (a directory header for the
// volume path is sent instead of an item). A line that begins with '/' has
// no markers.

struct SiloPathStruct {
  std::string path;            // item path
  std::string volumePath;      // volume path (the SILO path of the item's volume)
  int64_t offset = 0;          // collect-stream offset of the line
  bool endOfVolume = false;    // second marker
  bool volumePathLine = false; // third marker
};

// Reads the marker characters of the next SILO line into `starFlags`
// (cleared first). With `pipeFlag`, it tells whether the first character is
// '|', which then stands alone as the line's marker. A line that begins with
// '/' has no markers: nothing is consumed and the flags stay clear. A line
// feed ends the markers early and is left in the stream. Returns 1, or 0
// when the stream fails.
int ReadSiloMarkers(std::istream& collect, bool (&starFlags)[3], bool* pipeFlag);

// Splits the text after the markers at '?' (runs of '?' count as one
// separator): the first field is the item path, the second the volume path,
// further fields are ignored. The text is changed (separators become NUL).
// Both paths of `record` are replaced and its volume-path-line flag is
// cleared. Always returns 1.
int ParseSiloLine(char* text, SiloPathStruct& record);

// Next item path of a SILO collect file. SILO lines are read in batches:
// from the current position to the end of the file or to the first empty
// line, every line parsed into a record of `siloPaths`; each call then hands
// out the front record. `current` receives the record handed out,
// `collectOffset` its line's offset and `line` its item path. When a batch
// starts and `pending` has an item path, it goes first. An empty line (or
// one of markers only) never becomes an item: it ends a batch, and at the
// start of a batch it is skipped; a line holding a NUL byte is refused and
// skipped. Returns 1 when a line is handed out, 0 at the end of the collect
// file, -EIO when the stream failed before its end (the lines batched
// before the failure are handed out first).
int ReadSiloCollectLine(std::istream& collect, std::string& line,
                        std::list<SiloPathStruct>& siloPaths, SiloPathStruct& current,
                        const SiloPathStruct& pending, bool (&starFlags)[3],
                        int64_t& collectOffset);

// Sends the directory header of a SILO volume-path line: logs "Populating
// header for path %s", makes `statResults` a directory with owner rights
// (mode 040700, one link, modified and changed now) and calls
// `populateHeader`, then `sendHeader`, then `sendEndOfFile`, each answering
// 0 on success. Returns 1 when all three succeeded; 0 after logging which
// step failed.
int SendSiloVolumePathHeader(const std::string& volumePath, struct stat& statResults,
                             const std::function<int()>& populateHeader,
                             const std::function<int()>& sendHeader,
                             const std::function<int()>& sendEndOfFile);

// ---------------------------------------------------------------------------
// Taking an entry apart.

// Decodes the escapes of `text` in place: '%' and two hexadecimal digits
// become the byte they give; anything else, including a '%' without two
// digits after it, is copied. Decoded bytes are not looked at again ("%2525"
// gives "%25"). Returns true; false, with `text` unchanged, when an escape
// gives a NUL byte, since the name would then be cut short.
bool decodeEscapeChars(char* text);
bool decodeEscapeChars(std::string& text);

// Returns the kind of `entry` and removes its kind prefix ('/'-entries and
// entries without a known prefix stay unchanged). Kinds 1, 2 and 5 OR a
// file-type bit into `mode`: 0100000 (regular file) for kind 1, 040000
// (directory) for kinds 2 and 5.
int ClassifyCollectEntry(std::string& entry, mode_t& mode);

// Job state that changes how a line is read.
struct CollectLineOptions {
  bool subStoreMode = false;       // lines may end in "|<sub-store id>" (a decimal number)
  bool dbLogBackupSweep = false;   // "%DBLOGBKPMETADATAFILE%" lines may come
  unsigned long appType = 0;       // application type of the job
  int64_t collectOffset = -1;      // offset of the line in the collect file
  bool inApplicationView = false;  // plain lines name members of an application view
  bool earlyStubLines = false;     // item lines are early-stub lines, not paths: an item
                                   // entry need not be an absolute path
};

// What a line is.
enum CollectLineForm {
  kLineItem,             // an item: `entry` is its absolute path, `kind` its kind
  kLineHardLink,         // a hard-link entry: `entry` is the whole line, to be split into fields
  kLineApplicationTag,   // an application line: `tag`, and `entry` is the text after it
  kLineDBLogMetadata,    // database-log metadata: `entry` is the whole line
  kLineStorageAreaName,  // first line of a Documentum collect file: `entry` is the name
  kLineViewMember,       // a member of the current application view: `entry` is its name
};

struct DecodedCollectLine {
  CollectLineForm form = kLineItem;
  std::string entry;
  int kind = kEntryPlain;
  mode_t modeBits = 0;        // file-type bit of a deleted or marked entry
  std::string tag;            // application tag, with its '%' characters
  bool hasSubStore = false;
  int subStoreId = 0;
  bool trailingSlash = false; // the entry named a directory with a trailing '/'
  bool dashLine = false;      // '-': with AppleDouble data
  bool adHoc = false;         // "??OD"
  bool migrationAssistant = false;  // "??MA"
  bool cacheDB = false;       // "??CD"
};

// Takes one collect line (as a reader returned it) apart. Returns 0 with
// `out` filled, or -1 for a malformed line with `error` saying why: an item
// entry that is not an absolute path (unless the options say the lines are
// early-stub lines), or an escape that gives a NUL byte.
// A malformed line is never resolved against the working directory nor cut
// short; the caller records it as a failed line and goes on.
// The job results tags "%SCFILES%" and "%SFJOBRESULTSFILE%" carry an item:
// the line is then an item with `tag` set. The other application lines are
// left whole (`tag` and the text after it) to their handlers.
int DecodeCollectLine(const std::string& line, const CollectLineOptions& options,
                      DecodedCollectLine& out, std::string& error);
