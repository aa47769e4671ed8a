/*
 * Reads index.json and manifest JSON straight into the records from nlohmann SAX events, without
 * building a JSON tree. RecordReader keeps a stack of frames: object frames point at the record
 * being filled, and key events use the fieldOf overloads to set a typed Target for the next value.
 * List frames append a new record per element object, and skip frames swallow unknown subtrees.
 * The first type mismatch or parse error is kept as the message and stops parsing.
 * checkManifestSafety runs separately on a parsed manifest to refuse paths and digests that cannot
 * be used safely.
 */
#include "release_reader.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <variant>
#include <vector>

#include "text.h"

namespace {

using json = nlohmann::json;

// Where the next JSON value goes.
enum class Slot { text, integer, releases, files, chunks, self, record, ignored };

// field points at the member of the record that the next value fills; slot says how to cast it.
// key names the field in error messages.
struct Target {
  Slot slot = Slot::ignored;
  void* field = nullptr;
  const char* key = "";
};

using RecordPtr =
    std::variant<IndexFile*, ReleaseItem*, Manifest*, FileEntry*, Chunk*, SelfInfo*>;

// An object being filled, a list being filled, or a value being skipped.
struct Frame {
  enum class Kind { object, list, skip } kind;
  RecordPtr record{};
  Slot listSlot = Slot::ignored;
  void* list = nullptr;
  // This is set by each key event and read by the value that follows it.
  Target pending{};
};

bool keyIs(const std::string& folded, const char* name) { return folded == name; }

// Keys arrive already case-folded, so "Latest" and "LATEST" both match. An unknown key gets the
// default Target, whose ignored slot makes its value be skipped.
Target fieldOf(IndexFile* r, const std::string& k) {
  if (keyIs(k, "latest")) return {Slot::text, &r->Latest, "latest"};
  if (keyIs(k, "releases")) return {Slot::releases, &r->Releases, "releases"};
  return {};
}
Target fieldOf(ReleaseItem* r, const std::string& k) {
  if (keyIs(k, "version")) return {Slot::text, &r->Version, "version"};
  if (keyIs(k, "manifest")) return {Slot::text, &r->Manifest, "manifest"};
  if (keyIs(k, "created_at")) return {Slot::text, &r->CreatedAt, "created_at"};
  return {};
}
Target fieldOf(Manifest* r, const std::string& k) {
  if (keyIs(k, "app_id")) return {Slot::text, &r->AppID, "app_id"};
  if (keyIs(k, "version")) return {Slot::text, &r->Version, "version"};
  if (keyIs(k, "created_at")) return {Slot::text, &r->CreatedAt, "created_at"};
  if (keyIs(k, "files")) return {Slot::files, &r->Files, "files"};
  // The field is the optional itself; start_object fills it in place.
  if (keyIs(k, "self")) return {Slot::self, &r->Self, "self"};
  return {};
}
Target fieldOf(FileEntry* r, const std::string& k) {
  if (keyIs(k, "path")) return {Slot::text, &r->Path, "path"};
  if (keyIs(k, "size")) return {Slot::integer, &r->Size, "size"};
  if (keyIs(k, "sha256")) return {Slot::text, &r->SHA256, "sha256"};
  if (keyIs(k, "chunks")) return {Slot::chunks, &r->Chunks, "chunks"};
  if (keyIs(k, "mode")) return {Slot::text, &r->Mode, "mode"};
  return {};
}
Target fieldOf(Chunk* r, const std::string& k) {
  if (keyIs(k, "sha256")) return {Slot::text, &r->SHA256, "sha256"};
  if (keyIs(k, "size")) return {Slot::integer, &r->Size, "size"};
  return {};
}
Target fieldOf(SelfInfo* r, const std::string& k) {
  if (keyIs(k, "version")) return {Slot::text, &r->Version, "version"};
  if (keyIs(k, "path")) return {Slot::text, &r->Path, "path"};
  if (keyIs(k, "sha256")) return {Slot::text, &r->SHA256, "sha256"};
  if (keyIs(k, "size")) return {Slot::integer, &r->Size, "size"};
  return {};
}

const char* slotName(Slot slot) {
  switch (slot) {
    case Slot::text: return "a string";
    case Slot::integer: return "a 64-bit integer";
    case Slot::releases: case Slot::files: case Slot::chunks: return "an array";
    case Slot::self: case Slot::record: return "an object";
    default: return "a value";
  }
}

// Fills records from SAX events by the documents' reading rules.
class RecordReader {
 public:
  // rootTarget_ only names "top-level" in errors. root_ is the record that the first object fills.
  explicit RecordReader(RecordPtr root) { rootTarget_ = {Slot::record, nullptr, "top-level"}; root_ = root; }

