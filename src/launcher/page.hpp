// The page files built into the launcher: how a request of the web view finds
// one, its content policy, and the bridge script placed before the page's own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vantorel::launcher {

// One file stored Brotli-compressed at build time, keyed by its path with a
// leading "/" (case-sensitive).
struct EmbeddedFile {
    std::string_view key;
    std::string_view content_type;
    std::span<const std::uint8_t> brotli;
};

// The page's files and the bridge script, as the build embedded them (the
// launcher's page, or a test page in a test build).
std::span<const EmbeddedFile> embedded_page();
const EmbeddedFile& embedded_bridge();

// The scheme and the page's address.
inline constexpr std::string_view kPageScheme = "vantorel";
inline constexpr std::string_view kPagePrefix = "vantorel://launcher/";
inline constexpr std::string_view kPageUri = "vantorel://launcher/index.html";

// The file's bytes, decompressed.
Result<std::string> decompress(const EmbeddedFile& file);

// "'sha256-{Base64 of the SHA-256 of the bytes}'".
std::string script_digest_source(std::string_view bytes);

// The policy of every HTML answer, with the digest source of main.js.
std::string content_policy(std::string_view main_js_source);

// The policy of the embedded page: main.js's digest, computed now.
Result<std::string> page_content_policy(std::span<const EmbeddedFile> files);

// Percent-decoding; the bytes that do not form UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);

// The file that answers a request path: one trailing "/" removed, percent-decoded,
// then "/{path}", "/{path}.html", "/{path}/index.html" and "/index.html" in turn.
const EmbeddedFile* find_page_file(std::span<const EmbeddedFile> files, std::string_view request_path);

struct PageAnswer {
    std::string content_type;
    std::string body;
    // Only HTML answers carry the policy.
    std::optional<std::string> policy;
};

Result<PageAnswer> answer_request(std::span<const EmbeddedFile> files, std::string_view request_path,
                                  const std::string& policy);

}  // namespace vantorel::launcher
