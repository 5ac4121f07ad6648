// Runs the linked example program in unicorn: execution starts at the first
// instruction of main with x30 = 0, svc #0x27 writes x1 bytes from x0, svc #0x7
// ends the program with x0. Every PLT call, GOT load and pointer table on the way
// goes through words the linker wrote, so the output checks the linking.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <string>

#include "fixture_files.hpp"
#include "loader/exefs.hpp"

namespace vantorel::loader {
namespace {

constexpr std::uint64_t kStackTop = 0x6000100000;
constexpr std::uint64_t kStackSize = 0x100000;

struct Guest {
    uc_engine* uc = nullptr;
    std::string out;
    std::optional<std::uint64_t> exit_code;
    std::string fault;
};

void on_interrupt(uc_engine* uc, std::uint32_t, void* user) {
    Guest& guest = *static_cast<Guest*>(user);
    std::uint64_t pc = 0, x0 = 0, x1 = 0;
    uc_reg_read(uc, UC_ARM64_REG_PC, &pc);
    uc_reg_read(uc, UC_ARM64_REG_X0, &x0);
    uc_reg_read(uc, UC_ARM64_REG_X1, &x1);
    std::uint32_t word = 0;
    uc_mem_read(uc, pc - 4, &word, 4);
    const std::uint32_t immediate = (word >> 5) & 0xFFFF;
    if (immediate == 0x27 && x1 < 0x10000) {
        std::string text(x1, '\0');
        if (uc_mem_read(uc, x0, text.data(), x1) == UC_ERR_OK) {
            guest.out += text;
            return;
        }
    }
    if (immediate == 0x7) {
        guest.exit_code = x0;
    } else {
        guest.fault = "svc " + std::to_string(immediate);
    }
    uc_emu_stop(uc);
}

TEST(ExampleProgram, RunsOnTheLinkedImage) {
    auto image = load_exefs(testing::fixture("example"));
    ASSERT_TRUE(image) << image.error().message;
    Guest guest;
    ASSERT_EQ(uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &guest.uc), UC_ERR_OK);
    for (const LinkedModule& linked : image->modules) {
        const std::uint64_t size = (linked.module.image.size() + 0xFFF) & ~0xFFFull;
        ASSERT_EQ(uc_mem_map(guest.uc, linked.base, size, UC_PROT_ALL), UC_ERR_OK);
        ASSERT_EQ(uc_mem_write(guest.uc, linked.base, linked.module.image.data(), linked.module.image.size()),
                  UC_ERR_OK);
    }
    ASSERT_EQ(uc_mem_map(guest.uc, kStackTop - kStackSize, kStackSize, UC_PROT_READ | UC_PROT_WRITE), UC_ERR_OK);
    std::uint64_t sp = kStackTop, lr = 0;
    uc_reg_write(guest.uc, UC_ARM64_REG_SP, &sp);
    uc_reg_write(guest.uc, UC_ARM64_REG_X30, &lr);
    uc_hook hook;
    uc_hook_add(guest.uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), &guest, 1, 0);

    const uc_err result = uc_emu_start(guest.uc, image->modules[0].base, 0, 0, 10'000'000);
    uc_close(guest.uc);
    EXPECT_EQ(result, UC_ERR_OK) << uc_strerror(result);
    EXPECT_EQ(guest.fault, "");
    EXPECT_EQ(guest.exit_code, 0u);
    EXPECT_EQ(guest.out,
              "hello from the guest\n"
              "classify 514\n"
              "guarded sum 42\n"
              "guarded scale 33\n"
              "hidden start 42\n"
              "data pointer 10\n"
              "weak hook 0\n"
              "weak slot 16\n"
              "counter 6\n"
              "zero\nthree\nsix\nnine\n");
}

}  // namespace
}  // namespace vantorel::loader
