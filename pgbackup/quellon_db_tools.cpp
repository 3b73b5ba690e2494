// QuellonDb: the two client-tool threads. pg_dump writes the dump into the
// dump pipe; pg_restore reads a copy of it from the object-list pipe and
// writes the object list. Both run from argument vectors: no shell sees the
// database name, which travels as exactly one argument. Neither is handed a
// name of the store, which it would open by its path, following links and
// cutting whatever stands there: each gets the pipe and the file it works
// on as its standard input and output, descriptors opened here through the
// store's door.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "QuellonDb.h"
#include "qx/files.h"
#include "qx/jobmgr.h"
#include "qx/postgres.h"
#include "qx/program_start.h"
#include "qx/store_door.h"

namespace {

// The database argument of pg_dump. A plain name is passed as it is; a name
// that pg_dump would take for a connection string (one holding '=' or
// starting with a URI prefix) or for an option (a leading '-') goes as the
// quoted value of a connection string, which names exactly that database.
std::string databaseArgument(const std::string& name) {
  const bool plain = name.find('=') == std::string::npos && name.compare(0, 1, "-") != 0 &&
                     name.compare(0, 13, "postgresql://") != 0 && name.compare(0, 11, "postgres://") != 0;
  if (plain) return name;
  std::string quoted = "dbname='";
  for (char c : name) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

// One argument as it is shown in the log: in single quotes when it holds
// anything but plain characters, or when `quote` asks for it.
std::string shownWord(const std::string& word, bool quote) {
  if (!quote && !word.empty() &&
      word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-=:,+@%") ==
          std::string::npos)
    return word;
  std::string shown = "'";
  for (char c : word) shown += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return shown + "'";
}

// The command as it is logged; the word at `quotedIndex` is always quoted.
std::string commandText(const std::vector<std::string>& argv, size_t quotedIndex) {
  std::string text;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) text += ' ';
    text += shownWord(argv[i], i == quotedIndex);
  }
  return text;
}

}  // namespace

int QuellonDb::writeFifo() {
  static const char* const tag = "QuellonDb::writeFifo";
  m_event.Debug(tag, "database = %s", m_dbName.c_str());

  std::vector<std::string> argv = {m_pgInfo.binaryPath + "/pg_dump", "-U", m_pgInfo.saUser, "-Fc", "-b"};
  if (pg_dump_lock_wait_timeout > 0)
    argv.push_back("--lock-wait-timeout=" + std::to_string(pg_dump_lock_wait_timeout));
  if (!gPGCompLvl.empty()) {
    argv.push_back("-Z");
    argv.push_back(gPGCompLvl);
  }
  if (!m_pgInfo.HostAddr.empty()) argv.push_back("--host=" + m_pgInfo.HostAddr);
  argv.push_back("--port=" + m_pgInfo.Port);
  argv.push_back(databaseArgument(m_dbName));
  const std::string command = commandText(argv, argv.size() - 1) + " > " + m_fifoFile;

  // The dump goes to pg_dump's standard output: the dump pipe, opened for
  // writing through the folder it was made in (the reader holds its other
  // end). It is opened only for a pg_dump that can be run, so that a dump
  // that never began sends no item; one that cannot is refused by the run
  // itself, which says why, and writes nowhere.
  std::string errorText;
  int status = -1;
  std::string program;
  if (qx::findTrustedProgram(argv[0], program, errorText) != 0) {
    status = PGCommon::RunUnixCommandErrorOutputInFile(argv, m_jobDirectory, "pg_dump", errorText);
  } else {
    const int output = m_dumpPipe.openForWriting();
    if (output < 0) {
      errorText = "cannot open " + m_fifoFile + ": " + strerror(-output);
    } else {
      status = PGCommon::RunUnixCommandErrorOutputInFile(argv, m_jobDirectory, "pg_dump", errorText, -1, output);
      close(output);
    }
  }
  endDumpTool(status == 0);
  m_event.Debug(tag, "%s %d ", command.c_str(), status);
  if (status == 0) return 0;
  m_event.Error(tag, "System command [%s] failed, ret = %d err = [%s].", command.c_str(), status,
                errorText.c_str());
  toolFailed(errorText);
  return -1;
}

int QuellonDb::writePgRestoreFifo() {
  static const char* const tag = "QuellonDb::writePgRestoreFifo";
  const std::string listFile = objectListFile(m_dbName);
  m_event.Debug(tag, "objectlistfile = %s database = %s", listFile.c_str(), m_dbName.c_str());

  std::vector<std::string> argv = {m_pgInfo.binaryPath + "/pg_restore", "-U", m_pgInfo.saUser, "-Fc", "-l"};
  if (!m_pgInfo.HostAddr.empty()) argv.push_back("--host=" + m_pgInfo.HostAddr);
  argv.push_back("--port=" + m_pgInfo.Port);
  const std::string command = commandText(argv, argv.size()) + " < " + m_fifoFilePgRestore + " > " + listFile;

  // pg_restore reads the pipe as its standard input: given the pipe's name
  // it would open it twice and lose what the first open read. The pipe is
  // opened through the folder it was made in, once its writer is there: the
  // store's door opens no pipe by its name. The list goes to its standard
  // output: the object-list file, made or cut through the door (a file of
  // this user's with one name, never through a link).
  std::string errorText;
  int status = -1;
  const int input = m_listPipe.openForReading();
  if (input < 0) {
    errorText = "cannot open " + m_fifoFilePgRestore + ": " + strerror(-input);
  } else {
    int output = qx::openStoreFile(listFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    if (output == -EXDEV) output = openOwnFile(listFile.c_str(), O_WRONLY | O_TRUNC, 0600);
    if (output < 0) {
      errorText = "cannot open " + listFile + ": " + strerror(-output);
    } else {
      status = PGCommon::RunUnixCommandErrorOutputInFile(argv, m_jobDirectory, "pg_restore", errorText, input,
                                                         output);
      close(output);
    }
    close(input);
  }
  m_restoreToolDone = true;
  m_event.Debug(tag, " cmd =[%s]  ret =[%d] ", command.c_str(), status);
  if (status == 0) return 0;
  m_event.Error(tag, "pg_restore failed while redirecting backup stream");
  m_event.Error(tag, "System command [%s] failed, ret = %d out = [%s] err = [%s]", command.c_str(), status, "",
                errorText.c_str());
  toolFailed(errorText);
  return -1;
}

void QuellonDb::toolFailed(const std::string& errorText) {
  std::lock_guard<std::mutex> guard(m_causeLock);
  m_result = 0;
  if (!m_pJobClient) return;
  *m_pJobClient << m_dbName << errorText;
  m_pJobClient->setPendingCause(kToolFailedCause, nullptr, false, 300);
}

int writeFifoThread(void* database) {
  static_cast<QuellonDb*>(database)->writeFifo();
  return 0;
}

int writeFifoPgRestoreThread(void* database) {
  static_cast<QuellonDb*>(database)->writePgRestoreFifo();
  return 0;
}

int readFifoThread(void* database) {
  static_cast<QuellonDb*>(database)->readFifo();
  return 0;
}
