// Combining ELF part objects: parts compiled by clang from C sources written
// here, merged, then judged by the linker and the LLVM object tools: a program
// linked from the merged object behaves as one linked from the separate parts,
// the merged object links to the same bytes as the linker's own relocatable link
// of the parts, and damaged parts fail with their errors and leave no output behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "recomp/object_merge.hpp"
#include "run_program.hpp"

namespace vantorel::recomp {
namespace {

namespace fs = std::filesystem;
using testing::run_program;

// Part object 1: calls into part 2 and the runtime, a jump table, constants, a weak
// definition that part 2 overrides, a common symbol that part 2 shares.
constexpr const char* kPart1 = R"(
extern long vantorel_call(long);
extern long f_2000(long);
int tally;
__attribute__((noinline)) static long helper(long x) { return x * 3 + 1; }
__attribute__((weak)) long f_weak(long x) { return -x; }
long f_1000(long x) {
    tally += 1;
    switch (x & 15) {
        case 0: return helper(x);
        case 1: return f_2000(x) + 5;
        case 2: return vantorel_call(x);
        case 3: return helper(x + 3) * 2;
        case 4: return x * x;
        case 5: return f_2000(x - 1);
        case 6: return x - 9;
        case 7: return vantorel_call(x * 2) - 1;
        case 8: return x ^ 0x55;
        default: return -1;
    }
}
double f_1100(double y) { return y * 1.25 + 0.375; }
const char* f_1200(int i) {
    static const char* const names[] = {"alpha", "beta", "gamma"};
    return names[i % 3];
}
)";

// Part object 2: the same static name as part 1, a second jump table and its own
// constants, all placed after part 1's pieces in the merged sections.
constexpr const char* kPart2 = R"(
extern long vantorel_call(long);
extern long f_1000(long);
int tally;
__attribute__((noinline)) static long helper(long x) { return x - 7; }
long f_weak(long x) { return x * 100; }
long f_2000(long x) { tally += 2; return helper(x) + vantorel_call(x + 1); }
long f_2100(long x) {
    switch (x & 15) {
        case 0: return f_1000(x + 1);
        case 1: return helper(x);
        case 2: return x * 7;
        case 3: return vantorel_call(x) + helper(x);
        case 4: return f_1000(x + 4) * 3;
        case 5: return 12345;
        case 6: return x << 4;
        case 7: return helper(helper(x));
        case 8: return f_2000(x) - 2;
        default: return 0;
    }
}
double f_2200(double y) { return y / 3.5 - 0.125; }
const char* f_2300(int i) {
    static const char* const words[] = {"delta", "alpha", "epsilon", "zeta"};
    return words[i & 3];
}
)";

// Part object 3: the data table of the batch, data and zero-filled storage, and code
// more aligned than the other parts' code.
constexpr const char* kPart3 = R"(
extern long f_1000(long), f_2000(long), f_2100(long), f_weak(long);
struct row { unsigned long long guest; unsigned long long size; long (*entry)(long); };
const struct row vantorel_table_0[] = {
    {0x1000, 4, f_1000}, {0x2000, 8, f_2000}, {0x2100, 12, f_2100}, {0x3000, 16, f_weak}};
const unsigned long long vantorel_table_0_len = 4;
static char scratch[64];
long counter = 5;
char* f_3000(void) { scratch[1] = 7; return scratch; }
__attribute__((aligned(64))) long f_3100(long x) { return x + 1; }
)";

// The program around the parts: the runtime entry point and a walk over the table.
constexpr const char* kMain = R"(
#include <stdio.h>
struct row { unsigned long long guest; unsigned long long size; long (*entry)(long); };
extern const struct row vantorel_table_0[];
extern const unsigned long long vantorel_table_0_len;
extern int tally;
extern long counter;
extern char* f_3000(void);
extern double f_1100(double), f_2200(double);
extern const char *f_1200(int), *f_2300(int);
long vantorel_call(long x) { return x * 11; }
int main(void) {
    for (unsigned long long i = 0; i < vantorel_table_0_len; ++i)
        for (long x = 0; x < 20; ++x)
            printf("%llx %ld -> %ld\n", vantorel_table_0[i].guest, x, vantorel_table_0[i].entry(x));
    for (int i = 0; i < 8; ++i) printf("%s %s %g %g\n", f_1200(i), f_2300(i), f_1100(i), f_2200(i));
    printf("tally %d counter %ld scratch %d\n", tally, counter, f_3000()[1]);
    return 0;
}
)";

