// The port's event face: channels, device models and the status monitor
// report through it, and the port hands every event unchanged to the host.
#pragma once

#include <cstdint>

class ICommunicateEvent {
public:
    virtual ~ICommunicateEvent() = default;
    virtual uint64_t OnCommunicateEvent(uint32_t code, uint32_t category, void* info, uint32_t size, void* data) = 0;
};
