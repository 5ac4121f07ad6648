// A release host on the test's own terms: zips written by Python's zipfile, a
// fake curl on a temporary PATH that logs its arguments and serves the answer
// and the zips from a folder, and the folders of a release's copy (the
// repository beside its parent, the launcher folder, a temporary folder).
#pragma once

#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "disk_fixture.hpp"
#include "fake_program.hpp"
#include "launcher/release.hpp"
#include "launcher/settings.hpp"
#include "scratch_dir.hpp"

namespace vantorel::launcher::testing {

struct ZipEntry {
    std::string name;
    std::string text;
    std::string kind = "file";
    int mode = -1;
    long repeat = 1;
};

struct BuiltZip {
    std::uint64_t size = 0;
    std::string sha256;
};

inline std::string json_text(std::string_view text) { return json_string_text(text, false); }

// Writes the zip with Python's zipfile; its size and SHA-256 as Python counts them.
inline BuiltZip make_zip(const std::filesystem::path& out, const std::vector<ZipEntry>& entries) {
    std::string listing = "[";
    for (const ZipEntry& entry : entries) {
        if (listing.size() > 1) listing += ",";
        listing += fmt::format(R"({{"name":{},"text":{},"kind":{},"repeat":{})", json_text(entry.name),
                            json_text(entry.text), json_text(entry.kind), entry.repeat);
        if (entry.mode >= 0) listing += fmt::format(R"(,"mode":{})", entry.mode);
        listing += "}";
    }
    listing += "]";
    std::filesystem::path listing_file = out.native() + ".json";
    write_text(listing_file, listing);
    std::string command = fmt::format("python3 '{}/tests/launcher/make_zip.py' '{}' '{}'", VANTOREL_SOURCE_DIR,
                                      out.native(), listing_file.native());
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    // The whole output, so that the script never writes into a closed pipe.
    std::string printed;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) printed.append(buffer, n);
    BuiltZip zip;
    char digest[65] = {};
    int read = std::sscanf(printed.c_str(), "%lu %64s", &zip.size, digest);
    if (::pclose(pipe) != 0 || read != 2) throw std::runtime_error("make_zip.py failed for " + out.native());
    zip.sha256 = digest;
    std::filesystem::remove(listing_file);
    return zip;
}

// The host the tests pretend to ask; nothing listens at these addresses.
inline ReleaseHost test_host() { return {"https://127.0.0.1:9/api", "https://127.0.0.1:9/", "ada/vantorel"}; }

// A fake curl first on PATH. It appends its arguments to `log`, one per line,
// then a line "--". For an address whose last name is N it fails with the text
// of fail-N (exit 22) when that file exists; else it writes serve-N to the
// --output file, or to standard output without one.
class FakeCurl {
public:
    FakeCurl()
        : path_("PATH", (scratch_.path() / "bin").string() + ":/usr/bin:/bin"),
          folder_("FAKE_CURL_DIR", scratch_.path().string()) {
        write_script(scratch_.path() / "bin" / "curl", R"(for a in "$@"; do printf '%s\n' "$a"; done >> "$FAKE_CURL_DIR/log"
echo -- >> "$FAKE_CURL_DIR/log"
out=""; prev=""; url=""
for a in "$@"; do
  if [ "$prev" = "--output" ]; then out="$a"; fi
  prev="$a"; url="$a"
done
name=${url##*/}
if [ -f "$FAKE_CURL_DIR/fail-$name" ]; then cat "$FAKE_CURL_DIR/fail-$name" >&2; exit 22; fi
if [ -z "$out" ]; then exec cat "$FAKE_CURL_DIR/serve-$name"; fi
exec cp "$FAKE_CURL_DIR/serve-$name" "$out")");
    }

    std::filesystem::path serve_path(const std::string& name) const { return scratch_.path() / ("serve-" + name); }
    void serve(const std::string& name, const std::string& body) { write_text(serve_path(name), body); }
    void refuse(const std::string& name, const std::string& error) {
        write_text(scratch_.path() / ("fail-" + name), error);
    }

    // The runs so far, each as its argument list.
    std::vector<std::vector<std::string>> runs() const {
        std::ifstream in(scratch_.path() / "log");
        std::vector<std::vector<std::string>> runs(1);
        for (std::string line; std::getline(in, line);) {
            if (line == "--") runs.emplace_back();
            else runs.back().push_back(line);
        }
        runs.pop_back();
        return runs;
    }

private:
    vantorel::testing::ScratchDir scratch_;
    EnvironmentValue path_;
    EnvironmentValue folder_;
};

// The host's answer for a tag with these assets (each an object's members).
inline std::string release_answer(const ReleaseHost& host, const std::string& tag, const std::vector<std::string>& assets,
                                  const std::string& extra = "") {
    std::string list;
    for (const std::string& asset : assets) list += (list.empty() ? "{" : ",{") + asset + "}";
    return fmt::format(R"({{"tag_name":{},"html_url":{},{}"assets":[{}]}})", json_text(tag),
                       json_text(host.page() + "/releases/tag/" + tag), extra, list);
}

// One asset of the release at its own download address.
inline std::string asset_members(const ReleaseHost& host, const std::string& tag, const std::string& name,
                                 std::uint64_t size, const std::string& digest) {
    return fmt::format(R"("name":{},"browser_download_url":{},"size":{},"digest":{})", json_text(name),
                       json_text(host.page() + "/releases/download/" + tag + "/" + name), size, digest);
}

}  // namespace vantorel::launcher::testing
