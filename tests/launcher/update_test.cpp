/*
 * Tests the launcher's self-update end to end. It covers unpacking zips into marked staging
 * folders, placing the new programs and the new sources, rebasing settings, installing and undoing
 * a whole release against the fake curl, checking for updates and their blockers, restarting into
 * a new launcher, and deleting a previous release's sources. Test zips come from the Python helper
 * in update_fixture.hpp. UpdateWorld builds one copy of a release: the repository
 * G/vantorel-1.1.0, an app folder with old programs and a saved launcher.json, and TMPDIR pointed
 * at a scratch folder. Most tests check both the result and the disk afterwards, so a failure must
 * leave every folder as it was.
 */
#include "launcher/update.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "fake_host.hpp"
#include "launcher/paths.hpp"
#include "launcher/placement.hpp"
#include "launcher/previous.hpp"
#include "launcher/unpack.hpp"
#include "update_fixture.hpp"

namespace vantorel::launcher {
namespace {

namespace fs = std::filesystem;
using testing::BuiltZip;
using testing::make_zip;
using testing::write_text;
using testing::ZipEntry;

// A missing or unreadable file reads as "<missing>", so comparisons show why they failed instead
// of matching an empty file.
std::string read_all(const fs::path& path) {
    auto bytes = read_file(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
}

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    // Keeps only the permission bits (07777 drops the file-type bits); 0 when stat fails.
    return ::stat(path.c_str(), &info) == 0 ? unsigned(info.st_mode & 07777) : 0;
}

// Every name below the folder, relative, sorted.
std::vector<std::string> tree(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // An error, such as a missing folder, ends the listing early; a folder that is absent lists as
    // empty. Folders appear as their own entries too.
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it); it.increment(error))
        names.push_back(fs::relative(it->path(), folder).string());
    // Sorted so that the comparisons do not depend on the order in which the file system lists
    // entries.
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------------------
// Unpacking

TEST(UnpackZip, WritesFilesAndFoldersWithTheirModes) {
    vantorel::testing::ScratchDir scratch;
    fs::path zip = scratch / "a.zip";
    // "./plain" is stored as "plain", and "top/sub" is created even though the zip holds no entry
    // for it.
    make_zip(zip, {{"top/", "", "folder"}, {"top/run", "#!/bin/sh\n", "file", 0755}, {"top/sub/text", "hello"},
                   {"./plain", "x", "file", 0600}});
    fs::path folder = scratch / "out";
    ASSERT_TRUE(unpack_zip(zip, folder));
    // The .vantorel-update marker is written into every folder unpack_zip fills.
    // AStaleStagingFolderGoesOnlyWithItsMarker relies on it.
    EXPECT_EQ(tree(folder), (std::vector<std::string>{".vantorel-update", "plain", "top", "top/run", "top/sub",
                                                      "top/sub/text"}));
    EXPECT_EQ(read_all(folder / "top/sub/text"), "hello");
    EXPECT_EQ(mode_of(folder / "top/run"), 0755u);
    // A stored 0600 comes out as 0644, while 0755 is kept.
    EXPECT_EQ(mode_of(folder / "plain"), 0644u);
}

TEST(UnpackZip, RefusesWhatLeavesTheFolderOrPassesTheLimits) {
    vantorel::testing::ScratchDir scratch;
    // At most 1000 unpacked bytes and 4 entries, small enough for the cases below to pass them.
    UnpackLimits limits{1000, 4};
    struct Case {
        std::vector<ZipEntry> entries;
        std::string error;  // after "{zip}: "
    };
    // Each case must be refused. The byte limit counts the sum over entries: 600 + 600 = 1200
    // exceeds 1000 even though each entry fits. Duplicates are found after names are normalized,
    // so "./twice" collides with "twice".
    const Case cases[] = {
        {{{"ok", "1"}, {"../x", "escaped"}}, "../x: a name outside the folder"},
        {{{"a/../../x", "escaped"}}, "a/../../x: a name outside the folder"},
        {{{"/abs", "escaped"}}, "/abs: a name outside the folder"},
        {{{"./", "", "folder"}}, "./: a name outside the folder"},
        {{{"ok", "1"}, {"link", "/etc/passwd", "symlink", 0777}}, "link: not a file or a folder"},
        {{{"twice", "1"}, {"./twice", "2"}}, "./twice: the name twice"},
        {{{"big", "x", "file", -1, 1001}}, "unpacks to more than 1000 bytes"},
        {{{"a", "x", "file", -1, 600}, {"b", "x", "file", -1, 600}}, "unpacks to more than 1000 bytes"},
        {{{"1", ""}, {"2", ""}, {"3", ""}, {"4", ""}, {"5", ""}}, "holds more than 4 entries"},
    };
    for (const Case& c : cases) {
        fs::path zip = scratch / "bad.zip";
        make_zip(zip, c.entries);
        fs::path folder = scratch / "stage" / "out";
        // Only the parent exists. An empty stage folder afterwards proves a refused unpack removes
        // the output folder it began.
        fs::create_directories(folder.parent_path());
        auto unpacked = unpack_zip(zip, folder, limits);
        ASSERT_FALSE(unpacked) << c.error;
        EXPECT_EQ(unpacked.error().message, zip.string() + ": " + c.error);
        EXPECT_EQ(tree(scratch / "stage"), std::vector<std::string>{}) << c.error;
        EXPECT_FALSE(fs::exists(scratch / "x"));
        // Entries that were refused must also never have been written outside the folder, even
        // briefly.
        EXPECT_FALSE(fs::exists("/abs"));
    }
    // The zip reader reads an entry marked as a fifo as a regular file: it is
    // written as one, never as a special file.
    fs::path zip = scratch / "fifo.zip";
    make_zip(zip, {{"pipe", "", "fifo"}});
    ASSERT_TRUE(unpack_zip(zip, scratch / "fifo", limits));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(scratch / "fifo/pipe")));
    // 4 << 30 is 4294967296 bytes, which prints as whole gibibytes.
    EXPECT_EQ(byte_count_text(std::uint64_t(4) << 30), "4 GiB");
    // A zip that does not exist gives a message starting with its path (rfind at 0 tests the
    // prefix), and no output folder is created.
    EXPECT_EQ(unpack_zip(scratch / "none.zip", scratch / "n").error().message.rfind((scratch / "none.zip").string(), 0),
              0u);
    EXPECT_FALSE(fs::exists(scratch / "n"));
}

