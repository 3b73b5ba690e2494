// Closing the current collect file.

#include "MerrowBase.h"

// In reader mode only the reader reference held here is dropped; collectStream and clearState play
// no part.
void MerrowBase::CloseCollectFile(bool clearState) {
  if (unixCompanion != nullptr && unixCompanion->useCollectFileReader) {
    unixCompanion->collectFileReader.reset();
    return;
  }
  if (collectStream.is_open()) collectStream.close();
  if (clearState) collectStream.clear();
}
