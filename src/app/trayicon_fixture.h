#pragma once
// Icon images as text, one character per pixel after a palette, so that expected images can be
// kept beside the tests and read in a diff:
//   . 00000000
//   a 108a3cff
//   --
//   .aa.
// Shared by the icon tests and the tool that writes the fixtures and PNG previews.

#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "app/trayicon.h"

namespace brae::app::fixture {

inline constexpr std::string_view kSymbols =
    ".0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!$%&()*+,/:;<=>?@[]^_{|}~";

// Nothing when the image has more colours than there are symbols.
inline std::optional<std::string> encode(const trayImage& image) {
  std::map<trayColour, char> palette{{trayColour{0, 0, 0, 0}, '.'}};
  std::string order = ".";
  std::string grid;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const auto colour = image.at(x, y);
      auto found = palette.find(colour);
      if (found == palette.end()) {
        if (palette.size() >= kSymbols.size()) return std::nullopt;
        found = palette.emplace(colour, kSymbols[palette.size()]).first;
      }
      grid += found->second;
    }
    grid += '\n';
  }
  std::string text;
  for (const auto& [colour, symbol] : palette) {
    char line[16];
    std::snprintf(line, sizeof line, "%c %02x%02x%02x%02x\n", symbol, colour[0], colour[1], colour[2], colour[3]);
    text += line;
  }
  return text + "--\n" + grid;
}

inline std::optional<trayImage> decode(const std::string& text) {
  std::istringstream in(text);
  std::map<char, trayColour> palette;
  std::string line;
  while (std::getline(in, line) && line != "--") {
    unsigned r = 0, g = 0, b = 0, a = 0;
    if (line.size() != 10 || std::sscanf(line.c_str() + 2, "%2x%2x%2x%2x", &r, &g, &b, &a) != 4) return std::nullopt;
    palette[line[0]] = trayColour{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                                  static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(a)};
  }
  std::vector<std::string> rows;
  while (std::getline(in, line)) rows.push_back(line);
  if (rows.empty()) return std::nullopt;
  trayImage image(static_cast<int>(rows.front().size()), static_cast<int>(rows.size()));
  for (int y = 0; y < image.height; ++y) {
    if (static_cast<int>(rows[static_cast<std::size_t>(y)].size()) != image.width) return std::nullopt;
    for (int x = 0; x < image.width; ++x) {
      const auto colour = palette.find(rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)]);
      if (colour == palette.end()) return std::nullopt;
      image.put(x, y, colour->second);
    }
  }
  return image;
}

}  // namespace brae::app::fixture
