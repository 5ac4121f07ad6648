/*
 * Checks that region_name gives each text region's tag and that added_text returns a region's own
 * string, or for a region with an empty column the string of its fallback region. An index past
 * the table, 20, behaves like the last region, zh-CN, in both functions.
 */
#include <string>

#include <gtest/gtest.h>

#include "gamedata/regions.hpp"

namespace vantorel::gamedata {
namespace {

TEST(TextRegions, NamesAndFallbacks) {
    const char* names[] = {"en-US", "en-GB", "de-DE", "es-ES", "es-419", "it-IT", "pt-BR",
                           "nl-NL", "fr-FR", "fr-CA", "ja-JP", "ko-KR", "zh-TW", "zh-CN"};
    for (TextRegion region = 0; region < kTextRegionCount; ++region)
        EXPECT_EQ(region_name(region), names[region]);
    EXPECT_EQ(region_name(20), "zh-CN");

    struct Case { TextRegion region; const char* quit; const char* speed; const char* fps; };
    // The first three rows are regions whose own columns are empty, so their text comes from the
    // region named in each comment. fr-CA still gets fr-FR's "IPS", not the English "FPS".
    const Case cases[] = {
        {1, "QUIT GAME", "SPEED", "FPS"},              // en-GB from en-US
        {4, "SALIR DEL JUEGO", "VELOCIDAD", "FPS"},    // es-419 from es-ES
        {9, "QUITTER LE JEU", "VITESSE", "IPS"},       // fr-CA from fr-FR
        {5, "ESCI DAL GIOCO", "VELOCITÀ", "FPS"},
        {10, "ゲームを終了", "スピード", "FPS"},
        {12, "退出遊戲", "速度", "FPS"},
        {13, "退出游戏", "速度", "FPS"},
        {20, "退出游戏", "速度", "FPS"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(added_text(AddedText::QuitGame, c.region), c.quit) << c.region;
        EXPECT_EQ(added_text(AddedText::Speed, c.region), c.speed) << c.region;
        EXPECT_EQ(added_text(AddedText::Fps, c.region), c.fps) << c.region;
    }
    // Size is counted in UTF-8 bytes: six Japanese characters of 3 bytes each give 18.
    EXPECT_EQ(added_text(AddedText::QuitGame, 10).size(), 18u);
    // The empty columns are exactly the regions that fall back to another.
    for (TextRegion region = 0; region < kTextRegionCount; ++region)
        for (const auto& row : kAddedTexts)
            EXPECT_EQ(row[region].empty(), kRegionFallback[region] != region) << region;
}

}  // namespace
}  // namespace vantorel::gamedata
