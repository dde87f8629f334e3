// The PDF object model and the document's object table: dictionaries with a lazy key index,
// copies and releases without deep recursion, lookups through references, import and walks.
#include "core/model.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace tesk::pdf {

// Above this many entries a dictionary keeps a hash index of its keys.
inline constexpr size_t kDictIndexThreshold = 32;
// Releasing recurses this deep at most; deeper values are taken apart with an explicit list.
inline constexpr int kMaxRecursiveReleaseDepth = 128;
// Copies recurse this deep at most; deeper values are copied from a work list.
inline constexpr int kMaxRecursiveCopyDepth = 128;

// Lookups return a reference to this one value when a key or object is missing, so their callers
// get something readable without testing a pointer. Constant initialization makes it ready before
// constructors of static objects run.
constinit const PdfObject kSharedNull{};

// Both size checks apply only where pointers have 8 bytes: 8 for the payload word and 8 for the
// kind with its padding give 16, and a one-word name handle in front gives 24.
static_assert(sizeof(void*) != 8 || sizeof(PdfObject) == 16, "a value is one word and its kind");
static_assert(sizeof(void*) != 8 || sizeof(DictEntry) == 24, "an entry is a name handle and a value");

// ---- Name ----

namespace {

// The standard names and those most producers write (low resource numbers, glyph names), held
// once so that each use saves a heap string. Fixed: outside input never adds to it.
constexpr std::string_view kCommonNames[] = {
    "D", "Type", "Subtype", "S", "A", "GoTo", "Rect", "Annot", "C", "Link", "Border", "H", "XYZ", "I", "Length",
    "Filter", "FlateDecode", "Parent", "Font", "Resources", "ProcSet", "Contents", "Limits", "Page", "MediaBox",
    "PDF", "Names", "Text", "FontDescriptor", "N", "F", "Title", "BaseFont", "XObject", "Encoding", "Prev", "Next",
    "Type1", "F1", "Kids", "Widths", "FirstChar", "LastChar", "FontBBox", "Count", "FontName", "Flags", "ItalicAngle",
    "StemV", "Descent", "CapHeight", "Ascent", "Form", "P", "CharSet", "First", "BBox", "ColorSpace", "XHeight",
    "Pages", "Length1", "Length3", "Length2", "FontFile", "ExtGState", "ToUnicode", "Annots", "Dest", "URI",
    ".notdef", "StructElem", "Last", "Pg", "Rotate", "T", "ObjStm", "O", "DeviceRGB", "BitsPerComponent", "Width",
    "Height", "Pattern", "Matrix", "F8", "Differences", "Image", "WinAnsiEncoding", "AP", "F7", "Standard",
    "Placement", "Layout", "Block", "DA", "FT", "CropBox", "Fit", "r", "Domain", "Off", "F43", "DR", "FontFile3",
    "Widget", "K", "Name", "ImageB", "FormType", "F34", "V", "e", "Catalog", "ImageC", "F32", "a", "Type1C", "s", "o",
    "CA", "Action", "FunctionType", "t", "Btn", "F19", "u", "i", "W", "Outline", "ImageI", "h", "DV", "F3", "m", "b",
    "p", "F42", "ZaDi", "C0", "C1", "St", "g", "F14", "AS", "period", "CreationDate", "MK", "n", "l", "R",
    "Helvetica", "F81", "F5", "F73", "c", "f", "DeviceGray", "Producer", "d", "FitH", "GoToR", "F45", "F37", "Named",
    "L", "Creator", "2", "M", "F47", "F87", "ModDate", "F18", "F29", "F67", "F33", "F40", "y", "x", "Ff", "E", "F2",
    "v", "F41", "F17", "StemH", "k", "q", "one", "F46", "F38", "F4", "F31", "Shading", "Coords", "Function",
    "ShadingType", "Extend", "F16", "F15", "Sh", "two", "w", "DecodeParms", "F44", "F72", "F11", "1", "F55", "F39",
    "Columns", "F9", "Predictor", "GS1", "Outlines", "F36", "MissingWidth", "F30", "fi", "PTEX.Fullbanner", "False",
    "Trapped", "PTEX.PageNumber", "PTEX.FileName", "PTEX.InfoDict", "F50", "G", "zero", "three", "comma", "F6", "F26",
    "Yes", "four", "DescendantFonts", "Type0", "Identity-H", "CIDSystemInfo", "Ordering", "Registry", "Supplement",
    "F82", "F52", "F57", "U", "eight", "CIDSet", "F20", "F77", "Size", "F35", "seven", "Subj", "Tx", "hyphen",
    "Caret", "F54", "Im1", "F79", "F13", "Trans", "F92", "Fx1", "F48", "quoteright", "parenright", "FreeText",
    "parenleft", "F65", "CIDFontType0C", "CIDFontType0", "colon", "five", "slash", "F83", "F22", "3", "F53",
    "AvgWidth", "F74", "B", "Nums", "F78", "six", "F49", "X", "F23", "BaseEncoding", "F27", "F12", "nine", "DW",
    "bullet", "XRef", "j", "plus", "F63", "Group", "F25", "Root", "z", "F51", "PageMode", "endash", "Metadata", "CS",
    "F84", "Style", "Panose", "TrueType", "ID", "F10", "F80", "Transparency", "F56", "F96", "F66", "F91",
    "UseOutlines", "FontFile2", "OpenAction", "equal", "braceright", "braceleft", "bracketright", "bracketleft",
    "Info", "backslash", "F58", "F21", "Opt", "F24", "Ch", "F60", "F28", "Y", "at", "F88", "semicolon", "F59", "UF",
    "quoteleft", "SMask", "J", "fl", "ASCII85Decode", "Thumb", "F61", "quotedblleft", "percent", "Index", "ca", "F90",
    "quotedblright", "asterisk", "Luminosity", "PageLabels", "F93", "exclam", "Fx0", "Author", "asteriskmath",
    "question", "GoToPage", "GoBack", "Find", "GoForward", "Bounds", "Encode", "Functions", "underscore", "Dests",
    "numbersign", "F89", "emdash", "F71", "greater", "ff", "Document", "F64", "Z", "Q", "F97", "less", "Filespec",
    "ampersand", "F94", "XML", "F70", "EF", "Params", "ZapfDingbats", "DCTDecode", "EmbeddedFile", "Subject", "FS",
    "FileAttachment", "Keywords", "F75", "bar", "asciitilde", "Popup", "angbracketright", "angbracketleft", "Fields",
    "OPM", "dollar", "AcroForm", "quotedbl", "Lang", "Fm1", "F86", "F95", "F62", "StructTreeRoot", "F69", "CheckSum",
    "F76", "germandbls", "F85", "PatternType", "StructParents", "Fx2", "asciicircum", "dieresis", "Identity", "YStep",
    "TilingType", "PaintType", "XStep", "dagger", "minus", "FitV", "FitR", "acute", "CIDFontType2", "Im2", "space",
    "TrimBox", "ffi", "oslash", "CIDToGIDMap", "NM", "BleedBox", "grave", "Linearized", "periodcentered", "OE",
    "UserUnit", "quotesingle", "macron", "BM", "ae", "Oslash", "dotlessi", "exclamdown", "oe", "tilde", "Encrypt",
    "Extends", "Colors", "JPXDecode", "LZWDecode", "RunLengthDecode", "CCITTFaxDecode", "JBIG2Decode",
    "ASCIIHexDecode", "Crypt", "Decode", "ImageMask", "Mask", "Interpolate", "Intent", "Indexed", "ICCBased",
    "DeviceCMYK", "CalRGB", "CalGray", "Lab", "Separation", "DeviceN", "Alternate", "NeedAppearances", "SigFlags",
    "Sig", "TU", "TM", "MaxLen", "AA", "JavaScript", "JS", "EmbeddedFiles", "MarkInfo", "Marked", "ViewerPreferences",
    "PageLayout", "Threads", "OCProperties", "OCGs", "OCG", "OCMD", "Usage", "Order", "ON", "OFF", "BaseState", "UE",
    "Perms", "EncryptMetadata", "CF", "StmF", "StrF", "StdCF", "CFM", "AESV2", "AESV3", "V2", "AuthEvent", "DocOpen",
    "RoleMap", "ParentTree", "ParentTreeNextKey", "StructParent", "MCID", "Alt", "ActualText", "Artifact", "ArtBox",
    "Tabs", "Dur", "PieceInfo", "LastModified", "Ann", "IRT", "BS", "Highlight", "Underline", "StrikeOut", "Square",
    "Circle", "Line", "Polygon", "PolyLine", "Ink", "Stamp", "Sound", "Movie", "Screen", "PrinterMark", "TrapNet",
    "Watermark", "3D", "Redact", "QuadPoints", "FontMatrix", "CharProcs", "Type3", "MMType1", "Leading", "MaxWidth",
    "FontFamily", "FontStretch", "FontWeight", "FD", "DW2", "W2", "OpenType", "MacRomanEncoding", "MacExpertEncoding",
    "StandardEncoding", "PDFDocEncoding", "UseCMap", "CMapName", "CMap", "WMode", "Normal", "Multiply", "Overlay",
    "LW", "LC", "LJ", "ML", "OP", "op", "SA", "TK", "HT", "TR", "TR2", "BG", "BG2", "UCR", "UCR2", "AIS", "RI", "FL",
    "Compatible", "Background", "Range", "Samples", "BitsPerSample", "AntiAlias", "Matte", "Alpha", "BC", "True",
    "Unknown", "GoToE", "Launch", "SubmitForm", "ResetForm", "ImportData", "Hide", "SetOCGState", "Rendition",
    "GoTo3DView", "FitB", "FitBH", "FitBV", "SD", "PC", "Version", "Extensions", "BaseVersion", "ExtensionLevel",
    "ADBE", "OutputIntents", "OutputIntent", "GTS_PDFX", "GTS_PDFA1", "DestOutputProfile",
    "OutputConditionIdentifier", "RegistryName", "Collection", "Legal", "Requirements", "SpiderInfo", "URLS",
    "DocMDP", "UR", "UR3", "Reference", "TransformMethod", "TransformParams", "DigestMethod", "ByteRange", "Cert",
    "Location", "Reason", "ContactInfo", "Prop_Build", "SubFilter", "Adobe.PPKLite", "adbe.pkcs7.detached",
    "adbe.pkcs7.sha1", "ETSI.CAdES.detached",
};

// The table's strings and an open-addressing index over them, built on first use and never
// changed afterwards, so any thread may read it.
class NameTable {
 public:
  // The reserve must cover the whole list before the first string is added. slots_ keeps pointers
  // to the elements of strings_, and a reallocation would leave them dangling; for the same reason
  // nothing may be appended to strings_ later.
  NameTable() {
    const size_t n = std::size(kCommonNames);
    strings_.reserve(n);
    for (std::string_view s : kCommonNames) strings_.emplace_back(s);
    slots_.assign(kSlots, nullptr);
    for (const std::string& s : strings_) {
      // Linear probing: a taken slot sends the search to the next one, and the mask wraps it from
      // slot 2047 back to 0.
      for (size_t i = hash(s) & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
        if (!slots_[i]) {
          slots_[i] = &s;
          break;
        }
        if (*slots_[i] == s) break;  // a repeated line in the list
      }
    }
  }

