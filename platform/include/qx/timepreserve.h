#pragma once
// Putting an item's times back after it was read for backup. Whoever opens
// an item records its name and stat result in a preserver before reading;
// when the item has been read and closed the holder fires the preserver
// (reset) and deletes it.

#include <sys/types.h>

#include <ctime>
#include <string>

// What a preserver remembers of one item, and the moment it acts (reset).
// The engine's preservers implement it; AMTimePreserver wraps one of them.
class InodePropPreserverImpl {
 public:
  virtual ~InodePropPreserverImpl() {}
  // Acts on the item (what happens depends on the preserver).
  virtual void reset() = 0;
  virtual std::string getname() = 0;
  // 1 when the item is a symbolic link, else 0.
  virtual int getstatresult() = 0;
  virtual time_t getatime() = 0;
  virtual time_t getmtime() = 0;
  virtual uid_t getinodeuid() = 0;
  virtual mode_t getmode() = 0;
};

// Restores the access time of the item its inner preserver describes when
// reset() is called; owns the inner preserver and deletes it with itself.
//
// The access time goes back to the saved value (seconds), through the link
// itself for a symbolic link. The modification time is left as the item has
// it now: reading never changes it, and a write that happened while the item
// was read must stay visible to the next incremental backup. Nothing is done
// when the access time still has the saved value (the item was opened
// without updating it), so the item's change time is not touched for
// nothing. A failure is logged and otherwise ignored.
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

 private:
  InodePropPreserverImpl* m_inner;
};
