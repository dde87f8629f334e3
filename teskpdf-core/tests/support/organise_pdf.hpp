// Documents for page organisation tests, built in memory: N pages each drawing "Page k",
// with links, named destinations, page labels, bookmarks and inherited page attributes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tesk/json.hpp>

#include "core/model.hpp"
#include "jobs/job_types.hpp"

namespace tesk::testing {

struct OrganiseLink {
  enum class Kind { Dest, NamedDest, GoTo, Uri };
  size_t from_page = 0;  // 0-based
  size_t to_page = 0;
  Kind kind = Kind::Dest;
  std::string name;  // the destination's name for NamedDest (it must be listed in the tree)
};

struct OrganiseLabel {
  size_t start = 0;
  std::optional<std::string> style;  // "D", "r", "R", "a", "A"
  std::optional<std::string> prefix;
  std::optional<int64_t> first;      // St
};

struct OrganiseFixture {
  size_t pages = 3;
  std::string text = "Page";  // page k draws "<text> k"
  std::vector<OrganiseLink> links;
  std::vector<std::pair<std::string, size_t>> named_destinations;  // in the Names/Dests tree
  std::vector<OrganiseLabel> labels;
  // MediaBox [0 0 400 500], Rotate 90 and the Resources sit on a middle Pages node instead of
  // the pages.
  bool inherited_boxes = false;
  std::vector<int64_t> rotations;  // a page's own Rotate, when given
  std::optional<std::string> title;
  std::vector<size_t> outline;  // one top-level bookmark per entry, to that page
  pdf::Dictionary catalog_extra;
};

pdf::Document organise_document(const OrganiseFixture& f);
std::vector<uint8_t> organise_pdf(const OrganiseFixture& f);
// The fixture written with AES-256 under the two passwords.
std::vector<uint8_t> encrypted_organise_pdf(const OrganiseFixture& f, const std::string& user, const std::string& owner);

// The decoded content of each page of a PDF, in page order; empty when it does not load.
std::vector<std::string> page_contents(std::span<const uint8_t> pdf);
// The text each page draws ("Page 3"), from its content; "" for a page without one.
std::vector<std::string> page_texts(std::span<const uint8_t> pdf);

// One organisePages reply through the run-job entry, its output document apart.
struct OrganiseReply {
  json::Value value;  // the reply without "bytes"
  std::vector<uint8_t> out;
  bool ok() const;
  std::string code() const;
  std::string message() const;
  std::string details() const;  // compact JSON
};
OrganiseReply run_organise(const std::vector<uint8_t>& pdf, const std::string& options,
                           std::vector<pdf::JobSource> sources = {});
pdf::JobSource organise_source(std::string key, const std::vector<uint8_t>& pdf);

}  // namespace tesk::testing
