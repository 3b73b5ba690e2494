// Hard-link entries of a collect file ("#", inode, device, change time,
// size, path): the item is read through the first name of its hard-link
// group that still names it, found through the job's hard-link table when
// the listed name is gone.

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "HardLinkManager.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "item_opener.h"
#include "item_reader.h"
#include "qx/hardlinks.h"
#include "qx/log.h"
#include "qx/subclient.h"

namespace {

// Counter numbers for startCounter and stopCounter. The first one runs around the work on the
// whole entry, and the others run inside it, around single table lookups and lstat calls.
const int kCounterHardLink = 15;
const int kCounterTable = 16;
const int kCounterMemberStat = 17;
const int kCounterStat = 18;
const int kCounterSearchFirst = 19;
const int kCounterSearchNext = 22;

// Logged both when no table can be had and when a search gives an unexpected answer. It is passed
// as the format itself, so a percent sign in it would be read as a conversion.
const char kCorruptTable[] = "++++++HLDEBUG Hard Links Table Does not exists or may be corrupt. Failing backup.";

}  // namespace

// Settles on one existing path for the entry, leaving its lstat data in _statResults and the path
// in m_itemPath and the header, and returns kGoOn so that opening can continue. An entry with no
// usable member is passed over with kNextLine, while a table that cannot be used fails the phase.
ItemOpener::Step ItemOpener::hardLinkEntry() {
  const int64_t jobId = m_file.mJobId;
  startCounter(m_file, kCounterHardLink);
  m_file._hardLinkColEntry = true;
  const HLinkGroupElement& element = m_hardLinkElement;
  std::string path = element.path;

  if (path.compare(0, std::string(kHardLinkPhonyNamePrefix).size(), kHardLinkPhonyNamePrefix) == 0) {
    // The group's phony directory: described by its header, nothing to read.
    stopCounter(m_file, MerrowFile::PC_OPEN_FILE);
    m_file._hardLinkColEntryForPhonyDir = true;
    m_itemPath = path;
    setHeaderName(m_file.fileHeader, path);
    // No lstat is made for a phony name, so the fields are zeroed to keep out values from an
    // earlier item.
    std::memset(&m_file._statResults, 0, sizeof(m_file._statResults));
    QX_LOG(1, jobId, "++++++HLDEBUG BACKUP PHONY DIR ENTRY -?= %s -++- %s -=- %s", m_file.fileHeader.h_filename,
           path.c_str(), kHardLinkPhonyNamePrefix);
    stopCounter(m_file, kCounterHardLink);
    m_result = 0;
    return kLeave;
  }

  startCounter(m_file, kCounterTable);
  HardLinksTablePtr table =
      HardLinkManager::getHLTableClass(m_files != nullptr ? m_files->subclientDir : nullptr, true);
  stopCounter(m_file, kCounterTable);
  if (!table) {
    QX_LOG(0, jobId, kCorruptTable);
    m_file.bHardLinkFeatureEnablePerFile = false;
    return failPhase("Hard Links Table Does not exists or may be corrupt", 0);
  }

  startCounter(m_file, kCounterStat);
  bool found = itemreader::lstat(m_file, path.c_str(), &m_file._statResults) == 0;
  stopCounter(m_file, kCounterStat);
  if (!found)
    QX_LOG(0, jobId, "File '%s' not found. searching HL table for another HL file in a group using device %ld node %ld.",
           path.c_str(), static_cast<long>(element.device), static_cast<long>(element.inode));
  // Runs only when the listed name is gone. The first pass starts the search by device and inode,
  // and later passes continue it. If /a is listed but gone, searchFirst may give /b, also gone,
  // and searchNext then /c, which ends the loop if it matches.
  for (bool first = true; !found; first = false) {
    std::string member;
    uint64_t ctime = 0;
    int answer;
    if (first) {
      std::string guid;
      startCounter(m_file, kCounterSearchFirst);
      answer = table->searchFirst(static_cast<uint64_t>(element.device), element.inode, member, ctime, guid);
      stopCounter(m_file, kCounterSearchFirst);
    } else {
      startCounter(m_file, kCounterSearchNext);
      answer = table->searchNext(member, ctime);
      stopCounter(m_file, kCounterSearchNext);
    }
    // An answer of 0 means the group has no more names. The entry is then skipped below, and the
    // job goes on.
    if (answer == 0) {
      m_file.bHardLinkFeatureEnablePerFile = false;
      break;
    }
    // An answer of 1 delivers a name; anything other than 0 or 1 is treated as a broken table.
    if (answer != 1) {
      QX_LOG(1, jobId, kCorruptTable);
      m_file.bHardLinkFeatureEnablePerFile = false;
      return failPhase("Hard Links Table Does not exists or may be corrupt", 0);
    }
    path = member;
    startCounter(m_file, kCounterMemberStat);
    const bool stated = itemreader::lstat(m_file, path.c_str(), &m_file._statResults) == 0;
    stopCounter(m_file, kCounterMemberStat);
    // A member that is gone too is no error; the search moves on to the next name.
    if (!stated) continue;
    const struct stat& st = m_file._statResults;
    // The inode number alone is not enough, since a file system may reuse it for a new file; a
    // file with a single link is therefore refused.
    const bool linked = st.st_nlink >= 2 && st.st_ino == element.inode;
    if (linked && static_cast<int64_t>(st.st_dev) == element.device) {
      found = true;
    } else if (linked && m_private.mDistributedFSBackup) {
      // The same group seen on another node: the local device stands for
      // the recorded one.
      if (m_private.mDeviceIdMap.count(st.st_dev) == 0)
        QX_LOG(3, jobId, "The source volume device ID was %ld. Local volume device ID is %ld based on '%s' data.",
               static_cast<long>(element.device), static_cast<long>(st.st_dev), path.c_str());
      found = true;
    } else {
      QX_LOG(2, jobId,
             "File '%s' found but not matching one of:\n  _statResults.st_nlink=%d\n  _statResults.st_dev=%ld vc "
             "elem.dNum=%ld\n  _statResults.st_ino=%ld vs elem.iNum=%ld",
             path.c_str(), static_cast<int>(st.st_nlink), static_cast<long>(st.st_dev),
             static_cast<long>(element.device), static_cast<long>(st.st_ino), static_cast<long>(element.inode));
    }
  }
  stopCounter(m_file, kCounterHardLink);

  // The log names the listed path, because path may by now hold the last member tried.
  if (!found || !m_file.bHardLinkFeatureEnablePerFile) {
    QX_LOG(-1, jobId, "++++++HLDEBUG BACKUP HL group not found for path '%s'", element.path.c_str());
    return kNextLine;
  }
  m_itemPath = path;
  setHeaderName(m_file.fileHeader, path);
  QX_LOG(2, jobId, "++++++HLDEBUG BACKUP getting real path '%s' for stat and data", path.c_str());
  if (m_private.mIndexV2Enabled) {
    // The group is compared with the last one stored here, so consecutive entries of groups A, A,
    // B set mNewHLGroup to true, false, true when A was not already stored.
    if (element.IsSameAs(m_private.mHLGroupElement)) {
      QX_LOG(3, jobId, "The collect file entry is in the same HL group");
      m_private.mNewHLGroup = false;
    } else {
      QX_LOG(3, jobId, "The collect file entry is a new HL group");
      m_private.mHLGroupElement = element;
      m_private.mNewHLGroup = true;
      if (m_private.mDistributedFSBackup) {
        const uint64_t local = m_file._statResults.st_dev;
        const uint64_t source = static_cast<uint64_t>(element.device);
        // insert keeps an existing pair, so the first source device recorded for a local device
        // stays, and the line is logged once per local device.
        if (m_private.mDeviceIdMap.insert(std::make_pair(local, source)).second)
          QX_LOG(3, jobId, "added HL device map [S:%llu]->[L:%llu] using file '%s'",
                 static_cast<unsigned long long>(source), static_cast<unsigned long long>(local), path.c_str());
        m_private.mLastDeviceId = static_cast<int64_t>(local);
        m_private.mLastLocalDeviceId = static_cast<int64_t>(source);
      }
    }
  }
  return kGoOn;
}
