// A device model against a printer of printer-sim at 10.77.0.5 on the test
// network (inside the namespace the run makes): the simulator, the bundle
// the model talks through, and their teardown.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "device/device_fixture.h"
#include "net/communicate_ethernet.h"
#include "net/net_peers.h"
#include "platform/socket.h"
#include "printer.h"
#include "support/test_network.h"

namespace devicetest {

template <class Model>
class SimModelTest : public ModelTest<Model> {
protected:
    static constexpr uint32_t kNet = 0x0A4D0000u;   // 10.77.0.0
    static constexpr uint32_t kPrinter = kNet | 5;  // 10.77.0.5

    void SetUp() override {
        SKIP_OUTSIDE_TEST_NETWORK();
        ASSERT_EQ(plat::SocketStartup(), 0);
    }
    void TearDown() override {
        if (this->device_) this->device_->Unlock();
        this->device_.reset();
        if (bundle_) bundle_->Close();
    }

    // Adds the printer at kPrinter and opens the bundle on the record; the
    // fixture then makes its model.
    void StartPrinter(printersim::PrinterConfig config, PortOpenParams* record) {
        config.address = kPrinter;
        std::string error;
        printer_ = sim_.AddPrinter(config, &error);
        ASSERT_NE(printer_, nullptr) << error;
        bundle_ = std::make_unique<CCommunicateEthernet>(&events_);
        ASSERT_EQ(bundle_->Open(record, 1), MV_OK);
    }

    printersim::Simulator sim_;
    printersim::Printer* printer_ = nullptr;
    nettest::EventLog events_;
    std::unique_ptr<CCommunicateEthernet> bundle_;
};

}  // namespace devicetest
