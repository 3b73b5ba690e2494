// The replica database's consistency points: recorded points read back,
// and a query that cannot be answered fails with its reason.

#include <gtest/gtest.h>

#include <string>

#include "kit.h"
#include "qx/replica.h"

TEST(ReplicaDBClient, RecordedConsistencyPointsReadBack) {
  qxtest::TempRoot root;
  QueryFLRCPByJobIdRet_t points;
  FLRPairPathRecord_t pair;
  pair.pairId = 1;
  // The record files separate their fields with tabs, as the texts in the failure table show, so a
  // tab inside a path must come back as part of the value and not end the field.
  pair.sourcePath = "/data/with\ttab";
  pair.destPath = "/repl/vol1/data";
  points.pairPaths = {pair, pair};
  // The two pairs differ only in their id, 1 and 2, so finding 2 at index 1 shows that the order
  // is kept too.
  points.pairPaths[1].pairId = 2;
  FLRSnapPairRecord_t snapPair;
  snapPair.snapId = 10;
  snapPair.pairId = 2;
  points.snapPairs = {snapPair};
  FLRSnapshotRecord_t snapshot;
  snapshot.snapId = 10;
  snapshot.device = "filer1:/vol/vola/.snapshot/qxm_1/dir";
  snapshot.destVolume = "vola";
  points.snapshots = {snapshot};
  ASSERT_EQ(0, qx::writeConsistencyPoints(5, points));

  QueryFLRCPByJobIdV1Args_t args;
  args.jobId = 5;
  QueryFLRCPByJobIdRet_t reply;
  ASSERT_TRUE(ReplicaDBClient(4).QueryFLRCPByJobId(args, reply)) << reply.errorText;
  ASSERT_EQ(2u, reply.pairPaths.size());
  EXPECT_EQ("/data/with\ttab", reply.pairPaths[0].sourcePath);
  EXPECT_EQ(2, reply.pairPaths[1].pairId);
  ASSERT_EQ(1u, reply.snapPairs.size());
  EXPECT_EQ(10, reply.snapPairs[0].snapId);
  EXPECT_EQ(2, reply.snapPairs[0].pairId);
  ASSERT_EQ(1u, reply.snapshots.size());
  EXPECT_EQ(snapshot.device, reply.snapshots[0].device);
  EXPECT_EQ("vola", reply.snapshots[0].destVolume);
  // No cpId was set before writing, and the reply gives -1 for it.
  EXPECT_EQ(-1, reply.record.cpId);

  const struct {
    const char* name;
    int64_t jobId;
    // A null leaves the job's file as the case before left it; job 6 has none written.
    const char* file;   // replaces the job's records when set
    const char* knobs;
  } failures[] = {
      {"nothing recorded", 6, nullptr, ""},
      {"unknown record", 5, "pair\tid=1\nmystery\tid=2\n", ""},
      {"bad number", 5, "snappair\tid=1\tsnap=ten\tpair=1\n", ""},
      {"refused", 5, nullptr, "ReplicaDBClient::QueryFLRCPByJobId = refuse\n"},
  };
  for (const auto& f : failures) {
    if (f.file != nullptr) root.write("replica/cp_5", f.file);
    root.setKnobs(f.knobs);
    args.jobId = f.jobId;
    EXPECT_FALSE(ReplicaDBClient(4).QueryFLRCPByJobId(args, reply)) << f.name;
    EXPECT_NE("", reply.errorText) << f.name;
    // The reply is reused: on the first pass it still holds two pairs, one snap pair and one
    // snapshot from the query that succeeded, so a failing query must empty the lists itself.
    EXPECT_TRUE(reply.pairPaths.empty() && reply.snapPairs.empty() && reply.snapshots.empty()) << f.name;
  }
  root.setKnobs("");
}
