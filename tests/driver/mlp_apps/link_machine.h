// A machine for the bundle-link tests: a passive adapter "alpha"
// (instance 0) and a USB terminal adapter "beta" (instance 1), both served
// by the recording fake family, with helpers that register link
// applications for fake bundle records, put messages as an application and
// read what the applications and the adapters got.
#pragma once

#include "orva/pc/simulated_pc.h"

#include "capi20.h"
#include "capi_path.h"
#include "fake_family.h"
#include "mlp_apps.h"
#include "orvalog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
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

inline std::string device(const std::string& id, const std::string& body,
                          const std::string& enum_key, const std::string& instance,
                          const std::string& settings) {
    const std::string guid = "{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}";
    return R"({ "id": ")" + id + R"(", "driver": "ISDNORVA", )" + body +
           R"(, "registry": [ { "key": "HKLM\\System\\CurrentControlSet\\Enum\\)" + enum_key +
           R"(", "values": { "Driver": ")" + guid + R"(\\)" + instance +
           R"(", "Mfg": "Orva" } }, { "key": "HKLM\\System\\CurrentControlSet\\Control\\Class\\)" +
           guid + R"(\\)" + instance + R"(\\Properties", "values": { )" + settings + " } } ] }";
}

inline std::string link_machine() {
    const std::string isa = device("isa0",
                                   R"("bus": "isa", "hardware_ids": ["ISAPNP\\ORV0100"],
        "resources": { "ports": [ { "base": "0x300", "length": 8 } ] })",
                                   "ISAPNP\\\\ORV0100\\\\0000", "0000", R"("NAME": "alpha")");
    const std::string usb_ta =
        device("usbta", R"("bus": "usb", "hardware_ids": ["USB\\VID_1A2B&PID_00C0&REV_0100"],
        "usb": { "vendor_id": "0x1a2b", "product_id": "0x00c0", "port": 1 })",
               R"(USB\\VID_1A2B&PID_00C0&REV_0100\\0&1)", "0001", R"("NAME": "beta")");
    return R"({"name": "links", "windows": "2000", "devices": [)" + isa + "," + usb_ta + "]}";
}

// A CAPI message of `length` bytes: header, address, zero filler.
inline Bytes message(u16 length, u16 applid, u8 command, u8 subcommand, u32 address,
                     u16 msgno = 5) {
    Bytes m(length, 0);
    isdnorva::capi_put_u16(m.data(), length);
    isdnorva::capi_put_u16(m.data() + 2, applid);
    m[4] = command;
    m[5] = subcommand;
    isdnorva::capi_put_u16(m.data() + 6, msgno);
    isdnorva::capi_put_u32(m.data() + 8, address);
    return m;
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

class LinkMachineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        run_dir = std::filesystem::path(::testing::TempDir()) /
                  ("orva-links-" +
                   std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(run_dir);
        PcOptions options;
        options.run_dir = run_dir;
        options.fresh = true;
        pc = std::make_unique<SimulatedPc>(parse_machine(link_machine(), "links.json"), options);
        capi =
            static_cast<CapiEntry*>(pc->io().lookup_device("\\Device\\ISDNORVA")->DeviceExtension);
        alpha = capi->cards[0];
        beta = capi->cards[1];
        ASSERT_NE(alpha, nullptr);
        ASSERT_NE(beta, nullptr);
        ASSERT_TRUE(alpha->started);
        ASSERT_TRUE(beta->started);
        on_thread([&] {
            isdnorva::SetLogEnable(capi, 1);
            for (u8& option : capi->log_options) {
                option = 0xFF;
            }
        });
        for (isdnorva::DevMLP* bundle : {&bundle_a, &bundle_b}) {
            *bundle = isdnorva::DevMLP{};
            bundle->capi = capi;
        }
        fake.received.clear();
    }
    void TearDown() override {
        pc.reset();
        std::filesystem::remove_all(run_dir);
    }

    template <typename Body> void on_thread(Body body) {
        pc->pnp().run_in_thread("\\Driver\\ISDNORVA", "test", body);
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

    // An ordinary application for every card.
    u16 application() {
        u16 id = 0;
        on_thread([&] {
            ASSERT_EQ(isdnorva::ISDNORVA_capi_register(capi, 3072, 2, 7, 2048, nullptr, &id,
                                                       isdnorva::NOT_NAMED, nullptr,
                                                       isdnorva::SLOTS_ASCENDING),
                      0);
        });
        return id;
    }

    u16 put(u16 from, const Bytes& m) {
        u16 info = 0xFFFF;
        on_thread([&] {
            info = isdnorva::ISDNORVA_capi_put_message(capi, from, m.data(),
                                                       static_cast<u32>(m.size()));
        });
        return info;
    }

    void indicate(Card* card, Bytes m) {
        on_thread([&] { fake.indicate(card, m); });
    }

    // Every message waiting for the application, oldest first.
    std::vector<Bytes> answers(u16 id) {
        std::vector<Bytes> out;
        on_thread([&] {
            const u8* m = nullptr;
            while (isdnorva::ISDNORVA_capi_get_message(capi, id, &m) == 0) {
                out.emplace_back(m, m + isdnorva::capi_get_u16(m));
            }
        });
        return out;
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

    // Whether a queued log record carries the text.
    bool logged(const std::string& text) {
        isdnorva::LogControl* log = capi->log;
        for (LIST_ENTRY* entry = log->queued_list->head.Flink; entry != &log->queued_list->head;
             entry = entry->Flink) {
            auto* queued = reinterpret_cast<isdnorva::LogEntry*>(entry);
            const u8* record = reinterpret_cast<const u8*>(queued + 1);
            const u16 length = isdnorva::capi_get_u16(record + 8);
            const std::string bytes(reinterpret_cast<const char*>(record), length);
            if (bytes.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    test::FakeAdapterFamily fake;
    test::FakeFamilyInstall install{fake};
    std::filesystem::path run_dir;
    std::unique_ptr<SimulatedPc> pc;
    CapiEntry* capi = nullptr;
    Card* alpha = nullptr;
    Card* beta = nullptr;
    isdnorva::DevMLP bundle_a{};
    isdnorva::DevMLP bundle_b{};
};

} // namespace orva::pc::link_test