TEST(UnpackZip, AStaleStagingFolderGoesOnlyWithItsMarker) {
    vantorel::testing::ScratchDir scratch;
    fs::path zip = scratch / "a.zip";
    make_zip(zip, {{"new", "1"}});
    fs::path marked = scratch / "marked.part";
    write_text(marked / ".vantorel-update", "");
    write_text(marked / "old/file", "stale");
    // A folder carrying the marker counts as this code's own leftover. It is emptied and reused,
    // so "old/file" is gone.
    ASSERT_TRUE(unpack_zip(zip, marked));
    EXPECT_EQ(tree(marked), (std::vector<std::string>{".vantorel-update", "new"}));

    fs::path unmarked = scratch / "unmarked.part";
    write_text(unmarked / "mine", "keep");
    // Without the marker the folder is not taken over: EEXIST is returned and the user's file
    // stays.
    EXPECT_EQ(unpack_zip(zip, unmarked).error().message, unmarked.string() + ": File exists (os error 17)");
    EXPECT_EQ(tree(unmarked), std::vector<std::string>{"mine"});
}

// ---------------------------------------------------------------------------
// Placement

TEST(Placement, NewSourcesFolder) {
    vantorel::testing::ScratchDir scratch;
    fs::path g = scratch / "G";
    fs::create_directories(g / "vantorel-1.1.0");
    // The new folder sits beside the repository and is named vantorel-<version>; a leading "v" on
    // the tag is dropped and a trailing slash on the repository is ignored.
    EXPECT_EQ(*new_sources_folder(g / "vantorel-1.1.0", "v1.2.0"), g / "vantorel-1.2.0");
    EXPECT_EQ(*new_sources_folder(g.string() + "/vantorel-1.1.0/", "1.2.0"), g / "vantorel-1.2.0");
    // A repository already named after the release's version is refused.
    EXPECT_EQ(new_sources_folder(g / "vantorel-1.2.0", "v1.2.0").error().message,
              "your repository holds release v1.2.0's sources, but this launcher says 1.1.0: get the programs of "
              "v1.2.0 from its page");
    // Names are case-sensitive: another spelling is another folder.
    EXPECT_TRUE(new_sources_folder(g / "Vantorel-1.2.0", "v1.2.0"));
    // "1.2.0+b" is refused as a folder name.
    EXPECT_EQ(new_sources_folder(g / "vantorel-1.1.0", "1.2.0+b").error().message,
              "1.2.0+b: no version a folder can be named after");
    // Both the root and an empty path have no parent to put the new folder in.
    EXPECT_EQ(new_sources_folder("/", "1.2.0").error().message, "/: no folder above it");
    EXPECT_EQ(new_sources_folder("", "1.2.0").error().message, ": no folder above it");
    fs::create_directories(g / "vantorel-1.2.0");
    // An existing target folder is never overwritten.
    EXPECT_EQ(new_sources_folder(g / "vantorel-1.1.0", "1.2.0").error().message,
              (g / "vantorel-1.2.0").string() + " already exists: move it away, then look for updates again");
}

TEST(Placement, RebaseSettingsMovesWhatLivedInTheOldRepository) {
    vantorel::testing::ScratchDir scratch;
    std::string o = (scratch / "G/vantorel-1.1.0").string();
    std::string n = (scratch / "G/vantorel-1.2.0").string();
    write_text(n + "/templates/practice.txt", "");
    Settings settings;
    settings.repo = o + "/";
    settings.build = o + "/generated/game/target/release/vantorel";
    settings.sdl = o + "/generated/game/target/release/libSDL3.so.0";
    settings.practice = o + "//templates/./practice.txt";
    settings.hooks = o + "/templates/hooks.txt";
    settings.probes = o + "/probes.txt";
    settings.data = o + "/data";
    settings.layer = (scratch / "G/Vantorel-1.1.0/templates/practice.txt").string();
    // Only repo, build and practice change. The trailing slash and the doubled "//" and "./" do
    // not stop the match. sdl, hooks, probes and data stay exactly as given, and so does layer,
    // whose "Vantorel" spelling differs in case.
    Settings rebased = rebase_settings(settings, settings.repo, n);
    Settings expected = settings;
    expected.repo = n;
    expected.build = n + "/generated/game/target/release/vantorel";
    expected.practice = n + "/templates/practice.txt";
    EXPECT_EQ(rebased, expected);
}

