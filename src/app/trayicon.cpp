#include "app/trayicon.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace brae::app {
namespace {

const trayColour kWhite{255, 255, 255, 255};

const std::map<std::string_view, trayColour>& trayTones() {
  static const std::map<std::string_view, trayColour> tones{
      {"on", {16, 138, 60, 255}}, {"alert", {222, 46, 34, 255}}, {"off", {0, 0, 0, 255}}};
  return tones;
}

// Rows separated by spaces, as the glyph tables are written.
std::vector<std::string_view> rowsOf(std::string_view text) {
  std::vector<std::string_view> rows;
  while (!text.empty()) {
    const auto space = text.find(' ');
    rows.push_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return rows;
}

trayFont fontOf(int height, const std::vector<std::pair<char, std::string_view>>& table) {
  trayFont font;
  font.height = height;
  for (const auto& [c, rows] : table) font.glyphs[c] = rowsOf(rows);
  return font;
}

__attribute__((format(printf, 1, 2))) std::string printed(const char* format, ...) {
  char buffer[32];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return length < 0 ? std::string() : std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof buffer - 1));
}

// Length of the UTF-8 sequence that starts with this byte.
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

trayColour trayImage::at(int x, int y) const {
  const auto i = (static_cast<std::size_t>(y) * width + x) * 4;
  return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
}

void trayImage::put(int x, int y, const trayColour& colour) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  const auto i = (static_cast<std::size_t>(y) * width + x) * 4;
  std::copy(colour.begin(), colour.end(), pixels.begin() + static_cast<std::ptrdiff_t>(i));
}

const std::vector<trayFont>& trayFonts() {
  static const std::vector<trayFont> fonts{
      fontOf(5, {{'0', "### #.# #.# #.# ###"}, {'1', ".#. ##. .#. .#. ###"}, {'2', "### ..# ### #.. ###"},
                 {'3', "### ..# ### ..# ###"}, {'4', "#.# #.# ### ..# ..#"}, {'5', "### #.. ### ..# ###"},
                 {'6', "### #.. ### #.# ###"}, {'7', "### ..# ..# ..# ..#"}, {'8', "### #.# ### #.# ###"},
                 {'9', "### #.# ### ..# ###"}, {'.', ". . . . #"}, {'B', "##. #.# ##. #.# ##."},
                 {'K', "#.# #.# ##. #.# #.#"}, {'M', "#.# ### ### #.# #.#"}, {'G', ".## #.. #.# #.# .##"}}),
      fontOf(6, {{'0', ".##. #..# #..# #..# #..# .##."}, {'1', "..#. .##. ..#. ..#. ..#. .###"},
                 {'2', ".##. #..# ...# ..#. .#.. ####"}, {'3', "###. ...# .##. ...# ...# ###."},
                 {'4', "..#. .##. #.#. #### ..#. ..#."}, {'5', "#### #... ###. ...# ...# ###."},
                 {'6', ".##. #... ###. #..# #..# .##."}, {'7', "#### ...# ..#. ..#. .#.. .#.."},
                 {'8', ".##. #..# .##. #..# #..# .##."}, {'9', ".##. #..# #..# .### ...# .##."},
                 {'.', ". . . . . #"}, {'B', "###. #..# ###. #..# #..# ###."},
                 {'K', "#..# #.#. ##.. ##.. #.#. #..#"}, {'M', "#...# ##.## #.#.# #...# #...# #...#"},
                 {'G', ".### #... #... #.## #..# .###"}}),
      fontOf(7, {{'0', ".###. #...# #...# #...# #...# #...# .###."},
                 {'1', "..#.. .##.. ..#.. ..#.. ..#.. ..#.. .###."},
                 {'2', ".###. #...# ....# ...#. ..#.. .#... #####"},
                 {'3', ".###. #...# ....# ..##. ....# #...# .###."},
                 {'4', "...#. ..##. .#.#. #..#. ##### ...#. ...#."},
                 {'5', "##### #.... ####. ....# ....# #...# .###."},
                 {'6', "..##. .#... #.... ####. #...# #...# .###."},
                 {'7', "##### ....# ...#. ..#.. .#... .#... .#..."},
                 {'8', ".###. #...# #...# .###. #...# #...# .###."},
                 {'9', ".###. #...# #...# .#### ....# ...#. .##.."}, {'.', ". . . . . . #"},
                 {'B', "####. #...# #...# ####. #...# #...# ####."},
                 {'K', "#...# #..#. #.#.. ##... #.#.. #..#. #...#"},
                 {'M', "#...# ##.## #.#.# #.#.# #...# #...# #...#"},
                 {'G', ".###. #...# #.... #.### #...# #...# .###."}}),
  };
  return fonts;
}

