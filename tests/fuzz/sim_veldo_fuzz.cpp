// The simulator's control-protocol request parser. An accepted datagram
// must describe exactly its first 14 + length bytes: building the message
// again gives those bytes back.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "veldo.h"

using namespace printersim;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    veldo::Message m;
    const veldo::ParseResult r = veldo::Parse(data, size, &m);
    Check(veldo::ParseResultText(r) != nullptr);
    veldo::CommandName(m.command);
    if (r != veldo::ParseResult::Ok) {
        Check(m.data.empty());
        return 0;
    }
    Check(size >= veldo::kHeaderSize && size <= veldo::kMaxDatagram);
    Check(m.data.size() <= veldo::kMaxData && veldo::kHeaderSize + m.data.size() <= size);
    const std::vector<uint8_t> again = veldo::Build(m.type, m.command, m.result, m.data);
    Check(again.size() == veldo::kHeaderSize + m.data.size());
    Check(std::memcmp(again.data(), data, again.size()) == 0);
    return 0;
}
