// Bookmark fixtures built in memory: text pages ("Page k") and an outline tree whose items
// point at pages, carry their own destinations or actions, or break the tree on purpose.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/model.hpp"

namespace tesk::testing {

struct OutlineSpec {
  std::optional<std::string> title = std::string("Item");
  std::optional<size_t> page;  // 0-based: Dest [page /Fit]
  // Overrides for Dest and A, given the page object numbers.
  std::function<pdf::PdfObject(const std::vector<uint32_t>&)> dest;
  std::function<pdf::PdfObject(const std::vector<uint32_t>&)> action;
  bool closed = false;
  std::vector<OutlineSpec> children;

  OutlineSpec() = default;
  OutlineSpec(std::optional<std::string> t, std::optional<size_t> p = std::nullopt) : title(std::move(t)), page(p) {}
  OutlineSpec&& with_dest(std::function<pdf::PdfObject(const std::vector<uint32_t>&)> d) && {
    dest = std::move(d);
    return std::move(*this);
  }
  OutlineSpec&& with_action(std::function<pdf::PdfObject(const std::vector<uint32_t>&)> a) && {
    action = std::move(a);
    return std::move(*this);
  }
  OutlineSpec&& with_children(std::vector<OutlineSpec> c, bool is_closed = false) && {
    children = std::move(c);
    closed = is_closed;
    return std::move(*this);
  }
};

struct OutlineFixture {
  pdf::Document doc;
  std::vector<uint32_t> pages;  // page object numbers in order
  std::vector<uint32_t> items;  // item object numbers in pre-order
  uint32_t outlines = 0;
};

// `pages` text pages and the items under an indirect Outlines dictionary linked both ways
// (Parent, Prev, Next, First, Last, Count). No items: no Outlines entry at all.
OutlineFixture outline_fixture(size_t pages, const std::vector<OutlineSpec>& items,
                               pdf::Dictionary catalog_extra = {});
// A chain of `depth` nested items (one per level).
OutlineFixture nested_outline_fixture(size_t depth);
// `count` top-level items.
OutlineFixture flat_outline_fixture(size_t count);

std::vector<uint8_t> write_fixture(const pdf::Document& doc);

// Every fault of a written file's outline links (Parent, Prev, Next, First, Last, signed
// Count against the First/Next walk); empty when they agree.
std::string outline_link_faults(const std::vector<uint8_t>& pdf);

}  // namespace tesk::testing
