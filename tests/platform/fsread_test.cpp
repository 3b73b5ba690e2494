/*
 * Checks GUID making, path comparison, the mount table, stub data, logical volumes and the collect
 * file reader against small fixed inputs. Where a test needs system state, it creates a TempRoot
 * first and writes files such as "mounts", "migrated" or "lvm" beneath it, which the calls then
 * read in place of the real system's. Knobs set on the same root make a named call fail, either at
 * once or on its nth use, and each test here that sets them replaces them with empty text at its
 * end. Results held by pointer have differing owners, so the tests also show which ones a caller
 * must free or release.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "kit.h"
#include "qx/fsread.h"
#include "qx/guidfactory.h"
#include "qx/platform.h"
#include "qx/stubformat.h"
#include "stub_data.h"

using qxtest::TempDir;
using qxtest::TempRoot;

namespace {

// Computes the GUID independently with Boost's name-based SHA-1 generator, so the library's own
// hashing is never compared with itself. The size is passed explicitly because the names hold zero
// bytes, at which a C string would end.
std::string expectedGuid(const char* nameSpace, const std::string& name) {
  boost::uuids::name_generator_sha1 gen(boost::uuids::string_generator()(nameSpace));
  return boost::uuids::to_string(gen(name.data(), name.size()));
}

// The count and character form is needed: a std::string built from the literal "\0" would stop at
// the zero byte and be empty.
std::string nul() { return std::string(1, '\0'); }

}  // namespace

TEST(Guids, AreRecomputableFromTheirInputs) {
  TempRoot root;
  std::string guid;
  ASSERT_EQ(0, GetObjectGuid("/data/x", 0, '/', guid));
  // The hashed name is style, delimiter and path with a zero byte between them. The style is
  // written as the decimal digit "0", not as a raw byte.
  EXPECT_EQ(expectedGuid(QX_OBJECT_GUID_NAMESPACE, "0" + nul() + "/" + nul() + "/data/x"), guid);

  ASSERT_EQ(0, GetVersionGuid("/data/x", "seed", 1700000000, 1700000001, 4096, 11, 0, '/', guid, "sfx"));
  // The fields follow the order of the arguments, numbers in decimal text, with the suffix last.
  // Changing the order or the separators would change every version GUID.
  std::string name = "/data/x" + nul() + "seed" + nul() + "1700000000" + nul() + "1700000001" + nul() + "4096" +
                     nul() + "11" + nul() + "0" + nul() + "/" + nul() + "sfx";
  EXPECT_EQ(expectedGuid(QX_VERSION_GUID_NAMESPACE, name), guid);
  EXPECT_EQ(36u, guid.size());
}

TEST(Guids, DistinctInputsGiveDistinctGuids) {
  TempRoot root;
  std::set<std::string> seen;
  auto object = [&](const std::string& path, int style, char delimiter) {
    std::string g;
    EXPECT_EQ(0, GetObjectGuid(path, style, delimiter, g));
    return g;
  };
  // The path, style and delimiter stay fixed here, so a difference between two results comes from
  // the values, the flags, the suffix or the seed.
  auto version = [&](uint64_t v1, uint64_t v2, uint64_t v3, uint64_t flags, const char* suffix,
                     const std::string& seed = "seed") {
    std::string g;
    EXPECT_EQ(0, GetVersionGuid("/a/b", seed, v1, v2, v3, flags, 0, '/', g, suffix));
    return g;
  };
  // The last two rows show why the fields need separators: 12, 3, 3 and 1, 23, 3 would both run
  // together as "1233". The trailing slash of "/a/b/" also counts, so paths are hashed as given
  // and not tidied first.
  const std::vector<std::string> guids = {
      object("/a/b", 0, '/'), object("/a/b/", 0, '/'), object("/a", 0, '/'), object("/a/b", 1, '\\'),
      object("/a/b", 1, '/'), version(1, 2, 3, 0, nullptr), version(2, 1, 3, 0, nullptr),
      version(1, 2, 3, 8, nullptr), version(1, 2, 3, 0, "x"), version(1, 2, 3, 0, nullptr, "seed2"),
      version(12, 3, 3, 0, nullptr), version(1, 23, 3, 0, nullptr),  // fields cannot run together
  };
  // insert reports false for a value already in the set, so a repeated GUID fails here and is
  // printed.
  for (const std::string& g : guids) EXPECT_TRUE(seen.insert(g).second) << g;
  EXPECT_EQ(object("/a/b", 0, '/'), object("/a/b", 0, '/'));
  // A null suffix and an empty one mean the same, which is why the list above holds only one of
  // the two.
  EXPECT_EQ(version(1, 2, 3, 0, nullptr), version(1, 2, 3, 0, ""));
}

// The generators keep the hash of the folders they saw lately: whatever the
// order of the names (a walk down and up a deep tree, the folder of each
// item, siblings, other trees, names of slashes only, long enough to pass
// the number of folders a generator keeps), each GUID is that of its name
// alone.
TEST(Guids, NamesAskedForInAnyOrderGiveTheGuidsOfEachNameAlone) {
  TempRoot root;
  std::vector<std::string> paths;
  std::string deep = "/tree";
  // Each level adds a file in the current folder and then the next folder down, 600 names in all,
  // so each name shares a long beginning with the one before it.
  for (int level = 0; level < 300; ++level) {
    paths.push_back(deep + "/f");
    deep += "/level-" + std::to_string(level);
    paths.push_back(deep);
  }
  // Nine names, from x299 down to x3 in steps of 37, jump from the deepest folder back to one near
  // the top, where a kept hash may have been dropped by now.
  for (int level = 299; level > 0; level -= 37) paths.push_back("/tree/level-0/level-1/x" + std::to_string(level));
  // These are near misses for a lookup by folder: "/tre" is a textual beginning of "/tree" but not
  // a folder above it, and "/tree/level-0/" differs from "/tree/level-0" by its slash alone.
  const std::vector<std::string> others = {"/tree",     "/tre",  "/",    "/other/a/b", "/other/a",   "/tree/f",
                                           "relative", "a/b/c", "/a//b", "/a//b/",     "/tree/level-0/"};
  paths.insert(paths.end(), others.begin(), others.end());
  // In a run of 20000 slashes every position could count as the end of a folder, so the number of
  // possible folders far exceeds the number of real names.
  paths.push_back(std::string(20000, '/') + "end");
  paths.push_back(std::string(20000, '/') + "/x/end");
  paths.push_back(std::string(19990, '/'));
  paths.push_back(deep + "/f");
  CGuidFactory factory;
  for (const std::string& path : paths) {
    // The trace is cut to 80 characters because some of these names run to 20000.
    SCOPED_TRACE(path.substr(0, 80));
    // The parent is what stands before the last slash: "/a//b/" gives "/a//b", while "/" and
    // "relative" give an empty text.
    const std::string parent = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    for (const std::string& item : {path, parent}) {
      std::string guid;
      // An empty name is refused by GetObjectGuid, so parents that come out empty are left out.
      if (item.empty()) continue;
      ASSERT_EQ(0, GetObjectGuid(item, 0, '/', guid));
      EXPECT_EQ(expectedGuid(QX_OBJECT_GUID_NAMESPACE, "0" + nul() + "/" + nul() + item), guid);
    }
    std::string guid;
    ASSERT_EQ(0, GetVersionGuid(path, "seed", 1, 2, 3, 0, 0, '/', guid, nullptr));
    // With a null suffix the name still ends in the separator that would stand before it.
    EXPECT_EQ(expectedGuid(QX_VERSION_GUID_NAMESPACE, path + nul() + "seed" + nul() + "1" + nul() + "2" + nul() +
                                                          "3" + nul() + "0" + nul() + "0" + nul() + "/" + nul()),
              guid);
    // This GUID hashes the path alone, without style, seed or separators, under a namespace of its
    // own.
    EXPECT_EQ(expectedGuid("8e1d24b7-3c5a-4f09-b6d2-71a9e0c43f85", path), factory.get_guid_nosalt(path));
  }
}

namespace {

// Names of every shape a walk meets: the root, short and relative names,
// runs of '/', a trailing '/', tabs, line feeds, quotes, UTF-8 and bytes
// past it, lengths on each side of SHA-1's block and padding bounds, a deep
// tree walked down and back up, and names longer than the marks a generator
// keeps.
std::vector<std::string> pinnedNames() {
  // The order is part of the test data, since the pinned rows are matched to these names by index.
  // The name with raw bytes is built with a length of 12, one more than its visible bytes, so it
  // takes in the literal's closing zero byte before another is appended.
  std::vector<std::string> names = {"/", "/data/x", "/data/y", "/data", "relative", "a/b/c", "/a//b/", "//",
                                    std::string("/odd/\ttab\nline\\back\"quote' space"),
                                    std::string("/utf8/na\xc3\xafve caf\xc3\xa9/\xe2\x82\xac"),
                                    std::string("/bytes/\x01\x7f\xff\xfe", 12) + std::string(1, '\0') + "nul"};
  // The bounds are those of the whole hashed input, not just of the name. SHA-1 works in blocks of
  // 64 bytes and needs 9 for padding, so 55 bytes fit one block and 56 need two. An object GUID
  // hashes 16 bytes of namespace and 4 of style, delimiter and separators first, so names of 35
  // and 36 give 55 and 56. Lengths 43 to 45 give 63 to 65, and 99 and 100 give 119 and 120.
  for (size_t length : {35, 36, 43, 44, 45, 55, 56, 63, 64, 65, 99, 100, 119, 120})
    names.push_back("/len/" + std::string(length - 5, 'k'));
  std::string deep;
  for (int level = 0; level < 16; ++level) {
    deep += "/level-" + std::to_string(level);
    names.push_back(deep + "/file");
  }
  // Walks back up at levels 15, 11, 7 and 3. For 15 the search finds nothing, as no slash follows
  // the last folder, and substr then keeps the whole path. For 11 the cut falls before
  // "/level-11", so the name lies in level 10.
  for (int level = 15; level >= 0; level -= 4) names.push_back(deep.substr(0, deep.find("/level-" + std::to_string(level) + "/")) + "/up");
  names.push_back(std::string(20000, '/') + "end");
  // Here the folder part alone is 17000 bytes long, without a slash inside it to resume from.
  names.push_back(std::string(17000, 'x') + "/" + std::string(3000, 'y'));
  return names;
}

}  // namespace

// The GUIDs are stored in archives and indexes: these are the ones every
// earlier build made for these names (object, version, name GUID), asked
// for in this order by one thread, so the hash behind them and the marks of
// shared folder parts may change only if every one of them stays.
TEST(Guids, AreThoseEveryEarlierBuildMade) {
  TempRoot root;
  struct Pinned {
    const char* object;
    const char* version;
    const char* name;
  };
  // Row i belongs to name i of pinnedNames(), so a new name and its row have to go in at the same
  // place in both.
  const Pinned pinned[] = {
      {"72b3bd2e-0bdf-52b1-b60b-8d7967c3d59b", "ce634a4d-dbcc-579a-a37b-27768ca4fafb", "e723b51c-98d5-5dfa-9a18-382d18d4b048"},
      {"45913ca5-3ff8-55ae-8e1d-846b08558876", "97b97920-5668-5633-8eff-4487db055108", "54f1f8b5-2310-55fa-8e23-054be2256e0e"},
      {"42e799e0-ca36-50e5-9e5e-5f451c7aee33", "3389d730-0f87-5575-bbc6-24fa5125f16b", "0dd22687-0004-5ea4-bfdf-8ac1f3c0e9ca"},
      {"8f44c12b-d724-5ae0-b849-dbb7b43f5351", "5fd8da62-bace-5945-82ef-7e8e1610fa94", "693cb379-1fe6-5064-b05f-ffc846b9ba7f"},
      {"2657bc28-e93d-565a-b575-7ffdae50235d", "9323eeb2-1efe-5aae-aba4-b02f673d3554", "9eed0b90-d780-5250-8481-d511612fdad6"},
      {"138bda9e-9d9b-5f5b-a2fa-3a947fa84d87", "30dd762a-02ee-574f-a4df-e3bea12154c7", "700b1157-1d6e-5112-be5d-7ecf9f21fae9"},
      {"0458480b-b33f-5676-ac3e-eb85eabfe75e", "72f794ff-b1b0-5417-a95d-006ae6d91524", "d1ab4942-6b6b-5674-a87b-3f098bf383be"},
      {"4cb843a8-325b-5f94-a334-25240d9ff8b6", "ce3e98c5-24d0-5be9-a2a6-18f0ab3f2754", "35afc3a7-babb-5190-8abd-7fd63110829d"},
      {"7dd89d06-a597-56a7-9f99-19435f89bf1b", "b33054c8-902c-55a3-9bb1-4b6c8564ba88", "f0eea115-5ab1-5887-b6ce-fa18a1929da1"},
      {"9d17263b-1095-5bf0-945f-e65f799ec83c", "8410f0b8-13a8-5630-a30f-8e2ff66548b3", "ad9aa209-dfa7-56b0-90a8-f009128fa7d8"},
      {"1ad3107a-2340-5309-83b9-43d33766a4ae", "3d6a94ff-0f07-56b7-b4a0-9dd789e0c3b8", "189ce24d-63f9-5c9e-801e-2ce5a67f0416"},
      {"b76fe906-08fc-5938-b1af-1ab97938101b", "d651a085-6cd2-54ef-bead-d3afa3318e02", "5cfcdcb4-3f01-5686-a801-564e9392181d"},
      {"008e2a74-a566-5f19-8fcd-b1a3263c49d8", "dc80f27a-6c09-5134-8ecf-bb2530f70857", "1d98b0a0-a514-5bf8-b3e6-fedaa41f652c"},
      {"ec483792-ec57-5679-b023-8d1f28deb279", "da417eb7-8a84-5042-92ca-f8c0b4e79612", "f611516e-b5db-53a8-931b-3fe6f00c27e4"},
      {"3276d7e5-ee5a-5631-87c7-ace277af4b42", "ad6ab885-0c9c-53e5-967c-6cbc5c62f3be", "97fa2347-0209-5d8a-a797-0da1577400dc"},
      {"9aa52cd0-4a1b-53d2-989a-1f5ce2e42ef5", "93fcaa1d-59bf-51da-95df-a5f44e9f4c7a", "5e1b898a-7896-56df-ae9c-e1c4d2176ff8"},
      {"7fb3e479-dcd0-50ad-b18e-31e578aadae1", "a2350d97-bf9b-55c1-95a2-b4b43657946a", "6fa42a25-392d-57e6-8c97-6e9bc72592aa"},
      {"58fcb5fd-0ae4-54f2-b8a0-320859891680", "b6f2fd20-6b88-55eb-94b2-d59384fc8f6a", "864bc8ba-18ed-5783-8418-0e382f910962"},
      {"61aa0cfa-203c-5865-a93a-7af566c914d8", "4ed2b8d8-041e-5a7f-9c00-45138c718097", "3a1e1e13-705e-588f-8a55-5e7e409ddc90"},
      {"cd1ec717-ee41-53a5-86e0-ab751f129f7f", "a3027cf0-733e-5009-8a50-a9f26f97b6cd", "1ab115d7-59eb-57fc-ad5c-ff212d74ad95"},
      {"bb6acdf5-c71a-536e-b72c-1de83cab8330", "689a6c13-0711-54b0-88ab-17131263b2d2", "03f3c1a1-e6f4-56e8-a671-abe527cfd3e1"},
      {"f85e5869-3a89-531c-9efc-5555d295c63c", "f4546b5f-f3ff-52e2-81be-e1a7f29c8dbd", "a6201bec-392d-57d3-82ce-ef7ce10a8f9c"},
      {"8476714e-51b1-5559-b7b2-f5735be50ea2", "daa4544b-8f7e-5724-9a4e-e2ac75450113", "5066553d-2f5f-584f-8805-e26caef92ee3"},
      {"aa7fbce4-965a-5953-a9f9-e487abac4ab0", "a79c53e4-7fce-5f1b-aad3-8b506829e19c", "3a71f747-f347-5b3a-9021-a23a278456da"},
      {"7bab5bc3-b641-5366-a532-76e48c5ba9a6", "541e9363-4938-533b-b85d-456467ba95d9", "39317223-af73-5825-afc9-da272a95c08e"},
      {"c246ce71-641f-5708-8c30-5b272ca35c23", "3de7f6f9-0a49-551d-bf74-39a42cd894dc", "145867bc-eb03-5641-95d3-28e1c452ed48"},
      {"561c2767-0bef-541a-920d-d86985f2921e", "0a11b4ec-5157-5073-a8fb-3a9f9a0d8d1c", "293492ed-2f48-5ebb-af79-1a93a5b7b46f"},
      {"485d2f09-fa10-5b65-a8bc-d9a4e11dbf5b", "92f08e56-071a-59c3-85ce-f8e0e3a07c01", "51878c8a-23d8-54ba-8071-fb59cd45f3e5"},
      {"5347e81e-b035-5776-bddc-136cba536959", "ac2a08dc-049d-5f73-bfe0-e17f558ff39a", "a20a41fb-1260-5cf9-ae4a-13be956ccd91"},
      {"f97859bc-c8b2-526c-a48b-ee388b496c29", "11440dd5-2e03-5053-93da-8fa14681570a", "102287dd-a023-5245-8cfa-ea631b870cb1"},
      {"d6c241e3-a69b-52de-a0fa-de0e88673c9e", "5e4d347a-0025-56ac-9c43-703d26e1a2e2", "ed86e01e-d9a6-5f04-933b-edeb336d7192"},
      {"75f6d30f-68ce-50af-b5c5-797310c7008a", "cb854ca0-dee2-5f76-a473-08a6f736b37e", "d3db04f5-90ca-580c-ad43-1e71b82e7598"},
      {"aaf2285d-0759-5395-845a-e5c17b0b4fd1", "bee7bf04-1260-50ed-9ed8-88e84d469fcd", "a5ae10c7-bfd8-53f7-aefd-d46b36cacb82"},
      {"e6b0fa6b-af5b-55ab-97b5-d31fb8104d0c", "9cbb6ac8-193a-55db-b282-36df7c67533a", "ee9725a1-671d-5aa9-80d5-d41b28a831cd"},
      {"d5b05bbd-aeb8-5fde-8055-7fd34096e48c", "bad9b611-f043-5165-9cdb-784924dc6c85", "0f1430f2-531b-5cbd-84d8-db85a5c4f69f"},
      {"6eab3ca8-89bd-5f46-afdf-92f62568c9ad", "f176e41e-cc90-505f-82d8-99264fe6d06b", "4a350604-1279-5d7f-a972-f2fa7f558989"},
      {"1bd17561-8e23-57c9-8647-7beafa477770", "97ffc903-8046-5365-8586-40ebf7582ac0", "d33116a7-ea96-5d7d-a2cd-d17a92d54eab"},
      {"877dc89e-7920-5558-9e9c-b9ae8092012e", "0daf7a5b-a30c-5c26-8b09-836e40d705a9", "a03fe867-0905-56a5-b552-c9674b11866d"},
      {"1722cc19-447a-5dc9-ba29-bd4991ecd3d8", "7c2ce1e5-c50e-5a16-836a-35b0ac3c7926", "8b3ba985-54c4-5d40-b7fa-1c417ff35f07"},
      {"4dfe05fd-3081-5c98-b64d-cca022579d97", "1b8ea2b8-21e5-50de-8a6f-1c30d4ad5162", "21e72d2e-f527-58b7-b392-60efe199256e"},
      {"6a171f3b-c568-5246-a1f0-232b2b4a76b1", "3086feac-e790-5eab-b627-52c6faee0cbd", "f845516f-b3de-5221-8a8e-1ff967e32fcc"},
      {"f2533ca7-c497-555f-8eab-6a8c35a2a04f", "28563662-1fce-5fc1-aa7d-9c4d426547a6", "4bee4e3c-7be9-502e-b474-94131994a8e2"},
      {"df0da4ec-006b-5614-9e8d-ece74093d888", "78c10c83-1886-5812-83c8-3b13ca25e359", "c4992842-e4f1-50b9-bd4a-7d4b82da3fee"},
      {"37b29c41-e3ff-5bae-b8ec-f71a01ccbbec", "ce694092-7b68-5639-9112-634993a79e02", "135042aa-3446-550f-bb8d-4af53ad95be5"},
      {"f3957b2b-8ed8-5259-a7df-3b89eeb6ef1a", "af321ff0-0a0c-5887-9753-3f2082e798b0", "db92e014-2bf6-53a6-bc62-220a2a19f2bd"},
      {"5fb60cb7-9fa7-5eed-97a6-fed42aa365e6", "04813624-13eb-5ac8-9b4c-5fb983670cde", "42f0fb0b-1f6e-5de3-af1d-c044f4412cc4"},
      {"85750733-cb63-5543-90bd-d4b6e91d576d", "73fb9296-d3bd-559f-b1af-e7e37b0c6cbc", "8a923ba5-4318-563f-960a-269a806151a7"},
  };
  const std::vector<std::string> names = pinnedNames();
  // Stops the test before the loop if the two lists differ in length, since the loop indexes the
  // rows by the number of names.
  ASSERT_EQ(sizeof pinned / sizeof pinned[0], names.size());
  CGuidFactory factory;
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + ": " + names[i].substr(0, 80));
    std::string object, version;
    ASSERT_EQ(0, GetObjectGuid(names[i], 0, '/', object));
    // The inputs vary with the index so that a row can't match by accident of a shared field. For
    // i = 3 they are 1700000003, 1700000001, 12288, flags 3 and suffix "sfx"; even rows pass a
    // null suffix. The formula is pinned along with the GUIDs and can't change without them.
    ASSERT_EQ(0, GetVersionGuid(names[i], "seed", 1700000000 + i, 1700000001, i * 4096, i % 16, 0, '/', version,
                                i % 2 ? "sfx" : nullptr));
    EXPECT_EQ(pinned[i].object, object);
    EXPECT_EQ(pinned[i].version, version);
    EXPECT_EQ(pinned[i].name, factory.get_guid_nosalt(names[i]));
  }
}

TEST(Guids, RefusedOrEmptyInputGivesAnEmptyGuidAndFailure) {
  TempRoot root;
  std::string guid = "left over";
  // An empty path fails and also clears the output, so a caller who misses the result code doesn't
  // go on with the GUID of an earlier item.
  EXPECT_NE(0, GetObjectGuid("", 0, '/', guid));
  EXPECT_EQ("", guid);

  // With nth = 2 only the second call fails: the calls below succeed, fail and succeed again. The
  // plain "refuse" on the other function works from its first call.
  root.setKnobs("GetObjectGuid.nth = 2\nGetVersionGuid = refuse\n");
  EXPECT_EQ(0, GetObjectGuid("/a", 0, '/', guid));
  guid = "left over";
  EXPECT_NE(0, GetObjectGuid("/a", 0, '/', guid));
  EXPECT_EQ("", guid);
  EXPECT_EQ(0, GetObjectGuid("/a", 0, '/', guid));
  guid = "left over";
  EXPECT_NE(0, GetVersionGuid("/a", "s", 1, 2, 3, 0, 0, '/', guid, nullptr));
  EXPECT_EQ("", guid);
  root.setKnobs("");
}

TEST(ComparePathTest, RelatesPathsByWholeComponents) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"/data", "/data", ComparePath::eSamePath},
      {"/data/", "/data", ComparePath::eSamePath},
      {"/", "/", ComparePath::eSamePath},
      {"/data", "/data/x", ComparePath::eSecondIsBelow},
      {"/", "/data/x", ComparePath::eSecondIsBelow},
      {"//data", "/data//x/", ComparePath::eSecondIsBelow},
      {"/data/x", "/data", ComparePath::eFirstIsBelow},
      {"/data", "/", ComparePath::eFirstIsBelow},
      {"/data", "/database", ComparePath::eUnrelated},
      {"/data/x", "/data/y", ComparePath::eUnrelated},
      {"", "/data", ComparePath::eUnrelated},
      {"data", "/data", ComparePath::eUnrelated},
  };
  // A repeated or trailing slash makes no difference, so "//data" holds "/data//x/". "/data" and
  // "/database" share letters but no whole component below the root, which makes them unrelated.
  // An empty path isn't taken for the root, and a relative "data" isn't taken for "/data".
  for (const Case& c : cases) EXPECT_EQ(c.expected, ComparePath::Check(c.a, c.b)) << c.a << " vs " << c.b;
}

TEST(MountTable, FixedFileUnderTheRootIsReadInsteadOfTheKernels) {
  TempRoot root;
  // A mount table writes a space inside a field as the octal escape \040, since spaces separate
  // the fields. The reader must undo it, or "/data/local disk" would never match a real path.
  root.write("mounts",
             "/dev/sda1 / ext4 rw,relatime 0 0\n"
             "proc /proc proc rw 0 0\n"
             "filer:/export /data nfs4 rw,vers=4.1 0 0\n"
             "/dev/sdb1 /data/local\\040disk xfs rw 0 0\n"
             "//srv/share /mnt/cifs cifs rw 0 0\n");
  QxMntTab::EntryList entries;
  ASSERT_FALSE(QxMntTab::getAll(entries).IsError());
  // The full list keeps the proc entry, while GetMountDetailsFS below leaves it out and so counts
  // four.
  ASSERT_EQ(5u, entries.size());
  EXPECT_EQ("filer:/export", std::next(entries.begin(), 2)->device);
  EXPECT_EQ("/data/local disk", std::next(entries.begin(), 3)->mountPoint);

  struct FindCase {
    const char* path;
    const char* mountPoint;
  } finds[] = {
      {"/data/x/y", "/data"}, {"/data/local disk/f", "/data/local disk"}, {"/datax", "/"}, {"/", "/"},
      {"/data", "/data"},
  };
  // "/datax" falls back to the root because "/data" must match as a whole component. A mount point
  // also holds its own path, as "/data" shows.
  for (const FindCase& c : finds) {
    const QxMntTab::Entry* e = QxMntTab::find(entries, c.path);
    ASSERT_NE(nullptr, e) << c.path;
    EXPECT_EQ(c.mountPoint, e->mountPoint) << c.path;
  }

  // Keys start at 1 and follow the table's order with the skipped entries left out, so the same
  // file system can have another key under another filter.
  std::map<int, mntfs_ent*> details;
  char error[1024] = "";
  ASSERT_EQ(4, GetMountDetailsFS(details, error, QX_MNTDETAILS_LOCAL | QX_MNTDETAILS_NETWORK));
  EXPECT_STREQ("/", details[1]->mnt_dir);
  EXPECT_STREQ("nfs4", details[2]->mnt_type);
  EXPECT_EQ(static_cast<uint64_t>(QX_MNT_REMOTE), details[2]->mnt_flags);
  EXPECT_STREQ("/data/local disk", details[3]->mnt_dir);
  EXPECT_STREQ("//srv/share", details[4]->mnt_fsname);
  // With local file systems alone, the nfs4 and cifs rows drop out and "/data/local disk" moves
  // from key 3 to key 2.
  ASSERT_EQ(2, GetMountDetailsFS(details, error, QX_MNTDETAILS_LOCAL));
  EXPECT_STREQ("/data/local disk", details[2]->mnt_dir);
  // The records behind the pointers are given back through this call, which also empties the map
  // and so leaves no dangling pointers in it.
  FreeMountDetails(details);
  EXPECT_TRUE(details.empty());

  // This interface returns a linked list that belongs to the caller, one record per table line in
  // file order, proc included.
  QxMntEntry* records = qxReadMntTab(error, sizeof error);
  ASSERT_NE(nullptr, records);
  std::vector<std::string> points;
  while (records) {
    points.push_back(records->mountPoint);
    if (points.back() == "/mnt/cifs") {
      EXPECT_EQ(static_cast<uint32_t>(QX_MNT_REMOTE), records->flags);
    }
    // The link has to be read before the record is freed. Each record is a separate block, so
    // freeing just the first would leak the others.
    QxMntEntry* next = records->next;
    free(records);
    records = next;
  }
  EXPECT_EQ((std::vector<std::string>{"/", "/proc", "/data", "/data/local disk", "/mnt/cifs"}), points);
}

TEST(MountTable, FindTakesTheLongestHoldingMountPointAndTheEarlierOnATie) {
  // The device texts serve as labels that tell which entry was picked, since two entries have the
  // very same mount point.
  const QxMntTab::EntryList entries = {
      {"root", "/", "ext4", ""},   {"first", "/data", "xfs", ""}, {"second", "/data/", "xfs", ""},
      {"over", "/data", "xfs", ""}, {"deep", "/data/x", "xfs", ""}, {"files", "/datafile", "ext4", ""},
  };
  const struct {
    const char* path;
    const char* device;  // nullptr: no entry holds it
  } cases[] = {
      {"/data", "first"},         // held by both "/data" entries equally: the earlier wins
      {"/data/y", "first"},       {"/data/x", "deep"},  // "/data/" holds "/data/y" as closely as "/data"     {"/data/x/z", "deep"},
      {"/data/xy", "first"},      {"/datafile", "files"},  {"/datafiles", "root"},
      {"/", "root"},              {"relative", nullptr},
  };
  // "/data/xy" isn't inside "/data/x" and goes to the nearest real holder, "/data". "/datafiles"
  // goes to the root for the same reason. A relative path has no holder, not even the root entry.
  for (const auto& c : cases) {
    const QxMntTab::Entry* e = QxMntTab::find(entries, c.path);
    if (c.device == nullptr) {
      EXPECT_EQ(nullptr, e) << c.path;
    } else {
      ASSERT_NE(nullptr, e) << c.path;
      EXPECT_EQ(c.device, e->device) << c.path;
    }
  }
  // An empty table gives a null pointer, so callers have to check the result before using it.
  EXPECT_EQ(nullptr, QxMntTab::find({}, "/data"));
}

TEST(MountTable, LongTextsAreCutToTheirFields) {
  TempRoot root;
  // The mount point is 301 characters long with its slash.
  const std::string longPoint = "/" + std::string(300, 'm');
  root.write("mounts", "dev " + longPoint + " ext4 rw 0 0\n");
  std::map<int, mntfs_ent*> details;
  // A null error buffer is accepted here, where the call succeeds.
  ASSERT_EQ(1, GetMountDetailsFS(details, nullptr, QX_MNTDETAILS_LOCAL));
  // A text too long for its field is cut to its first 255 characters and still ends properly. It
  // isn't an error, and the entry isn't dropped.
  EXPECT_EQ(longPoint.substr(0, 255), details[1]->mnt_dir);
  FreeMountDetails(details);
}

TEST(MountTable, UnreadableOrRefusedTableIsReported) {
  TempRoot root;
  // A table that can be read but has no entries is treated as a failure too, since a running
  // system has at least its root mounted.
  root.write("mounts", "");
  char error[1024] = "";
  EXPECT_EQ(nullptr, qxReadMntTab(error, sizeof error));
  EXPECT_NE(std::string(), error);
  // The constructor reads the mount table and can't return an error, so it throws with the same
  // text that qxReadMntTab wrote to the buffer.
  try {
    KXHSMLowLevelCtx ctx(0);
    ADD_FAILURE() << "an empty mount table must throw";
  } catch (const QxException& e) {
    EXPECT_STREQ(error, e.getMessage());
  }

  root.write("mounts", "/dev/sda1 / ext4 rw 0 0\n");
  root.setKnobs("QxMntTab::getAll = refuse\nGetMountDetailsFS = refuse\n");
  QxMntTab::EntryList entries;
  EXPECT_TRUE(QxMntTab::getAll(entries).IsError());
  EXPECT_TRUE(entries.empty());
  std::map<int, mntfs_ent*> details;
  // A negative result marks a failure, since zero or more is a count of entries. The map stays
  // empty, so there is nothing to free.
  EXPECT_LT(GetMountDetailsFS(details, error, 5), 0);
  EXPECT_TRUE(details.empty());
  root.setKnobs("");
}

TEST(Hsm, NothingIsManagedAndStubDataComesFromTheReparseText) {
  TempRoot root;
  root.write("mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /data xfs rw 0 0\n");
  // The root has no "migrated" list in this test, and without it no driver counts as loaded.
  EXPECT_FALSE(IsFSTWInstalled());
  EXPECT_FALSE(KXHSMServiceHelper::IsFSFDriverLoaded());

  KXHSMLowLevelCtx ctx(1);
  KXHSMLowLevel* low = ctx.getByFileName("/data/f");
  ASSERT_NE(nullptr, low);
  EXPECT_EQ(low, ctx.getByFileName("/data/g")) << "one object per file system";
  EXPECT_NE(low, ctx.getByFileName("/etc/passwd"));
  EXPECT_EQ(nullptr, ctx.getByFileName(""));
  EXPECT_EQ(0, low->isManaged("/data/f"));
  EXPECT_EQ(0, low->isStub("/data/f"));
  std::vector<char> data;
  EXPECT_NE(0, low->getSnapStubData("/data/f", data));
  // getStubData is reached through the derived type, so the cast checks both that mode 1 picked
  // this class and that the call can be made.
  KXHSMLowLevelCXFS* cxfs = dynamic_cast<KXHSMLowLevelCXFS*>(low);
  ASSERT_NE(nullptr, cxfs) << "driver mode 1 gives the archiver driver's objects";
  // The flag starts out true so that the later false proves the call wrote it. An ordinary file is
  // a success with the flag cleared, not an error.
  bool isStub = true;
  EXPECT_EQ(0, cxfs->getStubData("/data/f", isStub, data, 10));
  EXPECT_FALSE(isStub);
  // The folder isn't watched until StartWatchingDirTree is called, and then the query turns
  // positive.
  EXPECT_EQ(0, low->isWatching("/data"));
  EXPECT_EQ(0, low->StartWatchingDirTree("/data"));
  EXPECT_GT(low->isWatching("/data"), 0);

  // Filling the buffer with letters first shows that the call writes the end of the text itself
  // and clears the buffer's last byte.
  std::vector<char> stub(4096, 'x');
  // The text is a marker line, a size line and the reparse text: 8, 5 and 12 bytes. The result is
  // 25, the length without the closing zero byte.
  int used = kxhsm_meta2stub("reparse-text", 1234, stub.data(), static_cast<int>(stub.size()));
  EXPECT_EQ(std::string("QXSTUB1\n1234\nreparse-text"), std::string(stub.data()));
  EXPECT_EQ(static_cast<int>(strlen(stub.data())), used);
  EXPECT_EQ('\0', stub[4095]);
  // An empty reparse text and a buffer too small for the record both throw, so a cut record is
  // never handed back as complete.
  EXPECT_THROW(kxhsm_meta2stub("", 1, stub.data(), 4096), QxException);
  EXPECT_THROW(kxhsm_meta2stub("text", 1, stub.data(), 4), QxException);
  root.setKnobs("kxhsm_meta2stub = refuse\n");
  EXPECT_THROW(kxhsm_meta2stub("text", 1, stub.data(), 4096), QxException);
  // The two knobs give the two ways this call can fail, an exception and a result of -1, and
  // callers have to be ready for both. The buffer still holds the first record after either.
  root.setKnobs("kxhsm_meta2stub.result = refuse\n");
  EXPECT_EQ(-1, kxhsm_meta2stub("text", 1, stub.data(), 4096));
  EXPECT_EQ(std::string("QXSTUB1\n1234\nreparse-text"), std::string(stub.data())) << "buffer untouched";
  root.setKnobs("");
}

// Items the root lists as migrated are stubs whose stub data records their
// reparse text and current size; everything else is not.
TEST(Hsm, ListedItemsAreStubsWithTheirReparseText) {
  TempRoot root;
  TempDir dir;
  root.write("mounts", "/dev/sda1 / ext4 rw 0 0\n");
  // The list separates its fields with tabs, so a tab in a file name would split the entry unless
  // the name is escaped.
  const std::string listed = dir.file("listed"), plain = dir.file("plain"), tabbed = dir.file("with\ttab");
  // Ten characters of content are what the records below must report as the size.
  for (const std::string& path : {listed, plain, tabbed}) qxtest::writeText(path, "0123456789");
  // The second entry has no reparse text of its own. Its stub data falls back to "path=" and the
  // file's path, which the archiver driver case expects.
  root.write("migrated", qx::escapeField(listed) + "\tguid=G1;appid=5\n" + qx::escapeField(tabbed) + "\n");
  // The presence of the list turns the driver on, in contrast to the test above.
  EXPECT_TRUE(KXHSMServiceHelper::IsFSFDriverLoaded());

  KXHSMLowLevelCtx ctx(1);
  KXHSMLowLevel* low = ctx.getByFileName(listed.c_str());
  ASSERT_NE(nullptr, low);
  // Being managed is not the same as being a stub: the plain file is managed here although the
  // list doesn't name it.
  EXPECT_EQ(1, low->isManaged(plain.c_str()));
  EXPECT_EQ(1, low->isStub(listed.c_str()));
  EXPECT_EQ(1, low->isStub(tabbed.c_str()));
  EXPECT_EQ(0, low->isStub(plain.c_str()));

  // The three ways of reading stub data have different signatures, so each is wrapped in a
  // function that fills a vector and returns 0 on success.
  struct Case {
    const char* how;
    std::function<int(std::vector<char>&)> read;
    std::string reparse;
  } cases[] = {
      {"backupStub", [&](std::vector<char>& d) { return low->backupStub(listed.c_str(), d); }, "guid=G1;appid=5"},
      {"snapshot read", [&](std::vector<char>& d) { return low->getSnapStubData(listed.c_str(), d); },
       "guid=G1;appid=5"},
      {"archiver driver",
       [&](std::vector<char>& d) {
         bool isStub = false;
         const int r = dynamic_cast<KXHSMLowLevelCXFS&>(*low).getStubData(tabbed.c_str(), isStub, d, 10);
         // A cleared flag is turned into -9, so a call that returns 0 but denies that the item is
         // a stub still fails the check below.
         return isStub ? r : -9;
       },
       "path=" + tabbed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    std::vector<char> data;
    ASSERT_EQ(0, c.read(data));
    // The call sizes the vector itself: it arrives empty and comes back as a full block, however
    // short the record inside it is.
    ASSERT_EQ(4096u, data.size());
    const qxtest::StubRecord record = qxtest::decodeStubData(std::string(data.begin(), data.end()));
    EXPECT_TRUE(record.valid);
    EXPECT_EQ(10u, record.size);
    EXPECT_EQ(c.reparse, record.reparse);
  }
  // One known byte goes in, and it must still be there after all three failures: a plain file by
  // either route, and a listed one whose record can't be written.
  std::vector<char> data = {'k'};
  EXPECT_EQ(-1, low->backupStub(plain.c_str(), data));
  EXPECT_NE(0, low->getSnapStubData(plain.c_str(), data));
  root.setKnobs("kxhsm_meta2stub.result = refuse\n");
  EXPECT_EQ(-1, low->backupStub(listed.c_str(), data));
  root.setKnobs("");
  EXPECT_EQ(std::vector<char>{'k'}, data);
}

TEST(Hsm, StubDataParsesInBothReparseForms) {
  struct Case {
    const char* reparse;
    int kind;
    const char* guid;
    uint32_t appId;
    const char* appGuid;
  } cases[] = {
      {"guid=G1;appid=5;appguid=A1", 2, "G1", 5, "A1"},
      {"path=/x", 1, "", 0, ""},
      {"1:7:s1:s2:s3:2:9:META-GUID:33:APP-1:100|1700000000", 2, "META-GUID", 33, "APP-1"},
      // scan values and GUIDs may hold ':' and even look like the GUID part
      {"1:7:a:2:3:b:c:2:5:GU:ID:33:APP-1:100|1700000000", 2, "GU:ID", 33, "APP-1"},
      {"1:7:s1:s2:s3:2:0::33::100|1", 2, "", 33, ""},
  };
  // In the colon form the number before the GUID equals its length in all three rows: 9 for
  // "META-GUID", 5 for "GU:ID" and 0 for none. Splitting at every colon would break "GU:ID" in
  // two, and searching for the first "2:" would stop inside the scan values of the second such
  // row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reparse);
    std::vector<char> stub(4096);
    ASSERT_GT(kxhsm_meta2stub(c.reparse, 42, stub.data(), 4096), 0);
    ReparseData parsed;
    // ParseStubData returns nonzero on success, the reverse of calls such as GetObjectGuid.
    ASSERT_NE(0, ParseStubData(stub, parsed));
    EXPECT_EQ(c.kind, parsed.kind);
    EXPECT_EQ(c.guid, parsed.dataGuid);
    EXPECT_EQ(c.appId, parsed.appId);
    EXPECT_EQ(c.appGuid, parsed.appGuid);
    // The size comes from the record's size line, so it is right even for the reparse forms that
    // carry no size.
    EXPECT_EQ(42u, parsed.archivedSize);
  }
}

TEST(Lvm, PlainFilesAndDevicesAreNoLogicalVolumes) {
  TempRoot root;
  // A folder, a character device and a missing path all give a null pointer. Not being a logical
  // volume is a normal answer here and not an exception.
  EXPECT_EQ(nullptr, LVM::getByLVDevice(root.path()));
  EXPECT_EQ(nullptr, LVM::getByLVDevice("/dev/null"));
  EXPECT_EQ(nullptr, LVM::getByLVDevice("/no/such/device"));
}

TEST(Lvm, RootDescribesLogicalVolumesByDevicePath) {
  TempRoot root;
  // The entries use device nodes that exist on an ordinary Linux system, because volumes are
  // matched by device and not by the text of the path.
  root.write("lvm",
             "# device group physical volumes\n"
             "/dev/zero vg0 /dev/sdb /dev/sdc\n"
             "/dev/full vg0 /dev/sdd\n"
             "/dev/null vg1 /dev/sde\n");
  ASSERT_EQ(0, symlink("/dev/zero", root.file("alias").c_str()));
  EXPECT_EQ(nullptr, LVM::getByLVDevice("/dev/random"));
  EXPECT_EQ(nullptr, LVM::getByLVDevice(root.path()));

  // Another path of the same device is the same logical volume.
  for (const std::string& device : {std::string("/dev/zero"), root.file("alias")}) {
    // The symbolic link reaches the entry for "/dev/zero", though the table doesn't contain that
    // path.
    LVM* lvm = LVM::getByLVDevice(device);
    ASSERT_NE(nullptr, lvm) << device;
    LVM::VG vg = lvm->getVolumeGroup(device);
    // The group description is held by value, so it can still be used after the object it came
    // from is released.
    lvm->release();
    EXPECT_EQ("vg0", vg.name);
    EXPECT_FALSE(vg.uuid.empty());
    // The size is checked before the lookups because operator[] on a map adds an empty entry for a
    // key it lacks.
    ASSERT_EQ(2u, vg.lvs.size()) << "the volume group's other volume comes too, vg1's does not";
    // Volumes are keyed by the last part of their path and keep the full path in the device field.
    EXPECT_EQ("/dev/zero", vg.lvs["zero"].device);
    EXPECT_EQ((std::list<std::string>{"sdb", "sdc"}), vg.lvs["zero"].pvNames);
    EXPECT_EQ("/dev/full", vg.lvs["full"].device);
    // The group's physical volumes are gathered from both of its lines: sdb and sdc from the
    // first, sdd from the second. The sde of vg1 stays out.
    ASSERT_EQ(3u, vg.pvs.size());
    EXPECT_EQ("/dev/sdc", vg.pvs["sdc"].device);
  }

  LVM* lvm = LVM::getByLVDevice("/dev/null");
  ASSERT_NE(nullptr, lvm);
  // An object got for one device throws when asked about a device the table doesn't list.
  EXPECT_THROW(lvm->getVolumeGroup("/dev/random"), QxException);
  root.setKnobs("LVM::getVolumeGroup = refuse\n");
  EXPECT_THROW(lvm->getVolumeGroup("/dev/null"), QxException);
  // The exceptions above don't end the object's life, so it still has to be released once.
  lvm->release();
  root.setKnobs("LVM::getByLVDevice = refuse\n");
  // A refused lookup throws, which keeps it apart from the null pointer that means "no logical
  // volume".
  EXPECT_THROW(LVM::getByLVDevice("/dev/null"), QxException);
  root.setKnobs("");
}

namespace {

// Reads every line through the reader: text, position before it, item name.
struct ReadLine {
  // Byte offset of the line's first character, the value MoveToPosition needs to read this line
  // again.
  int64_t position;
  std::string text;
  std::string item;
  bool directory, deleted, recursive;
};

// Stops at the end of the file or at the first error and returns the lines read up to then, so
// callers compare the count to notice a short read.
std::vector<ReadLine> readAllLines(CCollectFileReader& reader) {
  std::vector<ReadLine> lines;
  while (!reader.IsEndOfFile()) {
    ReadLine l;
    // The position has to be taken before the read, as GetNextLine moves it to the next line.
    l.position = reader.GetCurrentPosition();
    CWuError e = reader.GetNextLine(l.text);
    if (e.IsError()) break;
    // The name and the three flags describe the line read last, so they are collected before the
    // next read replaces them.
    l.item = reader.GetCurrentItemName();
    l.directory = reader.IsDirectory();
    l.deleted = reader.IsDeletedItem();
    l.recursive = reader.IsRecursiveDeletedItem();
    lines.push_back(l);
  }
  return lines;
}

}  // namespace

TEST(CollectReader, ReadsLinesWithTheirPositionsAndRepositions) {
  TempRoot root;
  // The backslashes keep two question marks and a slash from being taken as a trigraph; the file
  // holds plain question marks. Of the three start characters, a D in the first marks a directory,
  // a d in the third a deleted item and a D there a recursively deleted one.
  root.write("collect1.qxf", "?\?\?/a/file\nD?\?/a/dir\n\n??d/a/gone\n??D/a/gonedir\n?\?\?/last");
  CCollectFileReader reader(root.file("collect1.qxf"));
  // Without this the three start characters would count as part of the path, since the reader's
  // default is a bare path.
  reader.SetHasStartCharacters(true);
  ASSERT_FALSE(reader.OpenCollectFile().IsError());

  std::vector<ReadLine> lines = readAllLines(reader);
  struct Expected {
    int64_t position;
    const char* item;
    bool directory, deleted, recursive;
  } expected[] = {
      {0, "/a/file", false, false, false},  {11, "/a/dir", true, false, false},
      {21, "", false, false, false},        {22, "/a/gone", false, true, false},
      {33, "/a/gonedir", false, false, true}, {47, "/last", false, false, false},
  };
  ASSERT_EQ(sizeof expected / sizeof expected[0], lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(expected[i].position, lines[i].position) << i;
    EXPECT_EQ(expected[i].item, lines[i].item) << i;
    EXPECT_EQ(expected[i].directory, lines[i].directory) << i;
    EXPECT_EQ(expected[i].deleted, lines[i].deleted) << i;
    EXPECT_EQ(expected[i].recursive, lines[i].recursive) << i;
  }
  // The last line has no line feed, so its 8 bytes from 47 end exactly at the file's size.
  EXPECT_EQ(55, reader.GetCurrentPosition());
  std::string line;
  // Reading past the end is reported as Win32 error 259, no more items, which lets callers tell it
  // from a real read failure.
  EXPECT_TRUE(FXErrorUtil::IsWin32(reader.GetNextLine(line), 259));

  // Back to a recorded position: the same line again, and the positions on.
  ASSERT_FALSE(reader.MoveToPosition(22).IsError());
  ASSERT_FALSE(reader.GetNextLine(line).IsError());
  EXPECT_EQ("??d/a/gone", line);
  EXPECT_EQ(33, reader.GetCurrentPosition());
  // The end of the file, 55, is a valid target, but 56 and negative values are not. A refused move
  // leaves the reader at 33, where it was.
  EXPECT_TRUE(reader.MoveToPosition(56).IsError());
  EXPECT_TRUE(reader.MoveToPosition(-1).IsError());
  EXPECT_EQ(33, reader.GetCurrentPosition());
  ASSERT_FALSE(reader.MoveToPosition(55).IsError());
  EXPECT_TRUE(reader.IsEndOfFile());
}

TEST(CollectReader, WithoutStartCharactersTheLineIsThePath) {
  TempRoot root;
  root.write("c.qxf", "/a/dir/\n/a/file\n");
  CCollectFileReader reader(root.file("c.qxf"));
  ASSERT_FALSE(reader.OpenCollectFile().IsError());
  std::vector<ReadLine> lines = readAllLines(reader);
  ASSERT_EQ(2u, lines.size());
  // With no start characters the trailing slash alone marks a directory, and it stays in the item
  // name.
  EXPECT_EQ("/a/dir/", lines[0].item);
  EXPECT_TRUE(lines[0].directory);
  EXPECT_EQ("/a/file", lines[1].item);
  EXPECT_FALSE(lines[1].directory);
}

TEST(CollectReader, OpenAndReadFailuresAreReported) {
  TempRoot root;
  CCollectFileReader missing(root.file("none.qxf"));
  EXPECT_TRUE(FXErrorUtil::IsErrNo(missing.OpenCollectFile(), ENOENT));
  // A reader that couldn't be opened reports the end of the file, so a loop such as the one in
  // readAllLines ends at once.
  EXPECT_TRUE(missing.IsEndOfFile());

  root.write("c.qxf", "/a\n/b\n");
  // The first read succeeds, the second fails and the third succeeds, which shows whether a reader
  // can go on after an error.
  root.setKnobs("CCollectFileReader::GetNextLine.nth = 2\n");
  CCollectFileReader reader(root.file("c.qxf"));
  ASSERT_FALSE(reader.OpenCollectFile().IsError());
  std::string line;
  ASSERT_FALSE(reader.GetNextLine(line).IsError());
  CWuError failed = reader.GetNextLine(line);
  EXPECT_TRUE(FXErrorUtil::IsErrNo(failed, EIO));
  // The reader also keeps the error for callers that ask only after their loop has ended.
  EXPECT_TRUE(FXErrorUtil::IsErrNo(reader.GetFileReadError(), EIO));
  EXPECT_EQ(3, reader.GetCurrentPosition()) << "a failed read leaves the position";
  // As the position stayed at 3, just past "/a" and its line feed, reading again returns "/b" and
  // no line is lost.
  ASSERT_FALSE(reader.GetNextLine(line).IsError());
  EXPECT_EQ("/b", line);
  root.setKnobs("");
}
