/*
 * Sets up a job, an archive and a results file for item-opening tests, and runs OpenFilesForBackup
 * over a list of collect lines. A test builds an ItemOpeningRoot, gets a RecordingFile from
 * makeFile and passes it to one of the openAll runners, which note the state of the file after
 * each call. The root also points the global fResults at its own file and resets process-wide
 * state when it is built and destroyed, so two roots should not be alive at once. The remaining
 * helpers read back what a run wrote, or create awkward items such as sockets and locked files.
 */
#include "item_opening_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "ErrorController.h"
#include "MerrowBase.h"
#include "MerrowFilePrivate.h"
#include "archive_reader.h"
#include "archive_setup.h"
#include "KXFileHeader.h"
#include "itemopen/item_reader.h"
#include "qx/fsread.h"
#include "qx/journal.h"
#include "qx/read_stream.h"

namespace qxtest {

namespace {

// What OpenFilesForBackup answered (`result`) and the item it left.
OpenedItem openedItem(MerrowFile& file, int result) {
  // Copies what the tests need at once, because the next OpenFilesForBackup works on the same
  // MerrowFile. The callers make that call inside the argument list, so it has finished before
  // this body reads the file.
  OpenedItem item;
  item.result = result;
  item.name = file.fileHeader.h_filename;
  item.mapped = file.GetMappedName();
  item.type = file._statResults.st_mode & S_IFMT;
  item.open = itemreader::isOpen(file);
  return item;
}

}  // namespace

RecordingFile::RecordingFile(QXArchive* archive, StoreResults* results) : MerrowFile(archive, nullptr, results) {}

int RecordingFile::PopulateHeaderEx(subclientFiles*, FILE*, bool, bool) { return 0; }

int RecordingFile::SendHeader(FILE*) {
  // Marks the header as sent although nothing is written, so that code which looks at this flag
  // goes on as after a real send.
  m_headerSent = true;
  return 0;
}

int RecordingFile::SendEndOfFileMessage(int ok) {
  endsOfFile.push_back(ok);
  return 0;
}

ItemOpeningRoot::ItemOpeningRoot() : archive(nullptr, true, nullptr), store(1, kItemJob) {
  archiveId = openArchiveFile(archive, kItemJob);
  job.init("mgr", kItemJob, 1, 4, false, "");
  // The error filter and the MerrowFilePrivate state belong to the process, not to this object;
  // without the reset a test would start with what an earlier one left.
  ErrorController::resetForTests();
  MerrowFilePrivate::resetProcessStateForTests();
  m_resultsPath = tree.file("results.txt");
  fResults = fopen(m_resultsPath.c_str(), "w+");
}

ItemOpeningRoot::~ItemOpeningRoot() {
  // The results file lives under tree, a member destroyed after this body, so it is closed first;
  // the null keeps later code from using a closed stream.
  if (fResults != nullptr) fclose(fResults);
  fResults = nullptr;
  ErrorController::resetForTests();
  MerrowFilePrivate::resetProcessStateForTests();
}

// The file receives the addresses of this root's archive, store and job, so it must not outlive
// the root. Tolerance also goes into the process-wide error filter, where the latest makeFile call
// decides for files made earlier too.
std::unique_ptr<RecordingFile> ItemOpeningRoot::makeFile(bool errorsTolerated) {
  std::unique_ptr<RecordingFile> file(new RecordingFile(&archive, &store));
  file->setJobObject(&job);
  file->setErrorsTolerated(errorsTolerated);
  file->settoCollect(true);
  file->SetjobID(kItemJob);
  ErrorController::setErrorsTolerated(errorsTolerated);
  return file;
}

std::vector<OpenedItem> ItemOpeningRoot::openAll(MerrowFile& file, const std::vector<std::string>& lines,
                                                 FILE* failures, const std::string& name, int limit) {
  const std::string collectPath = tree.file(name);
  {
    // The inner block closes the stream, and so flushes the lines to disk, before the file is
    // opened for reading.
    std::ofstream out(collectPath);
    for (const std::string& line : lines) out << line << '\n';
  }
  qx::ReadStream collect(collectPath);
  return openAll(file, collect, failures, limit);
}

std::vector<OpenedItem> ItemOpeningRoot::openAll(MerrowFile& file, qx::ReadStream& collect, FILE* failures,
                                                 int limit) {
  std::vector<OpenedItem> items;
  // The limit ends the loop should the calls keep answering 0. In that case the last element holds
  // a 0 and not the answer that ended the run.
  for (int i = 0; i < limit; ++i) {
    const OpenedItem item = openedItem(file, file.OpenFilesForBackup(nullptr, collect, failures, false, std::string()));
    items.push_back(item);
    if (item.result != 0) break;
  }
  return items;
}

std::vector<OpenedItem> ItemOpeningRoot::openAllFromReader(MerrowFile& file, const std::vector<std::string>& lines,
                                                           FILE* failures) {
  const std::string collectPath = path("reader-collect");
  {
    std::ofstream out(collectPath);
    for (const std::string& line : lines) out << line << '\n';
  }
  boost::shared_ptr<CCollectFileReader> reader(new CCollectFileReader(collectPath));
  // Tells the reader that each line begins with marker characters; the lines passed in must
  // already have them, as none are added here.
  reader->SetHasStartCharacters(true);
  EXPECT_FALSE(reader->OpenCollectFile().IsError());
  std::vector<OpenedItem> items;
  for (int i = 0; i < 100; ++i) {
    const OpenedItem item = openedItem(file, file.OpenFilesForBackup(nullptr, reader, failures, false));
    items.push_back(item);
    if (item.result != 0) break;
  }
  return items;
}

void ItemOpeningRoot::file(const std::string& relative, const std::string& content) const {
  std::ofstream(tree.file(relative)) << content;
}

std::vector<std::string> ItemOpeningRoot::resultsLines() const {
  // The file is read back by path, so lines still in the stdio buffer would be missed without the
  // flush.
  if (fResults != nullptr) fflush(fResults);
  return lines(readText(m_resultsPath));
}

std::vector<std::string> ItemOpeningRoot::pendingCauses() const {
  std::vector<qx::JournalLine> journal;
  qx::readJournal(kItemJob, journal);
  std::vector<std::string> codes;
  for (const qx::JournalLine& line : journal)
    if (line.call == "setPendingCause") codes.push_back(line.arg("code"));
  return codes;
}

// Record locks taken with fcntl belong to a process and do not conflict within it, so a child has
// to hold the lock. One pipe reports whether the lock was obtained, the other keeps the child
// waiting until the destructor runs.
LockHolder::LockHolder(const std::string& path) {
  int locked[2], release[2];
  if (pipe(locked) != 0 || pipe(release) != 0) return;
  m_child = fork();
  if (m_child == 0) {
    close(locked[0]);
    // The child must give up its own copy of the write end, or its read below would never see end
    // of file.
    close(release[1]);
    const int fd = open(path.c_str(), O_RDWR);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // The zeroed l_len makes the lock cover the whole file. F_SETLK fails at once instead of
    // waiting if someone else holds a lock.
    const char ok = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 1 : 0;
    if (write(locked[1], &ok, 1) != 1) _exit(1);
    char byte;
    while (read(release[0], &byte, 1) > 0) {
    }
    // Leaves without running exit handlers or flushing stdio buffers inherited from the test
    // process.
    _exit(0);
  }
  close(locked[1]);
  close(release[0]);
  m_release = release[1];
  char ok = 0;
  // Blocks until the child has tried, so the lock is in place when the constructor returns.
  if (read(locked[0], &ok, 1) != 1 || ok != 1) ADD_FAILURE() << "could not lock " << path;
  close(locked[0]);
}

LockHolder::~LockHolder() {
  // Closing the write end ends the child's read loop; waiting for its exit then ensures that the
  // lock is gone when the destructor returns.
  if (m_release >= 0) close(m_release);
  if (m_child > 0) waitpid(m_child, nullptr, 0);
}

void makeSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0)
    ADD_FAILURE() << "could not bind " << path;
  // The socket's entry in the file system stays after the descriptor is closed, and that entry is
  // what the tests need.
  close(fd);
}

std::vector<HeaderOnly> headerOnlyRecords(uint32_t archiveId) {
  std::vector<HeaderOnly> out;
  for (const ArchiveRecord& record : buffersOf(readArchiveFile(archiveId))) {
    // The record type alone is not enough: the payload must also be exactly one header long, so
    // headers that carry further data are skipped.
    if (record.type != PL_FS_HDR || record.payload.size() != sizeof(KXFileHeader)) continue;
    KXFileHeader header;
    ConvertKXFileHeaderByteOrder(reinterpret_cast<const KXFileHeader*>(record.payload.data()), &header);
    out.push_back({header.h_filename, header.h_mode});
  }
  return out;
}

std::vector<std::string> failuresLines(FILE* failures) {
  // The stream was being written, so it is flushed and rewound before reading. Its position is at
  // the end of the file again afterwards.
  fflush(failures);
  std::vector<std::string> out;
  rewind(failures);
  char line[4096];
  while (fgets(line, sizeof(line), failures) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    out.push_back(text);
  }
  return out;
}

}  // namespace qxtest
