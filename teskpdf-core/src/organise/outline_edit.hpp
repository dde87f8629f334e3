// Bookmark editing: removals with their subtrees, renames and additions, every check before
// any change, the outline links rewritten, the file written, reopened and read back.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <tesk/json.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "jobs/job_frame.hpp"
#include "jobs/job_types.hpp"
#include "jobs/jobopen.hpp"
#include "organise/outline.hpp"

namespace tesk::pdf {

// Drops every node whose id is in the set, with its subtree; the rest keep their places.
void filter_removed_outline_nodes(std::vector<OutlineNode>& nodes, const std::set<std::string>& removed);
// Writes Parent, Prev, Next, First, Last and Count of the siblings and all their descendants;
// gives the siblings' visible count.
uint64_t write_outline_links(Document& doc, const std::vector<OutlineNode>& siblings, uint32_t parent);

// The editOutline job.
tl::expected<JobOutcome, EngineError> edit_outline(const JobContext& c);

}  // namespace tesk::pdf
