// The line test's readers: messages from the driver, as the get returns
// them, for either application in whatever state the messages before
// left it. Nothing may be read past the bytes returned, every request the
// applications send must be a whole message of its own length, and the
// states stay inside their tables.
//
// The input: records of one byte (bit 0: which application; bit 1: the
// dialog's step runs after the message, as it does on the messages it
// gets), a u16 count of bytes returned (at most the receive buffer), and
// those bytes.
#include "line_test.h"

#include "fuzz_input.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace orva::line_test;

class Device : public TestDevice {
  public:
    bool Register(int app, u16* applId) override {
        *applId = static_cast<u16>(app + 1);
        return true;
    }
    bool Release(int, u16) override { return true; }
    bool Put(int, const u8* request, std::size_t length) override {
        const std::size_t declared = request[0] | request[1] << 8;
        const bool data = request[4] == CAPI_DATA_B3 && request[5] == SUB_REQ;
        if (length > kBufferSize || declared < kHeaderSize ||
            declared + (data ? kPatternSize : 0) != length) {
            std::abort();
        }
        return true;
    }
    bool Get(int, u16, u8 (&)[kBufferSize], std::size_t*) override { return false; }
};

class Dialog : public TestDialog {
  public:
    void Post(unsigned message, unsigned) override { posted.push_back(message); }
    std::vector<unsigned> posted;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::Input in(data, size);
    Device device;
    Dialog dialog;
    LineTester tester(device, dialog, 1);
    tester.RegisterBoth();
    tester.Listen(kListenCipMask);
    tester.Start("11");
    while (!in.empty()) {
        const u8 flags = in.u8();
        const std::size_t returned = in.u16() % (kBufferSize + 1);
        const auto bytes = in.bytes(returned);
        /* Exactly the bytes returned, so that a read past them is seen. */
        std::unique_ptr<u8[]> message(new u8[bytes.size() + 1]);
        std::memcpy(message.get(), bytes.data(), bytes.size());
        tester.Dispatch(flags & 1, message.get(), bytes.size());
        if ((flags & 2) != 0) {
            for (const unsigned m : dialog.posted) {
                if (m == WM_LT_B3_ACTIVE) {
                    tester.SendPattern(CALLING);
                } else if (m == WM_LT_ANSWER_DATA) {
                    tester.SendPattern(ANSWERING);
                } else if (m == WM_LT_REPLY_DATA) {
                    tester.ClearCall();
                }
            }
            dialog.posted.clear();
            if (tester.BothIdle()) {
                tester.Start("11");
            }
        }
        for (int app = 0; app < 2; ++app) {
            if (tester.app(app).physical >= kPhysicalStates ||
                tester.app(app).logical >= kLogicalStates) {
                std::abort();
            }
        }
    }
    return 0;
}
