/*
 * Tests release lookup against a host that publishes releases. is_newer_version compares version
 * tags, and is_plain_name and is_release_page check tags and page addresses. choose_release parses
 * the host's latest-release JSON into an UpdateRelease holding a programs zip and a source zip.
 * query_latest_release fetches that JSON with curl, open_release hands a page to xdg-open, and
 * download_asset fetches a zip. Answers come from the release_answer and asset_members fixtures
 * for test_host. FakeCurl records curl's arguments and serves canned output. HttpsHost runs a real
 * python3 HTTPS server so that real curl is exercised end to end.
 */
#include "launcher/release.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "launcher/platform/process.hpp"
#include "launcher/update.hpp"
#include "run_program.hpp"
#include "update_fixture.hpp"

namespace vantorel::launcher {
namespace {

using testing::asset_members;
using testing::release_answer;
using testing::test_host;

// Each tag is compared with "1.1.0". A leading v or V and surrounding blanks are ignored, and a
// pre-release of 1.2.0 counts as newer. Two parts, non-numbers and empty parts are rejected, and
// leading zeros are accepted. 18446744073709551616 is 2^64, one past the largest unsigned 64-bit
// value, so it counts as not newer.
TEST(ReleaseVersions, NewerOnlyByThreeNumbers) {
    const std::pair<const char*, bool> cases[] = {
        {"1.1.0", false},        {"v1.1.0", false},       {"V1.1.0", false},  {" v1.1.0\u00a0", false},
        {"1.2.0-rc.1", true},    {"v1.2.0-rc.1", true},   {"1.2", false},     {"1.2.x", false},
        {"1.1.10", true},        {"vv2.0.0", true},       {"2.0.0+build.5", true}, {"1.0.9", false},
        {"1..2", false},         {"18446744073709551616.0.0", false}, {"001.002.000", true},
    };
    for (auto [tag, newer] : cases) EXPECT_EQ(is_newer_version(tag, "1.1.0"), newer) << tag;
    // A current version with only two numbers makes the comparison false even for a clearly larger
    // tag.
    EXPECT_FALSE(is_newer_version("2.0.0", "1.1"));
}

TEST(ReleaseVersions, PlainNamesAndReleasePages) {
    // An empty name counts as plain, while '+' and a space do not.
    EXPECT_TRUE(is_plain_name(""));
    EXPECT_TRUE(is_plain_name("v1.2.0-rc.1"));
    EXPECT_FALSE(is_plain_name("2.0.0+build.5"));
    EXPECT_FALSE(is_plain_name("1.2 0"));
    ReleaseHost host = test_host();
    std::string prefix = host.page() + "/releases/";
    // Only pages under the host's /releases/tag path pass, and a doubled slash is tolerated. Dot
    // segments, query, fragment, percent escapes, blanks and an owner spelled in another case are
    // all rejected.
    const std::pair<std::string, bool> pages[] = {
        {prefix + "tag/v1.2.0", true}, {prefix + "tag//v1.2.0_x", true}, {prefix, false},
        {prefix + "tag/../x", false},  {prefix + "./x", false},         {prefix + "tag/v1?x", false},
        {prefix + "tag/v1#x", false},  {prefix + "tag/v%31", false},    {prefix + "tag/v 1", false},
        {"https://127.0.0.1:9/Ada/vantorel/releases/tag/v1", false},
    };
    for (const auto& [url, ok] : pages) EXPECT_EQ(is_release_page(host, url), ok) << url;
}

// Chosen runs choose_release with current version "1.1.0". error() gives "" on success, so
// failures can be compared as plain strings.
struct Chosen {
    ReleaseAnswer answer;
    explicit Chosen(const std::string& text) : answer(choose_release(test_host(), text, "1.1.0")) {}
    std::string error() const { return answer ? "" : answer.error().message; }
};

// Builds an answer with the programs zip (size 10, given digest) and the source zip (size 20, no
// digest), both under the given tag.
std::string both_assets(const std::string& tag, const std::string& version, const std::string& digest) {
    ReleaseHost host = test_host();
    return release_answer(host, tag,
                          {asset_members(host, tag, "vantorel-" + version + "-linux-x64.zip", 10, digest),
                           asset_members(host, tag, "vantorel-" + version + "-source.zip", 20, "null")});
}

TEST(ReleaseAnswer, ChoosesTheNewerReleaseAndItsZips) {
    ReleaseHost host = test_host();
    Chosen rc(both_assets("v1.2.0-rc.1", "1.2.0-rc.1", "null"));
    ASSERT_TRUE(rc.answer) << rc.error();
    // The outer truth means the answer parsed, and the inner truth means a newer release was
    // found.
    ASSERT_TRUE(*rc.answer);
    const UpdateRelease& release = **rc.answer;
    EXPECT_EQ(release.tag, "v1.2.0-rc.1");
    EXPECT_EQ(release.programs.url, host.page() + "/releases/download/v1.2.0-rc.1/vantorel-1.2.0-rc.1-linux-x64.zip");
    EXPECT_EQ(release.source.size, 20u);
    std::string text;
    // The serialized release keeps the member order tag, page, programs, source, and writes a
    // missing digest as null.
    write_json_compact(update_release_json(release), false, text);
    EXPECT_EQ(text, R"({"tag":"v1.2.0-rc.1","page":"https://127.0.0.1:9/ada/vantorel/releases/tag/v1.2.0-rc.1",)"
                    R"("programs":{"url":"https://127.0.0.1:9/ada/vantorel/releases/download/v1.2.0-rc.1/vantorel-1.2.0-rc.1-linux-x64.zip","size":10,"sha256":null},)"
                    R"("source":{"url":"https://127.0.0.1:9/ada/vantorel/releases/download/v1.2.0-rc.1/vantorel-1.2.0-rc.1-source.zip","size":20,"sha256":null}})");

    // The zip name uses "2.0.0" while the URL keeps "vv2.0.0", so the expected file name is built
    // from the tag with its leading v's removed.
    Chosen vv(both_assets("vv2.0.0", "2.0.0", "null"));
    ASSERT_TRUE(vv.answer && *vv.answer) << vv.error();
    EXPECT_TRUE((*vv.answer)->programs.url.ends_with("/vv2.0.0/vantorel-2.0.0-linux-x64.zip"));

    // Not newer: nothing else of the answer is looked at.
    Chosen same(release_answer(host, "v1.1.0", {}));
    ASSERT_TRUE(same.answer);
    EXPECT_FALSE(*same.answer);
    // 2.0.0+build.5 is newer but not a plain name, so the release is refused.
    EXPECT_EQ(Chosen(both_assets("2.0.0+build.5", "2.0.0+build.5", "null")).error(),
              "release 2.0.0+build.5: not one of https://127.0.0.1:9/ada/vantorel's");
}

// Only "sha256:" plus 64 hex digits yields a digest, and uppercase hex is lowercased. Any other
// digest text leaves it empty but still chooses the release.
TEST(ReleaseAnswer, DigestsAreSha256OrNothing) {
    std::string hex(64, 'a');
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"\"sha256:" + std::string(64, 'A') + "\"", hex},
        {"\"sha256:" + hex + "\"", hex},
        {"null", std::nullopt},
        {"\"sha512:" + hex + "\"", std::nullopt},
        {"\"sha256:" + std::string(63, 'a') + "\"", std::nullopt},
        {"\"SHA256:" + hex + "\"", std::nullopt},
        {"\"sha256:" + std::string(63, 'a') + "g\"", std::nullopt},
    };
    for (const auto& [digest, sha] : cases) {
        Chosen chosen(both_assets("1.2.0", "1.2.0", digest));
        ASSERT_TRUE(chosen.answer && *chosen.answer) << chosen.error();
        EXPECT_EQ((*chosen.answer)->programs.sha256, sha) << digest;
    }
    // No digest member at all.
    ReleaseHost host = test_host();
    std::string url = host.page() + "/releases/download/1.2.0/";
    // This asset lacks the digest member entirely, which must read the same as null.
    Chosen absent(release_answer(host, "1.2.0",
                                 {R"("name":"vantorel-1.2.0-linux-x64.zip","size":1,"browser_download_url":")" + url +
                                      R"(vantorel-1.2.0-linux-x64.zip")",
                                  asset_members(host, "1.2.0", "vantorel-1.2.0-source.zip", 2, "null")}));
    ASSERT_TRUE(absent.answer && *absent.answer) << absent.error();
    EXPECT_FALSE((*absent.answer)->programs.sha256);
}