TEST(Placement, ProgramsAreSwappedAndPutBackOnFailure) {
    vantorel::testing::ScratchDir scratch;
    fs::path app = scratch / "app";
    write_text(app / "vantorel-launcher", "old launcher");
    write_text(app / "vantorel-tools", "old tools");
    write_text(app / "libSDL3.so.0", "old sdl");
    write_text(app / "LICENSE.old", "an earlier leftover");
    fs::path zip = scratch / "programs.zip";
    make_zip(zip, {{"vantorel-launcher", "new launcher"}, {"vantorel-tools", "new tools"}, {"LICENSE", "new license"}});
    // The zip holds no SDL library, so libSDL3.so.0 is left alone. The earlier LICENSE.old
    // leftover disappears, and LICENSE gets no .old because there was none before.
    auto placed = install_programs(zip, app);
    ASSERT_TRUE(placed) << placed.error().message;
    // The placed names, in the order launcher, tools, LICENSE, are what undo_programs needs later
    // to put things back.
    EXPECT_EQ(*placed, (PlacedFiles{"vantorel-launcher", "vantorel-tools", "LICENSE"}));
    EXPECT_EQ(tree(app), (std::vector<std::string>{"LICENSE", "libSDL3.so.0", "vantorel-launcher",
                                                   "vantorel-launcher.old", "vantorel-tools", "vantorel-tools.old"}));
    EXPECT_EQ(read_all(app / "vantorel-tools"), "new tools");
    EXPECT_EQ(read_all(app / "vantorel-tools.old"), "old tools");
    // Stored entries without a mode end up 0755 for a program and 0644 for LICENSE.
    EXPECT_EQ(mode_of(app / "vantorel-launcher"), 0755u);
    EXPECT_EQ(mode_of(app / "LICENSE"), 0644u);
    // Undo restores each .old file to its name and removes files that had no earlier copy, such as
    // LICENSE.
    undo_programs(app, *placed);
    EXPECT_EQ(tree(app), (std::vector<std::string>{"libSDL3.so.0", "vantorel-launcher", "vantorel-tools"}));
    EXPECT_EQ(read_all(app / "vantorel-launcher"), "old launcher");

    // A folder where the tools' leftover goes: the launcher, placed first, is put back.
    write_text(app / "vantorel-tools.old/keep", "");
    auto refused = install_programs(zip, app);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with((app / "vantorel-tools").string() + " -> " +
                                                    (app / "vantorel-tools.old").string() + ": "))
        << refused.error().message;
    EXPECT_EQ(read_all(app / "vantorel-launcher"), "old launcher");
    EXPECT_EQ(read_all(app / "vantorel-tools"), "old tools");
    EXPECT_FALSE(fs::exists(app / "vantorel-launcher.old"));
    // .vantorel-programs must not remain after a failed install either.
    EXPECT_FALSE(fs::exists(app / ".vantorel-programs"));

    // The launcher only inside "bin/" does not count; each program must sit at the top of the zip,
    // and each missing one is named.
    const std::pair<std::vector<ZipEntry>, std::string> missing[] = {
        {{{"bin/vantorel-launcher", "x"}, {"vantorel-tools", "x"}}, "vantorel-launcher"},
        {{{"vantorel-launcher", "x"}}, "vantorel-tools"},
    };
    for (const auto& [entries, name] : missing) {
        make_zip(zip, entries);
        EXPECT_EQ(install_programs(zip, app).error().message, zip.string() + ": no " + name + " in it");
        EXPECT_EQ(read_all(app / "vantorel-launcher"), "old launcher");
    }
    fs::remove_all(app / "vantorel-tools.old");
    for (const char* name : {"vantorel-launcher.old", "LICENSE.old", "other.old"}) write_text(app / name, "");
    // Removes the .old copies of the names an update places (launcher, LICENSE) but keeps
    // other.old.
    delete_update_leftovers(app);
    EXPECT_EQ(tree(app), (std::vector<std::string>{"libSDL3.so.0", "other.old", "vantorel-launcher", "vantorel-tools"}));
}

TEST(Placement, SourcesAtTheTopOrInOneFolder) {
    vantorel::testing::ScratchDir scratch;
    fs::path repo = scratch / "G/vantorel-1.1.0";
    fs::create_directories(repo);
    fs::path zip = scratch / "source.zip";
    fs::path n = scratch / "G/vantorel-1.2.0";

    // Sources are recognised by crates/runtime/Cargo.toml at the top of the zip.
    make_zip(zip, {{"crates/runtime/Cargo.toml", "[package]"}, {"README.md", "top"}});
    ASSERT_EQ(*install_sources(zip, "v1.2.0", repo), n);
    EXPECT_EQ(tree(n), (std::vector<std::string>{"README.md", "crates", "crates/runtime", "crates/runtime/Cargo.toml"}));
    // The ".part" staging folder is renamed into place, so none is left.
    EXPECT_FALSE(fs::exists(n.string() + ".part"));
    fs::remove_all(n);

    // Two folders hold sources and "b" comes first in the zip, yet "a" is taken. The stray
    // top-level c.txt is dropped.
    make_zip(zip, {{"b/crates/runtime/Cargo.toml", "b"}, {"a/crates/runtime/Cargo.toml", "a"}, {"c.txt", ""}});
    ASSERT_EQ(*install_sources(zip, "1.2.0", repo), n);
    EXPECT_EQ(read_all(n / "crates/runtime/Cargo.toml"), "a");
    EXPECT_EQ(tree(scratch / "G"), (std::vector<std::string>{"vantorel-1.1.0", "vantorel-1.2.0", "vantorel-1.2.0/crates",
                                                             "vantorel-1.2.0/crates/runtime",
                                                             "vantorel-1.2.0/crates/runtime/Cargo.toml"}));
    fs::remove_all(n);

    make_zip(zip, {{"docs/readme", ""}});
    // Without a sources marker nothing is placed, and G again holds only the old repository.
    EXPECT_EQ(install_sources(zip, "1.2.0", repo).error().message, zip.string() + ": no Vantorel sources in it");
    EXPECT_EQ(tree(scratch / "G"), std::vector<std::string>{"vantorel-1.1.0"});
}

