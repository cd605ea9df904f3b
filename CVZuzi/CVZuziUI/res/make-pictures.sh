#!/usr/bin/env bash
# Draws the client's pictures with ImageMagick: the application icon, the splash screen, the main
# window's backgrounds for small, middle and big screens, and the Browse button's picture.
# Run it after changing a design; the PNG files it writes are committed beside it.
set -euo pipefail
cd "$(dirname "$0")"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
light=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
navy='#16325c'
teal='#1f8a8a'
sky='#e8f1fa'

# An upward arrow out of a tray, the product's mark, drawn into a square of side $1.
mark() {
  local s=$1 out=$2 bg=${3:-none}
  local m=$((s / 8))
  convert -size "${s}x${s}" "xc:$bg" \
    -fill "$navy" -draw "roundrectangle $m,$m $((s - m)),$((s - m)) $((s / 6)),$((s / 6))" \
    -fill white -draw "polygon $((s / 2)),$((s * 22 / 100)) $((s * 72 / 100)),$((s * 47 / 100)) $((s * 58 / 100)),$((s * 47 / 100)) $((s * 58 / 100)),$((s * 64 / 100)) $((s * 42 / 100)),$((s * 64 / 100)) $((s * 42 / 100)),$((s * 47 / 100)) $((s * 28 / 100)),$((s * 47 / 100))" \
    -fill "$teal" -draw "rectangle $((s * 27 / 100)),$((s * 70 / 100)) $((s * 73 / 100)),$((s * 77 / 100))" \
    -strip "$out"
}

mark 256 icon.png
mark 64 icon64.png
mark 24 browse.png

# The main window: a calm field with the mark, the product's name and where to drop.
background() {
  local w=$1 h=$2 out=$3
  local s=$((h * 36 / 100)) title=$((h * 9 / 100)) hint=$((h * 45 / 1000))
  mark "$s" /tmp/cvz-mark-$$.png
  convert -size "${w}x${h}" "gradient:$sky-#ffffff" \
    -fill none -stroke "$teal" -strokewidth 3 \
    -draw "roundrectangle $((w / 20)),$((h / 20)) $((w - w / 20)),$((h - h * 22 / 100)) 18,18" \
    /tmp/cvz-mark-$$.png -gravity north -geometry "+0+$((h / 10))" -composite \
    -stroke none -fill "$navy" -font "$font" -pointsize "$title" \
    -gravity north -annotate "+0+$((h / 10 + s + h / 40))" "Corvane Zuzi" \
    -fill "$teal" -font "$light" -pointsize "$hint" \
    -gravity north -annotate "+0+$((h / 10 + s + h / 40 + title + h / 50))" "Drop files or folders here to upload" \
    -strip "$out"
  rm -f /tmp/cvz-mark-$$.png
}
background 400 320 wndBkgSml.png
background 500 400 wndBkgMid.png
background 640 512 wndBkgBig.png

# The splash screen, shown for a moment when the client starts.
mark 120 /tmp/cvz-mark-$$.png
convert -size 420x240 "gradient:$navy-$teal" \
  /tmp/cvz-mark-$$.png -gravity west -geometry +24+0 -composite \
  -fill white -font "$font" -pointsize 30 -gravity west -annotate +160-18 "Corvane Zuzi" \
  -font "$light" -pointsize 14 -annotate +162+20 "Documents, delivered." \
  -strip splash.png
rm -f /tmp/cvz-mark-$$.png
