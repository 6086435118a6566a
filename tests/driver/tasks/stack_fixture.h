// A passive adapter's protocol context on a test machine, for the tests of
// the task services and of every layer of the stack that runs on them.
//
// The fixture owns a kernel, an in-memory registry with the adapter's
// "Properties" key, a CapiEntry and a Card, and the ORVA100_Context built by
// `start()` (preinit and sys_init, as the adapter's device creation does).
// When a test ends it stops the worker thread, checks that every pool buffer
// is back in its pool (or lent to its channel's receive ring), releases the
// pools and checks that no pool memory is left.
#pragma once

#include "../support/spare_capi_entry.h"
#include "ks_buffer.h"
#include "orva100.h"
#include "orvalog.h"
#include "util.h"

#include "orva/kernel/kernel.h"
#include "orva/registry/machine_registry.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace isdnorva::testing {

inline const std::u16string kSettingsKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
    u"{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}\\0000\\Properties";
inline const char16_t kDriverKey[] = u"{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}\\0000";

// Buffers free in each B-channel pool once the stack runs: the rest are
// lent to the channel's receive ring.
inline constexpr int kBFree = POOLB_BUFFERS - RX_SLOTS;

// Buffers of `pool` that are free or lent to the channel's receive ring.
inline unsigned pool_buffers_home(ORVA100_Context* context, u16 pool) {
    unsigned home = GetQueueCount(&context->pools[pool]);
    if (pool >= CHANNELS) {
        return home;
    }
    for (const KS_buffer& slot : context->chan_block[pool].rx_ring) {
        if (slot_buffer(&slot) != nullptr && slot_buffer(&slot)->pool == pool) {
            ++home;
        }
    }
    return home;
}

// Every pool buffer built is back: in its pool, counted, or in its ring.
inline void ExpectPoolsHome(ORVA100_Context* context) {
    for (u16 pool = 0; pool < POOL_COUNT; ++pool) {
        SCOPED_TRACE("pool " + std::to_string(pool));
        EXPECT_EQ(GetQueueCount(&context->pools[pool]), context->pool_free[pool]);
        EXPECT_EQ(pool_buffers_home(context, pool), context->pool_built[pool]);
    }
}

// What a fuzz target that builds a fixture for every input lends each one
// and gets back at its end, so that the costly parts are made once: the
// CapiEntry (see spare_capi_entry.h) and the registry (a database to
// create), handed over without the keys the last fixture left.
struct StackSpares {
    std::unique_ptr<CapiEntry> capi;
    std::unique_ptr<orva::registry::MachineRegistry> registry;
};

class StackFixture : public ::testing::Test {
  protected:
    explicit StackFixture(orva::kernel::Config config = {}, StackSpares* spares = nullptr)
        : kernel(config), own_registry_(lent_registry(spares)), registry(*own_registry_),
          capi(lend_capi_entry(spares != nullptr ? &spares->capi : nullptr)),
          card(std::make_unique<Card>()), context(std::make_unique<ORVA100_Context>()),
          spares_(spares) {
        bOS98 = 0;
        orva::registry::CreateOptions options;
        options.parents = orva::registry::Parents::Create;
        settings = registry.store().create_key(kSettingsKey, options).value().id;
        capi->signature = CAPI_ENTRY_SIGNATURE;
        card->signature = CARD_SIGNATURE;
        card->capi = capi.get();
        card->instance = 0;
        card->family = context.get();
        std::char_traits<char16_t>::copy(capi->driver_keys[0], kDriverKey,
                                         std::char_traits<char16_t>::length(kDriverKey) + 1);
        context->card = card.get();
    }

    ~StackFixture() override {
        if (started) {
            in_thread([&] { Stop_Thread(context.get()); });
            ExpectPoolsHome(context.get());
            in_thread([&] { release_buffer_pools(context.get()); });
        }
        in_thread([&] { LogTerm(capi.get()); });
        EXPECT_TRUE(kernel.pool().outstanding().empty()) << kernel.pool().leak_report(nullptr);
        if (spares_ != nullptr) {
            spares_->capi = std::move(capi);
            spares_->registry = std::move(own_registry_);
        }
    }

    // A new store holds the root, \Registry, and its Machine and User.
    static std::unique_ptr<orva::registry::MachineRegistry> lent_registry(StackSpares* spares) {
        if (spares == nullptr || spares->registry == nullptr) {
            return std::make_unique<orva::registry::MachineRegistry>(
                std::move(orva::registry::Store::open_in_memory()).value());
        }
        orva::registry::Store& store = spares->registry->store();
        for (const char16_t* hive : {u"\\Registry\\Machine", u"\\Registry\\User"}) {
            const orva::registry::KeyId key = store.open_key(hive).value();
            while (auto subkey = store.enum_subkey(key, 0)) {
                delete_tree(store, subkey.value().id);
            }
        }
        return std::move(spares->registry);
    }
    static void delete_tree(orva::registry::Store& store, orva::registry::KeyId key) {
        while (auto subkey = store.enum_subkey(key, 0)) {
            delete_tree(store, subkey.value().id);
        }
        EXPECT_TRUE(store.delete_key(key) == orva::registry::Status::Ok);
    }

    // Runs `body` on a system thread of the machine, with everything it
    // makes runnable, without moving the clock on (timers stay armed).
    void in_thread(std::function<void()> body, KPRIORITY priority = 8) {
        kernel.create_thread("test", priority, std::move(body));
        kernel.run_for(0);
    }

    // preinit and sys_init, as the device creation runs them; the result of
    // sys_init.
    u16 start() {
        u16 result = 0;
        in_thread([&] {
            preinit(context.get());
            result = sys_init(context.get());
        });
        started = true;
        return result;
    }

    // A driver log for the adapter that admits the texts of its state
    // machines; they wait in its queue (no reader holds the log).
    void trace_states() {
        in_thread([&] { ASSERT_EQ(LogInit(capi.get(), 248), STATUS_SUCCESS); });
        capi->log_options[card->instance] = orva::text_level_option(LOG_LEVEL_STATE);
    }

    // Starts the worker thread and lets it settle.
    void start_worker() {
        in_thread([&] { ASSERT_EQ(Start_Thread(context.get()), STATUS_SUCCESS); });
    }

    void set_binary(const char16_t* name, std::span<const std::uint8_t> data) {
        ASSERT_TRUE(registry.store().set_binary(settings, name, data) ==
                    orva::registry::Status::Ok);
    }
    void set_byte(const char16_t* name, std::uint8_t value) {
        set_binary(name, std::span<const std::uint8_t>(&value, 1));
    }
    void set_dword(const char16_t* name, std::uint32_t value) {
        ASSERT_TRUE(registry.store().set_dword(settings, name, value) ==
                    orva::registry::Status::Ok);
    }
    void set_string(const char16_t* name, const std::u16string& text) {
        ASSERT_TRUE(registry.store().set_string(settings, name, text) ==
                    orva::registry::Status::Ok);
    }

    orva::kernel::Kernel kernel;

  private:
    std::unique_ptr<orva::registry::MachineRegistry> own_registry_;

  protected:
    orva::registry::MachineRegistry& registry;
    orva::registry::KeyId settings{};
    std::unique_ptr<CapiEntry> capi;
    std::unique_ptr<Card> card;
    std::unique_ptr<ORVA100_Context> context;
    bool started = false;

  private:
    StackSpares* spares_;
};

} // namespace isdnorva::testing
