#pragma once
// The job driver of PostgreSQL backup jobs: a MerrowBase with its own
// initialisation, end of job and create-index step, and the PostgreSQL
// worker's main.

#include "MerrowBase.h"

class QuellonDb;

class PostGresMerrowBase : public MerrowBase {
 public:
  PostGresMerrowBase();

  using MerrowBase::Initialize;
  // PostgreSQL checks, then the base initialisation with the same
  // arguments (data type 4 for a log backup). 0 on success.
  int Initialize(initArgs_t* args, initRet_t* ret) override;
  [[noreturn]] void exitHere(int exitCode) override;
  int doCreateIndex() override;
  // The PostgreSQL worker's main.
  virtual int childM();
  // Attaches the per-database dump object; calls the base setBackupObject.
  int setBackupObject(QuellonDb* database);
};