// ---------------------------------------------------------------------------
// The whole update, with the fake curl

TEST(UpdateSizes, MegabytesRoundUpWithoutOverflow) {
    // The sum is rounded up to whole MiB: 1 byte gives 1, 2 × 1048576 gives exactly 2, and 1048577
    // gives 2. With both at 2^64 − 1, the true sum is 2^65 − 2, which does not fit in 64 bits. The
    // expected 2^45 is that sum divided by 2^20 and rounded up.
    const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> cases[] = {
        {1, 0, 1}, {1048576, 1048576, 2}, {1048577, 0, 2}, {0, 0, 0},
        {~std::uint64_t(0), ~std::uint64_t(0), std::uint64_t(1) << 45},
    };
    for (auto [a, b, n] : cases) EXPECT_EQ(download_megabytes(a, b), n) << a << " + " << b;
}

// A release's copy: the repository G/vantorel-1.1.0, the launcher folder app
// with its programs and launcher.json, a temporary folder, and the host.
class UpdateWorld {
public:
    // made() creates the temporary folder before TMPDIR names it. scratch_ is declared before
    // tmp_, so it exists when this initializer runs.
    UpdateWorld() : tmp_("TMPDIR", made(scratch_ / "tmp")) {
        write_text(repo / "crates/runtime/Cargo.toml", "old");
        write_text(repo / "templates/practice.txt", "old");
        write_text(app / "vantorel-launcher", "old launcher");
        write_text(app / "vantorel-tools", "old tools");
        write_text(app / "LICENSE", "old license");
        settings.repo = repo.string();
        settings.data = (scratch_ / "data").string();
        settings.build = (repo / "generated/game/target/release/vantorel").string();
        settings.sdl = (repo / "generated/game/target/release/libSDL3.so.0").string();
        settings.practice = (repo / "templates/practice.txt").string();
        settings.hooks = (repo / "templates/hooks.txt").string();
        settings.probes = (scratch_ / "data/probes.txt").string();
        // The saved text is kept so later checks can prove launcher.json is byte for byte
        // unchanged.
        EXPECT_TRUE(save_settings(app / "launcher.json", settings));
        settings_text = read_all(app / "launcher.json");
        options.host = testing::test_host();
        // 1 MiB and 100 entries leave room for the small test zips.
        options.limits = {1 << 20, 100};
        options.grace = std::chrono::milliseconds(1500);
    }

    static std::string made(const fs::path& folder) {
        fs::create_directories(folder);
        return folder.string();
    }

    // Publishes tag's two zips; `sha` says whether the answer gives their digests.
    void publish(const std::string& tag, const std::vector<ZipEntry>& programs, const std::vector<ZipEntry>& source,
                 bool digests = true) {
        // The tag "v1.2.0" gives "1.2.0", which is used in the asset names.
        std::string version(tag_version(tag));
        std::vector<std::string> assets;
        // Programs first, then sources. sizes follows that order, and the tests read sizes[0] and
        // sizes[1] that way.
        for (auto [kind, entries] : {std::pair{"linux-x64", &programs}, std::pair{"source", &source}}) {
            std::string name = fmt::format("vantorel-{}-{}.zip", version, kind);
            BuiltZip zip = make_zip(curl.serve_path(name), *entries);
            sizes.push_back(zip.size);
            // Either the JSON string "sha256:<hex>" or JSON null, so a release without digests can
            // be published.
            std::string digest = digests ? "\"sha256:" + zip.sha256 + "\"" : "null";
            assets.push_back(testing::asset_members(options.host, tag, name, zip.size, digest));
        }
        // The fake curl picks its answer by the last name in the address, so the release query is
        // served from "latest".
        curl.serve("latest", testing::release_answer(options.host, tag, assets));
    }
    void publish_default(const std::string& launcher = "new launcher") {
        publish("v1.2.0", {{"vantorel-launcher", launcher, "file", 0755}, {"vantorel-tools", "new tools"}},
                {{"vantorel-1.2.0/crates/runtime/Cargo.toml", "new"}, {"vantorel-1.2.0/templates/practice.txt", "new"}});
    }

    // Download folders in the temporary folder (the fake curl's folder lies there too).
    std::size_t downloads_left() const {
        std::size_t count = 0;
        // Any listed path beginning with the prefix counts, including the contents of such a
        // folder; the tests only ever expect zero.
        for (const std::string& name : tree(scratch_ / "tmp")) count += name.starts_with("vantorel-update-");
        return count;
    }

    Result<InstalledUpdate> install() { return install_update(host, options, settings, app / "vantorel-launcher"); }

    std::vector<std::string> events() const {
        std::vector<std::string> texts;
        for (const auto& event : host.events()) texts.push_back(event.name + " " + event.payload);
        return texts;
    }

    // Nothing changed: the old programs, the old launcher.json, no new sources, no downloads.
    void expect_untouched() const {
        EXPECT_EQ(tree(app), (std::vector<std::string>{"LICENSE", "launcher.json", "vantorel-launcher", "vantorel-tools"}));
        EXPECT_EQ(read_all(app / "vantorel-launcher"), "old launcher");
        EXPECT_EQ(read_all(app / "launcher.json"), settings_text);
        // Only the old repository and its two files, so no new sources folder or ".part" folder is
        // left.
        EXPECT_EQ(tree(scratch_ / "G"), (std::vector<std::string>{"vantorel-1.1.0", "vantorel-1.1.0/crates",
                                                                  "vantorel-1.1.0/crates/runtime",
                                                                  "vantorel-1.1.0/crates/runtime/Cargo.toml",
                                                                  "vantorel-1.1.0/templates",
                                                                  "vantorel-1.1.0/templates/practice.txt"}));
        EXPECT_EQ(downloads_left(), 0u);
    }

