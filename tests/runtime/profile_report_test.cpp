// The profile report's text on injected sample tables, with module and symbol
// names from a table, against golden reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "runtime/profile_report.hpp"

namespace vantorel::runtime {
namespace {

// Host addresses named by a table: (module, symbol) per address; "?" and
// "? {:#x}" elsewhere, as the system's lookup gives them.
class TableNames : public HostNames {
public:
    explicit TableNames(std::map<std::uint64_t, std::pair<std::string, std::string>> names) : names_(std::move(names)) {}
    std::string module_name_at(std::uint64_t a) override {
        auto it = names_.find(a);
        return it == names_.end() ? "?" : it->second.first;
    }
    std::string symbol_name_at(std::uint64_t a) override {
        auto it = names_.find(a);
        return it == names_.end() ? fmt::format("? {:#x}", a) : it->second.second;
    }

private:
    std::map<std::uint64_t, std::pair<std::string, std::string>> names_;
};

class NamingDescriber : public GuestDescriber {
public:
    std::string describe(std::uint64_t a) const override { return fmt::format("guest_{:x}", a); }
};

class EmptyDescriber : public GuestDescriber {
public:
    std::string describe(std::uint64_t) const override { return {}; }
};

std::string read_golden(const std::string& name) {
    std::ifstream in(std::string(VANTOREL_SOURCE_DIR) + "/tests/runtime/golden/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Compares with a golden file; VANTOREL_WRITE_GOLDEN=1 writes it instead.
void expect_golden(const std::string& text, const std::string& name) {
    if (std::getenv("VANTOREL_WRITE_GOLDEN")) {
        std::ofstream(std::string(VANTOREL_SOURCE_DIR) + "/tests/runtime/golden/" + name) << text;
        return;
    }
    EXPECT_EQ(text, read_golden(name)) << name;
}

using Words = std::vector<std::pair<std::uint32_t, std::uint64_t>>;

// Ties in every list: labels and modules by bytes with a prefix first, threads
// by number; thread 3 holds 1% and folds its rarest symbol, thread 5 folds
// nothing, thread 9 stays below 1% and has no block.
TEST(ProfileReport, SortingThreadBlocksAndFold) {
    TableNames names({{0x1000, {"tool", "alpha"}},
                      {0x1010, {"tool", "alphabet"}},
                      {0x1020, {"tool", "Zeta"}},
                      {0x2000, {"libc.so.6", "memcpy"}},
                      {0x2010, {"libc.so.6", "\xc3\xa9t\xc3\xa9"}},
                      {0x3000, {"[vdso]", "clock_gettime"}}});
    SampleTable samples;
    samples[{0, 0x1000, 0, 0}] = 600;
    samples[{0, 0x1010, 0, 0}] = 600;
    samples[{0, 0x1020, 0, 0}] = 600;
    samples[{0, 0x2000, 0, 0}] = 200;
    samples[{0, 0x2010, 0, 0}] = 200;
    samples[{3, 0x3000, 0, 0}] = 1499;
    samples[{3, 0x2000, 0, 0}] = 1;   // 1 * 1000 < 1500: folded into thread 3's rest
    samples[{5, 0x1000, 0, 0}] = 40;  // thread 5: 2.4%, nothing folded
    samples[{5, 0x4444, 0, 0}] = 10;  // no module
    samples[{9, 0x1000, 0, 0}] = 10;  // below 1%
    samples[{7, 0x1020, 0, 0}] = 50;  // ties with thread 5: the lower number first
    expect_golden(profile_report_text(samples, names, EmptyDescriber(), {}), "profile_sorting.txt");
}

// More than 25 labels (sections 6 and 7 stop at 25), a label with more than 6
// x30 values, one whose 10 return addresses give 9 names (two in one symbol add
// up, 8 shown), and a zero return address.
TEST(ProfileReport, CallerSectionsAndTheirLimits) {
    std::map<std::uint64_t, std::pair<std::string, std::string>> table;
    SampleTable samples;
    for (std::uint64_t i = 0; i < 30; ++i) {
        table[0x10000 + i * 16] = {"tool", fmt::format("sym{:02}", i)};
        samples[{0, 0x10000 + i * 16, 0x7100000000 + i, 0}] = 100 - i;
    }
    for (std::uint64_t x = 1; x <= 8; ++x) samples[{0, 0x10000, 0x7100000100 + x, 0}] = x;
    for (std::uint64_t r = 0; r < 10; ++r) {
        const std::uint64_t ret = 0x50000 + r * 16;
        table[ret] = {"caller", fmt::format("host{}", r == 9 ? 8 : r)};  // two addresses in host8
        samples[{0, 0x10010, 0, ret}] = 20 - r;
    }
    TableNames names(std::move(table));
    expect_golden(profile_report_text(samples, names, NamingDescriber(), {}), "profile_callers.txt");
}

TEST(ProfileReport, GuestSuffix) {
    const NamingDescriber d;
    const struct {
        const char* label;
        const char* suffix;
    } cases[] = {
        {"[vantorel] f_0000007100001234", "  guest_7100001234"},
        {"[vantorel] f_ABCDEF", "  guest_abcdef"},
        {"[vantorel] f_+12", "  guest_12"},
        {"f_10", "  guest_10"},               // no module part: the whole label
        {"[vantorel] f_", ""},
        {"[vantorel] f_xyz", ""},
        {"[vantorel] f_10000000000000000", ""},  // 17 digits: beyond 64 bits
        {"[vantorel] g_10", ""},
        {"[a] b] f_10", ""},                   // after the first "] " only
    };
    for (const auto& c : cases) EXPECT_EQ(guest_suffix(c.label, d), c.suffix) << c.label;
}

// The f_ suffix in the symbol lines and thread blocks, with an interpreted-word
// table: names summed by opcode, words ordered by count then value.
TEST(ProfileReport, SuffixesAndInterpretedWords) {
    TableNames names({{0x1000, {"vantorel", "f_0000007100001234"}},
                      {0x1010, {"vantorel", "f_"}},
                      {0x1020, {"vantorel", "f_xyz"}},
                      {0x1030, {"vantorel", "f_10000000000000000"}}});
    SampleTable samples;
    samples[{0, 0x1000, 0x7100000040, 0}] = 4;
    samples[{0, 0x1010, 0, 0}] = 3;
    samples[{0, 0x1020, 0, 0}] = 2;
    samples[{0, 0x1030, 0, 0}] = 1;
    const Words words = {{0x8b020020, 30},   // add x0, x1, x2
                         {0x8b030041, 30},   // add x1, x2, x3
                         {0xaa0103e0, 25},   // mov x0, x1 (ORR)
                         {0xf9400420, 5},    // ldr x0, [x1, #8]
                         {0x14000004, 5},    // b #16
                         {0xd65f03c0, 3},    // ret
                         {0x00000000, 2},    // udf #0
                         {0xffffffff, 2},    // undecodable
                         {0x4e21ec00, 1}};   // fmlal v0.4s, v0.4h, v1.4h: outside the guest's set
    expect_golden(profile_report_text(samples, names, NamingDescriber(), words), "profile_interpreted.txt");
}

TEST(ProfileReport, MoreThan80WordsListsTheFirst80) {
    Words words;
    for (std::uint32_t i = 0; i < 100; ++i) words.push_back({0x91000000 | i << 10, 1 + i % 7});
    TableNames names({});
    const std::string text = profile_report_text({}, names, EmptyDescriber(), words);
    const std::string frequent = text.substr(text.find("# most frequent words\n"));
    EXPECT_EQ(std::count(frequent.begin(), frequent.end(), '\n'), 81);
    // Counts 1 to 7 in turn: 395 in all, every word an ADD (immediate).
    EXPECT_NE(text.find("# interpreted instructions: 395\n# count  percent  opcode\n         395  100.00%  ADD\n"),
              std::string::npos)
        << text;
}

TEST(ProfileReport, EmptyTable) {
    TableNames names({});
    EXPECT_EQ(profile_report_text({}, names, EmptyDescriber(), {}),
              "# vantorel profile: 0 samples of 1 ms of the guest's host thread\n"
              "# samples  percent  module\n"
              "# samples  percent  [module] symbol\n"
              "# samples  percent  guest thread\n"
              "# callers of the 25 hottest symbols (x30 when sampled; exact in leaf functions only)\n"
              "# host callers of the 25 hottest symbols (first return address on the stack)\n"
              "# interpreted instructions: 0\n"
              "# count  percent  opcode\n"
              "# most frequent words\n");
}

// Every sample at one pc: one module line, one symbol line at 100.00%, thread 0.
TEST(ProfileReport, OnePc) {
    TableNames names({{0x1000, {"tool", "spin"}}});
    SampleTable samples;
    samples[{0, 0x1000, 0, 0}] = 7;
    samples[{0, 0x1000, 0, 0x1000}] = 3;
    EXPECT_EQ(profile_report_text(samples, names, EmptyDescriber(), {}),
              "# vantorel profile: 10 samples of 1 ms of the guest's host thread\n"
              "# samples  percent  module\n"
              "       10  100.00%  tool\n"
              "# samples  percent  [module] symbol\n"
              "       10  100.00%  [tool] spin\n"
              "# samples  percent  guest thread\n"
              "       10  100.00%  thread 0\n"
              "# thread 0: 10 samples, its symbols down to 0.1% of them\n"
              "       10  100.00%  [tool] spin\n"
              "        0    0.00%  (the rest of thread 0)\n"
              "# callers of the 25 hottest symbols (x30 when sampled; exact in leaf functions only)\n"
              "# [tool] spin: 10 samples\n"
              "       10  100.00%  x30 0x0  \n"
              "# host callers of the 25 hottest symbols (first return address on the stack)\n"
              "# [tool] spin: 10 samples\n"
              "        7   70.00%  (none found)\n"
              "        3   30.00%  [tool] spin\n"
              "# interpreted instructions: 0\n"
              "# count  percent  opcode\n"
              "# most frequent words\n");
}

}  // namespace
}  // namespace vantorel::runtime
