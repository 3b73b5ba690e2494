#pragma once
// Named pipes no other account can open: `qx::PrivateFifo` makes a pipe of
// this process's user, mode 0600, in a folder of the user's that only the
// user may enter, and works on it through a descriptor of that folder held
// from the start, never through the folder's path again. The pipe is
// checked once made, on a descriptor opened on it before any other process
// could have known of it: whatever the umask, an earlier file at the name or
// the folder's default access list gave it, it is then the user's pipe with
// mode 0600, group the user's group and one link.

#include <sys/types.h>

#include <string>

namespace qx {

class PrivateFifo {
 public:
  PrivateFifo() {}
  // Closes what the object holds; the pipe's name stays (remove() removes
  // it).
  ~PrivateFifo();
  PrivateFifo(const PrivateFifo&) = delete;
  PrivateFifo& operator=(const PrivateFifo&) = delete;

  // Makes the pipe `name` in `folder`, letting go of any pipe the object
  // held before (its name stays). The folder must be a folder of this
  // process's user (a link at its own name is not followed); one that
  // others may enter (any permission bit for its group or others) is closed
  // to them first (mode 0700). Whatever has the name in it is removed,
  // which can only be a leftover of the user's once no one else may write
  // the folder; then the pipe is made, opened for reading without blocking,
  // and checked and set on that descriptor as above.
  // Returns 0, with the reading end held (readEnd()). Returns -errno with
  // `why` saying what failed, and no pipe left at the name: -EPERM for a
  // folder of another user, or behind a closed write gate (qx/write_gate.h),
  // where nothing is made.
  int make(const std::string& folder, const std::string& name, std::string& why);

  // "<folder>/<name>" of the last make(); "" before.
  const std::string& path() const { return m_path; }
  // The reading end opened when the pipe was made: non-blocking,
  // close-on-exec. -1 when none is held.
  int readEnd() const { return m_readFd; }
  // Hands the reading end over to the caller, who closes it; -1 when none
  // is held.
  int releaseReadEnd();
  // Closes the reading end held, if any: the pipe then has no reader until
  // one opens it.
  void closeReadEnd();
  // Opens the pipe for writing through the folder held, without waiting,
  // and checks that it is the pipe made. Returns a blocking, close-on-exec
  // descriptor; -ENXIO while nothing has the pipe open for reading; -ESTALE
  // when the name no longer leads to the pipe made; another -errno, or
  // -ENOENT when no pipe was made.
  int openForWriting();
  // Opens the pipe for reading through the folder held, waiting until a
  // writer has it open (as a shell's "<" would), and checks that it is the
  // pipe made. Returns a blocking, close-on-exec descriptor; -ESTALE when
  // the name no longer leads to the pipe made; another -errno, or -ENOENT
  // when no pipe was made.
  int openForReading();
  // Removes the pipe's name while it names the pipe made. 0; -ENOENT when
  // no pipe was made or the name is gone; -ESTALE when the name leads to
  // something else, which is left as it is; another -errno.
  int remove();

 private:
  void reset();

  int m_folderFd = -1;
  int m_readFd = -1;
  std::string m_name;
  std::string m_path;
  dev_t m_device = 0;
  ino_t m_inode = 0;
  bool m_made = false;
};

}  // namespace qx
