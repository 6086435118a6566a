// A Windows 98 serial terminal adapter on COM2 of a test machine, for the
// fuzz target and the benchmark that feed the adapter's port from a device
// on the cable: the machine (a kernel, the port, its cable at `baud` and
// the device, powered up), the adapter's Card, and its context as the
// driver's device creation makes it (StartSerialTa(), on a system thread
// of the machine).
#pragma once

#include "orvata.h"

#include "../support/spare_capi_entry.h"
#include "orva/kernel/kernel.h"
#include "orva/serial/line.h"
#include "orva/serial/ports.h"
#include "serial_device.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace isdnorva::test {

struct SerialTaMachine {
    // `spare`: see spare_capi_entry.h.
    explicit SerialTaMachine(std::uint32_t baud, std::unique_ptr<CapiEntry>* spare = nullptr)
        : services(kernel, {{"COM2"}}), line(kernel, 7), device(kernel, line),
          capi(isdnorva::testing::lend_capi_entry(spare)), card(std::make_unique<Card>()),
          spare_(spare) {
        services.attach("COM2", line);
        line.set_baud(orva::serial::End::Device, baud);
        device.power_up();
        card->signature = CARD_SIGNATURE;
        card->controller = 1;
        card->capi = capi.get();
        capi->win98 = 1;
    }
    ~SerialTaMachine() {
        port()->attach(nullptr);
        if (spare_ != nullptr) {
            *spare_ = std::move(capi);
        }
    }

    orva::serial::ComPort* port() { return services.port("COM2"); }

    orva::kernel::Kernel kernel;
    orva::serial::SerialServices services;
    orva::serial::Line line;
    orva::serial::testing::TestDevice device;
    std::unique_ptr<CapiEntry> capi;
    std::unique_ptr<Card> card;

  private:
    std::unique_ptr<CapiEntry>* spare_;
};

// The context of `card`, with its worker thread running; nullptr when the
// thread does not start.
inline ORVATA_Context* StartSerialTa(Card* card) {
    auto* c = static_cast<ORVATA_Context*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(ORVATA_Context), TA_CONTEXT_TAG));
    RtlZeroMemory(c, sizeof *c);
    card->family = c;
    c->card = card;
    InitFunc_98(c);
    std::memcpy(c->ser.name, u"COM2", 5 * sizeof(WCHAR));
    c->big_endian = 1;
    TA_InitContext(c, card);
    HANDLE thread = nullptr;
    if (!NT_SUCCESS(
            PsCreateSystemThread(&thread, 0, nullptr, nullptr, nullptr, c->ops.ParseRoutine, c))) {
        return nullptr;
    }
    KeWaitForSingleObject(&c->event[1], Executive, KernelMode, FALSE, nullptr);
    ZwClose(thread);
    return c;
}

} // namespace isdnorva::test