  // A null list is emptied and a null self is reset. Scalars keep whatever they hold, so a null
  // after a duplicate key leaves the earlier value.
  bool null() {
    Target* t = nextTarget();
    if (t == nullptr) return true;
    switch (t->slot) {
      case Slot::text: case Slot::integer: case Slot::record: case Slot::ignored:
        return true;  // keeps its empty value
      case Slot::releases: static_cast<std::vector<ReleaseItem>*>(t->field)->clear(); return true;
      case Slot::files: static_cast<std::vector<FileEntry>*>(t->field)->clear(); return true;
      case Slot::chunks: static_cast<std::vector<Chunk>*>(t->field)->clear(); return true;
      case Slot::self: static_cast<std::optional<SelfInfo>*>(t->field)->reset(); return true;
    }
    return true;
  }
  bool boolean(bool) { return scalar("a boolean"); }
  bool number_integer(json::number_integer_t v) { return integer(v, true); }
  // Values above the int64 maximum are flagged as not fitting, and this matters only if the target
  // wants an integer. For example, 9223372036854775808 for "size" gives "cannot read a number
  // outside the 64-bit range as a 64-bit integer for "size"".
  bool number_unsigned(json::number_unsigned_t v) {
    if (v > static_cast<json::number_unsigned_t>(std::numeric_limits<int64_t>::max()))
      return integer(0, false);
    return integer(static_cast<int64_t>(v), true);
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar("a number with a fraction or exponent"); }
  // A null target means the top-level value is a string, which is an error. A repeated key simply
  // overwrites the earlier string.
  bool string(json::string_t& value) {
    Target* t = nextTarget();
    if (t == nullptr) return kindError("a string", rootTarget_);
    if (t->slot == Slot::ignored) return true;
    if (t->slot != Slot::text) return kindError("a string", *t);
    *static_cast<std::string*>(t->field) = value;
    return true;
  }
  bool binary(json::binary_t&) { return scalar("binary data"); }

  // Inside a skipped subtree, every nested object only deepens the skip, so the matching
  // end_object pops the right frame.
  bool start_object(std::size_t) {
    if (skipping()) return pushSkip();
    Target* t = nextTarget();
    if (t == nullptr) {
      frames_.push_back(Frame{Frame::Kind::object, root_});
      return true;
    }
    switch (t->slot) {
      case Slot::ignored: return pushSkip();
      case Slot::self: {
        auto* self = static_cast<std::optional<SelfInfo>*>(t->field);
        // An existing self is reused, so a second "self" object with other keys adds to the first.
        if (!self->has_value()) self->emplace();
        frames_.push_back(Frame{Frame::Kind::object, &self->value()});
        return true;
      }
      case Slot::record: return pushElement(*t);
      default: return kindError("an object", *t);
    }
  }
  // Key names are folded once here, and std::visit picks the fieldOf overload for the record type
  // of the innermost frame.
  bool key(json::string_t& name) {
    if (skipping()) return true;
    Frame& f = frames_.back();
    std::string folded = text::foldCase(name);
    f.pending = std::visit([&](auto* r) { return fieldOf(r, folded); }, f.record);
    return true;
  }
  bool end_object() { return popFrame(); }

  bool start_array(std::size_t) {
    if (skipping()) return pushSkip();
    Target* t = nextTarget();
    Slot slot = t == nullptr ? Slot::record : t->slot;
    if (slot == Slot::ignored) return pushSkip();
    // A top-level array has no list to fill and reports against "top-level" before t would be
    // dereferenced.
    if (slot != Slot::releases && slot != Slot::files && slot != Slot::chunks)
      return kindError("an array", t == nullptr ? rootTarget_ : *t);
    Frame f{Frame::Kind::list};
    f.listSlot = slot;
    f.list = t->field;
    // Clearing on entry makes a repeated list key replace the earlier list instead of appending to
    // it.
    clearList(f);
    frames_.push_back(f);
    return true;
  }
  bool end_array() { return popFrame(); }

  // Returning false stops sax_parse. A type error recorded earlier keeps priority over this parse
  // message.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool skipping() const { return !frames_.empty() && frames_.back().kind == Frame::Kind::skip; }

  bool pushSkip() {
    frames_.push_back(Frame{Frame::Kind::skip});
    return true;
  }

  bool popFrame() {
    frames_.pop_back();
    return true;
  }

  // The target of the value that is starting now, or null for the top-level value.
  Target* nextTarget() {
    if (frames_.empty()) {
      // The first top-level value gets null, which tells callers to fill root_. Any later
      // top-level value gets rootTarget_.
      return topLevelSeen_ ? &rootTarget_ : (topLevelSeen_ = true, nullptr);
    }
    Frame& f = frames_.back();
    if (f.kind == Frame::Kind::skip) {
      ignored_ = Target{};
      return &ignored_;
    }
    if (f.kind == Frame::Kind::list) {
      element_ = Target{Slot::record, f.list, "array element"};
      elementList_ = &f;
      // This remembers the list frame for pushElement, which must run before frames_ changes.
      return &element_;
    }
    // Inside an object this is the target set by the last key.
    return &f.pending;
  }

