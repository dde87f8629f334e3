// The help table. Option names match what each job reads (the schema of a kind with a contract,
// the option list of one without); a test holds the two together and runs every example.
#include "teskpdf_help.hpp"

#include <iterator>

namespace tesk::tool {

namespace {

// These tables are compile-time arrays of string literals, so the spans in kKinds and the views
// callers receive stay valid as long as the program runs. The rows here reach callers through
// common_options(); a kind's own table leaves them out, so a help page has to join the two.
constexpr OptionHelp kCommon[] = {
    {"password", "text", "none", "the password that opens an encrypted input"},
    {"limits", "object", "{}",
     "job limits, each a whole number >= 1: maxInputBytes (268435456), maxPages (10000), maxOutputBytes "
     "(268435456), maxOutputChars (50000000); compressImages also reads maxImages, maxImagePixels and "
     "maxDecodedPixels here"},
};

// Rows shared by kSearch and kExtractText, which copy them one by one by index. A row added here
// does not show up in those tables until it is listed there too, and a changed order changes what
// kPageRange[0] means in both.
constexpr OptionHelp kPageRange[] = {
    {"pages", "array of page numbers", "every page", "the pages to read, in this order"},
    {"startPage", "number", "1", "the first page, when pages is not given"},
    {"endPage", "number", "the last page", "the last page, when pages is not given"},
};

// A "-" in the default column goes with "(required)" in the type: there is nothing to fall back
// on. maxMatches and cursor page through a long result together, and the cursor counts matches,
// not pages.
constexpr OptionHelp kSearch[] = {
    {"query", "text (required)", "-", "the text to find, letter case ignored"},
    {"maxMatches", "whole number >= 1", "every match", "at most this many matches in one reply"},
    {"cursor", "number or \"match:N\"", "0", "the first match to answer: a reply's nextCursor"},
    kPageRange[0],
    kPageRange[1],
    kPageRange[2],
    {"currentPassword", "text", "none", "counts as a given password in a password error; the document opens with password"},
};

// Here the cursor counts places in the page selection from 0, not page numbers: with pages [5,9],
// cursor 1 is page 9. chunkSize and maxChars both end a reply early, but maxChars takes effect
// after a whole page, so a reply may be longer than it says.
constexpr OptionHelp kExtractText[] = {
    {"includeWords", "boolean", "true", "false leaves out the lines and words with their boxes"},
    {"cursor", "number or \"offset:N\"", "0", "the first page of the selection to answer: a reply's nextCursor"},
    {"chunkSize", "whole number >= 1", "every page", "at most this many pages in one reply"},
    {"maxChars", "whole number >= 1", "no limit", "stop a reply after the page that passes this many characters"},
    kPageRange[0],
    kPageRange[1],
    kPageRange[2],
    {"currentPassword", "text", "none", "counts as a given password in a password error; the document opens with password"},
};

// currentPassword cannot move to kCommon although several kinds list it: here it does not open the
// input, while in kProtect and kUnprotect it does.
constexpr OptionHelp kReadForm[] = {
    {"currentPassword", "text", "none", "counts as a given password in a password error; the document opens with password"},
};

// The last two numbers of rect are the right and bottom edges, not a width and height. The
// example's [72,72,300,96] starts one inch from the left and top edges and is 228 points wide and
// 24 high. Its values entry names the same "email" field that createFields adds, so one job can
// create a field and fill it.
constexpr OptionHelp kFillForm[] = {
    {"values", "object", "{}",
     "field name -> new value: text for a text or choice field, true or false for a check box"},
    {"createFields", "array of objects", "[]",
     "new fields, each {\"name\", \"page\" (1-based), \"rect\": [left, top, right, bottom] in points on the "
     "page as shown from its top-left corner, \"type\": \"text\" or \"checkbox\", \"label\", \"defaultValue\"}"},
    {"flatten", "boolean", "false", "draw the fields into the pages and remove them"},
    {"assets", "object", "{}", "font programs by name as {\"$bytes\": [...]}; --assets fills it"},
    {"currentPassword", "text", "none", "counts as a given password in a password error; the document opens with password"},
};

// Shared by readAnnotations and detectFormFields, hence the wording "annotations or fields".
// Unlike kPageRange it has no startPage and endPage, so those must not be promised for these two
// kinds.
constexpr OptionHelp kPagesToRead[] = {
    {"pages", "array of page numbers >= 1", "every page", "only the annotations or fields of these pages"},
};

// The record shape is spelled out in full because an unlisted key is refused, so a key added to
// the job has to be added to this text. The adjacent literals join into one string with nothing
// between them; a piece that ends in mid-sentence needs its own trailing space. An update swaps in
// a whole record, so it should carry the parts that are to stay.
constexpr OptionHelp kWriteAnnotations[] = {
    {"add", "array of annotation records", "[]",
     "new annotations. Every record has \"id\" (text), \"pageNumber\", \"colour\" (\"#rrggbb\") and \"kind\", "
     "optionally \"author\", \"note\", \"status\" (\"open\" or \"resolved\"), \"createdAt\", \"modifiedAt\", "
     "\"replies\" [{\"id\", \"text\"}]; then by kind: \"comment\": \"at\" [x, y]; \"freeText\": \"box\" "
     "[left, top, right, bottom], \"text\", \"fontSize\"; \"mark\": \"mark\" (text, cross, check, dot, box, line), "
     "\"box\"; \"ink\": \"paths\" [[[x, y], ...]], \"width\"; \"highlight\", \"underline\", \"strikeout\": "
     "\"quads\" [[x1, y1, ... x4, y4]], \"quotedText\", \"opacity\" (0 to 1); \"signature\": \"box\", \"image\" "
     "{\"$bytes\": PNG}, \"imageType\": \"png\". Coordinates are points on the page as shown, from its "
     "top-left corner (x right, y down); no other key is accepted"},
    {"update", "array of annotation records", "[]", "records that replace the annotations with their ids"},
    {"remove", "array of ids", "[]", "the ids of annotations to delete (readAnnotations lists them)"},
};

// parentId, remove and rename work on ids, so a caller runs readOutline first to learn them.
constexpr OptionHelp kEditOutline[] = {
    {"add", "array of objects", "[]",
     "new bookmarks, each {\"title\", \"pageNumber\"} and optionally \"parentId\" (a bookmark's id)"},
    {"remove", "array of ids", "[]", "the ids of bookmarks to delete (readOutline lists them)"},
    {"rename", "array of objects", "[]", "each {\"id\", \"title\"}: the bookmark's new title"},
};

// Two ways to call the job: a plan describes the result page by page, while action names one
// operation on the input. The plan row speaks of "the options below", so the order of the rows is
// part of the text. Note that pages holds objects here, not the page numbers it holds for other
// kinds.
constexpr OptionHelp kOrganise[] = {
    {"plan", "array of objects", "none",
     "the new document page by page, each {\"source\": KEY (a --source key; the input when left out), "
     "\"page\": its page number, \"rotation\": a quarter turn to add}, or {\"source\": \"blank\", \"width\", "
     "\"height\"} for a blank page; when given, action and the options below are not read"},
    {"pages", "array of objects", "none", "another name for plan"},
    {"action", "text", "\"reorder\"", "reorder, reverse, delete, extract, rotate, or merge (the input, then every --source)"},
    {"pageNumbers", "array of page numbers", "[]",
     "the pages to delete, extract (in this order) or rotate (rotate: every page when empty)"},
    {"order", "array of page numbers", "[]", "reorder: the input's pages in their new order"},
    {"rotation", "number", "90", "rotate: the quarter turn to add, in degrees"},
    {"rotate", "number", "90", "another name for rotation"},
    {"angle", "number", "90", "another name for rotation"},
};

// With pageNumbers [1], a two-page input comes out as pages 1, 1, 2.
constexpr OptionHelp kDuplicate[] = {
    {"pageNumbers", "array of page numbers >= 1 (required)", "-", "the pages to copy; each copy follows its page"},
};

// The pixel limits work at two levels: maxImagePixels drops a single image, maxDecodedPixels
// bounds the sum. By default a 5000 by 5000 image (25000000 pixels) still passes, and four of that
// size use up the total.
constexpr OptionHelp kExtractImages[] = {
    {"pages", "array of page numbers >= 1", "every page", "only the images of these pages"},
    {"maxImages", "whole number >= 1", "200", "at most this many images"},
    {"maxImagePixels", "whole number >= 1", "25000000", "images with more pixels are left out"},
    {"maxDecodedPixels", "whole number >= 1", "100000000", "at most this many pixels decoded in all"},
    {"maxOccurrences", "whole number >= 1", "2000", "at most this many placements of images"},
};

// preset supplies quality and maxDimension where they are not given. targetDpi depends on the
// drawn size: an image 3000 pixels wide drawn 10 inches wide has 300 dpi, so a target of 150
// brings it to 1500 pixels.
constexpr OptionHelp kCompressImages[] = {
    {"preset", "text", "\"balanced\"", "balanced (quality 75, 2000 pixels), strong (55, 1280) or custom"},
    {"quality", "number, 20 to 95", "the preset's", "the JPEG quality of re-encoded images"},
    {"maxDimension", "number, 64 to 6000", "the preset's", "the longest side, in pixels, an image is scaled down to"},
    {"targetDpi", "number, 36 to 1200", "none", "scale images down to this resolution where they are drawn"},
    {"subsampling", "text", "\"4:2:0\"", "the JPEG chroma subsampling: 4:2:0 or 4:4:4"},
};

// ownerPassword falls back to the open password, so turning off a permission without giving an
// owner password breaks the rule in the permissions row. The example may refuse copying and
// editing because "owner" differs from "secret".
constexpr OptionHelp kProtect[] = {
    {"openPassword", "text", "\"\"", "the password that will open the document (empty: it opens without one)"},
    {"userPassword", "text", "\"\"", "another name for openPassword"},
    {"ownerPassword", "text", "the open password", "the password that lifts the permissions"},
    {"permissions", "object", "all true",
     "{\"printing\", \"copying\", \"editing\"}, each true or false; limiting one needs an ownerPassword that "
     "differs from the open password"},
    {"currentPassword", "text", "none", "the password that opens the input (protect refuses an encrypted one)"},
};

// The common password option comes first; currentPassword is the fallback.
constexpr OptionHelp kUnprotect[] = {
    {"currentPassword", "text", "none", "the password that opens the input when password is not given"},
};

// One row per kind, in the member order of KindHelp. An empty {} for the options is an empty span:
// the kind reads just the common ones. Raw strings keep the JSON quotes unescaped. The unprotect
// example depends on the protect one: its locked.pdf is that job's output and its "secret" is that
// job's openPassword, so the two must be changed together and run in that order.
constexpr KindHelp kKinds[] = {
    {"search", "finds text; each match with its page, snippet and boxes", kSearch, "in.pdf",
     R"({"query":"page","maxMatches":10})"},
    {"extractText", "the pages' text, with lines and words", kExtractText, "in.pdf",
     R"({"pages":[1],"includeWords":false})"},
    {"inspect", "the document report: pages, encryption, forms, tags, bookmarks and what jobs can do", {},
     "in.pdf", R"({})"},
    {"readForm", "the form's fields with their values and places", kReadForm, "in.pdf", R"({})"},
    {"fillForm", "sets form values, adds fields, and can flatten them", kFillForm, "in.pdf",
     R"({"createFields":[{"name":"email","page":1,"rect":[72,72,300,96]}],"values":{"email":"me@example.org"}})"},
    {"readAnnotations", "the annotations as records (the shapes writeAnnotations takes)", kPagesToRead, "in.pdf",
     R"({"pages":[1]})"},
    {"writeAnnotations", "adds, replaces and removes annotations", kWriteAnnotations, "in.pdf",
     R"({"add":[{"id":"c1","pageNumber":1,"colour":"#ff8000","kind":"comment","at":[72,72],"note":"Check this"}]})"},
    {"detectFormFields", "proposes form fields from the pages' drawing (lines, boxes, labels)", kPagesToRead,
     "in.pdf", R"({"pages":[1,2]})"},
    {"readOutline", "the bookmarks as a tree", {}, "in.pdf", R"({})"},
    {"editOutline", "adds, removes and renames bookmarks", kEditOutline, "in.pdf",
     R"({"add":[{"title":"Start","pageNumber":1},{"title":"Part two","pageNumber":2}]})"},
    {"organisePages", "merges, reorders, rotates, removes and extracts pages", kOrganise, "in.pdf",
     R"({"plan":[{"page":2},{"page":1,"rotation":90},{"source":"blank","width":595,"height":842}]})"},
    {"duplicatePages", "inserts a copy of each chosen page right after it", kDuplicate, "in.pdf",
     R"({"pageNumbers":[1]})"},
    {"extractImages", "the images as JPEG or PNG records (--dir writes them as files)", kExtractImages, "in.pdf",
     R"({"pages":[1],"maxImages":20})"},
    {"compressImages", "re-encodes the images smaller", kCompressImages, "in.pdf",
     R"({"preset":"custom","quality":60,"targetDpi":150})"},
    {"compress", "rewrites the document smaller (streams, cross-reference data, duplicates)", {}, "in.pdf",
     R"({})"},
    {"protect", "encrypts with AES-256, optionally limiting printing, copying and editing", kProtect, "in.pdf",
     R"({"openPassword":"secret","ownerPassword":"owner","permissions":{"printing":true,"copying":false,"editing":false}})"},
    {"unprotect", "removes the encryption (the protect example's output is its input)", kUnprotect, "locked.pdf",
     R"({"password":"secret"})"},
    {"repairDocument", "rebuilds a damaged file, answered only when the result checks out", {}, "in.pdf", R"({})"},
};

}  // namespace

// The span refers to static storage, so a caller may keep it.
std::span<const OptionHelp> common_options() { return kCommon; }

// A linear scan with an exact, case-sensitive comparison: "extractText" is found, "extracttext"
// gives null. The pointer leads into kKinds, so the caller must not free it.
const KindHelp* find_kind_help(std::string_view kind) {
  for (const KindHelp& k : kKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

}  // namespace tesk::tool
