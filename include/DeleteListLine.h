#pragma once
// Lines of the delete-after-backup lists ("DeleteTheseFiles_*.qxf"): each
// worker writes one line per item it backed up, and after the job the parent
// reads the lines back and removes the items they name. Both sides use this
// one pair of functions, so the item removed is always the item backed up.
//
// A line is the item's path, with "/" appended for a folder, in which '%',
// carriage returns, line feeds and tabs, and blanks at the end of the path,
// are written as '%' and two upper-case hexadecimal digits. A reader drops
// trailing blanks, carriage returns, line feeds and tabs of the line and
// then decodes every '%' followed by two hexadecimal digits, so every path
// survives the trip, including one that holds "%41" literally or ends in a
// blank.

#include <string>

// The line (without its line feed) that names `path`; `folder` appends "/".
std::string encodeDeleteListLine(const std::string& path, bool folder);

// Decodes one line as read from the list (its line feed may still be there).
// Returns true with the item's path in `path` and whether it names a folder
// in `folder` (the final "/" removed; the root "/" stays "/"). Returns false
// for a line that is empty once its trailing blanks are dropped, and for a
// line whose escapes would decode to a NUL byte, which names no path; `path`
// is then empty.
bool decodeDeleteListLine(const std::string& line, std::string& path, bool& folder);
