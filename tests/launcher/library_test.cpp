/*
 * Tests for the launcher's library listings. list_builds gathers the repository's default game
 * build and the harness or vantorel programs one folder below data/bin. list_layers turns practice
 * folders into labelled layers. lower_case supplies the full case mapping used to order those
 * labels. Each listing test builds a tree in a ScratchDir, points a Settings at it, compares the
 * result and then checks the compact JSON form.
 */
#include "launcher/library.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "disk_fixture.hpp"
#include "launcher/lower_case.hpp"
#include "launcher/settings.hpp"
#include "scratch_dir.hpp"

namespace vantorel::launcher {
namespace {
namespace fs = std::filesystem;
using testing::write_text;
using vantorel::testing::ScratchDir;

TEST(ListBuilds, OrderAndWhatIsLeftOut) {
    // With neither a repository nor a data folder set, the list is empty rather than an error.
    EXPECT_TRUE(list_builds(Settings{}).empty());

    ScratchDir dir;
    fs::path repo = dir / "repo";
    fs::path own = repo / "generated" / "game" / "target" / "release" / "vantorel";
    fs::path bin = dir / "data" / "bin";
    write_text(own, "");
    write_text(bin / "x-1" / "vantorel", "");
    write_text(bin / "x" / "vantorel", "");
    write_text(bin / "x" / "harness", "");
    write_text(bin / "file", "");
    fs::create_directories(bin / "folder" / "vantorel");
    fs::create_directories(bin / "linked");
    // Links count only when they lead to a regular file. linked/harness is kept, while
    // linked/vantorel, which leads to a folder, is left out like folder/vantorel and the loose
    // bin/file.
    fs::create_symlink(bin / "x" / "harness", bin / "linked" / "harness");
    fs::create_symlink(bin / "folder" / "vantorel", bin / "linked" / "vantorel");

    Settings settings;
    settings.repo = repo.string();
    settings.data = (dir / "data").string();
    // The repository build leads, then the bin programs ordered by folder and then by name, so x
    // comes before x-1.
    const std::vector<std::string> kept = {own.string(), (bin / "linked" / "harness").string(),
                                           (bin / "x" / "harness").string(), (bin / "x" / "vantorel").string(),
                                           (bin / "x-1" / "vantorel").string()};
    struct Case {
        std::string build;
        std::vector<std::string> extra;
    };
    // The chosen build is appended only when it names an existing program that is not already
    // listed. The doubled-slash spelling is different text for a listed path, so it is added
    // again. An empty, missing, folder or relative build adds nothing.
    const Case cases[] = {
        {"", {}},
        {own.string(), {}},
        {(bin / "x" / "harness").string(), {}},
        {bin.string() + "//x/harness", {bin.string() + "//x/harness"}},
        {(bin / "missing").string(), {}},
        {(bin / "folder").string(), {}},
        {"repo/generated/game/target/release/vantorel", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.build);
        settings.build = c.build;
        std::vector<std::string> expected = kept;
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(list_builds(settings), expected);
    }

    std::string json;
    write_json_compact(builds_json({"/a", "/b"}), false, json);
    EXPECT_EQ(json, R"(["/a","/b"])");
}

TEST(ListLayers, LabelsSortedInLowerCaseThenByPath) {
    ScratchDir dir;
    fs::path practice = dir / "data" / "practice";
    write_text(practice / "layer" / "about.txt", "quit\n");
    write_text(practice / "layer-b" / "about.txt", "Quit\n");
    write_text(practice / "layer-demo" / "about.txt", "demo");
    // Only the first line is read, and it is trimmed of spaces, tabs, the wide space and the
    // carriage return.
    write_text(practice / "layer-mouse" / "about.txt", " \t Mouse \u2003\r\nsecond line\n");
    write_text(practice / "layer-a" / "about.txt", "\u03bf\u03b4\u03bf\u03c3\n");
    write_text(practice / "layer-z" / "about.txt", "\u039f\u0394\u039f\u03a3\n");
    // A folder without about.txt, a blank first line and invalid UTF-8 all fall back to the folder
    // name as label.
    fs::create_directories(practice / "layer-e");
    write_text(practice / "layer-f" / "about.txt", "  \r\nsecond line\n");
    write_text(practice / "layer-g" / "about.txt", "bad \xff utf-8\n");
    fs::create_directories(practice / "layer.part");
    // Only names starting with the exact lower-case prefix are taken, and only folders, so
    // layer.part counts while Layer-x and layer.txt do not.
    fs::create_directories(practice / "Layer-x");
    write_text(practice / "layer.txt", "a file\n");

    Settings settings;
    settings.data = (dir / "data").string();
    auto layer = [&](const char* name, const char* label) { return Layer{(practice / name).string(), label}; };
    // Labels compare after lower_case, so quit and Quit tie and fall back to path order, layer
    // before layer-b.
    const std::vector<Layer> expected = {
        layer("layer-demo", "demo"),
        layer("layer-e", "layer-e"),
        layer("layer-f", "layer-f"),
        layer("layer-g", "layer-g"),
        layer("layer.part", "layer.part"),
        layer("layer-mouse", "Mouse"),
        layer("layer", "quit"),
        layer("layer-b", "Quit"),
        // "ΟΔΟΣ" lowers to "οδος", with the final sigma (U+03C2), before "οδοσ" (U+03C3).
        layer("layer-z", "\u039f\u0394\u039f\u03a3"),
        layer("layer-a", "\u03bf\u03b4\u03bf\u03c3"),
    };
    EXPECT_EQ(list_layers(settings), expected);

    std::string json;
    write_json_compact(layers_json({expected[0]}), false, json);
    EXPECT_EQ(json, "[[\"" + (practice / "layer-demo").string() + "\",\"demo\"]]");

    // A relative data folder gives no layers, as does a missing one.
    settings.data = "data";
    EXPECT_TRUE(list_layers(settings).empty());
    settings.data = (dir / "missing").string();
    EXPECT_TRUE(list_layers(settings).empty());
}

TEST(LowerCase, FullMapping) {
    EXPECT_EQ(lower_case("ABC \u0130 \u039f\u0394\u039f\u03a3 \u03a3"), "abc i\u0307 \u03bf\u03b4\u03bf\u03c2 \u03c3");
    // An invalid byte turns into the replacement character instead of failing.
    EXPECT_EQ(lower_case("a\xff"), "a\uFFFD");
}

}  // namespace
}  // namespace vantorel::launcher
