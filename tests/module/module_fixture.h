// Each test starts and ends with the module not initialised.
#pragma once

#include <gtest/gtest.h>

#include "marvane/marvane.h"
#include "module/module.h"

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ModuleRegistry(), nullptr) << "an earlier test left the module initialised"; }
    void TearDown() override {
        for (int i = 0; i < 100 && ModuleRegistry() != nullptr; ++i) {
            if (Terminate() != MV_OK) break;
        }
        EXPECT_EQ(ModuleRegistry(), nullptr);
    }
};
