// Writes the tray icons as fixture texts and as enlarged PNG previews (over a grey checker so
// that the transparent corners show), for the icon tests and for looking at them.
//   tray_icons <folder> [scale]

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "app/trayicon.h"
#include "app/trayicon_fixture.h"

namespace {

using brae::app::trayImage;

void put32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                              static_cast<uInt>(body.size()))));
}

// RGB, each pixel enlarged to a scale × scale block, blended over a checker.
std::string png(const trayImage& image, int scale) {
  const int w = image.width * scale;
  const int h = image.height * scale;
  std::string raw;
  for (int y = 0; y < h; ++y) {
    raw += '\0';  // no filter
    for (int x = 0; x < w; ++x) {
      const auto p = image.at(x / scale, y / scale);
      const int back = ((x / 8 + y / 8) % 2) != 0 ? 200 : 120;
      for (int i = 0; i < 3; ++i) raw += static_cast<char>((p[static_cast<std::size_t>(i)] * p[3] + back * (255 - p[3])) / 255);
    }
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  packed.resize(size);
  std::string header;
  put32(header, static_cast<std::uint32_t>(w));
  put32(header, static_cast<std::uint32_t>(h));
  header += std::string("\x08\x02\x00\x00\x00", 5);
  std::string out = "\x89PNG\r\n\x1a\n";
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", "");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: tray_icons <folder> [scale]\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const int scale = argc > 2 ? std::atoi(argv[2]) : 8;
  std::filesystem::create_directories(folder);
  struct Icon {
    const char* name;
    const char* tone;
    const char* up;
    const char* down;
  };
  const Icon icons[] = {{"on", "on", "", ""},
                        {"off", "off", "", ""},
                        {"alert", "alert", "", ""},
                        {"rates", "on", "9.8K", "1.2M"}};
  for (const int side : {16, 20, 24, 32}) {
    for (const auto& icon : icons) {
      const auto image = brae::app::trayIcon(icon.tone, icon.up, icon.down, side);
      const std::string base = std::string(icon.name) + "-" + std::to_string(side);
      const auto text = brae::app::fixture::encode(image);
      if (!text) {
        std::cerr << base << ": too many colours for the text form\n";
        return 1;
      }
      std::ofstream(folder / (base + ".txt"), std::ios::binary) << *text;
      std::ofstream(folder / (base + ".png"), std::ios::binary) << png(image, scale);
    }
  }
  return 0;
}
