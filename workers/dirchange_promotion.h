#pragma once
// The directory-change list a job puts in place for the next incremental
// backup at its end, and the list it replaces, kept until the job's end is
// known.

#include <string>

class MerrowBase;

namespace workers {

class DirChangePromotion {
 public:
  DirChangePromotion() = default;
  DirChangePromotion(const DirChangePromotion&) = delete;
  DirChangePromotion& operator=(const DirChangePromotion&) = delete;

  // Puts the temporary directory-change list of `job` in place as the full
  // or incremental one (by backup type; `success` false: the commit of a
  // job that was asked to stop) and flushes it with the folder that names
  // it. The previous list is swapped in one step to the temporary list's
  // name, where it stays until settle(); where the file system cannot swap
  // two names, it is kept under a second name beside the target instead (a
  // hard link, or a copy flushed to stable storage), and a rename puts the
  // new list in place. Returns 0, also when there was nothing to put in
  // place or it could not be moved (both lists then stay as they were); or
  // the -errno of a flush that failed, with its path in `unsynced`: the
  // previous list is then in place and the new one temporary, as before.
  int promote(MerrowBase& job, bool success, std::string& unsynced);

  // The job's end is known. `keep`: the new list stays and the previous one
  // goes. Otherwise (the end failed after all) the previous list is put
  // back, flushed with its folder, and the new one is temporary again.
  // Nothing to do when promote put nothing in place.
  void settle(MerrowBase& job, bool keep);

 private:
  // Puts the lists back as they were before promote.
  void putBack(MerrowBase& job);

  std::string m_target;
  std::string m_temporary;
  std::string m_previous;   // where the previous list is kept; empty: there was none
  bool m_inPlace = false;   // the new list is at m_target
};

}  // namespace workers
