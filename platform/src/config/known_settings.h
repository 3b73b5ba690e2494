#pragma once
// The settings the platform knows in the files of settings it reads whole
// (platform.ini's [Platform]; an application's [Application], [Subclient],
// [BackupSet] and [Content]), and the check that names every other one: a
// misspelled setting (ReadBufferSizeKB for ReadBufferSizeInKB) is not used,
// and a person is told so rather than left to wonder why it has no effect.
// Private to the platform library.

#include <string>

namespace qx {

// Names each setting of a known section of the file of settings at `path`
// (its whole text `text`) that the platform does not know: on standard
// error, as "<program>: NAME in [SECTION] of PATH is not a setting the
// platform knows: it is not used" with the known one it is most like, and
// in the log. Each process names a setting once, however often it reads
// the file. Sections the platform does not read whole (an instance's, a
// client's, whose settings vary with the kind of instance) are not looked
// at.
void nameUnknownSettings(const std::string& path, const std::string& text);

}  // namespace qx
