#include "app/trayicon.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/tray.h"
#include "app/trayicon_fixture.h"

namespace brae::app {
namespace {

std::string fixtureText(const std::string& name) {
  std::ifstream in(std::filesystem::path(BRAE_TRAY_FIXTURES) / (name + ".txt"), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TrayIcon, MatchesTheExpectedImages) {
  struct Case {
    const char* name;
    const char* tone;
    const char* up;
    const char* down;
    int side;
  };
  const Case cases[] = {
      {"on-16", "on", "", "", 16},           {"on-32", "on", "", "", 32},
      {"off-16", "off", "", "", 16},         {"off-32", "off", "", "", 32},
      {"alert-16", "alert", "", "", 16},     {"alert-32", "alert", "", "", 32},
      {"rates-16", "on", "9.8K", "1.2M", 16}, {"rates-20", "on", "9.8K", "1.2M", 20},
      {"rates-24", "on", "9.8K", "1.2M", 24}, {"rates-32", "on", "9.8K", "1.2M", 32},
  };
  for (const auto& c : cases) {
    const auto want = fixture::decode(fixtureText(c.name));
    ASSERT_TRUE(want.has_value()) << c.name;
    const auto got = trayIcon(c.tone, c.up, c.down, c.side);
    ASSERT_EQ(got.width, want->width) << c.name;
    if (got == *want) continue;
    ADD_FAILURE() << c.name << " differs; drawn:\n" << fixture::encode(got).value_or("(too many colours)");
  }
}

TEST(TrayIcon, ShapeAndColours) {
  for (const int side : {16, 24, 32, 48}) {
    const auto on = trayIcon("on", "", "", side);
    EXPECT_EQ(on.at(0, 0)[3], 0) << side;  // rounded corner
    EXPECT_EQ(on.at(side - 1, side - 1)[3], 0) << side;
    EXPECT_EQ(on.at(1, side / 2), (trayColour{16, 138, 60, 255})) << side;
    EXPECT_EQ(trayIcon("alert", "", "", side).at(1, side / 2), (trayColour{222, 46, 34, 255})) << side;
    // The symbol's ring crosses the middle column under the dot, in white.
    EXPECT_GT(on.at(side / 2, static_cast<int>((0.56 + 0.27) * side))[1], 230) << side;
    // An unknown tone is the black one with its light edge.
    EXPECT_EQ(trayIcon("blue", "", "", side), trayIcon("off", "", "", side)) << side;
    const auto edge = trayIcon("off", "", "", side).at(0, side / 2);
    EXPECT_GT(edge[0], 0) << side;
    EXPECT_EQ(trayIcon("off", "", "", side).at(side / 8, side / 2)[0], 0) << side;
  }
}

TEST(TrayIcon, RatesAt16PixelsSitOnRows2And9) {
  const auto image = trayIcon("on", "888B", "888B", 16);
  const auto background = image.at(1, 8);
  for (int y = 0; y < 16; ++y) {
    bool lit = false;
    for (int x = 0; x < 16; ++x) lit = lit || image.at(x, y) == trayColour{255, 255, 255, 255};
    EXPECT_EQ(lit, (y >= 2 && y < 7) || (y >= 9 && y < 14)) << y;
  }
  EXPECT_EQ(background, (trayColour{16, 138, 60, 255}));
  // A character without a glyph takes no room.
  EXPECT_EQ(trayIcon("on", "1 K", "2", 16), trayIcon("on", "1K", "2", 16));
}

TEST(TrayIcon, FontChoiceBySide) {
  const std::tuple<int, int, int> cases[] = {{16, 5, 1}, {20, 6, 1}, {24, 7, 1}, {32, 5, 2},
                                             {40, 6, 2}, {48, 5, 3}, {64, 5, 4}, {8, 5, 1}};
  for (const auto& [side, height, scale] : cases) {
    const auto [font, got_scale] = trayFontFor(side);
    EXPECT_EQ(font->height, height) << side;
    EXPECT_EQ(got_scale, scale) << side;
  }
  for (const auto& font : trayFonts()) {
    EXPECT_EQ(font.glyphs.size(), 15U);
    for (const auto& [c, rows] : font.glyphs) {
      EXPECT_EQ(static_cast<int>(rows.size()), font.height) << c;
      for (const auto& row : rows) EXPECT_EQ(row.size(), rows.front().size()) << c;
    }
  }
}

TEST(TrayIcon, SpeedTexts) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {-1, "0B"},        {0, "0B"},          {99, "99B"},        {100, "0.1K"},
      {10'000, "9.8K"},  {10'189, "10K"},    {101'887, "99K"},   {101'888, "0.1M"},
      {1'258'291, "1.2M"}, {106'300'440'576, "99G"}, {INT64_MAX, "99G"},
  };
  for (const auto& [rate, want] : cases) {
    EXPECT_EQ(traySpeed(rate), want) << rate;
    EXPECT_LE(traySpeed(rate).size(), 4U) << rate;
  }
}

TEST(TrayIcon, FrameAndTip) {
  barView view;
  view.Head = "未连接";
  view.Plan = "未登录";
  trayFrame frame = trayFrameOf(5000, 6000, view);
  EXPECT_EQ(frame.IconUp, "");
  EXPECT_EQ(trayTip(frame), "Brae · 未连接\n未登录");

  view.Tone = "alert";
  view.Detail = "网络不通";
  view.Plan = "";
  EXPECT_EQ(trayTip(trayFrameOf(0, 0, view)), "Brae · 未连接\n网络不通");

  view.Tone = "on";
  view.Up = "1KB/s";
  view.Down = "2KB/s";
  frame = trayFrameOf(1024, 2048, view);
  EXPECT_EQ(frame.IconUp, "1.0K");
  EXPECT_EQ(frame.IconDown, "2.0K");
  EXPECT_EQ(trayTip(frame), "Brae · 未连接\n↑ 1KB/s  ↓ 2KB/s");

  // Cut to 127 UTF-16 units, whole characters only; a character beyond the basic plane is two.
  trayFrame long_tip;
  long_tip.Head = std::string(200, 'x');
  EXPECT_EQ(trayTip(long_tip), "Brae · " + std::string(120, 'x'));
  long_tip.Head = std::string(119, 'x') + "😀";
  EXPECT_EQ(trayTip(long_tip), "Brae · " + std::string(119, 'x'));
}

TEST(TrayIcon, IconResourceBits) {
  const auto image = trayIcon("on", "", "", 16);
  const auto bits = trayIconBits(image);
  ASSERT_EQ(bits.size(), 40U + 16 * 16 * 4 + 16 * 4);
  EXPECT_EQ(bits[0], 40);
  EXPECT_EQ(bits[4], 16);
  EXPECT_EQ(bits[8], 32);  // twice the height: colour and mask
  EXPECT_EQ(bits[12], 1);
  EXPECT_EQ(bits[14], 32);
  // The first colour row is the image's bottom row, as blue, green, red, alpha.
  const auto bottom = image.at(8, 15);
  EXPECT_EQ(bits[40 + 8 * 4], bottom[2]);
  EXPECT_EQ(bits[40 + 8 * 4 + 1], bottom[1]);
  EXPECT_EQ(bits[40 + 8 * 4 + 2], bottom[0]);
  EXPECT_EQ(bits[40 + 8 * 4 + 3], bottom[3]);
  // The mask's first row is the bottom row: its transparent corner pixels are set.
  const std::size_t mask = 40 + 16 * 16 * 4;
  EXPECT_EQ(bits[mask] & 0x80, 0x80);
  EXPECT_EQ(bits[mask + 1] & 0x01, 0x01);
  EXPECT_EQ(bits[mask] & 0x08, 0);  // pixel 4 is inside the square
}

TEST(TrayIcon, MenuText) {
  EXPECT_EQ(trayMenuText("日本 & 东京"), "日本 && 东京");
  EXPECT_EQ(trayMenuText(std::string("a\tb\0c&&", 7)), "a bc&&&&");
}

TEST(TrayIcon, Mix) {
  EXPECT_EQ(trayMix({0, 0, 0, 7}, {255, 255, 255, 255}, 0.5), (trayColour{128, 128, 128, 7}));
  EXPECT_EQ(trayMix({10, 20, 30, 255}, {255, 255, 255, 255}, 0), (trayColour{10, 20, 30, 255}));
  EXPECT_EQ(trayCover(-2), 0);
  EXPECT_EQ(trayCover(7), 1);
}

}  // namespace
}  // namespace brae::app
