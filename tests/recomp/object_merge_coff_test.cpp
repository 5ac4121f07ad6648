// Merging COFF part objects: parts compiled by clang from C sources written
// here, merged, and linked by lld-link into a DLL; the DLL linked from the
// separate parts and the one linked from the merged object must hold the same
// bytes. Damaged parts give errors that name the part and leave no output.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "recomp/object_merge.hpp"
#include "run_program.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::run_program;

// lld-link lays out each input file's ordinary sections first and its COMDATs
// after them, while the merged object is one file; so the parts are arranged
// such that both orders agree: ordinary read-only data only in the first parts,
// COMDAT constants only in the later ones (string literals are pooled apart).

// Part object 0: a static helper, a call into part 1 and into the runtime, a string
// switch that becomes a lookup table, and a jump table.
constexpr const char* kPart0 = R"(
extern long vantorel_call(long);
long f_200(long);
__declspec(noinline) static long helper(long x) { return x * 3 + vantorel_call(x); }
long f_100(long x, long y) { return x * 5 + helper(y) + f_200(y); }
const char* f_110(int i) {
  switch (i) {
    case 0: return "zero"; case 1: return "one"; case 2: return "two"; case 3: return "three";
    case 4: return "four"; case 5: return "five"; case 6: return "six"; default: return "many";
  }
}
long f_120(long i, long j) {
  switch (i) {
    case 0: return j + 1; case 1: return j * 7; case 2: return j - 3; case 3: return j ^ 9;
    case 4: return j << 2; case 5: return j / 3; case 6: return j % 5; default: return 0;
  }
}
)";

// Part object 1: its own static helper of the same name, a call back into part 0, a
// constant table placed after part 0's in the shared .rdata, local and
// zero-initialised data.
constexpr const char* kPart1 = R"(
extern long vantorel_call(long);
long f_100(long, long);
__declspec(noinline) static long helper(long x) { return x - 7 + vantorel_call(x * 2); }
static const int primes[16] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53};
static long local_data[4] = {1, 2, 3, 4};
long counter;
long f_200(long y) { return helper(y) + primes[y & 15] + f_100(y, 0); }
long f_210(long i, long v) { local_data[i & 3] += v; counter += v; return local_data[(i + 1) & 3]; }
)";

// Part object 2: floating constants (COMDATs) and the data table of function pointers.
constexpr const char* kPart2 = R"(
extern long vantorel_call(long);
extern long counter;
long f_100(long, long);
long f_200(long);
double f_300(double x) { return x * 1.5 + 2.75 + (double)vantorel_call((long)x); }
long* f_310(void) { return &counter; }
typedef struct { unsigned long long address, size; const void* code; } Row;
Row vantorel_table_2[] = {{0x100, 1, (const void*)f_100}, {0x200, 2, (const void*)f_200}, {0x300, 3, (const void*)f_300}};
unsigned long long vantorel_table_2_len = 3;
)";

// Part object 3: the same constants as part 2 (their COMDATs are dropped in favour of
// part 2's), one new constant, a string part 0 has too, and a third helper.
constexpr const char* kPart3 = R"(
double f_300(double);
__declspec(noinline) static double helper(double x) { return x * 4.25; }
double f_400(double x) { return helper(x) * 1.5 + 2.75 + f_300(x); }
const char* f_410(int i) { return i ? "zero" : "seven"; }
)";

// The runtime the parts call; linked beside them, never merged.
constexpr const char* kRuntime = "int _fltused;\nlong vantorel_call(long x) { return x + 1; }\n";

const std::vector<std::string> kExports = {"f_100", "f_110", "f_120", "f_200", "f_210", "f_300", "f_310",
                                           "f_400", "f_410", "vantorel_table_2,DATA", "vantorel_table_2_len,DATA"};