fs::path scratch_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fs::path(VANTOREL_BINARY_DIR) / "tests" / "recomp" / "merge_elf_scratch" /
                   fmt::format("{}.{}", info->test_suite_name(), info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Runs a tool that must succeed; a failure is reported with what it printed.
std::string must_run(const std::vector<std::string>& argv) {
    auto run = run_program(argv);
    EXPECT_EQ(run.exit_code, 0) << argv[0] << " failed:\n" << run.err << run.out;
    return run.out;
}

fs::path compile(const fs::path& dir, const std::string& name, const std::string& source,
                 const std::vector<std::string>& flags = {}) {
    const fs::path c = dir / (name + ".c");
    const fs::path o = dir / (name + ".o");
    std::ofstream(c) << source;
    std::vector<std::string> argv = {VANTOREL_CLANG, "-c", "-O2", "-fPIC", "--target=x86_64-linux-gnu", "-fcommon"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {c.string(), "-o", o.string()});
    must_run(argv);
    return o;
}

std::vector<fs::path> compile_parts(const fs::path& dir) {
    return {compile(dir, "part1", kPart1), compile(dir, "part2", kPart2), compile(dir, "part3", kPart3)};
}

void merge_or_fail(const std::vector<fs::path>& parts, const fs::path& out) {
    auto merged = merge_elf_objects(parts, out);
    ASSERT_TRUE(merged) << merged.error().message;
}

// Links `objects` with `main.o` into a program and returns what it printed.
std::string run_linked(const fs::path& dir, const fs::path& main, const std::vector<fs::path>& objects,
                       const std::string& name) {
    const fs::path program = dir / name;
    std::vector<std::string> argv = {VANTOREL_GCC, main.string()};
    for (const auto& o : objects) argv.push_back(o.string());
    argv.insert(argv.end(), {"-o", program.string()});
    must_run(argv);
    return must_run({program.string()});
}

TEST(MergeElf, ProgramFromMergedPartsBehavesAsFromSeparateParts) {
    const fs::path dir = scratch_dir();
    const auto parts = compile_parts(dir);
    const fs::path main = compile(dir, "main", kMain);
    merge_or_fail(parts, dir / "merged.o");
    // A merged object is itself a valid part: merge in two stages.
    merge_or_fail({parts[0], parts[1]}, dir / "first_two.o");
    merge_or_fail({dir / "first_two.o", parts[2]}, dir / "staged.o");

    const std::string expected = run_linked(dir, main, parts, "separate");
    ASSERT_NE(expected.find("1000 2 -> 22\n"), std::string::npos) << expected;  // the runtime entry point
    ASSERT_NE(expected.find("3000 1 -> 100\n"), std::string::npos) << expected;  // the strong f_weak
    ASSERT_NE(expected.find("gamma epsilon"), std::string::npos) << expected;
    EXPECT_EQ(run_linked(dir, main, {dir / "merged.o"}, "merged"), expected);
    EXPECT_EQ(run_linked(dir, main, {dir / "staged.o"}, "staged"), expected);
}

// The linker's own relocatable link of the parts, linked on into a shared object,
// gives the very bytes that the merged object linked the same way gives.
TEST(MergeElf, SharedObjectMatchesTheLinkersRelocatableLink) {
    const fs::path dir = scratch_dir();
    const auto parts = compile_parts(dir);
    merge_or_fail(parts, dir / "merged.o");
    std::vector<std::string> relocatable = {VANTOREL_LLD, "-r", "-o", (dir / "linker.o").string()};
    for (const auto& p : parts) relocatable.push_back(p.string());
    must_run(relocatable);
    for (const char* name : {"linker", "merged"})
        must_run({VANTOREL_LLD, "-shared", "-o", (dir / fmt::format("{}.so", name)).string(),
                  (dir / fmt::format("{}.o", name)).string()});

    const auto expected = read_bytes(dir / "linker.so");
    ASSERT_FALSE(expected.empty());
    const auto merged = read_bytes(dir / "merged.so");
    EXPECT_TRUE(merged == expected) << "the shared objects differ; compare with llvm-readelf-19 in " << dir;
    // The section of the most aligned code sets the alignment of the whole.
    const std::string sections = must_run({VANTOREL_READOBJ, "--sections", (dir / "merged.o").string()});
    const std::size_t text = sections.find("Name: .text (");
    ASSERT_NE(text, std::string::npos);
    EXPECT_NE(sections.find("AddressAlignment: 64", text), std::string::npos);
}

// `llvm-nm` lines of an object: each symbol name with the type letters it was listed with.
std::multimap<std::string, char> nm_symbols(const fs::path& object) {
    std::multimap<std::string, char> symbols;
    std::istringstream lines(must_run({VANTOREL_NM, "--no-sort", object.string()}));
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 19) continue;
        symbols.emplace(line.substr(19), line[17]);
    }
    return symbols;
}

