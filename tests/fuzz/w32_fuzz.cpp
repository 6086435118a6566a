// The Win32 device interface of the driver, as programs reach it: requests
// on a user's handle and on an administrator's handle of "\\.\ISDNORVA",
// each with an application registered by id, with control codes, buffer
// lengths and bytes from the input, CAPI messages put through the device,
// reads, waits and cancels. Whatever a user's handle sends must never stop
// the machine: a bug check is a finding, as is an application or a handle
// context left behind once both handles are closed.
//
// The input is a list of records, each starting with one byte: bit 0 picks
// the handle (0 user, 1 administrator), bits 1-3 the request:
//   0 device control: a code byte (an index into the driver's codes; 0xFF:
//     a raw 32-bit code follows), input length (16 bits, up to 2047),
//     output length (16 bits, up to 2047), the input bytes;
//   1 manufacturer control: a function byte (an index into the functions;
//     0xFF: a raw 32-bit function), the length of the input after the
//     function, output length, those bytes;
//   2 put message by id: a length (16 bits) and the message; bit 4 set
//     puts the handle's ApplID into it;
//   3 write: a length and the message;
//   4 read: an output length;
//   5 get message by id (bit 4: wait for a signal), an output length;
//   6 cancel the handle's requests;
//   7 the adapters answer what they hold, and the driver's threads run.
// Every request is overlapped; what is still pending when the input ends
// is cancelled by the handles' close.
#include "driver_fixture.h"

#include "fuzz_input.h"
#include "orva/io/win32_client.h"
#include "orva/isdnorva_ioctl.h"
#include "orva/manufacturer.h"

#include <array>
#include <cstring>
#include <deque>
#include <vector>

namespace {

using namespace orva;
using io::Handle;
using io::Win32Client;

constexpr const char* kTarget = "w32";

constexpr std::uint32_t kCodes[] = {
    IOCTL_ORVA_CAPI_REGISTER,          IOCTL_ORVA_CAPI_RELEASE,
    IOCTL_ORVA_CAPI_PUT_MESSAGE,       IOCTL_ORVA_CAPI_GET_MESSAGE,
    IOCTL_ORVA_CAPI_GET_MANUFACTURER,  IOCTL_ORVA_CAPI_GET_VERSION,
    IOCTL_ORVA_CAPI_GET_SERIAL_NUMBER, IOCTL_ORVA_CAPI_GET_PROFILE,
    IOCTL_ORVA_CAPI_REGISTER_ID,       IOCTL_ORVA_CAPI_RELEASE_ID,
    IOCTL_ORVA_CAPI_PUT_MESSAGE_ID,    IOCTL_ORVA_CAPI_GET_MESSAGE_ID,
    IOCTL_ORVA_CAPI_WAIT_FOR_SIGNAL,   IOCTL_ORVA_NDIS_REGISTER,
    IOCTL_ORVA_NDIS_RELEASE,           IOCTL_ORVA_NDIS_PUT_MESSAGE,
    IOCTL_ORVA_NDIS_GET_MESSAGE,       IOCTL_ORVA_MANUFACTURER,
};

constexpr std::uint32_t kFunctions[] = {
    MANUFACTURER_LOOPBACK,      MANUFACTURER_GET_STATISTICS,    MANUFACTURER_LOG_OPEN,
    MANUFACTURER_LOG_CLOSE,     MANUFACTURER_LOG_ENABLE,        MANUFACTURER_LOG_OPTION,
    MANUFACTURER_LOG_READ,      MANUFACTURER_GET_CARD_NUM,      MANUFACTURER_GET_CARD_NAME,
    MANUFACTURER_GET_CARD_INFO, MANUFACTURER_GET_CARD_INSTANCE, MANUFACTURER_SET_ISDN,
    MANUFACTURER_SET_NDIS,      MANUFACTURER_GET_CONTROLLER,    MANUFACTURER_CHANGE_NAME,
    MANUFACTURER_GET_FIRMWARE,  MANUFACTURER_MLP_CONTROL,
};

constexpr std::size_t kLengthMask = 0x7FF;

// One overlapped request: its event, status and output stay until the
// input's end, since the driver may complete it at any later time.
struct Request {
    KEVENT event;
    io::Overlapped overlapped;
    std::vector<std::uint8_t> output;
};

class Session {
  public:
    Session(Win32Client& user, Win32Client& admin, fuzz::Input& input)
        : clients_{&user, &admin}, input_(input) {}

    void open() {
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            handles_[i] = clients_[i]->CreateFileA(kWin32DevicePath);
            if (handles_[i] == io::kInvalidHandle) {
                fuzz::broken(kTarget, "the device does not open");
            }
            CapiRegisterBlock block{};
            // Small rings, so that registering for every input costs little.
            block.params = {1024, 2, 2, 512};
            std::vector<std::uint8_t> in(sizeof block);
            std::memcpy(in.data(), &block, sizeof block);
            Request& r = issue(i, IOCTL_ORVA_CAPI_REGISTER_ID, in, 2);
            if (r.overlapped.Status.Status != STATUS_SUCCESS) {
                fuzz::broken(kTarget, "an application does not register");
            }
            applids_[i] = static_cast<std::uint16_t>(r.output[0] | r.output[1] << 8);
        }
    }

