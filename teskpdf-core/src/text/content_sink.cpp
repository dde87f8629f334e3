// The content sink interface's one out-of-line member, which anchors its virtual table in
// the engine library.
#include "text/content_sink.hpp"

namespace tesk::pdf {

ContentSink::~ContentSink() = default;

}  // namespace tesk::pdf