TEST(ReleaseAnswer, MissingZipsNameTheProgramsFirst) {
    ReleaseHost host = test_host();
    std::string page = host.page() + "/releases/tag/1.2.0";
    // The programs zip is looked for before the source zip, and the message points to the release
    // page.
    EXPECT_EQ(Chosen(release_answer(host, "1.2.0", {})).error(),
              "release 1.2.0 has no vantorel-1.2.0-linux-x64.zip: get it from " + page);
    // The right name at another repository's address does not count.
    std::string elsewhere = R"("name":"vantorel-1.2.0-linux-x64.zip","size":1,"digest":null,)"
                            R"("browser_download_url":"https://127.0.0.1:9/eve/vantorel/releases/download/1.2.0/vantorel-1.2.0-linux-x64.zip")";
    // The download URL must lie under this host's owner and repository, and an otherwise right
    // name elsewhere is treated as missing.
    EXPECT_EQ(Chosen(release_answer(host, "1.2.0",
                                    {elsewhere, asset_members(host, "1.2.0", "vantorel-1.2.0-source.zip", 2, "null")}))
                  .error(),
              "release 1.2.0 has no vantorel-1.2.0-linux-x64.zip: get it from " + page);
    EXPECT_EQ(Chosen(release_answer(host, "1.2.0",
                                    {asset_members(host, "1.2.0", "vantorel-1.2.0-linux-x64.zip", 2, "null")}))
                  .error(),
              "release 1.2.0 has no vantorel-1.2.0-source.zip: get it from " + page);
}