    void play() {
        while (!input_.empty()) {
            const std::uint8_t head = input_.u8();
            const std::size_t h = head & 1;
            switch (head >> 1 & 7) {
            case 0: {
                const std::uint8_t pick = input_.u8();
                const std::uint32_t code =
                    pick == 0xFF ? input_.u32() : kCodes[pick % std::size(kCodes)];
                const std::size_t in = input_.u16() & kLengthMask;
                const std::size_t out = input_.u16() & kLengthMask;
                issue(h, code, input_.block(in), out);
                break;
            }
            case 1: {
                const std::uint8_t pick = input_.u8();
                const std::uint32_t function =
                    pick == 0xFF ? input_.u32() : kFunctions[pick % std::size(kFunctions)];
                const std::size_t in = input_.u16() & kLengthMask;
                const std::size_t out = input_.u16() & kLengthMask;
                std::vector<std::uint8_t> block(sizeof function);
                std::memcpy(block.data(), &function, sizeof function);
                const std::vector<std::uint8_t> rest = input_.block(in);
                block.insert(block.end(), rest.begin(), rest.end());
                issue(h, IOCTL_ORVA_MANUFACTURER, block, out);
                break;
            }
            case 2: {
                std::vector<std::uint8_t> message = input_.block(input_.u16() & kLengthMask);
                if ((head & 0x10) != 0 && message.size() >= 4) {
                    message[2] = static_cast<std::uint8_t>(applids_[h]);
                    message[3] = static_cast<std::uint8_t>(applids_[h] >> 8);
                }
                issue(h, IOCTL_ORVA_CAPI_PUT_MESSAGE_ID, message, 0);
                break;
            }
            case 3: {
                const std::vector<std::uint8_t> message = input_.block(input_.u16() & kLengthMask);
                Request& r = fresh(0);
                clients_[h]->WriteFile(handles_[h], message.empty() ? nullptr : message.data(),
                                       static_cast<ULONG>(message.size()), nullptr, &r.overlapped);
                break;
            }
            case 4: {
                Request& r = fresh(input_.u16() & kLengthMask);
                clients_[h]->ReadFile(handles_[h], r.output.empty() ? nullptr : r.output.data(),
                                      static_cast<ULONG>(r.output.size()), nullptr, &r.overlapped);
                break;
            }
            case 5: {
                const std::vector<std::uint8_t> id = {static_cast<std::uint8_t>(applids_[h]),
                                                      static_cast<std::uint8_t>(applids_[h] >> 8)};
                issue(h,
                      (head & 0x10) != 0 ? IOCTL_ORVA_CAPI_WAIT_FOR_SIGNAL
                                         : IOCTL_ORVA_CAPI_GET_MESSAGE_ID,
                      id, input_.u16() & kLengthMask);
                break;
            }
            case 6:
                clients_[h]->CancelIo(handles_[h]);
                break;
            default: {
                fuzz::DriverFixture::get().deliver_answers();
                // The driver's threads serve what the answers woke.
                LARGE_INTEGER pause;
                pause.QuadPart = -kernel::kUnitsPerMillisecond;
                KeDelayExecutionThread(KernelMode, FALSE, &pause);
                break;
            }
            }
        }
    }

    void close() {
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            clients_[i]->CloseHandle(handles_[i]);
        }
        for (const Request& r : requests_) {
            if (r.overlapped.Status.Status == STATUS_PENDING) {
                fuzz::broken(kTarget, "a request is still pending after its handle was closed");
            }
        }
    }

  private:
    Request& fresh(std::size_t output) {
        Request& r = requests_.emplace_back();
        KeInitializeEvent(&r.event, NotificationEvent, FALSE);
        r.overlapped.hEvent = &r.event;
        r.output.assign(output, 0xEE);
        return r;
    }

    Request& issue(std::size_t h, std::uint32_t code, const std::vector<std::uint8_t>& in,
                   std::size_t out) {
        Request& r = fresh(out);
        clients_[h]->DeviceIoControl(handles_[h], code, in.empty() ? nullptr : in.data(),
                                     static_cast<ULONG>(in.size()),
                                     r.output.empty() ? nullptr : r.output.data(),
                                     static_cast<ULONG>(r.output.size()), nullptr, &r.overlapped);
        return r;
    }

    std::array<Win32Client*, 2> clients_;
    std::array<Handle, 2> handles_{};
    std::array<std::uint16_t, 2> applids_{};
    std::deque<Request> requests_;
    fuzz::Input& input_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::DriverFixture& machine = fuzz::DriverFixture::get();
    fuzz::Input input(data, size);
    machine.on_application_thread(kTarget, [&] {
        Win32Client user(machine.pc().io(), io::Privilege::User);
        Win32Client admin(machine.pc().io(), io::Privilege::Administrator);
        Session session(user, admin, input);
        session.open();
        session.play();
        session.close();
    });
    // What the adapters still hold goes up to applications that are gone.
    machine.on_driver_thread(kTarget, [&] { machine.deliver_answers(); });
    machine.check_released(kTarget);
    machine.forget_adapter_traffic();
    return 0;
}