int trayFont::widthOf(std::string_view text) const {
  int cells = 0;
  for (const char c : text) {
    const auto glyph = glyphs.find(c);
    if (glyph != glyphs.end()) cells += static_cast<int>(glyph->second.front().size()) + 1;
  }
  return std::max(cells - 1, 0);
}

void trayFont::write(trayImage& image, std::string_view text, int scale, int top, const trayColour& colour) const {
  int x = (image.width - widthOf(text) * scale) / 2;
  for (const char c : text) {
    const auto glyph = glyphs.find(c);
    if (glyph == glyphs.end()) continue;
    const auto& rows = glyph->second;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      for (std::size_t j = 0; j < rows[k].size(); ++j) {
        if (rows[k][j] != '#') continue;
        const int left = x + scale * static_cast<int>(j);
        const int row = top + scale * static_cast<int>(k);
        for (int dy = 0; dy < scale; ++dy) {
          for (int dx = 0; dx < scale; ++dx) image.put(left + dx, row + dy, colour);
        }
      }
    }
    x += scale * (static_cast<int>(rows.front().size()) + 1);
  }
}

std::pair<const trayFont*, int> trayFontFor(int side) {
  const auto& fonts = trayFonts();
  std::pair<const trayFont*, int> best{&fonts.front(), 1};
  for (const auto& font : fonts) {
    const int width = font.widthOf("8.8M");
    for (int scale = 1;; ++scale) {
      const bool fits = width * scale * 100 <= side * 85 && (2 * font.height + 1) * scale * 100 <= side * 80;
      if (!fits) break;
      if (font.height * scale > best.first->height * best.second) best = {&font, scale};
    }
  }
  return best;
}

trayFrame trayFrameOf(std::int64_t up_rate, std::int64_t down_rate, const barView& view) {
  trayFrame frame;
  static_cast<barView&>(frame) = view;
  if (!view.Up.empty() || !view.Down.empty()) {
    frame.IconUp = traySpeed(up_rate);
    frame.IconDown = traySpeed(down_rate);
  }
  return frame;
}

std::string traySpeed(std::int64_t bytes_per_second) {
  double value = static_cast<double>(std::max<std::int64_t>(bytes_per_second, 0));
  if (value < 99.5) return printed("%.0fB", value);
  for (const char unit : {'K', 'M', 'G'}) {
    value /= 1024;
    if (value < 9.95) return printed("%.1f%c", value, unit);
    if (value < 99.5) return printed("%.0f%c", value, unit);
  }
  return "99G";
}

std::string trayTip(const trayFrame& frame) {
  std::string tip = "Brae · " + frame.Head;
  if (!frame.Up.empty() || !frame.Down.empty()) {
    tip += "\n↑ " + frame.Up + "  ↓ " + frame.Down;
  } else if (frame.Tone == "alert" && !frame.Detail.empty()) {
    tip += "\n" + frame.Detail;
  }
  if (!frame.Plan.empty()) tip += "\n" + frame.Plan;
  constexpr int kUnits = 127;
  int units = 0;
  std::size_t end = 0;
  while (end < tip.size()) {
    const std::size_t length = sequenceLength(static_cast<unsigned char>(tip[end]));
    const int needed = length == 4 ? 2 : 1;
    if (units + needed > kUnits) break;
    units += needed;
    end = std::min(end + length, tip.size());
  }
  tip.resize(end);
  return tip;
}

