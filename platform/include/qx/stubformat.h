#pragma once
// Stub data of archived (migrated) items, as kxhsm_meta2stub builds it:
// "QXSTUB1\n", the archived size in decimal, "\n", then the reparse text,
// NUL-padded. The reparse text takes one of two forms:
//   - ';'-separated "key=value" fields; the keys read here are "guid" (the
//     data GUID), "appid" (decimal) and "appguid";
//   - the early-stub form "1:<hivemark>:<scan 1>:<scan 2>:<scan 3>:2:<length
//     of the GUID>:<data GUID>:<application id>:<application GUID>:<backed-up
//     size>|<stub time>" (the numbers decimal; the scan values may hold
//     anything, the GUID is exactly as long as its length says and so may
//     hold ':', the application GUID and the backed-up size hold no ':').

#include <cstdint>
#include <string>
#include <vector>

// A parsed stub.
struct ReparseData {
  ReparseData() : version(1), kind(1), appId(0), archivedSize(0) {}

  int32_t version;       // stub format version
  int32_t kind;          // 2 when the stub carries the data GUID
  std::string dataGuid;  // data GUID ("" when none)
  uint32_t appId;        // application id ("appid"), 0 when none
  std::string appGuid;   // application GUID ("appguid")
  uint64_t archivedSize; // archived size from the stub
};

// Parses stub data into `out`. Non-zero when the bytes are a stub of the
// form above; 0 (out as constructed) when they are not. A reparse text of
// the early-stub form gives kind 2, its data GUID, application id and
// application GUID; any other text is read as "key=value" fields.
int ParseStubData(const std::vector<char>& data, ReparseData& out);

// The common stub description of an item: kind, a first field and the size,
// and its text form.
struct StubPrime_Fields {
  StubPrime_Fields() : kind(0), first(0), size(0) {}
  int32_t kind;
  int32_t first;
  uint64_t size;
  // "kind=<kind>;first=<first>;size=<size>".
  std::string ToString() const;
};
