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
    ":",     "[",      "alias", "bg",      "break", "cd",    "chdir", "continue", "echo",     "exit",
    "export", "false", "fc",    "fg",      "getopts", "hash", "jobs",  "kill",     "local",    "printf",
    "pwd",   "read",   "readonly", "return", "set",  "shift", "test",  "times",    "trap",     "true",
    "type",  "ulimit", "umask", "unalias", "unset", "wait"};
// Words after which the next word is still a command's first.
const std::set<std::string> kLeading = {"if", "then", "else", "elif", "fi", "do", "done",
                                        "while", "until", "{", "}", "!", "exec", "command"};
// Words that run what their text says, or make words that are no programs
// look like them.
const std::set<std::string> kUntold = {"eval", ".", "source", "for", "case", "select", "function"};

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
};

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
    if (!commandStart) continue;
    const std::string raw = command.substr(word.begin, word.end - word.begin);
    if (isAssignment(raw)) continue;
    if (afterExec && !word.value.empty() && word.value[0] == '-') continue;  // an option of exec or command
    if (word.expanded) return untold("the command names a program by an expansion (" + raw + ")", why);
    if (kUntold.count(word.value)) return untold("the command runs " + word.value + ", whose commands are not judged", why);
    if (kLeading.count(word.value)) {
      afterExec = word.value == "exec" || word.value == "command";
      continue;
    }
    commandStart = false;
    afterExec = false;
    if (kBuiltins.count(word.value)) continue;
    std::string path;
    const int rc = findTrustedProgram(word.value, path, why);
    if (rc == -EPERM) return rc;
    why.clear();
    if (rc == 0 && word.value.find('/') == std::string::npos) replaced.push_back({word, path});
  }
  judged = command;
  for (auto at = replaced.rbegin(); at != replaced.rend(); ++at)
    judged.replace(at->first.begin, at->first.end - at->first.begin, quoted(at->second));
  return 0;
}

}  // namespace qx
