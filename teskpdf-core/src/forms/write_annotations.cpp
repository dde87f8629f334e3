// The writeAnnotations job: checks the requested removals, updates and additions against the
// annotations read from every page, applies them (an update unlists the old annotation with its
// replies and popups and writes a new one), and answers the records that changed with the file.
#include "forms/write_annotations.hpp"

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/crypto_write.hpp"
#include "core/model_text.hpp"
#include "core/pages.hpp"
#include "core/writer.hpp"
#include "forms/annotation_appearance.hpp"
#include "forms/annotation_dates.hpp"
#include "forms/annotation_records.hpp"
#include "forms/annotation_writer.hpp"
#include "forms/annotations.hpp"
#include "forms/appearance_fonts.hpp"
#include "forms/form_flags.hpp"
#include "jobs/job_validation.hpp"
#include "jobs/planned.hpp"

namespace tesk::pdf {
namespace {

// The job runs in two phases. It first checks the requested edits against the records read from
// the document and against each other, refusing before anything is edited. Then it works through
// per-page copies of the /Annots lists, held by one editor object that marks elements dead and
// appends new ones. Only a flush puts those lists back, so the second reading of the annotations
// and the purge of unused objects must come after it. The answer is found by comparing the two
// readings, not by trusting the request.
constexpr int64_t kNewAnnotationFlags = kAnnotationPrint | kAnnotationNoZoom | kAnnotationNoRotate;
constexpr int64_t kReplyFlags = kAnnotationHidden;
constexpr double kNewAnnotationSide = 20;

// Only the first "{}" is replaced, so braces that come in with the inserted text stay as they are.
std::string fill(std::string_view message, std::string_view text) {
  std::string out(message);
  if (const size_t at = out.find("{}"); at != std::string::npos) out.replace(at, 2, text);
  return out;
}

// Accepts a bare string or an object with a string "id", so an edit can be given by its id alone.
// Anything else gives an empty string.
std::string id_of(const json::Value& value) {
  if (const std::string* s = value.string_if()) return *s;
  if (const json::Value* id = value.get("id"); id && id->is_string()) return id->as_string();
  return {};
}

// A missing option or one that is not an array counts as an empty list, which means no edits of
// that kind.
json::Array option_list(const json::Value& options, std::string_view key) {
  const json::Value* v = options.get(key);
  return v && v->is_array() ? v->as_array() : json::Array{};
}

// The pointers lead into `record`, so they may be used only while that record lives and stays
// unchanged.
std::vector<const json::Value*> replies_of(const json::Value& record) {
  std::vector<const json::Value*> out;
  if (const json::Value* list = record.get("replies"); list && list->is_array()) {
    for (const json::Value& reply : list->as_array().items()) out.push_back(&reply);
  }
  return out;
}

// The /Annots of one page (or one shared array object) while the job edits it: the elements
// in order with the indexes the edits look things up by, stored back once at the end.
struct WorkingAnnots {
  // Object number of the first page that asked for this list.
  uint32_t page = 0;
  PdfObject stored;  // the page's /Annots entry as it stood
  bool is_array = false;
  bool dirty = false;
  // Elements are never erased while editing. The maps below hold positions in this vector, and
  // erasing would shift them.
  std::vector<PdfObject> items;
  // Runs parallel to `items`; false marks an element that the flush leaves out.
  std::vector<bool> live;
  std::unordered_map<uint32_t, std::vector<size_t>> by_number;        // references, by object number
  std::unordered_map<uint32_t, std::vector<size_t>> popups_of_parent;  // Popups by their /Parent
  std::unordered_map<std::string, std::vector<size_t>> by_id;         // annotations (no Link, Popup, Widget)
  std::unordered_map<uint32_t, std::vector<size_t>> replies_to;       // annotations by the /IRT they refer to
};

// Call for_page to get a list, edit through it, then flush once. The returned references stay good
// while further pages are loaded, because std::map does not move its nodes, but flush clears the
// map and ends them.
class AnnotsEditor {
 public:
  explicit AnnotsEditor(Document& doc) : doc_(doc) {}