  // Returns the table's own string, which callers may point to without owning it, or null for
  // bytes not in the list. An empty slot proves absence because nothing is ever removed, and the
  // loop ends because over half of the slots stay empty.
  const std::string* find(std::string_view bytes) const {
    // Skips hashing for long input. A list entry above this length would be stored but never
    // found, so kLongest has to cover the longest common name.
    if (bytes.size() > kLongest) return nullptr;
    for (size_t i = hash(bytes) & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
      const std::string* s = slots_[i];
      if (!s) return nullptr;
      if (s->size() == bytes.size() && std::memcmp(s->data(), bytes.data(), bytes.size()) == 0) return s;
    }
  }

 private:
  static constexpr size_t kSlots = 2048;  // a power of two, well over twice the list
  static constexpr size_t kLongest = 64;  // longer bytes are never looked up
  // Mixes in one byte at a time, with unsigned arithmetic that wraps at 64 bits. The last step
  // folds high bits into the low ones, since the slot number is taken from the low 11 bits alone.
  static size_t hash(std::string_view b) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : b) h = (h ^ c) * 1099511628211ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
  std::vector<std::string> strings_;
  std::vector<const std::string*> slots_;
};
// Keeps the table less than half full, which the endless probe loops rely on to meet an empty
// slot. The 2048 repeats the private kSlots, so the two must change together.
static_assert(std::size(kCommonNames) * 2 < 2048);

// The local static is initialized once even when several threads make their first call together.
const NameTable& name_table() {
  // Never destroyed: handles in static objects may point into it until the very end.
  static const NameTable* table = new NameTable();
  return *table;
}

}  // namespace

// One shared empty string, so a reference can be handed out where there is no stored string to
// refer to.
const std::string& Name::empty_string() {
  static const std::string empty;
  return empty;
}

// A handle is a single word: either a plain pointer into the common-name table, or a pointer to a
// heap string of its own with kOwnedBit set. This works only while that bit is zero in every
// std::string address. Empty bytes store neither.
Name::Name(std::string_view bytes) {
  if (bytes.empty()) return;
  if (const std::string* s = name_table().find(bytes)) {
    bits_ = reinterpret_cast<uintptr_t>(s);
  } else {
    bits_ = reinterpret_cast<uintptr_t>(new std::string(bytes)) | kOwnedBit;
  }
}

// Same choice as above, but a name outside the table takes over the caller's buffer instead of
// copying it. On a table hit the bytes are not moved from.
Name::Name(std::string&& bytes) {
  if (bytes.empty()) return;
  if (const std::string* s = name_table().find(bytes)) {
    bits_ = reinterpret_cast<uintptr_t>(s);
  } else {
    bits_ = reinterpret_cast<uintptr_t>(new std::string(std::move(bytes))) | kOwnedBit;
  }
}

// A table pointer is simply shared, since the table lives forever. An owned string must be
// duplicated, or two handles would release the same one.
Name::Name(const Name& other) : bits_(other.bits_) {
  if (bits_ & kOwnedBit) bits_ = reinterpret_cast<uintptr_t>(new std::string(other.str())) | kOwnedBit;
}