TEST(ReleaseAnswer, FaultsOfTheAnswer) {
    ReleaseHost host = test_host();
    // Size values are checked against the unsigned 64-bit type before any release check.
    auto with_size = [&](const std::string& size) {
        return release_answer(host, "1.2.0",
                              {R"("name":"a","browser_download_url":"b","size":)" + size});
    };
    const std::pair<std::string, std::string> cases[] = {
        {with_size("-1"), "invalid value: integer `-1`, expected u64"},
        {with_size("1.5"), "invalid type: floating point `1.5`, expected u64"},
        {with_size("\"1\""), "invalid type: string \"1\", expected u64"},
        {R"({"tag_name":"1.2.0","assets":[]})", "missing field `html_url`"},
        {R"({"tag_name":"1.2.0","html_url":"x","assets":null})", "invalid type: null, expected a sequence"},
        {release_answer(host, "1.2.0", {}) + " x", "trailing characters"},
        {R"({"tag_name":"1.2.0","tag_name":"1.3.0","html_url":"x","assets":[]})", "duplicate field `tag_name`"},
        {"[]", "invalid type: sequence, expected struct Answer"},
    };
    for (const auto& [text, fault] : cases) {
        std::string error = Chosen(text).error();
        // Each parse fault is prefixed with "GitHub's answer: " and followed by its line and
        // column.
        EXPECT_TRUE(error.starts_with("GitHub's answer: " + fault + " at line 1 column ")) << error;
    }
}