  WorkingAnnots& for_page(uint32_t page) {
    const PdfObject* stored = resolve_reference(doc_, PdfObject::reference(page)).dict_or_stream_dict()
                                  ? resolve_reference(doc_, PdfObject::reference(page)).dict_or_stream_dict()->find("Annots")
                                  : nullptr;
    // Pages sharing one array object share its working copy.
    uint64_t key = uint64_t{page} << 1;
    // The lowest bit of the key tells the two kinds of list apart. Page object 12 with its own
    // list gets key 24, while a shared array in object 12 gets 25, so equal numbers cannot
    // collide.
    if (stored && stored->reference_if()) {
      auto it = doc_.objects.find(stored->reference_if()->number);
      if (it != doc_.objects.end() && it->second.object.is_array()) key = (uint64_t{stored->reference_if()->number} << 1) | 1;
    }
    auto [slot, fresh] = lists_.try_emplace(key);
    WorkingAnnots& w = slot->second;
    // A list loaded earlier comes back with its pending edits; reading it again from the document
    // would lose them.
    if (!fresh) return w;
    w.page = page;
    w.stored = stored ? clone_object(*stored) : PdfObject::null();
    if (const Array* items = resolve_reference(doc_, w.stored).array_if()) {
      w.is_array = true;
      w.items = *items;
      w.live.assign(items->size(), true);
      for (size_t i = 0; i < w.items.size(); ++i) index(w, i);
    }
    return w;
  }

  // The first live annotation of the page's list with the id, with its position.
  std::optional<size_t> find(WorkingAnnots& w, const std::string& id) const {
    // The index is not cleaned when an element is dropped, so dead positions have to be skipped
    // here.
    auto it = w.by_id.find(id);
    if (it == w.by_id.end()) return std::nullopt;
    for (size_t i : it->second) {
      if (w.live[i]) return i;
    }
    return std::nullopt;
  }

  // Unlists the annotation at `position` with its replies and their popups.
  void remove_with_replies(WorkingAnnots& w, size_t position) {
    const uint32_t number = number_at(w, position);
    // An inline element has no object number, so no /IRT reference can name it and there are no
    // replies to look up.
    if (number != 0) {
      if (auto it = w.replies_to.find(number); it != w.replies_to.end()) {
        for (size_t reply : it->second) {
          if (w.live[reply]) remove_with_popups(w, reply);
        }
      }
    }
    remove_with_popups(w, position);
  }

  // Adds a Text annotation with a placeholder square and returns its object number, for the caller
  // to fill in. Only `by_number` learns of it. The id and reply indexes keep describing the list
  // as it was loaded, so a later find cannot hit an annotation written by this job.
  uint32_t append_text_annotation(WorkingAnnots& w) {
    const double rect[4] = {0, 0, kNewAnnotationSide, kNewAnnotationSide};
    const Reference ref = add_object(doc_, PdfObject::dict(Dictionary{{"Type", name_object("Annot")},
                                                                      {"Subtype", name_object("Text")},
                                                                      {"F", PdfObject::integer(kNewAnnotationFlags)},
                                                                      {"Rect", PdfObject::array(number_array(rect))},
                                                                      {"P", PdfObject::reference(w.page)}}));
    if (!w.is_array) {
      // The page's /Annots becomes an array of its own.
      w.is_array = true;
      // With the old entry cleared, the flush has no earlier value to store into.
      w.stored = PdfObject::null();
    }
    w.items.push_back(PdfObject(ref));
    w.live.push_back(true);
    w.by_number[ref.number].push_back(w.items.size() - 1);
    w.dirty = true;
    return ref.number;
  }

  const std::vector<uint32_t>& unlisted() const { return unlisted_; }

  // Stores every changed list back into the document.
  void flush() {
    for (auto& [key, w] : lists_) {
      // Lists that were only looked at are skipped, so their pages keep their /Annots untouched.
      if (!w.dirty) continue;
      Array kept;
      kept.reserve(w.items.size());
      for (size_t i = 0; i < w.items.size(); ++i) {
        // Moving the elements out leaves the working copy unusable, which is why all lists are
        // cleared afterwards. `unlisted_` is kept, since it is read after the flush.
        if (w.live[i]) kept.push_back(std::move(w.items[i]));
      }
      store_page_annots(doc_, w.page, w.stored, std::move(kept));
    }
    lists_.clear();
  }

 private:
  // Zero stands for an inline element. It cannot be mistaken for a reference, as PDF reserves
  // object number 0 for the head of the free list.
  uint32_t number_at(const WorkingAnnots& w, size_t i) const {
    const Reference* ref = w.items[i].reference_if();
    return ref ? ref->number : 0;
  }