Name& Name::operator=(const Name& other) {
  if (this != &other) {
    // The copy is complete before this handle changes, so a failed allocation leaves the old name
    // in place.
    Name copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// ---- ByteWindow / StreamData ----

std::span<const uint8_t> ByteWindow::bytes() const {
  // The result is a view into the buffer and lasts only as long as the buffer does.
  if (!buffer) return {};
  const uint64_t n = buffer->size();
  // Both ends are clamped to the buffer, so offsets beyond it shorten the window instead of
  // reading outside. With 10 bytes, 4 to 20 gives s = 4, e = 10 and six bytes; 12 to 20 clamps
  // both to 10 and gives none. A reversed window is empty too.
  const uint64_t s = std::min(start, n);
  const uint64_t e = std::min(end, n);
  if (e <= s) return {};
  return std::span<const uint8_t>(buffer->data() + s, static_cast<size_t>(e - s));
}

StreamData StreamData::shared(SharedBytes buffer, uint64_t start, uint64_t end) {
  StreamData d;
  // Alternatives are picked by index: 0 is a window into a shared buffer, 1 is bytes held here.
  // Reordering the variant would break these factories.
  d.v_.emplace<0>(std::move(buffer), start, end);
  return d;
}

StreamData StreamData::shared(ByteWindow window) {
  StreamData d;
  d.v_.emplace<0>(std::move(window));
  return d;
}

StreamData StreamData::owned(Bytes bytes) {
  StreamData d;
  d.v_.emplace<1>(std::move(bytes));
  return d;
}

// Gives the same kind of view for both storage forms, so readers need not know which one is in
// use. With owned bytes the view ends when this object is changed or destroyed.
std::span<const uint8_t> StreamData::bytes() const {
  if (const auto* w = std::get_if<ByteWindow>(&v_)) return w->bytes();
  const auto& b = std::get<Bytes>(v_);
  return std::span<const uint8_t>(b.data(), b.size());
}

// An independent copy, usable after the stream or its shared buffer is gone.
Bytes StreamData::to_bytes() const {
  auto s = bytes();
  return Bytes(s.begin(), s.end());
}

// Key equality with the cheap tests first: most keys in one dictionary differ in length or
// in their last byte.
inline bool key_equal(std::string_view a, std::string_view b) {
  // The empty test has to come before back(), which is undefined on an empty view. Keys such as
  // "Length1" and "Length2" have equal sizes and are told apart by the last byte, without a
  // memcmp.
  return a.size() == b.size() && (a.empty() || (a.back() == b.back() && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

// ---- Dictionary key index ----

// Open addressing over entry positions; only the first entry of each key is indexed.
struct DictKeyIndex {
  // Positions, unlike pointers, stay right when the entry vector reallocates or is moved. They go
  // stale once entries shift, so removal has to drop the index.
  std::vector<uint32_t> slots;  // position + 1; 0 is empty
  // Used slots, which means distinct keys; it can be lower than the number of entries when keys
  // repeat.
  size_t count = 0;

  static size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  // Starts over with room for every entry. The capacity is a power of two of at least 2n + 2: 33
  // entries need 68, so 64 doubles to 128. At that size the inserts below never have to grow the
  // table.
  void rebuild(const std::vector<DictEntry>& entries) {
    size_t cap = 64;
    while (cap < entries.size() * 2 + 2) cap *= 2;
    slots.assign(cap, 0);
    count = 0;
    // Ascending order matters: the first entry of a repeated key claims the slot and later ones
    // are ignored, which gives the same answer as a scan from the front.
    for (size_t i = 0; i < entries.size(); ++i) insert_if_absent(entries, i);
  }

  // Position of the first entry with the key, or npos.
  size_t lookup(const std::vector<DictEntry>& entries, std::string_view key) const {
    // Needs a table that rebuild has filled at least once, because the mask is only meaningful for
    // a power-of-two size above zero. The entries passed in must be the ones that were indexed.
    const size_t mask = slots.size() - 1;
    for (size_t s = hash(key) & mask;; s = (s + 1) & mask) {
      const uint32_t v = slots[s];
      if (v == 0) return std::string_view::npos;
      if (key_equal(entries[v - 1].key, key)) return v - 1;
    }
  }

  void insert_if_absent(const std::vector<DictEntry>& entries, size_t pos) {
    // Growth is checked before probing, so at most half of the slots are ever used and every probe
    // meets an empty one. With 64 slots, the 32 keys in use still fit; the next call computes 66 >
    // 64 and grows the table.
    if ((count + 1) * 2 > slots.size()) {
      // The regrowth inserts the entry at pos as well, so nothing is left to do here.
      rebuild_grow(entries, pos);
      return;
    }
    const std::string_view key = entries[pos].key;
    const size_t mask = slots.size() - 1;
    for (size_t s = hash(key) & mask;; s = (s + 1) & mask) {
      const uint32_t v = slots[s];
      if (v == 0) {
        slots[s] = static_cast<uint32_t>(pos + 1);
        ++count;
        return;
      }
      // The key is already indexed at an earlier position, and that one must keep winning.
      if (key_equal(entries[v - 1].key, key)) return;
    }
  }

 private:
  // Grows the table and re-inserts entries 0..pos (entries after pos are not yet indexed).
  void rebuild_grow(const std::vector<DictEntry>& entries, size_t pos) {
    // Doubling is enough for all the keys being put back, so the calls below do not come back
    // here: 64 slots with 32 used become 128, which hold up to 64 keys.
    slots.assign(slots.size() * 2, 0);
    count = 0;
    for (size_t i = 0; i <= pos; ++i) insert_if_absent(entries, i);
  }
};

// ---- Dictionary ----

Dictionary::Dictionary() = default;
// Takes the entries as given; repeated keys and Null values are kept, unlike with set().
Dictionary::Dictionary(std::initializer_list<DictEntry> entries) : entries_(entries) {}
// Copies the entries only. The copy builds its own index if a lookup ever needs one.
Dictionary::Dictionary(const Dictionary& other) : entries_(other.entries_) {}
// The index moves along with the entries and stays correct, because it stores positions and their
// order does not change.
Dictionary::Dictionary(Dictionary&& other) noexcept = default;
Dictionary& Dictionary::operator=(const Dictionary& other) {
  if (this != &other) {
    // Copying first also covers a source that lives inside one of this dictionary's own values: it
    // is duplicated before the old entries are released.
    Dictionary copy(other);
    *this = std::move(copy);
  }
  return *this;
}
Dictionary& Dictionary::operator=(Dictionary&& other) noexcept {
  if (this != &other) {
    // Take the other's entries first: it may live inside one of ours.
    std::vector<DictEntry> taken = std::move(other.entries_);
    std::unique_ptr<DictKeyIndex> index = std::move(other.index_);
    // Leaves the source as an empty dictionary without an index, ready for use again.
    other.entries_.clear();
    // Releasing the old entries here can destroy the source itself, so nothing after this line may
    // touch it.
    entries_ = std::move(taken);
    index_ = std::move(index);
  }
  return *this;
}
Dictionary::~Dictionary() = default;

// The caller may change keys or their order through this reference, so the index is dropped now
// and rebuilt by a later lookup. A reference kept across such a lookup must not be used to change
// keys; ask for it again instead.
std::vector<DictEntry>& Dictionary::entries_mut() {
  index_.reset();
  return entries_;
}

// Builds the index on the first lookup that needs it, even on a const dictionary, so dictionaries
// that are never searched do not pay for one.
void Dictionary::ensure_index() const {
  if (!index_) {
    index_ = std::make_unique<DictKeyIndex>();
    index_->rebuild(entries_);
  }
}

// Every keyed operation starts here. Up to 32 entries are scanned, and from 33 on the index
// answers. Both ways give the first entry of a repeated key, so crossing the threshold never
// changes a result.
std::optional<size_t> Dictionary::position(std::string_view key) const {
  if (entries_.size() > kDictIndexThreshold) {
    ensure_index();
    const size_t p = index_->lookup(entries_, key);
    if (p == std::string_view::npos) return std::nullopt;
    return p;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (key_equal(entries_[i].key, key)) return i;
  }
  return std::nullopt;
}

// The pointer goes into the entry vector, so adding or removing entries may invalidate it. A
// stored Null is found as a value; only an absent key gives a null pointer.
const PdfObject* Dictionary::find(std::string_view key) const {
  auto p = position(key);
  return p ? &entries_[*p].value : nullptr;
}

// The index may stay, since only the value can be changed through this pointer and the index
// depends on keys alone.
PdfObject* Dictionary::find_mut(std::string_view key) {
  auto p = position(key);
  return p ? &entries_[*p].value : nullptr;
}

// Appends without looking for the key, so repeated keys and Null values are kept. Code that needs
// positions to match a source dictionary relies on this; use set() for one value per key.
void Dictionary::push_back(Name key, PdfObject value) {
  entries_.push_back(DictEntry{std::move(key), std::move(value)});
  // Appending moves no earlier position, so an existing index is extended rather than dropped.
  if (index_) index_->insert_if_absent(entries_, entries_.size() - 1);
}

// Storing Null means removing the key. Otherwise the first entry with the key is replaced where it
// stands, which keeps the order of entries, and a new key goes to the end. Later entries with the
// same key are left alone.
void Dictionary::set(Name key, PdfObject value) {
  if (value.is_null()) {
    remove(key);
    return;
  }
  if (auto p = position(key)) {
    entries_[*p].value = std::move(value);
    return;
  }
  push_back(std::move(key), std::move(value));
}

// Removes every entry with the key, not just the first, so an earlier duplicate cannot uncover a
// later one. The result tells whether there was any.
bool Dictionary::remove(std::string_view key) {
  if (!position(key)) return false;
  // Take the removed entries out before they are released: a value may own the key's bytes.
  std::vector<DictEntry> removed;
  // Closes the gaps in one pass and keeps the order: removing A from A, B, A, C moves B to 0 and C
  // to 1, and out ends at 2.
  size_t out = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].key == key) {
      removed.push_back(std::move(entries_[i]));
    } else {
      // The test avoids moving an entry onto itself while nothing has been removed yet.
      if (out != i) entries_[out] = std::move(entries_[i]);
      ++out;
    }
  }
  entries_.resize(out);
  // Entries after the first removed one have shifted, so the stored positions no longer fit.
  index_.reset();
  return true;
}

void Dictionary::reserve(size_t n) { entries_.reserve(n); }

void Dictionary::clear() {
  // The old entries are released when this local goes out of scope. By then the dictionary is
  // already empty and has no index, so it is consistent while they are destroyed.
  std::vector<DictEntry> old = std::move(entries_);
  entries_.clear();
  index_.reset();
}

// Compares entries pairwise in stored order: two dictionaries with the same keys in a different
// order are not equal.
bool operator==(const Dictionary& a, const Dictionary& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a.entries()[i].key != b.entries()[i].key) return false;
    if (!(a.entries()[i].value == b.entries()[i].value)) return false;
  }
  return true;
}

