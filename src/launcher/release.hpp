// The release host: where it is, the question whether a newer release is out,
// the strict reader of its answer, the tests of tags and release pages, and the
// one curl command line through which all traffic with it goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace vantorel::launcher {

// The host's three addresses, fixed when the launcher is built. The command
// bodies pass `built_in_release_host()`; everything else takes the record.
struct ReleaseHost {
    // The REST API's base, without a final slash.
    std::string api;
    // The web address up to and including the slash before the owner.
    std::string web;
    // "owner/name".
    std::string repo;

    // The repository's web page: `web` followed by `repo`.
    std::string page() const { return web + repo; }
};

ReleaseHost built_in_release_host();

// The zip kinds of a release.
inline constexpr std::string_view kProgramsKind = "linux-x64";
inline constexpr std::string_view kSourceKind = "source";

// One zip of a release.
struct ReleaseAsset {
    std::string url;
    std::uint64_t size = 0;
    // 64 lower-case hexadecimal digits, when the host gives a SHA-256.
    std::optional<std::string> sha256;

    friend bool operator==(const ReleaseAsset&, const ReleaseAsset&) = default;
};

// A release newer than this launcher.
struct UpdateRelease {
    std::string tag;
    std::string page;
    ReleaseAsset programs;
    ReleaseAsset source;

    friend bool operator==(const UpdateRelease&, const UpdateRelease&) = default;
};

// One file of the host's answer.
struct FoundAsset {
    std::string name;
    std::string browser_download_url;
    std::uint64_t size = 0;
    std::optional<std::string> digest;
};

// No release (the latest is not newer), or the newer one.
using ReleaseAnswer = Result<std::optional<UpdateRelease>>;

// Runs curl (the bare name, looked up along PATH) with the common arguments,
// then these: its standard output, or the captured run's error text.
Result<std::string> run_curl(const std::vector<std::string>& args);

// The arguments every curl run begins with, "-q" first.
const std::vector<std::string>& curl_common_arguments();

// Asks the host for its latest release and reads the answer with `choose_release`.
ReleaseAnswer query_latest_release(const ReleaseHost& host);

// The host's answer for the current version.
ReleaseAnswer choose_release(const ReleaseHost& host, std::string_view answer, std::string_view current);

// Compares "[vV]*N.N.N" with anything after the third number ignored.
bool is_newer_version(std::string_view tag, std::string_view current);

// Only ASCII letters, digits, "." and "-" (the empty text passes).
bool is_plain_name(std::string_view text);

// The repository page, "/releases/" and at least one character of plain path.
bool is_release_page(const ReleaseHost& host, std::string_view url);

// The tag without all its leading "v" and "V".
std::string_view tag_version(std::string_view tag);

// "vantorel-{version}-{kind}.zip".
std::string asset_name(std::string_view version, std::string_view kind);

// The first asset of that name at the release's own download address.
Result<ReleaseAsset> find_release_asset(const ReleaseHost& host, std::string_view version, std::string_view tag,
                                        std::string_view page, const std::vector<FoundAsset>& assets,
                                        std::string_view kind);

// The open_release command: the release page in the desktop's browser, through
// xdg-open, started detached.
Result<void> open_release(const ReleaseHost& host, std::string_view url);

// The records as the page gets them, members in their order.
JsonValue release_asset_json(const ReleaseAsset& asset);
JsonValue update_release_json(const UpdateRelease& release);

}  // namespace vantorel::launcher
