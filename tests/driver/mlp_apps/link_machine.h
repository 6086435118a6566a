// A machine for the bundle-link tests: a passive adapter "alpha"
// (instance 0) and a USB terminal adapter "beta" (instance 1), both served
// by the recording fake family, with helpers that register link
// applications for fake bundle records, put messages as an application and
// read what the applications and the adapters got.
#pragma once

#include "orva/pc/simulated_pc.h"

#include "capi20.h"
#include "capi_path.h"
#include "driver_machine.h"
#include "fake_family.h"
#include "mlp_apps.h"
#include "orvalog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace orva::pc::link_test {

using isdnorva::CapiEntry;
using isdnorva::Card;
using isdnorva::Context;
using isdnorva::u16;
using isdnorva::u32;
using isdnorva::u8;
using Bytes = std::vector<u8>;

// A CAPI message of `length` bytes: header, address, zero filler.
inline Bytes message(u16 length, u16 applid, u8 command, u8 subcommand, u32 address,
                     u16 msgno = 5) {
    return test::capi_message(length, applid, command, subcommand, msgno, address);
}

inline Bytes manufacturer(u16 length, u16 applid, u8 subcommand, u32 controller, u32 function,
                          u16 value = 0) {
    Bytes m = message(length, applid, isdnorva::CAPI_MANUFACTURER, subcommand, controller);
    isdnorva::capi_put_u32(m.data() + 12, function);
    if (length >= 18) {
        isdnorva::capi_put_u16(m.data() + 16, value);
    }
    return m;
}

inline u32 function_of(const Bytes& m) {
    return m.size() >= 16 ? isdnorva::capi_get_u32(m.data() + 12) : 0;
}

class LinkMachineTest : public test::DriverMachineTest {
  protected:
    LinkMachineTest() : DriverMachineTest("orva-links-") {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(boot_two_adapters("links", capi, alpha, beta));
        log_everything();
        for (isdnorva::DevMLP* bundle : {&bundle_a, &bundle_b}) {
            *bundle = isdnorva::DevMLP{};
            bundle->capi = capi;
        }
        fake.received.clear();
    }

    // A link application of the bundle for the card of that name.
    u16 link(isdnorva::DevMLP& bundle, const char* card_name, Context** out = nullptr,
             u8 order = isdnorva::SLOTS_ASCENDING) {
        u16 applid = 0;
        u16 info = 0xFFFF;
        on_thread([&] { info = isdnorva::MLP_Register(&bundle, out, &applid, card_name, order); });
        EXPECT_EQ(info, 0) << card_name;
        return applid;
    }

    u16 put(u16 from, const Bytes& m) { return put_message(from, m); }

    void indicate(Card* card, Bytes m) {
        on_thread([&] { fake.indicate(card, m); });
    }

    // The messages an adapter got, from index `from` of the record on.
    std::vector<Bytes> to_card(const Card* card, std::size_t from = 0) const {
        std::vector<Bytes> out;
        for (std::size_t i = from; i < fake.received.size(); ++i) {
            if (fake.received[i].instance == card->instance) {
                out.push_back(fake.received[i].bytes);
            }
        }
        return out;
    }

    test::FakeAdapterFamily fake;
    test::FakeFamilyInstall install{fake};
    CapiEntry* capi = nullptr;
    Card* alpha = nullptr;
    Card* beta = nullptr;
    isdnorva::DevMLP bundle_a{};
    isdnorva::DevMLP bundle_b{};
};

} // namespace orva::pc::link_test
