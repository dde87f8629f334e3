// The interface through which a content run reports what it places on the page (images,
// marked content, text shows and glyphs), and the records it hands over.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/model.hpp"
#include "core/pages.hpp"
#include "text/content_lexer.hpp"

namespace tesk::pdf {

// [a b c d e f]: x' = a·x + c·y + e, y' = b·x + d·y + f.
using Matrix = std::array<double, 6>;
inline constexpr Matrix kIdentityMatrix{1, 0, 0, 1, 0, 0};

// A loaded font; the font code defines it.
struct PdfFont;
using SharedFont = std::shared_ptr<const PdfFont>;

using SinkResult = tl::expected<void, std::string>;
using NumberList = std::vector<double>;
// Colour values are shared between saved states and snapshots; they never change in place.
using SharedNumbers = std::shared_ptr<const NumberList>;

// The fill colour state at an operator.
struct FillPaint {
  std::string colour_space = "DeviceGray";  // a device name, "Pattern", or a resource's family
  SharedNumbers components;                 // never null
  SharedNumbers pattern_components;         // from sc/scn; null when none were given
  std::shared_ptr<const PdfObject> colour_space_object;  // the resource as resolved; null when none
  double fill_alpha = 1.0;
};

// One lexed operation. The operator's bytes and the operands are borrowed for the call; an
// inline image operation (BI) also carries its dictionary and data.
struct ContentOperation {
  std::string_view op;
  std::span<const ContentOperand> operands;
  const ContentOperandDict* image_entries = nullptr;
  std::span<const uint8_t> image_data;
};

struct XObjectImage {
  std::optional<uint32_t> object_number;  // when the XObject entry is an indirect reference
  std::string name;                       // the resource name as text
  const PdfObject* stream = nullptr;      // the image stream, resolved
};

struct InlineImage {
  const ContentOperandDict* entries = nullptr;
  std::span<const uint8_t> data;
};

// Given to draw_image and draw_inline_image. The fill paint passes to the sink; the rest is
// borrowed for the call.
struct ImageDraw {
  FillPaint fill;
  std::variant<XObjectImage, InlineImage> source;
  const Dictionary* resources = nullptr;
  Matrix ctm = kIdentityMatrix;  // maps the unit square onto the image's place
};

// One shown glyph; the text passes to the sink, the font is borrowed.
struct Glyph {
  std::optional<std::string> text;  // none when the font maps the code to nothing
  const PdfFont* font = nullptr;
  double advance = 0;                 // in units of the font size
  std::array<double, 2> x_axis{};     // Tm a, b × font size × horizontal scaling
  std::array<double, 2> y_axis{};     // Tm c, d × font size
  std::array<double, 2> origin{};     // user space: Tm applied, the CTM not yet
  double font_size = 0;
  Matrix ctm = kIdentityMatrix;
};

class ContentSink {
 public:
  virtual ~ContentSink();
  // Only these two may fail; a failure ends the whole run with its text.
  virtual SinkResult draw_image(ImageDraw draw) = 0;
  virtual SinkResult draw_inline_image(ImageDraw draw) = 0;
  virtual void marked_content(const Document& doc, const ContentOperation& operation, const Dictionary* resources) = 0;
  // Asked before a form runs; true skips it.
  virtual bool is_hidden(const Document& doc, const PdfObject& form, const Dictionary* resources) = 0;
  virtual void begin_text_show(int32_t render_mode, double fill_alpha, const std::optional<Rect>& clip,
                               const Dictionary* resources) = 0;
  virtual void on_glyph(Glyph glyph) = 0;
  // Asked after each glyph: a sink that can take no more says why, and the run ends with it.
  virtual std::optional<std::string_view> glyph_limit() const { return std::nullopt; }
};

}  // namespace tesk::pdf
