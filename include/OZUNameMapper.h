#pragma once
// Name mappers: translate the path a collect file names into the path this
// process reads, by path prefix. A worker builds one FSOZUNameMapper, fills
// it with the mount mappings its parent sends, and keeps it for the life of
// the process; the per-file backup object only borrows it.

#include <string>
#include <utility>
#include <vector>

class OZUNameMapper {
 public:
  virtual ~OZUNameMapper() {}

  // The mapped form of `path`; `*found` (when not null) tells whether a
  // mapping applied. An unmapped path comes back unchanged.
  virtual std::string mapName(const char* path, bool* found) = 0;
  // Puts the mapped form of `path` into `out` (the path itself when nothing
  // applies). Returns whether a mapping applied, also stored in `*found`
  // when `found` is not null.
  virtual bool mapName(const char* path, std::string& out, bool* found) = 0;
  // Adds the mapping from the prefix `from` to the prefix `to`.
  virtual void add(const char*, const char*) {}
  // Removes every mapping.
  virtual void clear() {}
};

// Prefix mapper of file-system paths.
//
// Each pair maps a directory prefix: both texts are kept with one trailing
// '/'. A path maps through the pair whose `from` is the longest prefix of it
// at a component boundary ("/a/" covers "/a" and "/a/b", never "/ab"), so
// with "/" and "/home" both mapped, "/home/u/f" goes through the "/home"
// pair. The mapped path is `to` followed by the rest of the path after
// `from`; the path "/a" itself (the prefix without its '/') maps to `to`
// with its trailing '/'.
class FSOZUNameMapper : public OZUNameMapper {
 public:
  // An owned copy of a C string.
  class mapperString {
   public:
    // A copy of `text`; null text gives null and length 0.
    mapperString(const char* text = nullptr);  // NOLINT: converts like a C string
    mapperString(const mapperString& other);
    mapperString& operator=(const mapperString& other);
    ~mapperString();

    const char* c_str() const { return text != nullptr ? text : ""; }

    char* text;
    int len;

   private:
    void assign(const char* source, int length);
  };

  using Pair = std::pair<mapperString, mapperString>;

  FSOZUNameMapper() {}
  ~FSOZUNameMapper() override {}

  std::string mapName(const char* path, bool* found) override;
  bool mapName(const char* path, std::string& out, bool* found) override;

  // Adds a pair. Ignored when either text is null or empty, when the two
  // texts are equal once each ends with '/', or when a pair with the same
  // `from` exists (the first target stays). The pairs stay sorted by `from`
  // in ascending byte order.
  void add(const char* from, const char* to) override;
  void clear() override { items.clear(); }

  // The pairs, sorted by `from`.
  const std::vector<Pair>& pairs() const { return items; }

  // Byte order of `from` texts (strcmp), the sort order of the pairs.
  static bool mapCompare(const Pair& a, const Pair& b);

 private:
  std::vector<Pair> items;
};

// The name mapper of object-server jobs, supplied by the object-server
// plug-in library; this library only reads what it carries through the
// accessors below.
class OBJServerOZUNameMapper : public OZUNameMapper {
 public:
  bool isContentIndexNeeded() const { return m_contentIndexNeeded; }
  bool getMetaData(std::string& out) const {
    out = m_metaData;
    return true;
  }
  bool getIndexMetaData(std::string& out) const {
    out = m_indexMetaData;
    return true;
  }
  bool getDocumentGUID(std::string& out) const {
    out = m_documentGUID;
    return true;
  }

 protected:
  bool m_contentIndexNeeded = false;
  std::string m_metaData;
  std::string m_indexMetaData;
  std::string m_documentGUID;
};