  void index(WorkingAnnots& w, size_t i) {
    const PdfObject& item = w.items[i];
    const uint32_t number = number_at(w, i);
    if (number != 0) w.by_number[number].push_back(i);
    const Dictionary* dict = resolve_reference(doc_, item).dict_or_stream_dict();
    if (!dict) return;
    const std::optional<std::string_view> subtype = dict_get_name(doc_, *dict, "Subtype");
    // Popups are recorded under their parent before the subtype check below returns, otherwise
    // removing the parent would not find them.
    if (subtype && *subtype == "Popup") {
      if (const PdfObject* parent = dict->find("Parent"); parent && parent->reference_if()) {
        w.popups_of_parent[parent->reference_if()->number].push_back(i);
      }
    }
    if (subtype && is_passed_over_subtype(*subtype)) return;
    w.by_id[annotation_id(PageAnnotation{dict, number}, doc_)].push_back(i);
    if (const PdfObject* irt = dict->find("IRT"); irt && irt->reference_if()) {
      w.replies_to[irt->reference_if()->number].push_back(i);
    }
  }

  bool is_popup(const WorkingAnnots& w, size_t i) const {
    const Dictionary* dict = resolve_reference(doc_, w.items[i]).dict_or_stream_dict();
    if (!dict) return false;
    auto subtype = dict_get_name(doc_, *dict, "Subtype");
    return subtype && *subtype == "Popup";
  }

  // Marks the element dead and notes its object number for the later purge. A second call on the
  // same position does nothing, so overlapping paths to one popup are harmless.
  void drop(WorkingAnnots& w, size_t i) {
    if (!w.live[i]) return;
    w.live[i] = false;
    if (const uint32_t number = number_at(w, i)) unlisted_.push_back(number);
  }

  // The element itself (all references to its object, or the inline element), the popup its
  // /Popup names and the popups whose /Parent is it.
  void remove_with_popups(WorkingAnnots& w, size_t position) {
    const uint32_t number = number_at(w, position);
    uint32_t popup = 0;
    if (const Dictionary* dict = resolve_reference(doc_, w.items[position]).dict_or_stream_dict()) {
      if (const PdfObject* p = dict->find("Popup"); p && p->reference_if()) popup = p->reference_if()->number;
    }
    if (number == 0) {
      drop(w, position);
    } else {
      // One object may be listed several times. In a list of references 7, 8, 7, removing position
      // 0 also drops position 2, so no reference to the removed annotation stays in the list.
      for (size_t i : w.by_number[number]) drop(w, i);
      if (auto it = w.popups_of_parent.find(number); it != w.popups_of_parent.end()) {
        for (size_t i : it->second) drop(w, i);
      }
    }
    if (popup != 0) {
      for (size_t i : w.by_number[popup]) {
        // The /Popup entry is file data and may name something else; only an element that really
        // is a Popup is dropped through it.
        if (is_popup(w, i)) drop(w, i);
      }
    }
    w.dirty = true;
  }

