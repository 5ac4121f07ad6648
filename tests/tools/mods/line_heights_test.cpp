// Line heights: the container's below its name, the others' above theirs.
#include <gtest/gtest.h>

#include "tools/mods/line_heights.hpp"

namespace vantorel::tools::mods {
namespace {

// Settings naming Lines as the container and, by default, Frame once as the object behind; tests
// pass a repeated name or strip keys from the result.
ModsSettings heights_settings(std::vector<std::string> behind = {"Frame"}) {
    ModsSettings settings;
    settings.values["title.container"] = {"Lines"};
    settings.values["title.behind"] = std::move(behind);
    return settings;
}

// An entry with the container Lines (width, then height) and the object Frame
// (height above its name); `lines_height` and `frame_height` are the height lines.
std::string menu_text(std::string lines_height = "\t\t\"height\": 40.0,",
                      std::string frame_height = "\t\t\"height\": 300.0,") {
    return "{\n"
           "\t\"frame\": {\n" +
           frame_height + "\n"
           "\t\t\"name\": \"Frame\",\n"
           "\t\t\"style\": 1\n"
           "\t},\n"
           "\t\"lines\": {\n"
           "\t\t\"name\": \"Lines\",\n"
           "\t\t\"width\": 10.0,\n" +
           lines_height + "\n"
           "\t\t\"items\": []\n"
           "\t}\n"
           "}";
}

Result<std::string> raise(std::string text, double delta, std::optional<int> decimals = std::nullopt,
                          const ModsSettings& settings = heights_settings()) {
    // The edit works on the split lines in place; only after it succeeds are they joined back, so
    // a refusal returns just the error.
    EntryLines lines = split_entry_lines(text);
    auto raised = edit_line_heights(lines, settings, delta, decimals);
    if (!raised) return tl::unexpected(raised.error());
    return join_entry_lines(lines);
}

// A delta of 8 turns 40.0 into 48.0 and 300.0 into 308.0 with tabs kept; a height written 40 with
// no comma comes back as 48.0, still with no comma.
TEST(LineHeights, RaisesBothAndKeepsTabsAndCommas) {
    auto raised = raise(menu_text(), 8);
    ASSERT_TRUE(raised) << raised.error().message;
    EXPECT_EQ(*raised, menu_text("\t\t\"height\": 48.0,", "\t\t\"height\": 308.0,"));
    raised = raise(menu_text("\t\t\"height\": 40"), 8);
    ASSERT_TRUE(raised) << raised.error().message;
    EXPECT_EQ(*raised, menu_text("\t\t\"height\": 48.0", "\t\t\"height\": 308.0,"));
}

// Each listing of a name behind adds the delta once more: 300.0 + 8 + 8 = 316.0, while the
// container still gets a single 8.
TEST(LineHeights, ANameBehindTwiceIsRaisedTwice) {
    auto raised = raise(menu_text(), 8, std::nullopt, heights_settings({"Frame", "Frame"}));
    ASSERT_TRUE(raised) << raised.error().message;
    EXPECT_EQ(*raised, menu_text("\t\t\"height\": 48.0,", "\t\t\"height\": 316.0,"));
}

// With four decimals 0.2 + 0.1 prints as 0.3; with none the sum keeps its full double form
// 0.30000000000000004, while 300.0 + 0.1 prints as 300.1 either way. The delta 3 * 0.1 is itself
// inexact, yet four decimals give 40.3.
TEST(LineHeights, Rounding) {
    EXPECT_EQ(*raise(menu_text("\t\t\"height\": 0.2,"), 0.1, 4), menu_text("\t\t\"height\": 0.3,", "\t\t\"height\": 300.1,"));
    EXPECT_EQ(*raise(menu_text("\t\t\"height\": 0.2,"), 0.1),
              menu_text("\t\t\"height\": 0.30000000000000004,", "\t\t\"height\": 300.1,"));
    EXPECT_EQ(*raise(menu_text(), 3 * 0.1, 4), menu_text("\t\t\"height\": 40.3,", "\t\t\"height\": 300.3,"));
}

// The container's height is refused with a minus sign, an exponent, two points, no number, a space
// before its comma, spaces instead of tabs, another key in its place, or an inner object's name
// between it and the container's name.
TEST(LineHeights, Refusals) {
    // The container is named in messages by its role, the objects behind by their own names; the
    // line given is where the name stands, counted from one.
    const std::string container = "the lines' container: no height of its own next to its name (line 8)";
    const std::string frame = "Frame: no height of its own next to its name (line 4)";
    struct Case {
        std::string text;
        std::string message;
        ModsSettings settings = heights_settings();
    } cases[] = {
        {menu_text("\t\t\"height\": -2.0,"), container},
        {menu_text("\t\t\"height\": 1e3,"), container},
        {menu_text("\t\t\"height\": 1.2.3,"), container},
        {menu_text("\t\t\"height\": ,"), container},
        {menu_text("\t\t\"height\": 40.0 ,"), container},
        {menu_text("    \"height\": 40.0,"), container},
        {menu_text("\t\t\"inner\": {\"name\": \"X\"},\n\t\t\"height\": 40.0,"), container},
        {menu_text("\t\t\"depth\": 40.0,"), container},
        {menu_text("\t\t\"height\": 40.0,", "\t\t\"height\": 300.0,\n\t\t\"sub\": {\"name\": \"Y\"},"),
         "Frame: no height of its own next to its name (line 5)"},
        {menu_text("\t\t\"height\": 40.0,", "\t\t\"height\": \"300\","), frame},
        {menu_text("\t\t\"height\": 40.0,", "\t\t\"size\": 300,"), frame},
        {menu_text() + "\n\"name\": \"Frame\",", "Frame: 2 lines, expected exactly one"},
        {"\"name\": \"Top\",\n" + menu_text(), "Top: no height of its own next to its name (line 1)",
         heights_settings({"Top"})},
        {menu_text(), "the lines' container: 0 lines, expected exactly one", [] {
             // Pointing the container at a name the text never holds leaves zero matching lines.
             auto s = heights_settings();
             s.values["title.container"] = {"Other"};
             return s;
         }()},
        {menu_text(), "mods.txt has no title.behind", [] {
             // Without title.behind the refusal names the settings file rather than a line.
             auto s = heights_settings();
             s.values.erase("title.behind");
             return s;
         }()},
    };
    for (const auto& c : cases) {
        // Every case uses delta 1; only the refusal and its exact message are checked, not the
        // lines left behind.
        auto raised = raise(c.text, 1, std::nullopt, c.settings);
        ASSERT_FALSE(raised) << c.text;
        EXPECT_EQ(raised.error().message, c.message) << c.text;
    }
}

}  // namespace
}  // namespace vantorel::tools::mods