class MergeCoff : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::path(VANTOREL_BINARY_DIR) / "merge_coff_scratch" / info->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }

    fs::path write(const std::string& name, const std::string& text) {
        fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Compiles C (or C++) text into an object named `name`.obj.
    fs::path compile(const std::string& name, const std::string& source, const std::string& language = "c") {
        fs::path c = write(name + ".src", source);
        fs::path obj = dir_ / (name + ".obj");
        auto run = run_program({VANTOREL_CLANG, "-c", "-O2", "--target=x86_64-pc-windows-msvc", "-o", obj.string(), "-x", language, c.string()});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return obj;
    }

    // Links objects into `folder`/merged.dll, exporting `exports`.
    fs::path link(const std::string& folder, const std::vector<fs::path>& objects, const std::vector<std::string>& exports) {
        fs::create_directories(dir_ / folder);
        fs::path dll = dir_ / folder / "merged.dll";
        std::vector<std::string> argv = {VANTOREL_LLD_LINK, "/dll", "/noentry", "/nodefaultlib", "/out:" + dll.string()};
        for (const auto& name : exports) argv.push_back("/export:" + name);
        for (const auto& object : objects) argv.push_back(object.string());
        auto run = run_program(argv);
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        return dll;
    }

    // The output of a tool on a file, without the lines that name the file.
    static std::string tool_text(std::vector<std::string> argv, const fs::path& file) {
        argv.push_back(file.string());
        auto run = run_program(argv);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        std::istringstream lines(run.out);
        std::string text;
        for (std::string line; std::getline(lines, line);)
            if (line.find(file.string()) == std::string::npos) text += line + "\n";
        return text;
    }

    // Every section's bytes and the disassembly of the code.
    static std::string image_text(const fs::path& dll) {
        return tool_text({VANTOREL_LLVM_OBJDUMP, "-s", "-d"}, dll) + tool_text({VANTOREL_LLVM_READOBJ, "--sections", "--coff-exports"}, dll);
    }

    static std::string nm_lines(const fs::path& object) { return tool_text({VANTOREL_LLVM_NM, "--no-sort"}, object); }

    fs::path dir_;
};

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t count_lines_ending(const std::string& text, const std::string& tail) {
    std::istringstream lines(text);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.ends_with(tail)) ++count;
    return count;
}

TEST_F(MergeCoff, LinksToTheSameImageAsTheSeparateParts) {
    std::vector<fs::path> parts = {compile("part0", kPart0), compile("part1", kPart1), compile("part2", kPart2), compile("part3", kPart3)};
    fs::path runtime = compile("runtime", kRuntime);
    fs::path merged = dir_ / "merged.obj";
    auto result = recomp::merge_coff_objects(parts, merged);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_FALSE(fs::exists(dir_ / "merged.obj.part"));

    std::vector<fs::path> separate = parts;
    separate.push_back(runtime);
    fs::path from_parts = link("separate", separate, kExports);
    fs::path from_merged = link("merged", {merged, runtime}, kExports);
    std::string expected = image_text(from_parts);
    ASSERT_NE(expected.find("f_410"), std::string::npos);
    EXPECT_EQ(image_text(from_merged), expected);

    // The same parts give the same bytes.
    fs::path again = dir_ / "again.obj";
    ASSERT_TRUE(recomp::merge_coff_objects(parts, again));
    EXPECT_EQ(file_bytes(again), file_bytes(merged));
}

TEST_F(MergeCoff, UnifiesGlobalsAndKeepsLocalsPerPart) {
    std::vector<fs::path> parts = {compile("part0", kPart0), compile("part1", kPart1), compile("part2", kPart2), compile("part3", kPart3)};
    fs::path merged = dir_ / "merged.obj";
    ASSERT_TRUE(recomp::merge_coff_objects(parts, merged));
    std::string symbols = nm_lines(merged);
    for (const char* defined : {" T f_100", " T f_110", " T f_120", " T f_200", " T f_210", " T f_300", " T f_310", " T f_400",
                                " T f_410", " D vantorel_table_2", " D vantorel_table_2_len", " B counter"})
        EXPECT_EQ(count_lines_ending(symbols, defined), 1u) << defined << "\n" << symbols;
    EXPECT_EQ(count_lines_ending(symbols, " U vantorel_call"), 1u) << symbols;
    EXPECT_EQ(count_lines_ending(symbols, " t helper"), 3u) << symbols;
    EXPECT_EQ(count_lines_ending(symbols, " U _fltused"), 1u) << symbols;
    EXPECT_EQ(count_lines_ending(symbols, " @feat.00"), 1u) << symbols;
    // The constants both part 2 and part 3 use, and the string of parts 0 and 3, are there once.
    EXPECT_EQ(count_lines_ending(symbols, " R __real@3ff8000000000000"), 1u) << symbols;
    EXPECT_EQ(count_lines_ending(symbols, " R ??_C@_04DDFHDMOL@zero?$AA@"), 1u) << symbols;
    EXPECT_EQ(symbols.find(" U f_"), std::string::npos) << symbols;

    // The address-significance table names the merged symbols.
    std::string addrsig = tool_text({VANTOREL_LLVM_READOBJ, "--addrsig"}, merged);
    for (const char* taken : {"Sym: f_100 (", "Sym: f_200 (", "Sym: f_300 (", "Sym: counter ("})
        EXPECT_NE(addrsig.find(taken), std::string::npos) << taken << "\n" << addrsig;
}

