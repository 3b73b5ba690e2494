#pragma once
// Whether an archive file is being written, told by a lock instead of by a
// pid. Every process that writes an archive file holds a shared
// open-file-description lock on the whole file from the moment it creates
// or opens the file for writing until it has closed it (QXArchive does so
// for the file it has open). The lock belongs to the writer's descriptor,
// not to its pid: it is the same seen from any PID namespace, no other
// process that comes to use the pid inherits it, and it goes when the writer
// ends, however it ends (a killed writer included). So a file in catalog
// state "open" that nobody holds was left open by a writer that no longer
// runs; one that somebody holds is being written, whatever pid its records
// name.
//
// Who marks a file for a killed writer takes the exclusive lock of the same
// kind for as long as it cuts and marks (ArchiveIdleLock): it gets it only
// while no writer holds the file, and no writer takes the file meanwhile.

#include <string>

namespace qx {

// A writer's hold on one archive file. Not copyable; its descriptor is
// close-on-exec, so programs a writer starts never hold the file, while a
// child it forks shares the hold (it may write the file too).
class ArchiveWriterLock {
 public:
  ArchiveWriterLock() = default;
  ~ArchiveWriterLock();
  ArchiveWriterLock(const ArchiveWriterLock&) = delete;
  ArchiveWriterLock& operator=(const ArchiveWriterLock&) = delete;

  // Holds the file at `path` (created empty when missing: mode 0644, under
  // the platform root kPrivateFileMode),
  // after releasing what this object held before; waits while the file is
  // being marked for a killed writer, two minutes at most (-ETIMEDOUT). 0
  // or -errno (nothing held then).
  int take(const std::string& path);
  // Lets the file go; nothing when nothing is held.
  void release();
  bool held() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// Whether some process (this one included) holds a writer's lock on the file
// at `path`, asked through a descriptor of the caller's own. False when the
// file does not exist; true when it cannot be told (the file cannot be
// opened, the lock cannot be asked about): a writer that may be running is
// never taken for one that was killed.
bool archiveFileHeld(const std::string& path);

// The exclusive lock of one who marks an archive file for a killed writer:
// taken only while no writer holds the file, and keeping writers from taking
// it until released. Not copyable.
class ArchiveIdleLock {
 public:
  ArchiveIdleLock() = default;
  ~ArchiveIdleLock();
  ArchiveIdleLock(const ArchiveIdleLock&) = delete;
  ArchiveIdleLock& operator=(const ArchiveIdleLock&) = delete;

  // Takes the lock on the existing file at `path`, open for reading and
  // writing, without waiting (after letting go of what this object held
  // before). 0; -EAGAIN when a writer (or another marker)
  // holds the file; another -errno when it cannot be taken.
  int take(const std::string& path);
  // The descriptor the lock was taken through (-1 when none): the file,
  // open for reading and appending (O_RDWR | O_APPEND). Once the lock is
  // held, the file is read and written through it, never through its name
  // again: a file put at the name meanwhile is not the one held.
  int fd() const { return m_fd; }

 private:
  int m_fd = -1;
};

}  // namespace qx
