// Document loading: a file's bytes to a Document, lenient and silent; a damaged file is
// mended in memory and fails only with the three load errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/model.hpp"

namespace tesk::pdf {

enum class LoadError : uint8_t {
  InvalidBuffer,  // "Invalid PDF buffer"
  MissingHeader,  // "Missing %PDF- header"
  MissingRoot,    // "Invalid PDF: missing Root catalog"
};
std::string_view load_error_message(LoadError error);

// Adopts the buffer as the document's source (no copy); streams and raw windows point into it.
tl::expected<Document, LoadError> load_document(SharedBytes bytes);
// Whether load_document would give an encrypted document (an encrypted document never fails
// with MissingRoot), found without parsing its objects.
tl::expected<bool, LoadError> load_document_encrypted(const SharedBytes& bytes);
// Copies the bytes into a new shared buffer first.
tl::expected<Document, LoadError> load_document(std::span<const uint8_t> bytes);

// A file in the plain form the writer makes (a header, cross-reference data read cleanly with
// every entry at its own object header, no object or cross-reference streams), read up to its
// trailer with no object parsed; objects are then read one at a time by load_on_demand, each
// as load_document reads it. None for every other file: load_document must read it whole.
struct PlainShell {
  Document document;
  std::vector<uint64_t> object_starts;  // every object's offset, in file order
};
std::optional<PlainShell> load_plain_shell(const SharedBytes& bytes);
// Reads into a plain shell the objects that the value and the chain of references it starts
// lead to (at most kMaxReferenceLookups), where not read yet. False when an object did not
// read cleanly within its own bytes, or turned out to be a stream container: the shell then no
// longer reads as load_document would, and the caller must load the file whole.
bool load_on_demand(PlainShell& shell, const PdfObject& value);
// load_on_demand of every reference inside the value and inside the objects they lead to;
// false as above, or when more than kMaxOnDemandObjects objects would be read this way.
bool load_reachable_on_demand(PlainShell& shell, const PdfObject& value);
inline constexpr size_t kMaxOnDemandObjects = 100'000;

}  // namespace tesk::pdf
