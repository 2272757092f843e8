// The early heap: bump allocation over the 64 KiB arena, the live count and
// the reclaim of the whole arena when it falls to 0.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/heap.h"

namespace {

// Failure reports name a table's case, not its bytes.
template <class T>
    requires requires(const T& c) { c.name; }
void PrintTo(const T& c, std::ostream* os) {
    *os << c.name;
}

constexpr int64_t null_block = -1;
constexpr int arena = 0x10000;

// One call: malloc(size), or free of the last block still held when
// `release` is set; `want` is the block's offset from the arena's first
// byte, or null_block.
struct heap_step {
    bool release;
    int size;
    int64_t want;
};

heap_step alloc(int size, int64_t want) { return {false, size, want}; }
heap_step release() { return {true, 0, 0}; }

struct heap_case {
    const char* name;
    std::vector<heap_step> steps;
    int live_after;
};

const heap_case heap_cases[] = {
    {"first_blocks_follow_on_8_byte_boundaries", {alloc(48, 0), alloc(9516, 48), alloc(1, 9568), alloc(3, 9576)}, 4},
    {"size_zero_returns_the_aligned_position", {alloc(5, 0), alloc(0, 8), alloc(0, 8), alloc(3, 8), alloc(1, 16)}, 5},
    {"last_byte_of_the_arena_is_never_handed_out", {alloc(arena - 1, 0), alloc(0, null_block), alloc(1, null_block)}, 1},
    {"block_ending_exactly_at_the_end_is_refused",
     {alloc(8, 0), alloc(arena - 8, null_block), alloc(arena - 9, 8), alloc(0, null_block)},
     2},
    {"whole_arena_refused_then_first_address", {alloc(arena, null_block), alloc(16, 0)}, 1},
    {"negative_size_changes_nothing", {alloc(8, 0), alloc(-1, null_block), alloc(INT_MIN, null_block), alloc(1, 8)}, 2},
    {"huge_sizes_are_refused", {alloc(INT_MAX, null_block), alloc(0x7fff0000, null_block), alloc(1, 0)}, 1},
    {"releasing_every_block_reclaims_the_arena",
     {alloc(100, 0), alloc(200, 104), release(), release(), alloc(1, 0), alloc(1, 8)},
     2},
    {"one_live_block_keeps_the_position", {alloc(100, 0), alloc(200, 104), release(), alloc(1, 304)}, 2},
    {"full_arena_comes_back_after_the_last_release",
     {alloc(arena - 1, 0), alloc(1, null_block), release(), alloc(arena - 1, 0)},
     1},
    {"refused_request_is_no_live_block", {alloc(arena, null_block), alloc(4, 0), release(), alloc(4, 0)}, 1},
};

class HeapTable : public ::testing::TestWithParam<heap_case> {
protected:
    void SetUp() override {
        stub::early_heap_start = stub::early_heap_end = stub::early_heap_next = 0;
        stub::early_heap_live = 0;
        stub::early_heap_setup();
    }
};

TEST_P(HeapTable, Blocks) {
    const uint32_t first = stub::addr_of(stub::early_heap_arena);
    ASSERT_EQ(stub::early_heap_start, first);
    ASSERT_EQ(stub::early_heap_end, first + arena);
    std::vector<void*> held;
    int i = 0;
    for (const heap_step& s : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        if (s.release) {
            ASSERT_FALSE(held.empty());
            stub::free(held.back());
            held.pop_back();
            continue;
        }
        void* b = stub::malloc(s.size);
        if (s.want == null_block) {
            EXPECT_EQ(b, nullptr);
            continue;
        }
        ASSERT_NE(b, nullptr);
        const uint32_t at = stub::addr_of(b);
        EXPECT_EQ(at - first, s.want);
        EXPECT_EQ(at % 8, 0u);
        // Inside the arena, ending strictly below its end.
        EXPECT_GE(at, first);
        EXPECT_LT(static_cast<uint64_t>(at) + s.size, static_cast<uint64_t>(first) + arena);
        held.push_back(b);
    }
    EXPECT_EQ(stub::early_heap_live, GetParam().live_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeapTable, ::testing::ValuesIn(heap_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// An arena at the top of the address space: a request whose end or whose
// rounded start would pass 4 GiB is refused, not handed out as a block that
// wraps to low memory. The addresses are never dereferenced.
TEST(Heap, NoBlockWrapsPastTheTopOfTheAddressSpace) {
    stub::early_heap_start = 0xffff0000;
    stub::early_heap_end = 0xffffffff;
    stub::early_heap_live = 1;
    stub::early_heap_next = 0xfffffff9;  // rounds up to 4 GiB
    EXPECT_EQ(stub::malloc(0), nullptr);
    stub::early_heap_next = 0xffff0100;
    EXPECT_EQ(stub::malloc(INT_MAX), nullptr);
    EXPECT_EQ(stub::malloc(0xff00), nullptr);
    EXPECT_EQ(stub::early_heap_next, 0xffff0100u);
    EXPECT_EQ(stub::early_heap_live, 1);
    EXPECT_EQ(stub::addr_of(stub::malloc(0xfefe)), 0xffff0100u);
    stub::early_heap_start = stub::early_heap_end = stub::early_heap_next = 0;
    stub::early_heap_live = 0;
}

}  // namespace