// One part merged alone comes out as it went in: contents, relocations,
// symbols and the recomputed section definitions (checksums included).
TEST_F(MergeCoff, OnePartComesOutUnchanged) {
    std::vector<std::string> readobj = {VANTOREL_LLVM_READOBJ, "--sections", "--section-data", "--relocs", "--symbols", "--addrsig"};
    // Long section names may sit elsewhere in the string table.
    auto without_name_bytes = [](const std::string& text) { return std::regex_replace(text, std::regex(R"((Name: \S+) \(.*\))"), "$1"); };
    for (const auto& [name, source] : {std::pair{"part0", kPart0}, std::pair{"part2", kPart2}}) {
        fs::path part = compile(name, source);
        fs::path merged = dir_ / (std::string(name) + "_merged.obj");
        ASSERT_TRUE(recomp::merge_coff_objects(std::vector<fs::path>{part}, merged));
        EXPECT_EQ(without_name_bytes(tool_text(readobj, merged)), without_name_bytes(tool_text(readobj, part))) << name;
    }
}

// More than 0xFFFF relocations in a section, in the parts and in the output,
// against zero-initialised data that moves in the merge.
TEST_F(MergeCoff, MergesSectionsWithOverflowingRelocationCounts) {
    auto source = [](const std::string& name) {
        std::string text = fmt::format("static char {0}_buf[24];\nchar* {0}[70000] = {{", name);
        for (int i = 0; i < 70000; ++i) text += fmt::format("{}{}_buf + {}", i ? ", " : "", name, i % 24);
        return text + "};\n";
    };
    std::vector<fs::path> parts = {compile("big0", source("table_a")), compile("big1", source("table_b"))};
    fs::path merged = dir_ / "merged.obj";
    auto result = recomp::merge_coff_objects(parts, merged);
    ASSERT_TRUE(result) << result.error().message;
    std::string sections = tool_text({VANTOREL_LLVM_READOBJ, "--sections"}, merged);
    EXPECT_NE(sections.find("IMAGE_SCN_LNK_NRELOC_OVFL"), std::string::npos) << sections;

    std::vector<std::string> exports = {"table_a,DATA", "table_b,DATA"};
    std::string expected = tool_text({VANTOREL_LLVM_OBJDUMP, "-s"}, link("separate", parts, exports));
    EXPECT_EQ(tool_text({VANTOREL_LLVM_OBJDUMP, "-s"}, link("merged", {merged}, exports)), expected);
}

// An inline C++ function used by two parts is a COMDAT in each, with its unwind
// data in associative COMDATs: one copy of all three stays. The two DLLs lay
// the COMDATs out in different orders (lld-link puts a file's COMDATs after its
// other sections), so only their sizes and exports are compared here.
TEST_F(MergeCoff, KeepsOneCopyOfAnInlineFunctionWithItsUnwindData) {
    constexpr const char* kUser = R"(
extern "C" long vantorel_call(long);
__attribute__((noinline)) inline long shared_inline(long x) {{ long s = 0; for (long i = 0; i < x; ++i) s += vantorel_call(i) * 3; return s; }}
extern "C" long f_{0}00(long x) {{ return shared_inline(x + {0}) * {0}; }}
)";
    std::vector<fs::path> parts = {compile("user1", fmt::format(kUser, 1), "c++"), compile("user2", fmt::format(kUser, 2), "c++")};
    fs::path runtime = compile("runtime", kRuntime);
    fs::path merged = dir_ / "merged.obj";
    auto result = recomp::merge_coff_objects(parts, merged);
    ASSERT_TRUE(result) << result.error().message;

    std::string symbols = tool_text({VANTOREL_LLVM_READOBJ, "--symbols"}, merged);
    EXPECT_EQ(count_lines_ending(symbols, "Selection: Any (0x2)"), 1u) << symbols;
    EXPECT_EQ(count_lines_ending(symbols, "Selection: Associative (0x5)"), 2u) << symbols;

    std::vector<std::string> exports = {"f_100", "f_200"};
    auto shape = [](const fs::path& dll) {
        std::string sections = tool_text({VANTOREL_LLVM_READOBJ, "--sections"}, dll);
        return std::regex_replace(sections, std::regex(R"(\n\s*(VirtualAddress|PointerTo\w+): \w+)"), "") +
               std::regex_replace(tool_text({VANTOREL_LLVM_READOBJ, "--coff-exports"}, dll), std::regex(R"(RVA: \w+)"), "");
    };
    EXPECT_EQ(shape(link("merged", {merged, runtime}, exports)), shape(link("separate", {parts[0], parts[1], runtime}, exports)));
}

