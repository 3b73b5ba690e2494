#pragma once
// The directory-change list a job leaves for the next incremental backup:
// the job's own list goes in place only once the job's end is known to be
// good.

class MerrowBase;

namespace workers {

// Renames the temporary directory-change list of `job` to the full or the
// incremental one (by backup type; `success` false: the commit of a job
// that was asked to stop) and flushes the folder that names it. The list's
// data is flushed under its temporary name first: a list that cannot be
// flushed is not put in place, and the previous one stays. Nothing is
// moved when there is no temporary list or no level to put it at. Every
// failure is logged with its cause and changes nothing of the job's
// outcome: the worst it leaves is the previous list, from which the next
// incremental backup takes more than changed, never less.
void promoteDirChange(MerrowBase& job, bool success);

}  // namespace workers
