// Name-based GUIDs against Python's uuid.uuid5, and the version hash.
#include <gtest/gtest.h>

#include "gamedata/regions.hpp"
#include "python_reference.hpp"
#include "tools/mods/guid.hpp"
#include "tools/mods/pause_menu.hpp"
#include "tools/mods/quit_layer.hpp"

namespace vantorel::tools::mods {
namespace {

// The DNS namespace that uuid5 uses, which gives a known value for example.com.
constexpr std::string_view kDns = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(NameGuid, KnownValues) {
    EXPECT_EQ(name_guid(kDns, "example.com"), "cfbff0d1-9375-5685-968c-48ce8b15ae17");
    EXPECT_EQ(name_guid(kQuitGuidNamespace, "PauseInstance/field_a"), "9d9c7c0b-270f-55b9-87dd-4550656eccaa");
}

// Python computes uuid5 for every name under both namespaces, in the same nested order as the C++
// loops, so its output lines match up one to one. The names include the empty name and Japanese
// UTF-8.
TEST(NameGuid, EqualsPythonsUuid5) {
    std::vector<std::string> names{"", "a", "b", "Inst1/show_button3", "ゲーム/終了"};
    // Sixty more names have lengths 0 to 59, built of one letter cycling through a to z, followed
    // by "/x".
    for (int i = 0; i < 60; ++i) names.push_back(std::string(std::size_t(i), char('a' + i % 26)) + "/x");
    std::vector<std::string> args{std::string(kDns), std::string(kQuitGuidNamespace)};
    args.insert(args.end(), names.begin(), names.end());
    std::string out = testing::run_python(
        "import sys, uuid\n"
        "for space in sys.argv[1:3]:\n"
        "    for name in sys.argv[3:]:\n"
        "        print(uuid.uuid5(uuid.UUID(space), name))\n",
        args);
    auto expected = testing::output_lines(out);
    ASSERT_EQ(expected.size(), 2 * names.size());
    std::size_t i = 0;
    for (std::string_view space : {kDns, kQuitGuidNamespace})
        for (const auto& name : names) {
            std::string guid = name_guid(space, name);
            EXPECT_EQ(guid, expected[i++]) << name;
            // Character 14 is the version digit and character 19 the variant digit of a name-based
            // GUID.
            EXPECT_EQ(guid[14], '5');
            EXPECT_NE(std::string_view("89ab").find(guid[19]), std::string_view::npos);
        }
}

// Capital hex digits are accepted, and byte i comes from the i-th digit pair, so byte 10 is 0xaa.
TEST(NameGuid, ParseGuidReadsDigitPairsInTextOrder) {
    auto bytes = parse_guid("00112233-4455-6677-8899-AABBCCDDEEFF");
    for (std::size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], std::uint8_t(i * 0x11));
}

// A malformed namespace ends the process with exit code 101 and a message that mentions a GUID.
TEST(NameGuidDeathTest, AMalformedNamespaceIsAnInternalFailure) {
    EXPECT_EXIT(parse_guid("00112233-4455-6677-8899"), ::testing::ExitedWithCode(101), "a GUID");
    EXPECT_EXIT(parse_guid("0011223x-4455-6677-8899-aabbccddeeff"), ::testing::ExitedWithCode(101), "a GUID");
}

TEST(VersionHash, CrcWithoutInversion) {
    EXPECT_EQ(version_hash("123456789"), 1491335712u);
    EXPECT_EQ(version_hash("QUIT GAME"), 105873151u);
    // Empty input gives 0, which fits a CRC that starts from zero and has no final inversion.
    EXPECT_EQ(version_hash(""), 0u);
}

}  // namespace
}  // namespace vantorel::tools::mods
