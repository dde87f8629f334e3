// The bits of a field's /Ff and of an annotation's /F that the form, appearance and page-copy
// code read and write, declared once.
#pragma once

#include <cstdint>

namespace tesk::pdf {

// Field flags (/Ff).
inline constexpr int64_t kFieldReadOnly = 1;
inline constexpr int64_t kFieldRequired = 2;
inline constexpr int64_t kFieldMultiline = 0x1000;
inline constexpr int64_t kFieldPassword = 0x2000;
inline constexpr int64_t kFieldRadio = 0x8000;
inline constexpr int64_t kFieldPushButton = 0x10000;
inline constexpr int64_t kFieldCombo = 0x20000;
inline constexpr int64_t kFieldComb = 0x1000000;

// Annotation flags (/F).
inline constexpr int64_t kAnnotationInvisible = 1;
inline constexpr int64_t kAnnotationHidden = 2;
inline constexpr int64_t kAnnotationPrint = 4;
inline constexpr int64_t kAnnotationNoZoom = 8;
inline constexpr int64_t kAnnotationNoRotate = 16;
inline constexpr int64_t kAnnotationNoView = 32;
// The flags that keep an annotation off the screen.
inline constexpr int64_t kAnnotationNotShown = kAnnotationInvisible | kAnnotationHidden | kAnnotationNoView;

}  // namespace tesk::pdf
