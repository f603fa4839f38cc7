// The port's property store: nine numbered values (lock state, three
// switches, printer status, undelivered byte count, the connection serial,
// the connection a job is held to, the deferred-finish switch) behind the
// family rules.
// Includes nothing above base/, so that the device models can use it.
#pragma once

#include <cstdint>
#include <vector>

#include "base/lock_enter.h"
#include "marvane/marvane.h"

// Result of a rule check meaning "this rule does not decide; ask the next".
// Internal to the store and its rules, never returned to a host, so it has
// no MV_* name (the lock-state event code shares the value).
constexpr uint32_t kRuleUndecided = 0x40000003u;
// Number of properties; ids at or above it do not exist.
constexpr uint32_t kPropertyCount = 9;

// A printer family's rule: may refuse a property before the store looks at it.
class IProperty {
public:
    virtual ~IProperty() = default;
    virtual uint32_t CheckSet(uint32_t category, uint32_t id, uint64_t value, bool internal) = 0;
    virtual uint32_t CheckGet(uint32_t category, uint32_t id, uint64_t* value, bool internal) = 0;
};

// Rova printers allow every property.
class CPropertyRova : public IProperty {
public:
    uint32_t CheckSet(uint32_t category, uint32_t id, uint64_t value, bool internal) override;
    uint32_t CheckGet(uint32_t category, uint32_t id, uint64_t* value, bool internal) override;
};

// ZAZ printers have no busy-write switch (property 1).
class CPropertyZAZ : public IProperty {
public:
    uint32_t CheckSet(uint32_t category, uint32_t id, uint64_t value, bool internal) override;
    uint32_t CheckGet(uint32_t category, uint32_t id, uint64_t* value, bool internal) override;
};

// Every operation holds the store's lock for its whole duration, rule checks
// included, so reads and writes from any thread are serialised per port.
class CProperty {
public:
    CProperty();
    virtual ~CProperty();
    CProperty(const CProperty&) = delete;
    CProperty& operator=(const CProperty&) = delete;

    // internal is true when the module writes, false for the host. Values
    // keep their low 32 bits. A refused write stores nothing.
    virtual uint32_t SetValue(uint32_t category, uint32_t id, uint64_t value, bool internal);
    virtual uint32_t GetValue(uint32_t category, uint32_t id, uint64_t* value, bool internal);
    // True when an internal read succeeds and gives expected.
    virtual bool IsValue(uint32_t category, uint32_t id, uint64_t expected);
    // Adds the rule of the family named by the settings.
    virtual uint32_t SelectRules(const PortOpenParams* settings) = 0;
    // Appends a rule (null is ignored); the store owns it from then on.
    virtual void AddRule(IProperty* rule);
    // Back to the store of a new port: the values it starts with (status
    // offline, the rest 0) and no rules. A closed port is reset so that it
    // reopens without the last printer's status or family rule.
    virtual void Reset();

private:
    std::vector<IProperty*> rules_;  // in the order added; removed only by Reset
    CCriticalSection lock_;          // guards rules_ and values_
    uint32_t values_[kPropertyCount];
};

class CPropertyEthernet : public CProperty {
public:
    // Rova rules for any deviceFamily but 0, ZAZ rules for 0.
    uint32_t SelectRules(const PortOpenParams* settings) override;
};
