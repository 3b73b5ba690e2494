#pragma once
// The persistent hard-link table of a job: rows keyed by device and inode
// (several rows per key), each holding the item's status-change time, path
// and GUID text, kept in "<directory>/<name>.dat" (the name is "hardLinks"
// for the engine). Every process that opens the table reads the file itself,
// so the workers of a job read one table at once.
//
// Knob: "HardLinksTable::setDirectory" (counted) makes setDirectory fail.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

// Base of the platform's keyed tables: opening for the diagnostic shell.
class TCtreeTable {
 public:
  TCtreeTable();
  virtual ~TCtreeTable();
  TCtreeTable(const TCtreeTable&) = delete;
  TCtreeTable& operator=(const TCtreeTable&) = delete;

  // Directory the diagnostic shell keeps its scratch files in.
  static std::string m_shellIndexCache;

  // Makes the table usable for the shell. `access` has no effect. Returns 0
  // when a directory was set successfully, -1 otherwise.
  int open(int access);
  // Prints every row to standard output, one per line
  // ("<device> <inode> <ctime> <guid> <path>"), and returns.
  void shellPrompt();

 protected:
  // Rows in insertion order, for the shell.
  virtual void listRows(std::vector<std::string>& lines) const = 0;
  bool m_ready;
};

class HardLinksTable : public TCtreeTable {
 public:
  HardLinksTable();
  ~HardLinksTable() override;

  // Opens the table "<dir>/<name>.dat". `readOnly` false (filling): the file
  // is created when missing and rows can be inserted. `readOnly` true (backup
  // side): the file must exist and rows can only be searched. Returns 0 when
  // usable, -1 when the file is missing (read-only), unreadable or damaged;
  // the table is then unusable until a later setDirectory succeeds.
  int setDirectory(const std::string& dir, bool readOnly, const std::string& name);
  // Appends a row. Returns 0 when stored (one write, so several processes
  // may fill one table), -1 when the table is read-only, not open or the
  // write failed.
  int insert(uint64_t device, uint64_t inode, uint32_t ctime, const char* path, const char* guid);
  // First row of the key, in insertion order: 1 with `path`, `ctime` and
  // `guid` filled; 0 when there is none; -1 when the table is not open
  // (never set up, setDirectory failed, or closed), so a missing or damaged
  // table is never taken for a missing row. Outputs are untouched unless 1.
  int searchFirst(uint64_t device, uint64_t inode, std::string& path, uint64_t& ctime, std::string& guid);
  // Next row of the key of the last searchFirst: 1 with the outputs filled,
  // 0 when there is no further row, -1 when the table is not open.
  int searchNext(std::string& path, uint64_t& ctime);
  // Forgets the rows and the file; the files stay.
  void close();
  // Closes the table and deletes its data file.
  void removeTable();

 protected:
  void listRows(std::vector<std::string>& lines) const override;

 private:
  struct Row {
    uint64_t device;
    uint64_t inode;
    uint32_t ctime;
    std::string path;
    std::string guid;
  };
  std::string m_file;
  bool m_readOnly;
  std::vector<Row> m_rows;
  std::multimap<std::pair<uint64_t, uint64_t>, size_t> m_byKey;
  std::multimap<std::pair<uint64_t, uint64_t>, size_t>::const_iterator m_next;
  std::pair<uint64_t, uint64_t> m_searchKey;
};

typedef boost::shared_ptr<HardLinksTable> HardLinksTablePtr;
