#pragma once
// Set-up of the content mapper of the per-file backup object for proxy,
// snapshot and consistency-point backups: the work behind
// MerrowFile::setupProxyHost and MerrowFile::InitFLRHost, which delegate
// here.

class ContentMapper;
class QXJobCtrlClient;

// Database application types whose snapshot backups the database snapshot
// mapper serves unless the subclient backs up at block level: 5, 22, 61,
// 62, 80, 103, 104, 125, 126 and 135.
bool isDatabaseSnapAppType(unsigned long appType);

// Initialises `mapper` for the job and returns whether path mapping is on
// (the caller keeps the answer as its proxy-host flag).
//
// With both ids set, the application's subclient found, and a non-zero
// `value` (the snapshot engine) or application type 61 or 135: the
// database snapshot types (5, 22, 61, 62, 80, 103, 104, 125, 126, 135)
// without block-level backup initialise a DBSnapContentMapper with the job
// token of `jobControl` (or one made from the process's job id when there is
// none) and prepare its on-demand list; every other case initialises a
// SnapFSContentMapper. Otherwise the mapper's own initialize(path) decides.
// A null mapper, or one that is not of the class the job needs, gives false
// without any call through it.
bool SetupProxyContentMapper(ContentMapper* mapper, char* path, int value, bool flag,
                             const char* text, const unsigned long& hivemarkId,
                             const unsigned long& appId, QXJobCtrlClient* jobControl);

// Makes a new consistency-point mapper the content mapper (`mapper` is
// replaced, not freed; the new object lives for the process) and
// initialises it with `hostPath`. Returns whether the mapping was built.
bool InitConsistencyPointMapper(char* hostPath, ContentMapper*& mapper);