// Unknown members of any JSON type, nested arrays and a float among them, are skipped without
// error.
TEST(ReleaseAnswer, ReadsTheHostsFullRecord) {
    ReleaseHost host = test_host();
    std::string asset_extra = R"("url":"https://127.0.0.1:9/api/assets/1","id":1,"node_id":"RA_1","label":null,)"
                              R"("uploader":{"login":"ada","id":2,"site_admin":false},"content_type":"application/zip",)"
                              R"("state":"uploaded","download_count":12,"created_at":"2026-01-01T00:00:00Z",)";
    std::string answer = release_answer(
        host, "v1.2.0",
        {asset_extra + asset_members(host, "v1.2.0", "vantorel-1.2.0-linux-x64.zip", 10, "\"sha256:" + std::string(64, 'b') + "\""),
         asset_extra + asset_members(host, "v1.2.0", "vantorel-1.2.0-source.zip", 20, "null")},
        R"("url":"x","id":3,"author":{"login":"ada","type":"User"},"draft":false,"prerelease":false,)"
        R"("created_at":"2026-01-01T00:00:00Z","tarball_url":null,"body":"What\u2019s new:\n- more",)"
        R"("reactions":{"+1":3,"laugh":[1,2,{"x":null}]},"mentions_count":1.5e3,)");
    Chosen chosen(answer);
    ASSERT_TRUE(chosen.answer && *chosen.answer) << chosen.error();
    EXPECT_EQ((*chosen.answer)->programs.sha256, std::string(64, 'b'));
}

TEST(ReleaseQuery, AsksOnceWithTheCommonArguments) {
    testing::FakeCurl curl;
    ReleaseHost host = test_host();
    // Blanks around the body are tolerated, and 1.0.0 is not newer, so the result is a successful
    // empty answer.
    curl.serve("latest", " \r\n" + release_answer(host, "1.0.0", {}) + "\n\t");
    auto answer = query_latest_release(host);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_FALSE(*answer);
    // HTTPS is enforced for redirects too, with a 20 s limit and GitHub's JSON media type, at api
    // + /repos/<owner>/<repo>/releases/latest.
    std::vector<std::string> expected = {
        "-q", "--fail", "--silent", "--show-error", "--location", "--proto", "=https", "--proto-redir", "=https",
        "--user-agent", "Vantorel-launcher", "--max-time", "20", "--header", "Accept: application/vnd.github+json",
        "https://127.0.0.1:9/api/repos/ada/vantorel/releases/latest"};
    // One run shows there is no retry or second request.
    ASSERT_EQ(curl.runs().size(), 1u);
    EXPECT_EQ(curl.runs()[0], expected);
}

TEST(ReleaseQuery, ErrorStatusesOfTheHost) {
    testing::FakeCurl curl;
    ReleaseHost host = test_host();
    // A 404 becomes a message saying no release is visible. Other failures pass curl's trimmed
    // standard error on, or the exit code when that is empty.
    curl.refuse("latest", "curl: (22) The requested URL returned error: 404\n");
    EXPECT_EQ(query_latest_release(host).error().message,
              "no release is published at https://127.0.0.1:9/ada/vantorel yet, or the repository is private");
    curl.refuse("latest", "  curl: (22) The requested URL returned error: 403\n");
    EXPECT_EQ(query_latest_release(host).error().message, "curl: (22) The requested URL returned error: 403");
    curl.refuse("latest", "");
    EXPECT_EQ(query_latest_release(host).error().message, "curl ended with exit code: 22");
}

TEST(ReleaseQuery, OpenReleaseOnlyOpensTheProjectsPages) {
    ReleaseHost host = test_host();
    // A URL that fails is_release_page is refused before anything is started.
    EXPECT_EQ(open_release(host, host.page() + "/releases/").error().message,
              "not a release page of https://127.0.0.1:9/ada/vantorel: https://127.0.0.1:9/ada/vantorel/releases/");
    vantorel::testing::ScratchDir scratch;
    // The scratch folder comes first on PATH, so the fake xdg-open is found instead of any real
    // one.
    testing::EnvironmentValue path("PATH", scratch.path().string() + ":/usr/bin:/bin");
    // Writing to .part and then renaming makes .called appear only once it is complete.
    testing::write_script(scratch.path() / "xdg-open", "printf '%s' \"$1\" > \"$0.part\"; mv \"$0.part\" \"$0.called\"");
    ASSERT_TRUE(open_release(host, host.page() + "/releases/tag/v1.2.0"));
    // open_release can return before the opener has run, so the test waits for its file.
    ASSERT_TRUE(testing::wait_for_file(scratch.path() / "xdg-open.called"));
    std::ifstream called(scratch.path() / "xdg-open.called");
    std::string url;
    std::getline(called, url);
    EXPECT_EQ(url, host.page() + "/releases/tag/v1.2.0");
}

