// The game's 14 text regions (a language and a country each), their names, and
// the texts this system adds to the game with one translation per region.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel::gamedata {

// A region number, 0 to 13, in the order of `kTextRegions`.
using TextRegion = std::size_t;

inline constexpr std::size_t kTextRegionCount = 14;

struct TextRegionCodes {
    std::string_view language;
    std::string_view country;  // lower case; the name shows it in capitals
};

inline constexpr std::array<TextRegionCodes, kTextRegionCount> kTextRegions{{
    {"en", "us"}, {"en", "gb"}, {"de", "de"}, {"es", "es"}, {"es", "419"}, {"it", "it"}, {"pt", "br"},
    {"nl", "nl"}, {"fr", "fr"}, {"fr", "ca"}, {"ja", "jp"}, {"ko", "kr"}, {"zh", "tw"}, {"zh", "cn"},
}};

// The region whose translation stands in where a region has none of its own.
inline constexpr std::array<std::uint8_t, kTextRegionCount> kRegionFallback{
    0, 0, 2, 3, 3, 5, 6, 7, 8, 8, 10, 11, 12, 13};

enum class AddedText : std::uint8_t { QuitGame, Speed, Fps };

// One row per added text, one column per region; empty where the region takes
// its fallback's text.
inline constexpr std::array<std::array<std::string_view, kTextRegionCount>, 3> kAddedTexts{{
    {"QUIT GAME", "", "SPIEL BEENDEN", "SALIR DEL JUEGO", "", "ESCI DAL GIOCO", "SAIR DO JOGO",
     "SPEL AFSLUITEN", "QUITTER LE JEU", "", "ゲームを終了", "게임 종료", "退出遊戲", "退出游戏"},
    {"SPEED", "", "TEMPO", "VELOCIDAD", "", "VELOCITÀ", "VELOCIDADE", "SNELHEID", "VITESSE", "",
     "スピード", "스피드", "速度", "速度"},
    {"FPS", "", "FPS", "FPS", "", "FPS", "FPS", "FPS", "IPS", "", "FPS", "FPS", "FPS", "FPS"},
}};

// The region's name: its language, "-", and its country in capitals (en-US,
// es-419). A number above 13 is read as 13.
std::string region_name(TextRegion region);

// The text in the region: its own translation, else its fallback region's, else
// en-US's. A number above 13 is read as 13.
std::string_view added_text(AddedText text, TextRegion region);

}  // namespace vantorel::gamedata
