// The early serial console: UART programming and the earlyprintk= and
// console= forms, checked on the port accesses the fake records.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "records/boot_params.h"
#include "runtime/console.h"
#include "runtime/page.h"
#include "runtime/serial_console.h"
#include "tests/fakes/fake_platform.h"

namespace fake {
// Checks the early serial console by comparing the complete list of port accesses, order and read
// values included, with lists built by setup and read_back. Option tests put a command line in the
// parameter page, call serial_console_from_options and then also check console_serial_port. The
// earlyprintk= option is tried first, and console= counts only if no port is active after that.
// This printer makes a failed comparison readable by showing the accesses by kind, port and value.
void PrintTo(const port_access& a, std::ostream* os) {
    static const char* const kinds[] = {"in8", "out8", "out16"};
    *os << kinds[a.kind] << "(0x" << std::hex << a.port << ", 0x" << a.value << ")";
}
}  // namespace fake

namespace {

using fake::port_access;
using stub::u16;
using accesses = std::vector<port_access>;

// The fake UART returns this for the line control register and the expected lists are built from
// it, so both sides have to use the same constant.
constexpr uint8_t lcr_value = 0x03;

port_access in(u16 port, u16 value) { return {port_access::read8, port, value}; }
port_access out(u16 port, u16 value) { return {port_access::write8, port, value}; }

// What serial_port_setup does to the UART at `port` with a divisor.
accesses setup(u16 port, unsigned divisor) {
    // Setting bit 7 of line control turns the first two registers into the divisor latch, so it
    // must be set before the divisor is written and cleared afterwards. If it stayed set, later
    // characters would go into the latch instead of the transmitter.
    return {out(port + 3, 0x03),         out(port + 1, 0),
            out(port + 2, 0),            out(port + 4, 0x03),
            in(port + 3, lcr_value),     out(port + 3, lcr_value | 0x80),
            out(port, divisor & 0xff),   out(port + 1, (divisor >> 8) & 0xff),
            out(port + 3, lcr_value & 0x7f)};
}

// The read-back of the divisor latch that precedes it when console= gives
// no rate.
accesses read_back(u16 port, uint8_t dll, uint8_t dlm) {
    // The latch is visible only while bit 7 is set, and the last write puts the old line control
    // value back.
    return {in(port + 3, lcr_value), out(port + 3, lcr_value | 0x80), in(port, dll), in(port + 1, dlm),
            out(port + 3, lcr_value)};
}

// Joins two expected sequences; the left one is a copy, so the caller's list is not changed.
accesses operator+(accesses a, const accesses& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct SerialConsole : ::testing::Test {
    records::boot_param_page page{};
    std::string text;
    uint8_t dll = 12, dlm = 0;

    void SetUp() override {
        fake::reset();
        stub::install_default_port_hooks();
        stub::console_serial_port = 0;
        stub::active_param_page = &page;
        // The low three bits of the port select the register, which works for any base that is a
        // multiple of 8. The lambda reads dll and dlm through this at call time, so a test may
        // change them after SetUp.
        fake::state().port_reader = [this](uint16_t port) -> uint8_t {
            switch (port & 7) {
                case 0: return dll;
                case 1: return dlm;
                case 3: return lcr_value;
                default: return 0xff;
            }
        };
    }
    void command_line(const std::string& line) {
        // The page stores only an address, so the string is kept in the fixture to outlive the
        // call under test.
        text = line;
        page.hdr.cmd_line_ptr = stub::addr_of(text.c_str());
    }
};

TEST_F(SerialConsole, SetupWritesRegistersInOrder) {
    struct rate_case {
        int baud;
        unsigned divisor;
    };
    // The divisor is 115200 / baud, rounded down. A rate of 50 gives 2304, which is 0x900, so the
    // high latch byte is used as well. Rates above 115200 give 0, which is written as it is.
    const rate_case cases[] = {{115200, 1}, {9600, 12}, {57600, 2}, {50, 2304}, {115201, 0}, {230400, 0}};
    for (const auto& c : cases) {
        SetUp();
        stub::serial_port_setup(0x2f8, c.baud);
        EXPECT_EQ(fake::state().ports, setup(0x2f8, c.divisor)) << c.baud;
        EXPECT_EQ(stub::console_serial_port, 0x2f8);
    }
}

TEST_F(SerialConsole, SetupKeepsOtherLineControlBits) {
    fake::state().port_reader = [](uint16_t) { return uint8_t{0x9b}; };
    stub::serial_port_setup(0x3f8, 9600);
    const auto& ports = fake::state().ports;
    ASSERT_EQ(ports.size(), 9u);
    // 0x9b already has bit 7 set. Only that bit is cleared at the end, giving 0x1b, so the other
    // line settings survive.
    EXPECT_EQ(ports[5], out(0x3fb, 0x9b));
    EXPECT_EQ(ports[8], out(0x3fb, 0x1b));
}

// One command line and the UART setup it should cause. With port 0, console_serial_port must stay
// 0 too.
struct option_case {
    const char* line;
    u16 port;          // 0: no port access at all
    unsigned divisor;  // programmed divisor
    bool read_back = false;
};

TEST_F(SerialConsole, OptionForms) {
    const option_case cases[] = {
        {"earlyprintk=serial", 0x3f8, 12},
        {"earlyprintk=serial,115200", 0x3f8, 1},
        {"earlyprintk=serial,0x2f8,115200", 0x2f8, 1},
        {"earlyprintk=serial,0x2f8", 0x2f8, 12},
        {"earlyprintk=serial,0x0", 0x3f8, 12},
        {"earlyprintk=serial,0x", 0x3f8, 12},
        {"earlyprintk=serial,0x3f8,0", 0x3f8, 12},
        {"earlyprintk=serial,ttyS1,38400", 0x2f8, 3},
        {"earlyprintk=serial,0x3e8,ttyS1", 0x3e8, 12},  // no ttyS test after a port
        {"earlyprintk=ttyS1", 0x2f8, 12},
        {"earlyprintk=ttyS0,19200", 0x3f8, 6},
        {"earlyprintk=ttyS3", 0x3f8, 12},
        {"earlyprintk=ttyS", 0x3f8, 12},
        {"earlyprintk=,ttyS1,57600", 0x2f8, 2},
        {"earlyprintk=serial,0X2F8", 0x3f8, 115200 / 760},  // 0X2F8 is the rate 760
        {"earlyprintk=serialx", 0x3f8, 12},
        {"earlyprintk=serial,0xfff8", 0xfff8, 12},
        {"earlyprintk=serial,0x100000000", 0x3f8, 12},  // low 32 bits are 0
        {"earlyprintk=vga", 0, 0},
        {"earlyprintk=", 0, 0},
        {"earlyprintk", 0, 0},
        {"", 0, 0},
        {"earlyprintk=serial,0x10000", 0, 0},
        // The eight registers must fit below 0x10000, or they wrap to ports 0-6.
        {"earlyprintk=serial,0xfff9", 0, 0},
        {"earlyprintk=serial,0xfffd,115200", 0, 0},
        {"earlyprintk=serial,0xffff", 0, 0},
        {"earlyprintk=serial,0xfffd console=uart,io,0x2f8,57600", 0x2f8, 2},
        {"earlyprintk=serial,0x1003f8,9600", 0, 0},
        {"earlyprintk=vga console=uart,io,0x2f8,57600", 0x2f8, 2},
        {"earlyprintk= console=uart,io,0x2f8,57600", 0x2f8, 2},
        {"earlyprintk=serial console=uart,io,0x2f8,57600", 0x3f8, 12},
        {"earlyprintk=serial,0x10000 console=uart,io,0x2f8,57600", 0x2f8, 2},
        {"earlyprintk=serial,0x2f8,000000000000000000019200", 0x2f8, 12},  // value cut to 31 bytes
        {"earlyprintk=serial,0x2f8 earlyprintk=ttyS0,57600", 0x3f8, 2},    // last occurrence
        {"console=uart8250,io,0x3f8,115200n8", 0x3f8, 1},
        {"console=uart,io,0x2f8,57600", 0x2f8, 2},
        {"console=uart8250,io,0x3f8,0", 0x3f8, 12},
        {"console=uart8250,io,1016,19200", 0x3f8, 6},
        {"console=uart,io,0x2f8", 0x2f8, 12, true},
        {"console=uart8250,io,0x2f8 x", 0x2f8, 12, true},
        {"console=uart8250,io,0", 0, 0},
        {"console=uart,io,x", 0, 0},
        {"console=uart,io,", 0, 0},
        {"console=uart8250,io,0x10000", 0, 0},
        {"console=uart8250,io,0xffff", 0, 0},
        {"console=uart,io,0xfff9,9600", 0, 0},
        {"console=uart,io,65529", 0, 0},
        {"console=uart,io,0xfff8,9600", 0xfff8, 12},
        {"console=uart,io,0xfff8", 0xfff8, 12, true},
        {"console=uart,io,0x10000", 0, 0},
        {"console=uart,io,0x10000,9600", 0, 0},
        {"console=uart8250,mmio,0x3f8,9600", 0, 0},
        {"console=ttyS0,115200", 0, 0},
        {"console=uart,io,0x3f8,9600 console=uart,io,0x2f8,57600", 0x2f8, 2},
        {"console=uart,io,0x2f8,57600 console=tty0", 0, 0},
    };
    for (const auto& c : cases) {
        SetUp();
        command_line(c.line);
        stub::serial_console_from_options();
        accesses want;
        if (c.port) want = (c.read_back ? read_back(c.port, dll, dlm) : accesses{}) + setup(c.port, c.divisor);
        EXPECT_EQ(fake::state().ports, want) << c.line;
        EXPECT_EQ(stub::console_serial_port, c.port) << c.line;

        // The console's output then reaches the UART's own registers only.
        stub::con_rows = stub::con_cols = 0;
        stub::console_write("ok\n");
        for (const port_access& a : fake::state().ports) {
            if (c.port && a.port >= c.port && a.port - c.port < 8) continue;
            ADD_FAILURE() << c.line << ": port 0x" << std::hex << a.port;
            break;
        }
    }
}

TEST_F(SerialConsole, RateReadBackFromTheDivisorLatch) {
    struct latch_case {
        uint8_t dll, dlm;
        unsigned divisor;  // programmed again
    };
    // The latch becomes a rate and the rate a divisor again, with rounding down both times: 0x3e8
    // is 1000, 115200 / 1000 is 115, and 115200 / 115 is 1001. In the last case the divisor 115200
    // is 0x1c200, so only its low 16 bits, bytes 0x00 and 0xc2, reach the latch.
    const latch_case cases[] = {
        {12, 0, 12},       // 9600
        {0xe8, 3, 1001},   // 1000: 115 baud, programmed as 1001
        {1, 0, 1},
        {0, 0, 12},        // a latch of 0 gives 9600
        {0xff, 0xff, 115200},  // 65535: 1 baud
    };
    for (const auto& c : cases) {
        SetUp();
        dll = c.dll;
        dlm = c.dlm;
        command_line("console=uart,io,0x2f8");
        stub::serial_console_from_options();
        EXPECT_EQ(fake::state().ports, read_back(0x2f8, c.dll, c.dlm) + setup(0x2f8, c.divisor))
            << int(c.dll) << "/" << int(c.dlm);
    }
}

TEST_F(SerialConsole, ActivePortSkipsConsoleOption) {
    // Stands for a port chosen earlier; the valid console= option must then neither program its
    // own UART nor replace the port.
    stub::console_serial_port = 0x3e8;
    command_line("console=uart,io,0x2f8,9600");
    stub::serial_console_from_options();
    EXPECT_TRUE(fake::state().ports.empty());
    EXPECT_EQ(stub::console_serial_port, 0x3e8);
}

TEST_F(SerialConsole, NoCommandLineTouchesNothing) {
    // A zero pointer means there is no command line, so neither option is acted on.
    page.hdr.cmd_line_ptr = 0;
    stub::serial_console_from_options();
    EXPECT_TRUE(fake::state().ports.empty());
    EXPECT_EQ(stub::console_serial_port, 0);
}

}  // namespace