    vantorel::testing::ScratchDir scratch_;
    testing::EnvironmentValue tmp_;
    // curl is declared after tmp_, so its scratch folder is made under the new TMPDIR. That is why
    // downloads_left filters by name.
    testing::FakeCurl curl;
    testing::FakeHost host;
    fs::path repo = scratch_ / "G/vantorel-1.1.0";
    fs::path app = scratch_ / "app";
    Settings settings;
    std::string settings_text;
    UpdateOptions options;
    std::vector<std::uint64_t> sizes;
};

TEST(InstallUpdate, PlacesTheReleaseAndRebasesTheSettings) {
    UpdateWorld world;
    world.publish_default();
    auto update = world.install();
    ASSERT_TRUE(update) << update.error().message;
    fs::path n = world.scratch_ / "G/vantorel-1.2.0";
    // previous names the old repository, which is kept untouched beside the new sources.
    EXPECT_EQ(update->previous, world.repo.string());
    EXPECT_EQ(update->sources, n);
    EXPECT_EQ(read_all(n / "crates/runtime/Cargo.toml"), "new");
    EXPECT_FALSE(fs::exists(n.string() + ".part"));
    EXPECT_EQ(read_all(world.repo / "crates/runtime/Cargo.toml"), "old");

    Settings expected = world.settings;
    expected.repo = n.string();
    expected.build = (n / "generated/game/target/release/vantorel").string();
    expected.practice = (n / "templates/practice.txt").string();
    // Rebasing gives the same result as in RebaseSettingsMovesWhatLivedInTheOldRepository, and it
    // is saved into launcher.json.
    EXPECT_EQ(load_settings(world.app / "launcher.json").settings, expected);

    EXPECT_EQ(tree(world.app), (std::vector<std::string>{"LICENSE", "launcher.json", "vantorel-launcher",
                                                         "vantorel-launcher.old", "vantorel-tools", "vantorel-tools.old"}));
    EXPECT_EQ(read_all(world.app / "vantorel-tools"), "new tools");
    EXPECT_EQ(mode_of(world.app / "vantorel-tools"), 0755u);
    // The programs zip holds no LICENSE, so the old one stays and gets no .old copy.
    EXPECT_EQ(read_all(world.app / "LICENSE"), "old license");
    EXPECT_EQ(world.downloads_left(), 0u);

    // The megabytes shown are the two zips' sizes summed and rounded up. For example, two zips of
    // a few KiB show "1 MB".
    std::uint64_t mb = download_megabytes(world.sizes[0], world.sizes[1]);
    EXPECT_EQ(world.events(), (std::vector<std::string>{
                                  fmt::format("update \"Downloading Vantorel v1.2.0 ({} MB)\u2026\"", mb),
                                  "update \"Installing Vantorel v1.2.0\u2026\""}));
    // The query, then the programs and the sources, each into the private folder.
    auto runs = world.curl.runs();
    // One query and two downloads. The programs run has 26 arguments, and its first 11 are not
    // checked here.
    ASSERT_EQ(runs.size(), 3u);
    ASSERT_EQ(runs[1].size(), 26u);
    std::vector<std::string> tail(runs[1].begin() + 11, runs[1].end());
    // The --output value is the 14th of the 15 trailing arguments. It lies in a vantorel-update-
    // folder under TMPDIR and is named after the tag, not the version.
    std::string output = tail[13];
    EXPECT_TRUE(output.starts_with((world.scratch_ / "tmp/vantorel-update-").string())) << output;
    EXPECT_TRUE(output.ends_with("/vantorel-v1.2.0-linux-x64.zip")) << output;
    EXPECT_EQ(tail, (std::vector<std::string>{"--retry", "2", "--connect-timeout", "30", "--max-time", "1800",
                                              "--retry-max-time", "1800", "--speed-limit", "1024", "--speed-time", "60",
                                              "--output", output,
                                              "https://127.0.0.1:9/ada/vantorel/releases/download/v1.2.0/vantorel-1.2.0-linux-x64.zip"}));
    // Index 24 is 11 + 13, the same --output position in the sources download.
    EXPECT_TRUE(runs[2][24].ends_with("/vantorel-v1.2.0-source.zip"));

    // Undo must restore the programs and launcher.json and remove the new sources, leaving the
    // copy as the fixture built it.
    undo_update(*update);
    world.expect_untouched();
}

