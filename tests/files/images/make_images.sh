#!/bin/sh
# Makes the image files the tests read, with tools of other projects
# (Debian packages imagemagick, netpbm, farbfeld), so that the readers are
# tested on files they did not write. Run once; the results are committed.
set -eu
IM=convert-im6.q16
python3 - <<'PY'
def pam(name, w, h, pixel, depth):
    tuple_type = "RGB_ALPHA" if depth == 4 else "RGB"
    with open(name, "wb") as f:
        f.write(f"P7\nWIDTH {w}\nHEIGHT {h}\nDEPTH {depth}\nMAXVAL 255\nTUPLTYPE {tuple_type}\nENDHDR\n".encode())
        for y in range(h):
            for x in range(w):
                f.write(bytes(pixel(x, y)[:depth]))
colour = lambda x, y: (x * 11 % 256, y * 15 % 256, (x * y * 7) % 256, 255 - (x + y) * 6 % 256)
palette = [(i * 17, 255 - i * 13, (i * 71) % 256) for i in range(16)]
pam("rgb.pam", 23, 17, colour, 3)
pam("rgba.pam", 23, 17, colour, 4)
pam("pal.pam", 23, 17, lambda x, y: palette[(x // 3 + y // 3) % 16], 3)
PY
$IM rgb.pam ref_rgb.png
$IM rgba.pam ref_rgba.png
$IM pal.pam ref_pal.png
$IM rgb.pam BMP3:rgb24.bmp
$IM rgba.pam -define bmp:format=bmp4 BMP:rgba32.bmp
pamtopnm pal.pam | ppmtobmp -bpp 8 > pal8.bmp
$IM rgb.pam -define bmp:subtype=RGB565 BMP:rgb565.bmp
pamtopnm pal.pam | ppmtobmp -bpp 4 > pal4.bmp
$IM rgb.pam -threshold 50% -type Bilevel ref_bw.png
$IM ref_bw.png -type Bilevel BMP3:bw1.bmp
$IM rgba.pam ICO:icon32.ico
# A palette icon whose mask hides the left third.
pamtopnm pal.pam > pal.ppm
python3 -c "
import sys
sys.stdout.buffer.write(b'P5 23 17 255\\n' + bytes(0 if x < 8 else 255 for y in range(17) for x in range(23)))" > mask.pgm
ppmtowinicon -andpgms pal.ppm mask.pgm > icon_mask.ico
winicontopam icon_mask.ico | pamtopng > ref_icon_mask.png
$IM rgba.pam -filter point -resize 256x256! ref_big.png
$IM ref_big.png ICO:icon_png.ico
pamtoqoi rgb.pam > rgb.qoi
pamtoqoi rgba.pam > rgba.qoi
png2ff < ref_rgba.png > rgba.ff
$IM rgba.pam -define dds:compression=dxt1 -define dds:mipmaps=0 DDS:dxt1.dds
$IM rgba.pam -define dds:compression=dxt5 -define dds:mipmaps=0 DDS:dxt5.dds
$IM rgba.pam -define dds:compression=none -define dds:mipmaps=0 DDS:plain.dds
$IM dxt1.dds ref_dxt1.png
$IM dxt5.dds ref_dxt5.png
$IM rgba.pam EXR:rgba.exr
pamtopnm rgb.pam > rgb.ppm
rm -f rgb.pam rgba.pam pal.pam pal.ppm mask.pgm
