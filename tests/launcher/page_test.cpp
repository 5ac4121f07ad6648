#include "launcher/page.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "run_program.hpp"

namespace vantorel::launcher {
namespace {

const std::filesystem::path kSource = VANTOREL_SOURCE_DIR;

std::string source_text(const std::string& path) {
    auto text = read_text_file(kSource / path);
    if (!text) throw std::runtime_error(text.error().message);
    return *text;
}

TEST(EmbeddedPage, DecompressesToTheSourceFiles) {
    const std::pair<std::string, std::string> files[] = {
        {"/index.html", "src/launcher/ui/index.html"},
        {"/main.js", "src/launcher/ui/main.js"},
        {"/style.css", "src/launcher/ui/style.css"},
    };
    auto page = embedded_page();
    ASSERT_EQ(page.size(), 3u);
    for (const auto& [key, path] : files) {
        const EmbeddedFile* file = nullptr;
        for (const EmbeddedFile& f : page)
            if (f.key == key) file = &f;
        ASSERT_NE(file, nullptr) << key;
        EXPECT_LT(file->brotli.size(), source_text(path).size()) << key;
        EXPECT_EQ(decompress(*file), source_text(path)) << key;
    }
    EXPECT_EQ(decompress(embedded_bridge()), source_text("src/launcher/bridge.js"));
}

TEST(EmbeddedPage, BrokenStreamIsAnError) {
    static const std::uint8_t cut[] = {0x1b, 0x03};
    EXPECT_FALSE(decompress(EmbeddedFile{"/x.js", "text/javascript", cut}));
}

TEST(PagePolicy, DigestOfMainJsAsPythonComputesIt) {
    auto run = vantorel::testing::run_program(
        {"python3", "-c",
         "import base64, hashlib, sys\n"
         "print(base64.b64encode(hashlib.sha256(open(sys.argv[1], 'rb').read()).digest()).decode(), end='')",
         (kSource / "src/launcher/ui/main.js").string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto policy = page_content_policy(embedded_page());
    ASSERT_TRUE(policy);
    EXPECT_EQ(*policy, "default-src 'self'; connect-src 'none'; script-src 'self' 'sha256-" + run.out + "'");
    EXPECT_EQ(script_digest_source("").size(), 53u);
}

TEST(PageRequests, EveryPathFindsAFile) {
    struct Case {
        const char* path;
        const char* key;
        const char* type;
    };
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},
        {"/main.js", "/main.js", "text/javascript"},
        {"/main.js/", "/main.js", "text/javascript"},
        {"/main%2Ejs", "/main.js", "text/javascript"},
        {"/main%2ejs", "/main.js", "text/javascript"},
        {"/style.css", "/style.css", "text/css"},
        {"/Style.css", "/index.html", "text/html"},
        {"/nope", "/index.html", "text/html"},
        {"/%FF%", "/index.html", "text/html"},
        {"//main.js", "/index.html", "text/html"},
    };
    const std::string policy = "the policy";
    for (const Case& c : cases) {
        const EmbeddedFile* file = find_page_file(embedded_page(), c.path);
        ASSERT_NE(file, nullptr) << c.path;
        EXPECT_EQ(file->key, c.key) << c.path;
        auto answer = answer_request(embedded_page(), c.path, policy);
        ASSERT_TRUE(answer) << c.path;
        EXPECT_EQ(answer->content_type, c.type) << c.path;
        EXPECT_EQ(answer->policy, std::string_view(c.type) == "text/html" ? std::optional(policy) : std::nullopt)
            << c.path;
    }
}

TEST(PageRequests, PercentDecoding) {
    EXPECT_EQ(percent_decode("a%20b%2F%41"), "a b/A");
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(percent_decode("%FFx"), "\xEF\xBF\xBDx");
    EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
}

}  // namespace
}  // namespace vantorel::launcher
