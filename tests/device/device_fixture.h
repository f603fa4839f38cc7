// Set-up that the device model tests share: an open record as a port hands
// it to a model, and a fixture that plays the port around one model (its
// property store, its cancel flag and the port's steps on them).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/shared_buffer.h"
#include "marvane/marvane.h"
#include "platform/socket.h"
#include "platform/types.h"
#include "port/property.h"
#include "support/open_record.h"

namespace devicetest {

// An Ethernet open record and the address text it points to. The tests set
// the timings they need on `ethernet`.
using OpenRecord = testsupport::OpenRecord;

// The port's side of one model: the store it writes, the cancel flag, and
// the steps a port takes (a status poll, a lock, a read). The model is made
// by the test and goes before the fixture's other parts.
template <class Model>
class ModelTest : public ::testing::Test {
protected:
    void TearDown() override { device_.reset(); }

    void Store(uint32_t property, uint32_t value) {
        ASSERT_EQ(store_.SetValue(kPortCategory, property, value, true), MV_OK);
    }
    // One status poll as the port makes it: the answer becomes the stored status.
    uint32_t Poll() {
        const uint32_t s = device_->GetStatus();
        store_.SetValue(kPortCategory, MV_PROP_PRINTER_STATUS, s, true);
        return s;
    }
    // Locked and recorded as the port records it.
    void LockNow() {
        ASSERT_EQ(device_->Lock(), MV_OK);
        Store(MV_PROP_LOCK_STATE, MV_LOCK_OURS);
    }
    // What one read of the model gives; empty when nothing came.
    std::vector<uint8_t> Take() {
        SharedBuffer data;
        if (!device_->ReadData(&data) || data.Empty()) return {};
        return std::vector<uint8_t>(data.Data(), data.Data() + data.Length());
    }

    static constexpr uint32_t kPortCategory = 1;  // the module's own property writes
    CPropertyEthernet store_;
    std::atomic<uint8_t> cancel_{0};
    std::unique_ptr<Model> device_;
};

}  // namespace devicetest
