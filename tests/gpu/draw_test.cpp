// The draw snapshot and the clear record, read from the registers of a 3D subchannel.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "command_stream.hpp"

namespace vantorel::gpu {
namespace {

using namespace testing;

using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// One command processor, its event list and `reader` go to every method write. Events pile up
// across writes until `draw` clears them, and the clear tests rely on that by reading only the
// newest event.
struct Subchannel3d {
    CommandProcessor processor = new_command_processor();
    std::vector<GpuEvent> events;
    NoMemory reader;

    // Method 0 of subchannel 0 takes 0xB197 before any test write, so every later method lands on
    // a subchannel already set up that way.
    Subchannel3d() { write_method(processor, 0, 0, 0xB197, events, reader); }

    void write(const Writes& writes) {
        // Pairs go to subchannel 0 in list order, which matters where a method is written more
        // than once, as 0x1618 is in the instance tests.
        for (auto [method, value] : writes) write_method(processor, 0, method, value, events, reader);
    }

    // Triggers one draw by writing `count` to `method`. The EXPECT reports a wrong event count
    // first; after that `at(0)` throws on an empty list and `std::get` throws bad_variant_access
    // when the event holds anything but a Draw.
    Draw draw(std::uint32_t method = 0xD78, std::uint32_t count = 3) {
        events.clear();
        write({{method, count}});
        EXPECT_EQ(events.size(), 1u);
        // The Draw is moved out of its unique_ptr, and the emptied event stays in `events` until
        // the next draw clears it.
        return std::move(*std::get<std::unique_ptr<Draw>>(events.at(0).value));
    }
};

std::string read_golden(const char* name) {
    std::ifstream in(std::string(VANTOREL_SOURCE_DIR "/tests/gpu/golden/") + name);
    std::stringstream text;
    // If the golden file fails to open, nothing is inserted, `text` gets failbit and the result is
    // an empty string. The comparison then fails and shows the expected text instead of crashing.
    text << in.rdbuf();
    return text.str();
}

// IEEE-754 single-precision bit patterns of 1.0, -1.0 and 0.5, written as raw register words.
constexpr std::uint32_t kOne = 0x3F800000, kMinusOne = 0xBF800000, kHalf = 0x3F000000;

TEST(DrawSnapshot, IndexedDrawMatchesTheHandWrittenLine) {
    Subchannel3d s;
    s.write({
        {0x1618, 0x04000005}, {0x1618, 0x04000005},  // topology 5, two instances counted
        {0x17C8, 1}, {0x17CC, 0x2000}, {0x17D8, 1}, {0x17DC, 3}, {0x23C, 0x100}, {0x1644, 1}, {0x1648, 0xFFFF},
        {0x1434, 0xFFFFFFFF},
        {0x2040, 1}, {0x2054, 3}, {0x2058, 0x4000},
        {0x1C00, 0x1010}, {0x1C08, 0x10000}, {0x604, 0x40},
        {0x1C20, 0x1008}, {0x1C24, 1}, {0x1888, 1}, {0x1C2C, 1},
        {0x1160, 0x8BE00000}, {0x1164, 0x38400602}, {0x116C, 0x11400040},
        {0xA00, kOne}, {0xA04, kMinusOne}, {0xA08, kHalf}, {0xA0C, 0x44200000}, {0xA10, 0x43B40000}, {0xA14, kHalf},
        {0x192C, 1}, {0xD7C, 1}, {0xC00, 0x05000000}, {0xC04, 0x02D00000}, {0xC0C, kOne}, {0xA18, 0x4688}, {0x13AC, 0x10},
        {0xE00, 1}, {0xE04, 0x0500000A}, {0xE08, 0x02D00014}, {0xFF4, 0x05000000}, {0xFF8, 0x02D00000},
        {0x121C, 0x12}, {0x12E4, 1},
        {0x1A04, 0x1111}, {0x1364, 1}, {0x1E20, 1}, {0x1E24, 0x8006}, {0x1E28, 0x4302}, {0x1E2C, 0x4303},
        {0x1E30, 1}, {0x1E34, 2}, {0x1E38, 0x4000}, {0x1A00, 0x1001},
        {0x1328, kOne},
        {0x12CC, 1}, {0x12E8, 1}, {0x130C, 0x203}, {0x1384, 0x1E00}, {0x1388, 1}, {0x138C, 0x1E01}, {0x1390, 0x207},
        {0x1394, 0x1FF}, {0x1398, 0xFF}, {0x139C, 0xF},
        {0x1918, 1}, {0x1920, 0x405}, {0x191C, 0x901}, {0xDAC, 0x1B02}, {0xDB0, 0x1B01}, {0xDC8, 1},
        {0x15BC, 0x40000000}, {0x156C, 0x3E800000}, {0x193C, 0x21809}, {0x153C, 0x10}, {0x1510, 0x103},
        {0x840, 1}, {0x844, 0x80000}, {0x848, 1280}, {0x84C, 720}, {0x850, 0x1E5},
        {0x800, 1}, {0x808, 640}, {0x80C, 360}, {0x810, 0xC2}, {0x818, 0x10000002},
        {0x1538, 1}, {0xFE0, 1}, {0xFE4, 0x100000}, {0x1228, 1280}, {0x122C, 720}, {0xFE8, 0x28},
        {0x2380, 0x100}, {0x2384, 1}, {0x2388, 0x3000}, {0x2410, 0x31}, {0x2490, 0x01},
        {0x1574, 1}, {0x1578, 0x5000}, {0x157C, 0x7F}, {0x1560, 0x6000}, {0x1564, 0xFFFFFFFF}, {0x1234, 1},
    });
    // The golden file ends in a newline that debug_hex_text does not produce, hence the appended
    // one.
    EXPECT_EQ(debug_hex_text(s.draw(0x17E0, 36)) + "\n", read_golden("draw_indexed.txt"));
}

TEST(DrawSnapshot, OutputsAndTargets) {
    Subchannel3d s;
    // 0x53 reads as a count of 3 in its low four bits and target 5 for output 0 in the next four,
    // with later outputs at target 0, as the checks below bear out.
    s.write({{0x121C, 0x53}, {0x1A14, 0x1111}, {0x1A00, 0x1001}});
    Draw draw = s.draw();
    EXPECT_EQ(draw.render.ct_count, 3u);
    ASSERT_EQ(draw.render.outputs.size(), 3u);
    EXPECT_EQ(draw.render.outputs[0].target, 5u);
    EXPECT_EQ(draw.render.outputs[0].write_mask, 0xF);
    EXPECT_EQ(draw.render.outputs[1].target, 0u);
    EXPECT_EQ(draw.render.outputs[1].write_mask, 0x9);
    EXPECT_EQ(draw.render.outputs[2].target, 0u);
    s.write({{0x121C, 12}, {0xF90, 1}});  // at most 8 outputs; one write-mask register for all
    draw = s.draw();
    ASSERT_EQ(draw.render.outputs.size(), 8u);
    EXPECT_EQ(draw.render.outputs[5].write_mask, 0x9);
    EXPECT_EQ(draw.targets.size(), 8u);
}

TEST(DrawSnapshot, EdgeCases) {
    Subchannel3d s;
    s.write({{0x1C00, 0x1000}, {0x1C08, 0x500}, {0x1538, 1}, {0x191C, 0x901}, {0x13AC, 0x10}, {0x130C, 4},
             {0x1920, 0x406}, {0x1164, 0}});
    Draw draw = s.draw();
    // The end is start plus size minus one, so a zero size at 0x500 ends at 0x4FF; the same rule
    // at address 0 wraps further down.
    EXPECT_EQ(draw.streams.at(0).end, 0x4FFu);  // size 0
    EXPECT_EQ(draw.depth->layers, 1u);
    EXPECT_EQ(debug_text(draw.render.raster.front_face), "Cw");
    EXPECT_EQ(debug_text(draw.render.depth_stencil.depth_compare), "LessEqual");
    // Unrecognized values are kept as Unknown(n) rather than failing the snapshot, and
    // debug_hex_text prints n in hex, so 0x406 shows as 406.
    EXPECT_EQ(debug_hex_text(draw.render.raster.cull_face), "Unknown(406)");
    EXPECT_TRUE(draw.attributes.empty());
    // Only these registers change; every other value from the first write carries into the next
    // snapshot.
    s.write({{0x130C, 9}, {0x191C, 0}, {0x1C08, 0}});
    draw = s.draw();
    EXPECT_EQ(debug_text(draw.render.depth_stencil.depth_compare), "Unknown(9)");
    EXPECT_EQ(debug_text(draw.render.raster.front_face), "Unknown(0)");
    EXPECT_EQ(draw.streams.at(0).end, 0xFFFFFFFFFFFFFFFFu);  // size 0 at address 0 wraps
}

TEST(DrawSnapshot, InstanceCounter) {
    Subchannel3d s;
    // Writes carrying 1, 1, 2 and 3 from bit 26 up leave instance 2, and a later write of 0 brings
    // it back to 0.
    s.write({{0x1618, 1 << 26}, {0x1618, 1 << 26}, {0x1618, 2 << 26}, {0x1618, 3 << 26}});
    EXPECT_EQ(s.draw().instance, 2u);
    s.write({{0x1618, 0}});
    EXPECT_EQ(s.draw().instance, 0u);
}

TEST(ClearRecord, ColorDepthAndScissor) {
    Subchannel3d s;
    // Method 0x19D0 records a clear as an event at once.
    s.write({{0x19D0, 0x3C}});
    EXPECT_EQ(texts(s.events).back(),
              "Clear(Clear { layer: 0, color: Some((Surface { addr: 0, width: 0, height: 0, format: 0, layers: 1 }, "
              "[0, 0, 0, 0], f)), depth: None, scissor: None })");
    s.write({{0x121C, 0xFFFFFFFF}, {0x19D0, 0x3FC}});  // location 15: past the target map, target 0
    EXPECT_EQ(texts(s.events).back(),
              "Clear(Clear { layer: 0, color: Some((Surface { addr: 0, width: 0, height: 0, format: 0, layers: 1 }, "
              "[0, 0, 0, 0], f)), depth: None, scissor: None })");
    // After these depth and scissor writes, 0x403 yields layer 1 with depth and no color, and the
    // scissor enabled through 0xE00 appears in the record.
    s.write({{0x121C, 0}, {0x1538, 1}, {0xD90, 0x3F800000}, {0xDA0, 0x1FF}, {0x10F8, 0x100}, {0xE00, 1}, {0xE04, 0x00200010},
             {0xE08, 0x00050008}, {0x19D0, 0x403}});
    EXPECT_EQ(texts(s.events).back(),
              "Clear(Clear { layer: 1, color: None, depth: Some((Surface { addr: 0, width: 0, height: 0, format: 0, "
              "layers: 1 }, Some(3f800000), Some(ff))), scissor: Some([10, 8, 10, 0]) })");
}

}  // namespace
}  // namespace vantorel::gpu
