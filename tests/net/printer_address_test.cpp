// The printer addresses the channels accept: dotted IPv4 text (the parser's
// own cases are in tests/platform), less the values that name no printer.
#include "net/printer_address.h"

#include <gtest/gtest.h>

#include <string>

#include "support/case_names.h"

namespace {

struct AddressCase {
    const char* what;
    bool accepted;
    uint32_t address;  // host byte order, when accepted
};

class PrinterAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(PrinterAddressTest, AcceptsDottedAddressesOfOnePrinter) {
    const AddressCase& c = GetParam();
    uint32_t address = 0xDEADBEEFu;
    EXPECT_EQ(ParsePrinterAddress(c.what, &address), c.accepted) << c.what;
    // A refused text leaves the result alone.
    EXPECT_EQ(address, c.accepted ? c.address : 0xDEADBEEFu) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, PrinterAddressTest,
                         ::testing::Values(AddressCase{"127.0.0.1", true, 0x7F000001u},
                                           AddressCase{"127.0.1.1", true, 0x7F000101u},
                                           AddressCase{"127.255.255.254", true, 0x7FFFFFFEu},
                                           AddressCase{"192.168.0.010", true, 0xC0A8000Au},
                                           // Broadcast, and "any", which a Linux system takes for itself.
                                           AddressCase{"255.255.255.255", false, 0}, AddressCase{"0.0.0.0", false, 0},
                                           AddressCase{"000.0.0.0", false, 0},
                                           // No dotted address at all.
                                           AddressCase{"0", false, 0}, AddressCase{"printer.local", false, 0},
                                           AddressCase{"1.2.3", false, 0}, AddressCase{"10.0.0.999", false, 0},
                                           AddressCase{"0x7f.0.0.1", false, 0}, AddressCase{"", false, 0}),
                         [](const ::testing::TestParamInfo<AddressCase>& row) {
                             return *row.param.what ? testsupport::CaseName(row.param.what) : std::string("empty");
                         });

}  // namespace
