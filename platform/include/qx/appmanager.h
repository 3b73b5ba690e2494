#pragma once
// Requests to the management server's application manager, answered here
// from the configuration files of qx/appconfig.h: the XML request exchange
// `XMLHandler` (it answers the create-instance request), the storage policy
// of a client's file-system default subclient, and the instance list of a
// client.
//
// Stored configuration read or written:
//   client_<name>.ini, [Client] FSDefaultStoragePolicy: storage-policy id of
//     the client's file-system default subclient (absent: none).
//   instance_<id>.ini, [Instance]: Name, AppType (application type),
//     ClientName (absent: the local client). The create-instance answer
//     writes a new file with these and the instance's properties:
//     BinaryDirectory, WALArchiveDir, LibraryDirectory, UnixUser, SaUser,
//     Port, Discovered, and StoragePolicy or PlanId.
//
// Knobs:
//   "XMLHandler::handleXMLReq"           the exchange fails (non-zero, a reason
//                                        in the error text, nothing stored)
//   "XMLHandler.CreateInstance.errorCode = N"  the create-instance answer
//                                        carries error code N (nothing stored)
//   "ClientApplicationList::getInstanceList"   the list cannot be read

#include <cstdint>
#include <string>
#include <vector>

#include "qx/message.h"

namespace App {
// The create-instance request and its answer. The request holds the
// instance record (1, 1) of (30, 231); in it the entity record (1, 1) of
// (18, 8): client name (8, 20), client id (7, 19), application name (5, 11),
// application type (4, 10), instance name (1, 1); the properties record
// (16, 25) of (30, 230): binary directory (2, 5), archive directory (4, 13),
// library directory (3, 9), UNIX user (1, 1), port (5, 17), the database
// user's record (6, 21) of (20, 0) with its name at (1, 1), and the
// storage-policy record (8, 23) of (18, 19) with the id at (0, 0); the
// discovered flag (25, 34); the plan record (26, 35) of (18, 125) with the
// id at (0, 0).
QX_TAGGED_MESSAGE(CreateInstanceRequest, 30, 727);
// The answer holds the error record (1, 1) of (30, 291): error code at
// field 6 (0: the instance was created), message at (2, 2), and the new
// instance's id at (3, 3) on success.
QX_TAGGED_MESSAGE(CreateInstanceResponse, 30, 728);
QX_TAGGED_MESSAGE(GenericResp, 30, 291);
}  // namespace App

// The XML request exchange with the management server.
class XMLHandler {
 public:
  XMLHandler() {}
  // Sends the request in `text` (a message in the text form of qx/message.h)
  // and replaces `text` with the answer's text form. Returns 0 when an
  // answer came back, whatever it says; non-zero when the exchange failed
  // (the request cannot be read, no request of its family and type is
  // known, or the knob refuses), with the reason in `error` and `text`
  // unchanged. The request kind, class key, the empty text and the flag are
  // accepted for the callers that pass them (1, the class key, "", 0).
  int handleXMLReq(int kind, const std::string& classKey, std::string& text, std::string& error,
                   const std::string& reserved, int flags);
};

// The storage policy of a client's file-system default subclient.
class GetFileSystemDefaultSCArchGrpId {
 public:
  GetFileSystemDefaultSCArchGrpId() {}
  // 0 and the storage-policy id; non-zero (id unchanged) when the client is
  // not known or has no such policy.
  int getFileSystemDefaultSCArchGrpId(uint64_t clientId, int64_t& storagePolicyId, void* context);
};

// The application instances of a client.
class ClientApplicationList {
 public:
  ClientApplicationList() {}
  // Fills `ids` and `names` (cleared first) with the instances of
  // application type `appType` whose client is `clientId`, by ascending id.
  // 0; non-zero when the client is not known or the knob refuses (lists
  // left empty). The flag is accepted for the callers that pass it (1).
  int getInstanceList(uint64_t clientId, unsigned long appType, std::vector<uint64_t>& ids,
                      std::vector<std::string>& names, void* context, int flags);
};