double trayCover(double value) { return std::clamp(value, 0.0, 1.0); }

trayColour trayMix(const trayColour& from, const trayColour& to, double weight) {
  trayColour out = from;
  for (std::size_t i = 0; i < 3; ++i) {
    out[i] = static_cast<std::uint8_t>(std::lround(from[i] + (to[i] - from[i]) * weight));
  }
  return out;
}

trayImage trayIcon(std::string_view tone, std::string_view up, std::string_view down, int side) {
  trayImage image(side, side);
  const auto found = trayTones().find(tone);
  const bool off = found == trayTones().end() || found->first == "off";
  const trayColour base = found != trayTones().end() ? found->second : trayTones().at("off");
  const bool symbol = up.empty() && down.empty();

  const double s = side;
  const double c = 0.5 * s;
  const double r = 0.22 * s;
  const double rim = std::max(1.0, s / 24);
  const double ring_y = 0.56 * s;
  const double ring_radius = 0.27 * s;
  const double stroke = std::max(1.3, 0.085 * s);
  const double dot_y = 0.29 * s;
  const double dot_radius = std::max(1.3, 0.095 * s);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const double px = x + 0.5;
      const double py = y + 0.5;
      const double qx = std::abs(px - c) - (c - r);
      const double qy = std::abs(py - c) - (c - r);
      const double d = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - r;
      const double coverage = trayCover(0.5 - d);
      if (coverage == 0) continue;
      trayColour colour = base;
      // A light edge keeps the black square visible on a dark taskbar.
      if (off) colour = trayMix(colour, kWhite, 0.3 * trayCover(d + 0.5 + rim));
      if (symbol) {
        const double ring = std::abs(std::hypot(px - c, py - ring_y) - ring_radius) - 0.5 * stroke;
        const double dot = std::hypot(px - c, py - dot_y) - dot_radius;
        colour = trayMix(colour, kWhite, trayCover(0.5 - std::min(ring, dot)));
      }
      colour[3] = static_cast<std::uint8_t>(std::lround(255 * coverage));
      image.put(x, y, colour);
    }
  }
  if (symbol) return image;

  const auto [font, scale] = trayFontFor(side);
  const int line = font->height * scale;
  const int free_rows = side - 2 * line;
  const int gap = free_rows / 3 + (free_rows - free_rows / 3) % 2;
  const int margin = (free_rows - gap) / 2;
  font->write(image, up, scale, margin, kWhite);
  font->write(image, down, scale, margin + line + gap, kWhite);
  return image;
}

std::vector<std::uint8_t> trayIconBits(const trayImage& image) {
  const int w = image.width;
  const int h = image.height;
  std::vector<std::uint8_t> bits;
  const auto put32 = [&bits](std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bits.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  const auto put16 = [&bits](std::uint16_t value) {
    bits.push_back(static_cast<std::uint8_t>(value));
    bits.push_back(static_cast<std::uint8_t>(value >> 8));
  };
  put32(40);
  put32(static_cast<std::uint32_t>(w));
  put32(static_cast<std::uint32_t>(2 * h));
  put16(1);
  put16(32);
  for (int i = 0; i < 6; ++i) put32(0);
  for (int y = h - 1; y >= 0; --y) {
    for (int x = 0; x < w; ++x) {
      const auto p = image.at(x, y);
      bits.insert(bits.end(), {p[2], p[1], p[0], p[3]});
    }
  }
  const std::size_t stride = static_cast<std::size_t>((w + 31) / 32) * 4;
  for (int y = h - 1; y >= 0; --y) {
    std::vector<std::uint8_t> row(stride, 0);
    for (int x = 0; x < w; ++x) {
      if (image.at(x, y)[3] == 0) row[static_cast<std::size_t>(x) / 8] |= static_cast<std::uint8_t>(0x80U >> (x % 8));
    }
    bits.insert(bits.end(), row.begin(), row.end());
  }
  return bits;
}

}  // namespace brae::app