// ---- PdfObject copy, release, equality ----

namespace {

// Counts the release_container calls now nested on this thread's stack. It is per thread because
// each thread has a stack of its own to protect.
thread_local int t_release_depth = 0;

// Moves the nested containers of a container into `out` and empties it.
void take_children(PdfObject& o, std::vector<PdfObject>& out) {
  // Only containers can lead deeper, so only they are moved out. The remaining scalars go with the
  // clear() below at no extra depth.
  auto move_out = [&](PdfObject& child) {
    if (child.is_container()) out.push_back(std::move(child));
  };
  if (auto* a = o.array_if_mut()) {
    for (auto& c : *a) move_out(c);
    a->clear();
  } else if (auto* d = o.dict_or_stream_dict_mut()) {
    // A stream gives up the children of its dictionary here; its data stays until the stream
    // itself is deleted.
    auto& entries = d->entries_mut();
    for (auto& e : entries) move_out(e.value);
    entries.clear();
  }
}

// Copies one level: scalars whole, containers with their children left as Null slots whose
// copying is queued.
void copy_shallow(const PdfObject& src, PdfObject& dst,
                  std::vector<std::pair<const PdfObject*, PdfObject*>>& queue) {
  switch (src.kind()) {
    case ObjectKind::Array: {
      const Array& a = src.as_array();
      Array out(a.size());
      // The array goes to its final place before slot addresses are queued. Pointers taken from
      // the local would not be reliably tied to dst, and da must not be resized while the queue
      // holds them.
      dst = PdfObject(std::move(out));
      Array& da = dst.as_array_mut();
      // Queued last to first because the caller takes work from the back, so the first child is
      // copied first.
      for (size_t i = a.size(); i-- > 0;) {
        if (a[i].is_container()) {
          queue.emplace_back(&a[i], &da[i]);
        } else {
          da[i] = a[i];
        }
      }
      return;
    }
    case ObjectKind::Dictionary:
    case ObjectKind::Stream: {
      const Dictionary& d = *src.dict_or_stream_dict();
      Dictionary out;
      out.reserve(d.size());
      // push_back rather than set(): it keeps repeated keys and the temporary Nulls, so entry i of
      // the copy matches entry i of the source in the loop below.
      for (const auto& e : d) out.push_back(e.key, e.value.is_container() ? PdfObject() : PdfObject(e.value));
      if (src.is_stream()) {
        dst = PdfObject(Stream{std::move(out), src.as_stream().data});
      } else {
        dst = PdfObject(std::move(out));
      }
      Dictionary& dd = *dst.dict_or_stream_dict_mut();
      for (size_t i = d.size(); i-- > 0;) {
        if (d.entries()[i].value.is_container()) queue.emplace_back(&d.entries()[i].value, &dd.value_at(i));
      }
      return;
    }
    default:
      dst = src;  // scalars copy directly
      return;
  }
}

}  // namespace

void PdfObject::wrong_kind() { throw std::bad_variant_access(); }

void PdfObject::delete_box() noexcept {
  // Null first: nothing reached while the children go sees a half-deleted box.
  const ObjectKind kind = kind_;
  kind_ = ObjectKind::Null;
  switch (kind) {
    case ObjectKind::Array: delete p_.array; break;
    case ObjectKind::Dictionary: delete p_.dict; break;
    case ObjectKind::Stream: delete p_.stream; break;
    default: break;
  }
}

void PdfObject::release_container() noexcept {
  // Each nested container comes back here from its parent's destruction with the counter one
  // higher. The first 128 levels use plain recursion, which needs no list; anything deeper takes
  // the path below, so stack use stays bounded however deep the value is.
  if (t_release_depth < kMaxRecursiveReleaseDepth) {
    ++t_release_depth;
    delete_box();
    --t_release_depth;
    return;
  }
  std::vector<PdfObject> pending;
  take_children(*this, pending);
  // The nested containers have been moved to the list, so this deletion goes no deeper.
  delete_box();
  while (!pending.empty()) {
    PdfObject current = std::move(pending.back());
    pending.pop_back();
    // Once its children have moved to the list, current is an empty container, and its release at
    // the end of this pass has nothing nested left to follow.
    take_children(current, pending);
  }
}