TEST(InstallUpdate, FailuresLeaveTheCopyAsItWas) {
    struct Case {
        const char* what;
        std::function<void(UpdateWorld&)> spoil;
        std::string error;  // a prefix
        std::size_t curl_runs;
    };
    std::string programs_url = "https://127.0.0.1:9/ada/vantorel/releases/download/v1.2.0/vantorel-1.2.0-linux-x64.zip";
    // The curl run counts show when each failure stops the update. The programs zip is fetched and
    // checked first: a flipped byte with the same size fails on SHA-256 after 2 runs, and a failed
    // download stops at 2. The sources size check, the settings write and the programs swap fail
    // only after all 3 runs. An empty expected prefix accepts any message.
    const Case cases[] = {
        {"other bytes, same size",
         [](UpdateWorld& w) {
             std::string bytes = read_all(w.curl.serve_path("vantorel-1.2.0-linux-x64.zip"));
             // Flipping one bit keeps the size, so only the digest check can catch it.
             bytes.back() ^= 1;
             write_text(w.curl.serve_path("vantorel-1.2.0-linux-x64.zip"), bytes);
         },
         programs_url + ": its SHA-256 is not the one GitHub gives (", 2},
        {"another size",
         [](UpdateWorld& w) { write_text(w.curl.serve_path("vantorel-1.2.0-source.zip"), "short"); },
         "https://127.0.0.1:9/ada/vantorel/releases/download/v1.2.0/vantorel-1.2.0-source.zip: 5 bytes received, ", 3},
        {"the programs download fails",
         [](UpdateWorld& w) { w.curl.refuse("vantorel-1.2.0-linux-x64.zip", "curl: (28) Operation timed out\n"); },
         "curl: (28) Operation timed out", 2},
        {"a folder in place of launcher.json",
         [](UpdateWorld& w) {
             fs::remove(w.app / "launcher.json");
             write_text(w.app / "launcher.json/x", "");
         },
         "{A}/launcher.json: Is a directory (os error 21)", 3},
        {"the tools' leftover is a folder",
         [](UpdateWorld& w) { write_text(w.app / "vantorel-tools.old/keep", ""); },
         "{A}/vantorel-tools -> {A}/vantorel-tools.old: ", 3},
        {"a sources zip reaching outside",
         [](UpdateWorld& w) {
             UpdateWorld& world = w;
             // Publishes again under the same tag, replacing both zips and the answer that
             // publish_default served.
             world.publish("v1.2.0", {{"vantorel-launcher", "x"}, {"vantorel-tools", "y"}},
                           {{"crates/runtime/Cargo.toml", ""}, {"../escaped", "x"}});
         },
         "", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateWorld world;
        world.publish_default();
        c.spoil(world);
        // When launcher.json is a folder there is no text to keep, and the empty string skips the
        // check at the end.
        std::string json_before = fs::is_directory(world.app / "launcher.json") ? "" : read_all(world.app / "launcher.json");
        auto update = world.install();
        ASSERT_FALSE(update);
        std::string error = c.error;
        // Each "{A}" is replaced with this world's app folder.
        for (std::size_t at; (at = error.find("{A}")) != std::string::npos;) error.replace(at, 3, world.app.string());
        EXPECT_TRUE(update.error().message.starts_with(error)) << update.error().message;
        EXPECT_EQ(world.curl.runs().size(), c.curl_runs);
        EXPECT_EQ(read_all(world.app / "vantorel-launcher"), "old launcher");
        EXPECT_EQ(read_all(world.app / "vantorel-tools"), "old tools");
        EXPECT_FALSE(fs::exists(world.app / "vantorel-launcher.old"));
        EXPECT_FALSE(fs::exists(world.scratch_ / "G/vantorel-1.2.0"));
        EXPECT_FALSE(fs::exists(world.scratch_ / "G/vantorel-1.2.0.part"));
        EXPECT_FALSE(fs::exists(world.scratch_ / "G/escaped"));
        EXPECT_FALSE(fs::exists(world.app / ".vantorel-programs"));
        EXPECT_EQ(world.downloads_left(), 0u);
        if (!json_before.empty()) EXPECT_EQ(read_all(world.app / "launcher.json"), json_before);
        auto events = world.events();
        ASSERT_GE(events.size(), 1u);
        // Every case here fails after the download started, so the download event was always sent
        // first.
        EXPECT_TRUE(events[0].starts_with("update \"Downloading Vantorel v1.2.0 ("));
    }
}

TEST(InstallUpdate, RefusedBeforeAnyDownload) {
    UpdateWorld world;
    world.publish("v1.2.0", {{"vantorel-launcher", "x"}, {"vantorel-tools", "y"}}, {{"crates/runtime/Cargo.toml", ""}},
                  false);
    EXPECT_EQ(world.install().error().message,
              "release v1.2.0 gives no SHA-256 for vantorel-1.2.0-linux-x64.zip: get it from "
              "https://127.0.0.1:9/ada/vantorel/releases/tag/v1.2.0");
    fs::create_directories(world.scratch_ / "G/vantorel-1.2.0");
    // Checked before any download, like the missing digest above.
    EXPECT_EQ(world.install().error().message, (world.scratch_ / "G/vantorel-1.2.0").string() +
                                                   " already exists: move it away, then look for updates again");
    fs::remove(world.scratch_ / "G/vantorel-1.2.0");
    // A latest release of v1.1.0 offers nothing newer.
    world.publish("v1.1.0", {}, {});
    EXPECT_EQ(world.install().error().message, "this is the latest version");
    world.settings.repo = "relative/vantorel";
    EXPECT_EQ(world.install().error().message,
              "the repository (Setup, step 1) is not set, or holds no Vantorel sources: the new sources go next to it");
    // Three queries for four install calls: the relative repository is refused before the host is
    // asked. Nothing was ever downloaded or changed.
    EXPECT_EQ(world.curl.runs().size(), 3u);
    EXPECT_TRUE(world.events().empty());
    world.expect_untouched();
}

TEST(UpdateBlocker, LauncherInsideSourcesOrAGitClone) {
    vantorel::testing::ScratchDir scratch;
    fs::path sources = scratch / "src";
    write_text(sources / "crates/runtime/Cargo.toml", "");
    fs::path program = sources / "target/release/vantorel-launcher";
    Settings settings;
    // A launcher below a folder holding crates/runtime/Cargo.toml is blocked, even with empty
    // settings.
    EXPECT_EQ(*update_blocker(program, settings),
              "this launcher is inside Vantorel's sources (" + sources.string() +
                  "): keep a release's programs in a folder of their own, or get the new version from its page");
    fs::create_directories(sources / ".git");
    // The same launcher inside a folder with .git gets the Git advice instead.
    EXPECT_EQ(*update_blocker(program, settings),
              "this launcher was built in a Git clone: update the clone with git pull, then build the tools and the "
              "game again");
    settings.repo = sources.string();
    // A launcher outside the sources is still blocked when the repository setting points at a Git
    // clone.
    EXPECT_EQ(*update_blocker(scratch / "app/vantorel-launcher", settings),
              "your repository is a Git clone: update it with git pull, then get the new programs from the release's "
              "page");
    fs::remove(sources / ".git");
    // With .git gone, the launcher lies outside the sources and nothing blocks the update.
    EXPECT_FALSE(update_blocker(scratch / "app/vantorel-launcher", settings));
}

TEST(CheckUpdate, AnswersTheReleaseAndWhatBlocksIt) {
    UpdateWorld world;
    fs::path program = world.app / "vantorel-launcher";
    auto text = [&](const Settings& settings) {
        auto answer = check_update(world.options, settings, program);
        if (!answer) return "error: " + answer.error().message;
        std::string out;
        // Serialised compactly so each answer can be compared as one line of JSON.
        write_json_compact(*answer, false, out);
        return out;
    };
    // A tag without "v" still counts as the current version 1.1.0, so the release is null.
    world.curl.serve("latest", testing::release_answer(world.options.host, "1.1.0", {}));
    Settings unset;
    // A blocker is reported even when there is no newer release.
    EXPECT_EQ(text(unset), R"({"version":"1.1.0","release":null,"blocker":"the repository (Setup, step 1) is not set, )"
                           R"(or holds no Vantorel sources: the new sources go next to it"})");
    EXPECT_EQ(text(world.settings), R"({"version":"1.1.0","release":null,"blocker":null})");
    world.publish("v1.2.0", {}, {}, false);
    std::string with_release = text(world.settings);
    // Release details come with a blocker when digests are missing; only the start and the end are
    // compared.
    EXPECT_TRUE(with_release.starts_with(R"({"version":"1.1.0","release":{"tag":"v1.2.0",)")) << with_release;
    EXPECT_TRUE(with_release.ends_with(R"("blocker":"release v1.2.0 gives no SHA-256 for vantorel-1.2.0-linux-x64.zip: )"
                                       R"(get it from https://127.0.0.1:9/ada/vantorel/releases/tag/v1.2.0"})"))
        << with_release;
    fs::create_directories(world.scratch_ / "G/vantorel-1.2.0");
    EXPECT_TRUE(text(world.settings).ends_with(" already exists: move it away, then look for updates again\"}"));
    world.curl.refuse("latest", "curl: (6) Could not resolve host\n");
    // A failed query becomes an error, not an answer. The message is curl's standard error without
    // its trailing newline.
    EXPECT_EQ(text(world.settings), "error: curl: (6) Could not resolve host");
}

