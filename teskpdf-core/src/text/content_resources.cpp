// Page resources merged along the page tree and page content bytes gathered from Contents,
// with the page content limits.
#include "text/content_resources.hpp"

#include <unordered_set>

#include "core/filters.hpp"
#include "core/lib.hpp"
#include "core/pages.hpp"
#include "text/content_interpreter.hpp"

namespace tesk::pdf {

namespace {

// Adds the ancestor's categories (and names within them) that the merged result lacks.
void merge_ancestor_resources(const Document& doc, Dictionary& merged, const Dictionary& ancestor) {
  for (const DictEntry& category : ancestor.entries()) {
    const Dictionary* from = resolve_reference(doc, category.value).dict_or_stream_dict();
    if (!from) continue;
    const PdfObject* mine = merged.find(category.key);
    const PdfObject& resolved = mine ? resolve_reference(doc, *mine) : shared_null();
    if (resolved.is_null()) {
      dict_set(merged, category.key, PdfObject::dict(clone_dict(*from)));
      continue;
    }
    const Dictionary* own = resolved.dict_or_stream_dict();
    if (!own) continue;
    Dictionary combined = clone_dict(*own);
    for (const DictEntry& entry : from->entries()) {
      const PdfObject* present = combined.find(entry.key);
      if (present && !resolve_reference(doc, *present).is_null()) continue;
      dict_set(combined, entry.key, clone_object(entry.value));
    }
    dict_set(merged, category.key, PdfObject::dict(std::move(combined)));
  }
}

}  // namespace

std::optional<Dictionary> merged_page_resources(const Document& doc, const Dictionary& page) {
  const PdfObject& own = dict_get(doc, page, "Resources");
  if (own.is_null()) {
    PdfObject inherited = get_inherited_in_dict(doc, page, "Resources");
    if (const Dictionary* d = inherited.dict_or_stream_dict()) return clone_dict(*d);
    return std::nullopt;
  }
  const Dictionary* own_dict = own.dict_or_stream_dict();
  if (!own_dict) return std::nullopt;
  Dictionary merged = clone_dict(*own_dict);
  std::unordered_set<uint32_t> visited;
  const Dictionary* node = &page;
  for (;;) {
    const PdfObject* parent = node->find("Parent");
    if (!parent) break;
    if (const Reference* ref = parent->reference_if()) {
      if (!visited.insert(ref->number).second) break;
    }
    node = resolve_reference(doc, *parent).dict_or_stream_dict();
    if (!node) break;
    if (const Dictionary* res = dict_get(doc, *node, "Resources").dict_or_stream_dict()) {
      merge_ancestor_resources(doc, merged, *res);
    }
  }
  return merged;
}

tl::expected<void, std::string> push_content_piece(const Document& doc, uint64_t& total, std::vector<Bytes>& pieces,
                                                   const PdfObject& value) {
  const Stream* stream = value.stream_if();
  if (!stream) return {};
  // Each piece is decoded within what is left of the page's budget, so none inflates past it.
  const uint64_t remaining = kMaxPageContentBytes - std::min(total, kMaxPageContentBytes);
  DecodeResult decoded = remaining >= kMaxDecodedStreamBytes
                             ? decode_stream_object(doc, *stream)
                             : decode_stream_within(stream->data.bytes(), stream->dict, doc, remaining);
  if (!decoded) {
    if (decoded.error() == kDecodeLimitError) return tl::unexpected(std::string(kPageContentTooLargeError));
    decoded = Bytes{};
  }
  total += decoded->size();
  if (total > kMaxPageContentBytes) return tl::unexpected(std::string(kPageContentTooLargeError));
  pieces.push_back(std::move(*decoded));
  return {};
}

namespace {

// Joins pieces as they come, so that at most one piece is held beside the joined bytes: one
// piece stays as it is, two or more are each followed by "\n".
class ContentJoiner {
 public:
  void add(Bytes piece) {
    if (count_++ == 0) {
      out_ = std::move(piece);
      return;
    }
    if (count_ == 2) out_.push_back('\n');
    out_.insert(out_.end(), piece.begin(), piece.end());
    out_.push_back('\n');
  }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
  size_t count_ = 0;
};

}  // namespace

tl::expected<Bytes, std::string> page_content_bytes(const Document& doc, const Dictionary& page) {
  // A page read: the job's decoding budget grows by a page's allowance, and what this page
  // decodes from here (content, forms, fonts, images) counts against the page's own cap.
  begin_page_read();
  const PdfObject& contents = dict_get(doc, page, "Contents");
  if (contents.is_null()) return Bytes{};
  ContentJoiner joined;
  std::vector<Bytes> pieces;
  uint64_t total = 0;
  auto push = [&](const PdfObject& value) -> tl::expected<void, std::string> {
    if (auto r = push_content_piece(doc, total, pieces, value); !r) return r;
    for (Bytes& piece : pieces) joined.add(std::move(piece));
    pieces.clear();
    return {};
  };
  if (const Array* arr = contents.array_if()) {
    if (arr->size() > kMaxContentsElements) return tl::unexpected(std::string(kPageContentTooLargeError));
    std::unordered_map<uint32_t, uint32_t> uses;
    for (const PdfObject& element : *arr) {
      if (const Reference* ref = element.reference_if()) {
        if (++uses[ref->number] > kMaxContentsStreamUses) return tl::unexpected(std::string(kPageContentTooLargeError));
      }
      if (auto r = push(resolve_reference(doc, element)); !r) return tl::unexpected(std::move(r.error()));
    }
  } else if (auto r = push(contents); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  return joined.take();
}

Bytes page_content_bytes_by_number(const Document& doc, uint32_t number) {
  auto it = doc.objects.find(number);
  if (it == doc.objects.end()) return {};
  const Dictionary* page = it->second.object.dict_or_stream_dict();
  if (!page) return {};
  auto bytes = page_content_bytes(doc, *page);
  return bytes ? std::move(*bytes) : Bytes{};
}

}  // namespace tesk::pdf