// A release host over HTTPS on 127.0.0.1, with a certificate made for the test
// and trusted by curl through CURL_CA_BUNDLE.
class HttpsHost {
public:
    // scratch_ is declared before bundle_ and so is built first, which lets this initializer use
    // its path. CURL_CA_BUNDLE then points curl at the test certificate for the host's lifetime.
    HttpsHost() : bundle_("CURL_CA_BUNDLE", (scratch_ / "cert.pem").string()) {
        auto made = vantorel::testing::run_program(
            {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", (scratch_ / "key.pem").string(), "-out",
             (scratch_ / "cert.pem").string()});
        if (made.exit_code != 0) throw std::runtime_error("openssl: " + made.err);
        std::filesystem::create_directories(files());
        platform::StartOptions options;
        options.program = "python3";
        options.args = {std::string(VANTOREL_SOURCE_DIR) + "/tests/launcher/https_server.py", files().string(),
                        (scratch_ / "cert.pem").string(), (scratch_ / "key.pem").string()};
        options.output = platform::Stream::pipe();
        options.error = platform::Stream::inherit();
        auto started = platform::start(options);
        if (!started) throw std::runtime_error("python3: " + started.error().message);
        server_ = std::move(*started);
        std::string line;
        char c = 0;
        while (::read(server_.output_pipe(), &c, 1) == 1 && c != '\n') line += c;
        std::string base = "https://127.0.0.1:" + line;
        // The host holds the API base, the web base with its trailing slash, and the
        // owner/repository.
        host = {base + "/api", base + "/", "ada/vantorel"};
    }
    ~HttpsHost() {
        // Killing and then waiting reaps the server, so no process outlives the test.
        server_.kill();
        (void)server_.wait();
    }

    std::filesystem::path files() const { return scratch_ / "files"; }

    ReleaseHost host;

private:
    vantorel::testing::ScratchDir scratch_;
    testing::EnvironmentValue bundle_;
    platform::Child server_;
};

TEST(ReleaseQuery, RealCurlOverHttps) {
    HttpsHost https;
    vantorel::testing::ScratchDir scratch;
    ReleaseHost host = https.host;
    std::string tag = "v1.2.0";
    std::vector<std::string> assets;
    for (const char* kind : {"linux-x64", "source"}) {
        std::string name = fmt::format("vantorel-1.2.0-{}.zip", kind);
        // Each zip is stored at the path its download URL names on the served tree.
        auto zip = testing::make_zip(https.files() / "ada/vantorel/releases/download" / tag / name,
                                     {{"k", std::string(kind)}});
        assets.push_back(asset_members(host, tag, name, zip.size, "\"sha256:" + zip.sha256 + "\""));
    }
    // The latest-release answer is served from the same path the API request asks for.
    testing::write_text(https.files() / "api/repos/ada/vantorel/releases/latest", release_answer(host, tag, assets));

    auto answer = query_latest_release(host);
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_TRUE(*answer);
    for (const ReleaseAsset* asset : {&(*answer)->programs, &(*answer)->source}) {
        std::filesystem::path out = scratch / "download.zip";
        auto got = download_asset(*asset, out);
        EXPECT_TRUE(got) << got.error().message;
        // The downloaded size must equal the size the answer announced.
        EXPECT_EQ(std::filesystem::file_size(out), asset->size);
    }
    // The server's redirect leads to plain HTTP, which the https-only redirect rule makes curl
    // refuse with error 1.
    auto redirected = download_asset({host.web + "redirect", 1, std::string(64, '0')}, scratch / "other.zip");
    ASSERT_FALSE(redirected);
    EXPECT_TRUE(redirected.error().message.starts_with("curl: (1) Protocol \"http\"")) << redirected.error().message;

    // Without the answer file the request gets a 404, so the friendly no-release message is
    // expected.
    std::filesystem::remove(https.files() / "api/repos/ada/vantorel/releases/latest");
    EXPECT_EQ(query_latest_release(host).error().message,
              "no release is published at " + host.page() + " yet, or the repository is private");
}

}  // namespace
}  // namespace vantorel::launcher
