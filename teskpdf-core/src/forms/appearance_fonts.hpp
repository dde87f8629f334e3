// The fonts that generated text appearances draw with: the job's font cache, the twelve
// standard faces backed by the Liberation programs of the job's assets, and their Type0 fonts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "jobs/job_frame.hpp"
#include "jobs/jobopen.hpp"
#include "text/appearance_font.hpp"

namespace tesk::pdf {

// Asset names of the face programs are this prefix followed by the file name.
inline constexpr std::string_view kStandardFontAssetPrefix = "fonts/standard/";
// A crafted cmap subtable that would enumerate more codes than this yields nothing.
inline constexpr uint64_t kMaxAppearanceCmapCodes = 0x200000;
// A format 12 group spanning this many codes or more is skipped.
inline constexpr uint64_t kMaxCmapGroupSpan = 65'536;

// One job's drawing state: every appearance of the job draws through it, and the job embeds
// each cached font once, after its last appearance and before writing.
struct AppearanceContext {
  std::vector<AppearanceFont> fonts;  // creation order; never shrinks during the job
  JobAssets assets;
  JobErrors errors;  // the job's name and password flag, for error details
  // Appearances whose content would pass this are refused before they are built.
  uint64_t max_output_bytes = JobLimits{}.max_output_bytes;
};

// A job's drawing state before its first appearance: an empty cache, the assets of the
// options, the job's kind, password flag and output limit.
AppearanceContext job_appearance_context(const JobContext& c);

struct StandardFace {
  std::string_view face;
  std::string_view asset_file;
  int ascender;
  int descender;
  int box_bottom;
  int box_top;
};

// The twelve faces: Helvetica, Times and Courier families, regular, bold, italic, bold italic.
std::span<const StandardFace> standard_faces();
// The face a font key (a BaseFont or a DA font name) stands for, by its marker substrings.
const StandardFace& face_for_font_key(std::string_view key);

// What a TrueType program of version 1.0 gives the appearance fonts.
struct AppearanceProgram {
  uint16_t units_per_em = 0;
  std::array<int16_t, 4> font_box{};
  uint16_t glyph_count = 0;
  std::vector<uint16_t> advances;
  std::map<uint32_t, uint16_t> char_map;
};
// None for collections, CFF programs, "true" programs and programs without head, maxp, hhea
// or hmtx. A missing or unusable cmap gives an empty character map.
std::optional<AppearanceProgram> read_appearance_program(std::span<const uint8_t> program);
// The character map of a cmap table, from the first subtable of the preferred encodings that
// yields any character.
std::map<uint32_t, uint16_t> read_appearance_cmap(std::span<const uint8_t> cmap);

// The index of the face's entry in the cache for a DA font name (through the form's DR font
// resources), creating the entry and its PDF objects on first use. ASSET_MISSING when the
// face's program is absent from the assets or is not a usable TrueType program.
tl::expected<size_t, EngineError> resolve_appearance_font(AppearanceContext& ctx, Document& doc,
                                                          const PdfObject& form, std::string_view font_name);

using CharGlyphMap = std::map<uint32_t, uint16_t>;
// Looks up every character except LF and CR; the first one without a glyph (U+0000, unmapped,
// or glyph 0) is the result. Glyphs met before it stay recorded as used.
std::variant<CharGlyphMap, char32_t> cover_text_glyphs(AppearanceFont& entry, std::u32string_view text);

// Embeds every cached font, in cache order (subset, widths and ToUnicode).
void embed_appearance_fonts(AppearanceContext& ctx, Document& doc);

}  // namespace tesk::pdf
