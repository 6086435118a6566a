// A machine with an event log per test, a source resolver that names fake
// I/O objects, and a helper that lays out packets byte by byte.
#pragma once

#include "nteventlog.h"
#include "orva/eventlog/eventlog.h"
#include "orva/kernel/kernel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace orva::eventlog::testing {

// Stands in for a device object of the I/O manager.
struct FakeDevice {
    std::string name;
};

class EventLogTest : public ::testing::Test {
  protected:
    EventLogTest() {
        set_source_resolver([](void* object) { return static_cast<FakeDevice*>(object)->name; });
    }
    ~EventLogTest() override { set_source_resolver(nullptr); }

    kernel::Kernel kernel;
    EventLog log;
    FakeDevice device{"isdn0"};
};

// The bytes of a packet: the header, then whatever the test appends.
class PacketBytes {
  public:
    PacketBytes() : bytes_(offsetof(IO_ERROR_LOG_PACKET, DumpData), 0) {}

    IO_ERROR_LOG_PACKET header() const {
        IO_ERROR_LOG_PACKET packet{};
        std::memcpy(&packet, bytes_.data(),
                    bytes_.size() < sizeof(packet) ? bytes_.size() : sizeof(packet));
        return packet;
    }
    template <typename F> PacketBytes& edit(F change) {
        IO_ERROR_LOG_PACKET packet = header();
        change(packet);
        std::memcpy(bytes_.data(), &packet, offsetof(IO_ERROR_LOG_PACKET, DumpData));
        return *this;
    }
    PacketBytes& word(ULONG value) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
        bytes_.insert(bytes_.end(), p, p + sizeof(value));
        return *this;
    }
    PacketBytes& byte(std::uint8_t value) {
        bytes_.push_back(value);
        return *this;
    }
    // UTF-16 code units, without a terminator unless the text holds one.
    PacketBytes& units(const std::u16string& text) {
        for (char16_t unit : text) {
            bytes_.push_back(static_cast<std::uint8_t>(unit & 0xFF));
            bytes_.push_back(static_cast<std::uint8_t>(unit >> 8));
        }
        return *this;
    }
    PacketBytes& string(const std::u16string& text) {
        return units(text).units(std::u16string(1, u'\0'));
    }
    std::size_t size() const { return bytes_.size(); }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
};

// Allocates a packet of exactly `size` bytes (the layout's size when none is
// given), copies as much of the layout as fits and writes it.
inline void write_packet(void* io_object, const PacketBytes& layout, std::size_t size = 0) {
    if (size == 0) {
        size = layout.size();
    }
    void* packet = IoAllocateErrorLogEntry(io_object, static_cast<UCHAR>(size));
    ASSERT_NE(packet, nullptr);
    std::memcpy(packet, layout.bytes().data(), std::min(size, layout.size()));
    IoWriteErrorLogEntry(packet);
}

inline kernel::BugCheck bug_check_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const kernel::BugCheck& stop) {
        return stop;
    }
    ADD_FAILURE() << "no bug check";
    return kernel::BugCheck(0, {}, "", "");
}

} // namespace orva::eventlog::testing
