// A repair page reader made of two plain functions, for tests that choose what the repair
// check reads of each page.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "jobs/repair_check.hpp"

namespace tesk::testing {

using PageContentFunction = std::function<pdf::Bytes(const pdf::Document&, uint32_t)>;
using PageTextFunction = std::function<std::string(const pdf::Document&, uint64_t)>;

// Content by page object number, text by page index; the content the check decoded is ignored.
pdf::RepairPageReader function_page_reader(PageContentFunction content, PageTextFunction text);

}  // namespace tesk::testing
