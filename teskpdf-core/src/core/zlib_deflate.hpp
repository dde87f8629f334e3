// Zlib streams for everything the engine compresses: the platform codec, or the engine's own
// deflate encoder, whose output at levels 1 to 6 equals the reference encoder's byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tesk::pdf {

// True selects the engine's own encoder in zlib_compress. False on every thread until set.
inline thread_local bool own_deflate = false;

// Sets own_deflate for a scope and gives it back its previous value on restore() or at the end
// of the scope, whichever comes first.
class OwnDeflateSetting {
 public:
  explicit OwnDeflateSetting(bool value) : saved_(own_deflate) { own_deflate = value; }
  ~OwnDeflateSetting() { restore(); }
  OwnDeflateSetting(const OwnDeflateSetting&) = delete;
  OwnDeflateSetting& operator=(const OwnDeflateSetting&) = delete;

  void restore() {
    if (active_) {
      own_deflate = saved_;
      active_ = false;
    }
  }

 private:
  bool saved_;
  bool active_ = true;
};

// Inputs up to this length get level 6 from the own encoder; longer ones level 1.
inline constexpr size_t kOwnDeflateLevel6MaxInput = 262144;
inline constexpr int kOwnDeflateSmallLevel = 6;
inline constexpr int kOwnDeflateLargeLevel = 1;
// The level the platform codec uses.
inline constexpr int kPlatformDeflateLevel = 6;

// A zlib stream of the data: the own encoder when own_deflate is on (level 6 up to
// kOwnDeflateLevel6MaxInput bytes, level 1 above), else the platform codec at level 6.
// Never fails.
std::vector<uint8_t> zlib_compress(std::span<const uint8_t> data);

// The own encoder: a zlib stream of the data at the given level (clamped to 1..9), as the
// reference encoder makes it with a 32 KiB window, memory level 8, the default strategy and the
// whole input in one finishing call. Never fails.
std::vector<uint8_t> deflate_compress(std::span<const uint8_t> data, int level);

}  // namespace tesk::pdf