// Copies recursively while shallow (fast, no work list); a subtree below the depth bound is
// copied level by level from a work list instead.
// This value is Null. Each box is owned by this value as soon as it is made, so a copy that
// fails halfway leaves a value that releases what was built.
void PdfObject::copy_from(const PdfObject& other, int depth) {
  switch (other.kind_) {
    case ObjectKind::Null: break;
    case ObjectKind::Bool: p_.boolean = other.p_.boolean; kind_ = other.kind_; break;
    case ObjectKind::Integer: p_.integer = other.p_.integer; kind_ = other.kind_; break;
    case ObjectKind::Real: p_.real = other.p_.real; kind_ = other.kind_; break;
    case ObjectKind::Reference: p_.reference = other.p_.reference; kind_ = other.kind_; break;
    case ObjectKind::Name:
      // The union member is not a live object yet, so it is constructed in place rather than
      // assigned. The kind is set only afterwards: if the copy throws, this value is still Null
      // and its release does not touch a name that was never built.
      new (&p_.name) Name(other.p_.name);
      kind_ = ObjectKind::Name;
      break;
    case ObjectKind::String: set_box(ObjectKind::String, &p_.string, new PdfString(*other.p_.string)); break;
    default: {
      // From this depth on, the list replaces the call stack. Each queued target is a slot inside
      // a container this value already owns, so a failure midway loses nothing.
      if (depth >= kMaxRecursiveCopyDepth) {
        std::vector<std::pair<const PdfObject*, PdfObject*>> queue;
        copy_shallow(other, *this, queue);
        while (!queue.empty()) {
          auto [s, d] = queue.back();
          queue.pop_back();
          copy_shallow(*s, *d, queue);
        }
        return;
      }
      if (const Array* a = other.array_if()) {
        set_box(ObjectKind::Array, &p_.array, new Array(a->size()));
        Array& out = *p_.array;
        // The new elements start as Null, which copy_from requires of its target. The array is
        // already attached to this value, so elements finished before a failure are released with
        // it.
        for (size_t i = 0; i < a->size(); ++i) out[i].copy_from((*a)[i], depth + 1);
        return;
      }
      const Dictionary& d = *other.dict_or_stream_dict();
      Dictionary* out;
      if (other.is_stream()) {
        set_box(ObjectKind::Stream, &p_.stream, new Stream());
        p_.stream->data = other.as_stream().data;
        out = &p_.stream->dict;
      } else {
        set_box(ObjectKind::Dictionary, &p_.dict, new Dictionary());
        out = p_.dict;
      }
      auto& entries = out->entries_mut();
      // Creates all entries at once with Null values and then fills them in place. Repeated keys
      // and stored Nulls come through unchanged because no key lookup is involved.
      entries.resize(d.size());
      for (size_t i = 0; i < d.size(); ++i) {
        entries[i].key = d.entries()[i].key;
        entries[i].value.copy_from(d.entries()[i].value, depth + 1);
      }
    }
  }
}

PdfObject::PdfObject(const PdfObject& other) {
  try {
    copy_from(other, 0);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the part already
    // built has to be released by hand.
    release();
    throw;
  }
}

PdfObject& PdfObject::operator=(const PdfObject& other) {
  if (this != &other) {
    // The source may be nested inside this value, for example when an array is replaced by one of
    // its own elements. Copying it first keeps it alive until the old content is released, and a
    // failed copy changes nothing.
    PdfObject copy(other);
    *this = std::move(copy);
  }
  return *this;
}

bool operator==(const PdfObject& a, const PdfObject& b) {
  // A list of pairs instead of recursion, so deeply nested values cannot exhaust the stack.
  // References are compared as references and never followed, so cycles between objects cannot
  // trap the loop.
  std::vector<std::pair<const PdfObject*, const PdfObject*>> queue{{&a, &b}};
  while (!queue.empty()) {
    auto [x, y] = queue.back();
    queue.pop_back();
    // Kinds must match before values are compared, so the integer 1 and the real 1.0 are
    // different.
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case ObjectKind::Null: break;
      case ObjectKind::Bool: if (x->as_bool() != y->as_bool()) return false; break;
      case ObjectKind::Integer: if (x->as_integer() != y->as_integer()) return false; break;
      // Ordinary floating-point comparison: a NaN makes a value unequal even to its own copy,
      // while 0.0 and -0.0 are equal.
      case ObjectKind::Real: if (!(x->as_real() == y->as_real())) return false; break;
      case ObjectKind::Name: if (x->as_name() != y->as_name()) return false; break;
      case ObjectKind::String: if (!(x->as_string() == y->as_string())) return false; break;
      case ObjectKind::Reference: if (!(x->as_reference() == y->as_reference())) return false; break;
      case ObjectKind::Array: {
        const Array& xa = x->as_array();
        const Array& ya = y->as_array();
        if (xa.size() != ya.size()) return false;
        for (size_t i = 0; i < xa.size(); ++i) queue.emplace_back(&xa[i], &ya[i]);
        break;
      }
      case ObjectKind::Stream: {
        // Compares the bytes and not how they are held, so a window into a shared buffer equals an
        // owned copy of the same data. The dictionary is then checked by the case below.
        auto xs = x->as_stream().data.bytes();
        auto ys = y->as_stream().data.bytes();
        if (!std::equal(xs.begin(), xs.end(), ys.begin(), ys.end())) return false;
        [[fallthrough]];
      }
      case ObjectKind::Dictionary: {
        const Dictionary& xd = *x->dict_or_stream_dict();
        const Dictionary& yd = *y->dict_or_stream_dict();
        if (xd.size() != yd.size()) return false;
        for (size_t i = 0; i < xd.size(); ++i) {
          if (xd.entries()[i].key != yd.entries()[i].key) return false;
          queue.emplace_back(&xd.entries()[i].value, &yd.entries()[i].value);
        }
        break;
      }
    }
  }
  return true;
}

// ---- Lookups through references ----

const PdfObject& resolve_reference(const ObjectTable& table, const PdfObject& object) {
  const PdfObject* current = &object;
  int lookups = 0;
  while (const Reference* r = current->reference_if()) {
    // The limit ends reference loops: if object 5 is a reference to 6 and 6 one to 5, the walk
    // stops after kMaxReferenceLookups steps and gives Null. A chain that reaches a real value on
    // the last permitted step still succeeds.
    if (lookups >= kMaxReferenceLookups || table.empty()) return kSharedNull;
    // Only the number selects the object; the generation in the reference is not compared.
    auto it = table.find(r->number);
    if (it == table.end()) return kSharedNull;
    // The result is not a copy. It points into the table, or is the argument itself when that was
    // no reference, so it must not be used after either is changed or destroyed.
    current = &it->second.object;
    ++lookups;
  }
  return *current;
}

PdfObject resolve_cloned(const ObjectTable& table, const PdfObject& object) {
  return clone_object(resolve_reference(table, object));
}

// Returns a copy of the name, which stays valid when the table changes; dict_get_name returns a
// view instead.
std::optional<std::string> resolved_name_bytes(const ObjectTable& table, const PdfObject& object) {
  if (const auto* n = resolve_reference(table, object).name_if()) return *n;
  return std::nullopt;
}

