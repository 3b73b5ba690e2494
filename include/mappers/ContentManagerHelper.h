#pragma once
// One content mapper per mapper class for the whole process.
//
// getMapper() makes the mapper of class T on first use (default
// constructor) and hands out that same object ever after; it is never
// freed. When the construction fails (it throws), the memory is released,
// getMapper() returns null and a later call tries again. No lock: one thread
// per process uses the mappers.
//
// The per-process mappers are ContentMapper (proxy backups),
// SnapFSContentMapper, DBSnapContentMapper and WildCardContentMapper. The
// consistency-point mapper FLRConsistencyPtMapper is not one of them: each
// use makes its own with `new`.

#include "mappers/ContentMapper.h"
#include "mappers/DBSnapContentMapper.h"
#include "mappers/FLRConsistencyPtMapper.h"
#include "mappers/SnapFSContentMapper.h"
#include "mappers/WildCardContentMapper.h"

template <class T>
class ContentManagerHelper {
 public:
  static T* getMapper() {
    if (_mapper == nullptr) {
      try {
        _mapper = new T();
      } catch (...) {
        _mapper = nullptr;
      }
    }
    return _mapper;
  }

 private:
  static T* _mapper;
};

template <class T>
T* ContentManagerHelper<T>::_mapper = nullptr;
