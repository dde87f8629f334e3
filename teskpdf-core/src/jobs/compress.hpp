// The compress job: refuses what cannot be rewritten safely, rewrites the reachable objects
// with compressed streams under one table, verifies the rewrite and keeps it only when it pays.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <tl/expected.hpp>

#include "jobs/job_types.hpp"
#include "jobs/jobopen.hpp"
#include "core/lib.hpp"
#include "core/model.hpp"
#include "core/model_text.hpp"
#include "core/pages.hpp"

namespace tesk::pdf {

inline constexpr uint64_t kCompressMaxInputBytes = 314'572'800;  // 300 MiB
inline constexpr LimitMessage kCompressTooLargeText =
    LimitMessage("Files up to ").then(kCompressMaxInputBytes / kMessageMegabyte).then(" MB can be compressed locally.");
inline constexpr std::string_view kCompressTooLarge = kCompressTooLargeText.view();
inline constexpr uint64_t kCompressMaxPages = 2'000;
// Highest object number the rewrite accepts; next_object_number is one more.
inline constexpr uint64_t kCompressMaxObjectNumber = 100'000;
inline constexpr uint64_t kCompressMaxGraphDepth = 256;
inline constexpr uint64_t kCompressMaxGraphVisits = 1'000'000;
inline constexpr size_t kCompressMaxArrayElements = 200'000;

tl::expected<JobOutcome, EngineError> compress_document(SharedBytes input, const std::optional<std::string>& password,
                                                        const JobLimits& limits);

// Signed (a catalog Perms, or a Sig field with a value) or the form-structure error.
tl::expected<bool, EngineError> compress_signature_check(const Document& doc, bool password_provided);
// The Root and Info graphs within the depth, visit and array-size limits.
bool trailer_graph_within_limits(const Document& doc);
PdfObject reference_array(const std::vector<uint32_t>& numbers);
// Streams of a document whose data the engine compressed itself.
using OwnFlateStreams = std::unordered_set<const Stream*>;

inline constexpr std::string_view kUndecodableContentMessage =
    "This PDF has page content that cannot be decoded. Run repairDocument before compressing it.";
inline constexpr std::string_view kDamagedContentMessage =
    "This PDF has damaged page content. Run repairDocument before changing it.";

// Reopens the written bytes and compares page count and decoded page contents. A content
// stream written back with the raw bytes and filter entries it has in doc is not decoded.
// Content of doc that does not decode gives DAMAGED with the repair hint.
std::optional<EngineError> verify_compressed_output(const Document& doc, SharedBytes written,
                                                    bool password_provided = false);
// Every page directly under the catalog's Pages node (a new one when that node is itself a
// listed page), with Kids and Count; false when the tree could not be rebuilt.
// Unlike duplicatePages' write_page_list it leaves inherited attributes where they are.
bool rebuild_page_tree(Document& doc, const PageList& pages);
// The page's Contents: absent, a stream or an array of streams (a missing object counts as
// nothing lost); with `decode`, each stream must decode too.
bool page_contents_readable(const Document& doc, const Dictionary& page, bool decode);
// DAMAGED, reason "DAMAGED_PDF", with the password flag.
EngineError damaged_content_error(const JobErrors& errors, std::string_view message);
// Flate-compresses, on up to `threads` threads, the reachable streams the writer would
// compress, keeping the results the writer would keep, so that writing afterwards gives the
// same bytes as writing without it. Does nothing for little data or fewer than two threads.
// Returns the streams it compressed.
OwnFlateStreams compress_streams_ahead(Document& doc, unsigned threads);
// savedBytes / originalSize as a percentage with two decimals, half away from zero.
double saved_percent(uint64_t saved_bytes, uint64_t original_size);

}  // namespace tesk::pdf
