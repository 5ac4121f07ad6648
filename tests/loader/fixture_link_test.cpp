// Linking the example exefs folder, checked against what llvm-readelf-19 says
// of the shared objects the modules were made from.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/bytes.hpp"
#include "fixture_files.hpp"
#include "loader/exefs.hpp"
#include "loader/guest_layout.hpp"
#include "nso_writer.hpp"

namespace vantorel::loader {
namespace {

using namespace testing;

// Guest base at which the linker places main, so a file offset o in main lies at kMain + o.
constexpr std::uint64_t kMain = 0x7100000000;

// Links the example folder once for the whole suite and also keeps main parsed but unlinked, so
// tests can compare each word before and after linking.
class ExampleImage : public ::testing::Test {
protected:
    // Runs once before the suite's tests; image_ and unlinked_main_ are then shared, read only, by
    // all of them until TearDownTestSuite.
    static void SetUpTestSuite() {
        auto linked = load_exefs(fixture("example"));
        ASSERT_TRUE(linked) << linked.error().message;
        image_ = new LinkedImage(std::move(*linked));
        // The same main file parsed without linking; its image still holds the values the file
        // stores, which unlinked_word reads back.
        auto main = parse_nso(file_bytes(fixture("example/main")));
        ASSERT_TRUE(main) << main.error().message;
        unlinked_main_ = new NsoModule(std::move(*main));
    }
    static void TearDownTestSuite() {
        delete image_;
        delete unlinked_main_;
    }

    // Reads the 8-byte little-endian word at a guest address through guest_bytes; when the address
    // is not inside any module it records a failure and gives 0, so the test goes on.
    static std::uint64_t word(std::uint64_t address) {
        auto bytes = guest_bytes(*image_, address, 8);
        EXPECT_TRUE(bytes) << std::hex << address;
        return bytes ? load_le64(bytes->data()) : 0;
    }
    // Takes an offset into main's image, not a guest address, hence callers subtract kMain first.
    static std::uint64_t unlinked_word(std::uint64_t offset) {
        return load_le64(unlinked_main_->image.data() + offset);
    }
    // Searches only bindings of module 0, which is main in this image, and returns the first one
    // matching both name and kind.
    static const Binding& binding(const std::string& name, std::uint32_t kind) {
        for (const Binding& b : image_->bindings)
            if (b.name == name && b.kind == kind && b.module == 0) return b;
        ADD_FAILURE() << "no binding of " << name;
        return image_->bindings.front();
    }
    // binary_search needs image_->patched sorted, which ModulesInLoadOrder checks.
    static bool patched(std::uint64_t address) {
        return std::binary_search(image_->patched.begin(), image_->patched.end(), address);
    }

