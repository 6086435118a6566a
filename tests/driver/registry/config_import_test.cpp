// The configuration applet's settings store writing into the machine's
// registry, and the driver's import at the adapter's next start reading
// them (Windows 2000): the switch type, both SPIDs and the subscriber
// numbers survive the restart that the applet asks for.
#include "orva/pc/simulated_pc.h"

#include "driver_machine.h"
#include "isdnorva.h"
#include "regutil.h"
#include "rules.h"
#include "store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace orva::pc {
namespace {

// The store's registry over the machine's: paths below HKEY_LOCAL_MACHINE,
// strings narrowed and widened as the Win32 bridge does.
class MachineRegistry : public config::Registry {
  public:
    // Keeps a reference, so the machine whose registry is passed in has to outlive this bridge.
    explicit MachineRegistry(registry::Store& store) : store_(store) {}

    // A path that does not open gives 0, which Keep never hands out, so callers can test the
    // result as a flag. The third argument is ignored here.
    config::RegKey Open(config::RegKey base, const char* path, bool) override {
        auto id = store_.open_key(Path(base, path));
        return id.ok() ? Keep(*id) : 0;
    }
    config::RegKey Create(config::RegKey base, const char* path) override {
        registry::CreateOptions options;
        options.parents = registry::Parents::Create;
        auto created = store_.create_key(Path(base, path), options);
        return created.ok() ? Keep(created->id) : 0;
    }
    void Close(config::RegKey key) override { keys_.erase(key); }
    bool Subkey(config::RegKey key, std::uint32_t index, char* name, std::size_t size) override {
        auto entry = store_.enum_subkey(keys_.at(key), index);
        if (!entry.ok()) {
            return false;
        }
        config::CopyField(name, size, Narrow(entry->name));
        return true;
    }
    // On entry `*size` is the room in `data`, and on success it is the number of bytes copied.
    // Type, size and data stay untouched when the value is missing or too long.
    config::ReadStatus Read(config::RegKey key, const char* name, std::uint32_t* type, void* data,
                            std::uint32_t* size) override {
        auto value =
            store_.query_value(keys_.at(key), std::u16string(name, name + std::strlen(name)));
        if (!value.ok()) {
            return config::ReadStatus::missing;
        }
        std::vector<std::uint8_t> bytes = value->data;
        const auto t = static_cast<std::uint32_t>(value->type);
        // Types 1 and 7 are REG_SZ and REG_MULTI_SZ, held as UTF-16. The low byte of each unit is
        // kept, so "4721" with its zero shrinks from 10 bytes to 5. This has to happen before the
        // size check, because the caller's room is counted in narrow characters.
        if (t == 1 || t == 7) {
            std::vector<std::uint8_t> narrow;
            for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
                narrow.push_back(bytes[i]);
            }
            bytes = narrow;
        }
        if (bytes.size() > *size) {
            return config::ReadStatus::too_long;
        }
        *type = t;
        *size = static_cast<std::uint32_t>(bytes.size());
        std::memcpy(data, bytes.data(), bytes.size());
        return config::ReadStatus::ok;
    }
    bool Write(config::RegKey key, const char* name, std::uint32_t type, const void* data,
               std::uint32_t size) override {
        const auto* p = static_cast<const std::uint8_t*>(data);
        std::vector<std::uint8_t> bytes(p, p + size);
        // The reverse of Read: each byte becomes a unit with a zero high byte, so 5 bytes of text
        // are stored as 10. Other types go through byte for byte.
        if (type == 1 || type == 7) {
            std::vector<std::uint8_t> wide;
            for (std::uint8_t b : bytes) {
                wide.push_back(b);
                wide.push_back(0);
            }
            bytes = wide;
        }
        return store_.set_value(keys_.at(key), std::u16string(name, name + std::strlen(name)),
                                static_cast<registry::ValueType>(type),
                                bytes) == registry::Status::Ok;
    }

  private:
    // Base 0 stands for the machine root. Any other base must be a key still held in `keys_`,
    // since `at` throws for a closed or unknown one.
    std::u16string Path(config::RegKey base, const char* path) const {
        std::u16string out = base != 0 ? *store_.key_path(keys_.at(base)) + u"\\"
                                       : std::u16string(u"\\Registry\\Machine\\");
        return out + std::u16string(path, path + std::strlen(path));
    }
    static std::string Narrow(const std::u16string& text) { return {text.begin(), text.end()}; }
    // Numbers start at 1 and are not reused after Close, so 0 stays free to mean failure or the
    // machine root.
    config::RegKey Keep(registry::KeyId id) {
        keys_[++next_] = id;
        return next_;
    }
    registry::Store& store_;
    std::map<config::RegKey, registry::KeyId> keys_;
    config::RegKey next_ = 0;
};

// The one adapter instance of these tests. Its "0000" has to agree with the instance number 0 that
// Restart gives the card.
const std::u16string kInstance = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                                 u"{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}\\0000";

