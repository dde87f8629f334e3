// The compressImages job: admission and refusals, the display sizes of drawn images, every image
// XObject re-encoded as JPEG (downsampled when large), the rewrite and its read-back check.
#pragma once

#include <cstdint>
#include <functional>

#include <tesk/json.hpp>
#include <tl/expected.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "jobs/job_frame.hpp"
#include "jobs/job_types.hpp"
#include "jobs/jobopen.hpp"

namespace tesk::pdf {

// Defaults of the limits read from the options' "limits" object.
inline constexpr uint64_t kCompressMaxImages = 500;
inline constexpr uint64_t kCompressMaxImagePixels = 36'000'000;
inline constexpr uint64_t kCompressMaxDecodedPixels = 150'000'000;
// Images narrower or lower than this, or with fewer pixels, are left as they are.
inline constexpr uint64_t kCompressMinSide = 16;
inline constexpr uint64_t kCompressMinPixels = 1024;

// Serialises the changed document. The job's own is write_document_bytes without encryption;
// tests hand in faulty writers to reach the read-back failures.
using CompressImagesWriter = std::function<Bytes(const Document&)>;

tl::expected<JobOutcome, EngineError> compress_images(const JobContext& c, const CompressImagesWriter& writer = {});

}  // namespace tesk::pdf
