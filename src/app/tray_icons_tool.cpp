// Writes the tray icons as fixture texts and as enlarged PNG previews (over a grey checker so
// that the transparent corners show), for the icon tests and for looking at them; or the
// program's own icon file (src/app/brae.ico: the connected tray symbol at the sizes Windows
// shows a program in).
//   tray_icons <folder> [scale]
//   tray_icons --ico <file>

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

void put16le(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

void put32le(std::string& out, std::uint32_t value) {
  put16le(out, value & 0xFFFF);
  put16le(out, value >> 16);
}

// An .ico file: a directory of the images, then each as an icon resource.
std::string ico(const std::vector<int>& sides) {
  std::vector<std::vector<std::uint8_t>> images;
  for (const int side : sides) images.push_back(brae::app::trayIconBits(brae::app::trayIcon("on", "", "", side)));
  std::string out;
  put16le(out, 0);
  put16le(out, 1);  // an icon, not a cursor
  put16le(out, static_cast<std::uint32_t>(images.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto side = static_cast<std::uint32_t>(sides[i]);
    out += static_cast<char>(side >= 256 ? 0 : side);
    out += static_cast<char>(side >= 256 ? 0 : side);
    out += '\0';  // no palette
    out += '\0';
    put16le(out, 1);   // planes
    put16le(out, 32);  // bits per pixel
    put32le(out, static_cast<std::uint32_t>(images[i].size()));
    put32le(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& image : images) out.append(image.begin(), image.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: tray_icons <folder> [scale] | tray_icons --ico <file>\n";
    return 2;
  }
  if (std::string(argv[1]) == "--ico") {
    if (argc != 3) {
      std::cerr << "usage: tray_icons --ico <file>\n";
      return 2;
    }
    std::ofstream(argv[2], std::ios::binary) << ico({16, 20, 24, 32, 40, 48, 64, 128});
    return 0;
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