  Document& doc_;
  std::map<uint64_t, WorkingAnnots> lists_;
  std::vector<uint32_t> unlisted_;
};

// Objects that only the unlisted annotations used (the annotations, their popups, appearance
// streams and images) are dropped from the file, so removed note texts do not stay in it.
void drop_unreachable(Document& doc, const std::vector<uint32_t>& unlisted) {
  if (unlisted.empty()) return;
  std::vector<uint32_t> candidates;
  // Shared by all the walks, so objects that several unlisted annotations reach are gathered once.
  std::unordered_set<uint32_t> seen;
  for (uint32_t number : unlisted) {
    std::vector<uint32_t> reach;
    collect_reachable(doc, PdfObject::reference(number), reach, seen);
    candidates.insert(candidates.end(), reach.begin(), reach.end());
  }
  std::vector<uint32_t> kept_list;
  std::unordered_set<uint32_t> kept;
  // The candidates can go far beyond the annotations, since an entry such as /P leads back to the
  // page. What the trailer still reaches is therefore worked out in full, and only candidates
  // outside it are removed.
  for (const DictEntry& entry : doc.trailer) collect_reachable(doc, entry.value, kept_list, kept);
  for (uint32_t number : candidates) {
    if (!kept.contains(number)) remove_object(doc, number);
  }
}

}  // namespace

tl::expected<JobOutcome, EngineError> write_annotations(const JobContext& c) {
  const std::string_view job = kWriteAnnotationsJob;
  const json::Value& options = c.options;
  const JobLimits& limits = c.limits;
  const JobErrors errors = c.errors();
  const auto refuse = [&](std::string message) {
    return tl::unexpected(errors.flagged(ErrorCode::UNSUPPORTED, message));
  };
  auto opened = open_for_job(c);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  Document& doc = opened->document;
  AppearanceContext appearance = job_appearance_context(c);
  if (auto refused = ensure_editable(doc, job, errors.password_provided)) return tl::unexpected(std::move(*refused));

  // Page numbers in this list count from 1.
  std::vector<uint64_t> every_page(opened->page_count);
  for (uint64_t i = 0; i < every_page.size(); ++i) every_page[i] = i + 1;
  auto before = read_annotations(doc, every_page, job, errors.password_provided);
  if (!before) return tl::unexpected(std::move(before.error()));
  // Points into `before`, which has to stay alive and unchanged until the comparison at the end.
  std::map<std::string, const json::Value*> before_map;
  for (const json::Value& record : before->items()) before_map[id_of(record)] = &record;
  // Equal ids collapse into one map entry, so a map smaller than the list means a duplicate. An
  // edit by id would then be ambiguous.
  if (before_map.size() < before->size()) return refuse(std::string(kIdsNotUniqueError));
  std::set<std::string> id_set;
  for (const json::Value& record : before->items()) {
    id_set.insert(id_of(record));
    for (const json::Value* reply : replies_of(record)) id_set.insert(id_of(*reply));
  }

  const json::Array adds = option_list(options, "add");
  const json::Array updates = option_list(options, "update");
  const json::Array removes = option_list(options, "remove");
  // Spans all three lists, so an id that is both updated and removed is refused, as is one given
  // twice in the same list.
  std::set<std::string> edit_set;
  struct ListRef {
    const json::Array& list;
    bool add, update;
  };
  for (const ListRef& l : {ListRef{adds, true, false}, ListRef{updates, false, true}, ListRef{removes, false, false}}) {
    for (const json::Value& entry : l.list.items()) {
      const std::string id = id_of(entry);
      if (!edit_set.insert(id).second) return refuse(fill(kMultipleEditsError, id));
      const auto found = before_map.find(id);
      if (!l.add) {
        if (found == before_map.end()) return refuse(fill(kNotFoundError, id));
        // A removal needs no more than an existing id; the page and reply checks concern only
        // records that will be written.
        if (!l.update) continue;
      }
      if (l.add && id_set.contains(id)) return refuse(fill(kAddedTwiceError, id));
      if (const json::Value* page = entry.get("pageNumber"); page && page->number_if() &&
                                                            *page->number_if() > static_cast<double>(opened->page_count)) {
        return refuse(fill(kPageOutOfRangeError, number_to_js_text(*page->number_if())));
      }
      for (const json::Value* reply : replies_of(entry)) {
        const std::string reply_id = id_of(*reply);
        bool own = false;
        if (found != before_map.end()) {
          // An update may carry its old replies again. If annotation A has reply r1, an update of
          // A may keep r1, but an update of B that brings r1 is refused.
          for (const json::Value* old : replies_of(*found->second)) own |= id_of(*old) == reply_id;
        }
        if (reply_id == id || (id_set.contains(reply_id) && !own)) return refuse(fill(kReplyIdInUseError, reply_id));
        // Claimed at once, so later entries in any list are checked against it too.
        id_set.insert(reply_id);
      }
      id_set.insert(id);
    }
  }

  const RecordContext record_context{errors, limits.max_render_pixels};
  PageListCache page_list;
  AnnotsEditor editor(doc);
  const auto page_of = [&](const json::Value& record) -> tl::expected<uint32_t, EngineError> {
    const json::Value* n = record.get("pageNumber");
    // A page number that is missing, zero or not an unsigned integer falls back to page 1. The
    // lookup below counts from 0, hence the subtraction.
    const uint64_t page = n && n->is_uint() && n->as_uint() > 0 ? n->as_uint() : 1;
    return page_or_job_error(page_list.page_object_number(doc, page - 1), job, errors.password_provided);
  };
  // For an update the old annotation is unlisted first and the new one appended after it, possibly
  // on another page. Additions never match `before_map`, as the checks refused ids already in use.
  for (const json::Array* list : {&removes, &updates, &adds}) {
    const bool removing = list == &removes;
    for (const json::Value& entry : list->items()) {
      const std::string id = id_of(entry);
      if (auto found = before_map.find(id); found != before_map.end()) {
        auto page = page_of(*found->second);
        if (!page) return tl::unexpected(std::move(page.error()));
        WorkingAnnots& w = editor.for_page(*page);
        if (auto position = editor.find(w, id)) editor.remove_with_replies(w, *position);
      }
      if (removing) continue;
      auto page = page_of(entry);
      if (!page) return tl::unexpected(std::move(page.error()));
      const WriterPage target = writer_page(read_page_box(doc, *page));
      WorkingAnnots& w = editor.for_page(*page);
      const uint32_t n = editor.append_text_annotation(w);
      if (auto written = annotation_record_dict(doc, target, entry, n, record_context, appearance); !written) {
        return tl::unexpected(std::move(written.error()));
      }
      for (const json::Value* reply : replies_of(entry)) {
        const uint32_t r = editor.append_text_annotation(w);
        set_object_entry(doc, r, "NM", text_string_object(id_of(*reply)));
        const json::Value* text = reply->get("text");
        set_object_entry(doc, r, "Contents",
                         text_string_object(text && text->is_string() ? text->as_string() : std::string()));
        remove_object_entry(doc, r, "RC");
        // The reply takes its rectangle from the parent, so the parent's record must already have
        // been written.
        const Dictionary* parent = resolve_reference(doc, PdfObject::reference(n)).dict_or_stream_dict();
        const Rect box = annotation_box_in_view(*parent, doc, target.view);
        const double view_box[4] = {box.llx, box.lly, box.urx, box.ury};
        set_annotation_rect(doc, r, target.view, view_box);
        set_object_entry(doc, r, "IRT", PdfObject::reference(n));
        set_object_entry(doc, r, "RT", name_object("R"));
        // Replaces the flags set on appending: a reply is stored but not shown on the page.
        set_object_entry(doc, r, "F", PdfObject::integer(kReplyFlags));
        if (const json::Value* author = reply->get("author"); author && author->is_string()) {
          set_object_entry(doc, r, "T", text_string_object(author->as_string()));
        }
        if (const json::Value* created = reply->get("createdAt"); created && created->is_string()) {
          const std::optional<int64_t> instant = parse_iso_datetime(created->as_string());
          if (!instant) return refuse(std::string(kInvalidReplyDateError));
          set_object_entry(doc, r, "CreationDate", text_string_object(format_pdf_date(*instant)));
          // Keeps the caller's own text beside the PDF date, which is formatted anew from the
          // parsed instant.
          set_object_entry(doc, r, kBrimelCreatedAt, text_string_object(created->as_string()));
        }
        // Drawn last, once the reply's other entries are in place.
        if (auto drawn = build_annotation_appearance(doc, r, target.box.rotation, appearance); !drawn) {
          return tl::unexpected(std::move(drawn.error()));
        }
      }
    }
  }
  editor.flush();

  auto after = read_annotations(doc, every_page, job, errors.password_provided);
  if (!after) return tl::unexpected(std::move(after.error()));
  std::map<std::string, const json::Value*> after_map;
  for (const json::Value& record : after->items()) after_map[id_of(record)] = &record;
  std::vector<json::Value> changed;
  const auto change = [](const std::string& id, std::string_view action, const json::Value& record) {
    const json::Value* page = record.get("pageNumber");
    return json::Value(json::Object{{"id", id}, {"action", action}, {"pageNumber", page ? *page : json::Value()}});
  };
  for (const json::Value& record : before->items()) {
    const std::string id = id_of(record);
    auto it = after_map.find(id);
    if (it == after_map.end()) {
      changed.push_back(change(id, "removed", record));
    } else if (json::write_compact(record) != json::write_compact(*it->second)) {
      changed.push_back(change(id, "updated", *it->second));
    }
  }
  for (const json::Value& record : after->items()) {
    const std::string id = id_of(record);
    if (!before_map.contains(id)) changed.push_back(change(id, "added", record));
  }

  embed_appearance_fonts(appearance, doc);
  // Needs the flushed lists: before that, the pages would still reach the unlisted annotations and
  // nothing would be dropped.
  drop_unreachable(doc, editor.unlisted());
  Bytes output = write_with_kept_encryption(doc, opened->kept_encryption);

  json::Object result = job_result_head(job);
  result.set("changed", json::Array(std::move(changed)));
  result.set("dropped", json::Array{});
  return finish_document_job(c, std::move(result), std::move(output), opened->page_count, input_load(doc));
}

}  // namespace tesk::pdf
