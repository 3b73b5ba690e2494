// Judging the programs of a shell command line (qx/program_start.h).

#include <cerrno>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qx/program_start.h"
#include "qx/trusted_program.h"

namespace qx {

namespace {

// What the shell runs itself, without looking in PATH.
const std::set<std::string> kBuiltins = {
    ":",      "[",     "bg",       "break",  "cd",    "chdir", "continue", "echo",  "exit", "export",
    "false",  "fg",    "getopts",  "jobs",   "kill",  "local", "printf",   "pwd",   "read", "readonly",
    "return", "set",   "shift",    "test",   "times", "true",  "type",     "ulimit", "umask", "unalias",
    "unset",  "wait"};
// Words after which the next word is still a command's first.
const std::set<std::string> kLeading = {"if", "then", "else", "elif", "fi", "do", "done",
                                        "while", "until", "{", "}", "!", "exec"};
// Words of the shell that run what their text says later or elsewhere, or
// make words that are no programs look like them (an alias, a remembered
// path, a program looked up in another search path).
const std::set<std::string> kUntold = {"eval",   ".",     "source", "for",   "case",    "select",
                                       "function", "trap", "alias",  "hash",  "fc",      "command",
                                       "builtin",  "enable"};
// Programs that run another program their arguments name, which is not
// judged here: by their name, wherever they are found.
const std::set<std::string> kRunners = {
    "env",    "sh",      "bash",  "dash",   "ash",     "ksh",      "mksh",   "zsh",   "csh",    "tcsh",
    "fish",   "busybox", "xargs", "nohup",  "nice",    "ionice",   "timeout", "time", "sudo",   "su",
    "runuser", "setsid", "stdbuf", "chroot", "flock",  "strace",   "ltrace", "taskset", "chrt", "watch",
    "find",   "unshare", "nsenter", "setpriv", "prlimit", "script", "expect", "parallel", "doas", "pkexec",
    "systemd-run", "start-stop-daemon", "daemonize", "catchsegv", "valgrind", "gdb", "perl", "python",
    "python3", "ruby", "awk", "gawk", "mawk", "nawk", "sed", "ssh", "eatmydata", "fakeroot", "ld.so"};
// Variables that change what a program that runs looks up or loads: an
// assignment to one, or exporting one, is refused.
bool steersLookup(const std::string& name) {
  return name == "PATH" || name == "ENV" || name == "BASH_ENV" || name == "IFS" || name == "CDPATH" ||
         name.compare(0, 3, "LD_") == 0;
}
// Builtins whose arguments may assign or drop a variable.
const std::set<std::string> kAssigners = {"export", "readonly", "local", "unset", "declare", "typeset"};

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool endsCommand(char c) { return c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')'; }
bool isRedirection(char c) { return c == '<' || c == '>'; }

bool isAssignment(const std::string& raw) {
  const size_t eq = raw.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i) {
    const char c = raw[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Word {
  size_t begin = 0, end = 0;
  std::string value;       // without its quotes
  bool expanded = false;   // holds a "$" or "`" the shell expands
  bool substitution = false;
  bool unterminated = false;
  bool tilde = false;      // begins with a "~" the shell expands to a home folder
  bool pattern = false;    // holds a "*", "?" or "[" the shell matches against names
};

// The name of the variable `word` assigns ("" when it is no assignment).
std::string assigned(const std::string& value) {
  const size_t eq = value.find('=');
  return eq == std::string::npos ? std::string() : value.substr(0, eq);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The word starting at `at`.
Word readWord(const std::string& text, size_t at) {
  Word word;
  word.begin = at;
  size_t i = at;
  const size_t n = text.size();
  while (i < n && !isBlank(text[i]) && !endsCommand(text[i]) && !isRedirection(text[i])) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 < n && text[i + 1] != '\n') word.value += text[i + 1];
      i += 2;
    } else if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string::npos) {
        word.unterminated = true;
        i = n;
        break;
      }
      word.value.append(text, i + 1, close - i - 1);
      i = close + 1;
    } else if (c == '"') {
      ++i;
      while (i < n && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < n) {
          word.value += text[i + 1];
          i += 2;
          continue;
        }
        if (text[i] == '$' || text[i] == '`') word.expanded = true;
        if (text[i] == '`' || (text[i] == '$' && i + 1 < n && text[i + 1] == '(')) word.substitution = true;
        word.value += text[i++];
      }
      if (i >= n) word.unterminated = true;
      ++i;
    } else {
      if (c == '~' && i == at) word.tilde = true;
      if (c == '*' || c == '?' || c == '[') word.pattern = true;
      if (c == '$' || c == '`') word.expanded = true;
      if (c == '`' || (c == '$' && i + 1 < n && text[i + 1] == '(')) {
        // The substitution's text is the shell's to split; nothing after it
        // is told apart here.
        word.substitution = true;
        i = n;
        break;
      }
      word.value += c;
      ++i;
    }
  }
  word.end = i > n ? n : i;
  return word;
}