// A copy of `bytes` with a 32-bit or 16-bit field replaced.
std::vector<std::uint8_t> patched(std::vector<std::uint8_t> bytes, std::size_t offset, std::uint32_t value, std::size_t width = 4) {
    std::memcpy(bytes.data() + offset, &value, width);
    return bytes;
}

std::uint32_t read_u32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

TEST_F(MergeCoff, RefusesDamagedPartsAndLeavesNoOutput) {
    fs::path good = compile("good", kPart0);
    fs::path twin = compile("twin", "long f_1(void) { return 1; }\n");
    const std::vector<std::uint8_t> bytes = file_bytes(good);
    // Offsets in the file header and in the first section header (.text).
    constexpr std::size_t kSymbolTable = 8, kSection1 = 20, kRawPointer = kSection1 + 20, kRelocPointer = kSection1 + 24;
    std::uint32_t first_relocation = read_u32(bytes, kRelocPointer);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string message;  // after "{file}: "
    };
    const std::vector<Case> cases = {
        {"truncated", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 12), "not an x86-64 COFF object"},
        {"elf", patched(bytes, 0, 0x464C457F), "not an x86-64 COFF object"},
        {"i386", patched(bytes, 0, 0x014C, 2), "not an x86-64 COFF object"},
        {"bigobj", patched(bytes, 0, 0xFFFF0000), "big-obj and import objects are not supported"},
        {"section_past_end", patched(bytes, kRawPointer, 0x7FFFFFF0), "section 1 lies outside the file"},
        {"relocations_past_end", patched(bytes, kRelocPointer, 0xFFFFFF00), "relocations of section 1 lie outside the file"},
        {"symbols_past_end", patched(bytes, kSymbolTable, 0xFFFFFF00), "symbol table lies outside the file"},
        {"section_table_past_end", patched(bytes, 2, 0x7FFF, 2), "section table lies outside the file"},
        {"bad_symbol_index", patched(bytes, first_relocation + 4, 0x00FFFFFF),
         "section 1 (.text): relocation 0 refers to symbol 16777215, which does not exist"},
        {"bad_relocation_type", patched(bytes, first_relocation + 8, 0x0042, 2),
         "section 1 (.text): relocation 0 has type 0x0042, which is not supported"},
    };
    fs::path out = dir_ / "out.obj";
    for (const Case& c : cases) {
        fs::path damaged = dir_ / (std::string(c.name) + ".obj");
        std::ofstream(damaged, std::ios::binary).write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
        auto result = recomp::merge_coff_objects(std::vector<fs::path>{damaged}, out);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message, damaged.string() + ": " + c.message) << c.name;
        EXPECT_FALSE(fs::exists(out)) << c.name;
        EXPECT_FALSE(fs::exists(dir_ / "out.obj.part")) << c.name;
    }

    // Errors that concern the merge rather than one file; an older output stays as it was.
    write("out.obj", "older");
    auto twice = recomp::merge_coff_objects(std::vector<fs::path>{twin, good, twin}, out);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "symbol f_1 is defined by two parts");
    fs::path missing = dir_ / "missing.obj";
    auto absent = recomp::merge_coff_objects(std::vector<fs::path>{good, missing}, out);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message, missing.string() + ": No such file or directory (os error 2)");
    EXPECT_FALSE(recomp::merge_coff_objects(std::vector<fs::path>{}, out));
    fs::path unwritable = dir_ / "no_such_folder" / "out.obj";
    auto unwritten = recomp::merge_coff_objects(std::vector<fs::path>{good}, unwritable);
    ASSERT_FALSE(unwritten);
    EXPECT_EQ(unwritten.error().message, unwritable.string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(file_bytes(out), std::vector<std::uint8_t>({'o', 'l', 'd', 'e', 'r'}));
    EXPECT_FALSE(fs::exists(dir_ / "out.obj.part"));
}

}  // namespace
}  // namespace vantorel
