// Small form documents for the form job tests, written as object bodies: a catalog, one page
// tree, the pages and whatever fields, widgets and streams a test adds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tesk/json.hpp>

namespace tesk::testing {

// Object 1 the catalog (with `catalog_extra` inside), 2 the page tree, 3.. one page per entry
// of `pages` (its text goes inside the page dictionary, after a default MediaBox of US Letter
// unless it gives its own), then `objects` by number (use 20 and up).
std::vector<uint8_t> form_pdf(const std::vector<std::string>& pages, const std::map<uint32_t, std::string>& objects,
                              const std::string& catalog_extra = "");
// A stream object's body.
std::string stream_object(std::string_view data, std::string_view extra = "");
// One job through the run-job body.
json::Value run_job(std::string_view kind, const std::vector<uint8_t>& input, std::string_view options = "{}");
// The same with the twelve Liberation faces (Debian's fonts-liberation2) in the "assets" option,
// handed over as bytes without a trip through option text.
json::Value run_job_with_fonts(std::string_view kind, const std::vector<uint8_t>& input, std::string_view options = "{}");
bool liberation_fonts_available();
// The reply's "bytes" (empty when there are none).
std::vector<uint8_t> reply_bytes(const json::Value& reply);

}  // namespace tesk::testing
