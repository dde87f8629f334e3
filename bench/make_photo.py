#!/usr/bin/python3
# The 24-megapixel photo-like test picture (6000 x 4000 RGB: smooth shapes, fine texture, noise)
# that the JPEG benchmarks decode and encode, as WORK_DIR/photo.ppm.
#   /usr/bin/python3 bench/make_photo.py WORK_DIR
import sys
import numpy as np

work = sys.argv[1]
h, w = 4000, 6000
y, x = np.mgrid[0:h, 0:w].astype(np.float32)
rng = np.random.default_rng(1)
img = np.empty((h, w, 3), np.float32)
for c in range(3):
    img[..., c] = 128 + 70 * np.sin((x + 40 * c) / 180) * np.cos((y - 30 * c) / 140) + 25 * np.sin((x * 0.9 + y * 1.7) / 9)
img += rng.normal(0, 6, img.shape)
with open(f"{work}/photo.ppm", "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (w, h))
    f.write(np.clip(img, 0, 255).astype(np.uint8).tobytes())