    static LinkedImage* image_;
    static NsoModule* unlinked_main_;
};
LinkedImage* ExampleImage::image_ = nullptr;
NsoModule* ExampleImage::unlinked_main_ = nullptr;

// Modules come out in load order, whatever order the folder lists them in; patched must be sorted
// for the binary search in patched().
TEST_F(ExampleImage, ModulesInLoadOrder) {
    ASSERT_EQ(image_->modules.size(), 3u);
    EXPECT_EQ(image_->modules[0].name, "main");
    EXPECT_EQ(image_->modules[1].name, "subsdk0");
    EXPECT_EQ(image_->modules[2].name, "sdk");
    EXPECT_TRUE(std::is_sorted(image_->patched.begin(), image_->patched.end()));
}

// For each provider, every binding of main naming a symbol the provider's .so defines must target
// provider base + symbol value, and the word at its site must equal that target.
TEST_F(ExampleImage, ImportsOfMainBindToTheDefinitionsOfTheSharedObjects) {
    std::size_t checked = 0;
    for (const char* provider : {"sdk", "subsdk0"}) {
        const std::uint64_t base = *guest_base(provider);
        const auto symbols = dynamic_symbols(fixture(std::string("elf/") + provider + ".so"));
        for (const Binding& b : image_->bindings) {
            auto found = symbols.find(b.name);
            // Skips bindings of other modules and names this provider does not define, so each
            // binding is checked against the provider that defines it.
            if (b.module != 0 || found == symbols.end() || !found->second.defined) continue;
            if (b.kind == 1031) continue;  // TLS descriptors are left to the runtime
            ASSERT_TRUE(b.target) << b.name;
            EXPECT_EQ(*b.target, found->second.value + base) << b.name;
            EXPECT_EQ(word(b.site), *b.target) << b.name;  // GLOB_DAT and JUMP_SLOT add 0
            ++checked;
        }
    }
    // A fixed total guards against bindings being skipped silently by the filters above.
    EXPECT_EQ(checked, 8u);  // seven PLT calls and sdk_counter
}

// The relocated words of main's packed table, as llvm-readelf-19 decodes it.
std::vector<std::uint64_t> relr_addresses(const std::string& path) {
    std::istringstream lines(tool_output({"llvm-readelf-19", "-r", "-W", path}));
    std::vector<std::uint64_t> out;
    std::string line;
    bool inside = false;
    // Lines before the '.relr.dyn' header are ignored; after it, one column-name line is dropped
    // and each line gives one address.
    while (std::getline(lines, line)) {
        if (line.find("'.relr.dyn'") != std::string::npos) {
            inside = true;
            std::getline(lines, line);  // column names
            continue;
        }
        if (!inside) continue;
        std::istringstream fields(line);
        std::string first, second, third;
        // The first blank line after the table ends it.
        if (!(fields >> first)) break;
        // A line whose first field ends in ':' carries the address in its third field; any other
        // line carries it first.
        if (first.back() == ':') {
            fields >> second >> third;
            out.push_back(std::stoull(third, nullptr, 16));
        } else {
            out.push_back(std::stoull(first, nullptr, 16));
        }
    }
    return out;
}

// Each listed offset must hold kMain plus the word the file stores there; for example a file word
// 0x40 becomes 0x7100000040.
TEST_F(ExampleImage, RelrWordsAreTheBasePlusTheirValue) {
    const auto addresses = relr_addresses(fixture("elf/main.so"));
    ASSERT_EQ(addresses.size(), 16u);
    EXPECT_EQ(image_->counts[0].relr, 16u);
    for (std::uint64_t offset : addresses) {
        EXPECT_EQ(word(kMain + offset), kMain + unlinked_word(offset)) << std::hex << offset;
        EXPECT_TRUE(patched(kMain + offset));
    }
}

// optional_table has no definition, so its binding targets 0 and the word at optional_slot ends up
// as just the relocation's addend, 16; the hook's word stays 0.
TEST_F(ExampleImage, WeakImportsWithoutDefinitionResolveToZeroPlusAddend) {
    const auto symbols = dynamic_symbols(fixture("elf/main.so"));
    const Binding& slot = binding("optional_table", 257);
    EXPECT_EQ(slot.target, 0u);
    EXPECT_EQ(slot.site, kMain + symbols.at("optional_slot").value);
    EXPECT_EQ(word(slot.site), 16u);
    const Binding& hook = binding("optional_hook", 1025);
    EXPECT_EQ(hook.target, 0u);
    EXPECT_EQ(word(hook.site), 0u);
}

// The word at the descriptor's site keeps its file value and is not recorded as patched; it is
// also the only binding in the whole image with no target.
TEST_F(ExampleImage, TlsDescriptorWordIsLeftAlone) {
    const Binding& tls = binding("sdk_tls_value", 1031);
    EXPECT_EQ(tls.target, std::nullopt);
    EXPECT_EQ(word(tls.site), unlinked_word(tls.site - kMain));
    EXPECT_FALSE(patched(tls.site));
    std::size_t unresolved = 0;
    for (const Binding& b : image_->bindings) unresolved += !b.target;
    EXPECT_EQ(unresolved, 1u);
}

// sdk's four relative words must each point back into sdk itself, and the first points at the
// string "alpha".
TEST_F(ExampleImage, RelativeEntriesOfSdk) {
    const std::uint64_t sdk = *guest_base("sdk");
    const auto symbols = dynamic_symbols(fixture("elf/sdk.so"));
    const std::uint64_t words = sdk + symbols.at("sdk_words").value;
    EXPECT_EQ(image_->counts[2].relative, 4u);
    for (int k = 0; k < 4; ++k) {
        const std::uint64_t target = word(words + 8 * k);
        EXPECT_EQ(module_at(*image_, target), &image_->modules[2]);
        EXPECT_TRUE(patched(words + 8 * k));
    }
    auto alpha = guest_bytes(*image_, word(words), 6);
    ASSERT_TRUE(alpha);
    // The 6-byte length takes the terminating NUL into the comparison.
    EXPECT_EQ(std::string(alpha->begin(), alpha->end()), std::string("alpha", 6));
}

// A folder holding no module file is refused with a message naming that folder.
TEST(LoadExefs, FolderErrors) {
    const std::string empty = std::string(VANTOREL_BINARY_DIR) + "/tests/loader";
    auto none = load_exefs(empty);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message,
              empty + ": no module here (main, rtld, sdk...): give the exefs folder of your dump");
}

// Builds each module's segments again from its .so with the fixture writer, and checks that
// parse_nso on the example file places every segment at the same offset with the same bytes.
TEST(LoadExefs, ModulesParsedFromTheSharedObjectsMatchTheirSegments) {
    for (const char* name : {"main", "subsdk0", "sdk"}) {
        fixtures::NsoLayout layout;
        std::string error;
        ASSERT_TRUE(fixtures::nso_layout_from_elf(file_bytes(fixture(std::string("elf/") + name + ".so")),
                                                layout, error))
            << error;
        auto module = parse_nso(file_bytes(fixture(std::string("example/") + name)));
        ASSERT_TRUE(module) << module.error().message;
        const Segment segments[3] = {module->text, module->ro, module->data};
        for (int s = 0; s < 3; ++s) {
            EXPECT_EQ(segments[s].offset, layout.segments[s].memory_offset);
            ASSERT_EQ(segments[s].size, layout.segments[s].bytes.size());
            EXPECT_TRUE(std::equal(layout.segments[s].bytes.begin(), layout.segments[s].bytes.end(),
                                   module->image.begin() + std::ptrdiff_t(segments[s].offset)))
                << name << " segment " << s;
        }
        EXPECT_EQ(module->symbols.size(), dynamic_symbols(fixture(std::string("elf/") + name + ".so")).size() + 1)
            << name;  // llvm-readelf lists the null symbol without a name
    }
}

}  // namespace
}  // namespace vantorel::loader
