/*
 * Looks for a newer launcher release on the release host. query_latest_release fetches the
 * latest-release record with curl, and choose_release reads it with strict member readers that
 * share one JsonReader cursor. It then compares the tag's version with the running one and checks
 * that the tag and page belong to the configured host. Finally it picks the programs and source
 * zip assets by their exact expected names and download addresses. The *_json functions turn a
 * chosen release back into JSON, and open_release hands a checked page to xdg-open.
 */
#include "launcher/release.hpp"

#include <array>
#include <bitset>
#include <functional>

#include <fmt/format.h>

#include "common/text.hpp"
#include "launcher/host.hpp"
#include "launcher/needs.hpp"
#include "launcher/platform/process.hpp"

#ifndef VANTOREL_RELEASE_API
// Each default applies only when the build leaves the macro undefined; built_in_release_host packs
// the three into a ReleaseHost.
#define VANTOREL_RELEASE_API "https://api.github.com"
#endif
#ifndef VANTOREL_RELEASE_WEB
#define VANTOREL_RELEASE_WEB "https://github.com/"
#endif
#ifndef VANTOREL_RELEASE_REPO
#define VANTOREL_RELEASE_REPO "vantorel/vantorel"
#endif

namespace vantorel::launcher {
namespace {

constexpr std::string_view kCurl = "curl";
// With --fail and --show-error, curl reports an HTTP 404 with this text in its message;
// query_latest_release turns that into a plainer explanation.
constexpr std::string_view kNotFound = "error: 404";

// ---------------------------------------------------------------------------
// The host's answer, read on the shared cursor: the members named below, every
// other one skipped whatever its value.

Result<std::string> read_text(JsonReader& reader) {
    // Peeking first lets a wrong kind be refused with a message naming the expected type, e.g. a
    // number where a string is due.
    auto start = reader.peek();
    if (!start) return tl::unexpected(start.error());
    if (*start != JsonStart::String) return refuse_json_value(reader, *start, "a string");
    auto text = reader.read_string();
    if (!text) return tl::unexpected(text.error());
    return std::string(*text);
}

Result<std::optional<std::string>> read_optional_text(JsonReader& reader) {
    auto start = reader.peek();
    if (!start) return tl::unexpected(start.error());
    // A JSON null becomes an empty optional; any other value must be a string.
    if (*start == JsonStart::Null) {
        if (auto null = reader.read_null(); !null) return tl::unexpected(null.error());
        return std::optional<std::string>();
    }
    auto text = read_text(reader);
    if (!text) return tl::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
}

Result<std::uint64_t> read_u64(JsonReader& reader) {
    auto start = reader.peek();
    if (!start) return tl::unexpected(start.error());
    if (*start != JsonStart::Number) return refuse_json_value(reader, *start, "u64");
    auto number = reader.read_number();
    if (!number) return tl::unexpected(number.error());
    // A non-negative integer arrives as uint64; a negative one gets a message naming its value,
    // and any other number a type mismatch.
    if (auto value = std::get_if<std::uint64_t>(&number->data)) return *value;
    if (number->kind() == JsonKind::Signed)
        return tl::unexpected(reader.fail_here(
            fmt::format("invalid value: integer `{}`, expected u64", std::get<std::int64_t>(number->data))));
    return tl::unexpected(reader.fail_here(json_invalid_type(json_found_text(*number), "u64")));
}

// The members of one object: each named key read by its reader, the others
// skipped; a key twice or a required key absent is a fault.
struct MemberReader {
    std::string_view key;
    // A required key absent once the object is read fails the record; an optional one may be
    // missing.
    bool required;
    // Reads the value at the cursor and stores it, as built by into.
    std::function<Result<void>(JsonReader&)> read;
};

template <std::size_t N>
Result<void> read_members(JsonReader& reader, const std::array<MemberReader, N>& members,
                          std::string_view record) {
    auto start = reader.peek();
    if (!start) return tl::unexpected(start.error());
    if (*start != JsonStart::Object) return refuse_json_value(reader, *start, record);
    // One bit per entry of members, set when its key is read, to catch repeats and absent required
    // keys.
    std::bitset<N> seen;
    auto read = read_json_members(reader, [&](std::string_view key) -> Result<void> {
        std::size_t index = 0;
        while (index < N && members[index].key != key) ++index;
        // An unknown key's value is skipped so the cursor moves on to the next member.
        if (index == N) return reader.skip_value();
        if (seen[index])
            return tl::unexpected(reader.fail_at(fmt::format("duplicate field `{}`", key), reader.string_end()));
        seen[index] = true;
        return members[index].read(reader);
    });
    if (!read) return read;
    // Required keys are checked only after the whole object is read, at the cursor position after
    // it.
    for (std::size_t i = 0; i < N; ++i) {
        if (members[i].required && !seen[i])
            return tl::unexpected(reader.fail_here(fmt::format("missing field `{}`", members[i].key)));
    }
    return {};
}

template <class T>
std::function<Result<void>(JsonReader&)> into(T& target, Result<T> (*reader)(JsonReader&)) {
    // target is captured by reference, so the function must not outlive it; read_found and
    // read_answer use it only while their local record lives.
    return [&target, reader](JsonReader& cursor) -> Result<void> {
        auto value = reader(cursor);
        if (!value) return tl::unexpected(value.error());
        target = std::move(*value);
        return {};
    };
}

Result<FoundAsset> read_found(JsonReader& reader) {
    FoundAsset found;
    // digest is optional and may be null, which leaves an empty optional.
    std::array<MemberReader, 4> members{{
        {"name", true, into(found.name, read_text)},
        {"browser_download_url", true, into(found.browser_download_url, read_text)},
        {"size", true, into(found.size, read_u64)},
        {"digest", false, into(found.digest, read_optional_text)},
    }};
    if (auto read = read_members(reader, members, "struct Found"); !read) return tl::unexpected(read.error());
    return found;
}

Result<std::vector<FoundAsset>> read_assets(JsonReader& reader) {
    auto start = reader.peek();
    if (!start) return tl::unexpected(start.error());
    if (*start != JsonStart::Array) return refuse_json_value(reader, *start, "a sequence");
    std::vector<FoundAsset> assets;
    // Every element must be an asset object; the first bad one fails the whole list.
    auto read = read_json_elements(reader, [&](std::size_t) -> Result<void> {
        auto found = read_found(reader);
        if (!found) return tl::unexpected(found.error());
        assets.push_back(std::move(*found));
        return {};
    });
    if (!read) return tl::unexpected(read.error());
    return assets;
}

struct Answer {
    std::string tag_name;
    std::string html_url;
    std::vector<FoundAsset> assets;
};

Result<Answer> read_answer(std::string_view text) {
    JsonReader reader(text);
    Answer answer;
    std::array<MemberReader, 3> members{{
        {"tag_name", true, into(answer.tag_name, read_text)},
        {"html_url", true, into(answer.html_url, read_text)},
        {"assets", true, into(answer.assets, read_assets)},
    }};
    if (auto read = read_members(reader, members, "struct Answer"); !read) return tl::unexpected(read.error());
    // The answer is returned only if finish succeeds after the object has been read.
    if (auto finished = reader.finish(); !finished) return tl::unexpected(finished.error());
    return answer;
}

// ---------------------------------------------------------------------------
// Versions.

struct Version {
    // The defaulted <=> compares the numbers in order, so 1.10.0 is newer than 1.9.9.
    std::uint64_t numbers[3] = {};
    friend auto operator<=>(const Version&, const Version&) = default;
};

std::optional<Version> parse_version(std::string_view text) {
    std::string_view rest = tag_version(trim_white_space(text));
    Version version;
    for (std::uint64_t& number : version.numbers) {
        // Each number ends at '.', '-' or '+'; after the third, the rest is ignored, so
        // "v1.2.3-rc1" gives 1.2.3.
        std::size_t end = rest.find_first_of(".-+");
        std::string_view piece = rest.substr(0, end);
        // Only plain digits are taken, so an empty piece as in "1..2" is no version.
        if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        auto value = parse_integer<std::uint64_t>(piece);
        if (!value) return std::nullopt;
        number = *value;
        if (end == std::string_view::npos) {
            // Text ending before the third number, as in "1.2", is no version.
            if (&number != &version.numbers[2]) return std::nullopt;
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return version;
}

bool is_ascii_alphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "sha256:" and 64 hexadecimal digits, lower-cased; anything else is no digest.
std::optional<std::string> sha256_of(const std::optional<std::string>& digest) {
    constexpr std::string_view kPrefix = "sha256:";
    if (!digest || !digest->starts_with(kPrefix)) return std::nullopt;
    std::string hex = digest->substr(kPrefix.size());
    if (hex.size() != 64) return std::nullopt;
    for (char& c : hex) {
        if (!is_hex_digit(c)) return std::nullopt;
        // A-F become a-f, so an upper- and a lower-case digest give the same text.
        if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
    }
    return hex;
}

// An absent value becomes JSON null, as for the sha256 member.
JsonValue optional_text(const std::optional<std::string>& text) { return text ? JsonValue(*text) : JsonValue(nullptr); }

}  // namespace

ReleaseHost built_in_release_host() { return {VANTOREL_RELEASE_API, VANTOREL_RELEASE_WEB, VANTOREL_RELEASE_REPO}; }

// Built once. -q ignores any curl config file, --fail makes HTTP errors fail the run, --location
// follows redirects, and --proto and --proto-redir allow only https.
const std::vector<std::string>& curl_common_arguments() {
    static const std::vector<std::string> arguments = {
        "-q",           "--fail",        "--silent", "--show-error",   "--location",          "--proto",
        "=https",       "--proto-redir", "=https",   "--user-agent",   "Vantorel-launcher",
    };
    return arguments;
}

Result<std::string> run_curl(const std::vector<std::string>& args) {
    std::vector<std::string> all = curl_common_arguments();
    // Per-call arguments follow the common ones, so the address given last stays last.
    all.insert(all.end(), args.begin(), args.end());
    return run_captured(std::string(kCurl), all);
}

ReleaseAnswer query_latest_release(const ReleaseHost& host) {
    std::string address = fmt::format("{}/repos/{}/releases/latest", host.api, host.repo);
    // The whole transfer is limited to 20 seconds.
    auto answer = run_curl({"--max-time", "20", "--header", "Accept: application/vnd.github+json", address});
    if (!answer) {
        if (answer.error().message.find(kNotFound) != std::string::npos)
            return fail(fmt::format("no release is published at {} yet, or the repository is private", host.page()));
        return tl::unexpected(answer.error());
    }
    return choose_release(host, *answer, kLauncherVersion);
}

ReleaseAnswer choose_release(const ReleaseHost& host, std::string_view text, std::string_view current) {
    auto answer = read_answer(text);
    if (!answer) return fail(fmt::format("GitHub's answer: {}", answer.error().message));
    // An equal, older or unparsable tag is no error: the empty optional means there is no update.
    if (!is_newer_version(answer->tag_name, current)) return std::optional<UpdateRelease>();
    // The tag is built into asset names and addresses, hence the plain-name check; the page must
    // lie under the host's releases path.
    if (!is_plain_name(answer->tag_name) || !is_release_page(host, answer->html_url))
        return fail(fmt::format("release {}: not one of {}'s", answer->tag_name, host.page()));
    std::string_view version = tag_version(answer->tag_name);
    UpdateRelease release{answer->tag_name, answer->html_url, {}, {}};
    // Both assets are looked up in turn, and the first one missing fails the whole release.
    for (auto [kind, asset] : {std::pair{kProgramsKind, &release.programs}, std::pair{kSourceKind, &release.source}}) {
        auto found = find_release_asset(host, version, answer->tag_name, answer->html_url, answer->assets, kind);
        if (!found) return tl::unexpected(found.error());
        *asset = std::move(*found);
    }
    return std::optional<UpdateRelease>(std::move(release));
}

bool is_newer_version(std::string_view tag, std::string_view current) {
    auto candidate = parse_version(tag);
    auto own = parse_version(current);
    return candidate && own && *candidate > *own;
}

bool is_plain_name(std::string_view text) {
    for (char c : text) {
        if (!is_ascii_alphanumeric(c) && c != '.' && c != '-') return false;
    }
    return true;
}

bool is_release_page(const ReleaseHost& host, std::string_view url) {
    std::string prefix = host.page() + "/releases/";
    // The prefix alone, with nothing after it, is no page.
    if (!url.starts_with(prefix) || url.size() == prefix.size()) return false;
    std::string_view rest = url.substr(prefix.size());
    for (char c : rest) {
        if (!is_ascii_alphanumeric(c) && c != '-' && c != '.' && c != '/' && c != '_') return false;
    }
    // E.g. rest "tag/v1.2" gives the pieces "tag" and "v1.2" and passes, while "a/../b" stops at
    // "..".
    for (;;) {
        std::size_t slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        if (piece == "." || piece == "..") return false;
        if (slash == std::string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

std::string_view tag_version(std::string_view tag) {
    // Strips every leading v or V, so "vV1.0" gives "1.0"; a tag made only of them gives an empty
    // view.
    std::size_t start = tag.find_first_not_of("vV");
    return start == std::string_view::npos ? std::string_view() : tag.substr(start);
}

std::string asset_name(std::string_view version, std::string_view kind) {
    // E.g. version "1.2.3" and kind K give "vantorel-1.2.3-K.zip".
    return fmt::format("vantorel-{}-{}.zip", version, kind);
}

Result<ReleaseAsset> find_release_asset(const ReleaseHost& host, std::string_view version, std::string_view tag,
                                        std::string_view page, const std::vector<FoundAsset>& assets,
                                        std::string_view kind) {
    std::string name = asset_name(version, kind);
    // An asset counts only if both its name and its download address match, so a same-named asset
    // pointing elsewhere is passed over.
    std::string url = fmt::format("{}/releases/download/{}/{}", host.page(), tag, name);
    for (const FoundAsset& asset : assets) {
        if (asset.name == name && asset.browser_download_url == url)
            return ReleaseAsset{url, asset.size, sha256_of(asset.digest)};
    }
    return fail(fmt::format("release {} has no {}: get it from {}", tag, name, page));
}

Result<void> open_release(const ReleaseHost& host, std::string_view url) {
    // Only a page that passes is_release_page reaches xdg-open, which is started detached.
    if (!is_release_page(host, url)) return fail(fmt::format("not a release page of {}: {}", host.page(), url));
    platform::StartOptions options;
    options.program = "xdg-open";
    options.args = {std::string(url)};
    if (auto started = platform::start_detached(options); !started) return tl::unexpected(started.error());
    return {};
}

JsonValue release_asset_json(const ReleaseAsset& asset) {
    return JsonValue(JsonValue::Object{
        {"url", asset.url},
        {"size", asset.size},
        {"sha256", optional_text(asset.sha256)},
    });
}

JsonValue update_release_json(const UpdateRelease& release) {
    return JsonValue(JsonValue::Object{
        {"tag", release.tag},
        {"page", release.page},
        {"programs", release_asset_json(release.programs)},
        {"source", release_asset_json(release.source)},
    });
}

}  // namespace vantorel::launcher
