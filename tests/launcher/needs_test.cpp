/*
 * Tests for the dependency check. parse_cargo_version pulls a three-part version from cargo's
 * version line, and list_needs reports winget, rust, rust_ok, cpp and runtime as one JSON object.
 * The search-path test replaces PATH, CARGO_HOME and HOME with scratch folders holding shell
 * scripts that print version lines, so every answer depends only on those scripts.
 */
#include "launcher/needs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "fake_program.hpp"
#include "scratch_dir.hpp"

namespace vantorel::launcher {
namespace {
namespace fs = std::filesystem;
using testing::EnvironmentValue;
using testing::write_script;
using vantorel::testing::ScratchDir;

// Serialises list_needs in compact form so that whole answers compare as text.
std::string answer_text() {
    std::string out;
    write_json_compact(list_needs(), false, out);
    return out;
}

TEST(ParseCargoVersion, Words) {
    struct Case {
        const char* text;
        std::optional<std::string> version;
    };
    auto text_of = [](std::optional<CargoVersion> v) -> std::optional<std::string> {
        if (!v) return std::nullopt;
        return std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch);
    };
    // Other whitespace and a plus may sit before the version, and a suffix such as -beta.4 is
    // dropped after it. A part up to 4294967295 is accepted and one past it is rejected. A
    // negative, empty or missing part gives no version.
    for (const Case& c : std::initializer_list<Case>{
             {"cargo 1.97.0 (abc 2026-01-01)\n", "1.97.0"},
             {"cargo\xE2\x80\x83+1.2.3-beta.4", "1.2.3"},
             {"cargo 4294967295.0.1", "4294967295.0.1"},
             {"cargo 4294967296.0.1", std::nullopt},
             {"cargo 1.-2.3", std::nullopt},
             {"cargo 1..3", std::nullopt},
             {"cargo 1.2.", std::nullopt},
             {"cargo", std::nullopt},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(text_of(parse_cargo_version(c.text)), c.version) << c.text;
    }
}

TEST(ListNeeds, FakeProgramsOnTheSearchPath) {
    ScratchDir dir;
    fs::path bin = dir / "bin";
    fs::path cargo_home = dir / "cargo-home";
    fs::create_directories(cargo_home / "bin");
    EnvironmentValue path("PATH", bin.string());
    EnvironmentValue home("CARGO_HOME", cargo_home.string());
    EnvironmentValue user_home("HOME", (dir / "home").string());
    write_script(bin / "c++", "echo 'c++ (Debian) 12.2.0'");
    write_script(bin / "pkexec", "echo 'pkexec version 0.105'");
    write_script(bin / "apt-get", "echo 'apt 2.6.1 (amd64)'");

    struct Case {
        const char* name;
        std::optional<std::string> cargo;  // the fake's body; none: no cargo anywhere
        const char* rust;
    };
    // rust_ok needs 1.97 or later within major 1, or any higher major. A leading zero still reads
    // as a number, while two parts or a non-number give null. A non-zero exit discards even a good
    // printed version.
    const Case cases[] = {
        {"build details", "echo 'cargo 1.97.0 (24d6a3b2f 2026-06-01)'", R"("rust":"1.97.0","rust_ok":true)"},
        {"older", "echo 'cargo 1.96.1 (x)'", R"("rust":"1.96.1","rust_ok":false)"},
        {"next major", "echo 'cargo 2.0.0'", R"("rust":"2.0.0","rust_ok":true)"},
        {"major zero", "echo 'cargo 0.99.0'", R"("rust":"0.99.0","rust_ok":false)"},
        {"two parts", "echo 'cargo 1.97'", R"("rust":null,"rust_ok":false)"},
        {"not a number", "echo 'cargo 1.x.0'", R"("rust":null,"rust_ok":false)"},
        {"leading zero", "echo 'cargo 1.097.0'", R"("rust":"1.97.0","rust_ok":true)"},
        {"suffix", "echo 'cargo 1.97.0-nightly (abc)'", R"("rust":"1.97.0","rust_ok":true)"},
        {"no default tool chain", "echo 'cargo 1.97.0'; echo 'error: no default' >&2; exit 1",
         R"("rust":null,"rust_ok":false)"},
        {"missing", std::nullopt, R"("rust":null,"rust_ok":false)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cargo under CARGO_HOME is removed before each case, so the missing case finds none
        // there, and none on PATH either.
        fs::remove(cargo_home / "bin" / "cargo");
        if (c.cargo) write_script(cargo_home / "bin" / "cargo", *c.cargo);
        EXPECT_EQ(answer_text(), std::string(R"({"winget":true,)") + c.rust + R"(,"cpp":true,"runtime":true})");
    }

    fs::remove(cargo_home / "bin" / "cargo");
    // With CARGO_HOME/bin empty, the cargo on PATH is used instead.
    write_script(bin / "cargo", "echo \"cargo 1.98.0 $RUSTUP_AUTO_INSTALL\"");
    // A compiler that prints only whitespace counts as no compiler, so cpp turns false.
    write_script(bin / "c++", "printf '  \\n\\t'");
    fs::remove(bin / "pkexec");
    EXPECT_EQ(answer_text(), R"({"winget":false,"rust":"1.98.0","rust_ok":true,"cpp":false,"runtime":true})");

    // A silent pkexec, an apt-get failing with 100 and a missing c++ turn neither winget nor cpp
    // back on.
    write_script(bin / "pkexec", "exit 0");
    write_script(bin / "apt-get", "exit 100");
    fs::remove(bin / "c++");
    EXPECT_EQ(answer_text(), R"({"winget":false,"rust":"1.98.0","rust_ok":true,"cpp":false,"runtime":true})");
}

}  // namespace
}  // namespace vantorel::launcher
