#pragma once
// The notification-area icon drawn pixel by pixel at the size Windows asks for: a rounded square
// in the colour of the connection state with a ring-and-dot symbol, or while connected the two
// rates in tiny pixel text; and its tooltip. Plain images here; the Windows handle is the tray's.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bar.h"

namespace brae::app {

// A status picture and the texts drawn in the icon (empty unless it shows rates).
struct trayFrame : barView {
  std::string IconUp;
  std::string IconDown;
  bool operator==(const trayFrame&) const = default;
};

// Red, green, blue, alpha.
using trayColour = std::array<std::uint8_t, 4>;

// Straight-alpha RGBA pixels, rows top to bottom.
struct trayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;

  trayImage(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 4, 0) {}
  trayColour at(int x, int y) const;
  void put(int x, int y, const trayColour& colour);
  bool operator==(const trayImage&) const = default;
};

struct trayFont {
  int height = 0;
  std::map<char, std::vector<std::string_view>> glyphs;  // rows of '#' (lit) and '.'

  // Width in cells of the characters that have glyphs, one cell between them.
  int widthOf(std::string_view text) const;
  // Draws the text centred across the image with its top row at `top`.
  void write(trayImage& image, std::string_view text, int scale, int top, const trayColour& colour) const;
};

// The fonts of heights 5, 6 and 7, in that order.
const std::vector<trayFont>& trayFonts();
// The largest font and scale that fit two lines of rates into the side.
std::pair<const trayFont*, int> trayFontFor(int side);

trayFrame trayFrameOf(std::int64_t up_rate, std::int64_t down_rate, const barView& view);
// A rate in at most four characters: "512B", "9.8K", "10K", "99G".
std::string traySpeed(std::int64_t bytes_per_second);
// The tooltip, cut to whole characters that fit 127 UTF-16 units.
std::string trayTip(const trayFrame& frame);
trayImage trayIcon(std::string_view tone, std::string_view up, std::string_view down, int side);
// The image as an icon resource (header, bottom-up BGRA, AND mask) for CreateIconFromResourceEx.
std::vector<std::uint8_t> trayIconBits(const trayImage& image);

double trayCover(double value);
trayColour trayMix(const trayColour& from, const trayColour& to, double weight);

}  // namespace brae::app
