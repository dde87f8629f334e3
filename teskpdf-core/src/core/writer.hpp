// The writer: a document in, the bytes of one complete PDF file out (fixed header, every
// chosen object renumbered from 1, one classic cross-reference table, trailer).
#pragma once

#include <optional>

#include "core/crypto_write.hpp"
#include "core/model.hpp"

namespace tesk::pdf {

struct WriteOptions {
  bool all_objects = false;
  bool compress_streams = false;
  bool reuse_source_bytes = false;
  // Absent: compress_streams && !reuse_source_bytes.
  std::optional<bool> compress_image_streams;
};

// Per thread: lower-case name escapes and dictionary entries kept (as null) when their
// reference points to an object that is not written.
inline thread_local bool alternate_syntax = false;

Bytes write_document(const Document& doc, const WriteOptions& options, const WriteEncryption& encryption);
// All objects, compressed, with the kept encryption when given; both switches on.
Bytes write_document_bytes(const Document& doc, const std::optional<KeptEncryption>& kept);
// Reachable objects, compressed, AES-256 with the key material when given; both switches on.
Bytes write_with_key_material(const Document& doc, const std::optional<R6KeyMaterial>& material);
// All objects, compressed, source bytes reused, with the kept encryption when given; switches
// as they stand (what the editing jobs write).
Bytes write_with_kept_encryption(const Document& doc, const std::optional<KeptEncryption>& kept);

// Streams of 32 bytes or fewer stay as they are; a compressed form must save more than 24.
inline constexpr size_t kMinCompressibleBytes = 33;
inline constexpr size_t kCompressionOverhead = 24;
// Whether the writer, with these options, Flate-compresses this stream's data.
bool stream_compressible(const Stream& stream, const WriteOptions& options);
// Whether a compressed form of `original` bytes is short enough to be used.
inline bool compression_pays(size_t compressed, size_t original) { return compressed + kCompressionOverhead < original; }

// Value syntax pieces, also used where objects are written outside a whole file.
void write_real(double value, std::string& out);
void write_name(std::string_view name, std::string& out);

}  // namespace tesk::pdf