// ---------------------------------------------------------------------------
// Restart

TEST(RestartIntoUpdate, ANewLauncherThatStopsAtOnceIsUndone) {
    UpdateWorld world;
    // The new launcher is a script that exits with code 1 at once.
    world.publish_default("#!/bin/sh\nexit 1\n");
    // apply_update returns before the restart is decided, and busy stays set while it runs.
    ASSERT_TRUE(apply_update(world.host, world.options, world.settings, world.app / "vantorel-launcher"));
    EXPECT_TRUE(world.host.busy.load());
    // A second apply is refused while the first holds busy.
    EXPECT_EQ(apply_update(world.host, world.options, world.settings, world.app / "vantorel-launcher").error().message,
              "a game or a setup step is running");
    ASSERT_TRUE(world.host.wait_for([&] {
        const auto& events = world.host.events_locked();
        return !events.empty() && events.back().name == "update-failed";
    }));
    auto events = world.host.events();
    // The failure event undoes the whole update and gives busy back; no exit is asked of the host.
    EXPECT_EQ(events.back().payload, "\"the new launcher stopped at its start (exit code: 1): the update is undone\"");
    EXPECT_FALSE(events.back().busy);
    EXPECT_FALSE(world.host.busy.load());
    EXPECT_TRUE(world.host.exits().empty());
    world.expect_untouched();
}

