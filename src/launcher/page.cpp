/*
 * Serves the page files built into the launcher. answer_request finds a file with find_page_file,
 * which tries the decoded path in several forms and falls back to /index.html. It decompresses the
 * file with streaming Brotli, and for HTML keys re-encodes the body as UTF-8 and attaches the
 * policy it was given. page_content_policy decompresses main.js and puts the Base64 SHA-256 of its
 * bytes into the script-src of the content policy.
 */
#include "launcher/page.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/text.hpp"

namespace vantorel::launcher {
namespace {

// The search is linear, exact and case-sensitive over the embedded keys.
const EmbeddedFile* find_key(std::span<const EmbeddedFile> files, std::string_view key) {
    for (const EmbeddedFile& file : files)
        if (file.key == key) return &file;
    return nullptr;
}

// Whether a file is HTML is decided by its key, not by its content type.
bool ends_with_html(std::string_view key) { return key.ends_with(".html"); }

}  // namespace

Result<std::string> decompress(const EmbeddedFile& file) {
    std::string out;
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return fail(fmt::format("{}: out of memory", file.key));
    std::size_t in_left = file.brotli.size();
    const std::uint8_t* in = file.brotli.data();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // Each round decodes into a 16 KiB chunk and appends the bytes actually written (size minus
    // out_left). All input is supplied at once, so a truncated stream stops with needs-more-input
    // and is reported below as not whole.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t chunk[16384];
        std::size_t out_left = sizeof chunk;
        std::uint8_t* next = chunk;
        result = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next, nullptr);
        out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - out_left);
    }
    // The decoder is freed before the result is checked, so it is not leaked on the error path.
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return fail(fmt::format("{}: not a whole Brotli stream", file.key));
    return out;
}

std::string script_digest_source(std::string_view bytes) {
    auto digest = sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    // A 32-byte digest encodes to 44 Base64 characters plus a terminating zero, which fits in 48.
    // n does not count the zero.
    unsigned char base64[48];
    int n = EVP_EncodeBlock(base64, digest.data(), int(digest.size()));
    return fmt::format("'sha256-{}'", std::string_view(reinterpret_cast<const char*>(base64), std::size_t(n)));
}

std::string content_policy(std::string_view main_js_source) {
    // The page may load scripts from itself and from the inline script matching the digest, and it
    // may open no network connections.
    return fmt::format("default-src 'self'; connect-src 'none'; script-src 'self' {}", main_js_source);
}

Result<std::string> page_content_policy(std::span<const EmbeddedFile> files) {
    const EmbeddedFile* script = find_key(files, "/main.js");
    if (!script) return fail("main.js is not embedded");
    auto bytes = decompress(*script);
    if (!bytes) return tl::unexpected(bytes.error());
    return content_policy(script_digest_source(*bytes));
}

std::string percent_decode(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a "%" followed by two hex digits is decoded. For example, "a%20b" becomes "a b",
        // while a bare "%" or "%zz" is kept as it is.
        if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            bytes += char(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
            continue;
        }
        bytes += text[i];
    }
    // Invalid sequences are replaced only after all bytes are decoded, so a multibyte character
    // split across escapes such as "%C3%A9" stays whole.
    return lossy_utf8(bytes);
}

const EmbeddedFile* find_page_file(std::span<const EmbeddedFile> files, std::string_view request_path) {
    // Only one trailing slash is removed: "docs//" becomes "docs/".
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    std::string path = percent_decode(request_path);
    // The empty path maps to index.html; a single leading "/" is dropped, because each key adds
    // one back.
    if (path.empty()) path = "index.html";
    else if (path.front() == '/') path.erase(0, 1);
    // For "/help" the keys tried are "/help", "/help.html", then "/help/index.html".
    for (const std::string& key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html"})
        if (const EmbeddedFile* file = find_key(files, key)) return file;
    // Unknown paths get the index page, so the result is null only when index.html itself is
    // missing.
    return find_key(files, "/index.html");
}

Result<PageAnswer> answer_request(std::span<const EmbeddedFile> files, std::string_view request_path,
                                  const std::string& policy) {
    const EmbeddedFile* file = find_page_file(files, request_path);
    if (!file) return fail("index.html is not embedded");
    auto body = decompress(*file);
    if (!body) return tl::unexpected(body.error());
    // Non-HTML answers keep the body bytes as they are and carry no policy.
    PageAnswer answer{std::string(file->content_type), std::move(*body), std::nullopt};
    if (ends_with_html(file->key)) {
        answer.body = lossy_utf8(answer.body);
        answer.policy = policy;
    }
    return answer;
}

}  // namespace vantorel::launcher