class ConfigImportTest : public ::testing::Test {
  protected:
    // The instance is seeded after the machine has been built, so the import these tests look at
    // is the one that Restart runs.
    void SetUp() override {
        run_dir = test::fresh_run_dir("orva-config-import-");
        nlohmann::json file = {
            {"name", "config-import"}, {"windows", "2000"}, {"devices", nlohmann::json::array()}};
        machine = parse_machine(file.dump(), "config-import.json");
        PcOptions options;
        options.run_dir = run_dir;
        pc = std::make_unique<SimulatedPc>(machine, options);
        SetString(u"\\Properties", u"NAME", u"Orva ISA");
        SetString(u"\\Properties", u"SWITCH", u"EURO ISDN");
    }
    // A text value of the instance's key `below`, made on the way.
    void SetString(const std::u16string& below, const std::u16string& name,
                   const std::u16string& text) {
        registry::CreateOptions create;
        create.parents = registry::Parents::Create;
        auto key = pc->registry().create_key(kInstance + below, create);
        // A failed ASSERT leaves this helper, not the function that called it.
        ASSERT_TRUE(key.ok());
        ASSERT_EQ(pc->registry().set_string(key->id, name, text), registry::Status::Ok);
    }
    void TearDown() override {
        // The machine is shut down and destroyed before its run directory is removed from under
        // it.
        pc->shutdown();
        pc.reset();
        std::filesystem::remove_all(run_dir);
    }
    // The driver's import as it runs when the adapter is added again.
    void Restart() {
        auto card = std::make_unique<isdnorva::Card>();
        card->signature = isdnorva::CARD_SIGNATURE;
        card->capi = static_cast<isdnorva::CapiEntry*>(
            pc->io().lookup_device("\\Device\\ISDNORVA")->DeviceExtension);
        card->instance = 0;
        KeInitializeEvent(&card->sync_event, SynchronizationEvent, FALSE);
        // The thread borrows `card`, which this function owns, so run_until_idle has to let the
        // import finish before the function returns.
        pc->kernel().create_thread("import", 8, [&] { isdnorva::CheckNetNT5_2(card.get()); });
        pc->kernel().run_until_idle();
    }
    // The record belongs to the store, so the returned reference is good for as long as that store
    // lives.
    config::AdapterRecord& Load(config::Store& store) {
        store.LoadAdapters({true, {}, {}});
        EXPECT_NE(store.head(), nullptr);
        return *store.head();
    }

    std::filesystem::path run_dir;
    machine_desc::Machine machine;
    std::unique_ptr<SimulatedPc> pc;
};

TEST_F(ConfigImportTest, SwitchSpidsAndNumbersSurviveTheRestart) {
    MachineRegistry registry(pc->registry());
    {
        // This store is gone before the restart. The second one below starts empty, so what it
        // shows can have come from the registry alone.
        config::Store store(registry);
        config::AdapterRecord& r = Load(store);
        config::LineDialogState s = config::OpenLineDialog(r);
        s.selectedRow = 25; // "U.S.A. (NI1)"
        config::CopyField(s.spid[0], "014721");
        config::CopyField(s.spid[1], "014722");
        ASSERT_TRUE(config::ApplyLineDialog(store, r, s));
        ASSERT_EQ(config::AddSubscriber(store, r, "4721"), config::NumberEdit::stored);
        ASSERT_EQ(config::AddSubscriber(store, r, "4722"), config::NumberEdit::stored);
    }
    Restart();
    config::Store store(registry);
    config::AdapterRecord& r = Load(store);
    EXPECT_STREQ(r.block.switch_name, "U.S.A. (NI1)");
    EXPECT_STREQ(r.block.spid1, "014721");
    EXPECT_STREQ(r.block.spid2, "014722");
    EXPECT_EQ(config::SubscriberCount(r), 2u);
    // Stored numbers begin at index 1 of `subscribers`, so two numbers occupy 1 and 2.
    EXPECT_STREQ(r.subscribers[1], "4721");
    EXPECT_STREQ(r.subscribers[2], "4722");
}

// The driver rebuilds "MSNLIST" only from a list that is not empty, and a
// line's "IsdnPhoneNumber" (which the applet never writes) joins it at
// every start: a number removed in the applet comes back when it is one.
TEST_F(ConfigImportTest, ALinesPhoneNumberReturnsAtEveryRestart) {
    // Key "0\\1" is the second line of the adapter. Its number is there before the applet first
    // loads the record.
    SetString(u"\\0\\1", u"IsdnPhoneNumber", u"4799");
    MachineRegistry registry(pc->registry());
    {
        config::Store store(registry);
        config::AdapterRecord& r = Load(store);
        ASSERT_EQ(config::AddSubscriber(store, r, "4721"), config::NumberEdit::stored);
        // Removal counts from 0, unlike the `subscribers` array: index 0 removes "4721", the one
        // number stored, and leaves the list empty.
        ASSERT_EQ(config::RemoveSubscriber(store, r, 0), config::NumberEdit::stored);
        EXPECT_EQ(config::SubscriberCount(r), 0u);
    }
    Restart();
    config::Store store(registry);
    config::AdapterRecord& r = Load(store);
    // "4721" stays removed. The one number now present is the line's own, which the import put
    // into the list.
    ASSERT_EQ(config::SubscriberCount(r), 1u);
    EXPECT_STREQ(r.subscribers[1], "4799");
}

} // namespace
} // namespace orva::pc
