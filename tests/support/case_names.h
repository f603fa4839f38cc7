// Names of table-driven cases: a case's own description, with every
// character that a test name cannot hold turned into '_', so that a failing
// case reads as its row of the table.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace testsupport {

inline std::string CaseName(std::string text) {
    for (char& ch : text) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return text;
}

// The name generator of INSTANTIATE_TEST_SUITE_P for cases that describe
// themselves in a field `what`.
struct NameFromWhat {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return CaseName(info.param.what);
    }
};

// The same for cases that carry their name in a field `name`.
struct NameFromName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return CaseName(info.param.name);
    }
};

}  // namespace testsupport