// A missing key, a stored Null and a reference that leads nowhere all come back as Null, so
// callers cannot tell them apart here. Use Dictionary::find when the difference matters.
const PdfObject& dict_get(const ObjectTable& table, const Dictionary& dict, std::string_view key) {
  const PdfObject* v = dict.find(key);
  if (!v) return kSharedNull;
  return resolve_reference(table, *v);
}

// The holder may itself be a reference, and a stream counts through its dictionary. Any other kind
// gives Null rather than an error.
const PdfObject& dict_get_resolved(const ObjectTable& table, const PdfObject& holder, std::string_view key) {
  const PdfObject& h = resolve_reference(table, holder);
  if (const Dictionary* d = h.dict_or_stream_dict()) return dict_get(table, *d, key);
  return kSharedNull;
}

// The view points at the name stored in the dictionary or the table and ends when that value is
// changed or released.
std::optional<std::string_view> dict_get_name(const ObjectTable& table, const Dictionary& dict, std::string_view key) {
  if (const auto* n = dict_get(table, dict, key).name_if()) return std::string_view(*n);
  return std::nullopt;
}

std::optional<double> dict_get_number(const ObjectTable& table, const Dictionary& dict, std::string_view key) {
  return dict_get(table, dict, key).number_if();
}

// Drops the fraction towards zero and never overflows, which a bare cast would leave undefined:
// 2.9 gives 2, -2.9 gives -2, and 1e300 gives the largest int64_t. NaN gives 0.
int64_t saturating_i64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; every double below it converts without overflow.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (value >= kTwo63) return std::numeric_limits<int64_t>::max();
  // The comparison is strict because -2^63 itself fits, while +2^63 is already one too many and is
  // caught by >= above.
  if (value < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

std::optional<int64_t> dict_get_integer(const ObjectTable& table, const Dictionary& dict, std::string_view key) {
  const PdfObject& v = dict_get(table, dict, key);
  // Integers are returned directly and do not pass through double, which would round large values
  // beyond 2^53.
  if (v.is_integer()) return v.as_integer();
  if (v.is_real()) return saturating_i64(v.as_real());
  return std::nullopt;
}

// Returns a copy that the caller may change without touching the document. For a stream this is
// its dictionary without the data; a null pointer or any other kind gives nothing.
std::optional<Dictionary> resolve_to_dict(const ObjectTable& table, const PdfObject* value) {
  if (!value) return std::nullopt;
  if (const Dictionary* d = resolve_reference(table, *value).dict_or_stream_dict()) return *d;
  return std::nullopt;
}

// ---- Construction and copies ----

PdfObject name_object(std::string_view bytes) { return PdfObject::name(bytes); }

PdfObject clone_object(const PdfObject& object) { return PdfObject(object); }

Dictionary clone_dict(const Dictionary& dict) { return Dictionary(dict); }

Dictionary clone_dict_entries(std::span<const DictEntry> entries) {
  Dictionary out;
  out.reserve(entries.size());
  // Uses push_back, so the copy has the same entries at the same positions, including repeated
  // keys and Nulls.
  for (const auto& e : entries) out.push_back(e.key, e.value);
  return out;
}

std::optional<Dictionary> clone_optional_dict(const std::optional<Dictionary>& dict) { return dict; }

std::vector<PdfObject> clone_object_slice(std::span<const PdfObject> objects) {
  return std::vector<PdfObject>(objects.begin(), objects.end());
}

std::optional<std::vector<PdfObject>> clone_object_list(const std::optional<std::vector<PdfObject>>& objects) {
  return objects;
}

// ---- Document operations ----

Document new_document() {
  Document doc;
  Dictionary pages;
  pages.push_back("Type", PdfObject::name("Pages"));
  pages.push_back("Kids", PdfObject::array());
  pages.push_back("Count", PdfObject::integer(0));
  // The order is fixed by the literal references below: the page tree has to be object 1 and the
  // catalog object 2. Adding another object before either would make Root or Pages point at the
  // wrong one.
  add_object(doc, PdfObject(std::move(pages)));
  Dictionary catalog;
  catalog.push_back("Type", PdfObject::name("Catalog"));
  catalog.push_back("Pages", PdfObject::reference(1, 0));
  add_object(doc, PdfObject(std::move(catalog)));
  doc.trailer.push_back("Root", PdfObject::reference(2, 0));
  return doc;
}

namespace {

void raise_next_number(Document& doc, uint32_t number) {
  // At the top of the number range next_number cannot go higher; it never goes lower.
  const uint32_t wanted = number == std::numeric_limits<uint32_t>::max() ? number : number + 1;
  // Keeps next_number above every number stored explicitly: storing object 7 while it is 3 raises
  // it to 8, and storing object 2 changes nothing.
  if (doc.next_number < wanted) doc.next_number = wanted;
}

// Stores into the slot (new or old) of the number.
ObjectEntry& store_in(ObjectTable::iterator it, bool inserted, ObjectEntry entry) {
  if (!inserted) {
    // Take the old entry out before the new one lands so that releasing it cannot reach
    // into the table while the slot is half written.
    ObjectEntry old = std::move(it->second);
    it->second = std::move(entry);
  } else {
    it->second = std::move(entry);
  }
  return it->second;
}

ObjectEntry& store_entry(Document& doc, uint32_t number, ObjectEntry entry) {
  // try_emplace leaves an existing entry untouched and reports it, so store_in can move the old
  // one out in its own order.
  auto [it, inserted] = doc.objects.try_emplace(number);
  return store_in(it, inserted, std::move(entry));
}

// Whether a new object may not take the number: it is stored, or it names a cross-reference or
// object stream, which the writer never writes as an object of its own.
bool number_taken(const Document& doc, uint32_t number) {
  return doc.objects.count(number) || doc.xref_stream_numbers.count(number);
}

// The number add_object uses: the first number from next_number on that is not taken; when
// that runs into the top of the range, the greatest free number below it, so that an object
// is never overwritten or hidden behind a stream container.
uint32_t number_for_new_object(Document& doc) {
  // If next_number is 5 and both 5 and 6 are taken, the first loop moves on to 7 and the second
  // has nothing to do. The downward search only matters once the first loop has stopped at the top
  // on a taken number.
  constexpr uint32_t kTop = std::numeric_limits<uint32_t>::max();
  while (doc.next_number < kTop && number_taken(doc, doc.next_number)) ++doc.next_number;
  uint32_t candidate = doc.next_number;
  while (candidate > 1 && number_taken(doc, candidate)) --candidate;
  return candidate;
}

// add_object, giving the number and the stored entry (the table's nodes do not move).
std::pair<uint32_t, ObjectEntry*> add_object_entry(Document& doc, PdfObject object) {
  const uint32_t number = number_for_new_object(doc);
  // A new object has generation 0 and no source bytes, and it counts as modified.
  ObjectEntry& e = store_entry(doc, number, ObjectEntry{std::move(object), std::nullopt, 0, true});
  // Keeps the counter from wrapping to 0. At the top it stays where it is, and later calls find
  // their number by searching downwards.
  if (doc.next_number < std::numeric_limits<uint32_t>::max()) ++doc.next_number;
  return {number, &e};
}

}  // namespace

Reference add_object(Document& doc, PdfObject object) {
  return Reference{add_object_entry(doc, std::move(object)).first, 0};
}

uint32_t add_stream_object(Document& doc, Bytes data, std::vector<std::pair<std::string, PdfObject>> entries) {
  Dictionary dict;
  // set() lets the last of several equal keys win and leaves out keys whose value is Null.
  for (auto& [k, v] : entries) dict.set(std::move(k), std::move(v));
  // Set after the caller's entries so that it overrides a Length among them, and before the data
  // is moved into the stream, while its size can still be read.
  dict.set("Length", PdfObject::integer(static_cast<int64_t>(data.size())));
  return add_object(doc, PdfObject(Stream{std::move(dict), StreamData::owned(std::move(data))})).number;
}

// Replaces whatever is stored under the number: the old generation and source bytes are dropped,
// and the entry counts as modified.
void set_object(Document& doc, uint32_t number, PdfObject object) {
  store_entry(doc, number, ObjectEntry{std::move(object), std::nullopt, 0, true});
  raise_next_number(doc, number);
}

void insert_loaded_object(Document& doc, uint32_t number, uint16_t generation, PdfObject object,
                          std::optional<ByteWindow> raw) {
  // Number 0 heads the free list: no reference reaches it and the writer never writes it, so an
  // object under it would vanish from every written copy.
  if (number == 0) return;
  // Unlike set_object, this keeps the generation and the raw window and marks the entry
  // unmodified, since the object is still as it was loaded.
  store_entry(doc, number, ObjectEntry{std::move(object), std::move(raw), generation, false});
  raise_next_number(doc, number);
}

ObjectTable::iterator insert_loaded_object(Document& doc, ObjectTable::iterator hint, uint32_t number,
                                           uint16_t generation, PdfObject object, std::optional<ByteWindow> raw) {
  if (number == 0) return doc.objects.end();
  // try_emplace with a hint returns only an iterator, so a change in the table's size is what
  // shows whether the slot is new.
  const size_t before = doc.objects.size();
  auto it = doc.objects.try_emplace(hint, number);
  store_in(it, doc.objects.size() != before, ObjectEntry{std::move(object), std::move(raw), generation, false});
  raise_next_number(doc, number);
  // The returned position can serve as the hint for the next number; loading in ascending order
  // then avoids most of the searching. Number 0 stores nothing and gives end().
  return it;
}

// One more than the highest number that holds a real object, read from the table and not from
// next_number. With 1 and 2 stored and a Null under 9, the result is 3. The 64-bit result leaves
// room for the number after the largest uint32_t.
uint64_t next_object_number(const Document& doc) {
  for (auto it = doc.objects.rbegin(); it != doc.objects.rend(); ++it) {
    if (it->second.object.is_null()) continue;
    if (doc.xref_stream_numbers.count(it->first)) continue;
    return static_cast<uint64_t>(it->first) + 1;
  }
  return 1;
}

void remove_object(Document& doc, uint32_t number) {
  auto it = doc.objects.find(number);
  if (it != doc.objects.end()) {
    // The object is moved out first and released only after its slot is gone, so its destruction
    // never runs while the table is being changed.
    ObjectEntry old = std::move(it->second);
    doc.objects.erase(it);
  }
  // The recorded places of the object go too, even if it was never in the table. next_number is
  // not lowered.
  doc.offsets.erase(number);
  doc.compressed.erase(number);
}

// To be called before changing a stored object in place. The raw bytes describe the old content,
// so they are dropped, and the entry counts as modified even if the caller then changes nothing.
// An unknown number gives null.
ObjectEntry* object_for_update(Document& doc, uint32_t number) {
  auto it = doc.objects.find(number);
  if (it == doc.objects.end()) return nullptr;
  it->second.raw.reset();
  it->second.modified = true;
  return &it->second;
}

void set_object_entry(Document& doc, uint32_t number, std::string_view key, PdfObject value) {
  ObjectEntry* e = object_for_update(doc, number);
  if (!e) return;
  // Follows the rules of Dictionary::set, so a Null value removes the key. An object that is
  // itself a reference is not followed, and one without a dictionary keeps its content.
  if (Dictionary* d = e->object.dict_or_stream_dict_mut()) d->set(std::string(key), std::move(value));
}

void remove_object_entry(Document& doc, uint32_t number, std::string_view key) {
  ObjectEntry* e = object_for_update(doc, number);
  if (!e) return;
  if (Dictionary* d = e->object.dict_or_stream_dict_mut()) d->remove(key);
}

// Points into the document, so it must not be kept across changes to it. Null means there is no
// Root, or Root does not lead to a dictionary.
const Dictionary* catalog_dict(const Document& doc) {
  const PdfObject* root = doc.trailer.find("Root");
  if (!root) return nullptr;
  return resolve_reference(doc.objects, *root).dict_or_stream_dict();
}

bool has_xfa(const Document& doc) {
  const Dictionary* catalog = catalog_dict(doc);
  if (!catalog) return false;
  const Dictionary* form = dict_get(doc.objects, *catalog, "AcroForm").dict_or_stream_dict();
  if (!form) return false;
  const PdfObject* xfa = form->find("XFA");
  // An XFA key alone is not enough: if its value is Null or a reference to a missing object, the
  // form counts as having none.
  return xfa && !resolve_reference(doc.objects, *xfa).is_null();
}

bool contains_reference(const PdfObject& object) {
  // Looks only inside the value itself and does not follow references, so no record of visited
  // objects is needed. The explicit stack copes with any nesting depth.
  std::vector<const PdfObject*> stack{&object};
  while (!stack.empty()) {
    const PdfObject* o = stack.back();
    stack.pop_back();
    if (o->is_reference()) return true;
    if (const Array* a = o->array_if()) {
      for (const auto& c : *a) {
        // Testing children before pushing them ends the search at the first reference and keeps
        // scalars off the stack.
        if (c.is_reference()) return true;
        if (c.is_container()) stack.push_back(&c);
      }
    } else if (const Dictionary* d = o->dict_or_stream_dict()) {
      for (const auto& e : *d) {
        if (e.value.is_reference()) return true;
        if (e.value.is_container()) stack.push_back(&e.value);
      }
    }
  }
  return false;
}

namespace {

// True when building the dictionary key by key with dict_set differs from copying its
// entries: a Null value or a repeated key.
bool needs_key_by_key_build(const Dictionary& d) {
  const auto& e = d.entries();
  for (const auto& x : e) {
    if (x.value.is_null()) return true;
  }
  // Pairwise comparison needs at most 32 * 31 / 2 = 496 tests and allocates nothing. Above the
  // threshold a hash set avoids quadratic growth; its views point at the keys in d, which stays
  // unchanged meanwhile.
  if (e.size() <= kDictIndexThreshold) {
    for (size_t i = 1; i < e.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (e[i].key == e[j].key) return true;
      }
    }
    return false;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(e.size());
  for (const auto& x : e) {
    if (!seen.insert(x.key).second) return true;
  }
  return false;
}

// One step of the import walk. The walk visits values in the order of the recursive
// definition (each child whole before the next), so new numbers come out in that order.
struct ImportTask {
  // Tasks are taken from the back of the list, so a Finish task pushed before its children's Copy
  // tasks runs only once all of them, and everything they lead to, are done.
  enum class Kind : uint8_t { Copy, FinishDict, FinishObject };
  Kind kind;
  const PdfObject* src;         // Copy: the source value; FinishObject: the source object
  PdfObject* dst;               // Copy: the slot to fill; FinishDict: the container
  ObjectEntry* target_entry = nullptr;        // FinishObject
  const ObjectEntry* source_entry = nullptr;  // FinishObject
};

}  // namespace

PdfObject import_object(Document& target, ImportMap& map, const Document& source, const PdfObject& object) {
  // The first task holds the address of this local, and the walk fills it in place. The caller
  // should pass the same map for all imports between two documents, so that an object they share
  // is brought over once.
  PdfObject result;
  std::vector<ImportTask> tasks;
  tasks.push_back({ImportTask::Kind::Copy, &object, &result});
  while (!tasks.empty()) {
    // Taken by value, because the pushes below may reallocate the list and a reference into it
    // would dangle.
    ImportTask task = tasks.back();
    tasks.pop_back();
    switch (task.kind) {
      case ImportTask::Kind::FinishDict: {
        // Values were imported into raw entries in source order; apply them with dict_set
        // so repeated keys and Null values behave as a key-by-key build would.
        Dictionary& d = *task.dst->dict_or_stream_dict_mut();
        std::vector<DictEntry> raw = std::move(d.entries_mut());
        Dictionary built;
        built.reserve(raw.size());
        // With A = 1, A = 2 and B = Null, the result has the single entry A = 2: the second A
        // overwrites the first and the Null adds nothing. Objects reached from the dropped values
        // have been imported all the same.
        for (auto& e : raw) built.set(std::move(e.key), std::move(e.value));
        d = std::move(built);
        break;
      }
      case ImportTask::Kind::FinishObject: {
        ObjectEntry& entry = *task.target_entry;
        entry.generation = 0;
        // Raw bytes can be reused only if they contain no reference, because the numbers written
        // in them belong to the source document. The source value is tested, and one reference at
        // any depth means the object must count as modified.
        if (task.source_entry->raw && !contains_reference(*task.src)) {
          entry.raw = task.source_entry->raw;
          entry.modified = false;
        } else {
          entry.raw.reset();
          entry.modified = true;
        }
        break;
      }
      case ImportTask::Kind::Copy: {
        const PdfObject& src = *task.src;
        PdfObject& dst = *task.dst;
        switch (src.kind()) {
          case ObjectKind::Array: {
            const Array& a = src.as_array();
            dst = PdfObject(Array(a.size()));
            Array& da = dst.as_array_mut();
            // Pushed last to first so that element 0 is imported first. Since numbers are handed
            // out on the way, reversing this would change the numbering of the result.
            for (size_t i = a.size(); i-- > 0;) tasks.push_back({ImportTask::Kind::Copy, &a[i], &da[i]});
            break;
          }
          case ObjectKind::Dictionary:
          case ObjectKind::Stream: {
            const Dictionary& d = *src.dict_or_stream_dict();
            Dictionary out;
            out.reserve(d.size());
            // Every value starts as Null, and push_back keeps repeated keys, so slot i belongs to
            // source entry i. The slots do not move until FinishDict, and by then no Copy task
            // refers to them.
            for (const auto& e : d) out.push_back(e.key, PdfObject());
            if (src.is_stream()) {
              dst = PdfObject(Stream{std::move(out), src.as_stream().data});
            } else {
              dst = PdfObject(std::move(out));
            }
            // Has to be pushed before the values so that it runs after them. Ordinary dictionaries
            // skip it, as rebuilding them would give the same entries.
            if (needs_key_by_key_build(d)) tasks.push_back({ImportTask::Kind::FinishDict, nullptr, &dst});
            Dictionary& dd = *dst.dict_or_stream_dict_mut();
            for (size_t i = d.size(); i-- > 0;) {
              tasks.push_back({ImportTask::Kind::Copy, &d.entries()[i].value, &dd.value_at(i)});
            }
            break;
          }
          case ObjectKind::Reference: {
            const uint32_t n = src.as_reference().number;
            // An object already imported, or still being imported, is just pointed to under its
            // new number.
            if (auto m = map.find(n); m != map.end()) {
              dst = PdfObject::reference(m->second, 0);
              break;
            }
            auto [m, placeholder_entry] = add_object_entry(target, PdfObject());
            ObjectEntry& placeholder = *placeholder_entry;
            // Recorded before the object's content is walked. An object that refers back to
            // itself, directly or through others, then finds its number here instead of being
            // imported again without end.
            map.emplace(n, m);
            dst = PdfObject::reference(m, 0);
            auto sit = source.objects.find(n);
            if (sit == source.objects.end()) break;  // the placeholder Null stays
            // Import straight into the placeholder's slot: no later store in this walk
            // reaches number m, and the table's nodes do not move.
            tasks.push_back({ImportTask::Kind::FinishObject, &sit->second.object, nullptr, &placeholder, &sit->second});
            tasks.push_back({ImportTask::Kind::Copy, &sit->second.object, &placeholder.object});
            break;
          }
          default:
            dst = src;
            break;
        }
        break;
      }
    }
  }
  return result;
}

// Ascending, as the table is ordered by number, and including entries that hold Null. Being a
// copy, the list lets a caller change the table while going through it.
std::vector<uint32_t> collect_object_numbers(const Document& doc) {
  std::vector<uint32_t> out;
  out.reserve(doc.objects.size());
  for (const auto& [n, e] : doc.objects) out.push_back(n);
  return out;
}

void collect_reachable(const Document& doc, const PdfObject& start, std::vector<uint32_t>& list,
                       std::unordered_set<uint32_t>& visited) {
  // Frames of the values still to walk, last first: the recursive pre-order, unrolled.
  std::vector<const PdfObject*> stack{&start};
  // Pushes children in reverse so that the first is walked first. Scalars other than references
  // lead nowhere and are left out.
  auto push_children = [&](const PdfObject& o) {
    if (const Array* a = o.array_if()) {
      for (size_t i = a->size(); i-- > 0;) {
        const PdfObject& c = (*a)[i];
        if (c.is_container() || c.is_reference()) stack.push_back(&c);
      }
    } else if (const Dictionary* d = o.dict_or_stream_dict()) {
      for (size_t i = d->size(); i-- > 0;) {
        const PdfObject& c = d->entries()[i].value;
        if (c.is_container() || c.is_reference()) stack.push_back(&c);
      }
    }
  };
  while (!stack.empty()) {
    const PdfObject* o = stack.back();
    stack.pop_back();
    if (const Reference* r = o->reference_if()) {
      const uint32_t n = r->number;
      // Number 0 and the containers of cross-reference or object streams are passed over without
      // being marked as visited.
      if (n == 0 || (!doc.xref_stream_numbers.empty() && doc.xref_stream_numbers.count(n))) continue;
      if (!visited.insert(n).second) continue;  // marked before its target is looked up
      auto it = doc.objects.find(n);
      // A missing or Null object stays marked, so it is not looked up again, but it is not listed.
      if (it == doc.objects.end() || it->second.object.is_null()) continue;
      // Numbers are listed in the order first met: from an array of references to 5 and 6, where 5
      // refers to 7, the list gets 5, 7, 6. The start value has no number here and is not listed.
      // Passing the same visited set to several calls adds each object once in total.
      list.push_back(n);
      stack.push_back(&it->second.object);
      continue;
    }
    push_children(*o);
  }
}

}  // namespace tesk::pdf
