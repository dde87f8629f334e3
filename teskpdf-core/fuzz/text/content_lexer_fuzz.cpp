// Fuzz target for the content lexer: every token of the input, read with values, by the
// validating reader and into an operand list, which must agree token for token; operands
// turned into objects.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "text/content_lexer.hpp"

using namespace tesk::pdf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  ContentCursor keep{bytes, 0};
  ContentCursor skip{bytes, 0};
  ContentCursor into{bytes, 0};
  ContentOperandList operands;
  for (;;) {
    auto t = next_content_token(keep, 0);
    auto s = skip_content_token(skip, 0);
    const size_t before = operands.size();
    auto i = next_content_token_into(into, 0, operands);
    if (t.has_value() != s.has_value() || t.has_value() != i.has_value()) std::abort();
    if (!t) {
      if (t.error() != s.error() || t.error() != i.error() || operands.size() != before) std::abort();
      break;
    }
    if (t->kind != s->kind || t->keyword != s->keyword || keep.pos != skip.pos) std::abort();
    if (t->kind != i->kind || t->keyword != i->keyword || keep.pos != into.pos) std::abort();
    const bool operand = t->kind == ContentTokenKind::Operand;
    if (operands.size() != before + (operand ? 1 : 0)) std::abort();
    if (operand && !(operands.back() == t->operand)) std::abort();
    if (t->kind == ContentTokenKind::End) break;
    if (t->kind == ContentTokenKind::Operand) {
      PdfObject object = operand_to_object(t->operand);
      if (object.kind() == ObjectKind::Reference) std::abort();
      (void)operand_debug_text(t->operand);
    }
  }
  return 0;
}
