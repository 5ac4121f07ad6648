// The quit layer's string-table edit and the build settings merge.
#include <functional>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "dump_writer.hpp"
#include "mods_support.hpp"
#include "tools/mods/quit_layer.hpp"

namespace vantorel::tools::mods {
namespace {
using testing::replace_once;

// Each test starts from this text. TheFixtureIsInTheGamesLayout checks that it survives table_with
// unchanged, and the cases built with table_with rely on that.
std::string fixture_table() { return testing::read_dump_source("strings.json"); }

// Walks from the "segments" array's first element to its "exported_objects" member, with no
// checks. It is only called on trees parsed from the fixture, which hold these members.
JsonValue& objects_of(JsonValue& table) {
    return *std::get<JsonValue::Array>(table.find("segments")->data).front().find("exported_objects");
}
// In the fixture, object 0 is the header with its "strings", object 1 is the MENU_RESUME template
// and object 2 is MENU_OPTIONS.
JsonValue& object_at(JsonValue& table, std::size_t i) {
    return std::get<JsonValue::Array>(objects_of(table).data)[i];
}
JsonValue::Array& translations_of(JsonValue& entry) {
    return std::get<JsonValue::Array>(entry.find("translations")->data);
}

// The fixture's table with a change made to its parsed form, written in the
// game's layout again.
std::string table_with(const std::function<void(JsonValue&)>& change) {
    auto table = parse_json(fixture_table());
    EXPECT_TRUE(table);
    change(*table);
    return json_text_at(*table, 0, false);
}

// The template defaults to MENU_RESUME and the texts to quit_texts(), so most calls vary only the
// table.
Result<std::string> add(std::string_view table, std::string_view template_id = "MENU_RESUME") {
    return add_quit_string(table, template_id, quit_texts());
}

// Gives "(no error)" for a success, so a table that wrongly passes shows up as a message mismatch
// rather than as a read of error() on a success.
std::string error_of(const Result<std::string>& result) { return result ? "(no error)" : result.error().message; }

TEST(StringTable, TheFixtureIsInTheGamesLayout) {
    EXPECT_EQ(table_with([](JsonValue&) {}), fixture_table());
}

// For both templates, the new entry goes after the last existing object, at index 3, not beside
// its template. The header's strings grow from 2 to 3 and the exports from 3 to 4, so the exports
// stay the header followed by its strings.
TEST(StringTable, OneHeaderLineOneEntryOneExport) {
    for (std::string_view template_id : {"MENU_RESUME", "MENU_OPTIONS"}) {
        auto added = add(fixture_table(), template_id);
        ASSERT_TRUE(added) << added.error().message;
        auto table = parse_json(*added);
        ASSERT_TRUE(table) << table.error().message;
        auto& header = object_at(*table, 0);
        auto& strings = std::get<JsonValue::Array>(header.find("strings")->data);
        ASSERT_EQ(strings.size(), 3u);
        EXPECT_EQ(strings.back(), JsonValue(kQuitTextGuid));
        auto& objects = std::get<JsonValue::Array>(objects_of(*table).data);
        ASSERT_EQ(objects.size(), 4u);
        EXPECT_EQ(*objects[2].find("id"), JsonValue("MENU_OPTIONS"));
        auto& entry = objects[3];
        EXPECT_EQ(*entry.find("id"), JsonValue(kQuitTextKey));
        EXPECT_EQ(*entry.find("$name"), JsonValue("vantorel_quit_game"));
        EXPECT_EQ(*entry.find("version_hash"), JsonValue(105873151u));
        auto& translations = translations_of(entry);
        // One translation per region r, 0 to 13, each holding the text that added_text gives for
        // that region.
        ASSERT_EQ(translations.size(), 14u);
        for (std::size_t r = 0; r < 14; ++r)
            EXPECT_EQ(*translations[r].find("text"), JsonValue(gamedata::added_text(gamedata::AddedText::QuitGame, r)));
        auto& exports = std::get<JsonValue::Array>(table->find("exports")->data);
        ASSERT_EQ(exports.size(), 4u);
        EXPECT_EQ(exports.back(), JsonValue(kQuitTextGuid));
        // Raw UTF-8, and nothing else of the table changed: the new entry cut out
        // and the two GUID lines removed give the table back.
        EXPECT_NE(added->find("\n\t\t\t\t\t\t\t\"text\": \"ゲームを終了\"\n"), std::string::npos);
        EXPECT_NE(added->find("\n\t\t\t\t\t\"version_hash\": 105873151,\n"), std::string::npos);
        std::string back = *added;
        // start is the close of the object before the new entry. The new entry is found by the
        // first group of the quit GUID.
        std::size_t start = back.find("\n\t\t\t\t},\n\t\t\t\t{\n\t\t\t\t\t\"$guid\": \"83fbc756");
        std::size_t end = back.find("\n\t\t\t],\n", start);
        ASSERT_NE(start, std::string::npos);
        // Keeps the six characters just before end, which are "\n\t\t\t\t}", the new entry's
        // closing brace. That brace takes the place of the previous object's "}," so the array
        // closes as it did before.
        back.erase(start, end - start - 6);
        // Drops the GUID appended to the header's strings, six tabs deep after a comma.
        back = replace_once(back, ",\n\t\t\t\t\t\t\"83fbc756-fe56-4f74-87ae-29f6bec0e440\"", "");
        // Drops the GUID appended to the exports, two tabs deep.
        back = replace_once(back, ",\n\t\t\"83fbc756-fe56-4f74-87ae-29f6bec0e440\"", "");
        EXPECT_EQ(back, fixture_table());
    }
}

// Every case is passed to add() with its own table and template id, and must fail with exactly its
// message. The first case feeds the tool its own output.
TEST(StringTable, Refusals) {
    const std::string table = fixture_table();
    auto first = add(table);
    ASSERT_TRUE(first);
    struct Case {
        const char* what;
        std::string table;
        std::string message;
        // Only the case that names an absent template sets this.
        std::string template_id = "MENU_RESUME";
    } cases[] = {
        {"a rerun on its own output", *first, "the id VANTOREL_QUIT_GAME is already in the table"},
        {"the GUID alone", replace_once(table, "\"$class\": \"string_entry\"\n\t\t\t\t},",
                                        "\"$class\": \"83fbc756-fe56-4f74-87ae-29f6bec0e440\"\n\t\t\t\t},"),
         "the GUID 83fbc756-fe56-4f74-87ae-29f6bec0e440 is already in the table"},
        {"an absent template", table, "the template MENU_PLAY is not in the table exactly once", "MENU_PLAY"},
        {"the short id form in another entry", table_with([](JsonValue& t) {
             // A nested "meta" object with "id": "MENU_RESUME" inside object 2 makes the template
             // id appear twice. The short id form therefore counts as a second occurrence.
             std::get<JsonValue::Object>(object_at(t, 2).data).push_back({"meta", JsonValue(JsonValue::Object{
                                                                                     {"id", "MENU_RESUME"}})});
         }),
         "the template MENU_RESUME is not in the table exactly once"},
        {"another type", table_with([](JsonValue& t) { *object_at(t, 1).find("type") = JsonValue("k_other"); }),
         "the template's type is \"k_other\", not translate"},
        {"no type", table_with([](JsonValue& t) {
             // Removing "type" makes the message report the template's type as null.
             auto& members = std::get<JsonValue::Object>(object_at(t, 1).data);
             std::erase_if(members, [](const JsonMember& m) { return m.key == "type"; });
         }),
         "the template's type is null, not translate"},
        {"13 translations", table_with([](JsonValue& t) { translations_of(object_at(t, 1)).pop_back(); }),
         "the template has 13 translations, or not in the expected region order"},
        {"a first translation with a language", table_with([](JsonValue& t) {
             // Copies translation 1 over translation 0. The first translation must carry no
             // language, because expected_language(0) is null.
             auto& first = translations_of(object_at(t, 1))[0];
             first = translations_of(object_at(t, 1))[1];
         }),
         "the template has 14 translations, or not in the expected region order"},
        {"two regions swapped", table_with([](JsonValue& t) {
             auto& list = translations_of(object_at(t, 1));
             // Still 14 translations, but regions 12 and 13 are out of order, which gives the same
             // message as a wrong count.
             std::swap(list[12], list[13]);
         }),
         "the template has 14 translations, or not in the expected region order"},
        {"$guid and guid differ", table_with([](JsonValue& t) {
             *object_at(t, 1).find("guid") = JsonValue("1c3e5a70-2b4d-4e6f-8a9b-0c1d2e3f4a59");
         }),
         "the template's $guid and guid differ"},
        {"$guid sharing a line",
         replace_once(table, "\"$guid\": \"1c3e5a70-2b4d-4e6f-8a9b-0c1d2e3f4a51\",\n\t\t\t\t\t\"$name\"",
                      "\"$guid\": \"1c3e5a70-2b4d-4e6f-8a9b-0c1d2e3f4a51\", \"$name\""),
         "0 lines of $guid in the template, 1 expected"},
        {"a quoted version_hash", replace_once(table, "3141592653,", "\"3141592653\","),
         "0 lines of version_hash in the template, 1 expected"},
        {"a negative version_hash", replace_once(table, "3141592653,", "-3141592653,"),
         "0 lines of version_hash in the template, 1 expected"},
        {"a trailing LF", table + "\n", "\"exported_objects\" or \"exports\" is not where this tool expects it"},
        {"no exports", replace_once(table, "\"exports\"", "\"exported\""), "no exports"},
        {"exports that are not the header's strings",
         replace_once(table, ",\n\t\t\"1c3e5a70-2b4d-4e6f-8a9b-0c1d2e3f4a52\"\n\t]\n}", "\n\t]\n}"),
         "\"exports\" is not the header followed by the header's \"strings\""},
        {"a header that does not begin with its strings", table_with([](JsonValue& t) {
             auto& members = std::get<JsonValue::Object>(object_at(t, 0).data);
             // Moves the header's first member to the end, so "strings" no longer opens the
             // header.
             std::rotate(members.begin(), members.begin() + 1, members.end());
         }),
         "the file does not start with the header's \"strings\""},
    };
    // template_id falls back to MENU_RESUME for every case that does not set it.
    for (const auto& c : cases) EXPECT_EQ(error_of(add(c.table, c.template_id)), c.message) << c.what;
}

// Texts are checked one by one, and the message gives the index of the first text that fails.
TEST(StringTable, TextsMustBeNonEmptyWithoutControls) {
    RegionTexts texts = quit_texts();
    // A tab counts as a control character.
    texts[3] = "SALIR\tDEL JUEGO";
    EXPECT_EQ(error_of(add_quit_string(fixture_table(), "MENU_RESUME", texts)),
              "text 3 is empty or holds a control character");
    texts = quit_texts();
    texts[0].clear();
    EXPECT_EQ(error_of(add_quit_string(fixture_table(), "MENU_RESUME", texts)),
              "text 0 is empty or holds a control character");
}

// rewrite_key_lines counts only lines whose value is a single string literal ending the line. Of
// these eight lines, four fail: a trailing blank, an unterminated "y\", an extra quote after ""
// and a lone quote. That leaves 4 lines against the 14 wanted, one per region.
TEST(StringTable, TextLinesTakeOneStringLiteral) {
    const RegionTexts texts = quit_texts();
    // Seven tabs, the depth of a translation's "text" line in the fixture.
    auto lines = [](std::string_view value) { return "\t\t\t\t\t\t\t\"text\": " + std::string(value); };
    std::string entry;
    for (const char* value : {"\"a\"", "\"b\\\"c\"", "\"\\\\\"", "\"x\" ", "\"y\\\"", "\"\"\"", "\"", "\"\""})
        entry += lines(value) + "\n";
    // Four lines pass: "a", "b\"c", "\\" and "".
    EXPECT_EQ(error_of(rewrite_key_lines(entry, TemplateKey::text, texts)),
              "4 lines of text in the template, 14 expected");
}

// The file is parsed as a JSON object and the key is appended last with true. The result is
// printed with tab indents and a final LF. Surrounding blanks in the input are accepted.
TEST(BuildCvar, Merge) {
    EXPECT_EQ(*merge_build_cvar("{\"a\": 1}", "b"), "{\n\t\"a\": 1,\n\t\"b\": true\n}\n");
    EXPECT_EQ(*merge_build_cvar(" {} ", "b"), "{\n\t\"b\": true\n}\n");
    EXPECT_EQ(*merge_build_cvar("{\"é\": {\"x\": [1.0]}}", "b"),
              "{\n\t\"\\u00e9\": {\n\t\"x\": [\n\t\t1.0\n\t]\n},\n\t\"b\": true\n}\n");
    // Any existing value for the key is refused, even false.
    EXPECT_EQ(merge_build_cvar("{\"b\": false}", "b").error().message,
              "vereviva_build.cvar already sets b: not the dump this tool knows");
    // A JSON value that is not an object is refused.
    EXPECT_EQ(merge_build_cvar("[1]", "b").error().message, "vereviva_build.cvar is not a JSON object");
    EXPECT_EQ(merge_build_cvar("{", "b").error().message,
              "vereviva_build.cvar: not JSON: EOF while parsing an object at line 1 column 1");
}

// Region 0 has no language. Region 4 splits at its dash into k_country_419 and k_language_es.
TEST(ExpectedLanguage, RegionNamesSplitAtTheirDash) {
    EXPECT_EQ(expected_language(0), JsonValue());
    EXPECT_EQ(expected_language(4), JsonValue(JsonValue::Object{{"country", "k_country_419"},
                                                                {"language", "k_language_es"}}));
    // The GUID appears twice, the second time opened by the quote that closes the first, yet only
    // one entry is returned.
    EXPECT_EQ(find_quoted_guids("\"83fbc756-fe56-4f74-87ae-29f6bec0e440\"83fbc756-fe56-4f74-87ae-29f6bec0e440\""),
              (std::vector<std::string_view>{"83fbc756-fe56-4f74-87ae-29f6bec0e440"}));
    // A string of 36 dashes passes, while an uppercase hex letter fails the check.
    EXPECT_TRUE(looks_like_guid("------------------------------------"));
    EXPECT_FALSE(looks_like_guid("83FBC756-fe56-4f74-87ae-29f6bec0e440"));
}

}  // namespace
}  // namespace vantorel::tools::mods
