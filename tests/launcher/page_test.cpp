#include "launcher/page.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "launcher/icon.hpp"
#include "run_program.hpp"

namespace vantorel::launcher {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = VANTOREL_SOURCE_DIR;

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

// The bridge run in node under a stand-in for WebKit's message handler, which
// answers "get_settings" with a JSON text and fails everything else.
constexpr const char* kBridgeCheck = R"(
const fs = require('fs');
const posted = [];
const window = { webkit: { messageHandlers: { launcher: { postMessage(text) {
  posted.push(text);
  const call = JSON.parse(text);
  return call.cmd === 'get_settings' ? Promise.resolve('[{"a":"\u2028"},null]') : Promise.reject(new Error('no ' + call.cmd));
} } } } };
new Function('window', fs.readFileSync(process.argv[1], 'utf8'))(window);
(async () => {
  const seen = [];
  await window.__launcher.listen('line', () => { throw new Error('first listener fails'); });
  await window.__launcher.listen('line', (payload) => seen.push(payload));
  const originalError = console.error;
  console.error = () => {};
  window.__launcher_event('line', 'one');
  window.__launcher_event('done', 2);
  console.error = originalError;
  const answer = await window.__launcher.invoke('get_settings');
  const failure = await window.__launcher.invoke('play', { settings: {} }).catch((e) => e);
  window.__launcher = null;
  process.stdout.write(JSON.stringify({ posted, seen, answer, failure, kept: typeof window.__launcher.invoke,
    frozen: Object.isFrozen(window.__launcher) }));
})();
)";

TEST(Bridge, InvokeListenAndEventsInNode) {
    auto run = vantorel::testing::run_program(
        {"node", "-e", kBridgeCheck, (kSource / "src/launcher/bridge.js").string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, R"({"posted":["{\"cmd\":\"get_settings\",\"args\":{}}","{\"cmd\":\"play\",\"args\":{\"settings\":{}}}"],)"
                       R"("seen":["one"],"answer":[{"a":" "},null],"failure":"no play","kept":"function","frozen":true})");
}

// Python reads the icon file with its own ICO and PNG decoding (zlib, filters
// 0 to 4) and prints each image's size, its colours and its alpha values.
constexpr const char* kIconReader = R"(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
reserved, kind, count = struct.unpack_from('<HHH', data, 0)
assert (reserved, kind) == (0, 1)
for i in range(count):
    w, h, _, _, planes, bits, size, offset = struct.unpack_from('<BBBBHHII', data, 6 + 16 * i)
    png = data[offset:offset + size]
    assert png[:8] == b'\x89PNG\r\n\x1a\n'
    at, idat = 8, b''
    while at < len(png):
        length, tag = struct.unpack_from('>I4s', png, at)
        body = png[at + 8:at + 8 + length]
        if tag == b'IHDR':
            width, height, depth, colour = struct.unpack_from('>IIBB', body, 0)
            assert (depth, colour) == (8, 6)
        if tag == b'IDAT':
            idat += body
        at += 12 + length
    raw, stride, rows, prev = zlib.decompress(idat), width * 4, [], bytes(width * 4)
    for y in range(height):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b, c = prev[x], prev[x - 4] if x >= 4 else 0
            p = a + b - c
            pred = [0, a, b, (a + b) // 2,
                    a if abs(p - a) <= abs(p - b) and abs(p - a) <= abs(p - c) else b if abs(p - b) <= abs(p - c) else c][f]
            line[x] = (line[x] + pred) & 255
        rows.append(bytes(line))
        prev = line
    pixels = {row[x:x + 4] for row in rows for x in range(0, stride, 4)}
    colours = sorted('%02x%02x%02x' % tuple(p[:3]) for p in pixels)
    alphas = sorted({p[3] for p in pixels})
    print(w or 256, h or 256, width, height, bits, ','.join(colours), ','.join(map(str, alphas)))
)";

TEST(LauncherIcon, FourSizesInTwoOpaqueColours) {
    fs::path icon = kSource / "crates/launcher/icons/icon.ico";
    auto run = vantorel::testing::run_program({"python3", "-c", kIconReader, icon.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "16 16 16 16 32 101418,7ee787 255\n"
              "32 32 32 32 32 101418,7ee787 255\n"
              "48 48 48 48 32 101418,7ee787 255\n"
              "256 256 256 256 32 101418,7ee787 255\n");

    auto bytes = read_file(icon);
    ASSERT_TRUE(bytes);
    auto embedded = embedded_icon();
    EXPECT_TRUE(std::equal(embedded.begin(), embedded.end(), bytes->begin(), bytes->end()));
    auto images = icon_images(embedded);
    ASSERT_TRUE(images);
    std::vector<unsigned> sizes;
    for (const IconImage& image : *images) sizes.push_back(image.width);
    EXPECT_EQ(sizes, (std::vector<unsigned>{16, 32, 48, 256}));
}

TEST(LauncherIcon, DamagedFilesAreRefused) {
    auto bytes = *read_file(kSource / "crates/launcher/icons/icon.ico");
    std::vector<std::uint8_t> short_directory(bytes.begin(), bytes.begin() + 40);
    EXPECT_EQ(icon_images(short_directory).error().message, "icon directory cut short");
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + 100);
    EXPECT_EQ(icon_images(cut).error().message, "icon image outside the file");
    std::vector<std::uint8_t> not_png = bytes;
    not_png[not_png[18] | not_png[19] << 8] ^= 0xFF;
    EXPECT_EQ(icon_images(not_png).error().message, "icon image is not PNG");
    EXPECT_EQ(icon_images(std::vector<std::uint8_t>{0, 0, 2, 0, 0, 0}).error().message, "not an icon file");
}

}  // namespace
}  // namespace vantorel::launcher