TEST(RestartIntoUpdate, ANewLauncherThatStaysUpTakesOver) {
    UpdateWorld world;
    fs::path seen = world.scratch_ / "seen";
    // The script records its first two arguments and its working folder, then stays up for 3 s,
    // longer than the 1500 ms options.grace.
    world.publish_default(fmt::format("#!/bin/sh\nprintf '%s %s %s' \"$1\" \"$2\" \"$PWD\" > '{}'\nsleep 3\n",
                                      seen.string()));
    ASSERT_TRUE(apply_update(world.host, world.options, world.settings, world.app / "vantorel-launcher"));
    // Waits up to 20 s for the host to be asked to exit.
    ASSERT_TRUE(world.host.wait_for([&] { return !world.host.exits_locked().empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(world.host.exits(), std::vector<int>{0});
    EXPECT_TRUE(world.host.busy.load());
    // The new launcher is started with "--updated-from <old repository>" in the app folder.
    EXPECT_EQ(read_all(seen), "--updated-from " + world.repo.string() + " " + world.app.string());
    // The old launcher stays as .old after the takeover.
    EXPECT_TRUE(fs::exists(world.app / "vantorel-launcher.old"));
}

// ---------------------------------------------------------------------------
// Previous sources

class PreviousWorld {
public:
    // p is the previous release's sources and r the current repository with a built game. Each
    // case spoils one condition.
    PreviousWorld() {
        write_text(p / "crates/runtime/Cargo.toml", "");
        write_text(r / "crates/runtime/Cargo.toml", "");
        write_text(r / "generated/game/target/release/vantorel", "");
        settings.repo = r.string();
        settings.data = (scratch / "data").string();
    }
    std::string check() {
        // An empty string means the check passed.
        auto checked = check_previous_sources(settings, p.string(), settings.repo);
        return checked ? "" : checked.error().message;
    }
    vantorel::testing::ScratchDir scratch;
    fs::path p = scratch / "G/vantorel-1.1.0";
    fs::path r = scratch / "G/vantorel-1.2.0";
    Settings settings;
};

TEST(DeletePrevious, RefusesUnlessItIsSafe) {
    const std::string no_previous = " is no previous release's sources next to the repository";
    struct Case {
        const char* what;
        std::function<void(PreviousWorld&)> spoil;
        std::string error;  // with {P} for the previous folder
    };
    // Refused cases include a repository equal to P (a trailing slash does not hide it), a parent
    // spelled with another case, a .git entry, no sources marker, a relative hooks setting, and an
    // SDL path whose ".." still stays inside P. A save path through a link into P is refused and
    // shown as written. A link to nothing, or a name only beginning with P's, passes.
    const Case cases[] = {
        {"P is R", [](PreviousWorld& w) { w.settings.repo = w.p.string() + "/"; }, "{P}" + no_previous},
        {"another parent", [](PreviousWorld& w) {
             w.r = w.scratch / "g/vantorel-1.2.0";
             write_text(w.r / "generated/game/target/release/vantorel", "");
             w.settings.repo = w.r.string();
         }, "{P}" + no_previous},
        {"a Git clone", [](PreviousWorld& w) { write_text(w.p / ".git", ""); }, "{P}" + no_previous},
        {"no sources", [](PreviousWorld& w) { fs::remove(w.p / "crates/runtime/Cargo.toml"); }, "{P}" + no_previous},
        {"a relative setting", [](PreviousWorld& w) { w.settings.hooks = "templates/hooks.txt"; },
         "{P} holds your hooks file (templates/hooks.txt): move it out first"},
        {"the SDL library inside", [](PreviousWorld& w) { w.settings.sdl = w.p.string() + "/generated/../x/libSDL3.so.0"; },
         "{P} holds your SDL3 library ({P}/generated/../x/libSDL3.so.0): move it out first"},
        {"through a link from outside", [](PreviousWorld& w) {
             fs::create_directory_symlink(w.p / "crates", w.scratch / "link");
             w.settings.save = (w.scratch / "link/runtime").string();
         }, "{P} holds your save folder ({S}/link/runtime): move it out first"},
        {"a link that leads nowhere", [](PreviousWorld& w) {
             fs::create_directory_symlink(w.p / "nothing", w.scratch / "link");
             w.settings.save = (w.scratch / "link/x").string();
         }, ""},
        {"a name that only begins like P", [](PreviousWorld& w) { w.settings.cache = w.p.string() + "-old/x"; }, ""},
        {"no game built in R", [](PreviousWorld& w) { fs::remove(w.r / "generated/game/target/release/vantorel"); },
         "the game is not built in {R} yet: build it (Setup), then delete the previous sources"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PreviousWorld world;
        c.spoil(world);
        std::string expected = c.error;
        for (auto [key, value] : {std::pair{std::string("{P}"), world.p.string()},
                                  std::pair{std::string("{R}"), world.r.string()},
                                  std::pair{std::string("{S}"), world.scratch.path().string()}}) {
            // Each placeholder is replaced everywhere it appears.
            for (std::size_t at; (at = expected.find(key)) != std::string::npos;) expected.replace(at, key.size(), value);
        }
        EXPECT_EQ(world.check(), expected);
        // A refusal leaves P in place, while a passing check leaves P gone.
        EXPECT_EQ(fs::exists(world.p), !expected.empty());
    }
}

TEST(DeletePrevious, DeletesTheTreeButNotWhatItsLinksReach) {
    PreviousWorld world;
    write_text(world.scratch / "outside.txt", "keep");
    // A link to a file outside P: only the link may be removed, never outside.txt.
    fs::create_symlink(world.scratch / "outside.txt", world.p / "link");
    // "up" leads to the scratch root, which holds P and R themselves; following it while deleting
    // would remove R too.
    fs::create_directory_symlink(world.scratch.path(), world.p / "up");
    // Gives the host a settings file next to its program, holding this world's settings.
    write_text(world.scratch / "launcher/launcher.json", settings_file_text(world.settings));
    testing::FakeHost host;
    host.program = world.scratch / "launcher/vantorel-launcher";
    // Deleting is refused unless the host was started by an update.
    EXPECT_EQ(delete_previous(host).error().message, "this launcher was not started by an update");
    host.updated_from = world.p.string();
    host.busy.store(true);
    // A running game, setup step or update also refuses it, and busy stays as it was.
    EXPECT_EQ(delete_previous(host).error().message, "a game, a setup step or an update is running");
    host.busy.store(false);
    ASSERT_TRUE(delete_previous(host));
    EXPECT_FALSE(fs::exists(world.p));
    EXPECT_EQ(read_all(world.scratch / "outside.txt"), "keep");
    EXPECT_TRUE(fs::exists(world.r / "crates/runtime/Cargo.toml"));
    // A successful deletion leaves busy cleared.
    EXPECT_FALSE(host.busy.load());
    // With P gone, a second call fails the previous-sources check.
    EXPECT_EQ(delete_previous(host).error().message, world.p.string() + " is no previous release's sources next to the repository");
}

}  // namespace
}  // namespace vantorel::launcher
