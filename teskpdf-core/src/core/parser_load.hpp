// Document loading: a file's bytes to a Document, lenient and silent; a damaged file is
// mended in memory and fails only with the three load errors.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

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

}  // namespace tesk::pdf
