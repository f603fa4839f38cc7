/*
 * Keeps a port's numbered values behind a list of rules. A read or write asks the rules in turn,
 * and the first result other than kRuleUndecided ends the call; the store's own checks run when no
 * rule decides. Reset drops the rules too, so SelectRules must run again before a family's
 * refusals apply.
 */
#include "port/property.h"

#include <new>

uint32_t CPropertyRova::CheckSet(uint32_t, uint32_t, uint64_t, bool) { return kRuleUndecided; }
uint32_t CPropertyRova::CheckGet(uint32_t, uint32_t, uint64_t*, bool) { return kRuleUndecided; }

// The internal flag is ignored here and in CheckGet, so the module is refused too: under this rule
// IsValue gives false for MV_PROP_BUSY_WRITE whichever value is expected.
uint32_t CPropertyZAZ::CheckSet(uint32_t, uint32_t id, uint64_t, bool) {
    return id == MV_PROP_BUSY_WRITE ? MV_E_NOT_SUPPORTED : kRuleUndecided;
}
uint32_t CPropertyZAZ::CheckGet(uint32_t, uint32_t id, uint64_t*, bool) {
    return id == MV_PROP_BUSY_WRITE ? MV_E_NOT_SUPPORTED : kRuleUndecided;
}

CProperty::CProperty() : values_{MV_LOCK_NONE, 0, 0, 0, MV_STATUS_OFFLINE, 0, 0, 0, 0} {}

CProperty::~CProperty() {
    SCOPED_LOCK(lock_);
    for (IProperty* rule : rules_) delete rule;
    rules_.clear();
}

void CProperty::Reset() {
    SCOPED_LOCK(lock_);
    for (IProperty* rule : rules_) delete rule;
    rules_.clear();
    // Indexed by property id; must stay equal to the constructor's list.
    const uint32_t fresh[kPropertyCount] = {MV_LOCK_NONE, 0, 0, 0, MV_STATUS_OFFLINE, 0, 0, 0, 0};
    for (uint32_t i = 0; i < kPropertyCount; ++i) values_[i] = fresh[i];
}

uint32_t CProperty::SetValue(uint32_t category, uint32_t id, uint64_t value, bool internal) {
    SCOPED_LOCK(lock_);
    for (IProperty* rule : rules_) {
        const uint32_t r = rule->CheckSet(category, id, value, internal);
        if (r != kRuleUndecided) return r;
    }
    if (id >= kPropertyCount) return MV_E_NOT_SUPPORTED;
    switch (id) {
    case MV_PROP_LOCK_STATE:
    case MV_PROP_PRINTER_STATUS:
    case MV_PROP_CONNECTION:
        if (!internal) return MV_S_READ_ONLY;
        break;
    case MV_PROP_BUSY_WRITE:
    case MV_PROP_RECEIVE_OFF:
    case MV_PROP_STATUS_OFF:
    case MV_PROP_DEFER_FINISH:
        // Tested on all 64 bits before the cast below, so 0x100000001 is refused instead of being
        // stored as 1.
        if (value != 0 && value != 1) return MV_E_INVALID_ARG;
        break;
    default: break;
    }
    values_[id] = static_cast<uint32_t>(value);
    return MV_OK;
}

uint32_t CProperty::GetValue(uint32_t category, uint32_t id, uint64_t* value, bool internal) {
    if (value == nullptr) return MV_E_FAILED;
    SCOPED_LOCK(lock_);
    for (IProperty* rule : rules_) {
        uint64_t scratch = 0;
        const uint32_t r = rule->CheckGet(category, id, &scratch, internal);
        if (r != kRuleUndecided) {
            *value = 0;
            return r;
        }
    }
    // Guards the array index; unlike a rule's refusal, this one leaves the caller's value
    // untouched.
    if (id >= kPropertyCount) return MV_E_NOT_SUPPORTED;
    *value = values_[id];
    return MV_OK;
}

bool CProperty::IsValue(uint32_t category, uint32_t id, uint64_t expected) {
    uint64_t value = 0;
    return GetValue(category, id, &value, true) == MV_OK && value == expected;
}

void CProperty::AddRule(IProperty* rule) {
    if (rule == nullptr) return;
    SCOPED_LOCK(lock_);
    try {
        rules_.push_back(rule);
    } catch (...) {
        delete rule;  // out of memory: the rule is not added
    }
}

uint32_t CPropertyEthernet::SelectRules(const PortOpenParams* settings) {
    if (settings == nullptr) return MV_E_FAILED;
    IProperty* rule = nullptr;
    if (settings->deviceFamily != MV_FAMILY_ZAZ) {
        rule = new (std::nothrow) CPropertyRova();
    } else {
        rule = new (std::nothrow) CPropertyZAZ();
    }
    // Appends, never replaces: without a Reset between two calls both rules stay, and a ZAZ
    // refusal still wins because the Rova rule decides nothing.
    AddRule(rule);
    return MV_OK;
}