TEST(MergeElf, GlobalsAreUnifiedAndLocalsStayPerPart) {
    const fs::path dir = scratch_dir();
    const auto parts = compile_parts(dir);
    merge_or_fail(parts, dir / "merged.o");
    const auto symbols = nm_symbols(dir / "merged.o");
    auto types_of = [&](const std::string& name) {
        std::string types;
        auto [first, last] = symbols.equal_range(name);
        for (auto it = first; it != last; ++it) types += it->second;
        return types;
    };
    for (const char* defined :
         {"f_1000", "f_1100", "f_1200", "f_2000", "f_2100", "f_2200", "f_2300", "f_3000", "f_3100"})
        EXPECT_EQ(types_of(defined), "T") << defined;
    EXPECT_EQ(types_of("f_weak"), "T");  // the strong definition of part 2 won
    EXPECT_EQ(types_of("vantorel_call"), "U");
    EXPECT_EQ(types_of("tally"), "C");
    EXPECT_EQ(types_of("helper"), "tt");
    EXPECT_EQ(types_of("scratch"), "b");
    EXPECT_EQ(types_of("vantorel_table_0").size(), 1u);
    EXPECT_EQ(types_of("vantorel_table_0_len").size(), 1u);

    // The object tools read the whole object without a complaint.
    auto run = run_program({VANTOREL_READOBJ, "--sections", "--relocations", "--symbols", (dir / "merged.o").string()});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    // One section per name.
    const std::string sections = must_run({VANTOREL_READOBJ, "--sections", (dir / "merged.o").string()});
    std::size_t text_count = 0;
    for (std::size_t at = sections.find("Name: .text ("); at != std::string::npos;
         at = sections.find("Name: .text (", at + 1))
        ++text_count;
    EXPECT_EQ(text_count, 1u);
}

TEST(MergeElf, SamePartsGiveTheSameBytes) {
    const fs::path dir = scratch_dir();
    const auto parts = compile_parts(dir);
    merge_or_fail(parts, dir / "a.o");
    merge_or_fail(parts, dir / "b.o");
    const auto a = read_bytes(dir / "a.o");
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(read_bytes(dir / "b.o"), a);
}

TEST(MergeElf, NoPartsGiveAnEmptyObject) {
    const fs::path dir = scratch_dir();
    merge_or_fail({}, dir / "empty.o");
    auto run = run_program({VANTOREL_READOBJ, "--sections", "--symbols", (dir / "empty.o").string()});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
}

// ---- Damaged and unsupported parts ------------------------------------------

