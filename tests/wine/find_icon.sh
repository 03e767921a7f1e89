#!/usr/bin/env bash
# Whether a screenshot shows an icon: every fully opaque pixel of the expected image (the icon
# tests' text form: a palette, "--", one character per pixel) at one place on the screen.
# Prints that place.
set -euo pipefail
fixture=$1
screen=$2
convert "$screen" -depth 8 txt:- | awk -v fixture="$fixture" '
  BEGIN {
    grid = 0; y = 0; n = 0
    while ((getline line < fixture) > 0) {
      if (line == "--") { grid = 1; continue }
      if (!grid) { colour[substr(line, 1, 1)] = substr(line, 3, 8); continue }
      for (x = 0; x < length(line); x++) {
        c = colour[substr(line, x + 1, 1)]
        if (substr(c, 7, 2) == "ff") { n++; dx[n] = x; dy[n] = y; want[n] = substr(c, 1, 6) }
      }
      y++
    }
  }
  NR > 1 {
    split($1, at, /[,:]/)
    pix[at[1] "," at[2]] = tolower(substr($3, 2, 6))
    if (tolower(substr($3, 2, 6)) == want[1]) { cand[++m] = at[1] "," at[2] }
  }
  END {
    for (i = 1; i <= m; i++) {
      split(cand[i], p, ",")
      ox = p[1] - dx[1]; oy = p[2] - dy[1]
      ok = 1
      for (k = 2; k <= n && ok; k++) if (pix[(ox + dx[k]) "," (oy + dy[k])] != want[k]) ok = 0
      if (ok) { print "icon at " ox "," oy; exit 0 }
    }
    exit 1
  }'
