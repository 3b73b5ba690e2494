#pragma once
// Putting an item's times back after it was read for backup. Whoever opens
// an item records its name and stat result in a preserver before reading;
// when the item has been read the holder fires the preserver (reset, or
// resetThrough the descriptor it read the item from) and deletes it.

#include <sys/types.h>

#include <ctime>
#include <string>

// What a preserver remembers of one item, and the moment it acts (reset).
// The engine's preservers implement it; AMTimePreserver wraps one of them.
// Its slots are fixed, in this order: the destructors, reset, getname,
// getstatresult, getatime, getmtime, getinodeuid and getmode, all pure;
// resetThrough and resetBeneath come after them.
class InodePropPreserverImpl {
 public:
  virtual ~InodePropPreserverImpl() = 0;
  // Acts on the item (what happens depends on the preserver).
  virtual void reset() = 0;
  virtual std::string getname() = 0;
  // 1 when the item is a symbolic link, else 0.
  virtual int getstatresult() = 0;
  virtual time_t getatime() = 0;
  virtual time_t getmtime() = 0;
  virtual uid_t getinodeuid() = 0;
  virtual mode_t getmode() = 0;
  // The same as reset through `fd`, a descriptor open on the item (-1:
  // none, the item is reached by its name). A preserver that needs no
  // descriptor resets.
  virtual void resetThrough(int fd) {
    (void)fd;
    reset();
  }
  // The same for an item with no descriptor open, reached as `leaf` of the
  // folder open on `folder` (never through a link at the item).
  virtual void resetBeneath(int folder, const std::string& leaf) {
    (void)folder;
    (void)leaf;
    reset();
  }
};

inline InodePropPreserverImpl::~InodePropPreserverImpl() {}

namespace qx {

// Puts the access time of an item back to `atime` (whole seconds) and leaves
// its modification time as the item has it: through `fd`, a descriptor open
// on the item, or, when `fd` is -1, at `path` (a symbolic link itself, not
// its target). A write that happened after the item was last read must stay
// visible (to the next incremental backup, to a job that deletes what it
// backed up only while it is unchanged), so the modification time is never
// put back. Nothing is done when the access time already is that second
// (the item was read without updating it), so its change time is not
// touched for nothing. Returns 1 when the access time was put back, 0 when
// nothing had to be done, -1 with errno when it could not be put back.
// Knobs: "times.hold" (counted) holds the call, before it looks at the item,
// while the file named by "times.hold.while" exists (logged once); the
// calls that set an item's times by its path (utime_utf, utime_long) hold
// the same way, one count for all.
int restoreAccessTime(int fd, const std::string& path, time_t atime);
// The same for the item `name` of the folder open on `folder` (AT_FDCWD: a
// path from the working directory), never through a link at the item.
int restoreAccessTimeAt(int folder, const char* name, time_t atime);

}  // namespace qx

// Restores the access time of the item its inner preserver describes when
// reset() is called, as qx::restoreAccessTime does (through the descriptor
// given to resetThrough, else by the item's name); owns the inner preserver
// and deletes it with itself. A failure is logged and otherwise ignored.
// Knob (counted): "AMTimePreserver::reset" makes the restore fail (EPERM).
class AMTimePreserver : public InodePropPreserverImpl {
 public:
  explicit AMTimePreserver(InodePropPreserverImpl* inner);
  ~AMTimePreserver() override;
  AMTimePreserver(const AMTimePreserver&) = delete;
  AMTimePreserver& operator=(const AMTimePreserver&) = delete;

  void reset() override;
  std::string getname() override { return m_inner->getname(); }
  int getstatresult() override { return m_inner->getstatresult(); }
  time_t getatime() override { return m_inner->getatime(); }
  time_t getmtime() override { return m_inner->getmtime(); }
  uid_t getinodeuid() override { return m_inner->getinodeuid(); }
  mode_t getmode() override { return m_inner->getmode(); }
  void resetThrough(int fd) override;
  void resetBeneath(int folder, const std::string& leaf) override;

 private:
  // Puts the access time back through `fd`, else at `name` of `folder`.
  void restore(int fd, int folder, const std::string& name);

  InodePropPreserverImpl* m_inner;
};