template <class T>
T get(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    T value{};
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

template <class T>
void put(std::vector<std::uint8_t>& bytes, std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Offsets of the fields the damaged cases touch.
constexpr std::size_t kShoff = 0x28, kShnum = 0x3c;
constexpr std::size_t kShType = 4, kShOffset = 0x18, kShSize = 0x20;

std::size_t section_header_at(const std::vector<std::uint8_t>& bytes, std::size_t i) {
    return std::size_t(get<std::uint64_t>(bytes, kShoff)) + 64 * i;
}

// The index of the first section of `type`.
std::size_t section_of_type(const std::vector<std::uint8_t>& bytes, std::uint32_t type) {
    const std::size_t count = get<std::uint16_t>(bytes, kShnum);
    for (std::size_t i = 0; i < count; ++i)
        if (get<std::uint32_t>(bytes, section_header_at(bytes, i) + kShType) == type) return i;
    ADD_FAILURE() << "no section of type " << type;
    return 0;
}

std::size_t section_data(const std::vector<std::uint8_t>& bytes, std::size_t i) {
    return std::size_t(get<std::uint64_t>(bytes, section_header_at(bytes, i) + kShOffset));
}

constexpr std::uint32_t kSymtab = 2, kRela = 4;

struct DamageCase {
    const char* what;
    // Damages the bytes of part 1 and returns the fault expected after the file name.
    std::function<std::string(std::vector<std::uint8_t>&)> damage;
};

const DamageCase kDamageCases[] = {
    {"empty file", [](auto& b) { b.clear(); return "not an ELF64 x86-64 relocatable object"; }},
    {"cut in the header", [](auto& b) { b.resize(40); return "not an ELF64 x86-64 relocatable object"; }},
    {"bad magic", [](auto& b) { b[1] = 'X'; return "not an ELF64 x86-64 relocatable object"; }},
    {"32-bit class", [](auto& b) { b[4] = 1; return "not an ELF64 x86-64 relocatable object"; }},
    {"executable type", [](auto& b) { put<std::uint16_t>(b, 0x10, 2); return "not an ELF64 x86-64 relocatable object"; }},
    {"section headers cut off",
     [](auto& b) {
         b.resize(section_header_at(b, 2));
         return "the section headers lie outside the file";
     }},
    {"section past the end",
     [](auto& b) {
         const std::size_t text = 2;
         put<std::uint64_t>(b, section_header_at(b, text) + kShOffset, b.size() - 4);
         return fmt::format("section {} lies outside the file", text);
     }},
    {"section size overflowing",
     [](auto& b) {
         put<std::uint64_t>(b, section_header_at(b, 2) + kShSize, ~std::uint64_t(0) - 8);
         return std::string("section 2 lies outside the file");
     }},
    {"symbol name outside the string table",
     [](auto& b) {
         put<std::uint32_t>(b, section_data(b, section_of_type(b, kSymtab)) + 24, 0xffffff);
         return "symbol 1 has a name outside the string table";
     }},
    {"symbol in a section that does not exist",
     [](auto& b) {
         put<std::uint16_t>(b, section_data(b, section_of_type(b, kSymtab)) + 24 + 6, 500);
         return "symbol 1 refers to section 500, which holds no data";
     }},
    {"relocation naming a symbol that does not exist",
     [](auto& b) {
         const std::size_t rela = section_of_type(b, kRela);
         put<std::uint32_t>(b, section_data(b, rela) + 8 + 4, 0xffff);
         return fmt::format("section {}: a relocation names symbol 65535, which does not exist", rela);
     }},
    {"relocation outside its section",
     [](auto& b) {
         const std::size_t rela = section_of_type(b, kRela);
         put<std::uint64_t>(b, section_data(b, rela), 0x100000);
         const auto target = get<std::uint32_t>(b, section_header_at(b, rela) + 0x2c);
         return fmt::format("section {}: a relocation lies outside section {}", rela, target);
     }},
    {"relocations without addends",
     [](auto& b) {
         const std::size_t rela = section_of_type(b, kRela);
         put<std::uint32_t>(b, section_header_at(b, rela) + kShType, 9);
         return fmt::format("section {} (.rela.text): relocations without addends are not supported", rela);
     }},
    {"unknown section type",
     [](auto& b) {
         put<std::uint32_t>(b, section_header_at(b, 2) + kShType, 0x12345);
         return std::string("section 2 (.text) has the unsupported type 0x12345");
     }},
};

// Merges part 1 damaged by `damage`, with part 2, over an existing output.
void expect_failure_keeps_output(const fs::path& dir, const std::vector<fs::path>& parts, const std::string& expected) {
    const fs::path out = dir / "merged.o";
    std::ofstream(out) << "previous";
    auto merged = merge_elf_objects(parts, out);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().message, expected);
    EXPECT_EQ(read_bytes(out), std::vector<std::uint8_t>({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
    EXPECT_FALSE(fs::exists(dir / "merged.o.part"));
}

TEST(MergeElf, DamagedPartsFailWithTheirFault) {
    const fs::path dir = scratch_dir();
    const auto parts = compile_parts(dir);
    const auto good = read_bytes(parts[0]);
    const fs::path damaged = dir / "damaged.o";
    for (const auto& c : kDamageCases) {
        SCOPED_TRACE(c.what);
        auto bytes = good;
        const std::string fault = c.damage(bytes);
        write_bytes(damaged, bytes);
        expect_failure_keeps_output(dir, {parts[1], damaged}, damaged.string() + ": " + fault);
    }
}

TEST(MergeElf, UnsupportedOrConflictingPartsAreRefused) {
    const fs::path dir = scratch_dir();
    const auto parts = compile_parts(dir);
    fs::copy_file(parts[0], dir / "again.o");
    expect_failure_keeps_output(dir, {parts[0], parts[1], dir / "again.o"},
                                (dir / "again.o").string() + ": symbol f_1000 is defined by two parts");

    const fs::path arm = compile(dir, "arm", "int f(int x) { return x + 1; }", {"--target=aarch64-linux-gnu"});
    expect_failure_keeps_output(dir, {parts[0], arm}, arm.string() + ": not an ELF64 x86-64 relocatable object");

    // An inline function of C++ lands in a section group.
    const fs::path grouped = compile(dir, "grouped",
                                     "inline int twice(int x) { return 2 * x; }\n"
                                     "int (*keep)(int) = twice;\n",
                                     {"-x", "c++"});
    auto merged = merge_elf_objects(std::vector<fs::path>{grouped}, dir / "grouped_merged.o");
    ASSERT_FALSE(merged);
    EXPECT_NE(merged.error().message.find("section groups are not supported"), std::string::npos)
        << merged.error().message;
    EXPECT_EQ(merged.error().message.rfind(grouped.string() + ": section ", 0), 0u) << merged.error().message;

    const fs::path missing = dir / "missing.o";
    expect_failure_keeps_output(dir, {parts[0], missing}, missing.string() + ": No such file or directory (os error 2)");
}

// Bytes of the header, the section headers, the symbol table and the relocations
// set to values that break offsets and counts: the merge fails or succeeds, never crashes.
TEST(MergeElf, CorruptedTablesNeverCrash) {
    const fs::path dir = scratch_dir();
    const auto parts = compile_parts(dir);
    const auto good = read_bytes(parts[0]);
    const std::size_t symtab = section_of_type(good, kSymtab);
    const std::size_t headers = section_header_at(good, 0);
    const std::size_t header_bytes = 64 * std::size_t(get<std::uint16_t>(good, kShnum));
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < 64; ++i) offsets.push_back(i);
    for (std::size_t i = 0; i < header_bytes; ++i) offsets.push_back(headers + i);
    for (std::size_t i = 0; i < 96; ++i) offsets.push_back(section_data(good, symtab) + i);
    for (std::size_t i = 0; i < 48; ++i) offsets.push_back(section_data(good, section_of_type(good, kRela)) + i);

    const fs::path damaged = dir / "damaged.o";
    std::size_t failures = 0;
    for (std::size_t at : offsets) {
        for (std::uint8_t value : {std::uint8_t(0x00), std::uint8_t(0x7f), std::uint8_t(0xff)}) {
            auto bytes = good;
            bytes[at] = value;
            write_bytes(damaged, bytes);
            if (!merge_elf_objects(std::vector<fs::path>{damaged, parts[1]}, dir / "out.o")) ++failures;
        }
    }
    EXPECT_GT(failures, 0u);
    EXPECT_FALSE(fs::exists(dir / "out.o.part"));
}

}  // namespace
}  // namespace vantorel::recomp
