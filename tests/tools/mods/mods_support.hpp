// Shared pieces of the `mods` tests: files as text, folder trees, a report
// stream in memory, the dump sources' settings.
#pragma once

#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "dump_writer.hpp"
#include "file_text.hpp"
#include "tools/mods/settings.hpp"

namespace vantorel::testing {

// Every regular file under a folder by its relative path, with its bytes;
// folders as entries ending in "/".
inline std::map<std::string, std::string> folder_tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        std::string name = std::filesystem::relative(item.path(), root).string();
        if (item.is_directory()) tree[name + "/"] = "";
        else tree[name] = file_text(item.path());
    }
    return tree;
}

inline std::filesystem::path golden_folder() {
    return std::filesystem::path(VANTOREL_SOURCE_DIR) / "tests" / "tools" / "mods" / "golden";
}

// A stream that collects what is written to it.
class MemoryStream {
public:
    MemoryStream() : stream_(open_memstream(&buffer_, &size_)) {}
    ~MemoryStream() {
        std::fclose(stream_);
        std::free(buffer_);
    }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    std::FILE* get() { return stream_; }
    std::string text() {
        std::fflush(stream_);
        return std::string(buffer_, size_);
    }

private:
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* stream_;
};

// The settings of the test dump.
inline tools::mods::ModsSettings dump_settings(const DumpSources& sources) {
    auto settings = tools::mods::parse_mods_settings(sources.mods_txt);
    EXPECT_TRUE(settings) << settings.error().message;
    return *settings;
}

// Replaces the one occurrence of `from` in `text`.
inline std::string replace_once(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Replaces the first occurrence of `from` in `text`.
inline std::string replace_first(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace vantorel::testing