  // An element of the list being filled: an object appends a new record.
  bool pushElement(const Target&) {
    // The list type comes from the remembered frame; a chunks list falls to the default case.
    Frame& list = *elementList_;
    switch (list.listSlot) {
      case Slot::releases: {
        auto* v = static_cast<std::vector<ReleaseItem>*>(list.list);
        frames_.push_back(Frame{Frame::Kind::object, &v->emplace_back()});
        return true;
      }
      case Slot::files: {
        auto* v = static_cast<std::vector<FileEntry>*>(list.list);
        frames_.push_back(Frame{Frame::Kind::object, &v->emplace_back()});
        return true;
      }
      default: {
        auto* v = static_cast<std::vector<Chunk>*>(list.list);
        frames_.push_back(Frame{Frame::Kind::object, &v->emplace_back()});
        return true;
      }
    }
  }

  void clearList(Frame& f) {
    if (f.listSlot == Slot::releases) static_cast<std::vector<ReleaseItem>*>(f.list)->clear();
    if (f.listSlot == Slot::files) static_cast<std::vector<FileEntry>*>(f.list)->clear();
    if (f.listSlot == Slot::chunks) static_cast<std::vector<Chunk>*>(f.list)->clear();
  }

  // Booleans, fractional numbers and binary data fit no field, so they are accepted only where the
  // value is being skipped.
  bool scalar(const char* kind) {
    Target* t = nextTarget();
    if (t != nullptr && t->slot == Slot::ignored) return true;
    return kindError(kind, t == nullptr ? rootTarget_ : *t);
  }

  // An integer is written only to an integer slot. A fitting integer for a string field fails with
  // "cannot read a number as a string".
  bool integer(int64_t value, bool fits) {
    Target* t = nextTarget();
    if (t != nullptr && t->slot == Slot::ignored) return true;
    if (t == nullptr || t->slot != Slot::integer) return kindError("a number", t == nullptr ? rootTarget_ : *t);
    if (!fits) return kindError("a number outside the 64-bit range", *t);
    *static_cast<int64_t*>(t->field) = value;
    return true;
  }

  // Only the first error is kept. For example, "size": "12" in a chunk reads "cannot read a string
  // as a 64-bit integer for "size"".
  bool kindError(const std::string& got, const Target& t) {
    if (error_.empty()) {
      error_ = "cannot read " + got + " as " + slotName(t.slot) + " for \"" + t.key + "\"";
    }
    return false;
  }

  RecordPtr root_;
  Target rootTarget_;
  bool topLevelSeen_ = false;
  std::vector<Frame> frames_;
  Target ignored_;
  Target element_;
  Frame* elementList_ = nullptr;
  std::string error_;
};

template <class Record>
Result<Record> readDocument(std::string_view json) {
  // A document starting with a byte order mark is refused before parsing.
  if (json.size() >= 3 && static_cast<unsigned char>(json[0]) == 0xEF &&
      static_cast<unsigned char>(json[1]) == 0xBB && static_cast<unsigned char>(json[2]) == 0xBF) {
    return fail("invalid character at offset 0: a byte order mark is not allowed");
  }
  Record record{};
  RecordReader reader(&record);
  // The final true asks sax_parse to reject text after the first value.
  bool ok = json::sax_parse(json.begin(), json.end(), &reader, json::input_format_t::json, true);
  // A false result without a message of our own falls back to "unreadable JSON".
  if (!ok) return fail(reader.error().empty() ? std::string("unreadable JSON") : reader.error());
  return record;
}

// An empty string passes here, so checkManifestSafety also demands a length of at least 2.
bool isHexDigits(const std::string& s) {
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Whether a manifest path stays below the folder it is resolved against: relative, no drive,
// no empty, "." or ".." component, with "/" and "\" both taken as separators.
bool isContainedPath(const std::string& path) {
  if (path.empty()) return false;
  size_t start = 0;
  // Using <= makes a trailing separator yield a final empty part, so "a/" is refused as well as
  // "a//b".
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    // A colon anywhere in a component is refused, which rules out drive letters and "C:x" forms.
    if (part.empty() || part == "." || part == ".." || part.find(':') != std::string::npos ||
        part.find('\0') != std::string::npos) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

Result<IndexFile> readIndexFile(std::string_view json) { return readDocument<IndexFile>(json); }
Result<Manifest> readManifest(std::string_view json) { return readDocument<Manifest>(json); }

// The first refusal is returned. Files are checked in manifest order, path before chunks, and self
// comes last.
Status checkManifestSafety(const Manifest& manifest) {
  for (const FileEntry& fe : manifest.Files) {
    if (!isContainedPath(fe.Path)) {
      return fail("manifest refused: file path " + text::quote(fe.Path) +
                  " would leave the game folder");
    }
    for (const Chunk& chunk : fe.Chunks) {
      if (chunk.SHA256.size() < 2 || !isHexDigits(chunk.SHA256)) {
        return fail("manifest refused: chunk digest " + text::quote(chunk.SHA256) + " of " +
                    text::quote(fe.Path) + " is not a hexadecimal digest");
      }
    }
  }
  // An empty self path is allowed, although an empty file path is refused.
  if (manifest.Self && !manifest.Self->Path.empty() && !isContainedPath(manifest.Self->Path)) {
    return fail("manifest refused: self path " + text::quote(manifest.Self->Path) +
                " would leave the staging folder");
  }
  return {};
}