int untold(const std::string& what, std::string& why) {
  why = what;
  return -EINVAL;
}

}  // namespace

int judgeShellCommand(const std::string& command, std::string& judged, std::string& why) {
  why.clear();
  std::vector<std::pair<Word, std::string>> replaced;
  bool commandStart = true, redirectTarget = false, afterExec = false;
  std::string runs;  // the program or builtin of the command the words belong to
  size_t i = 0;
  const size_t n = command.size();
  while (i < n) {
    const char c = command[i];
    if (isBlank(c)) {
      ++i;
      continue;
    }
    if (endsCommand(c)) {
      commandStart = true;
      afterExec = false;
      redirectTarget = false;
      runs.clear();
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < n && command[i] != '\n') ++i;
      continue;
    }
    if (isRedirection(c)) {
      if (command.compare(i, 2, "<<") == 0) return untold("the command holds a here document", why);
      while (i < n && (isRedirection(command[i]) || command[i] == '&' || command[i] == '|')) ++i;
      redirectTarget = true;
      continue;
    }
    const Word word = readWord(command, i);
    i = word.end;
    if (word.unterminated) return untold("the command has a quote it does not close", why);
    if (word.substitution) return untold("the command runs a command substitution", why);
    const bool digits = word.value.find_first_not_of("0123456789") == std::string::npos;
    if (digits && i < n && isRedirection(command[i])) continue;  // a descriptor number
    if (redirectTarget) {
      redirectTarget = false;
      continue;
    }
    const std::string raw = command.substr(word.begin, word.end - word.begin);
    if (!commandStart) {
      if (kAssigners.count(runs) && steersLookup(runs == "unset" ? word.value : assigned(word.value)))
        return untold("the command changes " + (runs == "unset" ? word.value : assigned(word.value)) +
                          ", which steers what programs run",
                      why);
      continue;
    }
    if (isAssignment(raw)) {
      if (steersLookup(assigned(raw)))
        return untold("the command assigns " + assigned(raw) + ", which steers what programs run", why);
      continue;
    }
    if (afterExec && !word.value.empty() && word.value[0] == '-')
      return untold("the command runs exec with options (" + raw + "), which may run another program", why);
    if (word.expanded) return untold("the command names a program by an expansion (" + raw + ")", why);
    if (word.tilde) return untold("the command names a program by a home folder (" + raw + ")", why);
    if (word.pattern && word.value != "[")
      return untold("the command names a program by a pattern the shell matches (" + raw + ")", why);
    if (kUntold.count(word.value)) return untold("the command runs " + word.value + ", whose commands are not judged", why);
    if (kLeading.count(word.value)) {
      afterExec = word.value == "exec";
      continue;
    }
    commandStart = false;
    afterExec = false;
    runs = word.value;
    if (kBuiltins.count(word.value)) continue;
    if (word.value.find('/') != std::string::npos && word.value[0] != '/')
      return untold("the command names a program by a relative path (" + raw + "), which the shell finds from " +
                        "whatever folder it is in then",
                    why);
    if (kRunners.count(baseName(word.value)))
      return untold("the command runs " + word.value + ", which runs a command that is not judged", why);
    std::string path;
    const int rc = findTrustedProgram(word.value, path, why);
    if (rc != 0) return rc;
    if (path.empty() || path[0] != '/')
      return untold("PATH leads " + word.value + " to " + path + ", a relative path the shell finds from " +
                        "whatever folder it is in then",
                    why);
    if (word.value.find('/') == std::string::npos) replaced.push_back({word, path});
  }
  judged = command;
  for (auto at = replaced.rbegin(); at != replaced.rend(); ++at)
    judged.replace(at->first.begin, at->first.end - at->first.begin, quoted(at->second));
  return 0;
}

}  // namespace qx
