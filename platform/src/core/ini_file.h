#pragma once
// INI files of the platform's configuration (registry, platform.ini and the
// configuration objects): reading, editing in place with comments kept, and
// rewriting under a lock. Private to the platform library.

#include <functional>
#include <string>
#include <vector>

namespace qx {

// The lines of one INI file. "[Section]" opens a section, "name = value"
// gives a value (blanks around both dropped; the name runs to the first '='),
// lines starting with '#' or ';' are comments. Names are compared exactly.
class IniDocument {
 public:
  IniDocument() = default;
  explicit IniDocument(const std::string& text);

  // The first value of name in section. False when absent.
  bool get(const std::string& section, const std::string& name, std::string& value) const;
  // Every value of name in section, in file order.
  std::vector<std::string> getAll(const std::string& section, const std::string& name) const;
  bool hasSection(const std::string& section) const;
  // Replaces the first value of name in section (later duplicates are
  // dropped), or adds it at the end of the section, or adds the section.
  void set(const std::string& section, const std::string& name, const std::string& value);
  // Drops every value of name in section.
  void remove(const std::string& section, const std::string& name);
  std::string text() const;

 private:
  std::vector<std::string> m_lines;
};

// True when text can be a value name (not empty, no '=', no line end, not
// starting like a section or a comment) or a value (no line end).
bool iniNameIsValid(const std::string& name);
bool iniValueIsValid(const std::string& value);

// The most bytes a file of settings (platform.ini, registry.ini,
// config/*.ini, knobs.ini) may hold.
constexpr size_t kMostSettingsBytes = 1 << 20;

// Reads the file of settings at `path` whole into `text` (only judges it
// when `text` is null): read only when it is a regular file of this
// process's user with one name and at most kMostSettingsBytes, opened
// without following a link and without waiting on what stands at the name
// (a pipe or a device there is never opened). 0; -ENOENT when there is
// none; otherwise -errno with `why` (when given) naming the file, what it
// is and that it is not read: -ELOOP a link, -EINVAL another kind, -EPERM
// another account's, -EMLINK a second name, -EFBIG larger than the bound,
// or the errno of the open or the read. `text` is left as it was on failure.
//
// A file of the store is read at each call, as it stands then: a change
// made by any process is read at the next call. What a call read is kept
// and answered again while one look at the name, through its held folder,
// shows that very file unchanged (the same inode, size, owner, mode and
// times; a file changed within the second its read began in is read again).
// readSettingsFileNow reads it without keeping anything.
int readSettingsFile(const std::string& path, std::string* text, std::string* why = nullptr);
int readSettingsFileNow(const std::string& path, std::string* text, std::string* why = nullptr);

// readSettingsFile of the file `name` in the folder open on `folder`,
// named `path` in what it says (the root's own files, read as the root is
// judged on its descriptor).
int readSettingsFileAt(int folder, const std::string& name, const std::string& path, std::string* text,
                       std::string* why = nullptr);

// Reads a file of settings into doc (readSettingsFile). False when it
// cannot be read or is refused (doc left empty), `why` (when given) saying
// why for a file that is there.
bool loadIni(const std::string& path, IniDocument& doc, std::string* why = nullptr);

// Rewrites a file under an exclusive flock of "<path>.lock": reads it (a
// missing file is an empty one), lets edit change it, and puts the result in
// place through a temporary and a rename. Returns 0 or -errno (the file
// unchanged).
int updateIni(const std::string& path, const std::function<void(IniDocument&)>& edit);

// Number syntax of the registry and configuration values: decimal or "0x"
// hexadecimal, an optional leading '-' (two's complement), blanks around.
bool parseIniNumber(const std::string& text, unsigned long long& value);
// Boolean syntax: 1/true/yes/y/on and 0/false/no/n/off, any case.
bool parseIniBool(const std::string& text, bool& value);

// What a value that does not parse was wanted as, for nameUnusableIniValue.
extern const char kIniNumberWanted[];  // "a number (decimal, or hexadecimal after 0x)"
extern const char kIniBoolWanted[];    // "yes or no (1, true, yes, y, on or 0, false, no, n, off)"

// Names a value that does not read as `wanted`, which the caller then goes
// on without (as absent, or failing): "NAME = VALUE in [SECTION] of PATH
// cannot be used: it is not WANTED", once per process for each path, section,
// name and value, in the log at level 0 (written at the default level) and
// on standard error after the program's name. A value left as it is would be
// passed over in silence: a read size of "1k" read as its default, a log
// level of "two" as 1.
void nameUnusableIniValue(const std::string& path, const std::string& section, const std::string& name,
                          const std::string& value, const char* wanted);

// `name` of `section` in `doc`, the file at `path`, as a number (a boolean):
// true with `value` when it reads as one; false when it is absent or empty,
// and when it does not read as one, which is then named
// (nameUnusableIniValue). `value` is left as it is unless true.
bool iniNumberValue(const IniDocument& doc, const std::string& path, const std::string& section,
                    const std::string& name, unsigned long long& value);
bool iniBoolValue(const IniDocument& doc, const std::string& path, const std::string& section,
                  const std::string& name, bool& value);

}  // namespace qx
